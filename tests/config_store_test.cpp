/*
 * Tests the per-user settings store through its public calls. loadConfigJson reads config.json
 * into a caller's AppConfig. saveConfigJson writes a record to config.json.tmp and swaps it into
 * place. backupCorruptConfig and backupTimestamp name the config.json.corrupted.<stamp> copies.
 * Each test uses a fixture that routes the store's logging into a capturing logger and clears
 * injected platform faults, so the assertions are the log lines and files each call leaves.
 * failNext and callCount inject failures by platform function name and count calls, which drives
 * the retry, swap and fallback paths that a real disk rarely reaches.
 */
#include "core/config_store.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <iomanip>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

#include "common/logger.h"
#include "common/path_text.h"
#include "core/file_swap.h"
#include "core/validation.h"
#include "tests/support/held_file.h"
#include "tests/support/files.h"
#include "tests/support/folder_env.h"
#include "tests/support/log_capture.h"
#include "tests/support/os.h"
#include "tests/support/platform_faults.h"

namespace {

using tavrel::testing::readText;
using tavrel::testing::writeText;

namespace fs = std::filesystem;
namespace pt = tavrel::platform::testing;
using tavrel::common::LogLevel;
using tavrel::core::AppConfig;
using Json = nlohmann::json;
using tavrel::testing::CapturingLogger;
using tavrel::testing::LoggedLine;

// Seconds as the store stamps its backups. std::time reads a coarser clock
// that can still show the previous second when the store's clock has moved
// on, which made the stamp checks fail now and then.
std::time_t wallSeconds() {
    // Whole seconds from system_clock, the clock the backup stamp tests compare against, read
    // before and after each call under test.
    return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
}

std::string stampAt(std::time_t t) {
    // Formats through the test support's localTime so the stamp uses local time, like the store's
    // own backup names.
    const std::tm local = tavrel::testing::localTime(t);
    std::ostringstream out;
    out << std::put_time(&local, "%Y%m%d-%H%M%S");
    return out.str();
}

// "%Y%m%d-%H%M%S": eight digits, a hyphen, six digits.
bool isStamp(const std::string& s) {
    // Index 8 is the hyphen between the eight date digits and the six time digits, so any other
    // length or separator fails at once.
    if (s.size() != 15 || s[8] != '-') {
        return false;
    }
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Every position except the hyphen must be an ASCII digit; a sign or a space anywhere
        // rejects the stamp.
        if (i != 8 && (s[i] < '0' || s[i] > '9')) {
            return false;
        }
    }
    return true;
}

std::vector<std::string> backupNames(const fs::path& dir) {
    std::vector<std::string> names;
    // directory_iterator also yields folders, so folders created under a backup name are counted
    // along with real backups.
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        // rfind with position 0 is a prefix test: "config.json.corrupte" and "notes.txt" never
        // match, but "config.json.corrupted.zzz" does.
        if (name.rfind("config.json.corrupted.", 0) == 0) {
            names.push_back(name);
        }
    }
    // Sorting by name also sorts stamped names by time, because each stamp has fixed-width digits
    // in year-to-second order.
    std::sort(names.begin(), names.end());
    return names;
}

std::string documentOf(const AppConfig& c) {
    // Four-space indentation matches the saved file, so the same string compares records and
    // checks file contents byte for byte.
    return Json(c).dump(4);
}

// A valid record away from the defaults (1 is the only valid version).
AppConfig otherRecord() {
    AppConfig c;
    // Each value differs from its default but passes the store's rules, for example bufferSizeMs
    // 50 in [5, 100] and fftSize 1024, a power of two in [512, 8192]. This lets a test tell
    // "record left unchanged" from "record reset to defaults".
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

// Fixture shared by every test. Each test gets its own folder from FolderEnv and a fresh capturing
// logger, so log lines from one test never appear in another.
class ConfigStore : public ::testing::Test {
  protected:
    void SetUp() override {
        logger_ = std::make_shared<CapturingLogger>();
        // The store logs through the global logger, so it must be installed before any store call.
        // It is replaced in every SetUp and never restored.
        tavrel::common::setGlobalLogger(logger_);
        // Clears any fault left from another test so a pending failNext cannot hit the first
        // platform call here.
        pt::clearFaults();
        dir_ = env_.userDir();
        path_ = dir_ / "config.json";
        // Name of the temporary the save writes before swapping; tests check that it is gone, or
        // kept, after each save.
        tmp_ = dir_ / "config.json.tmp";
    }
    // Clearing again on exit matters when a test stops before the store used up its injected
    // failures.
    void TearDown() override { pt::clearFaults(); }

    // pathText renders the path as the store does inside its log messages, so expected lines can
    // be built from it.
    std::string path() const { return tavrel::common::pathText(path_); }

    tavrel::testing::FolderEnv env_;
    std::shared_ptr<CapturingLogger> logger_;
    fs::path dir_, path_, tmp_;
};

TEST_F(ConfigStore, PerUserFolderComesFromTheShell) {
    // The macro decides from kStandInFolders whether this test runs; the body needs the appData
    // folder that FolderEnv sets up.
    TAVREL_SKIP_ON_WINDOWS(tavrel::testing::kStandInFolders);
    EXPECT_EQ(tavrel::core::userDataDirectory(), env_.appData() / "Tavrel");
    EXPECT_EQ(tavrel::core::configDirectory(), env_.appData() / "Tavrel");
    EXPECT_EQ(tavrel::core::configFilePath(), env_.appData() / "Tavrel" / "config.json");
    // Only the path is computed; the folder is created later, by the first save.
    EXPECT_FALSE(fs::exists(dir_)) << "resolving the folder must not create it";

    // When the shell lookup fails, the directory falls back to .tavrel under the current working
    // directory.
    pt::failNext("SHGetFolderPathW", 1, ERROR_ACCESS_DENIED);
    EXPECT_EQ(tavrel::core::userDataDirectory(), fs::current_path() / ".tavrel");
}

TEST_F(ConfigStore, FallsBackToTheCurrentDirectoryWithoutAnyAppDataFolder) {
    TAVREL_SKIP_ON_WINDOWS(tavrel::testing::kStandInFolders);
    const char* home = std::getenv("HOME");
    // HOME is copied before it is unset, because the pointer from getenv may not stay valid after
    // the environment changes.
    const std::string savedHome = home != nullptr ? home : "";
    tavrel::testing::unsetEnv("APPDATA");
    tavrel::testing::unsetEnv("XDG_CONFIG_HOME");
    tavrel::testing::unsetEnv("HOME");
    const fs::path dir = tavrel::core::userDataDirectory();
    // HOME is restored before the check so a failed expectation does not leave later tests without
    // it. APPDATA and XDG_CONFIG_HOME are not restored here.
    if (home != nullptr) {
        tavrel::testing::setEnv("HOME", savedHome);
    }
    EXPECT_EQ(dir, fs::current_path() / ".tavrel");
}

TEST_F(ConfigStore, MissingFileLoadsDefaultsAndCreatesNothing) {
    // Starting from otherRecord shows that a missing file leaves the caller's record as it was;
    // the load does not reset it to AppConfig defaults.
    AppConfig c = otherRecord();
    // A missing file is not a failure: the call returns true and logs at Info, not Warn.
    ASSERT_TRUE(tavrel::core::loadConfigJson(path_, c));
    EXPECT_EQ(documentOf(c), documentOf(otherRecord()));
    EXPECT_TRUE(
        logger_->has(LogLevel::Info, "No config file at " + path() + "; using defaults (errno=3)"))
        << logger_->dump();
    // The first load runs with no folder at all and must not create one.
    EXPECT_FALSE(fs::exists(dir_));

    // With the folder present but no file, the logged code differs from the no-folder case, and
    // the folder stays empty afterwards.
    fs::create_directories(dir_);
    ASSERT_TRUE(tavrel::core::loadConfigJson(path_, c));
    EXPECT_TRUE(
        logger_->has(LogLevel::Info, "No config file at " + path() + "; using defaults (errno=2)"))
        << logger_->dump();
    EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(ConfigStore, EmptyPathIsRefusedQuietly) {
    AppConfig c = otherRecord();
    // An empty path returns false, leaves the record untouched and logs nothing, unlike a missing
    // file.
    EXPECT_FALSE(tavrel::core::loadConfigJson(fs::path(), c));
    EXPECT_EQ(documentOf(c), documentOf(otherRecord()));
    EXPECT_TRUE(logger_->lines().empty());
}

TEST_F(ConfigStore, ValidFileIsAppliedOverTheRecord) {
    fs::create_directories(dir_);
    // 40.0 has no fraction, so it is accepted as the integer 40. The unknown member is ignored
    // without a warning, which is why exactly one log line is expected.
    writeText(path_, R"({"audio": {"bufferSizeMs": 40.0}, "detection": {"fftSize": 1024},
                         "unknown": true})");
    AppConfig c;
    ASSERT_TRUE(tavrel::core::loadConfigJson(path_, c));
    AppConfig expected;
    expected.audio.bufferSizeMs = 40;
    expected.detection.fftSize = 1024;
    // Members the file omits keep their AppConfig defaults, so only bufferSizeMs and fftSize
    // differ from a default record.
    EXPECT_EQ(documentOf(c), documentOf(expected));
    EXPECT_EQ(logger_->lines().size(), 1u) << logger_->dump();
    EXPECT_TRUE(logger_->has(LogLevel::Info, "Driver loaded config from: " + path()));
    EXPECT_TRUE(fs::exists(path_));
}

// A file as a user may have edited it: each member that fails its type or its
// rule takes its default with a Warn naming it; the rest of the file is used.
struct PartialFileCase {
    const char* name;
    const char* text;
    // Expected Warn texts in the order the store logs them, without the shared "Config field "
    // prefix that the test adds back.
    std::vector<std::string> warnings;  // after "Config field "
    // Applied to a default record, this sets the members the load should take from the file; every
    // other member should be at its default.
    std::function<void(AppConfig&)> kept;
};

// Lets googletest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const PartialFileCase& c, std::ostream* os) {
    *os << c.name;
}

