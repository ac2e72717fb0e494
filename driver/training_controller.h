// The five training callbacks the control server calls (start, progress,
// finalize, cancel, recompute) and the HTTP answers they build. The session
// itself, and the flag that routes audio to it, stay with the provider: the
// detection thread reaches them there.
//
// Every operation may run on any of the server's worker threads, several at a
// time, and none throws: each refusal is an HttpResult.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "driver/http_types.h"

namespace tavrel::driver {

class DeviceProvider;
class TrainingSession;

// FFT size of training sessions unless the settings name another.
inline constexpr std::size_t kTrainingFftSize = 2048;

class TrainingController {
  public:
    // What training needs of the rest of the driver. Each may be called from
    // any thread.
    struct Sources {
        // The setting enable_driver_audio as read (true even when the audio
        // worker failed to start).
        std::function<bool()> audioEnabled;
        // The audio worker's published sample rate; 0 without a worker or
        // before it has one.
        std::function<std::uint32_t()> sampleRate;
        // Asks the detection runner, if one runs, to reload the profile saved
        // at the path.
        std::function<void(const std::filesystem::path&)> reloadProfile;
    };

    // `provider` owns the session and outlives the controller.
    TrainingController(DeviceProvider& provider, Sources sources);
    TrainingController(const TrainingController&) = delete;
    TrainingController& operator=(const TrainingController&) = delete;

    HttpResult start();
    // Reports a finished (finalized or cancelled) session once, then drops it.
    TrainingProgressView progress();
    // Saves the session's profile as training_data.bin and has the runner
    // reload it. A second finalize of a session that one is still working on
    // is refused.
    HttpResult finalize(const FinalizePayload& payload);
    HttpResult cancel();
    HttpResult recompute(float sensitivity);

  private:
    HttpResult finalizeClaimed(const std::shared_ptr<TrainingSession>& session,
                               const FinalizePayload& payload);

    DeviceProvider& provider_;
    Sources sources_;
    // Guards finalizingSession_ only.
    std::mutex claimMutex_;
    // The session a finalize is working on; a second finalize of it is
    // refused, since both would write the same temporary file.
    std::shared_ptr<TrainingSession> finalizingSession_;
    // Serialises the writes of training_data.bin (and the reload requests
    // that follow them): finalizes of two sessions (the first cancelled
    // meanwhile) would otherwise share its temporary file.
    std::mutex profileWriteMutex_;
};

}  // namespace tavrel::driver
