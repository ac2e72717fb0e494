// Faults the driver must live through: locked and full disks, failing
// replacements, a microphone that goes away while it records, no free port,
// missing host interfaces and failing input calls. For each, the provider in
// the substitute host keeps serving (or, where it cannot start, starts on the
// next try), says what went wrong in the log, and loses none of the files it
// had written before.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <windows.h>

#include "core/app_config.h"
#include "core/config_store.h"
#include "driver/device_provider.h"
#include "host/provider_access.h"
#include "host/substitute_host.h"
#include "tavrel/platform_testing.h"
#include "tavrel/simulated_audio.h"
#include "tests/support/held_file.h"
#include "tests/support/taps.h"
#include "tests/support/test_env.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/files.h"
#include "tests/support/noise.h"
#include "tests/support/threads.h"
#include "tests/support/provider_fixture.h"
#include "tests/support/port_holder.h"

namespace {

namespace fs = std::filesystem;
namespace pt = tavrel::platform::testing;
namespace sa = tavrel::platform::testing::audio;
using namespace std::chrono_literals;
using nlohmann::json;
using tavrel::driver::ClickState;
using tavrel::driver::DeviceProvider;
using tavrel::driver::DeviceProviderTestAccess;
using tavrel::host::SubstituteHost;
using namespace tavrel::testing;

constexpr const wchar_t* kMic = L"{0.0.1.00000000}.{faults-mic}";
constexpr vr::PropertyContainerHandle_t kHmdContainer = 0x61;
constexpr float kGoodSensitivity = 0.45f;

const fs::path kProfileFixture = fs::path(TAVREL_TEST_DATA_DIR) / "training_data_2048.bin";

// Every case starts from a per-user folder holding good files: settings that
// differ from the defaults, a trained profile, and a log of an earlier run.
class FaultsSurvived : public tavrel::testing::ProviderFixture {
  protected:
    void SetUp() override {
        ProviderFixture::SetUp();
        hmdContainer_ = kHmdContainer;
        pt::clearFaults();
        tavrel::core::AppConfig good;
        good.detection.sensitivity = kGoodSensitivity;
        ASSERT_TRUE(tavrel::core::saveConfigJson(configPath(), good));
        goodConfig_ = readText(configPath());
        fs::copy_file(kProfileFixture, profilePath());
        goodProfile_ = readText(profilePath());
        std::string earlier;
        while (earlier.size() < std::size_t{64} * 1024) {
            earlier += "[12:00:00.000] [INFO] a line of an earlier run\n";
        }
        writeText(logPath(), earlier);
        goodLog_ = earlier;
    }
    void TearDown() override {
        pt::clearFaults();
        ProviderFixture::TearDown();
    }

    fs::path configPath() const { return env_.userDir() / "config.json"; }
    fs::path configTmp() const { return env_.userDir() / "config.json.tmp"; }
    fs::path profilePath() const { return env_.userDir() / "training_data.bin"; }
    fs::path logPath() const { return env_.userDir() / "tavrel-driver.log"; }

    void addMic() { tavrel::testing::addDefaultMic(kMic, L"Beyond Faults Mic"); }

    httplib::Result request(const std::string& method, const std::string& path,
                            const std::string& body = "") {
        httplib::Client client("127.0.0.1", port_);
        client.set_connection_timeout(5);
        client.set_read_timeout(10);
        if (method == "PUT") {
            return client.Put(path.c_str(), body, "application/json");
        }
        if (method == "POST") {
            return client.Post(path.c_str(), body, "application/json");
        }
        return client.Get(path.c_str());
    }
    void expectServing() {
        auto r = request("GET", "/health");
        ASSERT_TRUE(r) << "no answer from port " << port_;
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(json::parse(r->body)["status"], "healthy");
    }
    float servedSensitivity() {
        auto r = request("GET", "/settings");
        EXPECT_TRUE(r);
        return r ? json::parse(r->body)["detection"]["sensitivity"].get<float>() : -1.0f;
    }
    // A settings body the validator accepts, with the given sensitivity.
    static std::string settingsBody(float sensitivity) {
        tavrel::core::AppConfig config;
        config.detection.sensitivity = sensitivity;
        return json(config).dump();
    }
    float level() {
        auto r = request("GET", "/telemetry/level");
        EXPECT_TRUE(r);
        return r ? json::parse(r->body)["rms_normalized"].get<float>() : -1.0f;
    }
    void feed(int blocks, float amp) {
        for (int i = 0; i < blocks; ++i) {
            ASSERT_TRUE(sa::queueSamples(kMic, noise_.block(480, amp)));
            std::this_thread::sleep_for(3ms);
        }
    }
    // Host-log lines of the logging front end, as the driver log sink forwards them.
    static std::string front(const char* level, const std::string& text) {
        return "[" + std::string(level) + "] " + text + "\n";
    }
    std::string p(const fs::path& path) const { return path.string(); }

