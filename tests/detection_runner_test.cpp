#include "driver/detection_runner.h"

#include <array>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <openvr_driver.h>

#include "detection/fft_noise_detector.h"
#include "driver/audio_ring.h"
#include "driver/device_provider.h"
#include "driver/tap_command_queue.h"
#include "driver/training_session.h"
#include "host/substitute_host.h"
#include "tests/support/log_capture.h"
#include "tests/support/tap_profile.h"
#include "tests/support/taps.h"
#include "tests/support/test_env.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using tavrel::driver::AudioRing;
using tavrel::driver::DetectionConfig;
using tavrel::driver::DetectionRunner;
using tavrel::driver::DeviceProvider;
using tavrel::driver::kBlockSamples;
using tavrel::driver::kRingBlocks;
using tavrel::driver::TapCommandQueue;
using tavrel::driver::TrainingSession;
using tavrel::driver::TrainingState;
using SystemTime = std::chrono::system_clock::time_point;

using tavrel::testing::kGenerous;
using tavrel::testing::waitFor;

// A profile trained on taps over room noise, the kind pushTaps feeds.
void writeProfile(const std::filesystem::path& path) {
    ASSERT_TRUE(tavrel::testing::writeTapProfile(path));
}

void writeGarbage(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << "not a profile at all";
}

struct Published {
    std::string text;
    std::optional<SystemTime> at;
    std::thread::id thread;
};

class Runner : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(vr::InitServerDriverContext(&host_), vr::VRInitError_None);
        writeProfile(profilePath());
    }
    void TearDown() override {
        runner_.reset();
        vr::CleanupDriverContext();
    }

    std::filesystem::path profilePath() const { return env_.userDir() / "training_data.bin"; }

    // With the tap profile in place (SetUp writes it), every tap of the
    // audio pushed by pushTaps presses; the short cooldown lets each one.
    static DetectionConfig alwaysTriggers() {
        DetectionConfig c;
        c.threshold = 0.6f;
        c.minDurationMs = 200;
        c.cooldownMs = 1;
        return c;
    }
    static DetectionConfig needsProfile() { return alwaysTriggers(); }

    DetectionRunner& make(const DetectionConfig& cfg, std::uint32_t rate = 48000,
                          DeviceProvider* provider = nullptr) {
        runner_ = std::make_unique<DetectionRunner>(
            ring_.get(), &queue_, rate, cfg,
            [this](std::string text, std::optional<SystemTime> at) {
                std::lock_guard lock(mutex_);
                published_.push_back({std::move(text), at, std::this_thread::get_id()});
            },
            provider);
        return *runner_;
    }

    // The test thread is the ring's only producer. Waits for room rather than
    // letting the ring refuse, so every block is delivered.
    void push(const std::vector<float>& block) {
        ASSERT_TRUE(waitFor(
            [&] { return ring_->writeIndex.load() - ring_->readIndex.load() < kRingBlocks; }));
        ASSERT_FALSE(ring_->tryPush(block.data(), block.size()));
        runner_->NotifyAudio();
    }
    // Blocks of taps every 300 ms over room noise, continuing where the last
    // call stopped.
    void pushTaps(int blocks, std::size_t n = kBlockSamples) {
        for (int i = 0; i < blocks; ++i) {
            if (tapCursor_ + n > taps_.size()) {
                tapCursor_ = 0;
            }
            push(std::vector<float>(taps_.begin() + static_cast<std::ptrdiff_t>(tapCursor_),
                                    taps_.begin() + static_cast<std::ptrdiff_t>(tapCursor_ + n)));
            tapCursor_ += n;
        }
    }
    void pushSilence(int blocks) {
        for (int i = 0; i < blocks; ++i) {
            push(std::vector<float>(kBlockSamples, 0.0f));
        }
    }
    bool drained() {
        return waitFor([&] { return !ring_->hasData(); });
    }

    std::vector<Published> published() {
        std::lock_guard lock(mutex_);
        return published_;
    }
    std::size_t queued() {
        std::size_t n = 0;
        while (queue_.tryPop()) {
            ++n;
        }
        return n;
    }

    tavrel::testing::TempEnv env_;
    tavrel::host::SubstituteHost host_;
    tavrel::testing::LogCapture logs_;
    std::unique_ptr<AudioRing> ring_ = std::make_unique<AudioRing>();
    TapCommandQueue queue_;
    const std::vector<float> taps_ = tavrel::testing::tapTrack(6.0f, 300.0f, {.seed = 77});
    std::size_t tapCursor_ = 0;
    // Declared before the runner, which keeps a pointer to it.
    DeviceProvider provider_;
    std::unique_ptr<DetectionRunner> runner_;
    std::mutex mutex_;
    std::vector<Published> published_;
};

