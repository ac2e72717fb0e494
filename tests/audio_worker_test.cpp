// The audio worker against the simulated Core Audio endpoints: endpoint
// choice, the capture callback's push / wake / level, early exits, stop and
// restart, device loss, and the two hand-overs the owner relies on
// (ListDevices against the capture's lifetime, SetDetectionRunner against a
// running callback).
#include "driver/audio_worker.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <windows.h>
#include <audioclient.h>
#include <mmdeviceapi.h>
#include <openvr_driver.h>

#include "driver/audio_ring.h"
#include "driver/detection_runner.h"
#include "driver/tap_command_queue.h"
#include "host/substitute_host.h"
#include "tavrel/platform_testing.h"
#include "tavrel/simulated_audio.h"
#include "tests/support/tap_profile.h"
#include "tests/support/taps.h"
#include "tests/support/test_env.h"
#include "tests/support/wait.h"

namespace tavrel::driver {
// Calls the capture callback as the capture thread would, on the worker's own
// State and ring.
class AudioWorkerTestPeer {
  public:
    // Wraps the worker's state_ in a weak_ptr, the handle type onAudioBlock takes, and passes the
    // worker's own ring, so a test can run the capture callback on its own thread without any
    // running capture.
    static void deliver(AudioWorker& w, const float* samples, std::size_t count) {
        AudioWorker::onAudioBlock(std::weak_ptr<AudioWorker::State>(w.state_), &w.ring_, samples,
                                  count);
    }
    // Counts every callback call, empty packets included: two deliveries, one of them zero samples
    // long, read 2.
    static std::uint32_t callbackCount(AudioWorker& w) { return w.state_->callbackCount.load(); }
};
}  // namespace tavrel::driver

namespace {

namespace sa = tavrel::platform::testing::audio;
using namespace std::chrono_literals;
using tavrel::driver::AudioRing;
using tavrel::driver::AudioWorker;
using tavrel::driver::AudioWorkerTestPeer;
using tavrel::driver::DetectionConfig;
using tavrel::driver::DetectionRunner;
using tavrel::driver::kBlockSamples;
using tavrel::driver::kRingBlocks;
using tavrel::driver::TapCommandQueue;

using tavrel::testing::kGenerous;
using tavrel::testing::waitFor;

// The id is what the simulator and isStreaming key on; the friendly name is what endpoint choice
// reads, where a name containing "Beyond" counts.
struct Mic {
    std::wstring id;
    std::wstring name;
};

// Each test starts from an empty simulated device list and a fresh driver context whose log is
// host_, and ends with COM checked for balance.
class Worker : public ::testing::Test {
  protected:
    // Binding host_ as the driver context is what sends the worker's log lines into host_, where
    // every test counts them.
    void SetUp() override {
        sa::reset();
        ASSERT_EQ(vr::InitServerDriverContext(&host_), vr::VRInitError_None);
    }
    // The worker goes first, so its thread has joined and released its COM objects before the
    // counters are read; clearFaults drops any injected failure a test left pending so it cannot
    // hit the next test.
    void TearDown() override {
        worker_.reset();
        sa::reset();
        tavrel::platform::testing::clearFaults();
        // Every successful CoInitializeEx of the worker thread was balanced
        // and every COM object released.
        EXPECT_EQ(sa::mtaThreadCount(), 0);
        EXPECT_EQ(sa::liveComObjects(), 0);
        vr::CleanupDriverContext();
    }