    // The profile and the earlier log are never lost, and config.json holds
    // what it should.
    void expectFilesKept(const std::string& config) {
        EXPECT_EQ(readText(configPath()), config);
        EXPECT_EQ(readText(profilePath()), goodProfile_);
        EXPECT_EQ(readText(logPath()).substr(0, goodLog_.size()), goodLog_);
    }

    Noise noise_{777};
    std::string goodConfig_;
    std::string goodProfile_;
    std::string goodLog_;
};

// ---------------------------------------------------------------------------
// Saving the settings under a failing file system.

struct Fault {
    const char* operation;
    DWORD error;
};

struct SaveFaultCase {
    const char* name;
    bool firstSave;  // no config.json yet
    std::vector<Fault> faults;
    int status;
    std::vector<std::string> errors;  // ERROR lines of the store, "" for none
    bool saved;                       // the new settings are on disk and served
    bool tmpKept;                     // config.json.tmp holds the new settings
};

void PrintTo(const SaveFaultCase& c, std::ostream* os) {
    *os << c.name;
}

class SaveFaults : public FaultsSurvived, public ::testing::WithParamInterface<SaveFaultCase> {};

TEST_P(SaveFaults, PutAnswersAsItsRouteSaysAndTheOldFileStays) {
    const SaveFaultCase& c = GetParam();
    if (c.firstSave) {
        fs::remove(configPath());
    }
    const std::string before = c.firstSave ? std::string() : goodConfig_;
    const float beforeSensitivity =
        c.firstSave ? tavrel::core::AppConfig{}.detection.sensitivity : kGoodSensitivity;
    ASSERT_EQ(start(false, false), vr::VRInitError_None);
    EXPECT_FLOAT_EQ(servedSensitivity(), beforeSensitivity);

    for (const Fault& f : c.faults) {
        pt::failNext(f.operation, 1, f.error);
    }
    host_.clearLog();
    auto r = request("PUT", "/settings", settingsBody(0.9f));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    for (const std::string& line : c.errors) {
        EXPECT_EQ(host_.countLog(line), 1u) << line << "\n" << host_.logText();
    }
    if (c.saved) {
        EXPECT_EQ(r->body, R"({"status":"ok"})");
        EXPECT_EQ(host_.countLog("[INFO] applyValidatedConfig: snapshot updated and persisted to " +
                                 p(configPath()) + "\n"),
                  1u);
        EXPECT_FLOAT_EQ(
            json::parse(readText(configPath()))["detection"]["sensitivity"].get<float>(), 0.9f);
        EXPECT_FLOAT_EQ(servedSensitivity(), 0.9f);
    } else {
        EXPECT_EQ(r->body, R"({"error":"failed to persist config to disk"})");
        EXPECT_EQ(host_.countLog("[ERROR] applyValidatedConfig: saveConfigJson failed for " +
                                 p(configPath()) + "\n"),
                  1u)
            << host_.logText();
        EXPECT_EQ(fs::exists(configPath()), !c.firstSave);
        EXPECT_EQ(readText(configPath()), before);
        EXPECT_FLOAT_EQ(servedSensitivity(), beforeSensitivity);
    }
    EXPECT_EQ(fs::exists(configTmp()), c.tmpKept);
    if (c.tmpKept) {
        EXPECT_FLOAT_EQ(json::parse(readText(configTmp()))["detection"]["sensitivity"].get<float>(),
                        0.9f);
    }
    EXPECT_EQ(readText(profilePath()), goodProfile_);
    expectServing();

    // The fault is gone: the next save goes through.
    r = request("PUT", "/settings", settingsBody(0.25f));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_FLOAT_EQ(servedSensitivity(), 0.25f);
    EXPECT_FALSE(fs::exists(configTmp()));
}

std::string storeError(const std::string& text) {
    return "[ERROR] " + text + "\n";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SaveFaults,
    ::testing::Values(
        SaveFaultCase{"ReplaceFileWAccessDenied",
                      false,
                      {{"ReplaceFileW", ERROR_ACCESS_DENIED}},
                      500,
                      {storeError("ReplaceFileW failed (GetLastError=5)")},
                      false,
                      false},
        // The documented failure after which the old file may be gone: the
        // temporary file is moved into place instead.
        SaveFaultCase{"ReplaceFileWUnableToMoveReplacement",
                      false,
                      {{"ReplaceFileW", ERROR_UNABLE_TO_MOVE_REPLACEMENT}},
                      200,
                      {storeError("ReplaceFileW failed (GetLastError=1176)")},
                      true,
                      false},
        SaveFaultCase{"ReplaceFileWAndTheMoveAfterItFail",
                      false,
                      {{"ReplaceFileW", ERROR_UNABLE_TO_MOVE_REPLACEMENT},
                       {"MoveFileExW", ERROR_ACCESS_DENIED}},
                      500,
                      {storeError("ReplaceFileW failed (GetLastError=1176)"),
                       "[ERROR] MoveFileExW after ReplaceFileW failed (GetLastError=5); keeping "},
                      false,
                      true},
        SaveFaultCase{"MoveFileExWOnFirstSave",
                      true,
                      {{"MoveFileExW", ERROR_ACCESS_DENIED}},
                      500,
                      {storeError("MoveFileExW failed on first save (GetLastError=5)")},
                      false,
                      false},
        // A failed write is reported by the result alone; the provider logs it.
        SaveFaultCase{
            "DiskFullOnWrite", false, {{"WriteFile", ERROR_DISK_FULL}}, 500, {}, false, false},
        SaveFaultCase{"DiskFullOnFlush",
                      false,
                      {{"FlushFileBuffers", ERROR_DISK_FULL}},
                      500,
                      {},
                      false,
                      false},
        SaveFaultCase{
            "DiskFullOnFirstSave", true, {{"WriteFile", ERROR_DISK_FULL}}, 500, {}, false, false}),
    [](const ::testing::TestParamInfo<SaveFaultCase>& info) {
        return std::string(info.param.name);
    });

// ---------------------------------------------------------------------------
// Faults of other shapes.

TEST_F(FaultsSurvived, SharingViolationOnEveryConfigReadStartsOnDefaults) {
    // Another program holds config.json and shares nothing for the whole start.
    tavrel::testing::HeldFile holder(configPath(), 0);
    ASSERT_TRUE(holder.ok());
    ASSERT_EQ(start(false, false), vr::VRInitError_None);
    holder.release();

    EXPECT_EQ(host_.countLog(
                  front("WARN", "config.json sharing violation (attempt 1/3); retrying in 50 ms")),
              1u)
        << host_.logText();
    EXPECT_EQ(host_.countLog(
                  front("WARN", "config.json sharing violation (attempt 2/3); retrying in 50 ms")),
              1u);
    EXPECT_EQ(host_.countLog(front(
                  "WARN",
                  "config.json read failed after 3 SHARING_VIOLATION attempts; loading defaults")),
              1u);
    EXPECT_EQ(host_.countLog("Config file corrupted"), 0u);
    // The file could not be read, so the driver runs on the defaults, and
    // the file itself is neither moved aside nor rewritten.
    EXPECT_FLOAT_EQ(servedSensitivity(), tavrel::core::AppConfig{}.detection.sensitivity);
    expectServing();
    expectFilesKept(goodConfig_);
    for (const auto& entry : fs::directory_iterator(env_.userDir())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("config.json.corrupted."));
    }
}