// Each row shows one rule. A refused member falls back to its own default, and its valid siblings
// in the same object are still applied.
const PartialFileCase kPartialFiles[] = {
    {"SensitivityAboveOne",
     R"({"detection": {"sensitivity": 5.0, "cooldownMs": 500}})",
     {"detection.sensitivity must be in [0.0, 1.0]; got 5.000000; using the default"},
     [](AppConfig& c) { c.detection.cooldownMs = 500; }},
    {"FftSizeNotAPowerOfTwo",
     R"({"detection": {"fftSize": 3000}})",
     {"detection.fftSize must be a power of 2; got 3000; using the default"},
     [](AppConfig&) {}},
    {"FftSizeHuge",
     R"({"detection": {"fftSize": 1073741824}, "audio": {"bufferSizeMs": 20}})",
     {"detection.fftSize must be in [512, 8192]; got 1073741824; using the default"},
     [](AppConfig& c) { c.audio.bufferSizeMs = 20; }},
    {"NegativeCooldown",
     R"({"detection": {"cooldownMs": -5}})",
     {"detection.cooldownMs must be in [100, 2000]; got -5; using the default"},
     [](AppConfig&) {}},
    {"EveryRuleAtOnce",
     R"({"version": 5, "audio": {"deviceNamePattern": "", "bufferSizeMs": 1},
         "detection": {"sensitivity": -1, "minDurationMs": 1, "cooldownMs": 1, "fftSize": 1},
         "training": {"dataFile": "", "lastTrainedTimestamp": 60},
         "steamvr": {"customActionBinding": "kept"}})",
     {"version must equal 1; got 5; using the default",
      "audio.deviceNamePattern must not be empty; using the default",
      "audio.bufferSizeMs must be in [5, 100]; got 1; using the default",
      "detection.sensitivity must be in [0.0, 1.0]; got -1.000000; using the default",
      "detection.minDurationMs must be in [100, 2000]; got 1; using the default",
      "detection.cooldownMs must be in [100, 2000]; got 1; using the default",
      "detection.fftSize must be in [512, 8192]; got 1; using the default",
      "training.dataFile must not be empty; using the default"},
     [](AppConfig& c) {
         // lastTrainedTimestamp has no rule in the expected warnings, so 60 seconds past the epoch
         // is taken as written.
         c.steamvr.customActionBinding = "kept";
         c.training.lastTrainedTimestamp =
             std::chrono::system_clock::time_point(std::chrono::seconds(60));
     }},
    {"WrongTypes",
     R"({"detection": {"sensitivity": "high", "minDurationMs": 400}, "audio": [],
         "shownTrayNotification": "yes"})",
     {"audio must be an object; using the default",
      "detection.sensitivity must be a number; using the default",
      "shownTrayNotification must be a boolean; using the default"},
     [](AppConfig& c) { c.detection.minDurationMs = 400; }},
    {"BeyondTheirTypes",
     R"({"audio": {"bufferSizeMs": 4294967306}, "detection": {"sensitivity": 1e39},
         "version": 4294967297})",
     {"version must be a 32-bit integer; got 4294967297; using the default",
      "audio.bufferSizeMs must be a 32-bit integer; got 4294967306; using the default",
      "detection.sensitivity must be a number within float range; got 1e+39; using the default"},
     [](AppConfig&) {}},
    {"Fraction",
     R"({"audio": {"bufferSizeMs": 50.5}})",
     {"audio.bufferSizeMs must be an integer; got 50.5; using the default"},
     [](AppConfig&) {}},
};

class ConfigStorePartialFile : public ConfigStore,
                               public ::testing::WithParamInterface<PartialFileCase> {};

