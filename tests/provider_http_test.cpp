// The provider's callbacks behind the real control server, over loopback.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "driver/device_provider.h"
#include "driver/training_session.h"
#include "host/provider_access.h"
#include "host/substitute_host.h"
#include "tavrel/simulated_audio.h"
#include "tests/support/noise.h"
#include "tests/support/taps.h"
#include "tests/support/test_env.h"
#include "tests/support/provider_fixture.h"
#include "tests/support/port_holder.h"

namespace {

using tavrel::testing::Noise;

using namespace std::chrono_literals;
using nlohmann::json;
using tavrel::driver::DeviceProvider;
using tavrel::driver::DeviceProviderTestAccess;
using tavrel::host::SubstituteHost;
using ::testing::HasSubstr;
namespace sa = tavrel::platform::testing::audio;

using tavrel::testing::kSection;
// The same id text is what /devices must report for this microphone in StateFlagsAndDevices.
constexpr const wchar_t* kMic = L"{0.0.1.00000000}.{mic-1}";

using tavrel::testing::PortHolder;

class ProviderHttp : public tavrel::testing::ProviderFixture {
  protected:
    void addMic() { tavrel::testing::addDefaultMic(kMic, L"Beyond Mic \u00e9"); }

    httplib::Result get(const std::string& path) {
        httplib::Client client("127.0.0.1", port_);
        return client.Get(path.c_str());
    }
    httplib::Result post(const std::string& path, const std::string& body = "") {
        httplib::Client client("127.0.0.1", port_);
        return client.Post(path.c_str(), body, "application/json");
    }
    httplib::Result put(const std::string& path, const std::string& body) {
        httplib::Client client("127.0.0.1", port_);
        return client.Put(path.c_str(), body, "application/json");
    }
    // Feeds blocks to the simulated microphone at a pace the ring keeps up with.
    void feed(int blocks, float amp = 0.5f) {
        for (int i = 0; i < blocks; ++i) {
            ASSERT_TRUE(sa::queueSamples(kMic, noise_.block(480, amp)));
            std::this_thread::sleep_for(3ms);
        }
    }
    // Uses EXPECT instead of ASSERT, so it can return a value. On a failed request it returns a
    // null json, and the caller's field comparisons then fail instead of crashing.
    json progress() {
        auto r = get("/training/progress");
        EXPECT_TRUE(r);
        return r ? json::parse(r->body) : json();
    }

    Noise noise_;
};

// Holds every port from testHttpPortBase() to base + 10, which is 11 ports, so the server cannot
// bind any of them. The test is skipped if another process already owns one.
TEST_F(ProviderHttp, EveryPortTakenFailsInitWith200AndCleanupDoesNothing) {
    std::vector<std::unique_ptr<PortHolder>> held;
    const int base = tavrel::testing::testHttpPortBase();
    for (int p = base; p <= base + 10; ++p) {
        held.push_back(std::make_unique<PortHolder>(p));
        if (!held.back()->ok())
            GTEST_SKIP() << "port " << p << " is in use by someone else";
    }
    host_.setSetting(kSection, "enable_driver_audio", true);
    // Init must report VRInitError_Driver_Failed, log the failure exactly once, and leave no
    // initialized flag and no audio worker.
    EXPECT_EQ(provider_->Init(&host_), vr::VRInitError_Driver_Failed);
    EXPECT_EQ(host_.countLog("Tavrel: failed to start HTTP server\n"), 1u);
    EXPECT_FALSE(DeviceProviderTestAccess::initialized(*provider_));
    EXPECT_FALSE(DeviceProviderTestAccess::hasAudioWorker(*provider_));
    host_.clearLog();
    // Cleanup after a failed Init must write nothing to the log, which the empty logLines()
    // checks.
    provider_->Cleanup();
    EXPECT_TRUE(host_.logLines().empty());
}

TEST_F(ProviderHttp, SettingsArePersistedBeforeTheyAreServed) {
    // The listening line must name port_, the same port every request helper connects to.
    init(false, false);
    EXPECT_EQ(
        host_.countLog("Tavrel: HTTP server listening on port " + std::to_string(port_) + "\n"),
        1u);
    auto r = get("/settings");
    ASSERT_TRUE(r);
    json settings = json::parse(r->body);
    settings["detection"]["sensitivity"] = 0.25;
    r = put("/settings", settings.dump());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, R"({"status":"ok"})");
    // The file is read straight from disk, which shows the PUT had already written it before the
    // 200 came back.
    std::ifstream file(env_.userDir() / "config.json");
    const json saved = json::parse(std::string((std::istreambuf_iterator<char>(file)), {}));
    EXPECT_DOUBLE_EQ(saved["detection"]["sensitivity"].get<double>(), 0.25);
    r = get("/settings");
    ASSERT_TRUE(r);
    EXPECT_DOUBLE_EQ(json::parse(r->body)["detection"]["sensitivity"].get<double>(), 0.25);

