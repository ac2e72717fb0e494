/*
 * Runs audio detection on a worker thread. Start builds the noise detector, loads the roaming
 * training profile if one exists, builds the state machine and launches the thread. Each pass of
 * the thread first applies any queued profile reload and any new settings snapshot. It then drains
 * the audio ring, either scoring blocks and advancing the state machine or, while training is
 * active, feeding them to the provider's session. Each trigger pushes a TapCommand and publishes
 * "triggered" with its time. The mutex and condition variable are shared by the thread's wait,
 * Stop, NotifyAudio, reloads and settings changes.
 */
#include "driver/detection_runner.h"

#include <array>
#include <exception>
#include <system_error>
#include <utility>

#include <shlobj.h>
#include <windows.h>

#include "common/path_text.h"
#include "detection/fft_noise_detector.h"
#include "driver/audio_worker.h"
#include "driver/host_log.h"
#include "driver/thread_stop.h"
#include "driver/training_session.h"

namespace tavrel::driver {

// Copies the threshold as is and turns the two millisecond counts into durations; sensitivity is
// not part of it and goes to the detector in ApplyConfig instead.
core::StateMachineConfig stateMachineConfigFrom(const DetectionConfig& config) {
    core::StateMachineConfig smCfg;
    smCfg.threshold = config.threshold;
    smCfg.minDuration = std::chrono::milliseconds(config.minDurationMs);
    smCfg.cooldown = std::chrono::milliseconds(config.cooldownMs);
    return smCfg;
}

namespace {

// The roaming application-data folder's profile file, or empty (logged) when
// the folder cannot be had. Only that folder is searched: the profile the
// training callbacks save lives there.
std::optional<std::filesystem::path> roamingProfilePath() {
    PWSTR folder = nullptr;
    // The returned buffer is owned by the caller and is released with CoTaskMemFree below, on
    // failure as well, whenever the call set it.
    const HRESULT hr = SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &folder);
    std::optional<std::filesystem::path> path;
    // A success that still yields a null or empty folder counts as a failure, so no relative path
    // is ever built from it.
    if (SUCCEEDED(hr) && folder != nullptr && folder[0] != L'\0') {
        path = common::pathFromWide(folder) / "Tavrel" / "training_data.bin";
    }
    if (folder != nullptr) {
        CoTaskMemFree(folder);
    }
    if (!path) {
        LogToHost(
            "Tavrel detection: SHGetKnownFolderPath(FOLDERID_RoamingAppData) failed (hr=0x%08X) - "
            "no profile load attempted (detection inert)\n",
            static_cast<unsigned int>(hr));
    }
    return path;
}

}  // namespace

// Each enumerated value has its own literal here; only a value outside the switch falls through to
// stateToString.
const char* detectionStateText(core::DetectionState state) {
    switch (state) {
        case core::DetectionState::Idle:
            return "idle";
        case core::DetectionState::Training:
            return "training";
        case core::DetectionState::Detecting:
            return "detecting";
        case core::DetectionState::Triggered:
            return "triggered";
        case core::DetectionState::Cooldown:
            return "cooldown";
    }
    return core::stateToString(state);
}

DetectionRunner::DetectionRunner(AudioRing* ring, TapCommandQueue* tapQueue,
                                 std::uint32_t sampleRate, const DetectionConfig& seed,
                                 DetectionStateCallback stateCallback, DeviceProvider* provider)
    : ring_(ring),
      tapQueue_(tapQueue),
      sampleRate_(sampleRate != 0 ? sampleRate : kFallbackSampleRate),
      rateAssumed_(sampleRate == 0),
      stateCallback_(std::move(stateCallback)),
      provider_(provider) {
    config_.store(std::make_shared<const DetectionConfig>(seed));
}

DetectionRunner::~DetectionRunner() {
    Stop();
}

