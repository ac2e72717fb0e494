/*
 * Runs runLifecycleStress with no pause and an afterCycle hook that opens a chosen number of
 * temporary files in each cycle, so the process handle count grows by a known amount. runWithLeak
 * collects the return code, the two result streams and the process's raw stderr in one StressRun.
 * The tests check the PASS/FAIL verdict against that growth, the stderr line each cycle produces,
 * and the FAIL text when the platform fault hooks make GetProcessHandleCount fail.
 */
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include "stress/lifecycle_stress.h"
#include "tavrel/platform_testing.h"
#include "tests/support/capture_stderr.h"

namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// The leaked files stay open until runWithLeak returns, so the stress run sees them, and each case
// then starts from the handle count it had before.
struct Leak {
    std::vector<std::FILE*> files;
    ~Leak() {
        for (auto* f : files)
            std::fclose(f);
    }
};

struct StressRun {
    int rc;
    std::string out;
    std::string err;
    std::string stderrText;
};

StressRun runWithLeak(int cycles, int leakPerCycle) {
    Leak leak;
    tavrel::stress::StressOptions options;
    options.cycles = cycles;
    options.pause = std::chrono::milliseconds(0);
    // The hook captures leak by reference and runs after each cycle, adding leakPerCycle open
    // files per cycle.
    options.afterCycle = [&](int) {
        for (int i = 0; i < leakPerCycle; ++i)
            leak.files.push_back(std::tmpfile());
    };
    std::ostringstream out, err;
    tavrel::testing::CaptureStderr capture;
    const int rc = tavrel::stress::runLifecycleStress(options, out, err);
    // capture.stop() runs after the stress run, so stderrText holds what the run wrote straight to
    // stderr, apart from the err stream.
    return {rc, out.str(), err.str(), capture.stop()};
}

TEST(LifecycleStress, VerdictFollowsTheHandleGrowth) {
    struct Case {
        int cycles;
        int leakPerCycle;
        int rc;
        const char* delta;  // in the FAIL line, or null for PASS
    } const cases[] = {{5, 0, 0, nullptr}, {5, 1, 0, nullptr}, {6, 1, 1, "delta=6"}};
    for (const auto& c : cases) {
        const StressRun r = runWithLeak(c.cycles, c.leakPerCycle);
        EXPECT_EQ(r.rc, c.rc) << c.cycles << " cycles";
        if (c.delta == nullptr) {
            EXPECT_THAT(r.out,
                        MatchesRegex("PASS lifecycle_stress_50_cycles base=[0-9]+ after=[0-9]+\n"));
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.out, "");
            EXPECT_THAT(r.err,
                        MatchesRegex("FAIL: handle leak base=[0-9]+ after=[0-9]+ delta=6\n"));
        }
    }
}

TEST(LifecycleStress, EachCycleLogsTheNullContextLine) {
    const StressRun r = runWithLeak(3, 0);
    const std::string line =
        "[Tavrel Driver] Tavrel: DeviceProvider::Init called with null IVRDriverContext — bailing "
        "out (headless test path)\n";
    // Three cycles must give exactly three copies of the line, with nothing else on stderr.
    EXPECT_EQ(r.stderrText, line + line + line);
}

TEST(LifecycleStress, FailingHandleCountNamesTheCheck) {
    namespace pt = tavrel::platform::testing;
    struct Case {
        int skip;
        const char* expression;
    } const cases[] = {
        {0, "FAIL: GetProcessHandleCount(GetCurrentProcess(), &baseHandles) at line "},
        {1, "FAIL: GetProcessHandleCount(GetCurrentProcess(), &afterHandles) at line "},
    };
    for (const auto& c : cases) {
        // The skip value picks which call fails: with 0 the base count fails, and with 1 the base
        // count succeeds and the after count fails.
        pt::failNext("GetProcessHandleCount", 1, ERROR_ACCESS_DENIED, c.skip);
        const StressRun r = runWithLeak(1, 0);
        // Faults are cleared before the checks, so a failed expectation cannot leave a fault in
        // place for the next case.
        pt::clearFaults();
        EXPECT_EQ(r.rc, 1);
        EXPECT_THAT(r.err, StartsWith(c.expression));
        EXPECT_THAT(r.err, MatchesRegex(".* at line [0-9]+\n"));
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