    // An ASSERT here only returns from this helper, so a failed endpoint add does not by itself
    // stop the calling test. An empty defaultId leaves the simulator with no default endpoint,
    // which the "neither: the first" case relies on.
    static void addMics(const std::vector<Mic>& mics, const std::wstring& defaultId = {},
                        const std::vector<BYTE>& format = sa::floatMixFormat(48000, 1)) {
        for (const Mic& m : mics) {
            ASSERT_TRUE(sa::addEndpoint({.id = m.id, .friendlyName = m.name, .mixFormat = format}));
        }
        if (!defaultId.empty()) {
            ASSERT_TRUE(sa::setDefaultEndpoint(defaultId));
        }
    }
    // The new worker is built before the old one is destroyed, so loops that make several workers
    // reset worker_ first.
    AudioWorker& make() {
        worker_ = std::make_unique<AudioWorker>();
        return *worker_;
    }
    // Starts the worker and waits until it captures.
    void startCapturing() {
        ASSERT_TRUE(worker_->Start());
        // A sample rate of 0 means no capture yet (the early-exit cases read 0), so a nonzero rate
        // is the sign the stream is running.
        ASSERT_TRUE(waitFor([&] { return worker_->GetSampleRate() != 0; })) << host_.logText();
    }
    // One packet through the simulated endpoint, waited for until it is in the ring.
    void feed(const std::wstring& id, const std::vector<float>& mono) {
        // writeIndex plus drops grows by one for every block the callback offers, accepted or
        // refused, so the wait ends even when the ring is full. Example: 3 written and 0 dropped
        // gives 3 before, and one 480-sample packet makes it 4.
        const std::uint64_t before = worker_->ring()->writeIndex.load() + worker_->ring()->drops();
        ASSERT_TRUE(sa::queueSamples(id, mono));
        ASSERT_TRUE(waitFor([&] {
            return worker_->ring()->writeIndex.load() + worker_->ring()->drops() > before;
        }));
    }
    // Drains the ring and returns each block's sample count in pop order.
    std::vector<std::size_t> popLengths() {
        std::vector<std::size_t> lengths;
        std::array<float, kBlockSamples> out{};
        std::size_t n = 0;
        while (worker_->ring()->tryPop(out.data(), &n)) {
            lengths.push_back(n);
        }
        return lengths;
    }

    // Declared before worker_, so it outlives the worker; the runner test writes its tap profile
    // under its user directory.
    tavrel::testing::TempEnv env_;
    tavrel::host::SubstituteHost host_;
    std::unique_ptr<AudioWorker> worker_;
};

// The table encodes the choice: the first endpoint whose name contains "Beyond" (case-sensitive)
// wins over the default, otherwise the default, otherwise index 0; the logged flags describe the
// chosen endpoint.
TEST_F(Worker, EndpointChoice) {
    struct Case {
        const char* name;
        std::vector<Mic> mics;
        std::wstring defaultId;
        std::wstring chosen;
        const char* line;
    };
    const Case cases[] = {
        {"Beyond beats the default",
         {{L"d", L"Desk Mic"}, {L"b", L"Beyond Mic"}},
         L"d",
         L"b",
         "index=1 of 2 (isDefault=0, beyond=1)"},
        {"first Beyond of several",
         {{L"x", L"X"}, {L"b1", L"The Beyond"}, {L"b2", L"Beyond 2"}},
         L"b2",
         L"b1",
         "index=1 of 3 (isDefault=0, beyond=1)"},
        {"default without Beyond",
         {{L"a", L"A"}, {L"b", L"B"}, {L"c", L"C"}},
         L"b",
         L"b",
         "index=1 of 3 (isDefault=1, beyond=0)"},
        {"lower case does not count",
         {{L"l", L"beyond mic"}, {L"u", L"USB"}},
         L"u",
         L"u",
         "index=1 of 2 (isDefault=1, beyond=0)"},
        {"neither: the first",
         {{L"a", L"A"}, {L"b", L"B"}},
         L"",
         L"a",
         "index=0 of 2 (isDefault=0, beyond=0)"},
        {"a default Beyond",
         {{L"b", L"Beyond"}},
         L"b",
         L"b",
         "index=0 of 1 (isDefault=1, beyond=1)"},
    };
    // Each case resets the simulator and the log so the count of one selection line sees only this
    // case's worker.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sa::reset();
        host_.clearLog();
        addMics(c.mics, c.defaultId);
        make();
        startCapturing();
        EXPECT_EQ(
            host_.countLog(std::string("Tavrel: audio worker selected device ") + c.line + "\n"),
            1u)
            << host_.logText();
        EXPECT_TRUE(sa::isStreaming(c.chosen));
        // Destroying the worker alone must stop the chosen stream.
        worker_.reset();
        EXPECT_FALSE(sa::isStreaming(c.chosen));
    }
}