TEST_P(ConfigStorePartialFile, RefusedMembersTakeTheirDefaults) {
    const PartialFileCase& tc = GetParam();
    fs::create_directories(dir_);
    writeText(path_, tc.text);
    AppConfig c;
    // A file that loads only in part still returns true; the refused members come back as
    // defaults.
    ASSERT_TRUE(tavrel::core::loadConfigJson(path_, c));
    AppConfig expected;
    tc.kept(expected);
    EXPECT_EQ(documentOf(c), documentOf(expected));
    // validateSettings returns no value for the loaded record, meaning every refused member was
    // replaced by a value that passes all rules.
    EXPECT_FALSE(tavrel::core::validateSettings(c).has_value());

    std::vector<LoggedLine> lines;
    for (const auto& w : tc.warnings) {
        lines.push_back({LogLevel::Warn, "Config field " + w});
    }
    lines.push_back({LogLevel::Info, "Driver loaded config from: " + path()});
    // The whole log must match in order: one Warn per refused member, then the Info line. Any
    // extra line fails the test.
    EXPECT_EQ(logger_->lines(), lines) << logger_->dump();
    // Nothing is moved or written by the load itself.
    EXPECT_EQ(readText(path_), tc.text);
    // A partly refused file is only remembered at load; the backup waits until a save would
    // overwrite it.
    EXPECT_TRUE(backupNames(dir_).empty());
}

// The fourth argument names each instance after its row, so a failure reports for example
// Files/ConfigStorePartialFile.RefusedMembersTakeTheirDefaults/Fraction.
INSTANTIATE_TEST_SUITE_P(Files, ConfigStorePartialFile, ::testing::ValuesIn(kPartialFiles),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConfigStore, FileNotLoadedWholeIsBackedUpOnceBeforeItIsReplaced) {
    fs::create_directories(dir_);
    const std::string edit = R"({"detection": {"sensitivity": "high", "cooldownMs": 500}})";
    writeText(path_, edit);
    AppConfig c;
    ASSERT_TRUE(tavrel::core::loadConfigJson(path_, c));
    // Loading again (a restart without a save) makes no copy.
    ASSERT_TRUE(tavrel::core::loadConfigJson(path_, c));
    EXPECT_TRUE(backupNames(dir_).empty());

    // Because the last load did not take the file whole, this save first renames it to a stamped
    // backup, then writes the record.
    ASSERT_TRUE(tavrel::core::saveConfigJson(path_, c));
    EXPECT_EQ(readText(path_), documentOf(c));
    auto names = backupNames(dir_);
    ASSERT_EQ(names.size(), 1u) << logger_->dump();
    // The backup holds the user's file byte for byte, not a reformatted version of it.
    EXPECT_EQ(readText(dir_ / names[0]), edit);
    EXPECT_FALSE(fs::exists(tmp_));
    EXPECT_TRUE(logger_->has(LogLevel::Warn, "Backed up corrupt config to: " +
                                                 tavrel::common::pathText(dir_ / names[0])));

    // Only once: the next save replaces the driver's own file.
    for (const auto& name : names) {
        // Backups are removed so the next two checks can see that no new one appears.
        fs::remove(dir_ / name);
    }
    // The file now on disk was written by the store itself, so replacing it needs no backup.
    ASSERT_TRUE(tavrel::core::saveConfigJson(path_, otherRecord()));
    EXPECT_EQ(readText(path_), documentOf(otherRecord()));
    EXPECT_TRUE(backupNames(dir_).empty());

    // A file taken whole is replaced without a copy.
    ASSERT_TRUE(tavrel::core::loadConfigJson(path_, c));
    // After a load that took the file whole, the save overwrites it without making a copy.
    ASSERT_TRUE(tavrel::core::saveConfigJson(path_, AppConfig{}));
    EXPECT_TRUE(backupNames(dir_).empty());
}

TEST_F(ConfigStore, FileThatCouldNotBeBackedUpIsNotReplaced) {
    fs::create_directories(dir_);
    const std::string edit = R"({"detection": {"fftSize": 3000}})";
    writeText(path_, edit);
    AppConfig c;
    // The load only notes that fftSize 3000 was refused; nothing is moved until the save.
    ASSERT_TRUE(tavrel::core::loadConfigJson(path_, c));
    // A non-empty folder under every name the backup can take in the next seconds.
    std::vector<fs::path> blockers;
    const std::time_t now = wallSeconds();
    // Seven folders cover stamps from one second before now to five after, so the rename finds its
    // target taken whenever it runs in that window. Each folder holds a file so the target is not
    // an empty folder.
    for (std::time_t t = now - 1; t <= now + 5; ++t) {
        blockers.push_back(dir_ / ("config.json.corrupted." + stampAt(t)));
        fs::create_directories(blockers.back());
        writeText(blockers.back() / "keep", "x");
    }
    // The save fails rather than overwrite a file it could not back up, and it leaves no temporary
    // behind.
    EXPECT_FALSE(tavrel::core::saveConfigJson(path_, c));
    EXPECT_EQ(readText(path_), edit);
    EXPECT_FALSE(fs::exists(tmp_));

    for (const auto& b : blockers) {
        fs::remove_all(b);
    }
    // With the blockers gone, the same record saves and exactly one backup holds the original
    // edit.
    ASSERT_TRUE(tavrel::core::saveConfigJson(path_, c));
    const auto names = backupNames(dir_);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(readText(dir_ / names[0]), edit);
    EXPECT_EQ(readText(path_), documentOf(c));
}

TEST_F(ConfigStore, ByteOrderMarkIsSkipped) {
    fs::create_directories(dir_);
    // The three leading bytes are the UTF-8 byte order mark. The load skips them and parses the
    // object that follows.
    writeText(path_, "\xef\xbb\xbf{\"audio\": {\"bufferSizeMs\": 30}}");
    AppConfig c;
    ASSERT_TRUE(tavrel::core::loadConfigJson(path_, c));
    EXPECT_EQ(c.audio.bufferSizeMs, 30);
}