bool DetectionRunner::Start() {
    // A second Start neither builds new components nor spawns another thread; it reports whether
    // the existing thread is still joinable.
    if (running_.load(std::memory_order_acquire)) {
        LogToHost("Tavrel detection: Start called while already running\n");
        return thread_.joinable();
    }
    // Start reads the snapshot once and uses it for both the state machine's creation and
    // ApplyConfig, so the two agree even if SetConfig runs meanwhile.
    const std::shared_ptr<const DetectionConfig> cfg = config_.load();
    if (rateAssumed_) {
        // The detector measures its background and a tap's fall in audio
        // time: without a rate it could tell neither, and taking each block
        // for 480 s (a rate of 1) would have it follow every sound at once.
        LogToHost("Tavrel detection: WARNING - no sample rate given; blocks taken as %u Hz\n",
                  static_cast<unsigned int>(sampleRate_));
    }

    // The driver's entry points must not throw: a detector that cannot be
    // built (allocation, FFT set-up) is a failed start like a null one.
    try {
        // The detector is always built at kDetectionFftSize, whatever size a training session
        // used.
        detector_ = detection::createFFTDetector(sampleRate_, kDetectionFftSize);
    } catch (const std::exception& e) {
        LogToHost("Tavrel detection: createFFTDetector threw (%s) - Start failed\n", e.what());
        detector_.reset();
        return false;
    }
    if (!detector_) {
        LogToHost("Tavrel detection: createFFTDetector returned null - Start failed\n");
        return false;
    }

    try {
        // Without a folder no load is attempted, but Start goes on: the detector stays inert until
        // a reload succeeds.
        if (const auto profilePath = roamingProfilePath()) {
            const std::string shown = common::pathText(*profilePath);
            std::error_code ec;
            // An error while checking (an unreadable folder) counts as missing.
            if (std::filesystem::exists(*profilePath, ec) && !ec) {
                if (detector_->loadTrainingData(*profilePath)) {
                    LogToHost("Tavrel detection: loaded training profile from %s\n", shown.c_str());
                } else {
                    LogToHost(
                        "Tavrel detection: loadTrainingData failed for %s - detection inert "
                        "until valid profile\n",
                        shown.c_str());
                }
            } else {
                LogToHost(
                    "Tavrel detection: profile file does not exist at %s - detection inert until "
                    "valid profile\n",
                    shown.c_str());
            }
        }

        stateMachine_ = core::createStateMachine(stateMachineConfigFrom(*cfg));
    } catch (const std::exception& e) {
        LogToHost("Tavrel detection: Start failed (%s)\n", e.what());
        // The detector may already exist here, so both components are dropped and a failed Start
        // leaves none behind.
        releaseComponents();
        return false;
    }
    if (!stateMachine_) {
        LogToHost("Tavrel detection: createStateMachine returned null - Start failed\n");
        detector_.reset();
        return false;
    }

    // This installs the trigger callback, so the state machine can trigger only after this point;
    // appliedConfig_ records the snapshot so the first pass does not apply it again.
    ApplyConfig(*cfg);
    appliedConfig_ = cfg;

    // The flags are reset before the thread exists, so a stop or pause left over from an earlier
    // run cannot end or silence the new thread at once.
    stopRequested_.store(false, std::memory_order_release);
    paused_.store(false, std::memory_order_release);
    threadExited_.store(false, std::memory_order_release);
    triggerCount_.store(0, std::memory_order_release);
    // running_ is raised before the spawn and lowered again if the spawn fails, so Pause and
    // Resume take effect from the thread's first pass.
    running_.store(true, std::memory_order_release);

    // std::system_error (no thread) and std::bad_alloc (no memory for its
    // state) alike are a failed start.
    try {
        // This call sits inside the same try, so any exception it throws takes the failed-start
        // path.
        throwPendingThreadStartFault();
        thread_ = std::thread(&DetectionRunner::ThreadEntry, this);
    } catch (const std::exception& e) {
        LogToHost("Tavrel detection: thread creation failed (%s) - Start failed\n", e.what());
        running_.store(false, std::memory_order_release);
        releaseComponents();
        return false;
    }

    LogToHost("Tavrel detection: thread spawned (sampleRate=%u, fftSize=%d)\n",
              static_cast<unsigned int>(sampleRate_), static_cast<int>(kDetectionFftSize));
    return thread_.joinable();
}

void DetectionRunner::releaseComponents() {
    stateMachine_.reset();
    detector_.reset();
}

