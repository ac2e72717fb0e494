#include "detection/fft_noise_detector.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>

#include "common/logger.h"
#include "common/path_text.h"
#include "detection/kiss_fft_analyzer.h"

namespace tavrel::detection {
namespace {

using common::logDebug;
using common::logError;
using common::logInfo;

constexpr float kMinTrainingEnergy = 1e-5f;
constexpr std::size_t kMinTrainingBlocks = 5;
constexpr float kEnergyThresholdFloor = 1e-6f;
constexpr float kTiny = 1e-10f;

constexpr float kSilenceDb = -60.0f;
constexpr float kSpikeDb = -10.0f;
constexpr std::int64_t kSpikeWindowMs = 500;
constexpr std::size_t kEnergyHistorySize = 10;
constexpr std::size_t kDetectionHistorySize = 12;
constexpr float kVoteThreshold = 0.6f;
constexpr std::size_t kVotesToStart = 4;
constexpr std::size_t kVotesToKeep = 2;
constexpr float kEnergyWeight = 0.35f;
constexpr float kStabilityWeight = 0.35f;
constexpr float kSimilarityWeight = 0.3f;

// training_data.bin: a 56-byte little-endian header, then the spectrum.
constexpr char kMagic[4] = {'T', 'V', 'R', 'L'};
constexpr std::uint32_t kFileVersion = 1;
constexpr std::size_t kHeaderSize = 56;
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

void putU32(HeaderBytes& h, std::size_t offset, std::uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i) {
        h[offset + i] = static_cast<unsigned char>(v >> (8 * i));
    }
}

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

FFTNoiseDetector::FFTNoiseDetector(std::uint32_t sampleRate, std::size_t fftSize)
    : sampleRate_(sampleRate),
      fftSize_(fftSize),
      analyzer_(createKissFFTAnalyzer(sampleRate, fftSize)) {
    energyHistory_.reserve(kEnergyHistorySize);
    detectionHistory_.reserve(kDetectionHistorySize);
    // A block's spectrum has one entry per bin, so no comparison is longer.
    const std::size_t bins = fftSize_ / 2 + 1;
    blockLogSpectrum_.resize(bins);
    profileLogSpectrum_.resize(bins);
    logDebug("Created FFT noise detector: ", fftSize_, " point FFT at ", sampleRate_, " Hz");
}

FFTNoiseDetector::~FFTNoiseDetector() = default;

void FFTNoiseDetector::startTraining() {
    std::lock_guard lock(mutex_);
    isTraining_ = true;
    trainingSpectra_.clear();
    trainingEnergies_.clear();
    trainingFlatness_.clear();
    logInfo("Started noise detection training");
}

void FFTNoiseDetector::addTrainingSample(const float* samples, std::size_t count) {
    std::lock_guard lock(mutex_);
    if (!isTraining_ || samples == nullptr || count == 0) {
        return;
    }
    SpectralResult spectral = analyzer_->analyze(samples, count);
    if (spectral.energy > kMinTrainingEnergy) {
        trainingSpectra_.push_back(std::move(spectral.magnitudes));
        trainingEnergies_.push_back(spectral.energy);
        trainingFlatness_.push_back(spectral.flatness);
        logDebug("Added training sample: energy=", spectral.energy,
                 ", flatness=", spectral.flatness);
    } else {
        logDebug("Rejected training sample (no signal): energy=", spectral.energy);
    }
}

bool FFTNoiseDetector::finishTraining() {
    std::lock_guard lock(mutex_);
    if (!isTraining_) {
        return false;
    }
    isTraining_ = false;

    const std::size_t kept = trainingSpectra_.size();
    if (kept == 0) {
        logError("No valid training samples collected");
        return false;
    }
    if (kept < kMinTrainingBlocks) {
        logError("Not enough training samples: ", kept, " < 5");
        return false;
    }

    const std::size_t binCount = trainingSpectra_.front().size();
    profile_.spectrum.assign(binCount, 0.0f);
    profileLogCount_ = 0;
    for (const std::vector<float>& spectrum : trainingSpectra_) {
        const std::size_t n = std::min(binCount, spectrum.size());
        for (std::size_t i = 0; i < n; ++i) {
            profile_.spectrum[i] += spectrum[i];
        }
    }
    const float keptF = static_cast<float>(kept);
    for (float& bin : profile_.spectrum) {
        bin /= keptF;
    }
    normalizeProfile();

    float energySum = 0.0f;
    for (float e : trainingEnergies_) {
        energySum += e;
    }
    const float energyMean = energySum / static_cast<float>(trainingEnergies_.size());
    const float energyStdDev = computeStdDev(trainingEnergies_, energyMean);

    profile_.energyThreshold = std::max(kEnergyThresholdFloor, energyMean);
    energyMinThreshold_ =
        0.3f * *std::min_element(trainingEnergies_.begin(), trainingEnergies_.end());
    energyCvThreshold_ = energyStdDev / energyMean;

    float flatnessSum = 0.0f;
    for (float f : trainingFlatness_) {
        flatnessSum += f;
    }
    flatnessThreshold_ = flatnessSum / static_cast<float>(trainingFlatness_.size());

    profile_.correlationThreshold = 0.4f + (1.0f - sensitivity_) * 0.3f;

    logInfo("  Energy min threshold: ", energyMinThreshold_);
    logInfo("  Energy CV threshold: ", energyCvThreshold_);

    profile_.sampleRate = sampleRate_;
    profile_.trainedAt = std::chrono::system_clock::now();
    hasTrainingData_ = true;

    logInfo("Training complete: ", kept, " samples");
    logInfo("  Energy threshold: ", profile_.energyThreshold);
    logInfo("  Correlation threshold: ", profile_.correlationThreshold);
    logInfo("  Flatness threshold: ", flatnessThreshold_);

    trainingSpectra_.clear();
    trainingEnergies_.clear();
    trainingFlatness_.clear();
    return true;
}

void FFTNoiseDetector::normalizeProfile() {
    float sumSquares = 0.0f;
    for (float v : profile_.spectrum) {
        sumSquares += v * v;
    }
    const float norm = std::sqrt(sumSquares);
    if (norm > kTiny) {
        for (float& v : profile_.spectrum) {
            v /= norm;
        }
    }
}

float FFTNoiseDetector::computeStdDev(const std::vector<float>& values, float mean) {
    float sum = 0.0f;
    for (float v : values) {
        const float d = v - mean;
        sum += d * d;
    }
    return std::sqrt(sum / static_cast<float>(values.size()));
}

void FFTNoiseDetector::setSensitivity(float sensitivity) {
    // The profile's correlation threshold is also read by a save running on
    // another thread, so the update takes the detector's lock.
    std::lock_guard lock(mutex_);
    sensitivity_ = std::clamp(sensitivity, 0.0f, 1.0f);
    if (hasTrainingData_) {
        profile_.correlationThreshold = 0.3f + (1.0f - sensitivity_) * 0.5f;
    }
}

void FFTNoiseDetector::setMinDetectionDuration(std::int32_t milliseconds) {
    minDetectionDurationMs_ = std::max<std::int32_t>(0, milliseconds);
    logDebug("Set minimum detection duration to ", minDetectionDurationMs_, " ms");
}

// ---- per-block detection ----

DetectionResult FFTNoiseDetector::detect(const float* samples, std::size_t count) {
    std::lock_guard lock(mutex_);
    DetectionResult result;
    if (samples == nullptr || count == 0) {
        (void)updateDetectionState(false);
        return result;
    }

    const SpectralResult spectral = analyzer_->analyze(samples, count);
    result.energy = spectral.energy;
    result.flatness = spectral.flatness;
    if (!hasTrainingData_) {
        return result;
    }

    const float energy = spectral.energy;
    const float energyDb = energy > kTiny ? 10.0f * std::log10(energy) : kSilenceDb;
    pushEnergyHistory(energy);

    if (energyDb > kSpikeDb && !spikeActive_) {
        spikeActive_ = true;
        spikeStartTime_ = SteadyClock::now();
        logDebug("SPIKE detected! Energy: ", energyDb, " dB");
    }

    bool inWindow = false;
    if (spikeActive_) {
        const auto elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   SteadyClock::now() - spikeStartTime_)
                                   .count();
        inWindow = elapsedMs < kSpikeWindowMs;
        // A detection that is still running keeps its window marked open, so
        // no new spike can start until it has ended.
        if (!inWindow && !detectionActive_) {
            spikeActive_ = false;
            logDebug("Spike expired");
        }
    }