TEST_F(FaultsSurvived, DiskFullOnTheProfileWriteAnswersPersistFailedAndKeepsTheOldProfile) {
    addMic();
    ASSERT_EQ(start(true, true), vr::VRInitError_None);
    ASSERT_TRUE(host_.waitForLog("Tavrel: DetectionRunner active (sampleRate=48000)", 5s));
    ASSERT_EQ(request("POST", "/training/start")->status, 200);
    // Taps every 300 ms over room noise, until the session has heard enough.
    tavrel::testing::TrackBlocks taps(tavrel::testing::tapTrack(6.0f, 300.0f, {}));
    json progress;
    const auto limit = std::chrono::steady_clock::now() + 60s;
    do {
        for (int i = 0; i < 10; ++i) {
            ASSERT_TRUE(sa::queueSamples(kMic, taps.next()));
            std::this_thread::sleep_for(3ms);
        }
        progress = json::parse(request("GET", "/training/progress")->body);
    } while (progress["state"] == "collecting" && std::chrono::steady_clock::now() < limit);
    ASSERT_EQ(progress["state"], "ready") << progress.dump();

    fs::path tmp = profilePath();
    tmp += ".tmp";
    {
        // The detector writes through a C++ stream: the disk fills up under it.
        FileSizeLimit full(1024);
        auto r = request("POST", "/training/finalize", R"({"confirm":true})");
        full.lift();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 500);
        EXPECT_EQ(r->body,
                  R"({"error":"persist_failed","reason":"saveTrainingFile returned false"})");
    }
    EXPECT_EQ(host_.countLog(front("ERROR", "Failed to write training data to: " + p(tmp))), 1u)
        << host_.logText();
    EXPECT_EQ(host_.countLog(front(
                  "ERROR", "training_io: detector.saveTrainingData(tmp) failed for " + p(tmp))),
              1u);
    EXPECT_FALSE(fs::exists(tmp));
    EXPECT_EQ(readText(profilePath()), goodProfile_);
    expectServing();
    expectFilesKept(goodConfig_);

    // With room again the same session is saved.
    auto r = request("POST", "/training/finalize", R"({"confirm":true})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(fs::file_size(profilePath()), 4156u);
    EXPECT_NE(readText(profilePath()), goodProfile_);
    EXPECT_FALSE(fs::exists(tmp));
}

