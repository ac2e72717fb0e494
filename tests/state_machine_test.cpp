/*
 * Tests the tap detection state machine, fed one confidence and one elapsed time per update.
 * Reaching the threshold moves Idle to Detecting; the first quiet update then fires if the time
 * already spent in Detecting is at most minDuration, and otherwise returns to Idle; the update
 * after Triggered always enters Cooldown, which returns to Idle once its accumulated time reaches
 * cooldown. A scenario table checks state, trigger count and time in state after every step;
 * further tests cover a 10 ms audio clock, the order of logs and callbacks, reconfiguration,
 * training, reset, removed or throwing callbacks and state names.
 */
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/state_machine.h"
#include "tests/support/log_capture.h"

using namespace std::chrono_literals;
using tavrel::common::LogLevel;
using tavrel::core::createStateMachine;
using tavrel::core::DetectionState;
using tavrel::core::IStateMachine;
using tavrel::core::StateMachineConfig;
using tavrel::core::stateToString;

namespace {

// Builds a config from the defaults, replacing only the three fields the tests vary.
StateMachineConfig makeConfig(float threshold, std::chrono::milliseconds minDuration,
                              std::chrono::milliseconds cooldown) {
    StateMachineConfig c;
    c.threshold = threshold;
    c.minDuration = minDuration;
    c.cooldown = cooldown;
    return c;
}

// One update of a scenario: its input, then the expected state, total triggers so far and time in
// state after it.
struct Step {
    float confidence;
    std::chrono::milliseconds dt;
    DetectionState after;
    int triggersSoFar;
    // Entering a state resets this to 0 without adding the entering update's dt; staying in a
    // state adds dt.
    std::chrono::milliseconds timeAfter;
};

struct Scenario {
    const char* name;
    StateMachineConfig config;
    std::vector<Step> steps;
};

// One-letter state names keep the scenario table readable.
constexpr auto I = DetectionState::Idle;
constexpr auto D = DetectionState::Detecting;
constexpr auto T = DetectionState::Triggered;
constexpr auto C = DetectionState::Cooldown;

// Worked example from the exactly-as-long scenario: three loud 10 ms updates leave 20 ms in
// Detecting, equal to minDuration 20 ms, so the quiet update fires; with two more loud updates the
// 40 ms exceeds it, the quiet update returns to Idle instead, and the next short sound fires
// normally.
std::vector<Scenario> scenarios() {
    return {
        {"a short sound fires once it is over",
         makeConfig(0.7f, 30ms, 50ms),
         {{0.7f, 10ms, D, 0, 0ms},
          {0.7f, 10ms, D, 0, 10ms},
          {0.1f, 10ms, T, 1, 0ms},
          {0.0f, 10ms, C, 1, 0ms}}},
        {"just below the threshold never enters",
         makeConfig(0.7f, 0ms, 0ms),
         {{0.6999f, 10ms, I, 0, 10ms}, {0.0f, 10ms, I, 0, 20ms}}},
        {"a sound exactly as long as the minimum duration still fires",
         makeConfig(0.5f, 20ms, 10ms),
         {{0.9f, 10ms, D, 0, 0ms},
          {0.9f, 10ms, D, 0, 10ms},
          {0.9f, 10ms, D, 0, 20ms},
          {0.1f, 10ms, T, 1, 0ms}}},
        {"one block longer is refused and waited out",
         makeConfig(0.5f, 20ms, 10ms),
         {{0.9f, 10ms, D, 0, 0ms},
          {0.9f, 10ms, D, 0, 10ms},
          {0.9f, 10ms, D, 0, 20ms},
          {0.9f, 10ms, D, 0, 30ms},
          {0.9f, 10ms, D, 0, 40ms},
          {0.1f, 10ms, I, 0, 0ms},
          {0.9f, 10ms, D, 0, 0ms},
          {0.1f, 10ms, T, 1, 0ms}}},
        {"zero minimum duration takes single-block sounds only",
         makeConfig(0.5f, 0ms, 20ms),
         {{0.9f, 10ms, D, 0, 0ms},
          {0.1f, 10ms, T, 1, 0ms},
          {0.1f, 10ms, C, 1, 0ms},
          {0.1f, 20ms, I, 1, 0ms},
          {0.9f, 10ms, D, 1, 0ms},
          {0.9f, 10ms, D, 1, 10ms},
          {0.1f, 10ms, I, 1, 0ms}}},
        {"dt 0 never advances time",
         makeConfig(0.5f, 10ms, 10ms),
         {{0.9f, 0ms, D, 0, 0ms},
          {0.9f, 0ms, D, 0, 0ms},
          {0.9f, 0ms, D, 0, 0ms},
          {0.1f, 0ms, T, 1, 0ms},
          {0.9f, 0ms, C, 1, 0ms},
          {0.9f, 0ms, C, 1, 0ms},
          {0.9f, 10ms, I, 1, 0ms}}},
        {"the update after a trigger always cools down, and a second tap needs Idle first",
         makeConfig(0.5f, 10ms, 20ms),
         {{0.9f, 10ms, D, 0, 0ms},
          {0.1f, 10ms, T, 1, 0ms},
          {0.9f, 10ms, C, 1, 0ms},
          {0.9f, 10ms, C, 1, 10ms},
          {0.9f, 10ms, I, 1, 0ms},
          {0.9f, 10ms, D, 1, 0ms},
          {0.0f, 10ms, T, 2, 0ms}}},
        {"Idle accumulates time while quiet",
         makeConfig(0.5f, 10ms, 10ms),
         {{0.1f, 7ms, I, 0, 7ms}, {0.1f, 7ms, I, 0, 14ms}, {0.6f, 7ms, D, 0, 0ms}}},
    };
}

}  // namespace