    const float stability = computeEnergyStability();
    const float energyScore = computeEnergyScore(energy);
    const float correlation = computeSpectralCorrelation(spectral.magnitudes, profile_.spectrum);
    const float shape = computeShapeSimilarity(spectral.magnitudes, profile_.spectrum);
    result.spectralSimilarity = std::sqrt(correlation * shape);
    result.confidence = kEnergyWeight * energyScore + kStabilityWeight * stability +
                        kSimilarityWeight * result.spectralSimilarity;

    pushDetectionHistory(result.confidence >= kVoteThreshold);
    const std::size_t votes = countRecentDetections();
    const bool wanted =
        detectionActive_ ? votes >= kVotesToKeep : inWindow && votes >= kVotesToStart;
    result.detected = updateDetectionState(wanted);
    return result;
}

void FFTNoiseDetector::pushEnergyHistory(float energy) {
    if (energyHistory_.size() < kEnergyHistorySize) {
        energyHistory_.push_back(energy);
        return;
    }
    energyHistory_[energyHistoryIndex_] = energy;
    energyHistoryIndex_ = (energyHistoryIndex_ + 1) % kEnergyHistorySize;
}

void FFTNoiseDetector::pushDetectionHistory(bool vote) {
    if (detectionHistory_.size() < kDetectionHistorySize) {
        detectionHistory_.push_back(vote);
        return;
    }
    detectionHistory_[detectionHistoryIndex_] = vote;
    detectionHistoryIndex_ = (detectionHistoryIndex_ + 1) % kDetectionHistorySize;
}