TEST_F(FaultsSurvived, DiskFullOnTheLogFileDropsLinesButNotTheDriver) {
    ASSERT_EQ(start(false, false), vr::VRInitError_None);
    const std::string logBefore = readText(logPath());
    ASSERT_GT(logBefore.size(), goodLog_.size());  // this run's first lines are in
    const std::string persisted =
        "applyValidatedConfig: snapshot updated and persisted to " + p(configPath());
    {
        // The file sink appends through a C++ stream; nothing may grow the log.
        FileSizeLimit full(logBefore.size());
        host_.clearLog();
        auto r = request("PUT", "/settings", settingsBody(0.9f));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << r->body;  // config.json is far smaller than the limit
        // The line still reaches the host log; the file keeps what it had.
        EXPECT_EQ(host_.countLog(front("INFO", persisted)), 1u) << host_.logText();
        EXPECT_EQ(readText(logPath()), logBefore);
        expectServing();
    }
    EXPECT_FLOAT_EQ(servedSensitivity(), 0.9f);
    EXPECT_EQ(readText(profilePath()), goodProfile_);

    // With room again the next line is appended after the old ones.
    ASSERT_EQ(request("PUT", "/settings", settingsBody(0.25f))->status, 200);
    const std::string logAfter = readText(logPath());
    EXPECT_EQ(logAfter.substr(0, logBefore.size()), logBefore);
    EXPECT_NE(logAfter.find(persisted, logBefore.size()), std::string::npos);
}

