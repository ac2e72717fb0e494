#include "driver/device_provider.h"

#include <thread>

#include <windows.h>

#include <nlohmann/json.hpp>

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
#include "driver/http_server.h"
#include "driver/training_io.h"
#include "driver/host_log.h"
#include "driver/input_error_name.h"
#include "driver/training_session.h"
#include "driver/version.h"

namespace tavrel::driver {
namespace {

constexpr const char* kSettingsSection = "driver_tavrel";

const char* const kInterfaceVersions[] = {vr::IServerTrackedDeviceProvider_Version, nullptr};

bool readBoolSetting(const char* key, bool fallback) {
    vr::EVRSettingsError err = vr::VRSettingsError_None;
    const bool value = vr::VRSettings()->GetBool(kSettingsSection, key, &err);
    if (err == vr::VRSettingsError_None) {
        LogToHost("Tavrel: %s = %s\n", key, value ? "true" : "false");
        return value;
    }
    if (err == vr::VRSettingsError_UnsetSettingHasNoDefault) {
        LogToHost("Tavrel: %s unset, defaulting to %s\n", key, fallback ? "true" : "false");
    } else {
        LogToHost("Tavrel: VRSettings GetBool(%s) error=%d\n", key, static_cast<int>(err));
    }
    return fallback;
}

float readFloatSetting(const char* key, float fallback, const char* fallbackText) {
    vr::EVRSettingsError err = vr::VRSettingsError_None;
    const float value = vr::VRSettings()->GetFloat(kSettingsSection, key, &err);
    if (err == vr::VRSettingsError_None) {
        LogToHost("Tavrel: %s = %.3f\n", key, static_cast<double>(value));
        return value;
    }
    if (err == vr::VRSettingsError_UnsetSettingHasNoDefault) {
        LogToHost("Tavrel: %s unset, defaulting to %s\n", key, fallbackText);
    } else {
        LogToHost("Tavrel: VRSettings GetFloat(%s) error=%d, defaulting to %s\n", key,
                  static_cast<int>(err), fallbackText);
    }
    return fallback;
}

std::int32_t readInt32Setting(const char* key, std::int32_t fallback) {
    vr::EVRSettingsError err = vr::VRSettingsError_None;
    const std::int32_t value = vr::VRSettings()->GetInt32(kSettingsSection, key, &err);
    if (err == vr::VRSettingsError_None) {
        LogToHost("Tavrel: %s = %d\n", key, static_cast<int>(value));
        return value;
    }
    if (err == vr::VRSettingsError_UnsetSettingHasNoDefault) {
        LogToHost("Tavrel: %s unset, defaulting to %d\n", key, static_cast<int>(fallback));
    } else {
        LogToHost("Tavrel: VRSettings GetInt32(%s) error=%d, defaulting to %d\n", key,
                  static_cast<int>(err), static_cast<int>(fallback));
    }
    return fallback;
}

}  // namespace

void driverLogLine(const char* line) {
    LogToHost("%s", line);
}

std::atomic<std::int32_t> DeviceProvider::httpPortBase_{kDefaultHttpPort};

DeviceProvider::DeviceProvider() = default;

DeviceProvider::~DeviceProvider() {
    Cleanup();
}

vr::EVRInitError DeviceProvider::Init(vr::IVRDriverContext* pDriverContext) {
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
        common::setGlobalLogger(common::createMultiSinkLogger(std::move(sinks)));
    }
    LogToHost("Tavrel driver initializing (sidecar mode)\n");

    core::AppConfig initial;
    const std::filesystem::path cfgPath = core::configFilePath();
    if (!core::loadConfigJson(cfgPath, initial)) {
        LogToHost("Tavrel: loadConfigJson rejected path (programmer error); using defaults\n");
    }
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

    enableDriverAudio_ = readBoolSetting("enable_driver_audio", false);
    if (enableDriverAudio_) {
        startAudioWorker();
    }
    readSettings();
    if (enableDriverDetection_) {
        startDetectionRunner();
    }

    initialized_ = true;
    return vr::VRInitError_None;
}

void DeviceProvider::readSettings() {
    enableDriverDetection_ = readBoolSetting("enable_driver_detection", false);
    const DetectionConfig defaults;
    detectionConfig_.sensitivity =
        readFloatSetting("detection_sensitivity", defaults.sensitivity, "0.7");
    detectionConfig_.threshold = readFloatSetting("detection_threshold", defaults.threshold, "0.6");
    detectionConfig_.cooldownMs = readInt32Setting("detection_cooldown_ms", defaults.cooldownMs);
    detectionConfig_.minDurationMs =
        readInt32Setting("detection_min_duration_ms", defaults.minDurationMs);
}