// Each scenario gets a fresh machine; the traces name the scenario and the step index on failure.
TEST(StateMachine, TransitionTable) {
    for (const Scenario& s : scenarios()) {
        SCOPED_TRACE(s.name);
        auto sm = createStateMachine(s.config);
        int triggers = 0;
        sm->setTriggerCallback([&] { ++triggers; });
        for (std::size_t i = 0; i < s.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const Step& step = s.steps[i];
            sm->update(step.confidence, step.dt);
            // States are compared as names so a failure prints readable text.
            EXPECT_STREQ(stateToString(sm->getState()), stateToString(step.after));
            EXPECT_EQ(triggers, step.triggersSoFar);
            EXPECT_EQ(sm->getTimeInState(), step.timeAfter);
        }
    }
}

TEST(StateMachine, TenMillisecondBlocksFollowTheAudioClock) {
    // minDuration 200 ms, cooldown 300 ms, 10 ms blocks: a sound of 21 loud
    // blocks from block k fires on block k + 21, when it is over, cools down
    // at k + 22 and is Idle again at k + 52. A sound of 22 blocks is longer
    // than a tap may be and never fires, however long it goes on.
    struct Case {
        int loudBlocks;
        std::vector<int> fired;
    };
    const int k = 5;
    // A one-block sound fires on the next block, 21 blocks (200 ms in Detecting) fire, while 22
    // (210 ms) and 400 never do; k leaves some quiet blocks first.
    const Case cases[] = {{1, {k + 1}}, {21, {k + 21}}, {22, {}}, {400, {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.loudBlocks);
        auto sm = createStateMachine(makeConfig(0.7f, 200ms, 300ms));
        std::vector<int> fired;
        int block = 0;
        // The callback reads block by reference, so it records the index of the update that fired.
        sm->setTriggerCallback([&] { fired.push_back(block); });
        std::vector<DetectionState> states;
        // The 60 trailing quiet blocks cover the 31 after a sound ends that the Cooldown checks
        // below inspect.
        for (block = 0; block < k + c.loudBlocks + 60; ++block) {
            const bool loud = block >= k && block < k + c.loudBlocks;
            sm->update(loud ? 0.9f : 0.1f, 10ms);
            states.push_back(sm->getState());
        }
        EXPECT_EQ(fired, c.fired);
        EXPECT_EQ(states[k - 1], I);
        for (int b = k; b < k + c.loudBlocks; ++b) {
            ASSERT_EQ(states[b], D) << b;
        }
        const int end = k + c.loudBlocks;
        if (c.fired.empty()) {
            EXPECT_EQ(states[end], I);
        } else {
            EXPECT_EQ(states[end], T);
            // Cooldown holds for 30 updates: the first enters it at 0 ms, the next 29 bring it to
            // 290 ms, and the 31st reaches 300 ms and returns to Idle.
            for (int b = end + 1; b < end + 31; ++b) {
                ASSERT_EQ(states[b], C) << b;
            }
            EXPECT_EQ(states[end + 31], I);
        }
    }
}

// On a trigger the order is Debug transition log, state-change callback, Info tap log, trigger
// callback; staying in Detecting emits nothing.
TEST(StateMachine, TriggerOrdersLogsAndCallbacks) {
    tavrel::testing::LogCapture logs;
    auto sm = createStateMachine(makeConfig(0.5f, 20ms, 100ms));
    std::vector<std::string> events;
    logs.logger().setObserver(
        [&](const tavrel::testing::LoggedLine& l) { events.push_back(l.text); });
    sm->setStateChangeCallback([&](DetectionState from, DetectionState to) {
        events.push_back(std::string("change ") + stateToString(from) + " " + stateToString(to));
    });
    sm->setTriggerCallback([&] { events.push_back("trigger"); });

    sm->update(0.9f, 10ms);
    sm->update(0.9f, 10ms);
    sm->update(0.9f, 10ms);
    EXPECT_THAT(events, ::testing::ElementsAre("State transition: Idle -> Detecting",
                                               "change Idle Detecting"));
    sm->update(0.2f, 10ms);
    EXPECT_THAT(events, ::testing::ElementsAre(
                            "State transition: Idle -> Detecting", "change Idle Detecting",
                            "State transition: Detecting -> Triggered",
                            "change Detecting Triggered", "Tap fired after 30ms", "trigger"));
    EXPECT_TRUE(logs.contains(LogLevel::Debug, "State transition: Detecting -> Triggered"));
    // The tap length is 30 ms although minDuration is 20 ms: it includes the quiet update's 10 ms,
    // while the check used the 20 ms spent before it.
    EXPECT_TRUE(logs.contains(LogLevel::Info, "Tap fired after 30ms"));
}

// Configure swaps the settings without touching state or time in state, so the new cooldown
// applies to the time already counted.
TEST(StateMachine, ConfigureReplacesSettingsInPlace) {
    tavrel::testing::LogCapture logs;
    auto sm = createStateMachine(makeConfig(0.5f, 0ms, 300ms));
    // Loud then quiet fires at minDuration 0; the next update enters Cooldown, and then 40 ms pass
    // in it.
    sm->update(0.9f, 10ms);
    sm->update(0.0f, 10ms);
    sm->update(0.9f, 10ms);
    ASSERT_EQ(sm->getState(), C);
    sm->update(0.0f, 40ms);
    ASSERT_EQ(sm->getTimeInState(), 40ms);

    StateMachineConfig shorter;  // defaults: 100 ms, 500 ms, 0.7
    EXPECT_EQ(shorter.minDuration, 100ms);
    EXPECT_EQ(shorter.cooldown, 500ms);
    EXPECT_EQ(shorter.threshold, 0.7f);
    shorter.cooldown = 45ms;
    sm->configure(shorter);
    EXPECT_EQ(sm->getState(), C);
    EXPECT_EQ(sm->getTimeInState(), 40ms);
    EXPECT_EQ(sm->getConfig().cooldown, 45ms);
    EXPECT_TRUE(logs.contains(LogLevel::Debug,
                              "State machine configured: threshold=0.7, minDuration=100ms"));
    sm->update(0.0f, 5ms);  // 45 ms reached
    EXPECT_EQ(sm->getState(), I);
}

// Redundant reset and training calls are silent or logged only once, Training ignores confidence
// but counts time, and stopping training returns to Idle without the reset line.
TEST(StateMachine, TrainingResetAndTheirLogLines) {
    tavrel::testing::LogCapture logs;
    auto sm = createStateMachine(StateMachineConfig{});
    int changes = 0;
    sm->setStateChangeCallback([&](DetectionState, DetectionState) { ++changes; });

    sm->reset();  // already Idle: logs, no callback
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(logs.count("State machine reset"), 1u);

    sm->stopTraining();  // not training: nothing
    EXPECT_EQ(changes, 0);

    // The second start is a no-op: one log line and one state-change callback.
    sm->startTraining();
    sm->startTraining();
    EXPECT_TRUE(sm->isTraining());
    EXPECT_EQ(sm->getState(), DetectionState::Training);
    EXPECT_EQ(logs.count("Training mode started"), 1u);
    EXPECT_EQ(changes, 1);

    sm->update(1.0f, 1000ms);  // time passes, nothing else
    EXPECT_EQ(sm->getState(), DetectionState::Training);
    EXPECT_EQ(sm->getTimeInState(), 1000ms);

    sm->stopTraining();
    EXPECT_EQ(sm->getState(), I);
    EXPECT_TRUE(logs.contains(LogLevel::Info, "Training mode stopped"));
    EXPECT_FALSE(logs.contains(LogLevel::Info, "State machine reset"));

    sm->update(1.0f, 10ms);
    ASSERT_EQ(sm->getState(), D);
    // 500 ms in Detecting exceeds the default 100 ms, so this sound can no longer fire.
    sm->update(1.0f, 500ms);  // longer than a tap: refused
    // Reset from Detecting logs the transition to Idle and zeroes time in state.
    sm->reset();
    EXPECT_EQ(sm->getState(), I);
    EXPECT_EQ(sm->getTimeInState(), 0ms);
    EXPECT_EQ(logs.count("State machine reset"), 2u);
    EXPECT_TRUE(logs.contains(LogLevel::Debug, "State transition: Detecting -> Idle"));
    // A new sound after the reset is judged afresh, not as the refused one.
    sm->update(1.0f, 10ms);
    sm->update(0.0f, 10ms);
    EXPECT_EQ(sm->getState(), T);
}

// Setting empty callbacks removes them; updates go on and reach Triggered without calling the old
// trigger callback.
TEST(StateMachine, RemovedCallbacksAreNotCalled) {
    auto sm = createStateMachine(makeConfig(0.5f, 0ms, 0ms));
    int triggers = 0;
    sm->setTriggerCallback([&] { ++triggers; });
    sm->setTriggerCallback({});
    sm->setStateChangeCallback({});
    sm->update(0.9f, 10ms);
    sm->update(0.0f, 10ms);
    EXPECT_EQ(sm->getState(), T);
    EXPECT_EQ(triggers, 0);
}

// An exception from the trigger callback leaves update after the state has already changed, so the
// next update enters Cooldown as usual.
TEST(StateMachine, CallbackExceptionLeavesAfterTheStateChange) {
    auto sm = createStateMachine(makeConfig(0.5f, 0ms, 0ms));
    sm->setTriggerCallback([] { throw std::runtime_error("boom"); });
    sm->update(0.9f, 10ms);
    EXPECT_THROW(sm->update(0.0f, 10ms), std::runtime_error);
    EXPECT_EQ(sm->getState(), T);
    sm->update(0.9f, 10ms);
    EXPECT_EQ(sm->getState(), C);
}

// Values outside the enum, above or below it, are named Unknown.
TEST(StateMachine, StateNames) {
    EXPECT_STREQ(stateToString(DetectionState::Idle), "Idle");
    EXPECT_STREQ(stateToString(DetectionState::Training), "Training");
    EXPECT_STREQ(stateToString(DetectionState::Detecting), "Detecting");
    EXPECT_STREQ(stateToString(DetectionState::Triggered), "Triggered");
    EXPECT_STREQ(stateToString(DetectionState::Cooldown), "Cooldown");
    EXPECT_STREQ(stateToString(static_cast<DetectionState>(5)), "Unknown");
    EXPECT_STREQ(stateToString(static_cast<DetectionState>(-1)), "Unknown");
}