TEST_F(FaultsSurvived, EndpointInvalidatedMidCaptureFreezesTheLevelAndTheDriverServesOn) {
    addMic();
    ASSERT_EQ(start(true, true), vr::VRInitError_None);
    ASSERT_TRUE(host_.waitForLog("Tavrel: DetectionRunner active (sampleRate=48000)", 5s));
    const auto limit = std::chrono::steady_clock::now() + 5s;
    while (level() <= 0.0f && std::chrono::steady_clock::now() < limit) {
        feed(5, 0.5f);
    }
    ASSERT_GT(level(), 0.0f);
    ASSERT_TRUE(sa::isStreaming(kMic));

    ASSERT_TRUE(sa::invalidateEndpoint(kMic));
    ASSERT_TRUE(host_.waitForLog(front("WARN", "Audio device invalidated during capture"), 5s))
        << host_.logText();
    EXPECT_FALSE(sa::isStreaming(kMic));
    const float frozen = level();
    feed(30, 0.05f);  // a much quieter sound nobody records any more
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(level(), frozen);

    expectServing();
    EXPECT_EQ(request("GET", "/state")->status, 200);
    auto devices = request("GET", "/devices");
    ASSERT_TRUE(devices);
    EXPECT_NE(devices->body.find("Beyond Faults Mic"), std::string::npos);
    EXPECT_EQ(request("PUT", "/settings", settingsBody(0.9f))->status, 200);
    provider_->RunFrame();

    provider_.reset();
    EXPECT_EQ(sa::liveComObjects(), 0);
    EXPECT_EQ(sa::mtaThreadCount(), 0);
    EXPECT_EQ(readText(profilePath()), goodProfile_);
}

TEST_F(FaultsSurvived, EveryPortTakenFailsInitWith200AndTheNextInitServes) {
    const int base = tavrel::testing::testHttpPortBase();
    const std::size_t threadsBefore = baselineThreadCount();
    {
        std::vector<std::unique_ptr<PortHolder>> held;
        for (int port = base; port <= base + 10; ++port) {
            held.push_back(std::make_unique<PortHolder>(port));
            if (!held.back()->ok()) {
                GTEST_SKIP() << "port " << port << " is in use by someone else";
            }
        }
        addMic();
        EXPECT_EQ(start(true, true), vr::VRInitError_Driver_Failed);
    }
    EXPECT_EQ(host_.countLog("HttpServer failed to start - no available ports in range " +
                             std::to_string(base) + "-" + std::to_string(base + 10) + "\n"),
              1u)
        << host_.logText();
    EXPECT_EQ(host_.countLog("Tavrel: failed to start HTTP server\n"), 1u);
    EXPECT_EQ(host_.countLog("(port may be in use)\n"), 11u);
    EXPECT_FALSE(DeviceProviderTestAccess::initialized(*provider_));
    EXPECT_FALSE(DeviceProviderTestAccess::hasAudioWorker(*provider_));
    EXPECT_EQ(settledThreadCount(threadsBefore),
              threadsBefore);  // no listener, worker or runner left running
    expectFilesKept(goodConfig_);

    // The ports are free again: the host's next load of the driver serves.
    provider_ = std::make_unique<DeviceProvider>();
    ASSERT_EQ(start(true, true), vr::VRInitError_None);
    expectServing();
    EXPECT_FLOAT_EQ(servedSensitivity(), kGoodSensitivity);
}