void DeviceProvider::startAudioWorker() {
    std::unique_ptr<AudioWorker> worker;
    bool started = false;
    // Building the worker can throw (allocation); no exception may leave
    // Init, so that is a failed start like any other.
    try {
        if (beforeComponentBuild_) {
            beforeComponentBuild_("AudioWorker");
        }
        worker = std::make_unique<AudioWorker>();
        started = worker->Start();
    } catch (const std::exception& e) {
        LogToHost("Tavrel: AudioWorker could not be created (%s)\n", e.what());
    } catch (...) {
        LogToHost("Tavrel: AudioWorker could not be created (unknown exception)\n");
    }
    if (!started) {
        LogToHost("Tavrel: AudioWorker::Start failed — continuing without audio\n");
        return;  // the worker is destroyed; enableDriverAudio_ stays as read
    }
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
    while (std::chrono::steady_clock::now() < deadline) {
        sampleRate = worker->GetSampleRate();
        if (sampleRate != 0) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (sampleRate == 0) {
        sampleRate = kFallbackSampleRate;
        LogToHost(
            "Tavrel: WARNING - AudioWorker did not publish a sample rate within 500 ms; FFT "
            "detector built against assumed %u Hz (actual device rate may differ; trained profile "
            "may not match)\n",
            sampleRate);
    } else {
        LogToHost("Tavrel: detection sampleRate=%u Hz (live from AudioWorker)\n", sampleRate);
    }

    std::unique_ptr<DetectionRunner> runner;
    bool runnerStarted = false;
    // As for the worker: a throwing construction is a failed start.
    try {
        if (beforeComponentBuild_) {
            beforeComponentBuild_("DetectionRunner");
        }
        runner = std::make_unique<DetectionRunner>(
            worker->ring(), tapQueue_.get(), sampleRate, detectionConfig_,
            [this](std::string state, std::optional<std::chrono::system_clock::time_point> at) {
                detectionStatePublisher(std::move(state), at);
            },
            this);
        runnerStarted = runner->Start();
    } catch (const std::exception& e) {
        LogToHost("Tavrel: DetectionRunner could not be created (%s)\n", e.what());
    } catch (...) {
        LogToHost("Tavrel: DetectionRunner could not be created (unknown exception)\n");
    }
    if (!runnerStarted) {
        LogToHost("Tavrel: DetectionRunner::Start failed — continuing without detection\n");
        return;
    }
    DetectionRunner* started = runner.get();
    {
        std::unique_lock lock(componentsMutex_);
        detectionRunner_ = std::move(runner);
    }
    worker->SetDetectionRunner(started);
    LogToHost("Tavrel: DetectionRunner active (sampleRate=%u)\n", sampleRate);
}

void DeviceProvider::Cleanup() {
    if (!initialized_) {
        return;
    }
    LogToHost("Tavrel driver cleaning up...\n");
    // No callback runs once the server has stopped.
    if (httpServer_) {
        httpServer_->Stop();
    }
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
    std::lock_guard lock(stateWriteMutex_);
    const std::shared_ptr<const DriverState> current = stateSnapshot();
    DriverState next = current ? *current : DriverState{};
    change(next);
    publishState(std::move(next));
}

bool DeviceProvider::applyValidatedConfig(core::AppConfig config) {
    const std::filesystem::path path = core::configFilePath();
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
        // driverDetectionActiveGetter
        [this] {
            if (!enableDriverDetection_) {
                return false;
            }
            std::shared_lock lock(componentsMutex_);
            return audioWorker_ != nullptr && detectionRunner_ != nullptr &&
                   detectionRunner_->IsRunning();
        },
        // configGetter
        [this] { return configSnapshot(); },
        // configMutator
        [this](const core::AppConfig& candidate) {
            if (core::validateSettings(candidate)) {
                common::logError(
                    "configMutator: validateSettings rejected candidate (handler-side validation "
                    "should have caught this)");
                return false;
            }
            return applyValidatedConfig(candidate);
        },
        // stateGetter
        [this] { return stateSnapshot(); },
        // errorClearer
        [this] { updateState([](DriverState& next) { next.last_error.reset(); }); },
        // rmsGetter
        [this] {
            std::shared_lock lock(componentsMutex_);
            return audioWorker_ ? audioWorker_->GetRms() : 0.0f;
        },
        // deviceLister
        [this] { return listDevices(); }, [this] { return trainingStart(); },
        [this] { return trainingProgress(); },
        [this](const FinalizePayload& payload) { return trainingFinalize(payload); },
        [this] { return trainingCancel(); },
        [this](float sensitivity) { return trainingRecompute(sensitivity); },
        // driverTrainingActiveGetter
        [this] { return trainingActive_.load(std::memory_order_acquire); },
        // driverAudioEnabledGetter
        [this] { return enableDriverAudio_.load(); },
        // driverVersionGetter
        [] { return std::string(kDriverVersion); });
}

