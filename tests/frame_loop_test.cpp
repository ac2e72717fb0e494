/*
 * Exercises the device provider's frame loop against a substitute host, on a clock that moves only
 * when a test advances it. Each test queues tap commands through the test-access hooks, calls
 * RunFrame, and reads back what the host recorded: component creations, boolean updates with their
 * values, and log lines. The fixture installs the clock before Init, so every deadline the
 * provider computes is measured on that fake time. The cases cover a 150 ms press per tap, a 5000
 * ms hold limit, a queue that keeps eight of nine pushes, waiting for and recreating the headset
 * container, and the release sent by Cleanup.
 */
#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "driver/device_provider.h"
#include "driver/input_error_name.h"
#include "driver/tap_command_queue.h"
#include "host/substitute_host.h"
#include "host/provider_access.h"
#include "tests/support/test_env.h"

namespace {

using namespace std::chrono_literals;
using tavrel::driver::ClickState;
using tavrel::driver::DeviceProvider;
using tavrel::driver::DeviceProviderTestAccess;
using tavrel::driver::TapCommand;
using tavrel::driver::TapCommandQueue;
using tavrel::host::SubstituteHost;

// A nonzero handle that setHmdContainer offers as the headset container; the tests pass 0 instead
// to take the container away.
constexpr vr::PropertyContainerHandle_t kContainer = 0x2a;

class FrameLoop : public ::testing::Test {
  protected:
    // The clock is replaced before Init so the provider never reads real time; an ASSERT failing
    // inside SetUp keeps the test body from running against a provider whose Init failed.
    void SetUp() override {
        // The frame loop runs on this clock; time passes only when a test says so.
        DeviceProviderTestAccess::setClock(provider_, [this] { return now_; });
        ASSERT_EQ(provider_.Init(&host_), vr::VRInitError_None);
    }

    // Pushes straight onto the provider's queue and ignores push's result, which the queue test
    // below shows is true on a ninth pending push.
    void tap(int n = 1) {
        for (int i = 0; i < n; ++i) {
            DeviceProviderTestAccess::queue(provider_)->push(TapCommand{});
        }
    }
    void frame() { provider_.RunFrame(); }
    // Moves only the fake clock; a deadline that has passed takes effect at the next frame().
    void advance(std::chrono::milliseconds d) { now_ += d; }
    // The values sent so far, oldest first.
    std::vector<bool> sent() const {
        std::vector<bool> values;
        for (const auto& u : host_.updates()) {
            values.push_back(u.value);
        }
        return values;
    }
    ClickState state() const { return DeviceProviderTestAccess::clickState(provider_); }
    // Frames every 10 ms for `spanMs`, with a tap before the frame at every
    // multiple of `tapEveryMs` up to `tapsUntilMs`; each update sent, with its
    // time in ms from the start.
    std::vector<std::pair<int, bool>> run(int spanMs, int tapEveryMs,
                                          int tapsUntilMs = std::numeric_limits<int>::max()) {
        std::vector<std::pair<int, bool>> seen;
        for (int ms = 0; ms < spanMs; ms += 10) {
            // The tap check is inclusive of tapsUntilMs and lands only on 10 ms frame times; for
            // example, run(300, 100) taps before the frames at 0, 100 and 200 ms.
            if (ms % tapEveryMs == 0 && ms <= tapsUntilMs) {
                tap();
            }
            // Only updates appended by this frame are recorded, each tagged with the frame's time,
            // so a release sent in the frame at 5000 ms appears as {5000, false}.
            const std::size_t before = host_.updates().size();
            frame();
            const auto u = host_.updates();
            for (std::size_t i = before; i < u.size(); ++i) {
                seen.emplace_back(ms, u[i].value);
            }
            advance(10ms);
        }
        return seen;
    }