TEST_F(Worker, CaptureStartLogsAndPublishesRate) {
    // The endpoint's mix format is 44.1 kHz stereo, yet the expected capture line reports
    // channels=1.
    addMics({{L"m", L"Mic"}}, L"m", sa::floatMixFormat(44100, 2));
    make();
    EXPECT_EQ(host_.countLog("Tavrel: AudioWorker created\n"), 1u);
    startCapturing();
    EXPECT_EQ(worker_->GetSampleRate(), 44100u);
    EXPECT_EQ(host_.countLog("Tavrel: AudioWorker thread spawned\n"), 1u);
    EXPECT_EQ(host_.countLog("Tavrel: audio worker thread COM apartment = MTA (hr=0x00000000)\n"),
              1u);
    // The rate is published just before this line is written.
    EXPECT_TRUE(waitFor([&] {
        return host_.countLog(
                   "Tavrel: audio worker capture started (sampleRate=44100, channels=1)\n") == 1u;
    })) << host_.logText();
    worker_->Stop();
    EXPECT_EQ(host_.countLog("Tavrel: audio worker thread exiting cleanly\n"), 1u);
    EXPECT_EQ(host_.countLog("Tavrel: AudioWorker thread joined cleanly\n"), 1u);
    // The owner's join line is the last, so the thread's exit line must sit right before it, after
    // the capture and COM teardown.
    const auto lines = host_.logLines();
    // The capture is gone and COM left before the thread says it exits.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "Tavrel: audio worker thread exiting cleanly\n");
}

TEST_F(Worker, PacketsBecomeBlocksAndLevel) {
    addMics({{L"m", L"Mic"}}, L"m");
    make();
    startCapturing();

    // One 480-sample packet at 0.5 gives one 480-sample block and a level of exactly 0.5.
    feed(L"m", std::vector<float>(480, 0.5f));
    // The level is published after the push.
    EXPECT_TRUE(waitFor([&] { return worker_->GetRms() == 0.5f; }));
    EXPECT_EQ(popLengths(), (std::vector<std::size_t>{480}));

    // A 10 ms packet at 96 kHz: two whole blocks, nothing cut.
    std::vector<float> big(960, 0.0f);
    for (std::size_t i = 0; i < big.size(); ++i) {
        // Both halves have the same square, so the packet's level is 0.25 although the second
        // block is negative.
        big[i] = i < 480 ? 0.25f : -0.25f;
    }
    feed(L"m", big);
    // One block from the first packet plus two from this one.
    ASSERT_TRUE(waitFor([&] { return worker_->ring()->writeIndex.load() == 3; }));
    EXPECT_TRUE(waitFor([&] { return worker_->GetRms() == 0.25f; }));
    std::array<float, kBlockSamples> out{};
    std::size_t n = 0;
    ASSERT_TRUE(worker_->ring()->tryPop(out.data(), &n));
    EXPECT_EQ(n, 480u);
    EXPECT_FLOAT_EQ(out[479], 0.25f);
    ASSERT_TRUE(worker_->ring()->tryPop(out.data(), &n));
    EXPECT_EQ(n, 480u);
    EXPECT_FLOAT_EQ(out[0], -0.25f);
    EXPECT_EQ(worker_->ring()->drops(), 0u);
}

