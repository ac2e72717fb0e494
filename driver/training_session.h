// One run of the training workflow: a private noise detector in training
// mode, fed block by block by the detection thread, condensed into a trained
// profile once enough blocks have arrived (or when the user confirms), and
// read, adjusted, finalised or cancelled by the provider's training callbacks.
//
// The session never writes a file and never touches the runner's detector:
// the profile reaches detection only through the file saveTrainingFile writes.
//
// Thread safety: every operation serialises on the session's own mutex, which
// is not recursive and is never held while the caller's code runs. The
// session's detector is called only under that mutex, apart from the save
// that the caller of detector() runs outside it (the detector's own mutex
// serialises that save with the session's calls).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "detection/fft_noise_detector.h"
#include "detection/noise_detector.h"

namespace tavrel::driver {

// Tap blocks after which the session computes its profile by itself.
inline constexpr std::uint64_t kTrainingTargetSamples = 100;
// Time without an accepted block after which a collecting session gives up.
inline constexpr std::chrono::seconds kTrainingNoSampleTimeout{30};

enum class TrainingState : std::uint8_t {
    // Accepting blocks.
    Collecting = 0,
    // Inside compute(); set and left under the session's lock, so no other
    // operation ever observes it.
    Computing = 1,
    // A result exists; the sensitivity may still be changed.
    Ready = 2,
    // The profile was saved.
    Finalized = 3,
    // Ended without a usable result.
    Cancelled = 4,
};

// What a training computation produced.
struct TrainingResult {
    // The detector's sensitivity when computed; refreshed by recompute().
    float sensitivity = 0.0f;
    // The trained profile's energy threshold.
    float energyThreshold = 0.0f;
    // Mean and population standard deviation of the profile spectrum.
    float mean = 0.0f;
    float stddev = 0.0f;
    // Entries of the profile spectrum (FFT size / 2 + 1).
    std::uint64_t size = 0;
};

// A session's progress at one moment, by value.
struct TrainingSnapshot {
    // Blocks that carried taps so far.
    std::uint64_t samplesCollected = 0;
    std::uint64_t targetSamples = kTrainingTargetSamples;
    // From a successful computation until a cancel.
    std::optional<TrainingResult> result;
    TrainingState state = TrainingState::Collecting;
    // The session's last error text.
    std::optional<std::string> error;
};

class TrainingSession {
  public:
    // Creates the session's detector at the given rate and FFT size and
    // starts its training. An exception of the detector's construction (an
    // FFT size that is not a power of two) passes to the caller.
    TrainingSession(std::uint32_t sampleRate, std::size_t fftSize);
    // Logs the number of accepted blocks and the last state.
    ~TrainingSession();

    TrainingSession(const TrainingSession&) = delete;
    TrainingSession& operator=(const TrainingSession&) = delete;
    TrainingSession(TrainingSession&&) = delete;
    TrainingSession& operator=(TrainingSession&&) = delete;

    // Feeds one block to the detector while collecting. True when the block
    // was accepted. The count of collected samples is the detector's count
    // of blocks that carried taps, so a block of room noise or speech is
    // accepted without counting. Null or empty blocks are refused.
    bool addSamples(const float* samples, std::size_t count);

    // Computes once the target number of blocks has been accepted while
    // collecting. True when it computed and the computation succeeded; false
    // when it was not yet due, or when another thread got there first.
    bool tryAutoCompute();

    // Ends training and builds the result. Empty on success, else the error
    // text: "compute: not in Collecting state" (nothing changed), or the
    // text the session now keeps as its error, having become Cancelled.
    std::optional<std::string> compute();

    // Applies a new sensitivity (0 to 1 inclusive) to a Ready session's
    // detector and result. False for a value outside that range or not
    // finite, and in any other state; nothing changes then.
    bool recompute(float sensitivity);

    TrainingSnapshot progress();

    // Cancels a collecting session whose last accepted block (or whose
    // construction, before any block) lies kTrainingNoSampleTimeout or more
    // before `now`. True when this call cancelled it.
    bool checkTimeout(std::chrono::steady_clock::time_point now);

    // Cancels and drops the result, unless the session is Finalized.
    void cancel();
    // Marks the session Finalized, whatever its state.
    void finalize();

    // The session's detector, for saving its profile; null when Cancelled.
    // Owned by the session and valid for its lifetime.
    detection::INoiseDetector* detector();

    TrainingState state();
    std::uint64_t targetSamples();
    std::optional<TrainingResult> result();
    std::optional<std::string> lastError();
    // Read without the lock.
    std::uint64_t samplesCollected() const;
    // When the last block was accepted (the construction time before any).
    std::chrono::steady_clock::time_point lastSampleTime();

  private:
    std::uint32_t sampleRate_;
    std::size_t fftSize_;
    // Set together with detector_, which owns it; detector_ is declared
    // after it so the constructor fills it first.
    detection::FFTNoiseDetector* tapCounter_ = nullptr;
    std::unique_ptr<detection::INoiseDetector> detector_;
    std::atomic<std::uint64_t> samplesCollected_{0};
    TrainingState state_ = TrainingState::Collecting;
    std::optional<TrainingResult> result_;
    std::optional<std::string> error_;
    std::chrono::steady_clock::time_point lastSampleTime_;
    std::uint64_t targetSamples_ = kTrainingTargetSamples;
    // Guards every member but samplesCollected_.
    std::mutex mutex_;
};

}  // namespace tavrel::driver
