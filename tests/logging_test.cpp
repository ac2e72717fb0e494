/*
 * Tests the logging stack: level names, the variadic front-end calls that join their arguments
 * into one message for the process-wide logger, the time-stamped line format, level filtering in
 * ConsoleLogger and MultiSinkLogger, fan-out over sinks, and the driver sink that writes to the
 * OpenVR host log or to stderr. The Logging fixture saves the global logger in SetUp and puts it
 * back in TearDown, so a test may install a CapturingLogger or a counting logger without affecting
 * others. JournalSink records every sink call in one shared vector, so the order of calls across
 * sinks can be checked. A fake driver log and context stand in for the host, and the threaded
 * tests check that swapping loggers loses no message and that sinks behind one logger never run at
 * the same time.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openvr_driver.h>
#include <windows.h>

#include "common/console_logger.h"
#include "common/file_log_sink.h"
#include "common/log_line.h"
#include "common/logger.h"
#include "common/multi_sink_logger.h"
#include "driver/driver_log_sink.h"
#include "tests/support/log_line_parse.h"
#include "tests/support/test_env.h"
#include "tests/support/log_capture.h"

namespace {

using namespace tavrel::common;
using std::chrono::system_clock;
using tavrel::testing::CapturingLogger;

// Appends "<name>:<LEVEL>:<message>" to a shared journal.
class JournalSink : public ILogSink {
  public:
    // The journal is not owned and must outlive the sink; in this file it is filled from one
    // thread only.
    JournalSink(std::string name, std::vector<std::string>* journal)
        : name_(std::move(name)), journal_(journal) {}
    void write(LogLevel level, std::string_view message) override {
        journal_->push_back(name_ + ":" + logLevelName(level) + ":" + std::string(message));
    }

  private:
    std::string name_;
    std::vector<std::string>* journal_;
};

// Every test leaves the process-wide logger as it found it.
class Logging : public ::testing::Test {
  protected:
    // Restoring in TearDown keeps the process's initial console logger in place for tests that
    // expect it.
    void SetUp() override { previous_ = getGlobalLogger(); }
    void TearDown() override { setGlobalLogger(previous_); }

    // A new recorder for each call means each case sees only the lines it produced itself.
    std::shared_ptr<CapturingLogger> installRecorder() {
        auto recorder = std::make_shared<CapturingLogger>();
        setGlobalLogger(recorder);
        return recorder;
    }

  private:
    std::shared_ptr<ILogger> previous_;
};

using tavrel::testing::parseLogLine;
using tavrel::testing::splitLines;

using LevelAndMessage = std::pair<std::string, std::string>;

// Level and message of a time-stamped line, or "not a log line".
LevelAndMessage levelAndMessage(const std::string& line) {
    // A line that does not parse still gives a pair, which compares unequal to any expected pair
    // and shows the raw line in the failure.
    const auto parsed = parseLogLine(line);
    if (!parsed) {
        return {"not a log line", line};
    }
    return {parsed->level, parsed->message};
}

// ---------------------------------------------------------------------------
// Levels and the front end

TEST(LogLevelName, NamesEveryLevelAndUnknownOutsideTheRange) {
    // Only values 0 through 5 have names; negative and large values both give UNKNOWN.
    const std::pair<int, const char*> cases[] = {
        {0, "TRACE"}, {1, "DEBUG"},   {2, "INFO"},     {3, "WARN"},          {4, "ERROR"},
        {5, "FATAL"}, {6, "UNKNOWN"}, {-1, "UNKNOWN"}, {1 << 30, "UNKNOWN"},
    };
    for (const auto& [value, name] : cases) {
        EXPECT_STREQ(logLevelName(static_cast<LogLevel>(value)), name) << value;
    }
}

struct FormatCase {
    const char* what;
    std::function<void()> call;
    LogLevel level;
    std::string expected;
};

TEST_F(Logging, FrontEndJoinsArgumentsAsTheDefaultStreamPrintsThem) {
    const char* pointerText = "from a pointer";
    std::string lvalueText = "lvalue";
    float lvalueFloat = 0.25f;
    // The expected texts follow default stream formatting. Floats keep six significant digits and
    // switch to exponent form (1234567 becomes 1.23457e+06, 0.00001 becomes 1e-05). 0x88890004 as
    // a signed HRESULT prints -2004287484, uint16 values print as numbers, an empty string adds
    // nothing, and a 10-byte string with an embedded NUL passes through whole, making 6 + 10 = 16
    // bytes.
    const FormatCase cases[] = {
        {"text", [] { logInfo("Driver ready"); }, LogLevel::Info, "Driver ready"},
        {"const char*", [&] { logWarn(pointerText); }, LogLevel::Warn, "from a pointer"},
        {"float 0.7", [] { logDebug("Sensitivity: ", 0.7f); }, LogLevel::Debug, "Sensitivity: 0.7"},
        {"float 100", [] { logInfo("Gain ", 100.0f); }, LogLevel::Info, "Gain 100"},
        {"float 1e-05", [] { logInfo("Floor ", 0.00001f); }, LogLevel::Info, "Floor 1e-05"},
        {"float 1.23457e+06", [] { logInfo("Energy ", 1234567.0f); }, LogLevel::Info,
         "Energy 1.23457e+06"},
        {"HRESULT", [] { logError("Activate failed: ", static_cast<HRESULT>(0x88890004u)); },
         LogLevel::Error, "Activate failed: -2004287484"},
        {"DWORD", [] { logError("Open failed (", static_cast<DWORD>(5), ")"); }, LogLevel::Error,
         "Open failed (5)"},
        {"uint16 as digits",
         [] {
             logInfo("Format: rate=", static_cast<DWORD>(48000), " channels=", std::uint16_t{2},
                     " bits=", std::uint16_t{32}, "");
         },
         LogLevel::Info, "Format: rate=48000 channels=2 bits=32"},
        {"int32 negative", [] { logWarn("Offset ", std::int32_t{-12}, " ms"); }, LogLevel::Warn,
         "Offset -12 ms"},
        {"int64",
         [] {
             logDebug("State machine configured: threshold=", 0.7f,
                      ", minDuration=", std::int64_t{100}, "ms");
         },
         LogLevel::Debug, "State machine configured: threshold=0.7, minDuration=100ms"},
        {"uint32 max", [] { logError("Code ", std::uint32_t{4294967295u}); }, LogLevel::Error,
         "Code 4294967295"},
        {"uint64 max", [] { logInfo("Size ", std::uint64_t{18446744073709551615ull}, " B"); },
         LogLevel::Info, "Size 18446744073709551615 B"},
        {"string bytes unchanged", [] { logWarn("Name: ", std::string("caf\xc3\xa9 %s\0!", 10)); },
         LogLevel::Warn, std::string("Name: caf\xc3\xa9 %s\0!", 16)},
        {"lvalues", [&] { logInfo(lvalueText, "=", lvalueFloat); }, LogLevel::Info, "lvalue=0.25"},
        {"nothing between texts", [] { logDebug("a", "b", "c", "d"); }, LogLevel::Debug, "abcd"},
        {"string pair",
         [] { logError("Load of ", std::string("x.bin"), " failed: ", std::string("short")); },
         LogLevel::Error, "Load of x.bin failed: short"},
    };
    // Each case installs its own recorder and expects exactly one line, so a call that logged
    // twice or not at all fails here.
    for (const FormatCase& c : cases) {
        auto recorder = installRecorder();
        c.call();
        const auto entries = recorder->lines();
        ASSERT_EQ(entries.size(), 1u) << c.what;
        EXPECT_EQ(entries[0].level, c.level) << c.what;
        EXPECT_EQ(entries[0].text, c.expected) << c.what;
    }
}

TEST_F(Logging, ProcessStartsWithAConsoleLoggerAndNullDoesNotReplaceIt) {
    const std::shared_ptr<ILogger> initial = getGlobalLogger();
    ASSERT_NE(dynamic_cast<ConsoleLogger*>(initial.get()), nullptr);
    EXPECT_EQ(initial->getLevel(), LogLevel::Info);

    // A null argument is ignored, both for the initial logger and for a replaced one.
    setGlobalLogger(nullptr);
    EXPECT_EQ(getGlobalLogger(), initial);

    auto recorder = installRecorder();
    setGlobalLogger(nullptr);
    EXPECT_EQ(getGlobalLogger(), recorder);
    // A Debug line reaching the recorder shows that the recorder is still the installed logger
    // after the null call.
    logDebug("still here");
    ASSERT_EQ(recorder->lines().size(), 1u);
}

TEST_F(Logging, InitialConsoleLoggerWritesInfoAndAboveToStandardError) {
    ::testing::internal::CaptureStderr();
    // The initial console logger is at Info, so only the Info and Error lines reach stderr.
    logDebug("hidden");
    logInfo("Selected audio device: ", std::string("Beyond Mic"));
    logError("E");
    const auto lines = splitLines(::testing::internal::GetCapturedStderr());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(levelAndMessage(lines[0]),
              LevelAndMessage("INFO", "Selected audio device: Beyond Mic"));
    EXPECT_EQ(levelAndMessage(lines[1]), LevelAndMessage("ERROR", "E"));
}

// Many threads log while the process-wide logger is replaced over and over:
// every message reaches exactly one logger, and no logger is destroyed while a
// call is still inside it (the sanitizer builds catch that as a use after free).
TEST_F(Logging, ReplacingTheLoggerWhileThreadsLogLosesNothing) {
    // Each CountingLogger adds its tick count and one to the logger tally only when it is
    // destroyed, so the totals cover only loggers that were fully released.
    struct Retired {
        std::atomic<long> messages{0};
        std::atomic<int> loggers{0};
    };
    class CountingLogger : public ILogger {
      public:
        explicit CountingLogger(Retired* retired) : retired_(retired) {}
        ~CountingLogger() override {
            retired_->messages += count_.load();
            retired_->loggers += 1;
        }
        void log(LogLevel, std::string_view message) override {
            // Only messages starting with "tick " are counted, so other log lines do not change
            // the total.
            if (message.rfind("tick ", 0) == 0) {
                count_.fetch_add(1);
            }
        }
        void setLevel(LogLevel) override {}
        LogLevel getLevel() const override { return LogLevel::Info; }

      private:
        Retired* retired_;
        std::atomic<long> count_{0};
    };

    Retired retired;
    constexpr int kThreads = 8;
    constexpr int kPerThread = 5000;
    std::atomic<int> running{kThreads};
    setGlobalLogger(std::make_shared<CountingLogger>(&retired));
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                logInfo("tick ", t, ":", i);
            }
            running.fetch_sub(1);
        });
    }
    int replacements = 0;
    // The main thread keeps swapping loggers until every worker has finished, so logging and
    // replacement overlap the whole time.
    while (running.load() > 0) {
        setGlobalLogger(std::make_shared<CountingLogger>(&retired));
        ++replacements;
        std::this_thread::yield();
    }
    for (auto& th : threads) {
        th.join();
    }
    // The last counter is destroyed here, so every logger is counted before the checks.
    setGlobalLogger(std::make_shared<CapturingLogger>());  // retires the last counter

    EXPECT_EQ(retired.messages.load(), long{kThreads} * kPerThread);
    // One initial logger plus one per replacement, and all of them retired.
    EXPECT_EQ(retired.loggers.load(), replacements + 1);
}

// ---------------------------------------------------------------------------
// Line format

system_clock::time_point localTime(int hour, int minute, int second, int millis) {
    // mktime reads tm as local time, and tm_isdst = -1 leaves daylight saving to the library, so
    // the formatted clock time matches the fields given here.
    std::tm tm{};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 14;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(millis);
}

TEST(LogLine, TimeLevelAndMessageWithFixedTime) {
    struct Case {
        system_clock::time_point when;
        LogLevel level;
        std::string message;
        std::string expected;
    };
    // The message is copied as it is: percent sequences and newlines are kept, milliseconds have
    // three digits with leading zeros, and level 7 gives UNKNOWN.
    const Case cases[] = {
        {localTime(9, 5, 3, 7), LogLevel::Info, "hello", "[09:05:03.007] [INFO] hello"},
        {localTime(23, 59, 59, 999), LogLevel::Warn, "late", "[23:59:59.999] [WARN] late"},
        {localTime(0, 0, 0, 0), LogLevel::Error, "", "[00:00:00.000] [ERROR] "},
        {localTime(12, 30, 45, 500), static_cast<LogLevel>(7), "100% %s",
         "[12:30:45.500] [UNKNOWN] 100% %s"},
        {localTime(1, 2, 3, 40), LogLevel::Debug, "two\nlines",
         "[01:02:03.040] [DEBUG] two\nlines"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(formatLogLine(c.when, c.level, c.message), c.expected);
    }
    // Sub-millisecond parts are cut, never rounded up into the next second.
    EXPECT_EQ(formatLogLine(localTime(9, 5, 3, 999) + std::chrono::microseconds(999),
                            LogLevel::Info, "x"),
              "[09:05:03.999] [INFO] x");
}

// ---------------------------------------------------------------------------
// Level filtering in both loggers

struct FilterCase {
    std::optional<LogLevel> minimum;  // empty: the logger's default
    LogLevel level;
    bool written;
};

// The default minimum is Info. A message is written when its level is at or above the minimum,
// compared as numbers, so -1 is dropped and 9 is written.
const FilterCase kFilterCases[] = {
    {std::nullopt, LogLevel::Trace, false},
    {std::nullopt, LogLevel::Debug, false},
    {std::nullopt, LogLevel::Info, true},
    {std::nullopt, LogLevel::Warn, true},
    {std::nullopt, LogLevel::Error, true},
    {std::nullopt, LogLevel::Fatal, true},
    {LogLevel::Debug, LogLevel::Debug, true},
    {LogLevel::Debug, LogLevel::Trace, false},
    {LogLevel::Error, LogLevel::Info, false},
    {LogLevel::Error, LogLevel::Warn, false},
    {LogLevel::Error, LogLevel::Error, true},
    {LogLevel::Info, static_cast<LogLevel>(-1), false},
    {LogLevel::Info, static_cast<LogLevel>(9), true},
};

TEST(ConsoleLoggerTest, FiltersByMinimumLevel) {
    for (const FilterCase& c : kFilterCases) {
        // A new logger for each case keeps a setLevel call from affecting the next case.
        ConsoleLogger logger;
        EXPECT_EQ(logger.getLevel(), LogLevel::Info);
        if (c.minimum) {
            logger.setLevel(*c.minimum);
            EXPECT_EQ(logger.getLevel(), *c.minimum);
        }
        ::testing::internal::CaptureStderr();
        logger.log(c.level, "message");
        const auto lines = splitLines(::testing::internal::GetCapturedStderr());
        const int level = static_cast<int>(c.level);
        if (!c.written) {
            EXPECT_TRUE(lines.empty()) << level;
            continue;
        }
        ASSERT_EQ(lines.size(), 1u) << level;
        EXPECT_EQ(levelAndMessage(lines[0]), LevelAndMessage(logLevelName(c.level), "message"));
    }
}

TEST(MultiSinkLoggerTest, FiltersByMinimumLevel) {
    for (const FilterCase& c : kFilterCases) {
        std::vector<std::string> journal;
        MultiSinkLogger logger({std::make_shared<JournalSink>("s", &journal)});
        EXPECT_EQ(logger.getLevel(), LogLevel::Info);
        if (c.minimum) {
            logger.setLevel(*c.minimum);
            EXPECT_EQ(logger.getLevel(), *c.minimum);
        }
        logger.log(c.level, "message");
        const std::vector<std::string> expected =
            c.written
                ? std::vector<std::string>{std::string("s:") + logLevelName(c.level) + ":message"}
                : std::vector<std::string>{};
        EXPECT_EQ(journal, expected) << static_cast<int>(c.level);
    }
}

// Lines of all console loggers of the process come out whole, one per call.
TEST(ConsoleLoggerTest, LinesFromManyThreadsNeverInterleave) {
    ConsoleLogger first;
    ConsoleLogger second;
    constexpr int kThreads = 4;
    constexpr int kPerThread = 200;
    ::testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ILogger& logger = t % 2 == 0 ? static_cast<ILogger&>(first) : second;
            for (int i = 0; i < kPerThread; ++i) {
                logger.log(LogLevel::Info, "thread " + std::to_string(t) + " line " +
                                               std::to_string(i) + std::string(40, '.'));
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    const auto lines = splitLines(::testing::internal::GetCapturedStderr());
    // Every message is unique by thread and index, and each ends in 40 dots. A torn line would
    // break the dot check or the count, and a merged line would make the set smaller than the line
    // count.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kPerThread));
    std::set<std::string> seen;
    for (const std::string& line : lines) {
        const auto [level, message] = levelAndMessage(line);
        ASSERT_EQ(level, "INFO") << line;
        ASSERT_EQ(message.substr(message.size() - 40), std::string(40, '.')) << line;
        seen.insert(message);
    }
    EXPECT_EQ(seen.size(), lines.size());
}

// ---------------------------------------------------------------------------
// Fan-out

TEST(MultiSinkLoggerTest, CallsEverySinkInOrderAndSkipsNullAndFailingOnes) {
    class ThrowingSink : public ILogSink {
      public:
        void write(LogLevel, std::string_view) override { throw std::runtime_error("full"); }
    };
    std::vector<std::string> journal;
    // The null sink is skipped, and the exception from ThrowingSink neither leaves log nor stops
    // sink b from being called.
    auto logger = createMultiSinkLogger({std::make_shared<JournalSink>("a", &journal), nullptr,
                                         std::make_shared<ThrowingSink>(),
                                         std::make_shared<JournalSink>("b", &journal)});
    logger->log(LogLevel::Info, "one");
    logger->log(LogLevel::Warn, "two");
    EXPECT_EQ(journal,
              (std::vector<std::string>{"a:INFO:one", "b:INFO:one", "a:WARN:two", "b:WARN:two"}));

    // A logger with no sinks accepts messages and still starts at Info.
    auto empty = createMultiSinkLogger({});
    empty->log(LogLevel::Error, "discarded");
    EXPECT_EQ(empty->getLevel(), LogLevel::Info);
}

// The logger's lock covers the whole fan-out, so sinks never run concurrently
// through one logger; a dropped message does not wait for that lock.
TEST(MultiSinkLoggerTest, OneMessageAtATimeAndDroppedMessagesTakeNoLock) {
    class GateSink : public ILogSink {
      public:
        // write counts how many calls are inside it at once. A "hold" message blocks inside the
        // first call until release.
        void write(LogLevel, std::string_view message) override {
            const int inside = ++active_;
            maxActive_ = std::max(maxActive_.load(), inside);
            if (message == "hold") {
                std::unique_lock lock(mutex_);
                held_ = true;
                cv_.notify_all();
                cv_.wait(lock, [this] { return released_; });
            }
            --active_;
        }
        void waitHeld() {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [this] { return held_; });
        }
        void release() {
            std::lock_guard lock(mutex_);
            released_ = true;
            cv_.notify_all();
        }
        int maxActive() const { return maxActive_.load(); }

      private:
        std::mutex mutex_;
        std::condition_variable cv_;
        bool held_ = false;
        bool released_ = false;
        std::atomic<int> active_{0};
        std::atomic<int> maxActive_{0};
    };

    auto gate = std::make_shared<GateSink>();
    // The same sink is listed twice, so each message makes two calls. A maxActive of 1 shows the
    // second call starts only after the first returns, and the writers' calls wait their turn.
    auto logger = createMultiSinkLogger({gate, gate});
    std::thread holder([&] { logger->log(LogLevel::Info, "hold"); });
    gate->waitHeld();

    // A Debug message below the minimum must return while the lock is held.
    auto dropped = std::async(std::launch::async, [&] { logger->log(LogLevel::Debug, "drop"); });
    EXPECT_EQ(dropped.wait_for(std::chrono::seconds(20)), std::future_status::ready);

    std::vector<std::thread> writers;
    writers.reserve(4);
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                logger->log(LogLevel::Warn, "busy");
            }
        });
    }
    gate->release();
    holder.join();
    for (auto& th : writers) {
        th.join();
    }
    EXPECT_EQ(gate->maxActive(), 1);
}

// ---------------------------------------------------------------------------
// Driver log sink

class FakeDriverLog : public vr::IVRDriverLog {
  public:
    // The onLog hook runs while the mutex is held, so it must not call lines() on the same object.
    void Log(const char* message) override {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(message);
        if (onLog) {
            onLog(message);
        }
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::function<void(const char*)> onLog;

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Hands out only the driver log; the other host interfaces are not needed here.
class FakeDriverContext : public vr::IVRDriverContext {
  public:
    explicit FakeDriverContext(vr::IVRDriverLog* log) : log_(log) {}
    // Only the driver log version is answered; any other version gets null and, when an error
    // pointer is given, InterfaceNotFound.
    void* GetGenericInterface(const char* version, vr::EVRInitError* error) override {
        if (std::strcmp(version, vr::IVRDriverLog_Version) == 0) {
            return log_;
        }
        if (error != nullptr) {
            *error = vr::VRInitError_Init_InterfaceNotFound;
        }
        return nullptr;
    }
    vr::DriverHandle_t GetDriverHandle() override { return 1; }

  private:
    vr::IVRDriverLog* log_;
};

// Tests that do not call attachHost run with no host context, which sends sink output to stderr.
class DriverLogSinkTest : public Logging {
  protected:
    void attachHost() {
        vr::InitServerDriverContext(&context_);
        ASSERT_EQ(vr::VRDriverLog(), &hostLog_);
    }
    void TearDown() override {
        // The host context is cleaned up before the logger is restored, so no later test writes
        // into this fixture's fake log.
        vr::CleanupDriverContext();
        Logging::TearDown();
    }

    // hostLog_ is declared before context_ so that it exists when context_ is built with its
    // address.
    FakeDriverLog hostLog_;
    FakeDriverContext context_{&hostLog_};
};

TEST_F(DriverLogSinkTest, SendsLevelAndMessageToTheHostLog) {
    attachHost();
    const std::string longMessage(1500, 'a');
    // The sink does no level filtering, writes "[LEVEL] message" plus a newline, and passes
    // percent sequences through as plain text.
    const struct {
        LogLevel level;
        std::string message;
        std::string expected;
    } cases[] = {
        {LogLevel::Warn, "Device lost", "[WARN] Device lost\n"},
        {LogLevel::Info, "100% done %s %n %d", "[INFO] 100% done %s %n %d\n"},
        {LogLevel::Error, "", "[ERROR] \n"},
        {LogLevel::Debug, "no filter here", "[DEBUG] no filter here\n"},
        {static_cast<LogLevel>(9), "odd", "[UNKNOWN] odd\n"},
        {static_cast<LogLevel>(-3), "odd", "[UNKNOWN] odd\n"},
        // The host log keeps 1023 bytes of a line; the newline is lost with the rest.
        {LogLevel::Info, longMessage, ("[INFO] " + longMessage).substr(0, 1023)},
    };
    auto sink = tavrel::driver::createDriverLogSink();
    for (const auto& c : cases) {
        sink->write(c.level, c.message);
    }
    const auto lines = hostLog_.lines();
    ASSERT_EQ(lines.size(), std::size(cases));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i], cases[i].expected) << i;
    }
}

TEST_F(DriverLogSinkTest, WithoutAHostTheLineGoesToStandardError) {
    auto sink = tavrel::driver::createDriverLogSink();
    ::testing::internal::CaptureStderr();
    sink->write(LogLevel::Info, "no host at 50%");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[Tavrel Driver] [INFO] no host at 50%\n");
}

// The chain the provider installs: driver log sink first, file sink second.
TEST_F(DriverLogSinkTest, ProviderChainWritesHostLogBeforeTheFile) {
    tavrel::testing::TempEnv env;
    const std::filesystem::path file = env.userDir() / "tavrel-driver.log";
    // The file is opened again on each read, so the result shows what has reached the file at that
    // moment.
    const auto readFile = [&file] {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    std::vector<bool> fileHadLine;
    // When each host line arrives, this looks for its first ten message characters in the file;
    // both prefixes are 7 bytes. A false result means the host sink ran before the file sink.
    hostLog_.onLog = [&](const char* line) {
        fileHadLine.push_back(readFile().find(std::string(line).substr(7, 10)) !=
                              std::string::npos);
    };
    attachHost();

    setGlobalLogger(
        createMultiSinkLogger({tavrel::driver::createDriverLogSink(), createFileLogSink(file)}));
    logInfo("Selected audio device: ", std::string("Beyond Mic"));
    // The logger built here starts at Info, so this Debug line reaches neither the host log nor
    // the file.
    logDebug("Confidence ", 0.5f);
    logWarn("Capture restarted after ", std::int64_t{250}, "ms");

    EXPECT_EQ(hostLog_.lines(),
              (std::vector<std::string>{"[INFO] Selected audio device: Beyond Mic\n",
                                        "[WARN] Capture restarted after 250ms\n"}));
    EXPECT_EQ(fileHadLine, (std::vector<bool>{false, false}));
    const auto fileLines = splitLines(readFile());
    ASSERT_EQ(fileLines.size(), 2u);
    EXPECT_EQ(levelAndMessage(fileLines[0]),
              LevelAndMessage("INFO", "Selected audio device: Beyond Mic"));
    EXPECT_EQ(levelAndMessage(fileLines[1]),
              LevelAndMessage("WARN", "Capture restarted after 250ms"));
}

}  // namespace