// Packets longer than a block are cut into 480-sample blocks with the remainder last: 1000 gives
// 480, 480 and 40. The level is taken over all 1000 samples at once: the squares of 0 to 999 sum
// to 332,833,500, so the RMS is sqrt(332,833.5), about 576.9.
TEST_F(Worker, CallbackSplitsLongPacketsAndAveragesEverySample) {
    AudioWorker& w = make();
    std::vector<float> packet(1000, 0.0f);
    for (std::size_t i = 0; i < packet.size(); ++i) {
        packet[i] = static_cast<float>(i);
    }
    AudioWorkerTestPeer::deliver(w, packet.data(), packet.size());
    double sum = 0.0;
    for (float s : packet) {
        sum += static_cast<double>(s) * s;
    }
    EXPECT_FLOAT_EQ(w.GetRms(), static_cast<float>(std::sqrt(sum / 1000.0)));

    std::array<float, kBlockSamples> out{};
    std::size_t n = 0;
    const std::size_t wantLengths[] = {480, 480, 40};
    // Runs on across blocks, so a lost, repeated or reordered sample at a block boundary shows.
    float next = 0.0f;
    for (std::size_t want : wantLengths) {
        ASSERT_TRUE(w.ring()->tryPop(out.data(), &n));
        ASSERT_EQ(n, want);
        for (std::size_t k = 0; k < n; ++k) {
            ASSERT_EQ(out[k], next++);
        }
    }
    EXPECT_FALSE(w.ring()->hasData());
}