namespace {

HttpResult jsonResult(std::int32_t status, const nlohmann::json& body) {
    return HttpResult{status, body.dump()};
}

constexpr const char* kNoSessionBody =
    R"({"error":"no_active_session","reason":"no training session in progress"})";

const char* trainingStateText(TrainingState state) {
    switch (state) {
        case TrainingState::Collecting:
            return "collecting";
        case TrainingState::Computing:
            return "computing";
        case TrainingState::Ready:
            return "ready";
        case TrainingState::Finalized:
            return "finalized";
        case TrainingState::Cancelled:
            return "cancelled";
    }
    return "unknown";
}

}  // namespace

std::vector<DeviceInfo> DeviceProvider::listDevices() const {
    std::shared_lock lock(componentsMutex_);
    if (!audioWorker_) {
        return {};
    }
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
    if (trainingSession_) {
        return false;
    }
    trainingSession_ = std::make_shared<TrainingSession>(sampleRate, fftSize);
    trainingActive_.store(true, std::memory_order_release);
    common::logInfo("DeviceProvider: training session started (sampleRate=", sampleRate,
                    ", fftSize=", static_cast<std::uint64_t>(fftSize), ")");
    return true;
}

void DeviceProvider::resetTrainingSession() {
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
        if (!session || trainingSession_ != session) {
            return;
        }
        // The flag drops before the session leaves, so the detection thread
        // stops feeding it first.
        trainingActive_.store(false, std::memory_order_release);
        doomed = std::move(trainingSession_);
    }
    common::logInfo("DeviceProvider: training session reset");
}

HttpResult DeviceProvider::trainingStart() {
    if (!enableDriverAudio_) {
        return {503, R"({"error":"audio_disabled","reason":"enable_driver_audio is false"})"};
    }
    std::uint32_t sampleRate = 0;
    {
        std::shared_lock lock(componentsMutex_);
        if (audioWorker_) {
            sampleRate = audioWorker_->GetSampleRate();
        }
    }
    if (sampleRate == 0) {
        sampleRate = kFallbackSampleRate;
        LogToHost(
            "Tavrel: trainingStart fallback sampleRate=48000 (AudioWorker has not published a "
            "rate)\n");
    }
    std::size_t fftSize = kTrainingFftSize;
    if (const auto config = configSnapshot(); config && config->detection.fftSize > 0) {
        fftSize = static_cast<std::size_t>(config->detection.fftSize);
    }
    try {
        if (!startTrainingSession(sampleRate, fftSize)) {
            return {409,
                    R"({"error":"training_in_progress","reason":"another session is active"})"};
        }
    } catch (const std::exception& e) {
        // A hand-edited config.json can name an FFT size the detector refuses.
        common::logError("DeviceProvider: training session could not be created: ", e.what());
        return jsonResult(500, {{"error", "session_construction_failed"},
                                {"reason", "detection.fftSize " + std::to_string(fftSize) +
                                               " is not usable for training"}});
    } catch (...) {
        common::logError("DeviceProvider: training session could not be created");
        return jsonResult(500, {{"error", "session_construction_failed"},
                                {"reason", "training session could not be created"}});
    }
    return {200, R"({"status":"ok"})"};
}

TrainingProgressView DeviceProvider::trainingProgress() {
    TrainingProgressView v;
    const std::shared_ptr<TrainingSession> session = trainingSession();
    if (!session) {
        v.state = "idle";
        return v;
    }
    session->checkTimeout(std::chrono::steady_clock::now());
    const TrainingSnapshot snap = session->progress();
    v.samples_collected = snap.samplesCollected;
    v.target = snap.targetSamples;
    v.last_error = snap.error;
    v.state = trainingStateText(snap.state);
    if (snap.result) {
        ThresholdsPreview pv;
        pv.sensitivity = snap.result->sensitivity;
        pv.energy_threshold = snap.result->energyThreshold;
        pv.spectral_profile_summary.mean = snap.result->mean;
        pv.spectral_profile_summary.stddev = snap.result->stddev;
        pv.spectral_profile_summary.size = snap.result->size;
        v.thresholds_preview = pv;
    }
    if (snap.state == TrainingState::Finalized || snap.state == TrainingState::Cancelled) {
        // A finished session is reported once, then dropped so a new one can start.
        resetTrainingSessionIf(session);
    }
    return v;
}

