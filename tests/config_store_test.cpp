#include "core/config_store.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

#include "common/logger.h"
#include "common/path_text.h"
#include "tavrel/platform_testing.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;
namespace pt = tavrel::platform::testing;
using tavrel::common::LogLevel;
using tavrel::core::AppConfig;
using Json = nlohmann::json;

// Records every front-end message of the test.
class CaptureLogger final : public tavrel::common::ILogger {
  public:
    void log(LogLevel level, std::string_view message) override {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(level, std::string(message));
    }
    void setLevel(LogLevel) override {}
    LogLevel getLevel() const override { return LogLevel::Trace; }

    std::vector<std::pair<LogLevel, std::string>> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool has(LogLevel level, const std::string& text) const {
        for (const auto& [l, t] : lines()) {
            if (l == level && t == text) {
                return true;
            }
        }
        return false;
    }
    int countAt(LogLevel level) const {
        int n = 0;
        for (const auto& line : lines()) {
            n += line.first == level ? 1 : 0;
        }
        return n;
    }
    std::string dump() const {
        std::string out;
        for (const auto& [l, t] : lines()) {
            out += std::string(tavrel::common::logLevelName(l)) + " " + t + "\n";
        }
        return out;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::pair<LogLevel, std::string>> lines_;
};

void writeText(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string stampAt(std::time_t t) {
    std::tm local{};
    localtime_r(&t, &local);
    std::ostringstream out;
    out << std::put_time(&local, "%Y%m%d-%H%M%S");
    return out.str();
}

// "%Y%m%d-%H%M%S": eight digits, a hyphen, six digits.
bool isStamp(const std::string& s) {
    if (s.size() != 15 || s[8] != '-') {
        return false;
    }
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (i != 8 && (s[i] < '0' || s[i] > '9')) {
            return false;
        }
    }
    return true;
}

std::vector<std::string> backupNames(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("config.json.corrupted.", 0) == 0) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string documentOf(const AppConfig& c) {
    return Json(c).dump(4);
}

// A record every member of which differs from the defaults.
AppConfig otherRecord() {
    AppConfig c;
    c.version = 9;
    c.audio.deviceNamePattern = L"Desk";
    c.audio.deviceId = L"dev";
    c.audio.bufferSizeMs = 50;
    c.detection.sensitivity = 0.5f;
    c.detection.fftSize = 1024;
    c.steamvr.customActionBinding = "bind";
    c.training.dataFile = "x.bin";
    c.shownTrayNotification = true;
    return c;
}

class ConfigStore : public ::testing::Test {
  protected:
    void SetUp() override {
        logger_ = std::make_shared<CaptureLogger>();
        tavrel::common::setGlobalLogger(logger_);
        pt::clearFaults();
        dir_ = env_.userDir();
        path_ = dir_ / "config.json";
        tmp_ = dir_ / "config.json.tmp";
    }
    void TearDown() override { pt::clearFaults(); }

    std::string path() const { return tavrel::common::pathText(path_); }

