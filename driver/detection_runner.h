// The driver's detection: a thread that takes the captured blocks out of the
// audio worker's ring, scores them with the noise detector against the user's
// trained profile and advances the detection state machine; each trigger
// becomes a TapCommand for the frame loop. While the provider trains, the
// blocks go to its training session instead.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/state_machine.h"
#include "detection/noise_detector.h"
#include "driver/audio_ring.h"
#include "driver/device_provider.h"
#include "driver/shared_snapshot.h"
#include "driver/tap_command_queue.h"

namespace tavrel::driver {

// Receives a state text ("idle", "detecting", "triggered", "cooldown",
// "training", or "Unknown") and, for a trigger, its time. Called only on the
// detection thread; it must not stop the runner.
using DetectionStateCallback =
    std::function<void(std::string, std::optional<std::chrono::system_clock::time_point>)>;

// FFT size of the runner's detector, whatever size a training session used.
inline constexpr std::size_t kDetectionFftSize = 2048;
// Longest sleep of the detection thread: a queued reload or settings change
// without audio is taken up within this time.
inline constexpr std::chrono::milliseconds kRunnerWakeInterval{50};
// How long Stop waits for the thread before it warns (it joins regardless).
inline constexpr std::chrono::seconds kRunnerStopWatchdog{2};
inline constexpr std::chrono::milliseconds kRunnerStopPoll{25};

// The lower-case text published for a state; "Unknown" for a value outside
// the enumeration.
const char* detectionStateText(core::DetectionState state);

// The state machine's settings for the driver's detection settings, as the
// runner applies them (the benches measure the same wiring).
core::StateMachineConfig stateMachineConfigFrom(const DetectionConfig& config);

// Thread use: construct, Start, Pause, Resume, Stop and destroy on the owner's
// thread; NotifyAudio on the ring's producer thread; reloadTrainingDataAsync,
// SetConfig, GetConfig and IsRunning from any thread.
class DetectionRunner {
  public:
    // `ring` is consumed (not owned) and must outlive the runner; `tapQueue`
    // receives one command per trigger (not owned; may be null, then triggers
    // are only logged and published). `sampleRate` is the rate of the ring's
    // blocks; 0 (no rate known) is taken as kFallbackSampleRate, as the
    // provider does, for the detector and for the block durations alike.
    // `provider` supplies the training flag and session and may be null.
    // Creates no thread, logs nothing.
    DetectionRunner(AudioRing* ring, TapCommandQueue* tapQueue, std::uint32_t sampleRate,
                    const DetectionConfig& seed, DetectionStateCallback stateCallback,
                    DeviceProvider* provider);
    // Stops the thread first.
    ~DetectionRunner();

    DetectionRunner(const DetectionRunner&) = delete;
    DetectionRunner& operator=(const DetectionRunner&) = delete;
    DetectionRunner(DetectionRunner&&) = delete;
    DetectionRunner& operator=(DetectionRunner&&) = delete;

    // Creates the detector (loading training_data.bin from the roaming
    // per-user folder when present) and the state machine, applies the
    // settings and starts the thread. False, with no thread, when a component
    // or the thread cannot be created; a missing or invalid profile does not
    // fail it (the detector then never triggers until a reload succeeds).
    // Never throws.
    bool Start();
    // Ends the thread and joins it, warning when it takes longer than the
    // watchdog. Must not be called from the detection thread (nor from the
    // state callback).
    void Stop();
    // Standby: queued blocks are discarded, nothing is scored or published;
    // reloads and settings are still applied. Only while running.
    void Pause();
    void Resume();
    bool IsRunning() const { return running_.load(std::memory_order_acquire); }

    // Wakes the thread after a push into the ring; takes no lock, so the
    // capture thread never waits here.
    void NotifyAudio() { cv_.notify_one(); }

    // Queues a profile file for the thread to load between blocks (a path
    // queued earlier and not yet taken is replaced). The caller learns
    // nothing of the outcome; the log does.
    void reloadTrainingDataAsync(std::filesystem::path path);

    // The thread applies a new snapshot at its next pass (compared by
    // pointer). A null snapshot is refused (logged) and changes nothing.
    void SetConfig(std::shared_ptr<const DetectionConfig> config);
    std::shared_ptr<const DetectionConfig> GetConfig() const;

  private:
    void ThreadEntry();
    void ThreadLoop();
    void runPass(float* block, std::size_t& blockCount);
    void ApplyConfig(const DetectionConfig& config);
    void onTrigger();
    void releaseComponents();

    AudioRing* ring_;
    TapCommandQueue* tapQueue_;
    // Never 0.
    std::uint32_t sampleRate_;
    // No rate was given and kFallbackSampleRate is assumed (Start warns).
    bool rateAssumed_;
    SharedSnapshot<DetectionConfig> config_;
    std::shared_ptr<const DetectionConfig> appliedConfig_;
    // Created by Start before the thread exists; afterwards touched only by
    // the detection thread, which also releases them.
    std::unique_ptr<detection::INoiseDetector> detector_;
    std::unique_ptr<core::IStateMachine> stateMachine_;
    std::thread thread_;
    // Guards pendingReload_, the stop request and the thread's wait; never
    // held while the detector, state machine, callback, session or log runs.
    std::mutex mutex_;
    std::condition_variable cv_;
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> paused_{false};
    std::atomic<bool> running_{false};
    std::atomic<bool> threadExited_{false};
    std::atomic<std::uint32_t> triggerCount_{0};
    DetectionStateCallback stateCallback_;
    // The text the loop published last; survives a stop.
    std::string lastState_;
    DeviceProvider* provider_;
    std::optional<std::filesystem::path> pendingReload_;
};

}  // namespace tavrel::driver