HttpResult DeviceProvider::trainingFinalize(const FinalizePayload& payload) {
    std::shared_ptr<TrainingSession> session;
    {
        std::lock_guard lock(trainingMutex_);
        if (trainingSession_ && trainingSession_ != finalizingSession_) {
            session = trainingSession_;
            finalizingSession_ = session;
        }
    }
    if (!session) {
        // None, or another finalize owns it.
        return {409, kNoSessionBody};
    }
    HttpResult result = finalizeClaimed(session, payload);
    {
        std::lock_guard lock(trainingMutex_);
        if (finalizingSession_ == session) {
            finalizingSession_.reset();
        }
    }
    return result;
}

HttpResult DeviceProvider::finalizeClaimed(const std::shared_ptr<TrainingSession>& session,
                                           const FinalizePayload& payload) {
    const TrainingSnapshot before = session->progress();
    if (before.state == TrainingState::Collecting) {
        if (!payload.confirm) {
            return {
                409,
                R"({"error":"insufficient_samples","reason":"call recompute or wait for ready state"})"};
        }
        if (const std::optional<std::string> err = session->compute()) {
            // The detection thread may have computed the profile in between;
            // a session that is ready now is simply saved.
            if (session->state() != TrainingState::Ready) {
                return jsonResult(409, {{"error", "insufficient_samples"}, {"reason", *err}});
            }
        }
    }
    if (payload.sensitivity) {
        session->recompute(*payload.sensitivity);
    }
    detection::INoiseDetector* detector = session->detector();
    if (detector == nullptr) {
        return {500, R"({"error":"no_detector","reason":"trained detector unavailable"})"};
    }
    const std::filesystem::path path = defaultTrainingDataPath();
    {
        // Held across the reload request too, so the runner reloads in the
        // order the files were written.
        std::lock_guard writeLock(profileWriteMutex_);
        if (!saveTrainingFile(path, *detector)) {
            return {500,
                    R"({"error":"persist_failed","reason":"saveTrainingFile returned false"})"};
        }
        std::shared_lock lock(componentsMutex_);
        if (detectionRunner_) {
            detectionRunner_->reloadTrainingDataAsync(path);
        }
    }
    session->finalize();
    resetTrainingSessionIf(session);
    return {200, R"({"status":"ok"})"};
}

HttpResult DeviceProvider::trainingCancel() {
    const std::shared_ptr<TrainingSession> session = trainingSession();
    const bool wasActive = session != nullptr;
    if (session) {
        session->cancel();
        resetTrainingSessionIf(session);
    }
    return jsonResult(200, {{"cancelled", wasActive}});
}

HttpResult DeviceProvider::trainingRecompute(float sensitivity) {
    const std::shared_ptr<TrainingSession> session = trainingSession();
    if (!session) {
        return {409, kNoSessionBody};
    }
    if (session->progress().state != TrainingState::Ready) {
        return {409, R"({"error":"not_ready","reason":"recompute only valid in ready state"})"};
    }
    if (!session->recompute(sensitivity)) {
        return {500,
                R"({"error":"recompute_failed","reason":"detector rejected new sensitivity"})"};
    }
    const TrainingSnapshot next = session->progress();
    nlohmann::json body;
    if (next.result) {
        body["sensitivity"] = next.result->sensitivity;
        body["energy_threshold"] = next.result->energyThreshold;
        body["spectral_profile_summary"] = {{"mean", next.result->mean},
                                            {"stddev", next.result->stddev},
                                            {"size", next.result->size}};
    } else {
        body["status"] = "ok";
    }
    return jsonResult(200, body);
}

std::shared_ptr<TrainingSession> DeviceProvider::trainingSession() {
    std::lock_guard lock(trainingMutex_);
    return trainingSession_;
}

const char* const* DeviceProvider::GetInterfaceVersions() {
    return kInterfaceVersions;
}

void DeviceProvider::EnterStandby() {
    LogToHost("Tavrel driver entering standby\n");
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
        if (triggerAt) {
            next.last_trigger_at = triggerAt;
        }
    });
}