// An empty packet sets the level to 0 instead of keeping the last one, and still pushes a
// zero-length block behind the 4-sample one.
TEST_F(Worker, ZeroSamplePacketPublishesEmptyBlockAndZeroLevel) {
    AudioWorker& w = make();
    const float loud[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    AudioWorkerTestPeer::deliver(w, loud, 4);
    EXPECT_FLOAT_EQ(w.GetRms(), 1.0f);
    AudioWorkerTestPeer::deliver(w, nullptr, 0);
    EXPECT_EQ(w.GetRms(), 0.0f);
    std::array<float, kBlockSamples> out{};
    std::size_t n = 0;
    ASSERT_TRUE(w.ring()->tryPop(out.data(), &n));
    ASSERT_TRUE(w.ring()->tryPop(out.data(), &n));
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(AudioWorkerTestPeer::callbackCount(w), 2u);
}

// The ring takes kRingBlocks blocks; each of the next 250 is refused, and a line is logged at
// drops 100 and 200 only.
TEST_F(Worker, OverflowLoggedAtEveryHundredthDrop) {
    AudioWorker& w = make();
    const float s[10] = {};
    for (std::size_t i = 0; i < kRingBlocks; ++i) {
        AudioWorkerTestPeer::deliver(w, s, 10);
    }
    EXPECT_EQ(host_.countLog("ring overflow"), 0u);
    for (int i = 0; i < 250; ++i) {
        AudioWorkerTestPeer::deliver(w, s, 10);
        if (i == 98) {
            // At i == 98, 99 drops have been counted, one short of the first line.
            EXPECT_EQ(host_.countLog("ring overflow"), 0u);
        }
    }
    EXPECT_EQ(w.ring()->drops(), 250u);
    EXPECT_EQ(host_.countLog("ring overflow"), 2u);
    EXPECT_EQ(host_.countLog("Tavrel detection: ring overflow drops=100\n"), 1u);
    EXPECT_EQ(host_.countLog("Tavrel detection: ring overflow drops=200\n"), 1u);
    // The level is still published while blocks are refused.
    const float loud[2] = {0.5f, 0.5f};
    // Refused blocks do not stop the level from being published.
    AudioWorkerTestPeer::deliver(w, loud, 2);
    EXPECT_FLOAT_EQ(w.GetRms(), 0.5f);
}

// Each case makes the worker thread give up at one step; the thread still exits, Stop still joins
// it, no clean-exit line is written, the sample rate stays 0 and no MTA is left entered, even
// where CoInitializeEx failed.
TEST_F(Worker, EarlyExits) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string line;
    };
    const Case cases[] = {
        {"no endpoint", [] {},
         "Tavrel: audio worker enumerateDevices returned 0 capture endpoints - bailing out\n"},
        {"selection fails",
         [] {
             addMics({{L"a", L"A"}, {L"b", L"B"}}, L"b");
             // The default b is index 1, so the failed GetDevice shows up with that index.
             sa::failNext("IMMDeviceEnumerator::GetDevice", E_FAIL);
         },
         "Tavrel: audio worker selectDeviceById failed for device index 1 - bailing out\n"},
        {"stream cannot start",
         [] {
             addMics({{L"a", L"A"}});
             sa::failNext("IAudioClient::Initialize", E_FAIL);
         },
         "Tavrel: audio worker capture_->startCapture() failed - bailing out\n"},
        {"COM refuses",
         [] {
             addMics({{L"a", L"A"}});
             sa::failNext("CoInitializeEx", E_FAIL);
         },
         "Tavrel: audio worker CoInitializeEx failed hr=0x80004005\n"},
        {"other apartment",
         [] {
             addMics({{L"a", L"A"}});
             // RPC_E_CHANGED_MODE has its own message, apart from the generic CoInitializeEx
             // failure.
             sa::failNext("CoInitializeEx", RPC_E_CHANGED_MODE);
         },
         "Tavrel: audio worker thread already in another COM apartment (RPC_E_CHANGED_MODE = "
         "0x80010106) — bailing out\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sa::reset();
        host_.clearLog();
        c.arrange();
        AudioWorker& w = make();
        ASSERT_TRUE(w.Start());
        // The thread works asynchronously, so the line is waited for; the ListDevices wait that
        // follows covers the capture being destroyed just after it.
        ASSERT_TRUE(host_.waitForLog(c.line, kGenerous)) << host_.logText();
        // The capture is destroyed right after the line.
        EXPECT_TRUE(waitFor([&] { return w.ListDevices().empty(); }));
        EXPECT_EQ(w.GetSampleRate(), 0u);
        w.Stop();
        EXPECT_EQ(host_.countLog("Tavrel: AudioWorker thread joined cleanly\n"), 1u);
        EXPECT_EQ(host_.countLog("exiting cleanly"), 0u);
        EXPECT_EQ(sa::mtaThreadCount(), 0);
        // The callback was never installed or is deactivated: nothing is taken.
        const float s[4] = {1, 1, 1, 1};
        AudioWorkerTestPeer::deliver(w, s, 4);
        EXPECT_FALSE(w.ring()->hasData());
        worker_.reset();
    }
}

// Stop before any Start only clears a flag: no thread, no join line. A second Start while running
// returns true, logs once and spawns no second thread. After Stop the last rate and level stay
// readable and late callbacks are ignored; a new Start clears rate and level, but the ring keeps
// its indexes.
TEST_F(Worker, StopKeepsLastValuesIgnoresLateCallbacksAndStartResets) {
    addMics({{L"m", L"Mic"}}, L"m");
    AudioWorker& w = make();
    w.Stop();  // never started: only clears the flag
    EXPECT_EQ(host_.countLog("joined"), 0u);

    startCapturing();
    EXPECT_TRUE(w.Start());
    EXPECT_EQ(host_.countLog("Tavrel: AudioWorker::Start called while already running\n"), 1u);
    EXPECT_EQ(host_.countLog("thread spawned"), 1u);
    feed(L"m", std::vector<float>(480, 0.5f));
    w.Stop();
    EXPECT_FALSE(sa::isStreaming(L"m"));
    EXPECT_EQ(w.GetSampleRate(), 48000u);
    EXPECT_FLOAT_EQ(w.GetRms(), 0.5f);

    const std::uint64_t written = w.ring()->writeIndex.load();
    const float s[4] = {0.1f, 0.1f, 0.1f, 0.1f};
    AudioWorkerTestPeer::deliver(w, s, 4);
    EXPECT_EQ(w.ring()->writeIndex.load(), written);
    EXPECT_FLOAT_EQ(w.GetRms(), 0.5f);

    // A restart that cannot capture shows the reset values; the ring keeps counting.
    sa::reset();
    ASSERT_TRUE(w.Start());
    ASSERT_TRUE(host_.waitForLog("returned 0 capture endpoints", kGenerous));
    EXPECT_EQ(w.GetSampleRate(), 0u);
    EXPECT_EQ(w.GetRms(), 0.0f);
    w.Stop();
    addMics({{L"m", L"Mic"}}, L"m");
    startCapturing();
    feed(L"m", std::vector<float>(100, 0.2f));
    // The ring's count carries on across restarts, one past the value before the first Stop.
    EXPECT_EQ(w.ring()->writeIndex.load(), written + 1);
}

