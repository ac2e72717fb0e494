/*
 * Turns the training session's operations into HTTP answers. start creates a session through the
 * provider, and progress polls it and drops it once it has finished. finalize claims the session,
 * saves its profile and asks the runner to reload it, while cancel and recompute act on whichever
 * session is current. Each call reads the session afresh from the provider and holds its shared
 * pointer, so a session dropped meanwhile stays alive until the call ends. claimMutex_ lets only
 * one finalize own a given session, and profileWriteMutex_ keeps the file writes and the reload
 * requests in the same order.
 */
#include "driver/training_controller.h"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/logger.h"
#include "driver/device_provider.h"
#include "driver/host_log.h"
#include "driver/training_io.h"
#include "driver/training_session.h"

namespace tavrel::driver {
namespace {

// Uses dump() with its defaults, so the body is compact JSON without indentation.
HttpResult jsonResult(std::int32_t status, const nlohmann::json& body) {
    return HttpResult{status, body.dump()};
}

constexpr const char* kOkBody = R"({"status":"ok"})";
constexpr const char* kNoSessionBody =
    R"({"error":"no_active_session","reason":"no training session in progress"})";

// A value outside the five states reads as "unknown" instead of falling off the end of the switch.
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

TrainingController::TrainingController(DeviceProvider& provider, Sources sources)
    : provider_(provider), sources_(std::move(sources)) {}

HttpResult TrainingController::start() {
    if (!sources_.audioEnabled()) {
        return {503, R"({"error":"audio_disabled","reason":"enable_driver_audio is false"})"};
    }
    // 0 means the audio worker has not published a rate yet, so the session is built at the
    // fallback rate named in the log line.
    std::uint32_t sampleRate = sources_.sampleRate();
    if (sampleRate == 0) {
        sampleRate = kFallbackSampleRate;
        LogToHost(
            "Tavrel: trainingStart fallback sampleRate=48000 (AudioWorker has not published a "
            "rate)\n");
    }
    std::size_t fftSize = kTrainingFftSize;
    // A config with fftSize 0 or below, or no config at all, keeps kTrainingFftSize. A config
    // fftSize of 4096 gives a 4096-point session.
    if (const auto config = provider_.configSnapshot(); config && config->detection.fftSize > 0) {
        fftSize = static_cast<std::size_t>(config->detection.fftSize);
    }
    try {
        if (!provider_.startTrainingSession(sampleRate, fftSize)) {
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
    return {200, kOkBody};
}

TrainingProgressView TrainingController::progress() {
    TrainingProgressView v;
    const std::shared_ptr<TrainingSession> session = provider_.trainingSession();
    if (!session) {
        v.state = "idle";
        return v;
    }
    // Polling drives the timeout. A session that has accepted no audio for the timeout turns
    // Cancelled here, before the snapshot, so this same response already reports it.
    session->checkTimeout(std::chrono::steady_clock::now());
    const TrainingSnapshot snap = session->progress();
    v.samples_collected = snap.samplesCollected;
    v.target = snap.targetSamples;
    v.last_error = snap.error;
    v.state = trainingStateText(snap.state);
    // Only Ready or Finalized sessions carry a result, because cancel clears it and a timeout can
    // only cancel a Collecting session.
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
        provider_.resetTrainingSessionIf(session);
    }
    return v;
}

HttpResult TrainingController::finalize(const FinalizePayload& payload) {
    // Example: two requests finalize session S at once. The first stores S in finalizingSession_.
    // The second finds current == finalizingSession_, leaves session empty and answers 409 while
    // the first is still working.
    std::shared_ptr<TrainingSession> session;
    {
        // Held while the current session is read (under the provider's
        // training mutex, taken inside this one and never the other way
        // round), so the session claimed is still the current one.
        std::lock_guard lock(claimMutex_);
        std::shared_ptr<TrainingSession> current = provider_.trainingSession();
        if (current && current != finalizingSession_) {
            session = std::move(current);
            finalizingSession_ = session;
        }
    }
    if (!session) {
        // None, or another finalize owns it.
        return {409, kNoSessionBody};
    }
    HttpResult result = finalizeClaimed(session, payload);
    {
        std::lock_guard lock(claimMutex_);
        // Cleared only if it still names this session, so a claim of a newer session made
        // meanwhile is not undone.
        if (finalizingSession_ == session) {
            finalizingSession_.reset();
        }
    }
    return result;
}

HttpResult TrainingController::finalizeClaimed(const std::shared_ptr<TrainingSession>& session,
                                               const FinalizePayload& payload) {
    const TrainingSnapshot before = session->progress();
    // A Collecting session is computed here only when the caller confirms. Ready sessions go
    // straight to the sensitivity step, and a Cancelled session fails below at detector().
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
    // Applied after compute, so it replaces the computed sensitivity. recompute accepts only a
    // Ready session and a value in [0, 1].
    if (payload.sensitivity) {
        session->recompute(*payload.sensitivity);
    }
    // Null when the session turned Cancelled after the claim, for example through a concurrent
    // cancel.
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
        sources_.reloadProfile(path);
    }
    // The session is marked Finalized only after the file has been saved. A failed save returns
    // early and leaves the session in its previous state, so a later finalize can try again.
    session->finalize();
    provider_.resetTrainingSessionIf(session);
    return {200, kOkBody};
}

HttpResult TrainingController::cancel() {
    const std::shared_ptr<TrainingSession> session = provider_.trainingSession();
    const bool wasActive = session != nullptr;
    // cancelled is true whenever a session existed, including one that was already Finalized,
    // which cancel leaves unchanged.
    if (session) {
        session->cancel();
        provider_.resetTrainingSessionIf(session);
    }
    return jsonResult(200, {{"cancelled", wasActive}});
}

HttpResult TrainingController::recompute(float sensitivity) {
    const std::shared_ptr<TrainingSession> session = provider_.trainingSession();
    if (!session) {
        return {409, kNoSessionBody};
    }
    // Only a Ready session has a computed profile to retune. Collecting, Computing and finished
    // sessions are refused.
    if (session->progress().state != TrainingState::Ready) {
        return {409, R"({"error":"not_ready","reason":"recompute only valid in ready state"})"};
    }
    if (!session->recompute(sensitivity)) {
        return {500,
                R"({"error":"recompute_failed","reason":"detector rejected new sensitivity"})"};
    }
    const TrainingSnapshot next = session->progress();
    nlohmann::json body;
    // The state can change between the two progress calls, because a cancel clears the result. In
    // that case the body falls back to a plain status.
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

}  // namespace tavrel::driver
