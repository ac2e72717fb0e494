/*
 * Implements the OpenVR server device provider. Init sets up logging, publishes the first config
 * and state snapshots, patches bindings and creates the tap queue and HTTP server. When the driver
 * settings enable them, it also starts the audio worker and then the detection runner fed by that
 * worker's ring. The HTTP callbacks and the training controller reach these components through
 * componentsMutex_ and read config and state through immutable shared snapshots that are replaced
 * whole on each change. RunFrame turns queued taps into click input. Cleanup tears everything down
 * in reverse order: server, training session, runner, worker, then the click input.
 */
#include "driver/device_provider.h"

#include <thread>

#include <windows.h>

#include "core/validation.h"

#include "common/file_log_sink.h"
#include "common/logger.h"
#include "common/multi_sink_logger.h"
#include "common/path_text.h"
#include "common/text_conversion.h"
#include "core/config_store.h"
#include "driver/audio_worker.h"
#include "driver/bindings_patcher.h"
#include "driver/detection_runner.h"
#include "driver/driver_log_sink.h"
#include "driver/driver_settings.h"
#include "driver/http_server.h"
#include "driver/host_log.h"
#include "driver/training_session.h"
#include "driver/version.h"

namespace tavrel::driver {
namespace {

// The host reads this list up to the null entry; only the server provider interface is declared.
const char* const kInterfaceVersions[] = {vr::IServerTrackedDeviceProvider_Version, nullptr};

}  // namespace

void driverLogLine(const char* line) {
    LogToHost("%s", line);
}

// Shared by all providers: makeHttpServer reads it when the server is built.
std::atomic<std::int32_t> DeviceProvider::httpPortBase_{kDefaultHttpPort};

// The training sources' lambdas capture this, and they are only called later, through the HTTP
// callbacks.
DeviceProvider::DeviceProvider() : training_(*this, trainingSources()) {}

DeviceProvider::~DeviceProvider() {
    Cleanup();
}

vr::EVRInitError DeviceProvider::Init(vr::IVRDriverContext* pDriverContext) {
    // Returning before the context macro runs leaves the provider uninitialised, so Cleanup will
    // do nothing for it.
    if (pDriverContext == nullptr) {
        LogToHost(
            "Tavrel: DeviceProvider::Init called with null IVRDriverContext — bailing out "
            "(headless test path)\n");
        return vr::VRInitError_Init_InvalidInterface;
    }
    VR_INIT_SERVER_DRIVER_CONTEXT(pDriverContext);
    // The context set-up does not report a missing properties interface (its
    // helpers exist regardless), and every frame would call through it.
    if (vr::VRPropertiesRaw() == nullptr) {
        return vr::VRInitError_Init_InterfaceNotFound;
    }

    {
        std::vector<std::shared_ptr<common::ILogSink>> sinks;
        sinks.push_back(createDriverLogSink());
        sinks.push_back(common::createFileLogSink(core::configDirectory() / "tavrel-driver.log"));
        // A driver sink and a file sink in the config directory both receive every line through
        // one multi-sink logger installed globally.
        common::setGlobalLogger(common::createMultiSinkLogger(std::move(sinks)));
    }
    LogToHost("Tavrel driver initializing (sidecar mode)\n");

    core::AppConfig initial;
    const std::filesystem::path cfgPath = core::configFilePath();
    if (!core::loadConfigJson(cfgPath, initial)) {
        LogToHost("Tavrel: loadConfigJson rejected path (programmer error); using defaults\n");
    }
    // The config snapshot is published whether or not loading succeeded, so the configGetter never
    // sees a null snapshot after Init.
    publishConfig(initial);
    LogToHost("Tavrel: config snapshot published from %s\n", common::pathText(cfgPath).c_str());
    publishState(DriverState{});

    // A failed patch does not stop the driver; the patcher logs its own lines.
    patchBindings([](const char* line) { driverLogLine(line); });

    tapQueue_ = std::make_unique<TapCommandQueue>();

    httpServer_ = makeHttpServer();
    if (!httpServer_->Start()) {
        // Nothing is released: the members stay until the provider is destroyed
        // or initialised again, and Cleanup does nothing meanwhile.
        LogToHost("Tavrel: failed to start HTTP server\n");
        return vr::VRInitError_Driver_Failed;
    }
    LogToHost("Tavrel: HTTP server listening on port %d\n",
              static_cast<int>(httpServer_->GetPort()));

    // Audio is started before readSettings, because startDetectionRunner needs the worker and only
    // checks whether it exists.
    enableDriverAudio_ = readDriverSetting("enable_driver_audio", false);
    if (enableDriverAudio_) {
        startAudioWorker();
    }
    readSettings();
    // Detection is attempted only when enabled; without a running audio worker
    // startDetectionRunner logs and skips.
    if (enableDriverDetection_) {
        startDetectionRunner();
    }

    // Set only on full success; an HTTP failure above leaves it false, so RunFrame and Cleanup do
    // nothing for that attempt.
    initialized_ = true;
    return vr::VRInitError_None;
}

void DeviceProvider::readSettings() {
    enableDriverDetection_ = readDriverSetting("enable_driver_detection", false);
    // Each setting falls back to the default-constructed DetectionConfig's value when the driver
    // setting is absent.
    const DetectionConfig defaults;
    detectionConfig_.sensitivity = readDriverSetting("detection_sensitivity", defaults.sensitivity);
    detectionConfig_.threshold = readDriverSetting("detection_threshold", defaults.threshold);
    detectionConfig_.cooldownMs = readDriverSetting("detection_cooldown_ms", defaults.cooldownMs);
    detectionConfig_.minDurationMs =
        readDriverSetting("detection_min_duration_ms", defaults.minDurationMs);
}

template <typename Component, typename Make>
std::unique_ptr<Component> DeviceProvider::startComponent(const char* name, const char* failureLine,
                                                          Make&& make) {
    std::unique_ptr<Component> component;
    bool started = false;
    // Building a component can throw (allocation); no exception may leave
    // Init, so that is a failed start like any other.
    try {
        // This optional hook runs before each build with the component's name, and any exception
        // it throws is treated as a failed start.
        if (beforeComponentBuild_) {
            beforeComponentBuild_(name);
        }
        component = make();
        // started stays false both when Start returns false and when make or Start throws, so
        // either way the caller receives null.
        started = component->Start();
    } catch (const std::exception& e) {
        LogToHost("Tavrel: %s could not be created (%s)\n", name, e.what());
    } catch (...) {
        LogToHost("Tavrel: %s could not be created (unknown exception)\n", name);
    }
    if (!started) {
        LogToHost("%s", failureLine);
        return nullptr;  // the component goes after the line
    }
    return component;
}

void DeviceProvider::startAudioWorker() {
    std::unique_ptr<AudioWorker> worker = startComponent<AudioWorker>(
        "AudioWorker", "Tavrel: AudioWorker::Start failed — continuing without audio\n",
        [] { return std::make_unique<AudioWorker>(); });
    if (!worker) {
        return;  // enableDriverAudio_ stays as read
    }
    // The worker becomes visible to the HTTP and training callbacks only after it has started,
    // under the exclusive lock they share.
    std::unique_lock lock(componentsMutex_);
    audioWorker_ = std::move(worker);
}

void DeviceProvider::startDetectionRunner() {
    // Only the driver thread writes audioWorker_, so it reads it here unlocked.
    AudioWorker* worker = audioWorker_.get();
    if (worker == nullptr) {
        LogToHost(
            "Tavrel: enable_driver_detection requires enable_driver_audio — skipping detection "
            "construction\n");
        return;
    }
    std::uint32_t sampleRate = 0;
    const auto deadline = std::chrono::steady_clock::now() + kSampleRateWait;
    // Polls every 10 ms until the deadline; the worker publishes its rate from its own thread once
    // capture is open.
    while (std::chrono::steady_clock::now() < deadline) {
        sampleRate = worker->GetSampleRate();
        if (sampleRate != 0) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (sampleRate == 0) {
        // Passing the fallback explicitly gives the runner a nonzero rate, so its own rateAssumed_
        // stays false and this line is the only warning.
        sampleRate = kFallbackSampleRate;
        LogToHost(
            "Tavrel: WARNING - AudioWorker did not publish a sample rate within 500 ms; FFT "
            "detector built against assumed %u Hz (actual device rate may differ; trained profile "
            "may not match)\n",
            sampleRate);
    } else {
        LogToHost("Tavrel: detection sampleRate=%u Hz (live from AudioWorker)\n", sampleRate);
    }

    std::unique_ptr<DetectionRunner> runner = startComponent<DetectionRunner>(
        "DetectionRunner", "Tavrel: DetectionRunner::Start failed — continuing without detection\n",
        [&] {
            return std::make_unique<DetectionRunner>(
                worker->ring(), tapQueue_.get(), sampleRate, detectionConfig_,
                [this](std::string state, std::optional<std::chrono::system_clock::time_point> at) {
                    // The runner calls this on its thread; it forwards into updateState, which
                    // keeps writers serialised.
                    detectionStatePublisher(std::move(state), at);
                },
                this);
        });
    if (!runner) {
        return;
    }
    // The raw pointer is taken before ownership moves into detectionRunner_, for the worker hookup
    // below.
    DetectionRunner* started = runner.get();
    {
        std::unique_lock lock(componentsMutex_);
        detectionRunner_ = std::move(runner);
    }
    // The runner is attached to the worker only after it has started and been published, so the
    // worker's wake-ups always reach a running runner.
    worker->SetDetectionRunner(started);
    LogToHost("Tavrel: DetectionRunner active (sampleRate=%u)\n", sampleRate);
}

void DeviceProvider::Cleanup() {
    // Also guards a second Cleanup: initialized_ is cleared below, so the destructor after an
    // explicit Cleanup does nothing.
    if (!initialized_) {
        return;
    }
    LogToHost("Tavrel driver cleaning up...\n");
    // No callback runs once the server has stopped.
    if (httpServer_) {
        httpServer_->Stop();
    }
    // The training session goes before the runner, and the flag drops first, so the detection
    // thread stops feeding the session.
    resetTrainingSession();
    // Take the workers out first, then destroy them outside the lock: their
    // destructors join threads. The runner reads the worker's ring, so it goes first.
    std::unique_ptr<DetectionRunner> runner;
    std::unique_ptr<AudioWorker> worker;
    {
        std::unique_lock lock(componentsMutex_);
        runner = std::move(detectionRunner_);
        worker = std::move(audioWorker_);
    }
    if (worker) {
        // The worker stops notifying the runner before the runner is destroyed.
        worker->SetDetectionRunner(nullptr);
    }
    runner.reset();
    worker.reset();
    httpServer_.reset();
    tapQueue_.reset();
    // A button still down would stay down in the host once the driver is
    // gone: release it while the input interface is still there.
    updateClickInput(false);
    resetClickState();
    enableDriverAudio_ = false;
    enableDriverDetection_ = false;
    detectionConfig_ = DetectionConfig{};
    initialized_ = false;
    // Everything that talks to the host runs before this: the click release above needs the input
    // interface.
    VR_CLEANUP_SERVER_DRIVER_CONTEXT();
    // The context is gone: this line reaches standard error.
    LogToHost("Tavrel driver cleanup complete\n");
}

std::shared_ptr<const core::AppConfig> DeviceProvider::configSnapshot() const {
    return configSnapshot_.load();
}

std::shared_ptr<const DriverState> DeviceProvider::stateSnapshot() const {
    return stateSnapshot_.load();
}

void DeviceProvider::publishConfig(core::AppConfig config) {
    configSnapshot_.store(std::make_shared<const core::AppConfig>(std::move(config)));
}

void DeviceProvider::publishState(DriverState state) {
    stateSnapshot_.store(std::make_shared<const DriverState>(std::move(state)));
}

template <typename Change>
void DeviceProvider::updateState(Change&& change) {
    // The lock serialises read-modify-publish, so two concurrent updates cannot lose each other's
    // change; readers never take it and see whole snapshots.
    std::lock_guard lock(stateWriteMutex_);
    const std::shared_ptr<const DriverState> current = stateSnapshot();
    // Before any state was published, the change is applied to a default DriverState.
    DriverState next = current ? *current : DriverState{};
    change(next);
    publishState(std::move(next));
}

bool DeviceProvider::applyValidatedConfig(core::AppConfig config) {
    const std::filesystem::path path = core::configFilePath();
    // The file is saved before the snapshot is published, so a failed save leaves readers on the
    // old config, and the lock keeps the file and the snapshot in the same order.
    std::lock_guard lock(configWriteMutex_);
    if (!core::saveConfigJson(path, config)) {
        common::logError("applyValidatedConfig: saveConfigJson failed for ",
                         common::pathText(path));
        return false;
    }
    publishConfig(std::move(config));
    common::logInfo("applyValidatedConfig: snapshot updated and persisted to ",
                    common::pathText(path));
    return true;
}

std::unique_ptr<HttpServer> DeviceProvider::makeHttpServer() {
    return std::make_unique<HttpServer>(
        httpPortBase_.load(), "127.0.0.1",
        HttpServer::Callbacks{
            .driverDetectionActiveGetter =
                [this] {
                    // The flag is checked first, without the lock; detection counts as active only
                    // when the runner exists and its thread is running.
                    if (!enableDriverDetection_) {
                        return false;
                    }
                    std::shared_lock lock(componentsMutex_);
                    return audioWorker_ != nullptr && detectionRunner_ != nullptr &&
                           detectionRunner_->IsRunning();
                },
            .configGetter = [this] { return configSnapshot(); },
            .configMutator =
                [this](const core::AppConfig& candidate) {
                    // A result from validateSettings that tests true rejects the candidate, which
                    // is then neither saved nor published.
                    if (core::validateSettings(candidate)) {
                        common::logError(
                            "configMutator: validateSettings rejected candidate (handler-side "
                            "validation should have caught this)");
                        return false;
                    }
                    return applyValidatedConfig(candidate);
                },
            .stateGetter = [this] { return stateSnapshot(); },
            .errorClearer =
                [this] { updateState([](DriverState& next) { next.last_error.reset(); }); },
            .rmsGetter =
                [this] {
                    std::shared_lock lock(componentsMutex_);
                    // Reports 0 when no audio worker runs.
                    return audioWorker_ ? audioWorker_->GetRms() : 0.0f;
                },
            .deviceLister = [this] { return listDevices(); },
            .trainingStart = [this] { return training_.start(); },
            .trainingProgressGetter = [this] { return training_.progress(); },
            .trainingFinalize =
                [this](const FinalizePayload& payload) { return training_.finalize(payload); },
            .trainingCancel = [this] { return training_.cancel(); },
            .trainingRecompute =
                [this](float sensitivity) { return training_.recompute(sensitivity); },
            .driverTrainingActiveGetter =
                [this] { return trainingActive_.load(std::memory_order_acquire); },
            .driverAudioEnabledGetter = [this] { return enableDriverAudio_.load(); },
            .driverVersionGetter = [] { return std::string(kDriverVersion); },
        });
}

TrainingController::Sources DeviceProvider::trainingSources() {
    return {
        .audioEnabled = [this] { return enableDriverAudio_.load(); },
        .sampleRate =
            [this] {
                std::shared_lock lock(componentsMutex_);
                // 0 stands for no audio worker, the same value the worker gives before it knows
                // its rate.
                return audioWorker_ ? audioWorker_->GetSampleRate() : std::uint32_t{0};
            },
        .reloadProfile =
            [this](const std::filesystem::path& path) {
                std::shared_lock lock(componentsMutex_);
                // Without a runner the reload request is dropped; the saved profile is loaded at
                // the next Start instead.
                if (detectionRunner_) {
                    detectionRunner_->reloadTrainingDataAsync(path);
                }
            },
    };
}

std::vector<DeviceInfo> DeviceProvider::listDevices() const {
    std::shared_lock lock(componentsMutex_);
    if (!audioWorker_) {
        return {};
    }
    // The worker's wide-character ids and names are converted to UTF-8 for the HTTP layer.
    const std::vector<audio::AudioDeviceInfo> rawDevices = audioWorker_->ListDevices();
    std::vector<DeviceInfo> fresh;
    fresh.reserve(rawDevices.size());
    for (const auto& raw : rawDevices) {
        DeviceInfo info;
        info.id = common::wideToUtf8(raw.id);
        info.name = common::wideToUtf8(raw.name);
        info.isDefault = raw.isDefault;
        fresh.push_back(std::move(info));
    }
    return fresh;
}

bool DeviceProvider::startTrainingSession(std::uint32_t sampleRate, std::size_t fftSize) {
    std::lock_guard lock(trainingMutex_);
    // Only one session at a time: a second start is refused while one exists.
    if (trainingSession_) {
        return false;
    }
    trainingSession_ = std::make_shared<TrainingSession>(sampleRate, fftSize);
    // The flag is raised after the session is stored, so a detection pass that sees the flag finds
    // the session.
    trainingActive_.store(true, std::memory_order_release);
    common::logInfo("DeviceProvider: training session started (sampleRate=", sampleRate,
                    ", fftSize=", static_cast<std::uint64_t>(fftSize), ")");
    return true;
}

void DeviceProvider::resetTrainingSession() {
    // The flag drops before the session is taken, so detection passes stop asking for it; a pass
    // still holding its own reference keeps the session alive.
    trainingActive_.store(false, std::memory_order_release);
    std::shared_ptr<TrainingSession> doomed;
    {
        std::lock_guard lock(trainingMutex_);
        doomed = std::move(trainingSession_);
    }
    if (doomed) {
        common::logInfo("DeviceProvider: training session reset");
    }
    // `doomed` goes here, outside the lock (or later, with the last thread using it).
}

void DeviceProvider::resetTrainingSessionIf(const std::shared_ptr<TrainingSession>& session) {
    std::shared_ptr<TrainingSession> doomed;
    {
        std::lock_guard lock(trainingMutex_);
        // Only the session passed in is reset: a newer session started in between is kept, and a
        // null pointer resets nothing.
        if (!session || trainingSession_ != session) {
            return;
        }
        // The flag drops before the session leaves, so the detection thread
        // stops feeding it first.
        trainingActive_.store(false, std::memory_order_release);
        doomed = std::move(trainingSession_);
    }
    // doomed is released after this line, when the function returns, outside trainingMutex_.
    common::logInfo("DeviceProvider: training session reset");
}

std::shared_ptr<TrainingSession> DeviceProvider::trainingSession() {
    // A copy of the pointer is returned, so a caller keeps the session alive even if it is reset
    // meanwhile.
    std::lock_guard lock(trainingMutex_);
    return trainingSession_;
}

const char* const* DeviceProvider::GetInterfaceVersions() {
    return kInterfaceVersions;
}

void DeviceProvider::EnterStandby() {
    LogToHost("Tavrel driver entering standby\n");
    // Pause and Resume do nothing unless the runner's thread is running.
    if (detectionRunner_) {
        detectionRunner_->Pause();
    }
}

void DeviceProvider::LeaveStandby() {
    LogToHost("Tavrel driver leaving standby\n");
    if (detectionRunner_) {
        detectionRunner_->Resume();
    }
}

void DeviceProvider::detectionStatePublisher(
    std::string state, std::optional<std::chrono::system_clock::time_point> triggerAt) {
    updateState([&](DriverState& next) {
        next.detection_state = std::move(state);
        // An empty time keeps the previous last_trigger_at, so state changes do not erase the last
        // trigger.
        if (triggerAt) {
            next.last_trigger_at = triggerAt;
        }
    });
}

void DeviceProvider::resetClickState() {
    clickInput_.reset();
    // Clearing the flag makes the next initialised RunFrame log the banner again.
    bannerLogged_ = false;
}

void DeviceProvider::RunFrame() {
    if (!initialized_) {
        return;  // the host frames only an initialised provider; be safe if it does not
    }
    if (!bannerLogged_) {
        LogToHost("Tavrel driver v%s built %s %s - RunFrame starting\n", kDriverVersion, __DATE__,
                  __TIME__);
        bannerLogged_ = true;
    }
    // Host events are handled before any tap is pressed; queued taps are then pressed before due
    // releases are processed.
    clickInput_.pollHostEvents();
    clickInput_.createComponent();
    if (tapQueue_) {
        clickInput_.pressQueuedTaps(*tapQueue_);
    }
    clickInput_.releaseWhenDue();
}

void DeviceProvider::updateClickInput(bool down) {
    clickInput_.update(down);
}

}  // namespace tavrel::driver
