// The provider as the runtime holds it: a DeviceProvider in the substitute
// host, with a per-user folder of its own and no simulated endpoint left over
// from an earlier test.
#pragma once

#include <memory>

#include <gtest/gtest.h>
#include <windows.h>

#include "driver/device_provider.h"
#include "host/provider_access.h"
#include "host/substitute_host.h"
#include "tavrel/simulated_audio.h"
#include "tests/support/test_env.h"

namespace tavrel::testing {

// The runtime's settings section the driver reads its switches from.
inline constexpr const char* kSection = "driver_tavrel";

// Adds a 16-bit mono PCM capture endpoint at `rate` and makes it the default.
inline void addDefaultMic(const wchar_t* id, const wchar_t* name, DWORD rate = 48000) {
    namespace sa = platform::testing::audio;
    ASSERT_TRUE(sa::addEndpoint({.id = id,
                                 .friendlyName = name,
                                 .mixFormat = sa::waveFormat(WAVE_FORMAT_PCM, 1, rate, 16)}));
    ASSERT_TRUE(sa::setDefaultEndpoint(id));
}

class ProviderFixture : public ::testing::Test {
  protected:
    void SetUp() override { platform::testing::audio::reset(); }
    // The provider goes before the endpoints it may still hold.
    void TearDown() override {
        provider_.reset();
        platform::testing::audio::reset();
    }

    // The host's switches for the audio worker and the detection runner.
    void enable(bool audio, bool detection) {
        host_.setSetting(kSection, "enable_driver_audio", audio);
        host_.setSetting(kSection, "enable_driver_detection", detection);
    }
    // Sets the switches, gives the host a headset and runs Init; port_ is the
    // control server's port then (0 without a server).
    vr::EVRInitError start(bool audio, bool detection) {
        enable(audio, detection);
        host_.setHmdContainer(hmdContainer_);
        const vr::EVRInitError rc = provider_->Init(&host_);
        port_ = driver::DeviceProviderTestAccess::httpPort(*provider_);
        return rc;
    }
    // start() for tests that need the provider up and serving.
    void init(bool audio, bool detection) {
        ASSERT_EQ(start(audio, detection), vr::VRInitError_None);
        ASSERT_GT(port_, 0);
    }

    TempEnv env_;
    host::SubstituteHost host_;
    std::unique_ptr<driver::DeviceProvider> provider_ = std::make_unique<driver::DeviceProvider>();
    int port_ = 0;
    // The headset's property container the host hands out.
    vr::PropertyContainerHandle_t hmdContainer_ = 0x77;
};

}  // namespace tavrel::testing