void DeviceProvider::resetClickState() {
    clickHandle_ = 0;
    clickState_ = ClickState::NotCreated;
    releaseDeadline_.reset();
    heldSince_.reset();
    burstEnd_.reset();
    lastSentClick_ = false;
    bannerLogged_ = false;
    awaitingHmdLogged_ = false;
    inputMissingLogged_ = false;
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

    if (vr::IVRServerDriverHost* host = vr::VRServerDriverHost()) {
        vr::VREvent_t event{};
        while (host->PollNextEvent(&event, sizeof(event))) {
            if (event.eventType == vr::VREvent_TrackedDeviceDeactivated &&
                event.trackedDeviceIndex == vr::k_unTrackedDeviceIndex_Hmd) {
                // The component is gone with the headset: no release is sent.
                clickHandle_ = 0;
                clickState_ = ClickState::Invalidated;
                lastSentClick_ = false;
                releaseDeadline_.reset();
                heldSince_.reset();
                burstEnd_.reset();
                LogToHost("Tavrel: HMD deactivated, handle invalidated\n");
            }
        }
    }

    if (clickState_ != ClickState::Valid) {
        const vr::PropertyContainerHandle_t container =
            vr::VRProperties()->TrackedDeviceToPropertyContainer(vr::k_unTrackedDeviceIndex_Hmd);
        if (container == vr::k_ulInvalidPropertyContainer) {
            if (!awaitingHmdLogged_) {
                LogToHost("Tavrel: awaiting HMD container\n");
                awaitingHmdLogged_ = true;
            }
        } else if (vr::IVRDriverInput* input = vr::VRDriverInput()) {
            const vr::EVRInputError err =
                input->CreateBooleanComponent(container, "/input/system/click", &clickHandle_);
            if (err == vr::VRInputError_None) {
                LogToHost("Tavrel: /input/system/click created (handle=%llu)\n",
                          static_cast<unsigned long long>(clickHandle_));
                clickState_ = ClickState::Valid;
                awaitingHmdLogged_ = false;
            } else {
                LogToHost("Tavrel: CreateBooleanComponent failed: %s (%d)\n", InputErrorName(err),
                          static_cast<int>(err));
                clickHandle_ = 0;
            }
        } else if (!inputMissingLogged_) {
            // Without it no component can be made and every tap is dropped;
            // say why once rather than leave only the per-tap lines.
            common::logWarn("DeviceProvider: the host offers no ", vr::IVRDriverInput_Version,
                            "; /input/system/click cannot be created and taps are dropped");
            inputMissingLogged_ = true;
        }
    }

    if (tapQueue_) {
        while (tapQueue_->tryPop()) {
            if (clickState_ != ClickState::Valid) {
                LogToHost("Tavrel: dropped tap command (handle invalid)\n");
                continue;
            }
            const auto now = now_();
            if (burstEnd_ && now < *burstEnd_) {
                // Still the burst whose press was cut short: pressing again at
                // once would hide the release from the host.
                burstEnd_ = now + kTapPressDuration;
                continue;
            }
            burstEnd_.reset();
            pressTime_ = now;
            updateClickInput(true);
            releaseDeadline_ = pressTime_ + kTapPressDuration;
            if (lastSentClick_ && !heldSince_) {
                heldSince_ = pressTime_;
            }
        }
    }

    if (releaseDeadline_) {
        const auto now = now_();
        if (now >= *releaseDeadline_) {
            updateClickInput(false);
            releaseDeadline_.reset();
            heldSince_.reset();
        } else if (heldSince_ && now - *heldSince_ >= kTapHoldLimit) {
            LogToHost("Tavrel: press held 5000 ms, forcing release\n");
            updateClickInput(false);
            burstEnd_ = releaseDeadline_;
            releaseDeadline_.reset();
            heldSince_.reset();
        }
    }
}

void DeviceProvider::updateClickInput(bool down) {
    if (clickState_ != ClickState::Valid || down == lastSentClick_) {
        return;
    }
    const char* direction = down ? "down" : "up";
    // Valid implies the input interface was found when the component was made.
    const vr::EVRInputError err =
        vr::VRDriverInput()->UpdateBooleanComponent(clickHandle_, down, 0.0);
    if (err != vr::VRInputError_None) {
        LogToHost("Tavrel: UpdateBooleanComponent(%s) failed: %s (%d)\n", direction,
                  InputErrorName(err), static_cast<int>(err));
        clickHandle_ = 0;
        clickState_ = ClickState::Invalidated;
        lastSentClick_ = false;
        return;
    }
    LogToHost("Tavrel: UpdateBooleanComponent(%s) OK (handle=%llu)\n", direction,
              static_cast<unsigned long long>(clickHandle_));
    lastSentClick_ = down;
}

}  // namespace tavrel::driver
