// The driver's provider: what the VR runtime constructs, initialises, drives
// once per frame, puts into and out of standby, cleans up and destroys. It adds
// no device of its own; it attaches /input/system/click to the headset.
//
// It owns and wires the driver's parts; three of its jobs live in their own
// files: the system button (ClickInput, click_input.h), the training routes'
// answers (TrainingController, training_controller.h) and the reading of its
// settings (readDriverSetting, driver_settings.h).
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <openvr_driver.h>

#include "core/app_config.h"
#include "driver/click_input.h"
#include "driver/driver_state.h"
#include "driver/http_types.h"
#include "driver/shared_snapshot.h"
#include "driver/tap_command_queue.h"
#include "driver/training_controller.h"

namespace tavrel::driver {

class AudioWorker;
class DetectionRunner;
class HttpServer;
class DeviceProviderTestAccess;
class TrainingSession;

// Detection parameters read from the runtime's settings; handed by value to
// the detection runner.
struct DetectionConfig {
    float sensitivity = 0.7f;
    float threshold = 0.6f;
    std::int32_t cooldownMs = 1000;
    std::int32_t minDurationMs = 200;
};

// How long Init waits for the audio worker's sample rate, and the rate assumed after.
inline constexpr std::chrono::milliseconds kSampleRateWait{500};
inline constexpr std::uint32_t kFallbackSampleRate = 48000;
// First port of the control server's search (it tries eleven).
inline constexpr std::int32_t kDefaultHttpPort = 27015;

// Writes one finished line of the bindings patcher to the host log; the text is
// never used as a format.
void driverLogLine(const char* line);

class DeviceProvider final : public vr::IServerTrackedDeviceProvider {
  public:
    DeviceProvider();
    // Runs Cleanup first. (The interface has no virtual destructor: the
    // provider is always destroyed as itself.)
    ~DeviceProvider();
    DeviceProvider(const DeviceProvider&) = delete;
    DeviceProvider& operator=(const DeviceProvider&) = delete;

    // 0 on success; 106 for a null context; the context set-up's error (105
    // when a host interface is missing); 200 when the HTTP server cannot start.
    vr::EVRInitError Init(vr::IVRDriverContext* pDriverContext) override;
    // Does nothing unless Init ran to its end.
    void Cleanup() override;
    const char* const* GetInterfaceVersions() override;
    // Polls host events, creates the click component once the headset has a
    // property container, turns queued taps into presses, releases them 150 ms
    // after the last tap or once the button has been held 5000 ms. Taps that
    // continue a burst whose press was cut short (each less than 150 ms after
    // the one before) do not press again: the burst has to pause first, so
    // the release is seen.
    void RunFrame() override;
    bool ShouldBlockStandbyMode() override { return false; }
    void EnterStandby() override;
    void LeaveStandby() override;

    DetectionConfig detectionConfig() const { return detectionConfig_; }

    // Snapshots: immutable records replaced whole; a reader keeps the record it
    // loaded alive for as long as it uses it. Null before the first Init.
    std::shared_ptr<const core::AppConfig> configSnapshot() const;
    std::shared_ptr<const DriverState> stateSnapshot() const;
    void publishState(DriverState state);
    // The detection runner's state callback: records the state text and, with
    // a trigger, its time.
    void detectionStatePublisher(std::string state,
                                 std::optional<std::chrono::system_clock::time_point> triggerAt);
    // Saves the (already validated) record to config.json and only then
    // publishes it; false when the save failed (the snapshot stays).
    bool applyValidatedConfig(core::AppConfig config);

    // Creates the training session; false when one exists already. Throws what
    // the session's construction throws (an FFT size the detector refuses).
    bool startTrainingSession(std::uint32_t sampleRate, std::size_t fftSize);
    // Removes the session, if any: the active flag drops first, so the
    // detection thread stops feeding it.
    void resetTrainingSession();
    // Removes `session` if it is still the current one; a newer session
    // started meanwhile stays.
    void resetTrainingSessionIf(const std::shared_ptr<TrainingSession>& session);

    // The current training session, or null. The caller's reference keeps the
    // session alive while it uses it, even if another thread removes it meanwhile.
    std::shared_ptr<TrainingSession> trainingSession();
    // Set while a training session exists; the detection thread reads it
    // (acquire) to route audio to the session instead of the detector.
    std::atomic<bool>& trainingActiveFlag() { return trainingActive_; }

