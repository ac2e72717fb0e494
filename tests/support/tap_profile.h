// A profile trained the way a user trains: on a few seconds of taps over
// room noise, written where the caller needs it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <system_error>

#include "detection/fft_noise_detector.h"
#include "tests/support/taps.h"

namespace tavrel::testing {

// Trains a 2048-point detector at 48 kHz on taps of `shape` every 300 ms and
// saves its profile to `path`, creating the folder. False when the training
// or the save fails.
inline bool writeTapProfile(const std::filesystem::path& path, const TapShape& shape = {}) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    detection::FFTNoiseDetector detector(kTapRate, 2048);
    detector.startTraining();
    forEachBlock(tapTrack(4.0f, 300.0f, shape), [&](const float* block, std::size_t count) {
        detector.addTrainingSample(block, count);
    });
    return detector.finishTraining() && detector.saveTrainingData(path);
}

}  // namespace tavrel::testing
