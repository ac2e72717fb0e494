// Mono float sound files for the detection bench (libsndfile).
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "bench/detection_quality/signal.h"

namespace tavrel::bench {

// The file's samples, channels averaged; empty when it cannot be read or is
// not at kBenchSampleRate (the material is converted before it gets here).
std::optional<std::vector<float>> readMono(const std::filesystem::path& path);

// Writes 32-bit float mono at kBenchSampleRate, creating the folder. False on
// any error.
bool writeMono(const std::filesystem::path& path, const std::vector<float>& samples);

}  // namespace tavrel::bench