  private:
    friend class DeviceProviderTestAccess;

    void readSettings();
    std::unique_ptr<HttpServer> makeHttpServer();
    TrainingController::Sources trainingSources();
    std::vector<DeviceInfo> listDevices() const;
    void startAudioWorker();
    void startDetectionRunner();
    // Builds a component with `make` and starts it; null (after the line
    // `failureLine`) when either throws or the start fails.
    template <typename Component, typename Make>
    std::unique_ptr<Component> startComponent(const char* name, const char* failureLine,
                                              Make&& make);
    void publishConfig(core::AppConfig config);
    // Copies the current driver state, lets `change` edit it and publishes the
    // result; serialised so concurrent writers never lose each other's change.
    template <typename Change>
    void updateState(Change&& change);
    // Sends the click component's value (see ClickInput::update).
    void updateClickInput(bool down);
    void resetClickState();

    std::unique_ptr<TapCommandQueue> tapQueue_;
    std::unique_ptr<HttpServer> httpServer_;
    std::atomic<bool> initialized_{false};
    // The settings and the two workers are written by Init and Cleanup on the
    // driver thread and read by HTTP callbacks: the flags are atomic, and the
    // workers are swapped in and out under componentsMutex_ (exclusive), which
    // a callback holds (shared) while it uses one.
    std::atomic<bool> enableDriverAudio_{false};
    std::unique_ptr<AudioWorker> audioWorker_;
    std::atomic<bool> enableDriverDetection_{false};
    DetectionConfig detectionConfig_;
    std::unique_ptr<DetectionRunner> detectionRunner_;
    mutable std::shared_mutex componentsMutex_;
    // Test seam (set through DeviceProviderTestAccess): runs just before the
    // audio worker or the detection runner is built, with its class name, and
    // may throw in place of a failing allocation.
    std::function<void(const char*)> beforeComponentBuild_;
    SharedSnapshot<core::AppConfig> configSnapshot_;
    SharedSnapshot<DriverState> stateSnapshot_;
    // Keeps each save of config.json and its publication together, so the
    // snapshot published last is the configuration saved last.
    std::mutex configWriteMutex_;
    // Serialises the copy-change-publish of the driver state.
    std::mutex stateWriteMutex_;
    std::atomic<bool> trainingActive_{false};
    // Guards trainingSession_ only; never held while a session operation runs.
    std::shared_ptr<TrainingSession> trainingSession_;
    std::mutex trainingMutex_;
    // The five training callbacks; built by the constructor.
    TrainingController training_;

    // Click component; touched only on the host's driver thread, and written
    // only through clickInput_.
    vr::VRInputComponentHandle_t clickHandle_ = 0;
    ClickState clickState_ = ClickState::NotCreated;
    std::chrono::steady_clock::time_point pressTime_{};
    std::optional<std::chrono::steady_clock::time_point> releaseDeadline_;
    // When the "down" of the current press was sent; empty while the button is up.
    std::optional<std::chrono::steady_clock::time_point> heldSince_;
    // After a press was cut short at the hold limit: taps before this time
    // belong to the same burst and each moves it kTapPressDuration on.
    std::optional<std::chrono::steady_clock::time_point> burstEnd_;
    bool lastSentClick_ = false;
    bool bannerLogged_ = false;
    bool awaitingHmdLogged_ = false;
    bool inputMissingLogged_ = false;
    // The frame loop's clock; tests drive their own through DeviceProviderTestAccess.
    std::function<std::chrono::steady_clock::time_point()> now_ = [] {
        return std::chrono::steady_clock::now();
    };
    ClickInput clickInput_{{
        .clickHandle = clickHandle_,
        .clickState = clickState_,
        .pressTime = pressTime_,
        .releaseDeadline = releaseDeadline_,
        .heldSince = heldSince_,
        .burstEnd = burstEnd_,
        .lastSentClick = lastSentClick_,
        .awaitingHmdLogged = awaitingHmdLogged_,
        .inputMissingLogged = inputMissingLogged_,
        .now = now_,
    }};

    // Where the control server's port search begins; only tests move it, so
    // that test processes running side by side do not compete for ports.
    static std::atomic<std::int32_t> httpPortBase_;
};

}  // namespace tavrel::driver