std::size_t FFTNoiseDetector::countRecentDetections() const {
    return static_cast<std::size_t>(
        std::count(detectionHistory_.begin(), detectionHistory_.end(), true));
}

float FFTNoiseDetector::computeEnergyStability() const {
    if (energyHistory_.size() < 3) {
        return 0.5f;
    }
    const float n = static_cast<float>(energyHistory_.size());
    float sum = 0.0f;
    for (float e : energyHistory_) {
        sum += e;
    }
    const float mean = sum / n;
    if (mean < kTiny) {
        return 0.0f;
    }
    float sumSquares = 0.0f;
    for (float e : energyHistory_) {
        const float d = e - mean;
        sumSquares += d * d;
    }
    const float sd = std::sqrt(sumSquares / n);
    return std::max(0.0f, 1.0f - sd / mean);
}

float FFTNoiseDetector::computeEnergyScore(float energy) const {
    if (!(profile_.energyThreshold > kTiny)) {
        return 0.0f;
    }
    const float r = energy / profile_.energyThreshold;
    if (r < 0.3f) {
        return 0.0f;
    }
    if (r < 1.0f) {
        return (r - 0.3f) / 0.7f;
    }
    if (r <= 5.0f) {
        return std::min(1.0f, 0.8f + 0.04f * r);
    }
    // Far louder than the trained taps: something else (a knock, a drop).
    return 0.0f;
}

float FFTNoiseDetector::computeSpectralCorrelation(const std::vector<float>& a,
                                                   const std::vector<float>& b) {
    if (a.empty() || b.empty()) {
        return 0.0f;
    }
    const std::size_t n = std::min(a.size(), b.size());
    const float nF = static_cast<float>(n);
    float sumA = 0.0f;
    float sumB = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        sumA += a[i];
        sumB += b[i];
    }
    const float meanA = sumA / nF;
    const float meanB = sumB / nF;
    float cov = 0.0f;
    float varA = 0.0f;
    float varB = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const float da = a[i] - meanA;
        const float db = b[i] - meanB;
        cov += da * db;
        varA += da * da;
        varB += db * db;
    }
    const float d = std::sqrt(varA * varB);
    if (d < kTiny) {
        return 0.0f;
    }
    return std::max(0.0f, cov / d);
}

float FFTNoiseDetector::computeShapeSimilarity(const std::vector<float>& a,
                                               const std::vector<float>& b) {
    if (a.empty() || b.empty()) {
        return 1.0f;
    }
    const std::size_t n = std::min(a.size(), b.size());
    if (blockLogSpectrum_.size() < n) {
        blockLogSpectrum_.resize(n);
    }
    const float nF = static_cast<float>(n);
    if (profileLogCount_ != n) {
        if (profileLogSpectrum_.size() < n) {
            profileLogSpectrum_.resize(n);
        }
        float sumB = 0.0f;
        for (std::size_t i = 0; i < n; ++i) {
            profileLogSpectrum_[i] = std::log(b[i] + kTiny);
            sumB += profileLogSpectrum_[i];
        }
        profileLogMean_ = sumB / nF;
        profileLogCount_ = n;
    }
    float* la = blockLogSpectrum_.data();
    const float* lb = profileLogSpectrum_.data();
    float sumA = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        la[i] = std::log(a[i] + kTiny);
        sumA += la[i];
    }
    const float meanA = sumA / nF;
    const float meanB = profileLogMean_;
    // Removing each mean makes the comparison blind to overall scale: the
    // block is raw magnitudes, the profile is L2-normalised.
    float sumSquares = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const float d = (la[i] - meanA) - (lb[i] - meanB);
        sumSquares += d * d;
    }
    const float msd = sumSquares / nF;
    return std::exp(-msd / 2.0f);
}

