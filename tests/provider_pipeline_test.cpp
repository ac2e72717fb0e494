// The provider with its audio worker and detection runner, on simulated endpoints.
#include <chrono>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "driver/audio_worker.h"
#include "driver/device_provider.h"
#include "host/substitute_host.h"
#include "tavrel/simulated_audio.h"
#include "host/provider_access.h"
#include "tests/support/test_env.h"
#include "tests/support/provider_fixture.h"

namespace {

using namespace std::chrono_literals;
using tavrel::driver::DeviceProvider;
using tavrel::driver::DeviceProviderTestAccess;
using tavrel::host::SubstituteHost;
namespace sa = tavrel::platform::testing::audio;

using tavrel::testing::kSection;

// Adds to the shared provider fixture a teardown check that no simulated COM object outlives a
// test, and a helper that registers a microphone endpoint.
class ProviderPipeline : public tavrel::testing::ProviderFixture {
  protected:
    // The base teardown runs first, so the count below reads what is still alive after the
    // provider has been torn down.
    void TearDown() override {
        ProviderFixture::TearDown();
        EXPECT_EQ(sa::liveComObjects(), 0);
    }
    // Registers a mono 16-bit PCM endpoint at the given rate, 44100 Hz by default; since the
    // assertion sits in a void helper, a failure returns only from the helper and the calling test
    // carries on.
    void addMic(const wchar_t* id, const wchar_t* name, DWORD rate = 44100) {
        ASSERT_TRUE(sa::addEndpoint({.id = id,
                                     .friendlyName = name,
                                     .mixFormat = sa::waveFormat(WAVE_FORMAT_PCM, 1, rate, 16)}));
    }
};

// Detection switched on with audio off: Init still succeeds, logs the skip exactly once and keeps
// the detection flag, but builds neither the worker nor the runner.
TEST_F(ProviderPipeline, DetectionWithoutAudioIsSkipped) {
    enable(false, true);
    ASSERT_EQ(provider_->Init(&host_), vr::VRInitError_None);
    EXPECT_EQ(host_.countLog("Tavrel: enable_driver_detection requires enable_driver_audio — "
                             "skipping detection construction\n"),
              1u);
    EXPECT_TRUE(DeviceProviderTestAccess::enableDriverDetection(*provider_));
    EXPECT_FALSE(DeviceProviderTestAccess::hasAudioWorker(*provider_));
    EXPECT_FALSE(DeviceProviderTestAccess::hasDetectionRunner(*provider_));
}

// With no endpoint the worker never publishes a rate, so Init gives up after its wait, logs one
// warning and builds the detector at 48000 Hz.
TEST_F(ProviderPipeline, NoEndpointFallsBackTo48000AfterTheWait) {
    enable(true, true);
    ASSERT_EQ(provider_->Init(&host_), vr::VRInitError_None);
    EXPECT_EQ(host_.countLog("Tavrel: WARNING - AudioWorker did not publish a sample rate within "
                             "500 ms; FFT detector built against assumed 48000 Hz"),
              1u);
    EXPECT_EQ(host_.countLog("Tavrel: DetectionRunner active (sampleRate=48000)\n"), 1u);
    EXPECT_TRUE(DeviceProviderTestAccess::hasAudioWorker(*provider_));
}

// A 44100 Hz microphone: the live rate is passed to the runner, the endpoint streams, standby
// pauses and resumes detection, and Cleanup stops streaming and drops the worker in a fixed order.
TEST_F(ProviderPipeline, LiveRateReachesTheRunnerAndCleanupTearsDownInOrder) {
    addMic(L"mic-1", L"Beyond Mic");
    enable(true, true);
    ASSERT_EQ(provider_->Init(&host_), vr::VRInitError_None);
    EXPECT_EQ(host_.countLog("Tavrel: detection sampleRate=44100 Hz (live from AudioWorker)\n"),
              1u);
    EXPECT_EQ(host_.countLog("Tavrel: DetectionRunner active (sampleRate=44100)\n"), 1u);
    EXPECT_TRUE(sa::isStreaming(L"mic-1"));

    // The pause and resume lines may appear after these calls return, so they are awaited with a
    // timeout instead of counted at once.
    provider_->EnterStandby();
    provider_->LeaveStandby();
    EXPECT_TRUE(host_.waitForLog("Tavrel detection: paused\n", 2s));
    EXPECT_TRUE(host_.waitForLog("Tavrel detection: resumed\n", 2s));

    // Clearing first makes the indices found below refer to Cleanup's lines alone.
    host_.clearLog();
    provider_->Cleanup();
    const std::vector<std::string> lines = host_.logLines();
    // Index of the first log line containing the needle, or -1 if none does.
    auto at = [&](const std::string& needle) {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].find(needle) != std::string::npos)
                return static_cast<int>(i);
        }
        return -1;
    };
    const int unregister = at("SetDetectionRunner=");
    const int runnerJoined = at("Tavrel detection: thread joined cleanly");
    const int workerJoined = at("Tavrel: AudioWorker thread joined cleanly");
    // Only the first line is asserted present; a missing join line yields -1, which makes the
    // ordering checks below fail.
    ASSERT_GE(unregister, 0);
    // The SetDetectionRunner line must come before the runner's join, and the runner's join before
    // the worker's.
    EXPECT_LT(unregister, runnerJoined);
    EXPECT_LT(runnerJoined, workerJoined);
    EXPECT_FALSE(sa::isStreaming(L"mic-1"));
    EXPECT_FALSE(DeviceProviderTestAccess::hasAudioWorker(*provider_));
}

