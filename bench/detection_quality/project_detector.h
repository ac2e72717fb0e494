// The project's own detection, driven the way the driver drives it: training
// through a TrainingSession and the profile file, detection through a
// DetectionRunner fed block by block, faster than real time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench/detection_quality/corpus.h"
#include "detection/noise_detector.h"
#include "driver/device_provider.h"
#include "host/substitute_host.h"

namespace tavrel::bench {

// Blocks as the audio worker hands them to the runner: 10 ms at 48 kHz.
inline constexpr std::size_t kReplayBlock = 480;
// Training gives up when the session is not ready after this much audio.
inline constexpr double kTrainingGiveUpSeconds = 60.0;

struct TrainingOutcome {
    // The session reported ready by itself (else the profile, if any, was
    // computed as a user's confirm would).
    bool ready = false;
    // Blocks fed until ready (or until giving up).
    std::uint64_t blocksFed = 0;
    // The profile file was written by the project's writer.
    bool saved = false;
    std::string error;
};

// Feeds the looping training file to a TrainingSession block by block until
// it reports ready, then saves its profile to `profile` with saveTrainingFile
// and finalises the session, as the control API's finalize does.
TrainingOutcome trainProfile(const std::vector<float>& loop, const std::filesystem::path& profile);

struct ReplayOutcome {
    // Sample index at which each press was decided: the end of the block
    // whose scoring triggered it.
    std::vector<std::size_t> presses;
    // The runner took the profile (its reload logged success).
    bool profileLoaded = false;
    // The runner's log of the run, for when something went wrong.
    std::string log;
};

// A fresh DetectionRunner at `config` reloads `profile` and is fed the whole
// track; every block is delivered (the feeder waits for room in the ring).
// `host` must be the installed driver context (its log is cleared and read);
// APPDATA must hold no profile of its own.
ReplayOutcome replayThroughRunner(host::SubstituteHost& host, const std::filesystem::path& profile,
                                  const Track& track, const driver::DetectionConfig& config);

// The profile in a training_data.bin, as the runner's detector installs it;
// empty when the detector refuses the file.
std::optional<detection::NoiseProfile> readProfile(const std::filesystem::path& profile);

struct CostOutcome {
    // Mean time of one block's scoring and state machine step, microseconds.
    double microsPerBlock = 0.0;
    // What the same components pressed; must equal the runner's.
    std::vector<std::size_t> presses;
};

// The runner's detector and state machine, wired as the runner wires them
// but called directly on this thread, so one block's cost can be timed
// without the hand-over between threads.
CostOutcome timeDetection(const std::filesystem::path& profile, const Track& track,
                          const driver::DetectionConfig& config);

// One of the detector's DEBUG lines, with the end of the block it came from.
struct DetectorLine {
    std::size_t sample = 0;
    std::string text;
};

// The same direct wiring as timeDetection, untimed, with the detector's
// DEBUG lines collected: what the detector saw in each sound it pressed for
// or passed over. Replaces the process-wide logger while it runs.
std::vector<DetectorLine> detectorLines(const std::filesystem::path& profile, const Track& track,
                                        const driver::DetectionConfig& config);

}  // namespace tavrel::bench