TEST_F(ConfigStore, CorruptFilesAreBackedUpAndDefaultsUsed) {
    // None of these is a JSON object that parses cleanly. The list covers an empty file,
    // non-object roots, comments, trailing text, a trailing comma, a cut-off document and bytes
    // that are not UTF-8.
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
        // Old backups are cleared each round so the count of one below refers to this round's file
        // alone.
        for (const auto& name : backupNames(dir_)) {
            fs::remove(dir_ / name);
        }
        writeText(path_, content);
        AppConfig c = otherRecord();
        // A corrupt file still loads successfully: the record keeps what the caller passed, and
        // the file is moved aside at load, not at save.
        ASSERT_TRUE(tavrel::core::loadConfigJson(path_, c));
        EXPECT_EQ(documentOf(c), documentOf(otherRecord()));
        EXPECT_TRUE(logger_->has(LogLevel::Warn,
                                 "Config file corrupted; backing up and using defaults: " + path()))
            << logger_->dump();
        // The rename takes config.json's name away, so the store does not find the corrupt text
        // again on a later load.
        EXPECT_FALSE(fs::exists(path_));
        const auto names = backupNames(dir_);
        ASSERT_EQ(names.size(), 1u);
        EXPECT_EQ(names[0].rfind("config.json.corrupted.", 0), 0u);
        // "config.json.corrupted." is 22 characters, so substr(22) is the 15-character stamp.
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
    // Seven old backups, plus the odd "zzz" name and the new one, make nine names matching the
    // prefix, four more than the limit of five.
    const std::vector<std::string> old = {
        "config.json.corrupted.20200101-000001", "config.json.corrupted.20200101-000002",
        "config.json.corrupted.20200101-000003", "config.json.corrupted.20200101-000004",
        "config.json.corrupted.20200101-000005", "config.json.corrupted.20200101-000006",
        "config.json.corrupted.20200101-000007",
    };
    for (const auto& name : old) {
        writeText(dir_ / name, "old");
    }
    // "zzz" matches the prefix, so pruning counts it, but it is not a stamp.
    writeText(dir_ / "config.json.corrupted.zzz", "odd");
    // This name lacks the final "d." and the next one lacks the prefix; pruning must leave both
    // alone.
    writeText(dir_ / "config.json.corrupte", "unrelated");
    writeText(dir_ / "notes.txt", "unrelated");
    writeText(path_, "not json");

    // The new stamp must equal the second read before or after the load; one of them matches even
    // if the load crosses a second boundary.
    const std::time_t before = wallSeconds();
    AppConfig c;
    ASSERT_TRUE(tavrel::core::loadConfigJson(path_, c));
    const std::time_t after = wallSeconds();

    const auto names = backupNames(dir_);
    ASSERT_EQ(names.size(), 5u) << logger_->dump();
    // "zzz" sorts above every stamp and takes one place; the new backup
    // another; the three newest old ones the rest.
    EXPECT_EQ(names[0], old[4]);
    EXPECT_EQ(names[1], old[5]);
    EXPECT_EQ(names[2], old[6]);
    const std::string& fresh = names[3];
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
    // Up to five tries, because both loads must back up within the same second for the names to
    // collide.
    for (int tries = 0; tries < 5; ++tries) {
        for (const auto& name : backupNames(dir_)) {
            fs::remove(dir_ / name);
        }
        // Stamp read before the two loads; comparing it with a second read afterward confirms that
        // neither load crossed into the next second.
        const std::string stamp = tavrel::core::backupTimestamp();
        AppConfig c;
        writeText(path_, "first");
        ASSERT_TRUE(tavrel::core::loadConfigJson(path_, c));
        writeText(path_, "second");
        // The second backup reuses the name of the first and takes its place, so only the later
        // text survives.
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
        // Six old backups, more than the five that pruning keeps, show that a failed rename prunes
        // none of them.
        writeText(dir_ / ("config.json.corrupted.2020010" + std::to_string(i) + "-000000"), "old");
    }
    // A non-empty folder under every name the backup can take in the next seconds.
    const std::time_t now = wallSeconds();
    // The same seven blocking folders as above, so the backup rename fails whenever it runs.
    for (std::time_t t = now - 1; t <= now + 5; ++t) {
        const fs::path blocker = dir_ / ("config.json.corrupted." + stampAt(t));
        fs::create_directories(blocker);
        writeText(blocker / "keep", "x");
    }
    writeText(path_, "broken");
    AppConfig c;
    // The load still returns true with defaults; only the rename failed, and it is logged at
    // Error.
    ASSERT_TRUE(tavrel::core::loadConfigJson(path_, c));
    EXPECT_EQ(readText(path_), "broken");
    bool found = false;
    for (const auto& [level, text] : logger_->lines()) {
        found |=
            level == LogLevel::Error && text.rfind("Could not rename corrupt config to ", 0) == 0;
    }
    EXPECT_TRUE(found) << logger_->dump();
    // 6 old backups plus 7 blocking folders, all counted by name, shows that nothing was pruned.
    EXPECT_EQ(backupNames(dir_).size(), 6u + 7u);
}

TEST_F(ConfigStore, BackupOfAMissingFileDoesNothing) {
    // With no file and no folder, the call logs nothing and creates nothing.
    tavrel::core::backupCorruptConfig(path_);
    EXPECT_TRUE(logger_->lines().empty());
    EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(ConfigStore, BackupTimestampIsTheLocalTime) {
    const std::time_t before = wallSeconds();
    const std::string stamp = tavrel::core::backupTimestamp();
    const std::time_t after = wallSeconds();
    EXPECT_EQ(stamp.size(), 15u);
    EXPECT_TRUE(isStamp(stamp)) << stamp;
    // Either the second before or the second after the call must match, as the call may run across
    // a boundary.
    EXPECT_TRUE(stamp == stampAt(before) || stamp == stampAt(after)) << stamp;
}

TEST_F(ConfigStore, SharingViolationsAreRetriedThenDefaultsUsed) {
    TAVREL_SKIP_ON_WINDOWS(tavrel::testing::kNeedsFaultInjection);
    fs::create_directories(dir_);
    writeText(path_, R"({"version": 4})");
    pt::resetCallCounts();
    // All three open attempts fail with a sharing violation, so the retry loop runs to its end.
    pt::failNext("CreateFileW", 3, ERROR_SHARING_VIOLATION);
    AppConfig c;
    ASSERT_TRUE(tavrel::core::loadConfigJson(path_, c));
    // {"version": 4} is never read; version 1 is the default the record keeps.
    EXPECT_EQ(c.version, 1);
    EXPECT_EQ(pt::callCount("CreateFileW"), 3);
    // Only the first two failures say "retrying"; the third gives up and logs that defaults are
    // used.
    const std::vector<LoggedLine> expected = {
        {LogLevel::Warn, "config.json sharing violation (attempt 1/3); retrying in 50 ms"},
        {LogLevel::Warn, "config.json sharing violation (attempt 2/3); retrying in 50 ms"},
        {LogLevel::Warn,
         "config.json read failed after 3 SHARING_VIOLATION attempts; loading defaults"},
    };
    EXPECT_EQ(logger_->lines(), expected);
    // Giving up on a locked file says nothing about its content, so no backup is made.
    EXPECT_TRUE(backupNames(dir_).empty());
}

TEST_F(ConfigStore, SharingViolationThatClearsLoadsTheFile) {
    TAVREL_SKIP_ON_WINDOWS(tavrel::testing::kNeedsFaultInjection);
    fs::create_directories(dir_);
    writeText(path_, R"({"audio": {"bufferSizeMs": 40}})");
    // Two failures leave the third and last attempt to open the file, so the file loads after two
    // retry warnings.
    pt::failNext("CreateFileW", 2, ERROR_SHARING_VIOLATION);
    AppConfig c;
    ASSERT_TRUE(tavrel::core::loadConfigJson(path_, c));
    EXPECT_EQ(c.audio.bufferSizeMs, 40);
    const std::vector<LoggedLine> expected = {
        {LogLevel::Warn, "config.json sharing violation (attempt 1/3); retrying in 50 ms"},
        {LogLevel::Warn, "config.json sharing violation (attempt 2/3); retrying in 50 ms"},
        {LogLevel::Info, "Driver loaded config from: " + path()},
    };
    EXPECT_EQ(logger_->lines(), expected);
}

// Another program holding config.json: the load's own open shares
// everything, so only a holder that shares nothing (or not reading) stops it,
// and then through the retries to the defaults, without moving the file.
TEST_F(ConfigStore, AHolderStopsTheLoadOnlyWhenItSharesNothing) {
    using tavrel::testing::HeldFile;
    // Holders differ in the access they take and in what they share. The load's own open must be
    // granted access that each holder allows.
    const struct {
        const char* holder;
        DWORD access;
        DWORD share;
        bool loads;
    } cases[] = {
        {"an editor writing, sharing reads", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, true},
        {"a reader sharing everything", GENERIC_READ, tavrel::testing::kShareAll, true},
        {"a writer sharing nothing", GENERIC_WRITE, 0, false},
        {"a reader sharing only writes", GENERIC_READ, FILE_SHARE_WRITE, false},
    };
    fs::create_directories(dir_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.holder);
        // Cleared each round, so the has() check sees only this holder's lines.
        logger_->clear();
        writeText(path_, R"({"audio": {"bufferSizeMs": 40}})");
        HeldFile holder(path_, c.share, c.access);
        ASSERT_TRUE(holder.ok());
        AppConfig loaded;
        ASSERT_TRUE(tavrel::core::loadConfigJson(path_, loaded));
        // When refused, the load ends with defaults, so bufferSizeMs takes AppConfig's default
        // rather than 40.
        EXPECT_EQ(loaded.audio.bufferSizeMs, c.loads ? 40 : AppConfig{}.audio.bufferSizeMs);
        EXPECT_EQ(logger_->has(LogLevel::Warn,
                               "config.json read failed after 3 "
                               "SHARING_VIOLATION attempts; loading defaults"),
                  !c.loads)
            << logger_->dump();
        // Released before reading the file, so the test's own read is not refused by the holder.
        holder.release();
        EXPECT_EQ(readText(path_), R"({"audio": {"bufferSizeMs": 40}})");
        EXPECT_TRUE(backupNames(dir_).empty());
    }
}

