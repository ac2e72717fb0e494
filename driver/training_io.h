// Stores a trained detector's profile as training_data.bin: the detector
// writes "<target>.tmp" beside the target, which then replaces the target in
// one step (or is moved into place when there is no target yet), so the
// target is never written partly.
//
// No state between calls and no lock of its own; the temporary name is fixed
// per target, so one target must not be written from two threads at a time.
#pragma once

#include <filesystem>

#include "detection/noise_detector.h"

namespace tavrel::driver {

// userDataDirectory() / "training_data.bin", computed on every call.
std::filesystem::path defaultTrainingDataPath();

// True when `target` now holds the detector's profile. The target's folder is
// created when missing. The detector must hold a profile (a Ready training
// session's), else it refuses to save and the result is false. On failure the
// previous target is left as it was and the temporary file is removed; the
// one exception is a failed replacement after which the target is gone, where
// the temporary file is kept as the only copy of the profile.
bool saveTrainingFile(const std::filesystem::path& target, detection::INoiseDetector& detector);

// The write behind saveTrainingFile.
bool writeTrainingFileAtomically(const std::filesystem::path& target,
                                 detection::INoiseDetector& detector);

}  // namespace tavrel::driver
