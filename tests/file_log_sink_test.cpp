#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

#include "common/file_log_sink.h"
#include "common/log_line.h"
#include "common/logger.h"
#include "common/multi_sink_logger.h"
#include "tests/support/files.h"
#include "tests/support/folder_env.h"
#include "tests/support/held_file.h"
#include "tests/support/log_line_parse.h"
#include "tests/support/os.h"
#include "tests/support/platform_faults.h"

namespace {

using tavrel::testing::readText;
using tavrel::testing::writeText;

namespace fs = std::filesystem;
namespace pt = tavrel::platform::testing;
using namespace tavrel::common;

constexpr std::uintmax_t kLimit = 5242880;
static_assert(FileLogSink::kMaxFileBytes == kLimit);

// Bytes one line of `message` at `level` takes in the file.
std::uintmax_t lineBytes(LogLevel level, const std::string& message) {
    return formatLogLine(std::chrono::system_clock::now(), level, message).size() + 1;
}

class FileLogSinkTest : public ::testing::Test {
  protected:
    void TearDown() override { pt::clearFaults(); }

    // Name of backup generation n of the active file (0 is the active file).
    fs::path gen(int n) const {
        return n == 0 ? active_ : fs::path(active_.string() + "." + std::to_string(n));
    }
    // Makes the active file `size` bytes long, ending in a line feed.
    void fillActive(std::uintmax_t size) {
        writeText(active_, "");
        fs::resize_file(active_, size - 1);
        std::ofstream(active_, std::ios::binary | std::ios::app) << '\n';
    }
    // Backups 1..5 hold "g1".."g5" where present.
    void makeBackups(std::initializer_list<int> generations) {
        for (int n : generations) {
            writeText(gen(n), "g" + std::to_string(n));
        }
    }
    // Content of every generation that exists, by generation number.
    std::map<int, std::string> backups() const {
        std::map<int, std::string> out;
        for (int n = 1; n <= 5; ++n) {
            if (fs::exists(gen(n))) {
                out[n] = readText(gen(n));
            }
        }
        return out;
    }

