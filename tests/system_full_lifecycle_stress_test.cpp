// Fifty whole lifecycles of the provider in one process, each with every part
// running: the substitute host, audio and detection on a simulated
// microphone, the control server answering real requests, the bindings patch
// on a runtime folder of its own, frames and a button press. Afterwards the
// process must hold exactly the descriptors and threads it held before, and
// the Windows stand-ins must report nothing left alive.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sndfile.h>
#include <windows.h>

#include "driver/device_provider.h"
#include "host/provider_access.h"
#include "host/substitute_host.h"
#include "tavrel/platform_testing.h"
#include "tavrel/simulated_audio.h"
#include "tests/support/test_env.h"
#include "tests/support/files.h"
#include "tests/support/noise.h"
#include "tests/support/threads.h"
#include "tests/support/wait.h"
#include "tests/support/provider_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace pt = tavrel::platform::testing;
namespace sa = tavrel::platform::testing::audio;
using namespace std::chrono_literals;
using nlohmann::json;
using tavrel::driver::DeviceProvider;
using tavrel::driver::DeviceProviderTestAccess;
using tavrel::host::SubstituteHost;
using namespace tavrel::testing;

constexpr int kCycles = 50;
constexpr const wchar_t* kMic = L"{0.0.1.00000000}.{stress-mic}";
constexpr vr::PropertyContainerHandle_t kHmdContainer = 0x51;

const fs::path kBindingsData = fs::path(TAVREL_TEST_DATA_DIR) / "bindings";

// What each open descriptor of the process points at, by number.
std::map<int, std::string> openDescriptors() {
    std::map<int, std::string> fds;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const fs::path target = fs::read_symlink(entry.path(), ec);
        fds[std::stoi(entry.path().filename().string())] = ec ? "?" : target.string();
    }
    return fds;
}

std::size_t handleCount() {
    DWORD count = 0;
    EXPECT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &count));
    return count;
}

std::string describe(const std::map<int, std::string>& fds) {
    std::string text;
    for (const auto& [fd, target] : fds) {
        text += "  " + std::to_string(fd) + " -> " + target + "\n";
    }
    return text;
}

class FullLifecycleStress : public ::testing::Test {
  protected:
    void SetUp() override {
        sa::reset();
        pt::clearFaults();
        // A runtime folder of the test's own, found through the paths file
        // under LOCALAPPDATA, holding the runtime's stock generic-headset file.
        writeText(env_.localAppData() / "openvr" / "openvrpaths.vrpath",
                  json{{"config", json::array({(env_.root() / "Steam" / "config").string()})},
                       {"runtime", json::array({runtimeDir_.string()})},
                       {"version", 1}}
                      .dump(1, '\t'));
        writeText(configDir_ / "vrcompositor_bindings_generic_hmd.json",
                  readText(kBindingsData / "generic_hmd.json"));

        tavrel::testing::addDefaultMic(kMic, L"Beyond Stress Mic");
        writeNoiseFile();
    }
    void TearDown() override { sa::reset(); }

    // One second of noise at 48 kHz for the file pump.
    void writeNoiseFile() {
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* f = sf_open(soundFile_.c_str(), SFM_WRITE, &info);
        ASSERT_NE(f, nullptr);
        const std::vector<float> samples = noise_.block(48000, 0.4f);
        sf_writef_float(f, samples.data(), static_cast<sf_count_t>(samples.size()));
        sf_close(f);
    }

