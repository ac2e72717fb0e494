// The trainable tap detector: training on the user's own taps, per-block
// scoring against the trained profile, and the profile file.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace tavrel::detection {

struct DetectionResult {
    // Weighted score of the block, 0..1; 0 when untrained or empty.
    float confidence = 0.0f;
    // Mean square of the block.
    float energy = 0.0f;
    float flatness = 0.0f;
    // Similarity of the block's spectrum to the profile, 0..1.
    float spectralSimilarity = 0.0f;
    // The detector's own decision (votes, spike window, minimum duration).
    bool detected = false;
};

struct NoiseProfile {
    // Mean magnitude spectrum of the training blocks, L2-normalised.
    std::vector<float> spectrum;
    // Mean training energy, at least 1e-6: the reference of the energy score.
    float energyThreshold = 0.0f;
    // Derived from the sensitivity; kept in the file, not used for scoring.
    float correlationThreshold = 0.0f;
    std::uint32_t sampleRate = 0;
    std::chrono::system_clock::time_point trainedAt{};
};

// Operations marked "locked" hold the detector's mutex for their whole run and
// are serialised against each other. The others take no lock: a caller that
// mixes them with locked operations from several threads serialises itself.
class INoiseDetector {
  public:
    virtual ~INoiseDetector() = default;

    // Locked. Begins collecting; an installed profile stays in force meanwhile.
    virtual void startTraining() = 0;
    // Locked. Ignored outside training or for an empty block; silent blocks
    // (energy at most 1e-5) are not kept.
    virtual void addTrainingSample(const float* samples, std::size_t count) = 0;
    // Locked. Ends training; true when a profile was built from at least 5
    // kept blocks. On false the previous profile stays installed.
    virtual bool finishTraining() = 0;
    virtual bool isTraining() const = 0;

    // Locked. Scores one block; never fails.
    virtual DetectionResult detect(const float* samples, std::size_t count) = 0;

    // Locked. Writes the installed profile (training_data.bin layout); true
    // only once the file has been written and closed without error.
    virtual bool saveTrainingData(const std::filesystem::path& path) = 0;
    // Locked. Installs the file's profile; a rejected file changes nothing.
    virtual bool loadTrainingData(const std::filesystem::path& path) = 0;
    virtual bool hasTrainingData() const = 0;

    // Clamped to [0, 1]; on a trained detector it also recomputes the
    // profile's correlation threshold.
    virtual void setSensitivity(float sensitivity) = 0;
    virtual float getSensitivity() const = 0;
    // Negative values are stored as 0.
    virtual void setMinDetectionDuration(std::int32_t milliseconds) = 0;
    virtual std::int32_t getMinDetectionDuration() const = 0;
    // Valid for the detector's lifetime; a later training or load changes it.
    virtual const NoiseProfile& getNoiseProfile() const = 0;
};

}  // namespace tavrel::detection