TEST_F(FaultsSurvived, EveryMissingHostInterfaceFailsInitWith105AndChangesNothing) {
    const char* const versions[] = {"IVRServerDriverHost_006", "IVRSettings_003",
                                    "IVRProperties_001",       "IVRDriverLog_001",
                                    "IVRDriverManager_001",    "IVRResources_001"};
    const std::size_t threadsBefore = baselineThreadCount();
    for (const char* version : versions) {
        SCOPED_TRACE(version);
        SubstituteHost host;
        host.setInterfaceMissing(version);
        host.setSetting(kSection, "enable_driver_audio", true);
        DeviceProvider provider;
        EXPECT_EQ(provider.Init(&host), vr::VRInitError_Init_InterfaceNotFound);
        EXPECT_TRUE(host.logLines().empty()) << host.logText();
        EXPECT_FALSE(DeviceProviderTestAccess::initialized(provider));
        EXPECT_EQ(DeviceProviderTestAccess::httpPort(provider), 0);
        EXPECT_EQ(settledThreadCount(threadsBefore), threadsBefore);
        expectFilesKept(goodConfig_);
        EXPECT_EQ(readText(logPath()), goodLog_);  // no logging chain was built

        // Once the host offers it, the same provider starts and serves.
        host.setInterfaceMissing(version, false);
        ASSERT_EQ(provider.Init(&host), vr::VRInitError_None);
        port_ = DeviceProviderTestAccess::httpPort(provider);
        expectServing();
        EXPECT_FLOAT_EQ(servedSensitivity(), kGoodSensitivity);
        provider.Cleanup();
        goodLog_ = readText(logPath());  // this round's own lines are good too
    }
}

// The host's input calls failing, and its input interface missing: the
// failure is logged the way the frame loop says, the component is created
// again later, and the driver keeps serving throughout.
TEST_F(FaultsSurvived, FailingHostInputCallsAreLoggedAndRecovered) {
    struct Case {
        const char* name;
        int createFailures;
        int updateFailures;
        bool inputMissing;
    } const cases[] = {
        {"creates fail", 3, 0, false},
        {"update fails", 0, 1, false},
        {"no input interface", 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SubstituteHost host;
        host.setSetting(kSection, "enable_driver_audio", false);
        host.setHmdContainer(kHmdContainer);
        if (c.inputMissing) {
            host.setInterfaceMissing("IVRDriverInput_003");
        }
        if (c.createFailures > 0) {
            host.failCreates(vr::VRInputError_InvalidParam, c.createFailures);
        }
        if (c.updateFailures > 0) {
            host.failUpdates(vr::VRInputError_InvalidHandle, c.updateFailures);
        }
        provider_ = std::make_unique<DeviceProvider>();
        ASSERT_EQ(provider_->Init(&host), vr::VRInitError_None);
        port_ = DeviceProviderTestAccess::httpPort(*provider_);

        for (int frame = 0; frame < 5; ++frame) {
            provider_->RunFrame();
        }
        EXPECT_EQ(host.countLog("Tavrel: CreateBooleanComponent failed: InvalidParam (4)\n"),
                  static_cast<std::size_t>(c.createFailures));
        const std::size_t createdAfterFrames = host.countLog("Tavrel: /input/system/click created");
        EXPECT_EQ(createdAfterFrames, c.inputMissing ? 0u : 1u) << host.logText();
        expectServing();

        // A tap: pressed when the component exists, dropped when it cannot.
        DeviceProviderTestAccess::queue(*provider_)->push({});
        provider_->RunFrame();
        if (c.inputMissing) {
            EXPECT_EQ(host.countLog("Tavrel: dropped tap command (handle invalid)\n"), 1u);
            EXPECT_TRUE(host.creates().empty());
        } else if (c.updateFailures > 0) {
            EXPECT_EQ(
                host.countLog("Tavrel: UpdateBooleanComponent(down) failed: InvalidHandle (3)\n"),
                1u)
                << host.logText();
            EXPECT_EQ(DeviceProviderTestAccess::clickState(*provider_), ClickState::Invalidated);
            provider_->RunFrame();  // made again
            EXPECT_EQ(host.countLog("Tavrel: /input/system/click created"), 2u);
            DeviceProviderTestAccess::queue(*provider_)->push({});
            provider_->RunFrame();
        }
        if (!c.inputMissing) {
            EXPECT_EQ(host.countLog("Tavrel: UpdateBooleanComponent(down) OK"), 1u)
                << host.logText();
            EXPECT_EQ(DeviceProviderTestAccess::clickState(*provider_), ClickState::Valid);
        }
        expectServing();
        provider_.reset();
        expectFilesKept(goodConfig_);
    }
}

}  // namespace