    // A save that cannot happen answers 500 and the old settings stay served.
    std::filesystem::remove_all(env_.userDir());
    // A regular file now sits where the user folder belongs, so writing config.json under it must
    // fail.
    std::ofstream(env_.userDir()) << "a file where the folder should be";
    settings["detection"]["sensitivity"] = 0.9;
    r = put("/settings", settings.dump());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    // The value served is still the 0.25 saved earlier, not the rejected 0.9.
    EXPECT_DOUBLE_EQ(json::parse(get("/settings")->body)["detection"]["sensitivity"].get<double>(),
                     0.25);
}

TEST_F(ProviderHttp, StateFlagsAndDevices) {
    addMic();
    init(true, true);
    // Waits up to 5 s for the detection runner, so /health below reports detection as active.
    ASSERT_TRUE(host_.waitForLog("Tavrel: DetectionRunner active (sampleRate=48000)", 5s));
    const json idleState = {{"audio_device_id", ""},     {"audio_device_state", "ok"},
                            {"detection_state", "idle"}, {"driver_loaded", true},
                            {"last_error", nullptr},     {"last_trigger_at", nullptr},
                            {"steamvr_running", true}};
    struct Case {
        const char* method;
        const char* path;
        json body;
    };
    // Requests are sent in this order. Clearing when there is no error must return ok and leave
    // /state identical to idleState.
    const Case cases[] = {
        {"GET",
         "/health",
         {{"driver_audio_enabled", true},
          {"driver_detection_active", true},
          {"driver_training_active", false},
          {"driver_version", "0.0.0"},
          {"status", "healthy"}}},
        {"GET",
         "/devices",
         {{"devices", json::array({{{"id", "{0.0.1.00000000}.{mic-1}"},
                                    {"isDefault", true},
                                    {"name", "Beyond Mic \xC3\xA9"}}})}}},
        {"GET", "/state", idleState},
        {"POST", "/state/clear-error", {{"status", "ok"}}},
        {"GET", "/state", idleState},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        auto r = std::string(c.method) == "GET" ? get(c.path) : post(c.path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(json::parse(r->body), c.body) << r->body;
    }
}

// Races clear-error posts against 2000 detection updates. Even i publishes "triggered" with t0 + i
// ms and odd i publishes "cooldown" with no time. The last update, i = 1999, sets the state to
// cooldown, and the last timestamp written is at i = 1998. An update without a time must therefore
// keep the earlier one, and no clear may undo a publisher write.
TEST_F(ProviderHttp, StateWritersNeverLoseEachOthersChange) {
    init(false, false);
    const auto t0 = std::chrono::system_clock::now();
    std::thread clearer([&] {
        for (int i = 0; i < 300; ++i)
            post("/state/clear-error");
    });
    for (int i = 0; i < 2000; ++i) {
        provider_->detectionStatePublisher(
            i % 2 ? "cooldown" : "triggered",
            i % 2 ? std::nullopt : std::optional(t0 + std::chrono::milliseconds(i)));
    }
    clearer.join();
    const auto state = provider_->stateSnapshot();
    ASSERT_TRUE(state->last_trigger_at.has_value());
    EXPECT_EQ(*state->last_trigger_at, t0 + std::chrono::milliseconds(1998));
    EXPECT_EQ(state->detection_state, "cooldown");
}

// With audio off, start answers 503. Finalize and recompute have no session and answer 409. Cancel
// with nothing running answers 200 with cancelled false. Progress stays idle at 0 of 100.
TEST_F(ProviderHttp, TrainingRefusals) {
    init(false, false);
    struct Case {
        const char* method;
        const char* path;
        const char* body;
        int status;
        const char* reply;
    } const cases[] = {
        {"POST", "/training/start", "", 503,
         R"({"error":"audio_disabled","reason":"enable_driver_audio is false"})"},
        {"POST", "/training/finalize", R"({"confirm":true})", 409,
         R"({"error":"no_active_session","reason":"no training session in progress"})"},
        {"POST", "/training/recompute", R"({"sensitivity":0.5})", 409,
         R"({"error":"no_active_session","reason":"no training session in progress"})"},
        {"POST", "/training/cancel", "", 200, R"({"cancelled":false})"},
    };
    for (const auto& c : cases) {
        auto r = post(c.path, c.body);
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(r->status, c.status) << c.path;
        EXPECT_EQ(r->body, c.reply) << c.path;
    }
    const json p = progress();
    EXPECT_EQ(p["state"], "idle");
    EXPECT_EQ(p["samples_collected"], 0);
    EXPECT_EQ(p["target"], 100);
}

TEST_F(ProviderHttp, SessionLifecycleWithoutAudio) {
    init(true, false);  // audio enabled but no endpoint: the worker gives up, rate falls back
    auto r = post("/training/start");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, R"({"status":"ok"})");
    // The fallback to 48000 must be logged exactly once.
    EXPECT_EQ(host_.countLog("Tavrel: trainingStart fallback sampleRate=48000 (AudioWorker has not "
                             "published a rate)\n"),
              1u);
    // A second start while collecting is refused with training_in_progress and leaves the first
    // session running.
    r = post("/training/start");
    EXPECT_EQ(r->status, 409);
    EXPECT_EQ(r->body, R"({"error":"training_in_progress","reason":"another session is active"})");
    EXPECT_EQ(progress()["state"], "collecting");

    r = post("/training/recompute", R"({"sensitivity":0.5})");
    EXPECT_EQ(r->status, 409);
    EXPECT_EQ(r->body, R"({"error":"not_ready","reason":"recompute only valid in ready state"})");
    // Finalize without confirm is refused while samples are insufficient, and the session keeps
    // collecting.
    r = post("/training/finalize", R"({"confirm":false,"sensitivity":0.5})");
    EXPECT_EQ(r->status, 409);
    EXPECT_EQ(
        r->body,
        R"({"error":"insufficient_samples","reason":"call recompute or wait for ready state"})");
    // Confirmed with nothing collected: the compute fails and the session ends.
    r = post("/training/finalize", R"({"confirm":true})");
    EXPECT_EQ(r->status, 409);
    EXPECT_EQ(
        r->body,
        R"({"error":"insufficient_samples","reason":"compute: insufficient_samples_or_invalid_data"})");
    const json p = progress();
    EXPECT_EQ(p["state"], "cancelled");
    // The cancelled state is reported by one progress call, and the next call already sees idle.
    EXPECT_EQ(progress()["state"], "idle");  // reported once, then dropped

    r = post("/training/start");
    EXPECT_EQ(r->status, 200);
    r = post("/training/cancel");
    EXPECT_EQ(r->body, R"({"cancelled":true})");
    // A cancel that ends a session returns cancelled true and clears the training flag.
    EXPECT_FALSE(provider_->trainingActiveFlag().load());
    EXPECT_EQ(progress()["state"], "idle");
}