TEST_F(Runner, TriggerPushesOneTapAndPublishesTriggeredWithItsTime) {
    writeProfile(profilePath());
    DetectionRunner& r = make(needsProfile());
    ASSERT_TRUE(r.Start());
    EXPECT_EQ(host_.countLog("Tavrel detection: loaded training profile from " +
                             profilePath().string() + "\n"),
              1u);
    EXPECT_EQ(host_.countLog("Tavrel detection: thread spawned (sampleRate=48000, fftSize=2048)\n"),
              1u);

    const SystemTime before = std::chrono::system_clock::now();
    pushTaps(60);
    ASSERT_TRUE(host_.waitForLog("Tavrel detection: TapCommand pushed (n=1)\n", kGenerous));
    r.Stop();
    const SystemTime after = std::chrono::system_clock::now();

    const auto pub = published();
    ASSERT_FALSE(pub.empty());
    EXPECT_EQ(pub.front().text, "idle");
    EXPECT_FALSE(pub.front().at.has_value());
    std::size_t timed = 0;
    for (const Published& p : pub) {
        if (p.at) {
            ++timed;
            EXPECT_EQ(p.text, "triggered");
            EXPECT_GE(*p.at, before);
            EXPECT_LE(*p.at, after);
        }
    }
    const std::size_t taps = host_.countLog("Tavrel detection: TapCommand pushed (n=");
    EXPECT_GE(taps, 1u);
    EXPECT_EQ(timed, taps);
    EXPECT_EQ(queued(), taps);
    EXPECT_EQ(host_.countLog("Tavrel detection: thread exiting cleanly (triggers=" +
                             std::to_string(taps) + ")\n"),
              1u);
    EXPECT_EQ(host_.countLog("Tavrel detection: thread joined cleanly\n"), 1u);
}

TEST_F(Runner, LoopPublishesOnlyChangesStartingWithIdle) {
    // A cooldown of many blocks, so that passes end inside it whatever the
    // thread's timing (one block of it could fall between two passes).
    DetectionConfig config = alwaysTriggers();
    config.cooldownMs = 200;
    DetectionRunner& r = make(config);
    ASSERT_TRUE(r.Start());
    for (int i = 0; i < 40; ++i) {
        pushTaps(1);
        ASSERT_TRUE(drained());
    }
    r.Stop();

    const auto pub = published();
    ASSERT_FALSE(pub.empty());
    EXPECT_EQ(pub.front().text, "idle");
    EXPECT_FALSE(pub.front().at.has_value());
    std::optional<std::string> lastLoopText;
    bool sawCooldown = false;
    for (const Published& p : pub) {
        EXPECT_EQ(p.thread, pub.front().thread) << "all publishing on the detection thread";
        EXPECT_NE(p.thread, std::this_thread::get_id());
        if (p.at) {
            continue;
        }
        EXPECT_NE(lastLoopText, p.text) << "a loop text repeats";
        lastLoopText = p.text;
        sawCooldown |= p.text == "cooldown";
    }
    // A tap is detecting for one block only (the block that confirms it), and
    // the state is published once per pass, so whether a pass falls between
    // that block and the next is up to the thread's timing; the machine's own
    // line shows it went through detecting.
    const auto texts = logs_.allTexts();
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& t) {
        return t.find("Tap fired after ") != std::string::npos;
    }));
    EXPECT_TRUE(sawCooldown);
}

TEST_F(Runner, ProfileLoadAtStart) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> prepare;
        std::string line;  // "%s" stands for the profile path
        bool triggers;
    };
    const Case cases[] = {
        {"missing", [](const std::filesystem::path&) {},
         "Tavrel detection: profile file does not exist at %s - detection inert until valid "
         "profile\n",
         false},
        {"corrupt", writeGarbage,
         "Tavrel detection: loadTrainingData failed for %s - detection inert until valid profile\n",
         false},
        {"valid", writeProfile, "Tavrel detection: loaded training profile from %s\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(profilePath());
        c.prepare(profilePath());
        host_.clearLog();
        (void)queued();

        DetectionRunner& r = make(needsProfile());
        ASSERT_TRUE(r.Start());
        std::string line = c.line;
        line.replace(line.find("%s"), 2, profilePath().string());
        EXPECT_EQ(host_.countLog(line), 1u) << host_.logText();

        pushTaps(30);
        ASSERT_TRUE(drained());
        r.Stop();
        EXPECT_EQ(queued() > 0, c.triggers);
        runner_.reset();
    }
}

