// Runs tavrel-host as a process and reads its event lines.
#include <cstdio>
#include <string>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/test_env.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct Result {
    int exitCode;
    std::string out;
};

Result runHost(const std::string& args) {
    const std::string command = std::string(TAVREL_HOST_EXE) + " " + args + " 2>/dev/null";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return {-1, ""};
    }
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) {
        out.append(buf, n);
    }
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

class TavrelHost : public ::testing::Test {
protected:
    tavrel::testing::TempEnv env_;
};

TEST_F(TavrelHost, RunsFramesAndCleansUp) {
    const Result r = runHost("--http-port " + std::to_string(tavrel::testing::testHttpPortBase()) +
                             " --duration 0.3 --fps 60 --set detection_threshold=0.5 "
                             "--setting-error detection_cooldown_ms=3 --standby-at 0.1 "
                             "--leave-standby-at 0.2");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_THAT(r.out, HasSubstr("log Tavrel driver initializing (sidecar mode)\n"));
    EXPECT_THAT(r.out, HasSubstr("log Tavrel: detection_threshold = 0.500\n"));
    EXPECT_THAT(r.out, HasSubstr(
        "log Tavrel: VRSettings GetInt32(detection_cooldown_ms) error=3, defaulting to 1000\n"));
    EXPECT_THAT(r.out, HasSubstr("init 0\n"));
    EXPECT_THAT(r.out, HasSubstr("input create /input/system/click handle=1 result=0\n"));
    EXPECT_THAT(r.out, HasSubstr("log Tavrel driver entering standby\n"));
    EXPECT_THAT(r.out, HasSubstr("log Tavrel driver leaving standby\n"));
    EXPECT_THAT(r.out, HasSubstr("log Tavrel driver cleaning up...\n"));
    EXPECT_THAT(r.out, HasSubstr("log HttpServer stopped\ncleanup\n"));
}

TEST_F(TavrelHost, LateContainerAndDeactivation) {
    const Result r = runHost("--http-port " + std::to_string(tavrel::testing::testHttpPortBase()) +
                             " --duration 2.5 --hmd-container-after 1.0 --deactivate-hmd-at 1.6");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_THAT(r.out, HasSubstr("log Tavrel: awaiting HMD container\n"));
    EXPECT_THAT(r.out, HasSubstr("log Tavrel: HMD deactivated, handle invalidated\n"));
    EXPECT_THAT(r.out, HasSubstr("input create /input/system/click handle=2 result=0\n"));
}

TEST_F(TavrelHost, MissingInterfaceEndsWithTheInitCode) {
    const Result r = runHost("--http-port " + std::to_string(tavrel::testing::testHttpPortBase()) +
                             " --duration 5 --missing-interface IVRSettings_003");
    EXPECT_EQ(r.exitCode, 105);
    EXPECT_EQ(r.out, "init 105\n");
}

TEST_F(TavrelHost, BadArgumentsAreRefused) {
    EXPECT_EQ(runHost("--fps").exitCode, 2);
    EXPECT_EQ(runHost("--set enable_driver_audio=maybe").exitCode, 2);
    EXPECT_EQ(runHost("--bogus").exitCode, 2);
}

}  // namespace