TEST_F(ProviderHttp, SilentSessionTimesOutAtTheNextProgress) {
    init(true, false);
    ASSERT_EQ(post("/training/start")->status, 200);
    auto session = provider_->trainingSession();
    ASSERT_NE(session, nullptr);
    // The timeout is 30 s after the last sample. 29.9 s is not yet a timeout, and exactly 30 s is
    // one, so the bound is inclusive.
    EXPECT_FALSE(
        session->checkTimeout(session->lastSampleTime() + std::chrono::milliseconds(29900)));
    EXPECT_TRUE(session->checkTimeout(session->lastSampleTime() + std::chrono::seconds(30)));
    session.reset();
    // The first progress after the timeout reports cancelled with training_timed_out_no_samples.
    // The next one reports idle, and a new session can start.
    const json p = progress();
    EXPECT_EQ(p["state"], "cancelled");
    EXPECT_EQ(p["last_error"], "training_timed_out_no_samples");
    EXPECT_EQ(progress()["state"], "idle");
    EXPECT_EQ(post("/training/start")->status, 200);
}

// A hand-edited config.json is not served or used beyond what validation
// accepts: an FFT size the detector refuses, or one that would make training
// allocate gigabytes, takes the default with a Warn naming it.
TEST_F(ProviderHttp, UnusableFftSizeFromAHandEditedFileTakesTheDefault) {
    // Each case fails a different check, in order. 1000 is not a power of two. 1073741824 is 2^30,
    // a power of two, but above 8192. 4294969344 exceeds 2^32 = 4294967296, so the 32-bit check
    // rejects it before the range check.
    const struct {
        const char* fftSize;
        const char* warning;
    } cases[] = {
        {"1000",
         "[WARN] Config field detection.fftSize must be a power of 2; got 1000; using the "
         "default"},
        {"1073741824",
         "[WARN] Config field detection.fftSize must be in [512, 8192]; got "
         "1073741824; using the default"},
        {"4294969344",
         "[WARN] Config field detection.fftSize must be a 32-bit integer; got "
         "4294969344; using the default"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.fftSize);
        // A fresh provider and a cleared log for each case, so countLog sees only this case's
        // warning.
        provider_ = std::make_unique<DeviceProvider>();
        host_.clearLog();
        std::filesystem::create_directories(env_.userDir());
        std::ofstream(env_.userDir() / "config.json")
            << R"({"detection": {"cooldownMs": 500, "fftSize": )" << tc.fftSize << "}}";
        init(true, false);
        EXPECT_EQ(host_.countLog(tc.warning), 1u) << host_.logText();
        const json served = json::parse(get("/settings")->body);
        // The invalid fftSize is replaced by 2048 while the valid cooldownMs of 500 from the same
        // file is kept.
        EXPECT_EQ(served["detection"]["fftSize"], 2048);
        EXPECT_EQ(served["detection"]["cooldownMs"], 500);

        auto r = post("/training/start");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << r->body;
        // Training must use the replaced fftSize, not the value from the file.
        EXPECT_EQ(host_.countLog("training session started (sampleRate=48000, fftSize=2048)"), 1u)
            << host_.logText();
        EXPECT_EQ(post("/training/cancel")->status, 200);
        // Shuts this case's provider down before the next case replaces it and calls init again.
        provider_->Cleanup();
    }
}