    tavrel::testing::FolderEnv env_;
    fs::path active_ = env_.userDir() / "tavrel-driver.log";
};

using tavrel::testing::parseLogLine;
using tavrel::testing::splitLines;

TEST_F(FileLogSinkTest, AppendsOneLinePerMessageWithEveryLevelInBinary) {
    auto sink = createFileLogSink(active_);
    EXPECT_TRUE(fs::is_directory(active_.parent_path()));  // made at construction
    EXPECT_FALSE(fs::exists(active_));

    sink->write(LogLevel::Info, "hello");
    sink->write(LogLevel::Debug, "no filtering in a sink");
    sink->write(LogLevel::Warn, "first\nsecond");
    sink->write(LogLevel::Error, "");
    sink->write(LogLevel::Info, std::string("caf\xc3\xa9 100% %s\0!", 15));

    const std::string text = readText(active_);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    ASSERT_EQ(text.back(), '\n');
    const auto lines = splitLines(text);
    ASSERT_EQ(lines.size(), 6u);
    const std::pair<const char*, std::string> expected[] = {
        {"INFO", "hello"}, {"DEBUG", "no filtering in a sink"},
        {"WARN", "first"}, {nullptr, "second"},
        {"ERROR", ""},     {"INFO", std::string("caf\xc3\xa9 100% %s\0!", 15)},
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (expected[i].first == nullptr) {
            EXPECT_EQ(lines[i], expected[i].second);
            continue;
        }
        const auto parsed = parseLogLine(lines[i]);
        ASSERT_TRUE(parsed) << lines[i];
        EXPECT_EQ(parsed->level, expected[i].first);
        EXPECT_EQ(parsed->message, expected[i].second);
    }
}

TEST_F(FileLogSinkTest, NestedFoldersAreMadeAndAMissingFolderDropsLinesSilently) {
    const fs::path nested = env_.root() / "a" / "b" / "c" / "tavrel-driver.log";
    auto sink = createFileLogSink(nested);
    ASSERT_TRUE(fs::is_directory(nested.parent_path()));
    sink->write(LogLevel::Info, "kept");
    EXPECT_EQ(splitLines(readText(nested)).size(), 1u);

    // The folder is made once only; afterwards lines are lost without a fuss.
    fs::remove_all(env_.root() / "a");
    sink->write(LogLevel::Info, "lost");
    EXPECT_FALSE(fs::exists(env_.root() / "a"));
}

TEST_F(FileLogSinkTest, BareFileNameWritesInTheCurrentFolder) {
    const fs::path before = fs::current_path();
    fs::current_path(env_.root());
    {
        auto sink = createFileLogSink("bare.log");
        sink->write(LogLevel::Info, "here");
    }
    fs::current_path(before);
    EXPECT_EQ(splitLines(readText(env_.root() / "bare.log")).size(), 1u);
}

// The size check comes after the line: 5,242,879 bytes stay, 5,242,880 rotate.
TEST_F(FileLogSinkTest, RotatesOnceAWriteReachesTheLimit) {
    const std::string msg = "line";
    const std::uintmax_t line = lineBytes(LogLevel::Info, msg);
    const struct {
        std::uintmax_t sizeAfterWrite;
        bool rotates;
    } cases[] = {{kLimit - 1, false}, {kLimit, true}, {kLimit + 100, true}};
    for (const auto& c : cases) {
        fs::remove_all(active_.parent_path());
        auto sink = createFileLogSink(active_);
        fillActive(c.sizeAfterWrite - line);
        sink->write(LogLevel::Info, msg);
        if (c.rotates) {
            EXPECT_FALSE(fs::exists(active_)) << c.sizeAfterWrite;
            ASSERT_TRUE(fs::exists(gen(1))) << c.sizeAfterWrite;
            EXPECT_EQ(fs::file_size(gen(1)), c.sizeAfterWrite);
            sink->write(LogLevel::Info, msg);  // starts a new active file
            EXPECT_EQ(fs::file_size(active_), line);
        } else {
            EXPECT_EQ(fs::file_size(active_), c.sizeAfterWrite);
            EXPECT_FALSE(fs::exists(gen(1)));
        }
    }
}

TEST_F(FileLogSinkTest, RotationShiftsEveryPresentGeneration) {
    const struct {
        const char* what;
        std::initializer_list<int> present;
        std::map<int, std::string> after;  // besides ".1", the old active file
    } cases[] = {
        {"all five", {1, 2, 3, 4, 5}, {{2, "g1"}, {3, "g2"}, {4, "g3"}, {5, "g4"}}},
        {"only .2", {2}, {{3, "g2"}}},
        {"none", {}, {}},
        {"only .5", {5}, {}},
        {"gap at .3", {1, 2, 4}, {{2, "g1"}, {3, "g2"}, {5, "g4"}}},
    };
    const std::string msg = "crossing";
    for (const auto& c : cases) {
        fs::remove_all(active_.parent_path());
        auto sink = createFileLogSink(active_);
        makeBackups(c.present);
        fillActive(kLimit - lineBytes(LogLevel::Info, msg));
        sink->write(LogLevel::Info, msg);

        EXPECT_FALSE(fs::exists(active_)) << c.what;
        auto got = backups();
        ASSERT_TRUE(got.count(1)) << c.what;
        EXPECT_EQ(got[1].size(), kLimit) << c.what;
        EXPECT_NE(got[1].find("] [INFO] crossing\n"), std::string::npos) << c.what;
        got.erase(1);
        EXPECT_EQ(got, c.after) << c.what;
    }
}

// A move that fails warns once on standard error, stops the rotation and
// leaves the active file growing. Retries carry on from the failed move, so
// the backups the failed rotation had not shifted yet survive until the
// rotation completes.
class FailedRotation : public FileLogSinkTest, public ::testing::WithParamInterface<int> {};

TEST_P(FailedRotation, WarnsOnceKeepsGrowingAndLosesNoBackup) {
    TAVREL_SKIP_ON_WINDOWS(tavrel::testing::kNeedsFaultInjection);
    const int failing = GetParam();  // the generation whose move fails; 0 is the active file
    const std::string msg = "over";
    const std::uintmax_t line = lineBytes(LogLevel::Info, msg);
    auto sink = createFileLogSink(active_);
    makeBackups({1, 2, 3, 4, 5});
    fillActive(kLimit - line);

    // Moves run from generation 4 down to the active file.
    pt::failNext("MoveFileExW", 1, ERROR_SHARING_VIOLATION, 4 - failing);
    ::testing::internal::CaptureStderr();
    sink->write(LogLevel::Info, msg);
    const std::string warning = ::testing::internal::GetCapturedStderr();
    const std::string tail =
        " failed (GetLastError=32); log will continue at oversize. (one-shot warning)\n";
    if (failing == 0) {
        EXPECT_EQ(warning, "[tavrel-log-rotation] MoveFileExW(active -> .1)" + tail);
    } else {
        EXPECT_EQ(warning, "[tavrel-log-rotation] MoveFileExW(" + gen(failing).string() + " -> " +
                               gen(failing + 1).string() + ")" + tail);
    }

    // Generations above the failed move are shifted; the rest stay where they were.
    std::map<int, std::string> expected;
    for (int n = 1; n <= failing; ++n) {
        expected[n] = "g" + std::to_string(n);
    }
    for (int n = failing + 2; n <= 5; ++n) {
        expected[n] = "g" + std::to_string(n - 1);
    }
    EXPECT_EQ(backups(), expected);
    EXPECT_EQ(fs::file_size(active_), kLimit);

    // Further failures print nothing, shift nothing and delete nothing.
    for (int i = 0; i < 3; ++i) {
        pt::failNext("MoveFileExW", 1, ERROR_ACCESS_DENIED);
        ::testing::internal::CaptureStderr();
        sink->write(LogLevel::Info, msg);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    }
    EXPECT_EQ(backups(), expected);
    EXPECT_EQ(fs::file_size(active_), kLimit + 3 * line);

    // Once the move works again the rotation completes as one rotation.
    pt::clearFaults();
    ::testing::internal::CaptureStderr();
    sink->write(LogLevel::Info, msg);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(fs::exists(active_));
    auto after = backups();
    EXPECT_EQ(after[1].size(), kLimit + 4 * line);
    after.erase(1);
    EXPECT_EQ(after, (std::map<int, std::string>{{2, "g1"}, {3, "g2"}, {4, "g3"}, {5, "g4"}}));

    // The next full rotation starts from the top again and drops the oldest.
    fillActive(kLimit - line);
    sink->write(LogLevel::Info, msg);
    after = backups();
    EXPECT_EQ(after[2].size(), kLimit + 4 * line);
    EXPECT_EQ(after[5], "g3");
}

INSTANTIATE_TEST_SUITE_P(EachMove, FailedRotation, ::testing::Values(4, 3, 2, 1, 0),
                         [](const auto& info) {
                             return info.param == 0 ? std::string("active")
                                                    : "gen" + std::to_string(info.param);
                         });

// One warning per sink object, whichever move fails; a new sink warns again.
// Another program reading a log file (a viewer, a backup tool) holds it with
// sharing of its own. One that does not share delete holds the rotation back
// at that file, with nothing lost; once it lets go, the next line completes
// the rotation. One that shares delete does not stop it.
TEST_F(FileLogSinkTest, AReaderHoldsTheRotationBackOnlyWithoutShareDelete) {
    using tavrel::testing::HeldFile;
    using tavrel::testing::kShareAll;
    using tavrel::testing::kShareReadWrite;
    const struct {
        int held;  // generation held open; 0 is the active file
        DWORD share;
        bool holdsBack;
    } cases[] = {
        {0, kShareReadWrite, true},
        {0, kShareAll, false},
        {2, kShareReadWrite, true},
        {2, kShareAll, false},
    };
    const std::string msg = "crossing";
    const std::uintmax_t line = lineBytes(LogLevel::Info, msg);
    const std::map<int, std::string> shifted = {{2, "g1"}, {3, "g2"}, {4, "g3"}};
    for (const auto& c : cases) {
        SCOPED_TRACE("held " + gen(c.held).filename().string() + ", share " +
                     std::to_string(c.share));
        fs::remove_all(active_.parent_path());
        auto sink = createFileLogSink(active_);
        makeBackups({1, 2, 3});
        fillActive(kLimit - line);
        {
            HeldFile reader(gen(c.held), c.share);
            ASSERT_TRUE(reader.ok());
            ::testing::internal::CaptureStderr();
            sink->write(LogLevel::Info, msg);
            const std::string warning = ::testing::internal::GetCapturedStderr();
            if (c.holdsBack) {
                EXPECT_NE(warning.find("(GetLastError=32)"), std::string::npos) << warning;
                EXPECT_EQ(fs::file_size(active_), kLimit);
                const std::string last = readText(active_).substr(kLimit - line);
                EXPECT_NE(last.find("] [INFO] crossing\n"), std::string::npos);
                sink->write(LogLevel::Info, msg);  // still held: appended, not lost
                EXPECT_EQ(fs::file_size(active_), kLimit + line);
            } else {
                EXPECT_EQ(warning, "");
                EXPECT_FALSE(fs::exists(active_));
            }
        }
        if (c.holdsBack) {
            sink->write(LogLevel::Info, msg);  // completes the rotation
            EXPECT_FALSE(fs::exists(active_));
        }
        auto after = backups();
        ASSERT_TRUE(after.count(1));
        EXPECT_EQ(after[1].size(), kLimit + (c.holdsBack ? 2 * line : 0));
        after.erase(1);
        EXPECT_EQ(after, shifted);
    }
}

TEST_F(FileLogSinkTest, RotationWarningIsOneShotPerSink) {
    TAVREL_SKIP_ON_WINDOWS(tavrel::testing::kNeedsFaultInjection);
    const std::string msg = "over";
    auto sink = createFileLogSink(active_);
    fillActive(kLimit - lineBytes(LogLevel::Info, msg));
    pt::failNext("MoveFileExW", 1, ERROR_ACCESS_DENIED);  // active -> .1
    ::testing::internal::CaptureStderr();
    sink->write(LogLevel::Info, msg);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("(active -> .1) failed "
                                                            "(GetLastError=5)"),
              std::string::npos);