TEST_F(Runner, NoRoamingFolderMeansNoLoadButStillStarts) {
    ::unsetenv("APPDATA");
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("HOME");
    DetectionRunner& r = make(needsProfile());
    EXPECT_TRUE(r.Start());
    EXPECT_EQ(host_.countLog("Tavrel detection: SHGetKnownFolderPath(FOLDERID_RoamingAppData) "
                             "failed (hr=0x"),
              1u);
    EXPECT_EQ(host_.countLog("no profile load attempted (detection inert)\n"), 1u);
    EXPECT_TRUE(r.IsRunning());
}

TEST_F(Runner, SilenceNeverTriggers) {
    writeProfile(profilePath());
    DetectionRunner& r = make(needsProfile());
    ASSERT_TRUE(r.Start());
    pushSilence(60);
    ASSERT_TRUE(drained());
    r.Stop();
    EXPECT_EQ(queued(), 0u);
    EXPECT_EQ(host_.countLog("Tavrel detection: thread exiting cleanly (triggers=0)\n"), 1u);
}

TEST_F(Runner, ReloadRunsOnTheDetectionThreadAndEnablesTriggers) {
    std::mutex m;
    std::optional<std::thread::id> reloadThread;
    host_.setLogObserver([&](const std::string& line) {
        if (line.find("reloaded training profile") != std::string::npos) {
            std::lock_guard lock(m);
            reloadThread = std::this_thread::get_id();
        }
    });

    std::filesystem::remove(profilePath());
    DetectionRunner& r = make(needsProfile());
    ASSERT_TRUE(r.Start());
    pushTaps(30);
    ASSERT_TRUE(drained());
    EXPECT_EQ(queued(), 0u) << "an untrained detector never triggers";

    // A failed reload keeps the (untrained) detector and is only logged.
    const auto bogus = env_.root() / "bogus.bin";
    writeGarbage(bogus);
    r.reloadTrainingDataAsync(bogus);
    ASSERT_TRUE(host_.waitForLog(
        "Tavrel detection: WARNING - reloadTrainingDataAsync loadTrainingData failed for " +
            bogus.string() + "; detector retains prior profile\n",
        kGenerous));

    // Without audio the reload is taken up by the 50 ms wake.
    writeProfile(profilePath());
    r.reloadTrainingDataAsync(profilePath());
    ASSERT_TRUE(host_.waitForLog("Tavrel detection: reloaded training profile from " +
                                     profilePath().string() + " (D-24 in-memory swap)\n",
                                 kGenerous));
    pushTaps(60);
    ASSERT_TRUE(host_.waitForLog("Tavrel detection: TapCommand pushed (n=1)\n", kGenerous));

    // A failed reload after a good one keeps the good profile in force.
    r.reloadTrainingDataAsync(bogus);
    ASSERT_TRUE(host_.waitForLog("detector retains prior profile", kGenerous));
    pushSilence(20);
    ASSERT_TRUE(drained());
    (void)queued();
    const std::size_t before = host_.countLog("TapCommand pushed");
    pushTaps(60);
    ASSERT_TRUE(waitFor([&] { return host_.countLog("TapCommand pushed") > before; }));

    r.Stop();
    const auto pub = published();
    ASSERT_FALSE(pub.empty());
    std::lock_guard lock(m);
    ASSERT_TRUE(reloadThread.has_value());
    EXPECT_EQ(*reloadThread, pub.front().thread);
    EXPECT_NE(*reloadThread, std::this_thread::get_id());
}

TEST_F(Runner, OnlyTheLastQueuedReloadIsLoaded) {
    const auto first = env_.root() / "first.bin";
    writeProfile(first);
    writeProfile(profilePath());
    DetectionRunner& r = make(needsProfile());
    // Queued before any thread runs: taken up by the first pass.
    r.reloadTrainingDataAsync(first);
    r.reloadTrainingDataAsync(profilePath());
    ASSERT_TRUE(r.Start());
    ASSERT_TRUE(
        host_.waitForLog("reloaded training profile from " + profilePath().string(), kGenerous));
    r.Stop();
    EXPECT_EQ(host_.countLog("reloaded training profile from"), 1u);
    EXPECT_EQ(host_.countLog(first.string()), 0u);
}