    // Frames, a press, microphone packets and requests on a running provider.
    void exercise(DeviceProvider& provider, SubstituteHost& host, int port, int cycle, bool pump) {
        // Frames: the first creates the click component, a tap presses it.
        provider.RunFrame();
        ASSERT_EQ(DeviceProviderTestAccess::clickState(provider),
                  tavrel::driver::ClickState::Valid);
        DeviceProviderTestAccess::queue(provider)->push({});

        httplib::Client client("127.0.0.1", port);
        client.set_connection_timeout(5);
        client.set_read_timeout(10);

        auto r = client.Get("/health");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(json::parse(r->body)["status"], "healthy");

        r = client.Get("/devices");
        ASSERT_TRUE(r);
        EXPECT_NE(r->body.find("Beyond Stress Mic"), std::string::npos) << r->body;

        r = client.Get("/settings");
        ASSERT_TRUE(r);
        json settings = json::parse(r->body);
        const float sensitivity = 0.3f + 0.1f * static_cast<float>(cycle % 5);
        settings["detection"]["sensitivity"] = sensitivity;
        r = client.Put("/settings", settings.dump(), "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << r->body;

        r = client.Post("/training/start", "", "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << r->body;

        // Frames and microphone packets until the press has been released
        // and the level shows the sound.
        bool released = false;
        float level = 0.0f;
        const auto limit = std::chrono::steady_clock::now() + 10s;
        while ((!released || level <= 0.0f) && std::chrono::steady_clock::now() < limit) {
            if (!pump) {
                ASSERT_TRUE(sa::queueSamples(kMic, noise_.block(480, 0.4f)));
            }
            provider.RunFrame();
            std::this_thread::sleep_for(5ms);
            const auto updates = host.updates();
            released = updates.size() >= 2 && updates[0].value && !updates[1].value;
            r = client.Get("/telemetry/level");
            ASSERT_TRUE(r);
            level = json::parse(r->body)["rms_normalized"].get<float>();
        }
        EXPECT_TRUE(released);
        EXPECT_GT(level, 0.0f);

        r = client.Get("/training/progress");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        r = client.Post("/training/cancel", "", "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, R"({"cancelled":true})");
        r = client.Get("/settings");
        ASSERT_TRUE(r);
        EXPECT_FLOAT_EQ(json::parse(r->body)["detection"]["sensitivity"].get<float>(), sensitivity);
        r = client.Get("/state");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
    }

    // One whole lifecycle. Odd cycles feed the microphone from the file pump
    // (a thread of the simulation's own), even ones queue packets by hand.
    void runCycle(int cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        const bool pump = cycle % 2 == 1;
        SubstituteHost host;
        host.setSetting(kSection, "enable_driver_audio", true);
        host.setSetting(kSection, "enable_driver_detection", true);
        host.setHmdContainer(kHmdContainer);

        auto provider = std::make_unique<DeviceProvider>();
        ASSERT_EQ(provider->Init(&host), vr::VRInitError_None);
        ASSERT_EQ(host.countLog("Tavrel: DetectionRunner active (sampleRate=48000)\n"), 1u)
            << host.logText();
        const int port = DeviceProviderTestAccess::httpPort(*provider);
        ASSERT_GT(port, 0);
        if (pump) {
            ASSERT_TRUE(sa::startFilePump(kMic, soundFile_, {.loop = true}));
        }

        exercise(*provider, host, port, cycle, pump);

        provider->Cleanup();
        provider.reset();
        if (pump) {
            sa::stopFilePump(kMic);
        }

        // Nothing of the driver's survives its cycle in the stand-ins.
        EXPECT_EQ(sa::liveComObjects(), 0);
        EXPECT_EQ(sa::mtaThreadCount(), 0);
        EXPECT_FALSE(sa::isStreaming(kMic));
        EXPECT_EQ(pt::liveEvents(), 0);
        EXPECT_EQ(pt::liveKernelObjects(), 0);
    }

    tavrel::testing::TempEnv env_;
    fs::path runtimeDir_ = env_.root() / "Steam" / "steamapps" / "common" / "SteamVR";
    fs::path configDir_ = runtimeDir_ / "resources" / "config";
    fs::path soundFile_ = env_.root() / "noise.wav";
    Noise noise_{4242};
};

TEST_F(FullLifecycleStress, FiftyCyclesLeaveNoDescriptorThreadOrObjectBehind) {
    const std::map<int, std::string> fdsBefore = openDescriptors();
    const std::size_t handlesBefore = handleCount();
    const std::size_t threadsBefore = baselineThreadCount();

    for (int cycle = 0; cycle < kCycles; ++cycle) {
        runCycle(cycle);
        if (HasFatalFailure()) {
            return;
        }
    }

    // Threads of the simulation (notification delivery) may still be on
    // their way out; give them a moment, bounded.
    sa::waitForNotifications();
    waitFor([&] { return threadCount() == threadsBefore && handleCount() == handlesBefore; });
    const std::size_t handlesAfter = handleCount();
    const std::size_t threadsAfter = threadCount();
    std::cout << "cycles=" << kCycles << " handles before=" << handlesBefore
              << " after=" << handlesAfter << " threads before=" << threadsBefore
              << " after=" << threadsAfter << "\n";
    RecordProperty("cycles", kCycles);
    RecordProperty("handles_before", static_cast<int>(handlesBefore));
    RecordProperty("handles_after", static_cast<int>(handlesAfter));
    RecordProperty("threads_before", static_cast<int>(threadsBefore));
    RecordProperty("threads_after", static_cast<int>(threadsAfter));

    EXPECT_EQ(handlesAfter, handlesBefore) << "before:\n"
                                           << describe(fdsBefore) << "after:\n"
                                           << describe(openDescriptors());
    EXPECT_EQ(threadsAfter, threadsBefore);
    EXPECT_EQ(sa::liveComObjects(), 0);
    EXPECT_EQ(sa::mtaThreadCount(), 0);
    EXPECT_EQ(sa::registeredNotificationClients(), 0u);
    EXPECT_EQ(pt::liveKernelObjects(), 0);

    // Fifty patches left the runtime's files as one patch does, and the last
    // settings are the ones on disk.
    EXPECT_EQ(readText(configDir_ / "vrcompositor_bindings_generic_hmd.json"),
              readText(kBindingsData / "generic_hmd_patched.json"));
    EXPECT_EQ(readText(configDir_ / "vrcompositor_bindings_generic_hmd.json.tavrel_backup"),
              readText(kBindingsData / "generic_hmd.json"));
    for (const auto& entry : fs::directory_iterator(configDir_)) {
        EXPECT_FALSE(entry.path().filename().string().ends_with(".tavrel_tmp")) << entry.path();
    }
    const json saved = json::parse(readText(env_.userDir() / "config.json"));
    EXPECT_FLOAT_EQ(saved["detection"]["sensitivity"].get<float>(),
                    0.3f + 0.1f * static_cast<float>((kCycles - 1) % 5));
    EXPECT_FALSE(fs::exists(env_.userDir() / "config.json.tmp"));
}

}  // namespace
