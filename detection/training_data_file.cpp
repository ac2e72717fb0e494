/*
 * Writes and reads the trained profile as one fixed 56-byte header followed by the spectrum.
 * Header fields are packed byte by byte, least significant first, so the layout does not depend on
 * the host; the spectrum goes out as raw floats, byte-swapped only on a big-endian host. Both
 * directions apply the same bin-count and finiteness checks, so the writer refuses anything the
 * reader would reject. The reader checks magic, version and bin count before allocating, then
 * reads the spectrum and only then decodes the remaining fields.
 */
#include "detection/training_data_file.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <utility>

#include "common/logger.h"
#include "common/path_text.h"

namespace tavrel::detection {
namespace {

using common::logError;
using common::logInfo;

constexpr char kMagic[4] = {'T', 'V', 'R', 'L'};
constexpr std::uint32_t kFileVersion = 1;
// 40 bytes of fields (magic at 0 through the 8-byte time at 32) plus 16 reserved bytes, which stay
// zero because the header array is value-initialised.
constexpr std::size_t kHeaderSize = 56;
// Bounds the spectrum the reader allocates from an untrusted count: at most 400000 bytes of
// floats.
constexpr std::uint32_t kMaxProfileBins = 100000;
constexpr std::size_t kOffVersion = 4;
constexpr std::size_t kOffSampleRate = 8;
constexpr std::size_t kOffFftSize = 12;
constexpr std::size_t kOffBinCount = 16;
constexpr std::size_t kOffEnergyThreshold = 20;
constexpr std::size_t kOffCorrelationThreshold = 24;
constexpr std::size_t kOffFlatnessThreshold = 28;
constexpr std::size_t kOffTrainedAt = 32;

using HeaderBytes = std::array<unsigned char, kHeaderSize>;

// Least significant byte first; e.g. 48000 (0x0000BB80) is stored as 80 BB 00 00.
void putU32(HeaderBytes& h, std::size_t offset, std::uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i) {
        h[offset + i] = static_cast<unsigned char>(v >> (8 * i));
    }
}

// Shifted as unsigned so a time before the epoch keeps its two's-complement bits; getI64 casts
// them back to the same signed value.
void putI64(HeaderBytes& h, std::size_t offset, std::int64_t value) {
    const auto v = static_cast<std::uint64_t>(value);
    for (std::size_t i = 0; i < 8; ++i) {
        h[offset + i] = static_cast<unsigned char>(v >> (8 * i));
    }
}

void putF32(HeaderBytes& h, std::size_t offset, float v) {
    putU32(h, offset, std::bit_cast<std::uint32_t>(v));
}

std::uint32_t getU32(const HeaderBytes& h, std::size_t offset) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        v |= static_cast<std::uint32_t>(h[offset + i]) << (8 * i);
    }
    return v;
}

std::int64_t getI64(const HeaderBytes& h, std::size_t offset) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        v |= static_cast<std::uint64_t>(h[offset + i]) << (8 * i);
    }
    return static_cast<std::int64_t>(v);
}

float getF32(const HeaderBytes& h, std::size_t offset) {
    return std::bit_cast<float>(getU32(h, offset));
}

// Converts a float array between host order and the file's little-endian order.
void swapToFromLittleEndian(std::vector<float>& values) {
    // One byte reversal serves both directions, since reversing twice restores the bytes; on a
    // little-endian host the branch is discarded at compile time.
    if constexpr (std::endian::native != std::endian::little) {
        for (float& f : values) {
            std::uint32_t bits = std::bit_cast<std::uint32_t>(f);
            bits = ((bits & 0x000000FFu) << 24) | ((bits & 0x0000FF00u) << 8) |
                   ((bits & 0x00FF0000u) >> 8) | ((bits & 0xFF000000u) >> 24);
            f = std::bit_cast<float>(bits);
        }
    } else {
        (void)values;
    }
}

bool allFinite(const std::vector<float>& values) {
    return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

// Seconds since the epoch as a time point; a count the clock cannot hold
// would wrap, so it becomes the epoch instead.
std::chrono::system_clock::time_point timePointFromSeconds(std::int64_t seconds) {
    using std::chrono::system_clock;
    constexpr std::int64_t maxSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(system_clock::duration::max()).count();
    constexpr std::int64_t minSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(system_clock::duration::min()).count();
    if (seconds > maxSeconds || seconds < minSeconds) {
        return system_clock::time_point{};
    }
    return system_clock::time_point{
        std::chrono::duration_cast<system_clock::duration>(std::chrono::seconds{seconds})};
}

}  // namespace