TEST_F(Worker, DeviceLossStopsCaptureUntilRestart) {
    addMics({{L"m", L"Mic"}}, L"m");
    AudioWorker& w = make();
    startCapturing();
    feed(L"m", std::vector<float>(480, 0.5f));
    ASSERT_TRUE(waitFor([&] { return w.GetRms() == 0.5f; }));
    ASSERT_TRUE(sa::invalidateEndpoint(L"m"));
    // Either the stream has stopped or the simulator has drained its queue; the sleep then lets
    // the worker finish reacting to the loss.
    ASSERT_TRUE(waitFor([] { return !sa::isStreaming(L"m") || sa::pendingPackets(L"m") == 0; }));
    std::this_thread::sleep_for(50ms);
    const std::uint64_t written = w.ring()->writeIndex.load();
    // This packet is queued after the loss and must not reach the ring or change the level.
    sa::queueSamples(L"m", std::vector<float>(480, 0.9f));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(w.ring()->writeIndex.load(), written);
    EXPECT_FLOAT_EQ(w.GetRms(), 0.5f);

    // A new capture captures again (the packet left queued may come first).
    w.Stop();
    startCapturing();
    // The 0.9 packet left queued may be delivered first, so the level is waited on rather than
    // read once.
    ASSERT_TRUE(sa::queueSamples(L"m", std::vector<float>(480, 0.75f)));
    EXPECT_TRUE(waitFor([&] { return w.GetRms() == 0.75f; }));
}

// Listing needs a live capture: it is empty before Start and after Stop, and while capturing it
// lists every endpoint in order with the default flagged.
TEST_F(Worker, ListDevicesOnlyWhileTheCaptureExists) {
    addMics({{L"a", L"A"}, {L"b", L"Beyond"}}, L"a");
    AudioWorker& w = make();
    EXPECT_TRUE(w.ListDevices().empty());
    startCapturing();
    const auto devices = w.ListDevices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].id, L"a");
    EXPECT_TRUE(devices[0].isDefault);
    EXPECT_EQ(devices[1].name, L"Beyond");
    w.Stop();
    EXPECT_TRUE(w.ListDevices().empty());
}

// HTTP threads list devices while the owner starts and stops the worker:
// the listing never meets a capture being created or destroyed (ASan and
// TSan runs check what this cannot see).
TEST_F(Worker, ListDevicesRacesNothing) {
    addMics({{L"a", L"A"}, {L"b", L"B"}}, L"a");
    AudioWorker& w = make();
    std::atomic<bool> done{false};
    std::atomic<int> nonEmpty{0};
    std::thread lister([&] {
        while (!done.load()) {
            const auto d = w.ListDevices();
            if (!d.empty()) {
                EXPECT_EQ(d.size(), 2u);
                nonEmpty.fetch_add(1);
            }
        }
    });
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(w.Start());
        // Only even rounds wait for capture; odd rounds stop a worker that may still be starting
        // up, which is the overlap the lister must survive.
        if (i % 2 == 0) {
            ASSERT_TRUE(waitFor([&] { return w.GetSampleRate() != 0; }));
        }
        w.Stop();
    }
    done.store(true);
    lister.join();
    // At least one listing met a live capture, so the race was actually exercised.
    EXPECT_GT(nonEmpty.load(), 0);
}

