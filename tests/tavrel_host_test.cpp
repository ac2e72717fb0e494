// Runs tavrel-host as a process and reads its event lines.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sndfile.h>

#include "tests/support/taps.h"
#include "tests/support/test_env.h"
#include "tests/support/host_process.h"

namespace {

using tavrel::testing::HostProcess;
using ::testing::HasSubstr;
using ::testing::Not;

// The outcome of one run of the host: its exit code and everything it wrote to standard output.
// exitCode is -1 when the pipe could not be opened or the process did not exit normally.
struct Result {
    int exitCode;
    std::string out;
};

// Runs the host through the shell with stderr discarded, so only its event lines on stdout are
// compared. The arguments are pasted in unquoted, so the shell splits them into words.
Result runHost(const std::string& args) {
    const std::string command = std::string(TAVREL_HOST_EXE) + " " + args + " 2>/dev/null";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return {-1, ""};
    }
    std::string out;
    char buf[4096];
    std::size_t n;
    // Reads in chunks of up to 4096 bytes until fread returns 0 at end of stream. pclose then
    // waits for the process and returns its wait status.
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) {
        out.append(buf, n);
    }
    const int status = ::pclose(pipe);
    // A process killed by a signal gives -1 here, so a crash cannot pass for exit code 0 or 2.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Each test gets a fresh TempEnv, built before the test body and destroyed after it.
class TavrelHost : public ::testing::Test {
  protected:
    tavrel::testing::TempEnv env_;
};

TEST_F(TavrelHost, RunsFramesAndCleansUp) {
    // Standby begins at 0.1 s and ends at 0.2 s, inside a 0.3 s run, so both transitions are
    // logged before cleanup. The forced error code 3 on detection_cooldown_ms must show up as a
    // logged fallback to 1000.
    const Result r = runHost("--http-port " + std::to_string(tavrel::testing::testHttpPortBase()) +
                             " --duration 0.3 --fps 60 --set detection_threshold=0.5 "
                             "--setting-error detection_cooldown_ms=3 --standby-at 0.1 "
                             "--leave-standby-at 0.2");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_THAT(r.out, HasSubstr("log Tavrel driver initializing (sidecar mode)\n"));
    EXPECT_THAT(r.out, HasSubstr("log Tavrel: detection_threshold = 0.500\n"));
    EXPECT_THAT(r.out, HasSubstr("log Tavrel: VRSettings GetInt32(detection_cooldown_ms) error=3, "
                                 "defaulting to 1000\n"));
    EXPECT_THAT(r.out, HasSubstr("init 0\n"));
    EXPECT_THAT(r.out, HasSubstr("input create /input/system/click handle=1 result=0\n"));
    EXPECT_THAT(r.out, HasSubstr("log Tavrel driver entering standby\n"));
    EXPECT_THAT(r.out, HasSubstr("log Tavrel driver leaving standby\n"));
    EXPECT_THAT(r.out, HasSubstr("log Tavrel driver cleaning up...\n"));
    // The expected text holds both lines, so the stop of the control server must be the line
    // directly before the cleanup event.
    EXPECT_THAT(r.out, HasSubstr("log HttpServer stopped\ncleanup\n"));
}

// The HMD container is given only after 1.0 s and deactivated at 1.6 s, so the 2.5 s run covers
// the wait, the deactivation and a click creation with handle 2.
TEST_F(TavrelHost, LateContainerAndDeactivation) {
    const Result r = runHost("--http-port " + std::to_string(tavrel::testing::testHttpPortBase()) +
                             " --duration 2.5 --hmd-container-after 1.0 --deactivate-hmd-at 1.6");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_THAT(r.out, HasSubstr("log Tavrel: awaiting HMD container\n"));
    EXPECT_THAT(r.out, HasSubstr("log Tavrel: HMD deactivated, handle invalidated\n"));
    EXPECT_THAT(r.out, HasSubstr("input create /input/system/click handle=2 result=0\n"));
}