void DetectionRunner::ApplyConfig(const DetectionConfig& config) {
    if (detector_) {
        detector_->setSensitivity(config.sensitivity);
    }
    if (stateMachine_) {
        stateMachine_->configure(stateMachineConfigFrom(config));
        // The callback captures this; it stays valid because the thread releases the state machine
        // in ThreadEntry before it exits, and Stop joins that thread before destruction.
        stateMachine_->setTriggerCallback([this] { onTrigger(); });
    }
}

void DetectionRunner::onTrigger() {
    if (tapQueue_ != nullptr) {
        (void)tapQueue_->push(TapCommand{});
    }
    // fetch_add returns the count before this trigger, so the first trigger logs n=1.
    const std::uint32_t n = triggerCount_.fetch_add(1, std::memory_order_relaxed) + 1;
    LogToHost("Tavrel detection: TapCommand pushed (n=%u)\n", static_cast<unsigned int>(n));
    if (stateCallback_) {
        stateCallback_("triggered", std::chrono::system_clock::now());
    }
}

void DetectionRunner::ThreadEntry() {
    ThreadLoop();
    // The components are released on the detection thread that used them, before threadExited_ is
    // raised for Stop's watchdog.
    releaseComponents();
    LogToHost("Tavrel detection: thread exiting cleanly (triggers=%u)\n",
              static_cast<unsigned int>(triggerCount_.load(std::memory_order_relaxed)));
    threadExited_.store(true, std::memory_order_release);
}

void DetectionRunner::ThreadLoop() {
    // One block buffer for the thread's life: the per-block path allocates nothing.
    std::array<float, kBlockSamples> block{};
    std::size_t blockCount = 0;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            // The wait ends on a stop request, on data in the ring or after kRunnerWakeInterval; a
            // timeout still runs a pass, so reloads and settings changes are applied without
            // audio.
            cv_.wait_for(lock, kRunnerWakeInterval, [this] {
                return stopRequested_.load(std::memory_order_acquire) ||
                       (ring_ != nullptr && ring_->hasData());
            });
        }
        // The stop check comes after the wait and before any work, so a stop request wakes the
        // thread and ends it without another pass.
        if (stopRequested_.load(std::memory_order_acquire)) {
            return;
        }
        // An exception from a callee (the state callback, a session) must not
        // end the thread, and with it detection, nor take the host down.
        try {
            runPass(block.data(), blockCount);
        } catch (const std::exception& e) {
            LogToHost("Tavrel detection: WARNING - detection pass failed (%s)\n", e.what());
        } catch (...) {
            LogToHost("Tavrel detection: WARNING - detection pass failed (unknown exception)\n");
        }
    }
}

