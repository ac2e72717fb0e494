// The same measurement through the real program: tavrel-host with a
// simulated microphone fed in real time, trained through the control API's
// workflow, its presses read from its output.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "driver/device_provider.h"

namespace tavrel::bench {

struct HostTrainingOutcome {
    bool ok = false;
    std::string error;
    // The last progress body before finalize, as the API returned it.
    std::string readyProgress;
    // The profile the driver saved (a copy outside the host's folders).
    std::filesystem::path profile;
};

struct HostReplayOutcome {
    bool ok = false;
    std::string error;
    // Sample index of each press: the host's time of the press input update
    // times the rate. The microphone starts delivering the file with the
    // host's clock, so the index is where in the file the press came.
    std::vector<std::size_t> presses;
    // The driver's runner logged that it loaded the trained profile.
    bool profileLoaded = false;
};

// Runs tavrel-host programs with a per-user folder of their own under `home`,
// with detection on at the given settings.
class HostRunner {
  public:
    HostRunner(std::filesystem::path program, std::filesystem::path home,
               const driver::DetectionConfig& config);

    // Plays `loop` as a looping microphone, starts training, polls
    // /training/progress until "ready", finalizes with confirm, and copies
    // the saved training_data.bin to `profileCopy`.
    HostTrainingOutcome train(const std::filesystem::path& loop,
                              const std::filesystem::path& profileCopy);

    // Plays `track` once with the profile trained last and records the presses.
    HostReplayOutcome replay(const std::filesystem::path& track, double seconds);

  private:
    std::filesystem::path program_;
    std::filesystem::path home_;
    driver::DetectionConfig config_;

    std::vector<std::string> args(const std::filesystem::path& mic) const;
};

}  // namespace tavrel::bench