    // Something else puts a file at ".1" meanwhile: the retry must not
    // replace it, so it starts the rotation over; that failure stays silent.
    makeBackups({1});
    pt::clearFaults();
    pt::failNext("MoveFileExW", 1, ERROR_ACCESS_DENIED);
    ::testing::internal::CaptureStderr();
    sink->write(LogLevel::Info, msg);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(backups(), (std::map<int, std::string>{{1, "g1"}}));
    pt::clearFaults();
    sink->write(LogLevel::Info, msg);
    EXPECT_FALSE(fs::exists(active_));
    EXPECT_EQ(backups()[2], "g1");
    EXPECT_GT(fs::file_size(gen(1)), kLimit);

    // A new sink has a warning of its own.
    auto second = createFileLogSink(active_);
    fillActive(kLimit - lineBytes(LogLevel::Info, msg));
    pt::failNext("MoveFileExW", 5, ERROR_ACCESS_DENIED);
    ::testing::internal::CaptureStderr();
    second->write(LogLevel::Info, msg);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[tavrel-log-rotation] MoveFileExW(" + gen(2).string() + " -> " + gen(3).string() +
                  ") failed (GetLastError=5); log will continue at oversize. (one-shot "
                  "warning)\n");
}

// The fan-out logger's lock is taken first and held across every sink; the
// file sink takes the process-wide file lock inside it.
TEST_F(FileLogSinkTest, FanOutLockIsTakenBeforeTheFileLock) {
    // Records, on each call, how many lines the file already holds.
    class ProbeSink : public ILogSink {
      public:
        explicit ProbeSink(fs::path file) : file_(std::move(file)) {}
        void write(LogLevel, std::string_view) override {
            std::lock_guard lock(mutex_);
            linesSeen_.push_back(splitLines(readText(file_)).size());
            calls_.fetch_add(1);
        }
        std::vector<std::size_t> linesSeen() {
            std::lock_guard lock(mutex_);
            return linesSeen_;
        }
        std::atomic<int> calls_{0};

      private:
        fs::path file_;
        std::mutex mutex_;
        std::vector<std::size_t> linesSeen_;
    };

    auto probe = std::make_shared<ProbeSink>(active_);
    auto logger = createMultiSinkLogger({probe, createFileLogSink(active_)});

    std::unique_lock fileLock(detail::fileLogSinkMutex());
    std::thread first([&] { logger->log(LogLevel::Info, "first"); });
    while (probe->calls_.load() == 0) {
        std::this_thread::yield();
    }
    // `first` holds the fan-out lock and waits for the file lock.
    std::thread second([&] { logger->log(LogLevel::Info, "second"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(fs::exists(active_));
    EXPECT_EQ(probe->calls_.load(), 1);
    fileLock.unlock();
    first.join();
    second.join();

    // The second message reached the probe only after the first was in the file.
    EXPECT_EQ(probe->linesSeen(), (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(splitLines(readText(active_)).size(), 2u);
}

// Two sinks on one file (as after a second Init) behind their own fan-out
// loggers never write or rotate at the same time: no line is lost or torn.
TEST_F(FileLogSinkTest, SinksOnOneFileShareTheProcessWideLock) {
    auto first = createMultiSinkLogger({createFileLogSink(active_)});
    auto second = createMultiSinkLogger({createFileLogSink(active_)});
    fillActive(kLimit - 2000);  // a rotation happens among the writes

    constexpr int kThreads = 4;
    constexpr int kPerThread = 150;
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ILogger& logger = t % 2 == 0 ? *first : *second;
            for (int i = 0; i < kPerThread; ++i) {
                logger.log(LogLevel::Info,
                           "thread " + std::to_string(t) + " line " + std::to_string(i));
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }

    ASSERT_TRUE(fs::exists(gen(1)));
    EXPECT_FALSE(fs::exists(gen(2)));
    std::set<std::string> seen;
    int count = 0;
    for (const fs::path& p : {gen(1), active_}) {
        for (const std::string& l : splitLines(readText(p))) {
            if (l.find("thread ") != std::string::npos) {
                const auto parsed = parseLogLine(l);
                ASSERT_TRUE(parsed) << l;
                EXPECT_EQ(parsed->level, "INFO");
                EXPECT_EQ(parsed->message.rfind("thread ", 0), 0u) << l;
                seen.insert(parsed->message);
                ++count;
            }
        }
    }
    EXPECT_EQ(count, kThreads * kPerThread);
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(count));
}

}  // namespace