void DetectionRunner::runPass(float* block, std::size_t& blockCount) {
    std::optional<std::filesystem::path> reloadPath;
    {
        std::lock_guard lock(mutex_);
        // Moving from an optional leaves it engaged, so the reset is needed to keep one request
        // from being loaded again on every later pass.
        reloadPath = std::move(pendingReload_);
        pendingReload_.reset();
    }
    if (reloadPath && detector_) {
        const std::string shown = common::pathText(*reloadPath);
        // The load runs outside the mutex, so a caller of reloadTrainingDataAsync never waits on
        // file input.
        if (detector_->loadTrainingData(*reloadPath)) {
            LogToHost("Tavrel detection: reloaded training profile from %s (D-24 in-memory swap)\n",
                      shown.c_str());
        } else {
            LogToHost(
                "Tavrel detection: WARNING - reloadTrainingDataAsync loadTrainingData failed for "
                "%s; detector retains prior profile\n",
                shown.c_str());
        }
    }

    std::shared_ptr<const DetectionConfig> cfg = config_.load();
    // Snapshots are compared by pointer: storing an equal but newly made snapshot still re-applies
    // it.
    if (cfg != appliedConfig_) {
        ApplyConfig(*cfg);
        appliedConfig_ = std::move(cfg);
    }

    if (ring_ == nullptr) {
        return;
    }

    if (paused_.load(std::memory_order_acquire)) {
        // While paused the ring is still drained, so stale audio is not scored after Resume and
        // the producer does not fill up.
        while (ring_->tryPop(block, &blockCount)) {
        }
        return;
    }

    if (stateCallback_ && stateMachine_) {
        const char* text = detectionStateText(stateMachine_->getState());
        // The state is published only when its text changes; lastState_ survives a stop, so a
        // restarted runner does not republish a state it already reported.
        if (lastState_ != text) {
            stateCallback_(text, std::nullopt);
            lastState_ = text;
        }
    }

    const bool training =
        provider_ != nullptr && provider_->trainingActiveFlag().load(std::memory_order_acquire);
    const auto rate = static_cast<std::int64_t>(sampleRate_);

    while (ring_->tryPop(block, &blockCount)) {
        if (!training) {
            // detector_ and stateMachine_ are not null here: Start created both before spawning
            // the thread, and only this thread releases them.
            const detection::DetectionResult result = detector_->detect(block, blockCount);
            // The duration is truncated to whole milliseconds: 480 samples at 48000 Hz give 10 ms,
            // while 100 samples at 48000 Hz give 100000 / 48000 = 2 ms.
            const std::int64_t dt = static_cast<std::int64_t>(blockCount) * 1000 / rate;
            stateMachine_->update(result.confidence, std::chrono::milliseconds(dt));
        } else if (const std::shared_ptr<TrainingSession> session = provider_->trainingSession()) {
            // The local reference keeps the session alive through both calls
            // even if an HTTP thread drops the provider's one meanwhile.
            (void)session->addSamples(block, blockCount);
            (void)session->tryAutoCompute();
        }
    }
}

void DetectionRunner::Stop() {
    // Without a thread (never started, or already stopped) only the running flag is cleared.
    if (!thread_.joinable()) {
        running_.store(false, std::memory_order_release);
        return;
    }
    // The stop helper receives the thread, the lock, the condition variable and both flags, and
    // joins the thread even after the watchdog expires; the clean-join line appears only when it
    // reports true.
    if (stopWithWatchdog({thread_, mutex_, cv_, stopRequested_, threadExited_}, kRunnerStopWatchdog,
                         kRunnerStopPoll,
                         "Tavrel detection: WARNING - did not exit within 2 s watchdog; joining "
                         "anyway to avoid UAF on AudioWorker ring teardown\n")) {
        LogToHost("Tavrel detection: thread joined cleanly\n");
    }
    running_.store(false, std::memory_order_release);
}

void DetectionRunner::Pause() {
    if (!running_.load(std::memory_order_acquire)) {
        return;
    }
    // exchange returns the previous value, so a repeated Pause neither wakes the thread nor logs
    // again.
    if (paused_.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    cv_.notify_one();
    LogToHost("Tavrel detection: paused\n");
}

void DetectionRunner::Resume() {
    if (!running_.load(std::memory_order_acquire)) {
        return;
    }
    const bool wasPaused = paused_.exchange(false, std::memory_order_acq_rel);
    // The thread is woken even if it was not paused; the resumed line is logged only when the
    // state actually changed.
    cv_.notify_one();
    if (wasPaused) {
        LogToHost("Tavrel detection: resumed\n");
    }
}

void DetectionRunner::reloadTrainingDataAsync(std::filesystem::path path) {
    {
        std::lock_guard lock(mutex_);
        // A path queued earlier and not yet taken by the thread is overwritten, so only the latest
        // request is loaded.
        pendingReload_ = std::move(path);
    }
    cv_.notify_one();
}

void DetectionRunner::SetConfig(std::shared_ptr<const DetectionConfig> config) {
    if (!config) {
        // The thread always needs settings to apply: keep the current ones.
        LogToHost("Tavrel detection: SetConfig ignored a null settings snapshot\n");
        return;
    }
    config_.store(std::move(config));
    // The wake makes the thread apply the new snapshot at once, without waiting for audio or the
    // wake interval.
    cv_.notify_one();
}

std::shared_ptr<const DetectionConfig> DetectionRunner::GetConfig() const {
    return config_.load();
}

}  // namespace tavrel::driver
