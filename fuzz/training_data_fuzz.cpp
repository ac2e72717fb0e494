// training_data.bin as it may be found on disk. A file is installed exactly
// when its header is sound and its spectrum complete, and then holds the
// file's values bit for bit; a refused file leaves a trained detector as it
// was. An installed profile is saved back and loads again unchanged, and the
// detector scores blocks against it without failing.
#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "detection/fft_noise_detector.h"
#include "fuzz/fuzz_support.h"
#include "tests/support/taps.h"

namespace {

namespace fs = std::filesystem;
using tavrel::detection::FFTNoiseDetector;
using tavrel::detection::NoiseProfile;
using tavrel::fuzzing::FuzzEnv;

constexpr std::uint32_t kSampleRate = 48000;
constexpr std::size_t kFftSize = 2048;
constexpr std::size_t kHeaderSize = 56;
constexpr std::uint32_t kMaxBins = 100000;

std::uint32_t u32At(std::string_view b, std::size_t offset) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        v |= static_cast<std::uint32_t>(static_cast<unsigned char>(b[offset + i])) << (8 * i);
    }
    return v;
}

std::int64_t i64At(std::string_view b, std::size_t offset) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        v |= static_cast<std::uint64_t>(static_cast<unsigned char>(b[offset + i])) << (8 * i);
    }
    return static_cast<std::int64_t>(v);
}

bool finiteAt(std::string_view b, std::size_t offset) {
    return std::isfinite(std::bit_cast<float>(u32At(b, offset)));
}

// The layout's own reading: magic, version 1, 1..100000 bins, all present,
// and no NaN or infinity in the three thresholds or the spectrum (a profile
// holding one would poison every score).
bool acceptable(std::string_view b) {
    if (b.size() < kHeaderSize || b.substr(0, 4) != "TVRL" || u32At(b, 4) != 1) {
        return false;
    }
    const std::uint32_t bins = u32At(b, 16);
    if (bins < 1 || bins > kMaxBins || b.size() < kHeaderSize + 4ull * bins) {
        return false;
    }
    for (const std::size_t offset : {20u, 24u, 28u}) {
        if (!finiteAt(b, offset)) {
            return false;
        }
    }
    for (std::size_t i = 0; i < bins; ++i) {
        if (!finiteAt(b, kHeaderSize + 4 * i)) {
            return false;
        }
    }
    return true;
}

