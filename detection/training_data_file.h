// training_data.bin, the trained profile on disk: a 56-byte little-endian
// header (magic "TVRL", version 1, sample rate, FFT size, bin count, the
// energy, correlation and flatness thresholds, the training time in seconds
// since the epoch, then 16 reserved bytes written as zero and not read), then
// the profile spectrum as little-endian floats.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace tavrel::detection {

struct TrainingDataFile {
    std::uint32_t sampleRate = 0;
    std::uint32_t fftSize = 0;
    float energyThreshold = 0.0f;
    float correlationThreshold = 0.0f;
    float flatnessThreshold = 0.0f;
    std::chrono::system_clock::time_point trainedAt{};
    std::vector<float> spectrum;
};

// Writes the file; true only once it has been written and closed without
// error. Refuses (and logs why) what the reader would refuse, so a good file
// is never replaced by one that cannot be read back.
bool writeTrainingDataFile(const std::filesystem::path& path, const TrainingDataFile& data);

// Reads and checks the file; nothing on any fault, which is logged.
std::optional<TrainingDataFile> readTrainingDataFile(const std::filesystem::path& path);

}  // namespace tavrel::detection