// The whole workflow: train on the simulated microphone, finalize, and from
// then on a matching sound presses the button.
TEST_F(ProviderHttp, TrainedProfileMakesAMatchingSoundPressTheButton) {
    addMic();
    init(true, true);
    ASSERT_TRUE(host_.waitForLog("Tavrel: DetectionRunner active (sampleRate=48000)", 5s));
    ASSERT_EQ(post("/training/start")->status, 200);
    // Taps every 300 ms over room noise, until the session has heard enough.
    tavrel::testing::TrackBlocks taps(tavrel::testing::tapTrack(6.0f, 300.0f, {}));
    const auto feedTaps = [&](int blocks) {
        for (int i = 0; i < blocks; ++i) {
            ASSERT_TRUE(sa::queueSamples(kMic, taps.next()));
            std::this_thread::sleep_for(3ms);
        }
    };
    json p;
    // Feeds 10 blocks between progress polls for at most 60 s. The loop stops as soon as the state
    // leaves collecting.
    const auto limit = std::chrono::steady_clock::now() + 60s;
    do {
        feedTaps(10);
        p = progress();
    } while (p["state"] == "collecting" && std::chrono::steady_clock::now() < limit);
    ASSERT_EQ(p["state"], "ready") << p.dump();
    // Ready means at least the target of 100 samples has been collected.
    EXPECT_GE(p["samples_collected"].get<int>(), 100);
    EXPECT_EQ(p["thresholds_preview"]["spectral_profile_summary"]["size"], 1025);

    auto r = post("/training/recompute", R"({"sensitivity":0.5})");
    ASSERT_EQ(r->status, 200);
    EXPECT_THAT(r->body, HasSubstr(R"("sensitivity":0.5)"));

    r = post("/training/finalize", R"({"confirm":true})");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(std::filesystem::file_size(env_.userDir() / "training_data.bin"), 4156u);
    // No tmp file may be left behind once finalize has returned.
    EXPECT_FALSE(std::filesystem::exists(env_.userDir() / "training_data.bin.tmp"));
    ASSERT_TRUE(host_.waitForLog("Tavrel detection: reloaded training profile from", 5s));
    // A successful finalize ends the session, so progress is back to idle.
    EXPECT_EQ(progress()["state"], "idle");

    provider_->RunFrame();  // creates the click component
    // The microphone is fed from its own thread while this thread pumps RunFrame for up to 10 s.
    // Any update from host_.updates() with a true value counts as a button press.
    std::thread mic([&] { feedTaps(60); });
    bool pressed = false;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!pressed && std::chrono::steady_clock::now() < until) {
        provider_->RunFrame();
        for (const auto& u : host_.updates())
            pressed = pressed || u.value;
        std::this_thread::sleep_for(5ms);
    }
    mic.join();
    EXPECT_TRUE(pressed);
    EXPECT_GE(host_.countLog("Tavrel detection: TapCommand pushed (n=1)"), 1u);
    const auto state = provider_->stateSnapshot();
    // The press must also have set last_trigger_at in the state snapshot.
    EXPECT_TRUE(state->last_trigger_at.has_value());
}

}  // namespace