// The capture thread keeps delivering while the owner registers and
// unregisters runners and destroys each one right after unregistering it,
// as Cleanup does: no callback may still notify a destroyed runner.
TEST_F(Worker, UnregisteredRunnerIsNeverTouchedAgain) {
    // The runners are never started, so this thread's pops are the only consumer of the ring.
    AudioWorker& w = make();
    std::atomic<bool> done{false};
    std::thread capture([&] {
        std::array<float, 48> s{};
        std::array<float, kBlockSamples> out{};
        std::size_t n = 0;
        while (!done.load()) {
            AudioWorkerTestPeer::deliver(w, s.data(), s.size());
            // Stand in for the consumer so the ring never fills.
            (void)w.ring()->tryPop(out.data(), &n);
        }
    });
    TapCommandQueue queue;
    for (int i = 0; i < 200; ++i) {
        auto runner = std::make_unique<DetectionRunner>(w.ring(), &queue, 48000, DetectionConfig{},
                                                        nullptr, nullptr);
        w.SetDetectionRunner(runner.get());
        std::this_thread::yield();
        w.SetDetectionRunner(nullptr);
        // The runner is destroyed at once, so any callback still holding the old pointer would
        // touch freed memory.
        runner.reset();
    }
    done.store(true);
    capture.join();

    // Built with the same %p formatting the worker uses, so the count does not depend on how the C
    // library prints a null pointer.
    char expected[64];
    std::snprintf(expected, sizeof expected, "Tavrel: AudioWorker SetDetectionRunner=%p\n",
                  static_cast<void*>(nullptr));
    EXPECT_EQ(host_.countLog(expected), 200u);
}

// Registered runner: each captured packet wakes it and its detection thread
// consumes the ring, and a tap the microphone hears becomes a command.
TEST_F(Worker, RegisteredRunnerConsumesCapturedAudio) {
    // Written into the temporary user directory before the runner is created.
    ASSERT_TRUE(tavrel::testing::writeTapProfile(env_.userDir() / "training_data.bin"));
    addMics({{L"m", L"Mic"}}, L"m");
    AudioWorker& w = make();
    startCapturing();
    TapCommandQueue queue;
    DetectionConfig taps;
    taps.cooldownMs = 1;
    // Made after startCapturing, so the rate it is given is the capture's nonzero rate.
    DetectionRunner runner(w.ring(), &queue, w.GetSampleRate(), taps, nullptr, nullptr);
    ASSERT_TRUE(runner.Start());
    w.SetDetectionRunner(&runner);
    // Unregistered before the runner goes, even when an assertion ends the test early.
    struct Unregister {
        AudioWorker& w;
        ~Unregister() { w.SetDetectionRunner(nullptr); }
    } unregister{w};
    // Room noise with a tap 250 ms in; each packet is consumed before the
    // next, so the ring never refuses one.
    tavrel::testing::TrackBlocks mic(tavrel::testing::tapTrack(0.5f, 1000.0f, {}));
    // Fifty packets of the track; each must be fully consumed by the runner's thread before the
    // next is fed.
    for (int i = 0; i < 50; ++i) {
        feed(L"m", mic.next());
        ASSERT_TRUE(waitFor([&] { return !w.ring()->hasData(); }));
    }
    // The first command pushed is n=1; the queue then holds it for tryPop.
    EXPECT_TRUE(host_.waitForLog("Tavrel detection: TapCommand pushed (n=1)\n", kGenerous));
    EXPECT_TRUE(waitFor([&] { return !w.ring()->hasData(); }));
    EXPECT_TRUE(queue.tryPop().has_value());
}

}  // namespace
