// Noise detector on the FFT spectral analyzer: learns the mean spectrum and
// energy of the user's taps and scores each block against them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "detection/noise_detector.h"
#include "detection/analyzer_interface.h"

namespace tavrel::detection {

class FFTNoiseDetector final : public INoiseDetector {
  public:
    // Throws what the analyzer throws for a bad FFT size.
    FFTNoiseDetector(std::uint32_t sampleRate, std::size_t fftSize);
    ~FFTNoiseDetector() override;

    FFTNoiseDetector(const FFTNoiseDetector&) = delete;
    FFTNoiseDetector& operator=(const FFTNoiseDetector&) = delete;

    void startTraining() override;
    void addTrainingSample(const float* samples, std::size_t count) override;
    bool finishTraining() override;
    bool isTraining() const override { return isTraining_; }

    DetectionResult detect(const float* samples, std::size_t count) override;

    bool saveTrainingData(const std::filesystem::path& path) override;
    bool loadTrainingData(const std::filesystem::path& path) override;
    bool hasTrainingData() const override { return hasTrainingData_; }

    void setSensitivity(float sensitivity) override;
    float getSensitivity() const override { return sensitivity_; }
    void setMinDetectionDuration(std::int32_t milliseconds) override;
    std::int32_t getMinDetectionDuration() const override { return minDetectionDurationMs_; }
    const NoiseProfile& getNoiseProfile() const override { return profile_; }

  private:
    using SteadyClock = std::chrono::steady_clock;

    void normalizeProfile();
    static float computeStdDev(const std::vector<float>& values, float mean);
    void pushEnergyHistory(float energy);
    void pushDetectionHistory(bool vote);
    std::size_t countRecentDetections() const;
    float computeEnergyStability() const;
    float computeEnergyScore(float energy) const;
    static float computeSpectralCorrelation(const std::vector<float>& a,
                                            const std::vector<float>& b);
    // b is the installed profile's spectrum, whose log spectrum is cached.
    float computeShapeSimilarity(const std::vector<float>& a, const std::vector<float>& b);
    bool updateDetectionState(bool wanted);

    std::uint32_t sampleRate_;
    std::size_t fftSize_;
    float sensitivity_ = 0.7f;
    std::int32_t minDetectionDurationMs_ = 300;
    std::unique_ptr<ISpectralAnalyzer> analyzer_;

    bool isTraining_ = false;
    std::vector<std::vector<float>> trainingSpectra_;
    std::vector<float> trainingEnergies_;
    std::vector<float> trainingFlatness_;

    NoiseProfile profile_;
    float flatnessThreshold_ = 0.3f;
    float energyMinThreshold_ = 0.0f;
    float energyCvThreshold_ = 0.5f;
    bool hasTrainingData_ = false;

    SteadyClock::time_point detectionStartTime_{};
    bool detectionActive_ = false;
    bool spikeActive_ = false;
    SteadyClock::time_point spikeStartTime_{};
    std::vector<float> energyHistory_;
    std::size_t energyHistoryIndex_ = 0;
    std::vector<bool> detectionHistory_;
    std::size_t detectionHistoryIndex_ = 0;

    // The shape comparison's log spectra. The block's is scratch sized once,
    // so scoring does not allocate for it; the profile's only changes with the
    // profile, so it is kept (with its mean) for the common length it was
    // computed for, 0 when it must be recomputed.
    std::vector<float> blockLogSpectrum_;
    std::vector<float> profileLogSpectrum_;
    float profileLogMean_ = 0.0f;
    std::size_t profileLogCount_ = 0;

    std::mutex mutex_;
};

// Never returns null; the analyzer's exceptions pass through.
std::unique_ptr<INoiseDetector> createFFTDetector(std::uint32_t sampleRate, std::size_t fftSize);

}  // namespace tavrel::detection