// Every check runs before the stream is opened, because opening with trunc empties an existing
// file even if nothing is written afterwards.
bool writeTrainingDataFile(const std::filesystem::path& path, const TrainingDataFile& data) {
    const std::size_t binCount = data.spectrum.size();
    if (binCount == 0 || binCount > kMaxProfileBins) {
        logError("Invalid profile size: ", binCount);
        return false;
    }
    if (!allFinite(data.spectrum) || !std::isfinite(data.energyThreshold) ||
        !std::isfinite(data.correlationThreshold) || !std::isfinite(data.flatnessThreshold)) {
        logError("Invalid training data values (not finite)");
        return false;
    }

    std::ofstream out(path, std::ios::binary | std::ios::out | std::ios::trunc);
    if (!out.is_open()) {
        logError("Failed to open file for writing: ", common::pathText(path));
        return false;
    }

    HeaderBytes header{};
    std::memcpy(header.data(), kMagic, sizeof(kMagic));
    putU32(header, kOffVersion, kFileVersion);
    putU32(header, kOffSampleRate, data.sampleRate);
    putU32(header, kOffFftSize, data.fftSize);
    // The cast cannot lose bits: binCount was bounded to kMaxProfileBins above.
    putU32(header, kOffBinCount, static_cast<std::uint32_t>(binCount));
    putF32(header, kOffEnergyThreshold, data.energyThreshold);
    putF32(header, kOffCorrelationThreshold, data.correlationThreshold);
    putF32(header, kOffFlatnessThreshold, data.flatnessThreshold);
    // Truncated to whole seconds, so a profile read back loses the sub-second part of its training
    // time.
    putI64(header, kOffTrainedAt,
           std::chrono::duration_cast<std::chrono::seconds>(data.trainedAt.time_since_epoch())
               .count());

    out.write(reinterpret_cast<const char*>(header.data()),
              static_cast<std::streamsize>(kHeaderSize));
    // On a little-endian host the in-memory floats already match the file; otherwise a swapped
    // copy is written so the caller's spectrum is left untouched.
    if constexpr (std::endian::native == std::endian::little) {
        out.write(reinterpret_cast<const char*>(data.spectrum.data()),
                  static_cast<std::streamsize>(binCount * sizeof(float)));
    } else {
        std::vector<float> little = data.spectrum;
        swapToFromLittleEndian(little);
        out.write(reinterpret_cast<const char*>(little.data()),
                  static_cast<std::streamsize>(binCount * sizeof(float)));
    }
    // The buffered bytes reach the file only at close; a failure there (a full
    // disk) must fail the save, not just a failure of the writes themselves.
    out.close();
    if (!out) {
        logError("Failed to write training data to: ", common::pathText(path));
        return false;
    }
    logInfo("Saved training data to: ", common::pathText(path));
    return true;
}

// The bin count is checked before the resize below, so a corrupt header cannot demand a huge
// allocation; bytes after the spectrum are not read.
std::optional<TrainingDataFile> readTrainingDataFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary | std::ios::in);
    if (!in.is_open()) {
        logError("Failed to open file for reading: ", common::pathText(path));
        return std::nullopt;
    }

    // A short header leaves zeros behind and the stream failed, so the checks
    // below or the spectrum read reject the file.
    HeaderBytes header{};
    in.read(reinterpret_cast<char*>(header.data()), static_cast<std::streamsize>(kHeaderSize));

    if (std::memcmp(header.data(), kMagic, sizeof(kMagic)) != 0) {
        logError("Invalid training data file format (bad magic)");
        return std::nullopt;
    }
    const std::uint32_t version = getU32(header, kOffVersion);
    if (version != kFileVersion) {
        logError("Unsupported training data version: ", version);
        return std::nullopt;
    }
    const std::uint32_t binCount = getU32(header, kOffBinCount);
    if (binCount == 0 || binCount > kMaxProfileBins) {
        logError("Invalid profile size: ", binCount);
        return std::nullopt;
    }

    TrainingDataFile data;
    data.spectrum.resize(binCount);
    in.read(reinterpret_cast<char*>(data.spectrum.data()),
            static_cast<std::streamsize>(static_cast<std::size_t>(binCount) * sizeof(float)));
    // Fails for a file shorter than the header plus binCount floats, and for one whose header read
    // had already failed.
    if (!in) {
        logError("Failed to read training data from: ", common::pathText(path));
        return std::nullopt;
    }
    swapToFromLittleEndian(data.spectrum);
    // Sample rate and FFT size are returned as stored; this function puts no range on them.
    data.sampleRate = getU32(header, kOffSampleRate);
    data.fftSize = getU32(header, kOffFftSize);
    data.energyThreshold = getF32(header, kOffEnergyThreshold);
    data.correlationThreshold = getF32(header, kOffCorrelationThreshold);
    data.flatnessThreshold = getF32(header, kOffFlatnessThreshold);
    // A stored count outside what system_clock can hold comes back as the epoch rather than
    // failing the read.
    data.trainedAt = timePointFromSeconds(getI64(header, kOffTrainedAt));
    // A NaN or an infinity would poison every score made with the profile.
    if (!allFinite(data.spectrum) || !std::isfinite(data.energyThreshold) ||
        !std::isfinite(data.correlationThreshold) || !std::isfinite(data.flatnessThreshold)) {
        logError("Invalid training data values (not finite) in: ", common::pathText(path));
        return std::nullopt;
    }
    return data;
}

}  // namespace tavrel::detection