TEST_F(Runner, PauseDiscardsBlocksButStillReloads) {
    DetectionRunner& r = make(alwaysTriggers());
    ASSERT_TRUE(r.Start());
    ASSERT_TRUE(waitFor([&] { return !published().empty(); }));  // "idle"
    r.Pause();
    r.Pause();
    EXPECT_EQ(host_.countLog("Tavrel detection: paused\n"), 1u);

    // Give the thread a pass to see the flag, then feed: all discarded.
    std::this_thread::sleep_for(2 * tavrel::driver::kRunnerWakeInterval);
    const std::size_t publishedBefore = published().size();
    pushTaps(40);
    ASSERT_TRUE(drained());
    writeProfile(profilePath());
    r.reloadTrainingDataAsync(profilePath());
    ASSERT_TRUE(host_.waitForLog("reloaded training profile from", kGenerous));
    EXPECT_EQ(queued(), 0u);
    EXPECT_EQ(host_.countLog("TapCommand pushed"), 0u);
    EXPECT_EQ(published().size(), publishedBefore);

    r.Resume();
    r.Resume();
    EXPECT_EQ(host_.countLog("Tavrel detection: resumed\n"), 1u);
    pushTaps(60);
    ASSERT_TRUE(host_.waitForLog("TapCommand pushed (n=1)", kGenerous));
}

TEST_F(Runner, StandbyAndStopBeforeStartChangeNothing) {
    DetectionRunner& r = make(alwaysTriggers());
    r.Pause();
    r.Resume();
    r.Stop();
    EXPECT_FALSE(r.IsRunning());
    EXPECT_EQ(host_.countLog("Tavrel detection:"), 0u);
    runner_.reset();
    EXPECT_EQ(host_.countLog("Tavrel detection:"), 0u);
}

TEST_F(Runner, StartTwiceKeepsOneThreadAndRestartResetsTheCount) {
    DetectionRunner& r = make(alwaysTriggers());
    ASSERT_TRUE(r.Start());
    EXPECT_TRUE(r.Start());
    EXPECT_EQ(host_.countLog("Tavrel detection: Start called while already running\n"), 1u);
    EXPECT_EQ(host_.countLog("thread spawned"), 1u);
    pushTaps(60);
    ASSERT_TRUE(host_.waitForLog("TapCommand pushed (n=1)", kGenerous));
    r.Stop();
    EXPECT_FALSE(r.IsRunning());
    EXPECT_EQ(host_.countLog("Tavrel detection: thread joined cleanly\n"), 1u);

    // Paused when stopped: a new start runs unpaused with a fresh count.
    host_.clearLog();
    ASSERT_TRUE(r.Start());
    r.Pause();
    r.Stop();
    host_.clearLog();
    ASSERT_TRUE(r.Start());
    EXPECT_TRUE(r.IsRunning());
    pushTaps(60);
    ASSERT_TRUE(host_.waitForLog("TapCommand pushed (n=1)", kGenerous));
}

// The state machine's own "Tap fired after Nms" line shows the time the
// runner credited to the triggering block: Idle -> Detecting on one block,
// then the next block fires with its own duration.
TEST_F(Runner, BlockDurationsInWholeMilliseconds) {
    // A tap fires on the block after the one that confirmed it, so "fired
    // after" is that block's length, the fraction dropped. Without a rate the
    // runner takes the blocks as 48 kHz audio, as the provider does, and
    // says so.
    struct Case {
        std::uint32_t rate;
        std::size_t samples;
        const char* fired;
        std::uint32_t ratedAs;
    };
    const Case cases[] = {
        {48000, 480, "Tap fired after 10ms", 48000},
        {48000, 470, "Tap fired after 9ms", 48000},
        {44100, 441, "Tap fired after 10ms", 44100},
        {0, 480, "Tap fired after 10ms", 48000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fired);
        logs_.clear();
        host_.clearLog();
        // The blocks the last case left unread would be scored first, in
        // that case's length.
        ring_ = std::make_unique<AudioRing>();
        tapCursor_ = 0;
        DetectionRunner& r = make(alwaysTriggers(), c.rate);
        ASSERT_TRUE(r.Start());
        pushTaps(60, c.samples);
        ASSERT_TRUE(host_.waitForLog("TapCommand pushed (n=1)", kGenerous));
        r.Stop();
        EXPECT_EQ(host_.countLog("Tavrel detection: thread spawned (sampleRate=" +
                                 std::to_string(c.ratedAs) + ", fftSize=2048)\n"),
                  1u);
        EXPECT_EQ(
            host_.countLog(
                "Tavrel detection: WARNING - no sample rate given; blocks taken as 48000 Hz\n"),
            c.rate == 0 ? 1u : 0u);
        const auto texts = logs_.allTexts();
        ASSERT_FALSE(texts.empty());
        bool found = false;
        for (const std::string& t : texts) {
            if (t.rfind("Tap fired after", 0) == 0) {
                EXPECT_EQ(t, c.fired);
                found = true;
                break;
            }
        }
        EXPECT_TRUE(found);
        runner_.reset();
    }
}