    tavrel::testing::TempEnv env_;
    std::shared_ptr<CaptureLogger> logger_;
    fs::path dir_, path_, tmp_;
};

TEST_F(ConfigStore, PerUserFolderComesFromTheShell) {
    EXPECT_EQ(tavrel::core::userDataDirectory(), env_.appData() / "Tavrel");
    EXPECT_EQ(tavrel::core::configDirectory(), env_.appData() / "Tavrel");
    EXPECT_EQ(tavrel::core::configFilePath(), env_.appData() / "Tavrel" / "config.json");
    EXPECT_FALSE(fs::exists(dir_)) << "resolving the folder must not create it";

    pt::failNext("SHGetFolderPathW", 1, ERROR_ACCESS_DENIED);
    EXPECT_EQ(tavrel::core::userDataDirectory(), fs::current_path() / ".tavrel");
}

TEST_F(ConfigStore, FallsBackToTheCurrentDirectoryWithoutAnyAppDataFolder) {
    const char* home = std::getenv("HOME");
    const std::string savedHome = home != nullptr ? home : "";
    ::unsetenv("APPDATA");
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("HOME");
    const fs::path dir = tavrel::core::userDataDirectory();
    if (home != nullptr) {
        ::setenv("HOME", savedHome.c_str(), 1);
    }
    EXPECT_EQ(dir, fs::current_path() / ".tavrel");
}

TEST_F(ConfigStore, MissingFileLoadsDefaultsAndCreatesNothing) {
    AppConfig c = otherRecord();
    ASSERT_TRUE(tavrel::core::loadConfigJson(path_, c));
    EXPECT_EQ(documentOf(c), documentOf(otherRecord()));
    EXPECT_TRUE(
        logger_->has(LogLevel::Info, "No config file at " + path() + "; using defaults (errno=3)"))
        << logger_->dump();
    EXPECT_FALSE(fs::exists(dir_));

    fs::create_directories(dir_);
    ASSERT_TRUE(tavrel::core::loadConfigJson(path_, c));
    EXPECT_TRUE(
        logger_->has(LogLevel::Info, "No config file at " + path() + "; using defaults (errno=2)"))
        << logger_->dump();
    EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(ConfigStore, EmptyPathIsRefusedQuietly) {
    AppConfig c = otherRecord();
    EXPECT_FALSE(tavrel::core::loadConfigJson(fs::path(), c));
    EXPECT_EQ(documentOf(c), documentOf(otherRecord()));
    EXPECT_TRUE(logger_->lines().empty());
}

TEST_F(ConfigStore, ValidFileIsAppliedOverTheRecordWithoutRangeTests) {
    fs::create_directories(dir_);
    writeText(path_, R"({"version": 5, "detection": {"fftSize": 1000, "sensitivity": "high"},
                         "unknown": true})");
    AppConfig c;
    ASSERT_TRUE(tavrel::core::loadConfigJson(path_, c));
    AppConfig expected;
    expected.version = 5;
    expected.detection.fftSize = 1000;
    EXPECT_EQ(documentOf(c), documentOf(expected));
    EXPECT_EQ(logger_->lines().size(), 1u) << logger_->dump();
    EXPECT_TRUE(logger_->has(LogLevel::Info, "Driver loaded config from: " + path()));
    EXPECT_TRUE(fs::exists(path_));
}

TEST_F(ConfigStore, ByteOrderMarkIsSkipped) {
    fs::create_directories(dir_);
    writeText(path_, "\xef\xbb\xbf{\"version\": 3}");
    AppConfig c;
    ASSERT_TRUE(tavrel::core::loadConfigJson(path_, c));
    EXPECT_EQ(c.version, 3);
}

TEST_F(ConfigStore, CorruptFilesAreBackedUpAndDefaultsUsed) {
    const char* contents[] = {
        "",
        "[]",
        "42",
        "\"text\"",
        "null",
        "{\"version\": 2} // comment",
        "/* comment */ {}",
        "{\"version\": 2} trailing",
        "{\"version\": 2,}",
        "{\"version\": ",
        "\xff\xfe{}",
    };
    fs::create_directories(dir_);
    for (const char* content : contents) {
        SCOPED_TRACE(::testing::Message() << "content: " << content);
        for (const auto& name : backupNames(dir_)) {
            fs::remove(dir_ / name);
        }
        writeText(path_, content);
        AppConfig c = otherRecord();
        ASSERT_TRUE(tavrel::core::loadConfigJson(path_, c));
        EXPECT_EQ(documentOf(c), documentOf(otherRecord()));
        EXPECT_TRUE(logger_->has(LogLevel::Warn,
                                 "Config file corrupted; backing up and using defaults: " + path()))
            << logger_->dump();
        EXPECT_FALSE(fs::exists(path_));
        const auto names = backupNames(dir_);
        ASSERT_EQ(names.size(), 1u);
        EXPECT_EQ(names[0].rfind("config.json.corrupted.", 0), 0u);
        EXPECT_TRUE(isStamp(names[0].substr(22))) << names[0];
        EXPECT_EQ(readText(dir_ / names[0]), content);
        EXPECT_TRUE(logger_->has(LogLevel::Warn, "Backed up corrupt config to: " +
                                                     tavrel::common::pathText(dir_ / names[0])));
    }
    // The next save writes a fresh file.
    ASSERT_TRUE(tavrel::core::saveConfigJson(path_, AppConfig{}));
    EXPECT_EQ(readText(path_), documentOf(AppConfig{}));
}

TEST_F(ConfigStore, BackupsArePrunedToTheFiveGreatestNames) {
    fs::create_directories(dir_);
    const std::vector<std::string> old = {
        "config.json.corrupted.20200101-000001", "config.json.corrupted.20200101-000002",
        "config.json.corrupted.20200101-000003", "config.json.corrupted.20200101-000004",
        "config.json.corrupted.20200101-000005", "config.json.corrupted.20200101-000006",
        "config.json.corrupted.20200101-000007",
    };
    for (const auto& name : old) {
        writeText(dir_ / name, "old");
    }
    writeText(dir_ / "config.json.corrupted.zzz", "odd");
    writeText(dir_ / "config.json.corrupte", "unrelated");
    writeText(dir_ / "notes.txt", "unrelated");
    writeText(path_, "not json");

    const std::time_t before = std::time(nullptr);
    AppConfig c;
    ASSERT_TRUE(tavrel::core::loadConfigJson(path_, c));
    const std::time_t after = std::time(nullptr);

    const auto names = backupNames(dir_);
    ASSERT_EQ(names.size(), 5u) << logger_->dump();
    // "zzz" sorts above every stamp and takes one place; the new backup
    // another; the three newest old ones the rest.
    EXPECT_EQ(names[0], old[4]);
    EXPECT_EQ(names[1], old[5]);
    EXPECT_EQ(names[2], old[6]);
    const std::string fresh = names[3];
    EXPECT_TRUE(fresh == "config.json.corrupted." + stampAt(before) ||
                fresh == "config.json.corrupted." + stampAt(after))
        << fresh;
    EXPECT_EQ(readText(dir_ / fresh), "not json");
    EXPECT_EQ(names[4], "config.json.corrupted.zzz");
    EXPECT_TRUE(fs::exists(dir_ / "config.json.corrupte"));
    EXPECT_TRUE(fs::exists(dir_ / "notes.txt"));
}

TEST_F(ConfigStore, TwoBackupsWithinOneSecondShareAName) {
    fs::create_directories(dir_);
    for (int tries = 0; tries < 5; ++tries) {
        for (const auto& name : backupNames(dir_)) {
            fs::remove(dir_ / name);
        }
        const std::string stamp = tavrel::core::backupTimestamp();
        AppConfig c;
        writeText(path_, "first");
        ASSERT_TRUE(tavrel::core::loadConfigJson(path_, c));
        writeText(path_, "second");
        ASSERT_TRUE(tavrel::core::loadConfigJson(path_, c));
        if (tavrel::core::backupTimestamp() != stamp) {
            continue;  // crossed a second boundary; try again
        }
        const auto names = backupNames(dir_);
        ASSERT_EQ(names.size(), 1u);
        EXPECT_EQ(names[0], "config.json.corrupted." + stamp);
        EXPECT_EQ(readText(dir_ / names[0]), "second");
        return;
    }
    FAIL() << "never stayed within one second";
}

TEST_F(ConfigStore, FailedBackupRenameKeepsTheFileAndPrunesNothing) {
    fs::create_directories(dir_);
    for (int i = 1; i <= 6; ++i) {
        writeText(dir_ / ("config.json.corrupted.2020010" + std::to_string(i) + "-000000"), "old");
    }
    // A non-empty folder under every name the backup can take in the next seconds.
    const std::time_t now = std::time(nullptr);
    for (std::time_t t = now - 1; t <= now + 5; ++t) {
        const fs::path blocker = dir_ / ("config.json.corrupted." + stampAt(t));
        fs::create_directories(blocker);
        writeText(blocker / "keep", "x");
    }
    writeText(path_, "broken");
    AppConfig c;
    ASSERT_TRUE(tavrel::core::loadConfigJson(path_, c));
    EXPECT_EQ(readText(path_), "broken");
    bool found = false;
    for (const auto& [level, text] : logger_->lines()) {
        found |=
            level == LogLevel::Error && text.rfind("Could not rename corrupt config to ", 0) == 0;
    }
    EXPECT_TRUE(found) << logger_->dump();
    EXPECT_EQ(backupNames(dir_).size(), 6u + 7u);
}

TEST_F(ConfigStore, BackupOfAMissingFileDoesNothing) {
    tavrel::core::backupCorruptConfig(path_);
    EXPECT_TRUE(logger_->lines().empty());
    EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(ConfigStore, BackupTimestampIsTheLocalTime) {
    const std::time_t before = std::time(nullptr);
    const std::string stamp = tavrel::core::backupTimestamp();
    const std::time_t after = std::time(nullptr);
    EXPECT_EQ(stamp.size(), 15u);
    EXPECT_TRUE(isStamp(stamp)) << stamp;
    EXPECT_TRUE(stamp == stampAt(before) || stamp == stampAt(after)) << stamp;
}

TEST_F(ConfigStore, SharingViolationsAreRetriedThenDefaultsUsed) {
    fs::create_directories(dir_);
    writeText(path_, R"({"version": 4})");
    pt::resetCallCounts();
    pt::failNext("CreateFileW", 3, ERROR_SHARING_VIOLATION);
    AppConfig c;
    ASSERT_TRUE(tavrel::core::loadConfigJson(path_, c));
    EXPECT_EQ(c.version, 1);
    EXPECT_EQ(pt::callCount("CreateFileW"), 3);
    const std::vector<std::pair<LogLevel, std::string>> expected = {
        {LogLevel::Warn, "config.json sharing violation (attempt 1/3); retrying in 50 ms"},
        {LogLevel::Warn, "config.json sharing violation (attempt 2/3); retrying in 50 ms"},
        {LogLevel::Warn,
         "config.json read failed after 3 SHARING_VIOLATION attempts; loading defaults"},
    };
    EXPECT_EQ(logger_->lines(), expected);
    EXPECT_TRUE(backupNames(dir_).empty());
}

TEST_F(ConfigStore, SharingViolationThatClearsLoadsTheFile) {
    fs::create_directories(dir_);
    writeText(path_, R"({"version": 4})");
    pt::failNext("CreateFileW", 2, ERROR_SHARING_VIOLATION);
    AppConfig c;
    ASSERT_TRUE(tavrel::core::loadConfigJson(path_, c));
    EXPECT_EQ(c.version, 4);
    const std::vector<std::pair<LogLevel, std::string>> expected = {
        {LogLevel::Warn, "config.json sharing violation (attempt 1/3); retrying in 50 ms"},
        {LogLevel::Warn, "config.json sharing violation (attempt 2/3); retrying in 50 ms"},
        {LogLevel::Info, "Driver loaded config from: " + path()},
    };
    EXPECT_EQ(logger_->lines(), expected);
}

TEST_F(ConfigStore, OtherOpenErrorsAreNotRetried) {
    fs::create_directories(dir_);
    writeText(path_, R"({"version": 4})");
    pt::resetCallCounts();
    pt::failNext("CreateFileW", 3, ERROR_ACCESS_DENIED);
    AppConfig c;
    ASSERT_TRUE(tavrel::core::loadConfigJson(path_, c));
    EXPECT_EQ(c.version, 1);
    EXPECT_EQ(pt::callCount("CreateFileW"), 1);
    EXPECT_TRUE(
        logger_->has(LogLevel::Info, "No config file at " + path() + "; using defaults (errno=5)"));
}

TEST_F(ConfigStore, ReadErrorKeepsTheFileInPlace) {
    // A failed read says nothing about the content: no backup.
    fs::create_directories(dir_);
    writeText(path_, R"({"version": 4})");
    pt::failNext("ReadFile", 1, ERROR_GEN_FAILURE);
    AppConfig c;
    ASSERT_TRUE(tavrel::core::loadConfigJson(path_, c));
    EXPECT_EQ(c.version, 1);
    EXPECT_EQ(readText(path_), R"({"version": 4})");
    EXPECT_TRUE(backupNames(dir_).empty());
    EXPECT_TRUE(logger_->has(
        LogLevel::Warn, "Could not read config file " + path() + "; using defaults (errno=31)"))
        << logger_->dump();
}

TEST_F(ConfigStore, DefaultRecordIsSavedAsTheGoldenFile) {
    ASSERT_TRUE(tavrel::core::saveConfigJson(path_, AppConfig{}));
    const std::string golden = [] {
        std::ifstream in(TAVREL_TEST_DATA_DIR "/default_config.json", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    const std::string text = readText(path_);
    EXPECT_EQ(text, golden);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 22);
    EXPECT_EQ(text.back(), '}');
    EXPECT_TRUE(logger_->lines().empty()) << logger_->dump();
}

TEST_F(ConfigStore, FirstSaveMovesLaterSavesReplace) {
    pt::resetCallCounts();
    ASSERT_TRUE(tavrel::core::saveConfigJson(path_, otherRecord()));
    EXPECT_EQ(pt::callCount("MoveFileExW"), 1);
    EXPECT_EQ(pt::callCount("ReplaceFileW"), 0);
    EXPECT_FALSE(fs::exists(tmp_));
    EXPECT_EQ(readText(path_), documentOf(otherRecord()));

    ASSERT_TRUE(tavrel::core::saveConfigJson(path_, AppConfig{}));
    EXPECT_EQ(pt::callCount("MoveFileExW"), 1);
    EXPECT_EQ(pt::callCount("ReplaceFileW"), 1);
    EXPECT_FALSE(fs::exists(tmp_));
    EXPECT_EQ(readText(path_), documentOf(AppConfig{}));
}

TEST_F(ConfigStore, SavedRecordLoadsBackWhole) {
    AppConfig c = otherRecord();
    c.audio.deviceNamePattern = L"R\u00f8de \U0001F3A4";
    c.training.lastTrainedTimestamp =
        std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    ASSERT_TRUE(tavrel::core::saveConfigJson(path_, c));
    AppConfig back;
    ASSERT_TRUE(tavrel::core::loadConfigJson(path_, back));
    EXPECT_EQ(documentOf(back), documentOf(c));
    EXPECT_EQ(back.audio.deviceNamePattern, c.audio.deviceNamePattern);
    EXPECT_NE(readText(path_).find("R\xc3\xb8"
                                   "de"),
              std::string::npos);
}

TEST_F(ConfigStore, BlockedTemporaryFileFailsTheSave) {
    ASSERT_TRUE(tavrel::core::saveConfigJson(path_, otherRecord()));
    fs::create_directories(tmp_);
    EXPECT_FALSE(tavrel::core::saveConfigJson(path_, AppConfig{}));
    EXPECT_TRUE(logger_->has(LogLevel::Error,
                             "Could not open temp config file: " + tavrel::common::pathText(tmp_)))
        << logger_->dump();
    EXPECT_EQ(readText(path_), documentOf(otherRecord()));
}

TEST_F(ConfigStore, UncreatableFolderFailsTheSave) {
    writeText(dir_, "a file where the folder belongs");
    EXPECT_FALSE(tavrel::core::saveConfigJson(path_, AppConfig{}));
    ASSERT_EQ(logger_->lines().size(), 1u);
    EXPECT_EQ(logger_->lines()[0].first, LogLevel::Error);
    EXPECT_EQ(logger_->lines()[0].second.rfind("Could not create config directory: ", 0), 0u)
        << logger_->dump();
    EXPECT_EQ(readText(dir_), "a file where the folder belongs");
}

TEST_F(ConfigStore, FailedWriteFlushOrCloseLeavesTheOldFile) {
    for (const char* op : {"WriteFile", "FlushFileBuffers", "CloseHandle"}) {
        SCOPED_TRACE(op);
        ASSERT_TRUE(tavrel::core::saveConfigJson(path_, otherRecord()));
        const size_t before = logger_->lines().size();
        pt::failNext(op, 1, ERROR_DISK_FULL);
        EXPECT_FALSE(tavrel::core::saveConfigJson(path_, AppConfig{}));
        EXPECT_FALSE(fs::exists(tmp_));
        EXPECT_EQ(readText(path_), documentOf(otherRecord()));
        // Reported by the result alone; the caller logs.
        EXPECT_EQ(logger_->lines().size(), before);
    }
}

TEST_F(ConfigStore, ReplaceFailureWithTheOldFileInPlaceDropsTheTemporary) {
    for (const DWORD code :
         {ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION, ERROR_UNABLE_TO_REMOVE_REPLACED}) {
        SCOPED_TRACE(code);
        ASSERT_TRUE(tavrel::core::saveConfigJson(path_, otherRecord()));
        pt::failNext("ReplaceFileW", 1, code);
        EXPECT_FALSE(tavrel::core::saveConfigJson(path_, AppConfig{}));
        EXPECT_TRUE(logger_->has(
            LogLevel::Error, "ReplaceFileW failed (GetLastError=" + std::to_string(code) + ")"));
        EXPECT_FALSE(fs::exists(tmp_));
        EXPECT_EQ(readText(path_), documentOf(otherRecord()));
    }
}

TEST_F(ConfigStore, ReplaceFailureAfterTheOldFileMovedFallsBackToAMove) {
    for (const DWORD code :
         {ERROR_UNABLE_TO_MOVE_REPLACEMENT, ERROR_UNABLE_TO_MOVE_REPLACEMENT_2}) {
        SCOPED_TRACE(code);
        ASSERT_TRUE(tavrel::core::saveConfigJson(path_, otherRecord()));
        pt::failNext("ReplaceFileW", 1, code);
        EXPECT_TRUE(tavrel::core::saveConfigJson(path_, AppConfig{}));
        EXPECT_TRUE(logger_->has(
            LogLevel::Error, "ReplaceFileW failed (GetLastError=" + std::to_string(code) + ")"));
        EXPECT_FALSE(fs::exists(tmp_));
        EXPECT_EQ(readText(path_), documentOf(AppConfig{}));
    }
}

TEST_F(ConfigStore, TemporaryIsKeptWhenItMayBeTheOnlyCopy) {
    ASSERT_TRUE(tavrel::core::saveConfigJson(path_, otherRecord()));
    pt::failNext("ReplaceFileW", 1, ERROR_UNABLE_TO_MOVE_REPLACEMENT);
    pt::failNext("MoveFileExW", 1, ERROR_ACCESS_DENIED);
    pt::resetCallCounts();
    EXPECT_FALSE(tavrel::core::saveConfigJson(path_, AppConfig{}));
    EXPECT_EQ(pt::callCount("DeleteFileW"), 0);
    ASSERT_TRUE(fs::exists(tmp_));
    EXPECT_EQ(readText(tmp_), documentOf(AppConfig{}));
    EXPECT_TRUE(logger_->has(LogLevel::Error,
                             "MoveFileExW after ReplaceFileW failed "
                             "(GetLastError=5); keeping " +
                                 tavrel::common::pathText(tmp_)))
        << logger_->dump();

    // The next save goes through and leaves no temporary behind.
    EXPECT_TRUE(tavrel::core::saveConfigJson(path_, otherRecord()));
    EXPECT_FALSE(fs::exists(tmp_));
    EXPECT_EQ(readText(path_), documentOf(otherRecord()));
}

TEST_F(ConfigStore, FailedFirstMoveDropsTheTemporary) {
    pt::failNext("MoveFileExW", 1, ERROR_ACCESS_DENIED);
    EXPECT_FALSE(tavrel::core::saveConfigJson(path_, AppConfig{}));
    EXPECT_TRUE(logger_->has(LogLevel::Error, "MoveFileExW failed on first save (GetLastError=5)"));
    EXPECT_FALSE(fs::exists(tmp_));
    EXPECT_FALSE(fs::exists(path_));
}

TEST_F(ConfigStore, NarrowTextThatIsNotUtf8FailsTheSaveCleanly) {
    ASSERT_TRUE(tavrel::core::saveConfigJson(path_, otherRecord()));
    AppConfig bad;
    bad.steamvr.customActionBinding = "bad\xff";
    EXPECT_FALSE(tavrel::core::saveConfigJson(path_, bad));
    EXPECT_EQ(logger_->countAt(LogLevel::Error), 1) << logger_->dump();
    EXPECT_EQ(readText(path_), documentOf(otherRecord()));
    EXPECT_FALSE(fs::exists(tmp_));
}

TEST_F(ConfigStore, ConcurrentSavesLeaveOneWholeDocument) {
    constexpr int kWriters = 10;
    constexpr int kRounds = 20;
    std::set<std::string> documents;
    std::vector<AppConfig> records(kWriters);
    for (int i = 0; i < kWriters; ++i) {
        records[i].audio.bufferSizeMs = 10 + i;
        records[i].audio.deviceId = std::wstring(static_cast<std::size_t>(i * 50), L'x');
        documents.insert(documentOf(records[i]));
    }
    ASSERT_TRUE(tavrel::core::saveConfigJson(path_, records[0]));

    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::atomic<int> partialReads{0};
    std::thread reader([&] {
        while (!done.load()) {
            const std::string text = readText(path_);
            if (documents.count(text) == 0) {
                partialReads.fetch_add(1);
            }
        }
    });
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i) {
        writers.emplace_back([&, i] {
            for (int r = 0; r < kRounds; ++r) {
                if (!tavrel::core::saveConfigJson(path_, records[i])) {
                    failures.fetch_add(1);
                }
            }
        });
    }
    for (auto& t : writers) {
        t.join();
    }
    done.store(true);
    reader.join();

    EXPECT_EQ(failures.load(), 0) << logger_->dump();
    EXPECT_EQ(partialReads.load(), 0);
    EXPECT_EQ(documents.count(readText(path_)), 1u);
    EXPECT_FALSE(fs::exists(tmp_));
}

}  // namespace
