/*
 * Drives a TrainingSession only through its public operations, checking how it collects tap audio,
 * computes a noise profile and reacts in each state. Fixtures build sessions in a given state by
 * feeding shared tap audio until the block that brings the tap count to the target triggers
 * tryAutoCompute, then optionally finalizing or cancelling. Each test checks state, counters,
 * result summary, error text and logged lines together, as progress() returns them in one
 * snapshot. Time is handled by passing chosen time points to checkTimeout rather than sleeping,
 * and two tests run a feeding thread against a polling one to check that exactly one computation
 * happens.
 */
#include "driver/training_session.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/logger.h"
#include "tests/support/log_capture.h"
#include "tests/support/taps.h"
#include "tests/support/test_env.h"

namespace {

using tavrel::common::LogLevel;
using tavrel::driver::kTrainingNoSampleTimeout;
using tavrel::driver::kTrainingTargetSamples;
using tavrel::driver::TrainingSession;
using tavrel::driver::TrainingState;
using namespace std::chrono_literals;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kFft = 2048;
// 480 samples at 48000 Hz make the 10 ms blocks that every test feeds.
constexpr std::size_t kBlock = 480;

// A 10 ms block of a loud 1 kHz tone; well above the detector's silence floor.
std::vector<float> toneBlock(float amplitude = 0.5f, float hz = 1000.0f) {
    // At 1 kHz and 48000 Hz one cycle spans 48 samples, so the 480-sample block holds exactly ten
    // whole cycles of a steady tone.
    std::vector<float> block(kBlock);
    for (std::size_t i = 0; i < kBlock; ++i) {
        block[i] = amplitude * std::sin(2.0f * 3.14159265f * hz * static_cast<float>(i) /
                                        static_cast<float>(kRate));
    }
    return block;
}

std::vector<float> silentBlock() {
    return std::vector<float>(kBlock, 0.0f);
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Taps every 500 ms over room noise, as a user trains.
const std::vector<float>& tapAudio() {
    // Built once on first call and shared by every test and by the feeder threads; C++ initialises
    // a function-local static only once, even when several threads reach it together.
    static const std::vector<float> track = tavrel::testing::tapTrack(30.0f, 500.0f, {});
    return track;
}

class TrainingSessionTest : public ::testing::Test {
  protected:
    // Feeds tap audio the way the detection runner does until the session
    // has counted `blocks` tap blocks (or the audio ends).
    static void feedTone(TrainingSession& session, std::uint64_t blocks) {
        // Either condition ends the loop: with blocks equal to kTrainingTargetSamples the auto
        // compute moves the session to Ready, so the state check stops feeding. If the audio runs
        // out first the session stays Collecting, and sessionIn's final expectation reports it.
        const auto& track = tapAudio();
        for (std::size_t p = 0; p + kBlock <= track.size(); p += kBlock) {
            if (session.samplesCollected() >= blocks ||
                session.state() != TrainingState::Collecting) {
                return;
            }
            session.addSamples(track.data() + p, kBlock);
            session.tryAutoCompute();
        }
    }

    // A session brought into `state` through its public operations.
    static std::unique_ptr<TrainingSession> sessionIn(TrainingState state) {
        auto session = std::make_unique<TrainingSession>(kRate, kFft);
        // Collecting needs nothing, Ready relies on feedTone reaching the target, Finalized passes
        // through Ready first, and Cancelled is reached straight from a new session.
        switch (state) {
            case TrainingState::Collecting:
            case TrainingState::Computing:
                break;
            case TrainingState::Ready:
                feedTone(*session, kTrainingTargetSamples);
                break;
            case TrainingState::Finalized:
                feedTone(*session, kTrainingTargetSamples);
                session->finalize();
                break;
            case TrainingState::Cancelled:
                session->cancel();
                break;
        }
        // Guards every caller: a table row run against a session in the wrong state would
        // otherwise pass or fail for misleading reasons.
        EXPECT_EQ(session->state(), state);
        return session;
    }

    tavrel::testing::TempEnv env_;
    tavrel::testing::LogCapture logs_;
};

TEST_F(TrainingSessionTest, NewSessionCollectsWithNothingYet) {
    TrainingSession session(kRate, kFft);
    const auto snap = session.progress();
    EXPECT_EQ(snap.samplesCollected, 0u);
    // The snapshot shows a target of 100, and the detector is already in training mode from
    // construction, before any block.
    EXPECT_EQ(snap.targetSamples, 100u);
    EXPECT_FALSE(snap.result.has_value());
    EXPECT_EQ(snap.state, TrainingState::Collecting);
    EXPECT_FALSE(snap.error.has_value());
    EXPECT_NE(session.detector(), nullptr);
    EXPECT_TRUE(session.detector()->isTraining());
    EXPECT_TRUE(logs_.contains(LogLevel::Info,
                               "TrainingSession: started (sampleRate=48000, fftSize=2048, "
                               "target=100)"));
}

TEST_F(TrainingSessionTest, BadFftSizeThrowsOutOfTheConstructor) {
    // Construction refuses an FFT size of 1000 by throwing, so no half-built session is left to
    // query; the 2048 used elsewhere is accepted.
    EXPECT_THROW(TrainingSession(kRate, 1000), std::invalid_argument);
}

// What each operation does in each state, each applied to a fresh session.
struct StateCase {
    TrainingState state;
    // Each flag is the expected outcome of one operation on a fresh session in that state;
    // addAccepted is what addSamples returns for a tone block, recomputeApplied what
    // recompute(0.5) returns.
    bool addAccepted;
    bool recomputeApplied;
    bool hasDetector;
    bool timeoutCancels;
    // Error text of compute() and the state it leaves.
    std::string computeError;
    TrainingState afterCompute;
    // State after cancel() and whether a result is still there.
    TrainingState afterCancel;
    bool resultAfterCancel;
};

// Read by row: only Collecting takes blocks and can time out; only Ready applies a recompute;
// cancel clears a Ready result but leaves Finalized and its result alone; Cancelled has no
// detector. A compute from Collecting with no taps cancels the session and records the error.
const StateCase kStateCases[] = {
    {TrainingState::Collecting, true, false, true, true,
     "compute: insufficient_samples_or_invalid_data", TrainingState::Cancelled,
     TrainingState::Cancelled, false},
    {TrainingState::Ready, false, true, true, false, "compute: not in Collecting state",
     TrainingState::Ready, TrainingState::Cancelled, false},
    {TrainingState::Finalized, false, false, true, false, "compute: not in Collecting state",
     TrainingState::Finalized, TrainingState::Finalized, true},
    {TrainingState::Cancelled, false, false, false, false, "compute: not in Collecting state",
     TrainingState::Cancelled, TrainingState::Cancelled, false},
};

TEST_F(TrainingSessionTest, OperationsByState) {
    const std::vector<float> block = toneBlock();
    for (const StateCase& c : kStateCases) {
        SCOPED_TRACE(static_cast<int>(c.state));
        {
            // Every operation gets its own session, so one call's transition (compute cancelling a
            // Collecting session, say) cannot affect the next check.
            auto s = sessionIn(c.state);
            const auto before = s->samplesCollected();
            EXPECT_EQ(s->addSamples(block.data(), block.size()), c.addAccepted);
            // A tone block is accepted but carries no tap.
            EXPECT_EQ(s->samplesCollected(), before);
        }
        {
            auto s = sessionIn(c.state);
            EXPECT_EQ(s->recompute(0.5f), c.recomputeApplied);
            EXPECT_EQ(s->state(), c.state);
        }
        {
            auto s = sessionIn(c.state);
            EXPECT_EQ(s->detector() != nullptr, c.hasDetector);
        }
        {
            auto s = sessionIn(c.state);
            const auto errorBefore = s->lastError();
            // One hour past now is far beyond kTrainingNoSampleTimeout, so only the state decides
            // whether the check cancels.
            EXPECT_EQ(s->checkTimeout(std::chrono::steady_clock::now() + 1h), c.timeoutCancels);
            if (!c.timeoutCancels) {
                EXPECT_EQ(s->state(), c.state);
                EXPECT_EQ(s->lastError(), errorBefore);
            }
        }
        {
            auto s = sessionIn(c.state);
            const auto resultBefore = s->result();
            EXPECT_EQ(s->compute(), std::optional<std::string>(c.computeError));
            EXPECT_EQ(s->state(), c.afterCompute);
            if (c.state != TrainingState::Collecting) {
                // A refused compute changes nothing, not even the error text.
                EXPECT_EQ(s->result().has_value(), resultBefore.has_value());
                EXPECT_FALSE(s->lastError().has_value());
            } else {
                EXPECT_EQ(s->lastError(), std::optional<std::string>(c.computeError));
            }
        }
        {
            auto s = sessionIn(c.state);
            s->cancel();
            EXPECT_EQ(s->state(), c.afterCancel);
            EXPECT_EQ(s->result().has_value(), c.resultAfterCancel);
            EXPECT_FALSE(s->lastError().has_value());
        }
        {
            // finalize() is expected to end in Finalized from every row, Cancelled included, with
            // a detector reachable afterwards in each.
            auto s = sessionIn(c.state);
            s->finalize();
            EXPECT_EQ(s->state(), TrainingState::Finalized);
            EXPECT_NE(s->detector(), nullptr);
        }
    }
}

TEST_F(TrainingSessionTest, HundredthBlockComputesTheProfile) {
    // Only blocks that carry taps count: the room's noise between the taps
    // is accepted but not counted, and the block that brings the count to
    // 100 computes the profile.
    auto session = std::make_unique<TrainingSession>(kRate, kFft);
    const auto& track = tapAudio();
    std::size_t fed = 0;
    for (std::size_t p = 0; p + kBlock <= track.size(); p += kBlock) {
        ASSERT_TRUE(session->addSamples(track.data() + p, kBlock));
        ++fed;
        const bool computed = session->tryAutoCompute();
        // Holds on every block: tryAutoCompute returns true exactly when the count reaches the
        // target and false on each earlier block, so it computes once and the loop stops there.
        ASSERT_EQ(computed, session->samplesCollected() >= kTrainingTargetSamples);
        if (computed) {
            break;
        }
    }
    // More than 200 and fewer than 1000 blocks fed means between 2 and 10 s of audio, as most
    // blocks between taps are room noise that is accepted without counting.
    EXPECT_GT(fed, 2 * kTrainingTargetSamples);
    EXPECT_LT(fed, 10 * kTrainingTargetSamples);
    const auto snap = session->progress();
    EXPECT_EQ(snap.state, TrainingState::Ready);
    EXPECT_GE(snap.samplesCollected, 100u);
    const auto collected = snap.samplesCollected;
    EXPECT_FALSE(snap.error.has_value());
    ASSERT_TRUE(snap.result.has_value());
    const auto& r = *snap.result;
    EXPECT_EQ(r.size, 1025u);
    // A fresh profile carries sensitivity 0.7 until recompute changes it.
    EXPECT_FLOAT_EQ(r.sensitivity, 0.7f);

    // The summary describes the detector's profile.
    const auto& profile = session->detector()->getNoiseProfile();
    ASSERT_EQ(profile.spectrum.size(), 1025u);
    double sum = 0.0;
    for (float v : profile.spectrum) {
        sum += v;
    }
    const double mean = sum / 1025.0;
    // Population variance over all 1025 bins (2048 / 2 + 1), dividing by 1025 rather than 1024, is
    // what the summary's stddev must match.
    double sq = 0.0;
    for (float v : profile.spectrum) {
        sq += (v - mean) * (v - mean);
    }
    EXPECT_FLOAT_EQ(r.energyThreshold, profile.energyThreshold);
    EXPECT_GT(r.energyThreshold, 0.01f);  // the taps' loudest blocks, not the room
    EXPECT_FLOAT_EQ(r.mean, static_cast<float>(mean));
    EXPECT_FLOAT_EQ(r.stddev, static_cast<float>(std::sqrt(sq / 1025.0)));
    EXPECT_GT(r.stddev, 0.0f);

    bool logged = false;
    for (const auto& line : logs_.texts(LogLevel::Info)) {
        if (startsWith(line,
                       "TrainingSession: compute complete (sensitivity=0.7, energy_threshold=")) {
            EXPECT_NE(line.find(", profile_bins=1025)"), std::string::npos) << line;
            logged = true;
        }
    }
    EXPECT_TRUE(logged);

    // Blocks after the computation are refused and not counted.
    const std::vector<float> block = toneBlock();
    // Once Ready, addSamples refuses, tryAutoCompute reports no new computation and the count
    // stays at its value when computing.
    EXPECT_FALSE(session->addSamples(block.data(), block.size()));
    EXPECT_FALSE(session->tryAutoCompute());
    EXPECT_EQ(session->samplesCollected(), collected);

    // Destroying the session logs its final count and state, so reset has to come before the log
    // check.
    session.reset();
    EXPECT_TRUE(logs_.contains(LogLevel::Info, "TrainingSession: torn down (samples_collected=" +
                                                   std::to_string(collected) + ", state=2)"));
}

TEST_F(TrainingSessionTest, SilenceNoiseAndToneCountNothingAndConfirmingThemFails) {
    // However long the microphone hears no tap, the session is not ready:
    // a confirmed compute then fails, as it has no taps to learn.
    TrainingSession session(kRate, kFft);
    // Steady silence, a steady tone and random room noise each run for 300 blocks, three times the
    // target, and none of them counts as a tap.
    const std::vector<std::vector<float>> sounds = {silentBlock(), toneBlock(),
                                                    tavrel::testing::roomNoise(kBlock, 0.1f)};
    for (const auto& block : sounds) {
        for (std::uint64_t i = 0; i < 3 * kTrainingTargetSamples; ++i) {
            EXPECT_TRUE(session.addSamples(block.data(), block.size()));
            EXPECT_FALSE(session.tryAutoCompute());
        }
    }
    EXPECT_EQ(session.samplesCollected(), 0u);
    EXPECT_EQ(session.state(), TrainingState::Collecting);
    // A confirmed compute with no counted block fails, moves the session to Cancelled and drops
    // its detector, as the checks below show.
    EXPECT_EQ(session.compute(),
              std::optional<std::string>("compute: insufficient_samples_or_invalid_data"));
    const auto snap = session.progress();
    EXPECT_EQ(snap.state, TrainingState::Cancelled);
    EXPECT_FALSE(snap.result.has_value());
    EXPECT_TRUE(logs_.contains(LogLevel::Warn, "TrainingSession: finishTraining returned false"));
    EXPECT_EQ(session.detector(), nullptr);
}

TEST_F(TrainingSessionTest, BadBlocksAreRefusedUncounted) {
    TrainingSession session(kRate, kFft);
    const std::vector<float> block = toneBlock();
    const auto stamp = session.lastSampleTime();
    // Neither a null pointer nor a zero count is accepted, and neither refreshes lastSampleTime,
    // so refused input cannot hold off the timeout.
    EXPECT_FALSE(session.addSamples(nullptr, block.size()));
    EXPECT_FALSE(session.addSamples(block.data(), 0));
    EXPECT_EQ(session.samplesCollected(), 0u);
    EXPECT_EQ(session.lastSampleTime(), stamp);
}

struct TimeoutCase {
    std::chrono::milliseconds sinceLastBlock;
    bool cancels;
};

TEST_F(TrainingSessionTest, NoSampleTimeoutAtThirtySeconds) {
    // The boundary is inclusive: 29999 ms after the last block does not cancel, 30000 ms does; a
    // time before the last block never cancels.
    const TimeoutCase cases[] = {
        {-1000ms, false}, {0ms, false},    {29900ms, false},  {29999ms, false},
        {30000ms, true},  {30001ms, true}, {3600000ms, true},
    };
    EXPECT_EQ(kTrainingNoSampleTimeout, 30s);
    const std::vector<float> block = toneBlock();
    for (const bool afterBlock : {false, true}) {
        for (const TimeoutCase& c : cases) {
            SCOPED_TRACE(std::to_string(c.sinceLastBlock.count()) + " ms, after block " +
                         std::to_string(afterBlock));
            logs_.clear();
            TrainingSession session(kRate, kFft);
            // A tone block is accepted though it carries no tap, and the timeout is measured from
            // it, so accepted but uncounted audio keeps the session alive.
            if (afterBlock) {
                const auto constructed = session.lastSampleTime();
                ASSERT_TRUE(session.addSamples(block.data(), block.size()));
                ASSERT_GE(session.lastSampleTime(), constructed);
            }
            const auto last = session.lastSampleTime();
            EXPECT_EQ(session.checkTimeout(last + c.sinceLastBlock), c.cancels);
            const auto snap = session.progress();
            if (c.cancels) {
                EXPECT_EQ(snap.state, TrainingState::Cancelled);
                EXPECT_EQ(snap.error, std::optional<std::string>("training_timed_out_no_samples"));
                EXPECT_TRUE(logs_.contains(LogLevel::Info,
                                           "TrainingSession: timed out (no accepted sample in 30 "
                                           "s); transitioned to Cancelled"));
                // Only the first check cancels; the session now refuses blocks.
                EXPECT_FALSE(session.checkTimeout(last + c.sinceLastBlock));
                EXPECT_FALSE(session.addSamples(block.data(), block.size()));
            } else {
                EXPECT_EQ(snap.state, TrainingState::Collecting);
                EXPECT_FALSE(snap.error.has_value());
            }
        }
    }
}

TEST_F(TrainingSessionTest, ReadySessionNeverTimesOut) {
    auto session = sessionIn(TrainingState::Ready);
    // Exactly 30 s and a full day past the last block both leave a Ready session as it was, since
    // only Collecting times out.
    EXPECT_FALSE(session->checkTimeout(session->lastSampleTime() + 30s));
    EXPECT_FALSE(session->checkTimeout(session->lastSampleTime() + 24h));
    EXPECT_EQ(session->state(), TrainingState::Ready);
}

TEST_F(TrainingSessionTest, RecomputeBounds) {
    struct Case {
        float sensitivity;
        bool applied;
    };
    // NaN, both infinities and values just outside 0 to 1 are refused; both ends, 0 and 1, are
    // accepted.
    const Case cases[] = {
        {std::numeric_limits<float>::quiet_NaN(), false},
        {std::numeric_limits<float>::infinity(), false},
        {-std::numeric_limits<float>::infinity(), false},
        {-0.01f, false},
        {1.01f, false},
        {0.0f, true},
        {1.0f, true},
        {0.5f, true},
    };
    auto session = sessionIn(TrainingState::Ready);
    // Copied before the loop so each refused or applied value can be compared with the profile
    // statistics, which recompute must leave unchanged.
    const auto original = *session->result();
    float current = original.sensitivity;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sensitivity);
        EXPECT_EQ(session->recompute(c.sensitivity), c.applied);
        if (c.applied) {
            current = c.sensitivity;
        }
        const auto snap = session->progress();
        EXPECT_EQ(snap.state, TrainingState::Ready);
        ASSERT_TRUE(snap.result.has_value());
        EXPECT_FLOAT_EQ(snap.result->sensitivity, current);
        // The detector follows the summary: after the last applied value, 0.5, its correlation
        // threshold is 0.3 + 0.5 × 0.5 = 0.55.
        EXPECT_FLOAT_EQ(session->detector()->getSensitivity(), current);
        EXPECT_EQ(snap.result->energyThreshold, original.energyThreshold);
        EXPECT_EQ(snap.result->mean, original.mean);
        EXPECT_EQ(snap.result->stddev, original.stddev);
        EXPECT_EQ(snap.result->size, original.size);
    }
    // The detector's trained threshold follows the last applied value.
    EXPECT_NEAR(session->detector()->getNoiseProfile().correlationThreshold, 0.3f + 0.5f * 0.5f,
                1e-6f);
}