// Another program holding config.json while the settings are saved. One
// that shares delete keeps reading the old settings through its handle while
// the new ones take the name. One that does not refuses the replacement; the
// save tries again twice, 50 ms apart, and succeeds once the holder has let
// go. One that holds on through every attempt fails the save, and the old
// file and nothing else stays.
TEST_F(ConfigStore, AHolderOfTheTargetDelaysOrFailsTheSaveUnlessItSharesDelete) {
    using tavrel::testing::HeldFile;
    const struct {
        const char* holder;
        DWORD share;
        bool letsGoAtTheFirstRetry;
        bool saved;
    } cases[] = {
        {"shares delete", tavrel::testing::kShareAll, false, true},
        {"lets go at the first retry", tavrel::testing::kShareReadWrite, true, true},
        {"holds on", tavrel::testing::kShareReadWrite, false, false},
    };
    // The first retry line; its appearance means the replacement met a sharing violation.
    const std::string retry =
        "config.json sharing violation on save (attempt 1/3); retrying in 50 ms";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.holder);
        // Each round starts from a config.json written by the store, so the save replaces it
        // without a backup.
        ASSERT_TRUE(tavrel::core::saveConfigJson(path_, otherRecord()));
        logger_->clear();
        HeldFile holder(path_, c.share);
        ASSERT_TRUE(holder.ok());
        char first[16] = {};
        DWORD got = 0;
        // The holder reads some bytes before the save so the check at the end can show what a
        // reader with an open handle sees.
        ASSERT_TRUE(ReadFile(holder.handle(), first, sizeof first, &got, nullptr));
        if (c.letsGoAtTheFirstRetry) {
            // The observer runs while the line is logged, inside the save, so the holder lets go
            // between the first and second attempts.
            logger_->setObserver([&](const LoggedLine& line) {
                if (line.text == retry) {
                    holder.release();
                }
            });
        }
        EXPECT_EQ(tavrel::core::saveConfigJson(path_, AppConfig{}), c.saved) << logger_->dump();
        // Cleared before holder.release(), which the observer would otherwise call again from a
        // later log line.
        logger_->setObserver(nullptr);
        holder.release();
        // The holder's first bytes come from the old document, whether or not the save later
        // succeeded.
        EXPECT_EQ(std::string(first, got), documentOf(otherRecord()).substr(0, got));
        EXPECT_FALSE(fs::exists(tmp_));
        // Only a holder that shares delete lets the replacement go ahead at once, without a retry
        // line.
        EXPECT_EQ(logger_->has(LogLevel::Warn, retry), c.share != tavrel::testing::kShareAll);
        EXPECT_EQ(readText(path_), documentOf(c.saved ? AppConfig{} : otherRecord()));
        // The save's final error is logged only when it fails; the code logged here is the one
        // from the holder's refusal.
        EXPECT_EQ(logger_->has(LogLevel::Error, "ReplaceFileW failed (GetLastError=32)"), !c.saved)
            << logger_->dump();
    }
}

TEST_F(ConfigStore, OtherOpenErrorsAreNotRetried) {
    TAVREL_SKIP_ON_WINDOWS(tavrel::testing::kNeedsFaultInjection);
    fs::create_directories(dir_);
    writeText(path_, R"({"version": 4})");
    pt::resetCallCounts();
    // Failures are queued for three calls, but access denied is not retried, so only one open
    // happens.
    pt::failNext("CreateFileW", 3, ERROR_ACCESS_DENIED);
    AppConfig c;
    ASSERT_TRUE(tavrel::core::loadConfigJson(path_, c));
    EXPECT_EQ(c.version, 1);
    EXPECT_EQ(pt::callCount("CreateFileW"), 1);
    // Access denied is logged like a missing file, at Info, with that error's code.
    EXPECT_TRUE(
        logger_->has(LogLevel::Info, "No config file at " + path() + "; using defaults (errno=5)"));
}