// With IVRSettings_003 missing, init fails with 105. The process exits with that code, and its
// whole output is the single init line, even though a 5 s run was asked for.
TEST_F(TavrelHost, MissingInterfaceEndsWithTheInitCode) {
    const Result r = runHost("--http-port " + std::to_string(tavrel::testing::testHttpPortBase()) +
                             " --duration 5 --missing-interface IVRSettings_003");
    EXPECT_EQ(r.exitCode, 105);
    EXPECT_EQ(r.out, "init 105\n");
}

// Three ways to be refused, each with exit code 2: a flag without its value, a boolean setting
// with an unreadable value, and an unknown flag.
TEST_F(TavrelHost, BadArgumentsAreRefused) {
    EXPECT_EQ(runHost("--fps").exitCode, 2);
    EXPECT_EQ(runHost("--set enable_driver_audio=maybe").exitCode, 2);
    EXPECT_EQ(runHost("--bogus").exitCode, 2);
}

TEST_F(TavrelHost, HelpListsTheFlagsAndRunsNothing) {
    // The last case shows that --help also wins when it comes after other valid flags.
    for (const char* flag : {"--help", "-h", "--fps 30 --help"}) {
        SCOPED_TRACE(flag);
        const Result r = runHost(flag);
        EXPECT_EQ(r.exitCode, 0);
        // rfind with position 0 only matches at the start, so this checks that the output begins
        // with the usage line.
        EXPECT_EQ(r.out.rfind("usage: tavrel-host", 0), 0u) << r.out;
        for (const char* listed :
             {"--set KEY=VALUE", "--setting-error KEY=CODE", "--missing-interface VER", "--fps N",
              "--duration SECONDS", "--hmd-container-after S", "--deactivate-hmd-at S",
              "--standby-at S", "--leave-standby-at S", "--mic FILE", "--mic-name NAME",
              "--mic-format f32|s16|s24|s32", "--mic-channels N", "--mic-rate HZ",
              "--mic-lost-at SECONDS", "--mic-once", "--http-port N", "--help, -h"}) {
            EXPECT_THAT(r.out, HasSubstr(listed));
        }
        // Nothing was started.
        EXPECT_THAT(r.out, Not(HasSubstr("\ninit ")));
        EXPECT_THAT(r.out, Not(HasSubstr("\nlog ")));
    }
}

// A mono 48 kHz float sound file of two seconds over room noise with a tap
// every half second; the microphone plays it in a loop.
void writeTapFile(const std::string& path) {
    const std::vector<float> samples = tavrel::testing::tapTrack(2.0f, 500.0f, {});
    SF_INFO info{};
    // The sample rate comes from kTapRate so the file header matches the generated samples.
    info.samplerate = static_cast<int>(tavrel::testing::kTapRate);
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    const auto frames = static_cast<sf_count_t>(samples.size());
    // sf_writef_float counts frames. With one channel, the frame count equals the sample count.
    ASSERT_EQ(sf_writef_float(file, samples.data(), frames), frames);
    ASSERT_EQ(sf_close(file), 0);
}

// One parsed update line: value true is a press and false a release, seconds is the t= time, and
// result is the reported code.
struct InputUpdateLine {
    bool value;
    double seconds;
    int result;
};

