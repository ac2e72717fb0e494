// The driver's audio input: a worker thread in the COM multithreaded
// apartment that owns the WASAPI capture, picks the endpoint and starts it,
// and a capture callback that pushes every packet into the ring the detection
// runner reads, wakes that runner and publishes the packet's level.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_capture.h"
#include "driver/audio_ring.h"

namespace tavrel::driver {

class DetectionRunner;

// How long Stop waits for the worker thread before it warns (it joins
// regardless), and how often it looks.
inline constexpr std::chrono::seconds kAudioStopWatchdog{2};
inline constexpr std::chrono::milliseconds kAudioStopPoll{25};

// The endpoint to capture: the first whose name contains "Beyond" (exact
// case), else the first default one, else the first. `devices` must not be
// empty.
std::size_t chooseCaptureEndpoint(const std::vector<audio::AudioDeviceInfo>& devices);

// What std::thread's constructor throws when the system refuses a thread
// (std::system_error) or its memory (std::bad_alloc).
enum class ThreadStartFault { SystemError, OutOfMemory };
// Test seam for the worker threads of the audio worker and the detection
// runner: after `skip` further creations succeed, the next `count` throw
// `fault` (process-wide).
void failWorkerThreadStarts(int count, ThreadStartFault fault, int skip = 0);
// Called just before a worker thread is made: throws while a fault is pending.
void throwPendingThreadStartFault();

// Thread use: construct, Start, Stop, SetDetectionRunner, ring and destroy on
// the owner's thread; GetSampleRate, GetRms and ListDevices from any thread.
class alignas(64) AudioWorker {
  public:
    // Shared between the worker and its capture callback: the worker holds it
    // strongly, the callback weakly, so a late callback never reaches freed
    // memory.
    struct State {
        // The callback accepts audio.
        std::atomic<bool> active{true};
        // Callbacks accepted since the last Start (a statistic).
        std::atomic<std::uint32_t> callbackCount{0};
        // Runner to wake after each push; null when none.
        std::atomic<DetectionRunner*> runner{nullptr};
        // Callbacks between their load of `runner` and the end of its use;
        // SetDetectionRunner waits for it to reach 0, so a runner it replaced
        // is never touched again once it returns.
        std::atomic<std::uint32_t> runnerUsers{0};
        // Published once the capture has started; 0 until then.
        std::atomic<std::uint32_t> sampleRate{0};
        // RMS level of the last accepted packet.
        std::atomic<float> rms{0.0f};
    };

    // Logs "Tavrel: AudioWorker created".
    AudioWorker();
    // Stops first.
    ~AudioWorker();
    AudioWorker(const AudioWorker&) = delete;
    AudioWorker& operator=(const AudioWorker&) = delete;

    // Starts the worker thread; true once it exists. A thread that gives up
    // later (no endpoint, no capture) shows only in the log and in a sample
    // rate that stays 0. False, with nothing running, when the thread cannot
    // be created. Never throws.
    bool Start();
    // Stops the capture and joins the worker thread, warning when it takes
    // longer than the watchdog. Callbacks arriving from then on are ignored.
    void Stop();
    // Registers the runner to wake after each push (null unregisters). Once
    // this returns, no capture callback uses a previously registered runner.
    void SetDetectionRunner(DetectionRunner* runner);

    std::uint32_t GetSampleRate() const;
    float GetRms() const;
    // The current capture's endpoints; empty when there is no capture (before
    // the worker thread has created it, after it has destroyed it, or when it
    // gave up). Never runs while the worker creates, starts or destroys the
    // capture.
    std::vector<audio::AudioDeviceInfo> ListDevices();

    // The ring handed to the detection runner; lives as long as the worker.
    AudioRing* ring() { return &ring_; }

  private:
    friend class AudioWorkerTestPeer;  // drives the capture callback directly

    static void ThreadEntry(AudioWorker* worker);
    void ThreadMain();
    // Steps from creating the capture to waiting for the stop request; true
    // when the wait was reached (the normal path).
    bool runCapture();
    void destroyCapture();
    static void onAudioBlock(const std::weak_ptr<State>& weak, AudioRing* ring,
                             const float* samples, std::size_t count);

    std::shared_ptr<State> state_;
    // Created, used and destroyed by the worker thread, always under
    // captureMutex_, which ListDevices also takes for its enumeration.
    std::unique_ptr<audio::IAudioCapture> capture_;
    std::mutex captureMutex_;
    std::thread thread_;
    // Guards the stop request for the condition variable.
    std::mutex mutex_;
    std::condition_variable cv_;
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> running_{false};
    std::atomic<bool> threadExited_{false};
    // Zeroed at construction and never reset.
    AudioRing ring_;
};

}  // namespace tavrel::driver