TEST_F(ConfigStore, ReadErrorKeepsTheFileInPlace) {
    TAVREL_SKIP_ON_WINDOWS(tavrel::testing::kNeedsFaultInjection);
    // A failed read says nothing about the content: no backup.
    fs::create_directories(dir_);
    writeText(path_, R"({"version": 4})");
    // The open succeeds and the read fails, so the content is never seen.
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

// What may sit at the path instead of a settings file. Each is refused at
// once, with a line that says what it is, and the defaults stay.
TEST_F(ConfigStore, ThingsThatAreNoSettingsFileAreRefusedWithoutWaiting) {
    // Every case expects exactly one new log line: one of these warnings, or the Info line when
    // the file loads.
    const std::string folder =
        "Config path is a folder, not a file: " + path() + "; using defaults";
    const std::string notAFile =
        "Config path is not a regular file (a pipe or a device): " + path() + "; using defaults";
    const std::string tooLarge =
        "Config file is larger than 1048576 bytes: " + path() + "; using defaults";
    // "{" plus kMaxConfigFileBytes − 2 spaces plus "}" is exactly kMaxConfigFileBytes bytes
    // (1048576 by the message), an empty object. One more space gives 1048577 bytes and is
    // refused.
    const std::string padded = "{" + std::string(tavrel::core::kMaxConfigFileBytes - 2, ' ') + "}";
    const struct {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::string warning;  // empty: the file loads
        bool posixKind = false;
    } cases[] = {
        {"folder", [](const fs::path& p) { fs::create_directories(p / "inside"); }, folder},
        {"fifo", [](const fs::path& p) { ASSERT_TRUE(tavrel::testing::makeFifo(p)); }, notAFile,
         true},
        {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
         notAFile, true},
        {"link to /dev/null", [](const fs::path& p) { fs::create_symlink("/dev/null", p); },
         notAFile, true},
        {"one byte too large", [&](const fs::path& p) { writeText(p, padded + " "); }, tooLarge},
        {"at the limit", [&](const fs::path& p) { writeText(p, padded); }, ""},
    };
    fs::create_directories(dir_);
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Cases marked posixKind run only when kStandIn is set; otherwise a line is printed and
        // the case is skipped.
        if (tc.posixKind && !tavrel::testing::kStandIn) {
            std::printf("left out: %s (%s)\n", tc.name, tavrel::testing::kNeedsPosixFileKinds);
            continue;
        }
        // remove_all clears what the last case left, including a folder, a FIFO or a link, before
        // the next one is made.
        fs::remove_all(path_);
        tc.make(path_);
        const size_t before = logger_->lines().size();
        AppConfig c = otherRecord();
        // Run on a separate thread so a load stuck opening a FIFO becomes a reported failure
        // instead of a hung test run.
        auto load =
            std::async(std::launch::async, [&] { return tavrel::core::loadConfigJson(path_, c); });
        if (load.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            // Hung in open(): a writer lets it go, so the test can report.
            tavrel::testing::releaseFifoReader(path_);
            // The future from std::async blocks in its destructor anyway; waiting here makes that
            // explicit before the failure is reported.
            load.wait();
            ADD_FAILURE() << "the load waited on " << tc.name;
            continue;
        }
        ASSERT_TRUE(load.get());
        // Refused paths leave the record as passed. The one at the limit loads too, but as an
        // empty object it changes nothing.
        EXPECT_EQ(documentOf(c), documentOf(otherRecord()));
        const auto lines = logger_->lines();
        ASSERT_EQ(lines.size(), before + 1) << logger_->dump();
        const auto& [level, text] = lines.back();
        if (tc.warning.empty()) {
            EXPECT_EQ(text, "Driver loaded config from: " + path());
        } else {
            EXPECT_EQ(level, LogLevel::Warn);
            EXPECT_EQ(text, tc.warning);
        }
        // None of these is treated as corrupt content, so no backup is taken at load.
        EXPECT_TRUE(backupNames(dir_).empty());
    }
}

TEST_F(ConfigStore, TooLargeFileIsBackedUpBeforeItIsReplaced) {
    fs::create_directories(dir_);
    // kMaxConfigFileBytes + 1 bytes of '{': too large to load, and kept as written.
    const std::string big(tavrel::core::kMaxConfigFileBytes + 1, '{');
    writeText(path_, big);
    AppConfig c;
    ASSERT_TRUE(tavrel::core::loadConfigJson(path_, c));
    // A too-large file counts as not loaded whole, so this save renames it to a backup before
    // writing.
    ASSERT_TRUE(tavrel::core::saveConfigJson(path_, otherRecord()));
    const auto names = backupNames(dir_);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(readText(dir_ / names[0]), big);
    EXPECT_EQ(readText(path_), documentOf(otherRecord()));
}

// A save that could not swap its temporary in may leave config.json.tmp as the
// only copy of the settings (the replacement can fail after the old file was
// moved away). The next load takes it up when config.json is missing or
// corrupt; it is never taken over a readable config.json, nor when it is no
// settings document itself.
TEST_F(ConfigStore, KeptTemporaryIsRecoveredWhenConfigIsMissingOrCorrupt) {
    const std::string kept = documentOf(otherRecord());
    const struct {
        const char* name;
        // nullopt means no config.json is written for the case.
        std::optional<std::string> config;  // none: no config.json
        std::string temporary;
        bool recovered;
        std::size_t backups;
    } cases[] = {
        {"missing", std::nullopt, kept, true, 0},
        {"corrupt", std::string("{\"version\": "), kept, true, 1},
        {"readable", std::string(R"({"audio": {"bufferSizeMs": 40}})"), kept, false, 0},
        {"temporary cut short", std::nullopt, kept.substr(0, kept.size() / 2), false, 0},
        {"temporary not an object", std::nullopt, "[1]", false, 0},
        {"both corrupt", std::string("x"), "[1]", false, 1},
    };
    fs::create_directories(dir_);
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        for (const auto& name : backupNames(dir_)) {
            fs::remove(dir_ / name);
        }
        // Deleted every round so each case starts with the config.json it lists, or none.
        fs::remove(path_);
        if (tc.config) {
            writeText(path_, *tc.config);
        }
        writeText(tmp_, tc.temporary);
        AppConfig c;
        ASSERT_TRUE(tavrel::core::loadConfigJson(path_, c));
        // When recovered, the temporary has been renamed to config.json, loaded from there, and
        // logged at Warn with both paths.
        if (tc.recovered) {
            EXPECT_EQ(documentOf(c), kept);
            EXPECT_EQ(readText(path_), kept);
            EXPECT_FALSE(fs::exists(tmp_));
            EXPECT_TRUE(logger_->has(
                LogLevel::Warn, "Recovered " + tavrel::common::pathText(tmp_) + " as " + path()))
                << logger_->dump();
            EXPECT_TRUE(logger_->has(LogLevel::Info, "Driver loaded config from: " + path()));
        } else {
            // Not recovered: the record holds something other than the kept document, and the
            // temporary keeps its bytes.
            EXPECT_NE(documentOf(c), kept);
            EXPECT_EQ(readText(tmp_), tc.temporary);
        }
        // A corrupt config.json is backed up whether or not the temporary helps.
        EXPECT_EQ(backupNames(dir_).size(), tc.backups);
    }
}

TEST_F(ConfigStore, KeptTemporaryIsNeverWrittenOverWhileItMayBeTheOnlyCopy) {
    TAVREL_SKIP_ON_WINDOWS(tavrel::testing::kNeedsFaultInjection);
    // As a failed swap leaves it: the new settings in the temporary, no config.json.
    const std::string kept = documentOf(otherRecord());
    fs::create_directories(dir_);
    // No config.json exists, so this temporary is the only copy of the settings.
    writeText(tmp_, kept);

    // This save fails while writing its own temporary: the kept settings survive.
    pt::failNext("WriteFile", 1, ERROR_DISK_FULL);
    EXPECT_FALSE(tavrel::core::saveConfigJson(path_, AppConfig{}));
    // config.json now holds the kept document the save moved into place, not the record this save
    // was given.
    EXPECT_EQ(readText(path_), kept) << logger_->dump();
    EXPECT_FALSE(fs::exists(tmp_));

    // With the kept one out of the way, saves go on as usual.
    ASSERT_TRUE(tavrel::core::saveConfigJson(path_, AppConfig{}));
    EXPECT_EQ(readText(path_), documentOf(AppConfig{}));
    EXPECT_FALSE(fs::exists(tmp_));
}