// Reads "input update handle=<n> value=<true|false> t=<seconds> result=<n>",
// by hand: g++ 12 warns inside <regex> under the sanitizers.
std::optional<InputUpdateLine> parseUpdate(const std::string& line) {
    // The line must split on whitespace into exactly six tokens; a seventh token rejects it. For
    // example, "input update handle=1 value=true t=1.25 result=0" gives {true, 1.25, 0}. The
    // handle is checked only for its prefix.
    std::istringstream in(line);
    std::string input, update, handle, value, time, result, rest;
    if (!(in >> input >> update >> handle >> value >> time >> result) || (in >> rest) ||
        input != "input" || update != "update" || handle.rfind("handle=", 0) != 0 ||
        time.rfind("t=", 0) != 0 || result.rfind("result=", 0) != 0) {
        return std::nullopt;
    }
    if (value != "value=true" && value != "value=false") {
        return std::nullopt;
    }
    try {
        std::size_t used = 0;
        // The number must use the whole text after "t=", so "t=1.2x" is rejected. An empty or
        // out-of-range number throws, and the catch turns that into nullopt.
        const double seconds = std::stod(time.substr(2), &used);
        if (used != time.size() - 2) {
            return std::nullopt;
        }
        // substr(7) skips "result=", and the same whole-text check applies.
        const int code = std::stoi(result.substr(7), &used);
        if (used != result.size() - 7) {
            return std::nullopt;
        }
        return InputUpdateLine{value == "value=true", seconds, code};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The whole path of a tap through the program: train on the simulated
// microphone over HTTP, finalize, and from then on each tap in the sound
// presses the system button and then releases it.
TEST_F(TavrelHost, TapOnTheMicrophonePressesThenReleasesTheButton) {
    const std::string sound = (env_.root() / "taps.wav").string();
    writeTapFile(sound);
    HostProcess host({"--http-port", std::to_string(tavrel::testing::testHttpPortBase()), "--mic",
                      sound, "--set", "enable_driver_audio=true", "--set",
                      "enable_driver_detection=true"});
    ASSERT_TRUE(host.started());

    // The port is read from the server's own log line, with stoi taking the digits after the
    // prefix, instead of assuming the requested base port.
    const std::string listening = "log HttpServer started successfully on port ";
    const auto at = host.waitForLineStarting(listening);
    ASSERT_TRUE(at.has_value()) << "the control server did not start";
    const int port = std::stoi(host.lines()[*at].substr(listening.size()));
    ASSERT_TRUE(host.waitForLineStarting("log Tavrel: DetectionRunner active"));

    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(30);
    auto r = client.Post("/training/start", "", "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    nlohmann::json progress;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls every 20 ms while training is still collecting, for at most 60 s. Anything other than
    // "ready" afterwards fails the test.
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        r = client.Get("/training/progress");
        ASSERT_TRUE(r);
        progress = nlohmann::json::parse(r->body);
    } while (progress["state"] == "collecting" && std::chrono::steady_clock::now() < limit);
    ASSERT_EQ(progress["state"], "ready") << progress.dump();
    r = client.Post("/training/finalize", R"({"confirm":true})", "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const auto reloaded =
        host.waitForLineStarting("log Tavrel detection: reloaded training profile from");
    ASSERT_TRUE(reloaded.has_value());

    // A press, and after it its release.
    auto isUpdate = [](bool value) {
        return [value](const std::string& line) {
            const auto update = parseUpdate(line);
            return update && update->value == value;
        };
    };
    // The search starts at the reload line, so only presses after the profile was reloaded count.
    const auto press = host.waitForLine(isUpdate(true), *reloaded);
    ASSERT_TRUE(press.has_value()) << "no tap pressed the button";
    // The release is searched for from the press onward, so it must come after that press.
    ASSERT_TRUE(host.waitForLine(isUpdate(false), *press).has_value())
        << "the press was not released";
    EXPECT_EQ(host.stop(), 0);

    // Every update in the whole run, in order: presses and releases take
    // turns, starting with a press, each release after its press, none failed.
    std::vector<InputUpdateLine> updates;
    for (const std::string& line : host.lines()) {
        if (const auto update = parseUpdate(line)) {
            updates.push_back(*update);
        }
    }
    ASSERT_GE(updates.size(), 2u);
    // Checked over all updates: even positions are presses and odd ones releases, every result is
    // 0, and timestamps never go backwards.
    for (std::size_t i = 0; i < updates.size(); ++i) {
        SCOPED_TRACE("update " + std::to_string(i));
        EXPECT_EQ(updates[i].value, i % 2 == 0);
        EXPECT_EQ(updates[i].result, 0);
        if (i > 0) {
            EXPECT_GE(updates[i].seconds, updates[i - 1].seconds);
        }
    }
    // The first release must be strictly later than the first press, not just at the same time.
    EXPECT_GT(updates[1].seconds, updates[0].seconds);
}

}  // namespace
