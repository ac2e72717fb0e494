/*
 * Runs one training session as a small state machine guarded by mutex_. In Collecting it takes
 * audio blocks from the detection thread. compute turns the detector's training into a profile and
 * a summary and moves to Ready, and finalize or cancel end the session. A stretch without accepted
 * audio cancels it when checkTimeout runs. samplesCollected_ is atomic so it can be read without
 * the lock, and after construction every other field is read and written under mutex_. Any failure
 * inside compute moves the session to Cancelled with error_ set, and no state leads back to
 * Collecting, so a session computes at most once.
 */
#include "driver/training_session.h"

#include <cmath>
#include <utility>
#include <vector>

#include "common/logger.h"
#include "detection/fft_noise_detector.h"

namespace tavrel::driver {

using common::logError;
using common::logInfo;
using common::logWarn;

namespace {

constexpr const char* kNotCollectingError = "compute: not in Collecting state";
constexpr const char* kNoDetectorError = "compute: detector unavailable";
constexpr const char* kFinishFailedError = "compute: insufficient_samples_or_invalid_data";
constexpr const char* kTimedOutError = "training_timed_out_no_samples";
constexpr const char* kConstructionError = "detector_construction_failed";

// The state as the number the log lines show (a uint8_t would print as a
// character).
unsigned stateNumber(TrainingState state) {
    return static_cast<unsigned>(state);
}

// The session's detector, and a typed view of it for the tap count that
// only the FFT detector keeps.
std::unique_ptr<detection::INoiseDetector> makeDetector(std::uint32_t sampleRate,
                                                        std::size_t fftSize,
                                                        detection::FFTNoiseDetector*& typed) {
    auto detector = std::make_unique<detection::FFTNoiseDetector>(sampleRate, fftSize);
    typed = detector.get();
    return detector;
}

}  // namespace

// lastSampleTime_ starts at construction, so a session that never receives audio times out one
// timeout span after it starts.
TrainingSession::TrainingSession(std::uint32_t sampleRate, std::size_t fftSize)
    : sampleRate_(sampleRate),
      fftSize_(fftSize),
      detector_(makeDetector(sampleRate, fftSize, tapCounter_)),
      lastSampleTime_(std::chrono::steady_clock::now()) {
    if (detector_) {
        detector_->startTraining();
        logInfo("TrainingSession: started (sampleRate=", sampleRate_, ", fftSize=", fftSize_,
                ", target=", targetSamples_, ")");
    } else {
        logError("TrainingSession: createFFTDetector returned nullptr");
        state_ = TrainingState::Cancelled;
        error_ = kConstructionError;
    }
}

// The state is copied under the lock and logged after the lock is released.
TrainingSession::~TrainingSession() {
    TrainingState last;
    {
        std::lock_guard lock(mutex_);
        last = state_;
    }
    logInfo("TrainingSession: torn down (samples_collected=",
            samplesCollected_.load(std::memory_order_acquire), ", state=", stateNumber(last), ")");
}

// Null or empty blocks are refused before the lock is taken, and they do not reset the timeout.
bool TrainingSession::addSamples(const float* samples, std::size_t count) {
    if (samples == nullptr || count == 0) {
        return false;
    }
    std::lock_guard lock(mutex_);
    if (state_ != TrainingState::Collecting || !detector_) {
        return false;
    }
    detector_->addTrainingSample(samples, count);
    // Progress counts the blocks that carried taps, so "ready" means enough
    // taps were heard however long the room's noise went on around them.
    // Every block still counts as audio arriving, for the timeout.
    samplesCollected_.store(tapCounter_->trainingTapBlocks(), std::memory_order_release);
    lastSampleTime_ = std::chrono::steady_clock::now();
    return true;
}

// Checks the conditions under the lock, then releases it before calling compute(), which takes the
// same non-recursive mutex. Returns true only when this call's compute succeeded.
bool TrainingSession::tryAutoCompute() {
    {
        std::lock_guard lock(mutex_);
        if (state_ != TrainingState::Collecting) {
            return false;
        }
        if (samplesCollected_.load(std::memory_order_acquire) < targetSamples_) {
            return false;
        }
    }
    // compute() takes the lock itself; whoever gets it first computes, and the
    // other finds the state changed.
    return !compute().has_value();
}

// A call outside Collecting returns an error but leaves state_ and error_ unchanged. A failure
// from this point on moves the session to Cancelled.
std::optional<std::string> TrainingSession::compute() {
    std::lock_guard lock(mutex_);
    if (state_ != TrainingState::Collecting) {
        return std::string(kNotCollectingError);
    }
    if (!detector_) {
        state_ = TrainingState::Cancelled;
        error_ = kNoDetectorError;
        return error_;
    }

    state_ = TrainingState::Computing;
    if (!detector_->finishTraining()) {
        state_ = TrainingState::Cancelled;
        error_ = kFinishFailedError;
        logWarn("TrainingSession: finishTraining returned false");
        return error_;
    }

    TrainingResult result;
    result.sensitivity = detector_->getSensitivity();
    const detection::NoiseProfile& profile = detector_->getNoiseProfile();
    result.energyThreshold = profile.energyThreshold;
    const std::vector<float>& spectrum = profile.spectrum;
    result.size = spectrum.size();
    // The summary is the mean and population standard deviation of the spectrum bins. Bins {1, 3}
    // give mean 2 and squares 2, so stddev is sqrt(2/2) = 1. An empty spectrum keeps size 0, and
    // mean and stddev are not set here.
    if (!spectrum.empty()) {
        const double n = static_cast<double>(spectrum.size());
        double sum = 0.0;
        for (const float v : spectrum) {
            sum += v;
        }
        const double mean = sum / n;
        double squares = 0.0;
        for (const float v : spectrum) {
            const double d = v - mean;
            squares += d * d;
        }
        result.mean = static_cast<float>(mean);
        result.stddev = static_cast<float>(std::sqrt(squares / n));
    }

    result_ = result;
    state_ = TrainingState::Ready;
    logInfo("TrainingSession: compute complete (sensitivity=", result.sensitivity,
            ", energy_threshold=", result.energyThreshold, ", profile_bins=", result.size, ")");
    return std::nullopt;
}

bool TrainingSession::recompute(float sensitivity) {
    // Accepts only finite values in [0, 1], checked before any lock is taken: 0.5 passes, while
    // 1.5 and NaN fail.
    if (!std::isfinite(sensitivity) || sensitivity < 0.0f || sensitivity > 1.0f) {
        return false;
    }
    std::lock_guard lock(mutex_);
    if (state_ != TrainingState::Ready || !detector_) {
        return false;
    }
    detector_->setSensitivity(sensitivity);
    if (result_) {
        // Stores the value the detector reports back rather than the argument, so the preview
        // shows the sensitivity the detector actually holds.
        result_->sensitivity = detector_->getSensitivity();
    }
    return true;
}

TrainingSnapshot TrainingSession::progress() {
    TrainingSnapshot snapshot;
    // Read before the lock: a block accepted in between is not counted here,
    // though its effect on the state may show.
    snapshot.samplesCollected = samplesCollected_.load(std::memory_order_acquire);
    std::lock_guard lock(mutex_);
    snapshot.targetSamples = targetSamples_;
    snapshot.state = state_;
    snapshot.result = result_;
    snapshot.error = error_;
    return snapshot;
}

bool TrainingSession::checkTimeout(std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (state_ != TrainingState::Collecting) {
        return false;
    }
    // Measured from the last accepted block, or from construction if none was accepted. A check at
    // exactly the timeout already cancels, because the test is strict.
    if (now - lastSampleTime_ < kTrainingNoSampleTimeout) {
        return false;
    }
    state_ = TrainingState::Cancelled;
    error_ = kTimedOutError;
    logInfo("TrainingSession: timed out (no accepted sample in 30 s); transitioned to Cancelled");
    return true;
}

void TrainingSession::cancel() {
    std::lock_guard lock(mutex_);
    // A Finalized session stays Finalized. Every other state, including Cancelled, becomes
    // Cancelled and loses its result, while error_ keeps its value.
    if (state_ == TrainingState::Finalized) {
        return;
    }
    state_ = TrainingState::Cancelled;
    result_.reset();
}

void TrainingSession::finalize() {
    std::lock_guard lock(mutex_);
    // Sets Finalized from any state. The controller calls this only after the profile has been
    // saved.
    state_ = TrainingState::Finalized;
    logInfo("TrainingSession: finalized");
}

detection::INoiseDetector* TrainingSession::detector() {
    std::lock_guard lock(mutex_);
    // Null once Cancelled, so the profile of a cancelled session cannot be saved.
    if (state_ == TrainingState::Cancelled) {
        return nullptr;
    }
    return detector_.get();
}

TrainingState TrainingSession::state() {
    std::lock_guard lock(mutex_);
    return state_;
}

std::uint64_t TrainingSession::targetSamples() {
    std::lock_guard lock(mutex_);
    return targetSamples_;
}

std::optional<TrainingResult> TrainingSession::result() {
    std::lock_guard lock(mutex_);
    return result_;
}

std::optional<std::string> TrainingSession::lastError() {
    std::lock_guard lock(mutex_);
    return error_;
}

// A lock-free read of the atomic counter, which may not yet include a block being accepted at the
// same moment.
std::uint64_t TrainingSession::samplesCollected() const {
    return samplesCollected_.load(std::memory_order_acquire);
}

std::chrono::steady_clock::time_point TrainingSession::lastSampleTime() {
    std::lock_guard lock(mutex_);
    return lastSampleTime_;
}

}  // namespace tavrel::driver