TEST_F(Runner, SettingsSnapshotAppliedOnTheNextPass) {
    // Starts deaf (threshold above any confidence), then a new snapshot
    // makes every block count.
    DetectionConfig deaf = alwaysTriggers();
    deaf.threshold = 2.0f;
    DetectionRunner& r = make(deaf);
    ASSERT_TRUE(r.Start());
    pushTaps(60);
    ASSERT_TRUE(drained());
    EXPECT_EQ(host_.countLog("TapCommand pushed"), 0u);

    auto next = std::make_shared<const DetectionConfig>(alwaysTriggers());
    r.SetConfig(next);
    EXPECT_EQ(r.GetConfig(), next);
    r.SetConfig(nullptr);
    EXPECT_EQ(r.GetConfig(), next);
    // A pass already under way finishes with the old settings, so keep
    // feeding; a pass ends once it has emptied the ring, so each round waits
    // for that (fed faster than a slow build's runner drains, one pass could
    // last for ever).
    ASSERT_TRUE(waitFor([&] {
        pushTaps(30);
        return drained() && host_.countLog("TapCommand pushed (n=1)") == 1;
    }));
}

TEST_F(Runner, TrainingFlagWithoutSessionDropsBlocks) {
    provider_.trainingActiveFlag().store(true);
    DetectionRunner& r = make(alwaysTriggers(), 48000, &provider_);
    ASSERT_TRUE(r.Start());
    pushTaps(40);
    ASSERT_TRUE(drained());
    std::this_thread::sleep_for(2 * tavrel::driver::kRunnerWakeInterval);
    EXPECT_EQ(host_.countLog("TapCommand pushed"), 0u);
    const auto pub = published();
    ASSERT_EQ(pub.size(), 1u) << "the state does not move while training";
    EXPECT_EQ(pub[0].text, "idle");

    // Training over: the same audio reaches the detector again.
    provider_.trainingActiveFlag().store(false);
    pushTaps(60);
    ASSERT_TRUE(host_.waitForLog("TapCommand pushed (n=1)", kGenerous));
}

TEST_F(Runner, TrainingSessionReceivesEveryBlockAndComputesByItself) {
    ASSERT_TRUE(provider_.startTrainingSession(48000, tavrel::driver::kDetectionFftSize));
    std::shared_ptr<TrainingSession> session = provider_.trainingSession();
    ASSERT_TRUE(session);
    ASSERT_TRUE(provider_.trainingActiveFlag().load());

    DetectionRunner& r = make(alwaysTriggers(), 48000, &provider_);
    ASSERT_TRUE(r.Start());
    for (int i = 0; i < 1000 && session->state() == TrainingState::Collecting; ++i) {
        pushTaps(1);
    }
    ASSERT_TRUE(drained());
    ASSERT_TRUE(waitFor([&] { return session->state() == TrainingState::Ready; }))
        << static_cast<int>(session->state());
    EXPECT_GE(session->samplesCollected(), tavrel::driver::kTrainingTargetSamples);
    EXPECT_EQ(host_.countLog("TapCommand pushed"), 0u);

    // The provider drops its session while the thread may be feeding it: the
    // runner's own reference keeps it alive; further blocks are dropped.
    // The flag is left set so the runner keeps looking for a session.
    provider_.resetTrainingSession();
    provider_.trainingActiveFlag().store(true);
    std::weak_ptr<TrainingSession> weak = session;
    session.reset();
    pushTaps(20);
    ASSERT_TRUE(drained());
    r.Stop();
    runner_.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(host_.countLog("TapCommand pushed"), 0u);
}

}  // namespace