bool FFTNoiseDetector::updateDetectionState(bool wanted) {
    const SteadyClock::time_point now = SteadyClock::now();
    if (wanted) {
        if (!detectionActive_) {
            detectionStartTime_ = now;
            detectionActive_ = true;
            logDebug("Detection started");
        }
        const auto heldMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - detectionStartTime_)
                .count();
        return heldMs >= minDetectionDurationMs_;
    }
    if (detectionActive_) {
        detectionActive_ = false;
        logDebug("Detection lost");
    }
    return false;
}

// ---- profile file ----

bool FFTNoiseDetector::saveTrainingData(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    if (!hasTrainingData_) {
        logError("No training data to save");
        return false;
    }
    const std::size_t binCount = profile_.spectrum.size();
    // A file the loader would refuse must not be reported as saved: it would
    // replace a good profile with one that can never be read back.
    if (binCount == 0 || binCount > kMaxProfileBins) {
        logError("Invalid profile size: ", binCount);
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
    putU32(header, kOffSampleRate, profile_.sampleRate);
    putU32(header, kOffFftSize, static_cast<std::uint32_t>(fftSize_));
    putU32(header, kOffBinCount, static_cast<std::uint32_t>(binCount));
    putF32(header, kOffEnergyThreshold, profile_.energyThreshold);
    putF32(header, kOffCorrelationThreshold, profile_.correlationThreshold);
    putF32(header, kOffFlatnessThreshold, flatnessThreshold_);
    putI64(header, kOffTrainedAt,
           std::chrono::duration_cast<std::chrono::seconds>(profile_.trainedAt.time_since_epoch())
               .count());

    out.write(reinterpret_cast<const char*>(header.data()),
              static_cast<std::streamsize>(kHeaderSize));
    if constexpr (std::endian::native == std::endian::little) {
        out.write(reinterpret_cast<const char*>(profile_.spectrum.data()),
                  static_cast<std::streamsize>(binCount * sizeof(float)));
    } else {
        std::vector<float> little = profile_.spectrum;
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

bool FFTNoiseDetector::loadTrainingData(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    std::ifstream in(path, std::ios::binary | std::ios::in);
    if (!in.is_open()) {
        logError("Failed to open file for reading: ", common::pathText(path));
        return false;
    }

    // A short header leaves zeros behind and the stream failed, so the checks
    // below or the spectrum read reject the file.
    HeaderBytes header{};
    in.read(reinterpret_cast<char*>(header.data()), static_cast<std::streamsize>(kHeaderSize));

    if (std::memcmp(header.data(), kMagic, sizeof(kMagic)) != 0) {
        logError("Invalid training data file format (bad magic)");
        return false;
    }
    const std::uint32_t version = getU32(header, kOffVersion);
    if (version != kFileVersion) {
        logError("Unsupported training data version: ", version);
        return false;
    }
    const std::uint32_t binCount = getU32(header, kOffBinCount);
    if (binCount == 0 || binCount > kMaxProfileBins) {
        logError("Invalid profile size: ", binCount);
        return false;
    }

    std::vector<float> spectrum(binCount);
    in.read(reinterpret_cast<char*>(spectrum.data()),
            static_cast<std::streamsize>(static_cast<std::size_t>(binCount) * sizeof(float)));
    if (!in) {
        logError("Failed to read training data from: ", common::pathText(path));
        return false;
    }
    swapToFromLittleEndian(spectrum);

    profile_.spectrum = std::move(spectrum);
    profileLogCount_ = 0;
    profile_.sampleRate = getU32(header, kOffSampleRate);
    profile_.energyThreshold = getF32(header, kOffEnergyThreshold);
    profile_.correlationThreshold = getF32(header, kOffCorrelationThreshold);
    flatnessThreshold_ = getF32(header, kOffFlatnessThreshold);
    profile_.trainedAt = timePointFromSeconds(getI64(header, kOffTrainedAt));
    hasTrainingData_ = true;

    logInfo("Loaded training data from: ", common::pathText(path));
    logInfo("  Sample rate: ", profile_.sampleRate, " Hz");
    logInfo("  Profile size: ", binCount, " bins");
    logInfo("  Energy threshold: ", profile_.energyThreshold);
    logInfo("  Correlation threshold: ", profile_.correlationThreshold);
    return true;
}

std::unique_ptr<INoiseDetector> createFFTDetector(std::uint32_t sampleRate, std::size_t fftSize) {
    return std::make_unique<FFTNoiseDetector>(sampleRate, fftSize);
}

}  // namespace tavrel::detection