TEST_F(TrainingSessionTest, FinalizeAndCancelLogAndStick) {
    auto ready = sessionIn(TrainingState::Ready);
    ready->finalize();
    EXPECT_TRUE(logs_.contains(LogLevel::Info, "TrainingSession: finalized"));
    // After finalize, cancel no longer changes the state or drops the result, and recompute is
    // refused.
    ready->cancel();
    EXPECT_EQ(ready->state(), TrainingState::Finalized);
    EXPECT_TRUE(ready->result().has_value());
    EXPECT_FALSE(ready->recompute(0.4f));

    // A timed-out session keeps its error text through cancel and finalize.
    TrainingSession timedOut(kRate, kFft);
    // With no block fed, the timeout runs from the session's initial lastSampleTime; cancel and
    // finalize then change the state while the error text stays.
    ASSERT_TRUE(timedOut.checkTimeout(timedOut.lastSampleTime() + 30s));
    timedOut.cancel();
    timedOut.finalize();
    const auto snap = timedOut.progress();
    EXPECT_EQ(snap.state, TrainingState::Finalized);
    EXPECT_EQ(snap.error, std::optional<std::string>("training_timed_out_no_samples"));
}

// The detection thread feeds blocks and auto-computes while an HTTP thread
// polls, confirms a compute early and tries to recompute. Exactly one
// computation wins.
TEST_F(TrainingSessionTest, FeedRacesConfirmedCompute) {
    constexpr int kRounds = 8;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        TrainingSession session(kRate, kFft);
        // Early confirms (before 5 kept blocks) fail; later ones race the
        // automatic computation.
        const std::uint64_t confirmAt = 90 + static_cast<std::uint64_t>(round) * 2;
        std::atomic<int> autoWins{0};
        // Counts the blocks addSamples took; only accepted blocks can count, so this bounds
        // samplesCollected from above.
        std::atomic<std::uint64_t> accepted{0};

        std::thread feeder([&] {
            const auto& track = tapAudio();
            for (std::size_t p = 0; p + kBlock <= track.size(); p += kBlock) {
                if (session.addSamples(track.data() + p, kBlock)) {
                    accepted.fetch_add(1);
                }
                if (session.tryAutoCompute()) {
                    autoWins.fetch_add(1);
                }
            }
        });

        int confirmWins = 0;
        int notCollecting = 0;
        while (session.samplesCollected() < confirmAt &&
               session.state() == TrainingState::Collecting) {
            const auto snap = session.progress();
            // Computing never shows through progress, so to a poller the computation looks like a
            // single step.
            EXPECT_NE(snap.state, TrainingState::Computing);
            // Counting stops with the computation: one tap past the target
            // at most.
            EXPECT_LE(snap.samplesCollected, 150u);
            // Recompute in Collecting is refused; calling it while polling checks that it cannot
            // disturb collection or the race.
            session.recompute(0.6f);
            std::this_thread::yield();
        }
        const auto err = session.compute();
        if (!err) {
            ++confirmWins;
        } else if (*err == "compute: not in Collecting state") {
            ++notCollecting;
        } else {
            ADD_FAILURE() << *err;
        }
        for (int i = 0; i < 50; ++i) {
            (void)session.progress();
            (void)session.detector();
            session.recompute(0.6f);
        }
        feeder.join();

        // Exactly one path computed: either one auto win and a refused confirm, or a confirm win
        // and no auto win.
        EXPECT_EQ(autoWins.load() + confirmWins, 1);
        EXPECT_EQ(notCollecting, 1 - confirmWins);
        EXPECT_EQ(session.state(), TrainingState::Ready);
        // A confirm wins only after confirmAt counted blocks, and an auto win needs the target, so
        // the count reaches at least the smaller of the two.
        EXPECT_GE(session.samplesCollected(), std::min(confirmAt, kTrainingTargetSamples));
        EXPECT_LE(session.samplesCollected(), 150u);
        EXPECT_LE(session.samplesCollected(), accepted.load());
        ASSERT_TRUE(session.result().has_value());
        EXPECT_EQ(session.result()->size, 1025u);
    }
}

}  // namespace