// A worker thread whose COM initialisation fails does not fail Init: the failure is logged once
// and, with no published rate, the detector falls back to 48000 Hz.
TEST_F(ProviderPipeline, FailingWorkerThreadStillInitialises) {
    addMic(L"mic-1", L"Desk Mic");
    sa::failNext("CoInitializeEx", static_cast<HRESULT>(0x80010106u));  // RPC_E_CHANGED_MODE
    enable(true, true);
    ASSERT_EQ(provider_->Init(&host_), vr::VRInitError_None);
    EXPECT_EQ(host_.countLog("already in another COM apartment"), 1u);
    EXPECT_EQ(host_.countLog("assumed 48000 Hz"), 1u);
}

// Six start failures, in construction or thread creation, for the worker and the runner; each must
// log its cause and the matching start failure once, keep Init succeeding and the rest of the
// driver working, and leave no runner.
TEST_F(ProviderPipeline, AThrowingConstructionOrThreadIsAFailedStartAndInitGoesOn) {
    using tavrel::driver::ThreadStartFault;
    const char* const workerFailed =
        "Tavrel: AudioWorker::Start failed — continuing without audio\n";
    const char* const runnerFailed =
        "Tavrel: DetectionRunner::Start failed — continuing without detection\n";
    const struct {
        const char* name;
        const char* throwingBuild;  // class whose construction throws, or null
        // Thread starts let through before the failure: worker cases use 0 and runner cases 1, so
        // the worker's thread is started first.
        int threadFaultSkip;        // -1: no thread fault
        ThreadStartFault threadFault;
        const char* cause;
        const char* failure;
        // Whether the worker survives; a failed worker also takes detection away, a failed runner
        // leaves the worker.
        bool workerLeft;
    } cases[] = {
        {"worker construction", "AudioWorker", -1, ThreadStartFault::SystemError,
         "Tavrel: AudioWorker could not be created (std::bad_alloc)\n", workerFailed, false},
        {"worker thread refused", nullptr, 0, ThreadStartFault::SystemError,
         "Tavrel: AudioWorker thread creation failed (thread creation refused", workerFailed,
         false},
        {"worker thread without memory", nullptr, 0, ThreadStartFault::OutOfMemory,
         "Tavrel: AudioWorker thread creation failed (std::bad_alloc)\n", workerFailed, false},
        {"runner construction", "DetectionRunner", -1, ThreadStartFault::SystemError,
         "Tavrel: DetectionRunner could not be created (std::bad_alloc)\n", runnerFailed, true},
        {"runner thread refused", nullptr, 1, ThreadStartFault::SystemError,
         "Tavrel detection: thread creation failed (thread creation refused", runnerFailed, true},
        {"runner thread without memory", nullptr, 1, ThreadStartFault::OutOfMemory,
         "Tavrel detection: thread creation failed (std::bad_alloc) - Start failed\n", runnerFailed,
         true},
    };
    addMic(L"mic-1", L"Beyond Mic");
    enable(true, true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host_.clearLog();
        // A new provider per case, so no worker, runner or hook from the previous case carries
        // over.
        provider_ = std::make_unique<DeviceProvider>();
        if (c.throwingBuild != nullptr) {
            // The hook is called with each component's name before that component is built;
            // throwing for the named one simulates an allocation failure during construction.
            DeviceProviderTestAccess::setBeforeComponentBuild(
                *provider_, [name = std::string(c.throwingBuild)](const char* component) {
                    if (name == component) {
                        throw std::bad_alloc();
                    }
                });
        }
        if (c.threadFaultSkip >= 0) {
            // Arms a thread-start failure of the given kind after threadFaultSkip starts have gone
            // through.
            tavrel::driver::failWorkerThreadStarts(1, c.threadFault, c.threadFaultSkip);
        }
        ASSERT_EQ(provider_->Init(&host_), vr::VRInitError_None);
        EXPECT_EQ(host_.countLog(c.cause), 1u);
        EXPECT_EQ(host_.countLog(c.failure), 1u);
        EXPECT_TRUE(DeviceProviderTestAccess::initialized(*provider_));
        EXPECT_EQ(DeviceProviderTestAccess::hasAudioWorker(*provider_), c.workerLeft);
        EXPECT_FALSE(DeviceProviderTestAccess::hasDetectionRunner(*provider_));
        // Without a worker, detection is skipped with the same log line as when audio is switched
        // off.
        if (!c.workerLeft) {
            EXPECT_EQ(
                host_.countLog("Tavrel: enable_driver_detection requires enable_driver_audio"), 1u);
        }
        // The rest of the driver is there and tears down as usual.
        EXPECT_GT(DeviceProviderTestAccess::httpPort(*provider_), 0);
        // Cleanup on a partly started provider still runs its usual path and leaves the microphone
        // not streaming.
        provider_->Cleanup();
        EXPECT_EQ(host_.countLog("Tavrel driver cleaning up...\n"), 1u);
        EXPECT_FALSE(sa::isStreaming(L"mic-1"));
    }
}

}  // namespace