TEST_F(ConfigStore, KeptTemporaryThatCannotBeMovedIsLeftAlone) {
    TAVREL_SKIP_ON_WINDOWS(tavrel::testing::kNeedsFaultInjection);
    const std::string kept = documentOf(otherRecord());
    fs::create_directories(dir_);
    writeText(tmp_, kept);
    // Fails the move of the kept temporary, so the save stops before writing anything of its own.
    pt::failNext("MoveFileExW", 1, ERROR_ACCESS_DENIED);
    EXPECT_FALSE(tavrel::core::saveConfigJson(path_, AppConfig{}));
    EXPECT_EQ(readText(tmp_), kept);
    // config.json is never created here, so the temporary remains the only copy.
    EXPECT_FALSE(fs::exists(path_));
    EXPECT_TRUE(logger_->has(
        LogLevel::Error,
        "Could not move kept " + tavrel::common::pathText(tmp_) + " into place (GetLastError=5)"))
        << logger_->dump();

    // At load the same: defaults for this run, the temporary untouched.
    pt::failNext("MoveFileExW", 1, ERROR_ACCESS_DENIED);
    AppConfig c;
    ASSERT_TRUE(tavrel::core::loadConfigJson(path_, c));
    EXPECT_EQ(documentOf(c), documentOf(AppConfig{}));
    EXPECT_EQ(readText(tmp_), kept);
}

TEST_F(ConfigStore, FailedSwapAfterTheOldFileMovedAwayIsRecoveredOnTheNextStart) {
    TAVREL_SKIP_ON_WINDOWS(tavrel::testing::kNeedsFaultInjection);
    ASSERT_TRUE(tavrel::core::saveConfigJson(path_, AppConfig{}));
    // The replace fails in the way that means the old file has moved away, and then the fallback
    // move also fails, so the temporary is kept.
    pt::failNext("ReplaceFileW", 1, ERROR_UNABLE_TO_MOVE_REPLACEMENT);
    pt::failNext("MoveFileExW", 1, ERROR_ACCESS_DENIED);
    EXPECT_FALSE(tavrel::core::saveConfigJson(path_, otherRecord()));
    // Windows has moved the old file away by now; the stand-in leaves it.
    fs::remove(path_);
    AppConfig c;
    ASSERT_TRUE(tavrel::core::loadConfigJson(path_, c));
    EXPECT_EQ(documentOf(c), documentOf(otherRecord()));
    // The load takes up the kept temporary as config.json and loads the record it holds.
    EXPECT_EQ(readText(path_), documentOf(otherRecord()));
    EXPECT_FALSE(fs::exists(tmp_));
}

