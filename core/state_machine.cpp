#include "core/state_machine.h"

#include <utility>

#include "common/logger.h"

namespace tavrel::core {

using common::logDebug;
using common::logInfo;

StateMachineImpl::StateMachineImpl(const StateMachineConfig& config) : config_(config) {}

void StateMachineImpl::configure(const StateMachineConfig& config) {
    config_ = config;
    logDebug("State machine configured: threshold=", config_.threshold,
             ", minDuration=", static_cast<std::int64_t>(config_.minDuration.count()), "ms");
}

void StateMachineImpl::update(float confidence, std::chrono::milliseconds dt) {
    timeInState_ += dt;
    switch (state_) {
        case DetectionState::Idle:
            updateIdle(confidence);
            break;
        case DetectionState::Detecting:
            updateDetecting(confidence);
            break;
        case DetectionState::Triggered:
            // A tap fires once; whatever follows waits out the cooldown.
            transitionTo(DetectionState::Cooldown);
            break;
        case DetectionState::Cooldown:
            updateCooldown();
            break;
        case DetectionState::Training:
        default:
            break;
    }
}

void StateMachineImpl::updateIdle(float confidence) {
    if (confidence >= config_.threshold) {
        soundTooLong_ = false;
        transitionTo(DetectionState::Detecting);
    }
}

// A tap is a short sound, so it is confirmed once it is over: when the
// confidence falls back below the threshold after having stayed at or above
// it for no longer than the minimum duration. A sound that outlasts it
// (speech, music, a held noise) is refused and waited out instead; asking a
// tap to last that long would refuse every tap.
void StateMachineImpl::updateDetecting(float confidence) {
    if (confidence >= config_.threshold) {
        // The block that entered Detecting is not counted, so a sound of n
        // loud blocks has lasted n - 1 of them here.
        if (!soundTooLong_ && timeInState_ > config_.minDuration) {
            soundTooLong_ = true;
            logDebug("Sound lasts longer than a tap: ",
                     static_cast<std::int64_t>(timeInState_.count()), "ms");
        }
        return;
    }
    if (soundTooLong_) {
        transitionTo(DetectionState::Idle);
        return;
    }
    const std::chrono::milliseconds heldFor = timeInState_;
    transitionTo(DetectionState::Triggered);
    logInfo("Tap fired after ", static_cast<std::int64_t>(heldFor.count()), "ms");
    if (triggerCallback_) {
        triggerCallback_();
    }
}

void StateMachineImpl::updateCooldown() {
    if (timeInState_ >= config_.cooldown) {
        transitionTo(DetectionState::Idle);
    }
}

void StateMachineImpl::setTriggerCallback(std::function<void()> callback) {
    triggerCallback_ = std::move(callback);
}

void StateMachineImpl::setStateChangeCallback(
    std::function<void(DetectionState, DetectionState)> callback) {
    stateChangeCallback_ = std::move(callback);
}

void StateMachineImpl::startTraining() {
    if (state_ != DetectionState::Training) {
        transitionTo(DetectionState::Training);
        logInfo("Training mode started");
    }
}

void StateMachineImpl::stopTraining() {
    if (state_ == DetectionState::Training) {
        transitionTo(DetectionState::Idle);
        logInfo("Training mode stopped");
    }
}

void StateMachineImpl::reset() {
    transitionTo(DetectionState::Idle);
    logDebug("State machine reset");
}

void StateMachineImpl::transitionTo(DetectionState newState) {
    if (newState == state_) {
        return;
    }
    const DetectionState oldState = state_;
    state_ = newState;
    timeInState_ = std::chrono::milliseconds{0};
    logDebug("State transition: ", stateToString(oldState), " -> ", stateToString(newState));
    if (stateChangeCallback_) {
        stateChangeCallback_(oldState, newState);
    }
}

std::unique_ptr<IStateMachine> createStateMachine(const StateMachineConfig& config) {
    return std::make_unique<StateMachineImpl>(config);
}

}  // namespace tavrel::core
