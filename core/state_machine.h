// Turns the per-block confidences of the noise detector into discrete taps:
// a short sound fires once it is over, a sustained one never does. Time
// advances only by the durations handed to update(), i.e. audio time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace tavrel::core {

enum class DetectionState : std::int32_t {
    Idle = 0,
    Training = 1,
    Detecting = 2,
    Triggered = 3,
    Cooldown = 4,
};

inline const char* stateToString(DetectionState state) {
    switch (state) {
        case DetectionState::Idle:
            return "Idle";
        case DetectionState::Training:
            return "Training";
        case DetectionState::Detecting:
            return "Detecting";
        case DetectionState::Triggered:
            return "Triggered";
        case DetectionState::Cooldown:
            return "Cooldown";
    }
    return "Unknown";
}

struct StateMachineConfig {
    // The longest a sound may stay at or above the threshold and still be a
    // tap; longer sounds are refused.
    std::chrono::milliseconds minDuration{100};
    // Time spent in Cooldown before returning to Idle.
    std::chrono::milliseconds cooldown{500};
    // Confidence needed to enter and to stay in Detecting.
    float threshold = 0.7f;
};

// No lock: every operation, callbacks included, runs on the caller's thread.
// An exception from a callback leaves the operation after the state change.
class IStateMachine {
  public:
    virtual ~IStateMachine() = default;
    // Takes effect from the next update, in whatever state the machine is.
    virtual void configure(const StateMachineConfig& config) = 0;
    virtual const StateMachineConfig& getConfig() const = 0;
    // Adds dt to the time in the current state, then takes at most one step.
    // A sound (a run of confidences at or above the threshold) fires once it
    // has ended, if it lasted no longer than the minimum duration.
    virtual void update(float confidence, std::chrono::milliseconds dt) = 0;
    virtual DetectionState getState() const = 0;
    virtual std::chrono::milliseconds getTimeInState() const = 0;
    // Called once per tap, inside update(). An empty function removes it.
    virtual void setTriggerCallback(std::function<void()> callback) = 0;
    virtual void setStateChangeCallback(
        std::function<void(DetectionState oldState, DetectionState newState)> callback) = 0;
    virtual void startTraining() = 0;
    virtual void stopTraining() = 0;
    virtual void reset() = 0;
    virtual bool isTraining() const = 0;
};

class StateMachineImpl final : public IStateMachine {
  public:
    explicit StateMachineImpl(const StateMachineConfig& config);

    void configure(const StateMachineConfig& config) override;
    const StateMachineConfig& getConfig() const override { return config_; }
    void update(float confidence, std::chrono::milliseconds dt) override;
    DetectionState getState() const override { return state_; }
    std::chrono::milliseconds getTimeInState() const override { return timeInState_; }
    void setTriggerCallback(std::function<void()> callback) override;
    void setStateChangeCallback(
        std::function<void(DetectionState, DetectionState)> callback) override;
    void startTraining() override;
    void stopTraining() override;
    void reset() override;
    bool isTraining() const override { return state_ == DetectionState::Training; }

  private:
    void transitionTo(DetectionState newState);
    void updateIdle(float confidence);
    void updateDetecting(float confidence);
    void updateCooldown();

    StateMachineConfig config_;
    DetectionState state_ = DetectionState::Idle;
    std::chrono::milliseconds timeInState_{0};
    // The sound in Detecting has outlasted the minimum duration.
    bool soundTooLong_ = false;
    std::function<void()> triggerCallback_;
    std::function<void(DetectionState, DetectionState)> stateChangeCallback_;
};

// Never returns null.
std::unique_ptr<IStateMachine> createStateMachine(const StateMachineConfig& config);

}  // namespace tavrel::core