TEST_F(ConfigStore, DefaultRecordIsSavedAsTheGoldenFile) {
    ASSERT_TRUE(tavrel::core::saveConfigJson(path_, AppConfig{}));
    const std::string golden = [] {
        // TAVREL_TEST_DATA_DIR is pasted as a string literal in front of the file name.
        std::ifstream in(TAVREL_TEST_DATA_DIR "/default_config.json", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    const std::string text = readText(path_);
    EXPECT_EQ(text, golden);
    // 22 newlines and a final '}' show the file ends without a trailing newline.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 22);
    EXPECT_EQ(text.back(), '}');
    // A successful save logs nothing.
    EXPECT_TRUE(logger_->lines().empty()) << logger_->dump();
}

TEST_F(ConfigStore, FirstSaveMovesLaterSavesReplace) {
    TAVREL_SKIP_ON_WINDOWS(tavrel::testing::kNeedsFaultInjection);
    pt::resetCallCounts();
    ASSERT_TRUE(tavrel::core::saveConfigJson(path_, otherRecord()));
    // Call counts add up over the test: the first save uses only a move, since there is no file to
    // replace.
    EXPECT_EQ(pt::callCount("MoveFileExW"), 1);
    EXPECT_EQ(pt::callCount("ReplaceFileW"), 0);
    EXPECT_FALSE(fs::exists(tmp_));
    EXPECT_EQ(readText(path_), documentOf(otherRecord()));

    ASSERT_TRUE(tavrel::core::saveConfigJson(path_, AppConfig{}));
    EXPECT_EQ(pt::callCount("MoveFileExW"), 1);
    // MoveFileExW stays at 1 while ReplaceFileW reaches 1: once config.json exists, saves replace
    // it.
    EXPECT_EQ(pt::callCount("ReplaceFileW"), 1);
    EXPECT_FALSE(fs::exists(tmp_));
    EXPECT_EQ(readText(path_), documentOf(AppConfig{}));
}

TEST_F(ConfigStore, SavedRecordLoadsBackWhole) {
    AppConfig c = otherRecord();
    // Non-ASCII text in a wide field, including a character outside the Basic Multilingual Plane,
    // must come back unchanged.
    c.audio.deviceNamePattern = L"R\u00f8de \U0001F3A4";
    c.training.lastTrainedTimestamp =
        std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    ASSERT_TRUE(tavrel::core::saveConfigJson(path_, c));
    AppConfig back;
    ASSERT_TRUE(tavrel::core::loadConfigJson(path_, back));
    EXPECT_EQ(documentOf(back), documentOf(c));
    EXPECT_EQ(back.audio.deviceNamePattern, c.audio.deviceNamePattern);
    // The literal is split because a hex escape takes every hex digit after it; "\xb8de" would be
    // read as one escape, not \xb8 followed by "de".
    EXPECT_NE(readText(path_).find("R\xc3\xb8"
                                   "de"),
              std::string::npos);
}

TEST_F(ConfigStore, BlockedTemporaryFileFailsTheSave) {
    ASSERT_TRUE(tavrel::core::saveConfigJson(path_, otherRecord()));
    // A folder at the temporary's name makes the store's open of it fail.
    fs::create_directories(tmp_);
    EXPECT_FALSE(tavrel::core::saveConfigJson(path_, AppConfig{}));
    EXPECT_TRUE(logger_->has(LogLevel::Error,
                             "Could not open temp config file: " + tavrel::common::pathText(tmp_)))
        << logger_->dump();
    EXPECT_EQ(readText(path_), documentOf(otherRecord()));
}

TEST_F(ConfigStore, UncreatableFolderFailsTheSave) {
    // A file where the settings folder should be makes directory creation fail; the file must stay
    // as it was.
    writeText(dir_, "a file where the folder belongs");
    EXPECT_FALSE(tavrel::core::saveConfigJson(path_, AppConfig{}));
    ASSERT_EQ(logger_->lines().size(), 1u);
    EXPECT_EQ(logger_->lines()[0].level, LogLevel::Error);
    EXPECT_EQ(logger_->lines()[0].text.rfind("Could not create config directory: ", 0), 0u)
        << logger_->dump();
    EXPECT_EQ(readText(dir_), "a file where the folder belongs");
}

TEST_F(ConfigStore, FailedWriteFlushOrCloseLeavesTheOldFile) {
    TAVREL_SKIP_ON_WINDOWS(tavrel::testing::kNeedsFaultInjection);
    // A failure at any of the three steps on the temporary ends the save before the swap.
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
    TAVREL_SKIP_ON_WINDOWS(tavrel::testing::kNeedsFaultInjection);
    // These three codes all leave the old file in place, so the temporary is deleted and
    // config.json keeps its old contents.
    for (const DWORD code :
         {ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION, ERROR_UNABLE_TO_REMOVE_REPLACED}) {
        SCOPED_TRACE(code);
        ASSERT_TRUE(tavrel::core::saveConfigJson(path_, otherRecord()));
        // A sharing violation is tried again; it fails the save only when
        // every attempt meets one.
        const bool retried = code == ERROR_SHARING_VIOLATION;
        logger_->clear();
        // A sharing violation is injected for all kReplaceAttempts calls so the retry loop runs
        // out; the other codes fail once.
        pt::failNext("ReplaceFileW", retried ? tavrel::core::kReplaceAttempts : 1, code);
        EXPECT_FALSE(tavrel::core::saveConfigJson(path_, AppConfig{}));
        EXPECT_TRUE(logger_->has(
            LogLevel::Error, "ReplaceFileW failed (GetLastError=" + std::to_string(code) + ")"));
        EXPECT_EQ(logger_->has(LogLevel::Warn,
                               "config.json sharing violation on save (attempt "
                               "2/3); retrying in 50 ms"),
                  retried)
            << logger_->dump();
        EXPECT_FALSE(fs::exists(tmp_));
        EXPECT_EQ(readText(path_), documentOf(otherRecord()));
    }
}

TEST_F(ConfigStore, ReplaceFailureAfterTheOldFileMovedFallsBackToAMove) {
    TAVREL_SKIP_ON_WINDOWS(tavrel::testing::kNeedsFaultInjection);
    // These codes mean the old file was moved away; the store then moves the temporary to the name
    // and the save succeeds.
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
    TAVREL_SKIP_ON_WINDOWS(tavrel::testing::kNeedsFaultInjection);
    ASSERT_TRUE(tavrel::core::saveConfigJson(path_, otherRecord()));
    pt::failNext("ReplaceFileW", 1, ERROR_UNABLE_TO_MOVE_REPLACEMENT);
    pt::failNext("MoveFileExW", 1, ERROR_ACCESS_DENIED);
    // Counts are reset after the faults are set up, so DeleteFileW counts only calls made by this
    // save.
    pt::resetCallCounts();
    EXPECT_FALSE(tavrel::core::saveConfigJson(path_, AppConfig{}));
    // No delete call shows the temporary was kept deliberately, not left by chance.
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
    TAVREL_SKIP_ON_WINDOWS(tavrel::testing::kNeedsFaultInjection);
    // On a first save the temporary is moved, not swapped; when the move fails, the temporary is
    // deleted and no config.json is created.
    pt::failNext("MoveFileExW", 1, ERROR_ACCESS_DENIED);
    EXPECT_FALSE(tavrel::core::saveConfigJson(path_, AppConfig{}));
    EXPECT_TRUE(logger_->has(LogLevel::Error, "MoveFileExW failed on first save (GetLastError=5)"));
    EXPECT_FALSE(fs::exists(tmp_));
    EXPECT_FALSE(fs::exists(path_));
}

TEST_F(ConfigStore, NarrowTextThatIsNotUtf8FailsTheSaveCleanly) {
    ASSERT_TRUE(tavrel::core::saveConfigJson(path_, otherRecord()));
    AppConfig bad;
    // 0xff never appears in UTF-8, so converting the record to JSON fails.
    bad.steamvr.customActionBinding = "bad\xff";
    EXPECT_FALSE(tavrel::core::saveConfigJson(path_, bad));
    // Exactly one Error line, and the old file and no temporary are what remain.
    EXPECT_EQ(logger_->countAt(LogLevel::Error), 1u) << logger_->dump();
    EXPECT_EQ(readText(path_), documentOf(otherRecord()));
    EXPECT_FALSE(fs::exists(tmp_));
}

TEST_F(ConfigStore, ConcurrentSavesLeaveOneWholeDocument) {
    constexpr int kWriters = 10;
    constexpr int kRounds = 20;
    std::set<std::string> documents;
    std::vector<AppConfig> records(kWriters);
    for (int i = 0; i < kWriters; ++i) {
        // Each record differs in bufferSizeMs and in deviceId length (0 to 450 'x'). A read that
        // mixed two documents, or caught one part-written, would match none of the ten.
        records[i].audio.bufferSizeMs = 10 + i;
        records[i].audio.deviceId = std::wstring(static_cast<std::size_t>(i * 50), L'x');
        documents.insert(documentOf(records[i]));
    }
    // One save first so the reader finds a whole file from its first open.
    ASSERT_TRUE(tavrel::core::saveConfigJson(path_, records[0]));

    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::atomic<int> partialReads{0};
    // A read must see one whole document. The reader shares delete, as a
    // reader must for a replacement to go ahead while it reads (one that does
    // not is the holder test's); under wine ReplaceFileW takes the name away
    // for a moment, and a refused open tells nothing about the document.
    std::thread reader([&] {
        while (!done.load()) {
            tavrel::testing::HeldFile in(path_, tavrel::testing::kShareAll);
            // Without kStandIn, a failed open is skipped; with it, a failed open reads as empty
            // text and counts as a partial read.
            if (!in.ok() && !tavrel::testing::kStandIn) {
                continue;
            }
            std::string text;
            char buffer[4096];
            DWORD got = 0;
            // Reads until end of file, so text is the whole file as seen through this one handle.
            while (in.ok() && ReadFile(in.handle(), buffer, sizeof buffer, &got, nullptr) &&
                   got > 0) {
                text.append(buffer, got);
            }
            if (documents.count(text) == 0) {
                partialReads.fetch_add(1);
            }
        }
    });
    std::vector<std::thread> writers;
    writers.reserve(kWriters);
    for (int i = 0; i < kWriters; ++i) {
        // Ten writers with 20 rounds each make 200 saves, all sharing the same temporary name.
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
    // The reader stops only after every writer has finished, so it reads during all of the saves.
    done.store(true);
    reader.join();

    EXPECT_EQ(failures.load(), 0) << logger_->dump();
    EXPECT_EQ(partialReads.load(), 0);
    // The last file on disk must be exactly one of the ten documents.
    EXPECT_EQ(documents.count(readText(path_)), 1u);
    EXPECT_FALSE(fs::exists(tmp_));
}

}  // namespace