bool sameBits(float a, float b) {
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

bool sameProfile(const NoiseProfile& a, const NoiseProfile& b) {
    return a.spectrum.size() == b.spectrum.size() &&
           std::memcmp(a.spectrum.data(), b.spectrum.data(), a.spectrum.size() * 4) == 0 &&
           sameBits(a.energyThreshold, b.energyThreshold) &&
           sameBits(a.correlationThreshold, b.correlationThreshold) &&
           a.sampleRate == b.sampleRate && a.trainedAt == b.trainedAt;
}

// The time stamp as the file names it, or the epoch where the clock cannot
// hold it.
std::chrono::system_clock::time_point expectedTrainedAt(std::int64_t seconds) {
    using std::chrono::system_clock;
    const auto limit =
        std::chrono::duration_cast<std::chrono::seconds>(system_clock::duration::max()).count();
    if (seconds > limit || seconds < -limit) {
        return system_clock::time_point{};
    }
    return system_clock::time_point{
        std::chrono::duration_cast<system_clock::duration>(std::chrono::seconds{seconds})};
}

// A detector trained once in the process, whose profile a refused file must
// leave alone.
const fs::path& referenceProfileFile() {
    static const fs::path path = [] {
        fs::path p = FuzzEnv::init().root() / "reference_training_data.bin";
        FFTNoiseDetector detector(kSampleRate, kFftSize);
        detector.startTraining();
        // Only taps are learnt: a few seconds of them over room noise.
        tavrel::testing::forEachBlock(tavrel::testing::tapTrack(3.0f, 300.0f, {}),
                                      [&](const float* block, std::size_t count) {
                                          detector.addTrainingSample(block, count);
                                      });
        FUZZ_CHECK(detector.finishTraining());
        FUZZ_CHECK(detector.saveTrainingData(p));
        return p;
    }();
    return path;
}

void scoreSomeBlocks(FFTNoiseDetector& detector, std::string_view bytes) {
    std::vector<float> block(480, 0.0f);
    // A tap-like burst, silence, and the file's own bytes as samples.
    for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] = (i % 7 == 0) ? 0.9f : -0.2f;
    }
    for (int round = 0; round < 3; ++round) {
        const auto result = detector.detect(block.data(), block.size());
        FUZZ_CHECK(!(result.confidence > 1.001f) && !(result.confidence < 0.0f));
        FUZZ_CHECK(!(result.spectralSimilarity > 1.001f) && !(result.spectralSimilarity < 0.0f));
    }
    std::fill(block.begin(), block.end(), 0.0f);
    (void)detector.detect(block.data(), block.size());
    const std::size_t n = std::min(block.size(), bytes.size() / 4);
    std::memcpy(block.data(), bytes.data(), n * 4);
    (void)detector.detect(block.data(), block.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzEnv::init();
    referenceProfileFile();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const FuzzEnv& env = FuzzEnv::init();
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const fs::path dir = env.userDir();
    tavrel::fuzzing::resetDirectory(dir);
    const fs::path file = dir / "training_data.bin";
    tavrel::fuzzing::writeBytes(file, bytes);

    const bool expected = acceptable(bytes);

    // A trained detector keeps its profile when the file is refused.
    FFTNoiseDetector trained(kSampleRate, kFftSize);
    FUZZ_CHECK(trained.loadTrainingData(referenceProfileFile()));
    const NoiseProfile before = trained.getNoiseProfile();
    const bool loadedOverTrained = trained.loadTrainingData(file);
    FUZZ_CHECK(loadedOverTrained == expected);
    if (!expected) {
        FUZZ_CHECK(trained.hasTrainingData());
        FUZZ_CHECK(sameProfile(before, trained.getNoiseProfile()));
        FFTNoiseDetector fresh(kSampleRate, kFftSize);
        FUZZ_CHECK(!fresh.loadTrainingData(file));
        FUZZ_CHECK(!fresh.hasTrainingData());
        return 0;
    }

    // Installed bit for bit.
    const std::uint32_t bins = u32At(bytes, 16);
    const NoiseProfile& profile = trained.getNoiseProfile();
    FUZZ_CHECK(trained.hasTrainingData());
    FUZZ_CHECK(profile.spectrum.size() == bins);
    FUZZ_CHECK(std::memcmp(profile.spectrum.data(), bytes.data() + kHeaderSize, 4ull * bins) == 0);
    FUZZ_CHECK(profile.sampleRate == u32At(bytes, 8));
    FUZZ_CHECK(std::bit_cast<std::uint32_t>(profile.energyThreshold) == u32At(bytes, 20));
    FUZZ_CHECK(std::bit_cast<std::uint32_t>(profile.correlationThreshold) == u32At(bytes, 24));
    FUZZ_CHECK(profile.trainedAt == expectedTrainedAt(i64At(bytes, 32)));

    // Saved again: the same header but for this detector's FFT size and zero
    // reserved bytes, the same spectrum, nothing after it.
    const fs::path copy = dir / "copy.bin";
    FUZZ_CHECK(trained.saveTrainingData(copy));
    const auto saved = tavrel::fuzzing::readBytes(copy);
    FUZZ_CHECK(saved && saved->size() == kHeaderSize + 4ull * bins);
    FUZZ_CHECK(saved->compare(0, 12, bytes.substr(0, 12)) == 0);
    FUZZ_CHECK(u32At(*saved, 12) == kFftSize);
    FUZZ_CHECK(saved->compare(16, 16, bytes.substr(16, 16)) == 0);
    FUZZ_CHECK(std::chrono::system_clock::time_point{
                   std::chrono::duration_cast<std::chrono::system_clock::duration>(
                       std::chrono::seconds{i64At(*saved, 32)})} == profile.trainedAt);
    FUZZ_CHECK(saved->compare(40, 16, std::string(16, '\0')) == 0);
    FUZZ_CHECK(saved->compare(kHeaderSize, 4ull * bins, bytes.substr(kHeaderSize, 4ull * bins)) ==
               0);

    FFTNoiseDetector reloaded(kSampleRate, kFftSize);
    FUZZ_CHECK(reloaded.loadTrainingData(copy));
    FUZZ_CHECK(sameProfile(profile, reloaded.getNoiseProfile()));

    reloaded.setSensitivity(0.7f);
    scoreSomeBlocks(reloaded, bytes);
    return 0;
}