    tavrel::testing::TempEnv env_;
    SubstituteHost host_;
    // Starts one hour after the clock's epoch; advance() is the only thing that changes it.
    std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
    // Declared last, so it is destroyed before host_ and env_, which it was initialised against.
    DeviceProvider provider_;
};

// Three frames log the banner once; after Cleanup and a second Init the next frame logs it again,
// so the once-only flag is per Init.
TEST_F(FrameLoop, BannerOncePerInit) {
    host_.setHmdContainer(kContainer);
    for (int i = 0; i < 3; ++i) {
        provider_.RunFrame();
    }
    EXPECT_EQ(host_.countLog("RunFrame starting"), 1u);
    EXPECT_EQ(host_.countLog("Tavrel driver v0.0.0 built "), 1u);
    provider_.Cleanup();
    ASSERT_EQ(provider_.Init(&host_), vr::VRInitError_None);
    provider_.RunFrame();
    EXPECT_EQ(host_.countLog("RunFrame starting"), 2u);
}

// Without a container, frames create nothing and the wait is logged once; a deactivation of device
// 0 makes it log once more.
TEST_F(FrameLoop, WaitsForTheHeadsetContainerLoggingOnce) {
    for (int i = 0; i < 5; ++i) {
        provider_.RunFrame();
    }
    EXPECT_EQ(host_.countLog("Tavrel: awaiting HMD container\n"), 1u);
    EXPECT_TRUE(host_.creates().empty());

    host_.setHmdContainer(kContainer);
    provider_.RunFrame();
    ASSERT_EQ(host_.creates().size(), 1u);
    EXPECT_EQ(host_.creates()[0].path, "/input/system/click");
    EXPECT_EQ(host_.creates()[0].container, kContainer);
    EXPECT_EQ(host_.countLog("Tavrel: /input/system/click created (handle=1)\n"), 1u);
    EXPECT_EQ(state(), ClickState::Valid);

    // After a deactivation the wait is logged once more.
    host_.setHmdContainer(0);
    host_.pushEvent(vr::VREvent_TrackedDeviceDeactivated, 0);
    provider_.RunFrame();
    provider_.RunFrame();
    EXPECT_EQ(host_.countLog("Tavrel: HMD deactivated, handle invalidated\n"), 1u);
    EXPECT_EQ(host_.countLog("Tavrel: awaiting HMD container\n"), 2u);
    EXPECT_EQ(state(), ClickState::Invalidated);
}

TEST_F(FrameLoop, TapPressesAndReleasesAfter150ms) {
    host_.setHmdContainer(kContainer);
    frame();
    tap();
    frame();
    ASSERT_EQ(host_.updates().size(), 1u);
    EXPECT_TRUE(host_.updates()[0].value);
    EXPECT_EQ(host_.countLog("Tavrel: UpdateBooleanComponent(down) OK (handle=1)\n"), 1u);
    // The release is due 150 ms after the tap and goes out on the first frame at or past that
    // time: 149 ms sends nothing, 150 ms sends false.
    advance(149ms);
    frame();  // just before the deadline: nothing
    EXPECT_EQ(host_.updates().size(), 1u);

    advance(1ms);
    frame();
    EXPECT_EQ(sent(), (std::vector<bool>{true, false}));
    EXPECT_EQ(host_.countLog("Tavrel: UpdateBooleanComponent(up) OK (handle=1)\n"), 1u);

    // A release with nothing pressed sends nothing.
    advance(1s);
    frame();
    EXPECT_EQ(host_.updates().size(), 2u);
}

// A standalone queue shows the bound: eight pushes return false, the ninth returns true, and eight
// entries drain.
TEST_F(FrameLoop, NineTapsInOneFrameGiveOnePressAndTheOldestIsDropped) {
    TapCommandQueue queue;
    for (int i = 0; i < 8; ++i) {
        EXPECT_FALSE(queue.push(TapCommand{}));
    }
    EXPECT_TRUE(queue.push(TapCommand{}));
    int drained = 0;
    while (queue.tryPop()) {
        ++drained;
    }
    EXPECT_EQ(drained, 8);

    host_.setHmdContainer(kContainer);
    frame();
    TapCommandQueue* pending = DeviceProviderTestAccess::queue(provider_);
    for (int i = 0; i < 8; ++i) {
        EXPECT_FALSE(pending->push(TapCommand{}));
    }
    EXPECT_TRUE(pending->push(TapCommand{}));
    EXPECT_EQ(pending->size(), 8u);
    // All eight pending taps drain in one frame but produce a single true, timed from this frame.
    frame();
    EXPECT_EQ(pending->size(), 0u);  // all eight drained in the one frame
    EXPECT_EQ(sent(), (std::vector<bool>{true}));
    advance(149ms);
    frame();
    EXPECT_EQ(host_.updates().size(), 1u);
    advance(1ms);
    frame();
    EXPECT_EQ(sent(), (std::vector<bool>{true, false}));
}

// The second tap at 100 ms moves the release to 100 + 150 = 250 ms: nothing at 249 ms, the false
// at 250 ms.
TEST_F(FrameLoop, ASecondTapExtendsThePress) {
    host_.setHmdContainer(kContainer);
    frame();
    tap();
    frame();
    advance(100ms);
    tap();
    frame();
    EXPECT_EQ(host_.updates().size(), 1u);  // no second "down"
    advance(149ms);                         // long past the first tap's deadline
    frame();
    EXPECT_EQ(host_.updates().size(), 1u);
    advance(1ms);
    frame();
    EXPECT_EQ(sent(), (std::vector<bool>{true, false}));
}

TEST_F(FrameLoop, TapsWithoutAValidComponentAreDropped) {
    // Nine taps: the queue keeps eight, and each drained one is logged.
    const std::pair<int, std::size_t> cases[] = {{2, 2u}, {9, 8u}};
    for (const auto& [taps, logged] : cases) {
        // The log is cleared per case so each count covers only that case's taps.
        host_.clearLog();
        tap(taps);
        frame();  // NotCreated: no container yet
        EXPECT_EQ(host_.countLog("Tavrel: dropped tap command (handle invalid)\n"), logged) << taps;
    }
    EXPECT_TRUE(host_.updates().empty());
}

// The interface name appearing once in the whole log proves the warning is not repeated per frame,
// while each of the five taps still logs a drop.
TEST_F(FrameLoop, AMissingInputInterfaceIsNamedOnce) {
    host_.setInterfaceMissing(vr::IVRDriverInput_Version);
    host_.setHmdContainer(kContainer);
    for (int i = 0; i < 5; ++i) {
        tap();
        frame();
    }
    EXPECT_EQ(host_.countLog("[WARN] DeviceProvider: the host offers no IVRDriverInput_003; "
                             "/input/system/click cannot be created and taps are dropped\n"),
              1u);
    EXPECT_EQ(host_.countLog("IVRDriverInput_003"), 1u);
    EXPECT_EQ(host_.countLog("Tavrel: dropped tap command (handle invalid)\n"), 5u);
    EXPECT_TRUE(host_.creates().empty());
    EXPECT_EQ(state(), ClickState::NotCreated);
}

// A deactivation of device 3 and an activation of device 0 both leave the component valid; only
// the deactivation of device 0 invalidates it.
TEST_F(FrameLoop, OtherEventsChangeNothing) {
    host_.setHmdContainer(kContainer);
    provider_.RunFrame();
    host_.pushEvent(vr::VREvent_TrackedDeviceDeactivated, 3);
    host_.pushEvent(vr::VREvent_TrackedDeviceActivated, 0);
    provider_.RunFrame();
    EXPECT_EQ(state(), ClickState::Valid);
    EXPECT_EQ(host_.countLog("HMD deactivated"), 0u);
    EXPECT_EQ(host_.creates().size(), 1u);
}

TEST_F(FrameLoop, DeactivationWhilePressedDropsTheReleaseAndRecreates) {
    host_.setHmdContainer(kContainer);
    provider_.RunFrame();
    tap();
    provider_.RunFrame();
    ASSERT_EQ(host_.updates().size(), 1u);
    host_.pushEvent(vr::VREvent_TrackedDeviceDeactivated, 0);
    // The pending release belonged to the invalidated handle; waiting 200 ms proves no late false
    // reaches the recreated component.
    provider_.RunFrame();  // deactivated, then created again in the same frame
    advance(200ms);
    provider_.RunFrame();
    EXPECT_EQ(host_.updates().size(), 1u);  // no "up" for the vanished component
    ASSERT_EQ(host_.creates().size(), 2u);
    EXPECT_EQ(state(), ClickState::Valid);
}

// The first three creations fail and the fourth succeeds: four create calls, three failure logs,
// one per frame.
TEST_F(FrameLoop, CreationFailureIsRetriedAndLoggedEveryFrame) {
    host_.setHmdContainer(kContainer);
    host_.failCreates(vr::VRInputError_InvalidParam, 3);
    for (int i = 0; i < 4; ++i) {
        provider_.RunFrame();
    }
    EXPECT_EQ(host_.countLog("Tavrel: CreateBooleanComponent failed: InvalidParam (4)\n"), 3u);
    EXPECT_EQ(host_.creates().size(), 4u);
    EXPECT_EQ(state(), ClickState::Valid);
}

// The refused down is still recorded as an update, but it invalidates the component; the next
// frame recreates it and the deadline that has passed sends nothing.
TEST_F(FrameLoop, UpdateFailureInvalidatesAndTheDeadlineSendsNothing) {
    host_.setHmdContainer(kContainer);
    provider_.RunFrame();
    host_.failUpdates(vr::VRInputError_IPCError, 1);
    tap();
    provider_.RunFrame();
    EXPECT_EQ(host_.countLog("Tavrel: UpdateBooleanComponent(down) failed: IPCError (7)\n"), 1u);
    EXPECT_EQ(state(), ClickState::Invalidated);
    advance(200ms);
    provider_.RunFrame();  // recreated; the passed deadline sends nothing
    EXPECT_EQ(host_.creates().size(), 2u);
    EXPECT_EQ(host_.updates().size(), 1u);
    EXPECT_EQ(state(), ClickState::Valid);
}

using Seen = std::vector<std::pair<int, bool>>;

TEST_F(FrameLoop, AStreamOfTapsIsReleasedOnceHeld5000msAndMustPauseToPressAgain) {
    host_.setHmdContainer(kContainer);
    frame();
    for (const int every : {10, 100, 140}) {
        SCOPED_TRACE(every);
        host_.clearLog();
        // Every tap comes before the last one's release is due: without a
        // limit the button would stay down for all 8 s.
        EXPECT_EQ(run(8000, every), (Seen{{0, true}, {5000, false}}));
        EXPECT_EQ(host_.countLog("Tavrel: press held 5000 ms, forcing release\n"), 1u);

        // A tap less than 150 ms after the one before still belongs to the
        // stream whose press was cut short: the button stays up.
        const int lastTap = (7999 / every) * every;
        // The run left the clock at 8000 ms, so this puts the tap 149 ms after the stream's last
        // tap; for every = 140, lastTap = 57 × 140 = 7980 and the advance is 129 ms.
        advance(std::chrono::milliseconds(lastTap + 149 - 8000));
        tap();
        frame();
        EXPECT_EQ(host_.updates().back().value, false);
        // After a pause of 150 ms a tap is a new press, released as usual.
        advance(150ms);
        tap();
        frame();
        EXPECT_EQ(host_.updates().back().value, true);
        advance(150ms);
        frame();
        EXPECT_EQ(host_.updates().back().value, false);
        // The release after the pause is an ordinary one, so the forced-release count stays at
        // one.
        EXPECT_EQ(host_.countLog("forcing release"), 1u);
        // Separates this case from the next so the next stream's first tap is a new press.
        advance(1s);
    }
}

TEST_F(FrameLoop, APressEndingBeforeTheHoldLimitIsAnOrdinaryRelease) {
    host_.setHmdContainer(kContainer);
    frame();
    // Taps up to 4800 ms: released 150 ms after the last one, before the limit.
    EXPECT_EQ(run(5500, 100, 4800), (Seen{{0, true}, {4950, false}}));
    EXPECT_EQ(host_.countLog("forcing release"), 0u);
    // The next press has the whole limit again, counted from its own "down".
    advance(1s);
    // Uninterrupted taps from 0 to 5090 ms: the limit cuts the press at 5000 ms, counted from this
    // run's own down.
    EXPECT_EQ(run(5100, 100), (Seen{{0, true}, {5000, false}}));
}

TEST_F(FrameLoop, CleanupReleasesAHeldButtonWhileTheHostIsThere) {
    host_.setHmdContainer(kContainer);
    frame();
    tap();
    frame();
    ASSERT_EQ(sent(), (std::vector<bool>{true}));
    provider_.Cleanup();
    EXPECT_EQ(sent(), (std::vector<bool>{true, false}));
    EXPECT_EQ(host_.updates().back().handle, 1u);
    EXPECT_EQ(host_.updates().back().result, vr::VRInputError_None);
    // Logged to the host, so sent before the driver context was released.
    const auto lines = host_.logLines();
    const auto cleaning = std::find(lines.begin(), lines.end(), "Tavrel driver cleaning up...\n");
    const auto up =
        std::find(lines.begin(), lines.end(), "Tavrel: UpdateBooleanComponent(up) OK (handle=1)\n");
    ASSERT_NE(up, lines.end());
    // Both iterators come from one vector; if the cleaning line were missing it would equal end()
    // and this ordering check would fail.
    EXPECT_LT(cleaning, up);
}

TEST_F(FrameLoop, CleanupSendsNothingWithoutAHeldButton) {
    const struct {
        const char* name;
        std::function<void()> before;
        std::vector<bool> sent;  // by the frames; Cleanup adds nothing
    } cases[] = {
        {"idle", [] {}, {}},
        {"released",
         [this] {
             tap();
             frame();
             advance(150ms);
             frame();
         },
         {true, false}},
        {"gone with the headset",
         [this] {
             tap();
             frame();
             host_.setHmdContainer(0);
             host_.pushEvent(vr::VREvent_TrackedDeviceDeactivated, 0);
             frame();
         },
         {true}},
        {"down refused",
         [this] {
             host_.failUpdates(vr::VRInputError_IPCError, 1);
             tap();
             frame();
         },
         {true}},
        {"cut short at the hold limit, stream still going",
         [this] { run(5100, 100); },
         {true, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Init is repeated only when the previous case's Cleanup has left the provider
        // uninitialised; the first case uses the Init from SetUp.
        if (!DeviceProviderTestAccess::initialized(provider_)) {
            ASSERT_EQ(provider_.Init(&host_), vr::VRInitError_None);
        }
        host_.setHmdContainer(kContainer);
        frame();
        // Counting updates first limits the comparison to this case's frames and Cleanup.
        const std::size_t base = host_.updates().size();
        c.before();
        provider_.Cleanup();
        std::vector<bool> values;
        const auto u = host_.updates();
        for (std::size_t i = base; i < u.size(); ++i) {
            values.push_back(u[i].value);
        }
        EXPECT_EQ(values, c.sent);
    }
}

// Codes in the table map to their names; 21, just above it, and -1, below it, both map to
// "Unknown".
TEST(InputErrorName, NamesTheTableAndUnknownOutsideIt) {
    const std::pair<int, const char*> cases[] = {
        {0, "None"},
        {1, "NameNotFound"},
        {4, "InvalidParam"},
        {7, "IPCError"},
        {14, "BufferTooSmall"},
        {19, "PermissionDenied"},
        {20, "InvalidRenderModel"},
        {21, "Unknown"},
        {-1, "Unknown"},
    };
    for (const auto& [code, name] : cases) {
        EXPECT_STREQ(tavrel::driver::InputErrorName(code), name) << code;
    }
}

}  // namespace
