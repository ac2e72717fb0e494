#include <chrono>
#include <string>
#include <thread>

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

constexpr vr::PropertyContainerHandle_t kContainer = 0x2a;

class FrameLoop : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(provider_.Init(&host_), vr::VRInitError_None); }

    void tap(int n = 1) {
        for (int i = 0; i < n; ++i) {
            DeviceProviderTestAccess::queue(provider_)->push(TapCommand{});
        }
    }
    // Runs frames until the button is released again (or a generous limit).
    void framesUntilReleased() {
        const auto limit = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < limit) {
            provider_.RunFrame();
            const auto u = host_.updates();
            if (!u.empty() && !u.back().value) {
                return;
            }
            std::this_thread::sleep_for(2ms);
        }
        FAIL() << "no release within 5 s";
    }
    ClickState state() const { return DeviceProviderTestAccess::clickState(provider_); }

    tavrel::testing::TempEnv env_;
    SubstituteHost host_;
    DeviceProvider provider_;
};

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
    provider_.RunFrame();
    tap();
    provider_.RunFrame();
    ASSERT_EQ(host_.updates().size(), 1u);
    EXPECT_TRUE(host_.updates()[0].value);
    EXPECT_EQ(host_.countLog("Tavrel: UpdateBooleanComponent(down) OK (handle=1)\n"), 1u);
    provider_.RunFrame();  // well before the deadline: nothing
    EXPECT_EQ(host_.updates().size(), 1u);

    framesUntilReleased();
    const auto u = host_.updates();
    ASSERT_EQ(u.size(), 2u);
    EXPECT_FALSE(u[1].value);
    EXPECT_GE(u[1].seconds - u[0].seconds, 0.150);
    EXPECT_EQ(host_.countLog("Tavrel: UpdateBooleanComponent(up) OK (handle=1)\n"), 1u);

    // A release with nothing pressed sends nothing.
    provider_.RunFrame();
    EXPECT_EQ(host_.updates().size(), 2u);
}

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
    provider_.RunFrame();
    tap(9);
    provider_.RunFrame();
    EXPECT_EQ(host_.updates().size(), 1u);
    framesUntilReleased();
    EXPECT_EQ(host_.updates().size(), 2u);
}

TEST_F(FrameLoop, ASecondTapExtendsThePress) {
    host_.setHmdContainer(kContainer);
    provider_.RunFrame();
    tap();
    provider_.RunFrame();
    std::this_thread::sleep_for(100ms);
    tap();
    provider_.RunFrame();
    const double secondTap = host_.now();
    EXPECT_EQ(host_.updates().size(), 1u);  // no second "down"
    framesUntilReleased();
    const auto u = host_.updates();
    ASSERT_EQ(u.size(), 2u);
    EXPECT_GE(u[1].seconds - secondTap, 0.140);
    EXPECT_GE(u[1].seconds - u[0].seconds, 0.240);
}

TEST_F(FrameLoop, TapsWithoutAValidComponentAreDropped) {
    tap(2);
    provider_.RunFrame();  // NotCreated: no container yet
    EXPECT_EQ(host_.countLog("Tavrel: dropped tap command (handle invalid)\n"), 2u);
    EXPECT_TRUE(host_.updates().empty());
}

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
    provider_.RunFrame();  // deactivated, then created again in the same frame
    std::this_thread::sleep_for(200ms);
    provider_.RunFrame();
    EXPECT_EQ(host_.updates().size(), 1u);  // no "up" for the vanished component
    ASSERT_EQ(host_.creates().size(), 2u);
    EXPECT_EQ(state(), ClickState::Valid);
}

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

TEST_F(FrameLoop, UpdateFailureInvalidatesAndTheDeadlineSendsNothing) {
    host_.setHmdContainer(kContainer);
    provider_.RunFrame();
    host_.failUpdates(vr::VRInputError_IPCError, 1);
    tap();
    provider_.RunFrame();
    EXPECT_EQ(host_.countLog("Tavrel: UpdateBooleanComponent(down) failed: IPCError (7)\n"), 1u);
    EXPECT_EQ(state(), ClickState::Invalidated);
    std::this_thread::sleep_for(200ms);
    provider_.RunFrame();  // recreated; the passed deadline sends nothing
    EXPECT_EQ(host_.creates().size(), 2u);
    EXPECT_EQ(host_.updates().size(), 1u);
    EXPECT_EQ(state(), ClickState::Valid);
}

TEST(InputErrorName, NamesTheTableAndUnknownOutsideIt) {
    const std::pair<int, const char*> cases[] = {
        {0, "None"},          {1, "NameNotFound"},    {4, "InvalidParam"},
        {7, "IPCError"},      {14, "BufferTooSmall"}, {19, "PermissionDenied"},
        {20, "InvalidRenderModel"}, {21, "Unknown"},  {-1, "Unknown"},
    };
    for (const auto& [code, name] : cases) {
        EXPECT_STREQ(tavrel::driver::InputErrorName(code), name) << code;
    }
}

}  // namespace
