/*
 * Exercises the bindings patcher end to end: the log formatter, the lookup of SteamVR's
 * configuration folder through the openvrpaths file under the local app data folder, the marker
 * checks, the atomic JSON writer, the patch of the generic HMD bindings file with its one-time
 * backup, the two controller files, and the removal that either restores the backup or cleans in
 * place. Every test runs in a fixture that builds a folder tree under a FolderEnv root, points a
 * paths file at a SteamVR runtime inside it, and captures each log line so the exact messages and
 * their order can be compared. Fixture files from the test data folder give the expected bytes of
 * stock and patched documents. Failures are forced through the file system: a folder on a
 * temporary name blocks the writer, and a file size limit makes writes run out of room where the
 * platform allows it.
 */
#include "driver/bindings_patcher.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/path_text.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/files.h"
#include "tests/support/folder_env.h"
#include "tests/support/os.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tavrel::driver;

namespace {

using tavrel::testing::FileSizeLimit;
using tavrel::testing::readText;
using tavrel::testing::writeText;

// Built from the TAVREL_TEST_DATA_DIR macro at compile time; every fixture name below resolves
// inside its bindings subfolder.
const fs::path kData = fs::path(TAVREL_TEST_DATA_DIR) / "bindings";

// Returns the whole file as text, so expectations built from it compare byte for byte, including
// whitespace and the absence of a final newline.
std::string fixture(const char* name) {
    return readText(kData / name);
}

// The three action sets as they must come out, taken from the expected file.
json threeActionSets() {
    // The parsed document is a temporary, so the member is copied out before it goes away; tests
    // compare against this value, not against the file's bytes.
    return json::parse(fixture("lighthouse_hmd_bindings.json"))["bindings"];
}

// Collects each line handed to the log callback exactly as given, trailing newline included, which
// is why expectations wrap text in line().
struct LogCapture {
    std::vector<std::string> lines;
    PatchLogFn fn() {
        // The lambda holds this, so the capture must outlive every callback made from fn(); as a
        // fixture member it lives for the whole test.
        return [this](const char* line) { lines.emplace_back(line); };
    }
};

// Members are initialised in declaration order, so env_ must stay first: runtimeDir_ and
// configDir_ are computed from env_.root().
class BindingsPatcher : public ::testing::Test {
  protected:
    // Each test starts with an existing config folder and a paths file whose single runtime entry
    // leads resolveSteamVRConfigDir straight to configDir_.
    void SetUp() override {
        fs::create_directories(configDir_);
        // The config entry is never the one looked up; only the runtime array decides the folder,
        // which the lookup cases below check.
        writePathsFile(json{
            {"config", json::array({(env_.localAppData() / "Steam" / "config").string()})},
            {"runtime", json::array({runtimeDir_.string()})},
            {"version", 1}}.dump(1, '\t'));
    }

    // Where the patcher looks for the paths file: openvr/openvrpaths.vrpath under the folder env_
    // reports as local app data.
    fs::path pathsFile() const { return env_.localAppData() / "openvr" / "openvrpaths.vrpath"; }
    void writePathsFile(const std::string& text) {
        // Parent folders are created first so tests that deleted the file, or turned its name into
        // a folder, can still write a new one.
        fs::create_directories(pathsFile().parent_path());
        writeText(pathsFile(), text);
    }

    fs::path generic() const { return configDir_ / "vrcompositor_bindings_generic_hmd.json"; }
    // The patcher's copy of SteamVR's original generic file; its presence decides whether removal
    // restores or cleans in place.
    fs::path backup() const {
        return configDir_ / "vrcompositor_bindings_generic_hmd.json.tavrel_backup";
    }
    fs::path controllerBindings() const {
        return configDir_ / "vrcompositor_bindings_lighthouse_hmd.json";
    }
    fs::path profile() const { return configDir_ / "lighthouse_hmd_profile.json"; }

    void installStockGeneric() { writeText(generic(), fixture("generic_hmd.json")); }
    void installCurrentControllerFiles() {
        writeText(controllerBindings(), fixture("lighthouse_hmd_bindings.json"));
        writeText(profile(), fixture("lighthouse_hmd_profile.json"));
    }

    // Name -> bytes of every file in the configuration folder.
    std::map<std::string, std::string> folderContents() const {
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::directory_iterator(configDir_)) {
            files[entry.path().filename().string()] =
                entry.is_regular_file() ? readText(entry.path()) : "<dir>";
        }
        return files;
    }

    // The writer's temporary files end in .tavrel_tmp; an empty list proves each write either
    // renamed its temporary file or removed it.
    std::vector<std::string> tmpLeftovers() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(configDir_)) {
            const std::string name = entry.path().filename().string();
            if (name.ends_with(".tavrel_tmp")) {
                names.push_back(name);
            }
        }
        return names;
    }

    // Every line the patcher logs ends in a newline, so expected texts are built through this
    // helper.
    static std::string line(const std::string& text) { return text + "\n"; }
    static std::string p(const fs::path& path) { return path.string(); }

    tavrel::testing::FolderEnv env_;
    fs::path runtimeDir_ = env_.root() / "Steam" / "steamapps" / "common" / "SteamVR";
    fs::path configDir_ = runtimeDir_ / "resources" / "config";
    LogCapture log_;
};

// ---------------------------------------------------------------------------
// Shared pieces: formatter, folder lookup, markers, atomic writer.

TEST_F(BindingsPatcher, LogLinesAreCutAt1023Characters) {
    // Worked example: "Tavrel[patch]: " is 15 characters, so a line cut at 1023 keeps 1008 x's and
    // loses the other 992 along with the format's trailing newline.
    const std::string longText(2000, 'x');
    patchLogf(log_.fn(), "Tavrel[patch]: %s\n", longText.c_str());
    ASSERT_EQ(log_.lines.size(), 1u);
    EXPECT_EQ(log_.lines[0], "Tavrel[patch]: " + std::string(1023 - 15, 'x'));

    // A default-constructed PatchLogFn is empty; the formatter has to check it before calling, and
    // the test passes if nothing throws or crashes.
    patchLogf(PatchLogFn{}, "Tavrel[patch]: %s\n", longText.c_str());  // silent, no crash
}

TEST_F(BindingsPatcher, ConfigDirComesFromTheFirstRuntimeEntry) {
    const std::string first = runtimeDir_.string();
    // UTF-8 in the paths file, whatever the system's narrow code page.
    const fs::path unicodeDir = env_.root() / fs::path(u8"Spiele/St\u00e9am VR \u2713");
    const std::string unicode = tavrel::common::pathText(unicodeDir);
    const std::string notFound =
        line("Tavrel[patch]: openvrpaths.vrpath not found at " + p(pathsFile()));
    const std::string noEntries = line("Tavrel[patch]: openvrpaths.vrpath has no runtime entries");
    const std::string parseFailed = "Tavrel[patch]: failed to parse openvrpaths.vrpath: ";
    const std::string notAbsolute =
        "Tavrel[patch]: openvrpaths.vrpath runtime entry is not an absolute path: ";
    struct Case {
        const char* what;
        std::optional<std::string> pathsText;  // nullopt: no paths file
        fs::path expected;                     // empty: lookup fails
        std::string logPrefix;                 // the one line logged (none on success)
    };
    // Together the cases show the parser accepts a leading byte-order mark and text after the
    // first document, but rejects comments and cut-off input. Any runtime member that is not a
    // non-empty array, or a document that is not an object, counts as having no entries, while a
    // non-string first element passes that check and fails when converted to a string.
    const Case cases[] = {
        {"no paths file", std::nullopt, {}, notFound},
        {"two runtimes: first wins", json{{"runtime", {first, "/elsewhere/SteamVR"}}}.dump(),
         runtimeDir_ / "resources/config", ""},
        {"trailing text after the document", json{{"runtime", {first}}}.dump() + " trailing }{",
         runtimeDir_ / "resources/config", ""},
        {"byte-order mark", "\xEF\xBB\xBF" + json{{"runtime", {first}}}.dump(),
         runtimeDir_ / "resources/config", ""},
        {"non-ASCII folder", json{{"runtime", {unicode}}}.dump(),
         unicodeDir / "resources" / "config", ""},
        {"runtime is a string", R"({"runtime": "/a"})", {}, noEntries},
        {"runtime is an object", R"({"runtime": {"0": "/a"}})", {}, noEntries},
        {"runtime is empty", R"({"runtime": []})", {}, noEntries},
        {"no runtime member", R"({"config": ["/a"]})", {}, noEntries},
        {"top level is an array", R"([{"runtime": ["/a"]}])", {}, noEntries},
        {"first entry is a number",
         R"({"runtime": [7, "/a"]})",
         {},
         parseFailed + "[json.exception.type_error.302] type must be string, but is number"},
        {"empty file", "", {}, parseFailed + "[json.exception.parse_error.101]"},
        {"comment", "// steam\n{\"runtime\": [\"/a\"]}", {}, parseFailed},
        {"cut off", R"({"runtime": ["/a")", {}, parseFailed},
        // A garbled entry must not send our writes somewhere relative to the
        // host's working directory, or to a path the system calls would cut
        // short at an embedded NUL.
        {"empty entry", R"({"runtime": [""]})", {}, notAbsolute},
        {"relative entry", R"({"runtime": ["steamapps/common/SteamVR"]})", {}, notAbsolute},
        {"entry with NUL",
         json{{"runtime", {p(generic()) + std::string("\0/x", 3)}}}.dump(),
         {},
         notAbsolute},
    };
    // Each case deletes or rewrites the paths file and clears the log, so exactly the one line of
    // this case is counted.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(pathsFile());
        if (c.pathsText) {
            writePathsFile(*c.pathsText);
        }
        log_.lines.clear();
        // An empty path is the lookup's only failure signal; callers tell the reasons apart by the
        // logged line alone.
        EXPECT_EQ(resolveSteamVRConfigDir(log_.fn()), c.expected);
        if (c.logPrefix.empty()) {
            EXPECT_TRUE(log_.lines.empty());
        } else {
            ASSERT_EQ(log_.lines.size(), 1u);
            // Only prefixes are compared because parse failures append the library's own message
            // after the colon.
            EXPECT_TRUE(log_.lines[0].starts_with(c.logPrefix)) << log_.lines[0];
            EXPECT_TRUE(log_.lines[0].ends_with("\n"));
        }
    }
}

TEST_F(BindingsPatcher, PathsFileThatCannotBeReadIsAParseFailure) {
    fs::remove(pathsFile());
    // A folder on the paths file's name exists but cannot be read as a file; the lookup reports
    // that as a parse failure, not as the file being absent.
    fs::create_directories(pathsFile() / "inner");
    EXPECT_EQ(resolveSteamVRConfigDir(log_.fn()), fs::path());
    ASSERT_EQ(log_.lines.size(), 1u);
    EXPECT_TRUE(log_.lines[0].starts_with("Tavrel[patch]: failed to parse openvrpaths.vrpath: "));
}

// Builds an existing absolute folder name of exactly `length` characters.
std::string folderNameOfLength(const fs::path& base, std::size_t length) {
    // Worked example, for a base of 40 characters and length 259: 40 + "/" + 200 a's gives 241,
    // then "/" + 17 a's gives exactly 259. The count is capped at what remains, so the result
    // never overshoots, but it could end in a slash if only one character were left, hence the
    // checks below.
    std::string s = base.string();
    while (s.size() < length) {
        s += '/';
        s.append(std::min<std::size_t>(200, length - s.size()), 'a');
    }
    return s;
}

// 259 characters resolves and 260 is refused, so the limit sits just under 260; empty and unset
// are refused with the same line.
TEST_F(BindingsPatcher, LocalAppDataMustBeSetAndShorterThan260Characters) {
    const std::string refused =
        line("Tavrel[patch]: LOCALAPPDATA not set or too long; cannot resolve SteamVR path");
    const std::string fits = folderNameOfLength(env_.root(), 259);
    const std::string tooLong = folderNameOfLength(env_.root(), 260);
    ASSERT_EQ(fits.size(), 259u);
    ASSERT_EQ(tooLong.size(), 260u);
    // A trailing slash would change the folder the patcher builds from the value, so both names
    // must end in a letter for the length to be the only difference.
    ASSERT_NE(fits.back(), '/');
    ASSERT_NE(tooLong.back(), '/');
    for (const std::string& dir : {fits, tooLong}) {
        // Each long folder gets a copy of the fixture's paths file, so the one thing that can make
        // a case fail is the variable's length.
        fs::create_directories(fs::path(dir) / "openvr");
        fs::copy_file(pathsFile(), fs::path(dir) / "openvr" / "openvrpaths.vrpath");
    }

    struct Case {
        const char* what;
        std::optional<std::string> value;  // nullopt: unset
        bool resolves;
    };
    const Case cases[] = {
        {"unset", std::nullopt, false},
        {"empty", std::string(), false},
        {"259 characters", fits, true},
        {"260 characters", tooLong, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.value) {
            // This changes the process environment; every case sets or clears the variable itself,
            // so the order of cases does not matter.
            tavrel::testing::setEnv("LOCALAPPDATA", *c.value);
        } else {
            tavrel::testing::unsetEnv("LOCALAPPDATA");
        }
        log_.lines.clear();
        const fs::path dir = resolveSteamVRConfigDir(log_.fn());
        if (c.resolves) {
            // The copied paths file still names runtimeDir_, so a value that passes the length
            // check resolves to the fixture's own config folder.
            EXPECT_EQ(dir, configDir_);
            EXPECT_TRUE(log_.lines.empty());
        } else {
            EXPECT_EQ(dir, fs::path());
            EXPECT_EQ(log_.lines, std::vector<std::string>{refused});
        }
    }
}

// A marker counts only as a top-level member of an object whose value is the boolean true;
// strings, numbers, null, nested members, arrays and bare scalars never count. The two markers are
// checked independently, so a document may carry both.
TEST_F(BindingsPatcher, MarkerIsOnlyAMemberThatIsTrue) {
    const struct {
        json doc;
        bool current;
        bool legacy;
    } cases[] = {
        {json{{"tavrel_patched_v2", true}}, true, false},
        {json{{"tavrel_patched_v1", true}}, false, true},
        {json{{"tavrel_patched_v1", true}, {"tavrel_patched_v2", true}}, true, true},
        {json{{"tavrel_patched_v2", false}}, false, false},
        {json{{"tavrel_patched_v2", "true"}}, false, false},
        {json{{"tavrel_patched_v2", 1}}, false, false},
        {json{{"tavrel_patched_v2", nullptr}}, false, false},
        {json{{"nested", {{"tavrel_patched_v2", true}}}}, false, false},
        {json::array({"tavrel_patched_v2", true}), false, false},
        {json::array({json{{"tavrel_patched_v1", true}}}), false, false},
        {json(true), false, false},
        {json(), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc.dump());
        EXPECT_EQ(hasCurrentMarker(c.doc), c.current);
        EXPECT_EQ(hasLegacyMarker(c.doc), c.legacy);
    }
}

// The output is the only proof of format: keys come out sorted although "b" was added before "a",
// indentation is four spaces, the non-ASCII string is written unescaped, and no newline follows
// the closing brace.
TEST_F(BindingsPatcher, WriterProducesSortedFourSpaceJsonWithoutFinalNewline) {
    const fs::path target = configDir_ / "doc.json";
    writeText(target, "old content");
    // A leftover temporary file from an interrupted run must be overwritten, not treated as an
    // error.
    writeText(configDir_ / "doc.json.tavrel_tmp", "stale temporary file from a crash");

    json doc = json::object();
    doc["b"] = 1;
    doc["a"] = json::object();
    doc["c"] = json::array({"é", json::array()});
    ASSERT_TRUE(writeJsonAtomically(target, doc, log_.fn()));
    EXPECT_EQ(
        readText(target),
        "{\n    \"a\": {},\n    \"b\": 1,\n    \"c\": [\n        \"é\",\n        []\n    ]\n}");
    EXPECT_TRUE(tmpLeftovers().empty());
    EXPECT_TRUE(log_.lines.empty());
}

TEST_F(BindingsPatcher, FailedWriteLeavesTargetAndNoTemporaryFile) {
    const fs::path target = configDir_ / "doc.json";
    const fs::path tmp = configDir_ / "doc.json.tavrel_tmp";
    // The 4000-character value makes the document larger than the 1000-byte limit used for the
    // disk-full case, so that write fails part-way.
    const json good = json{{"key", std::string(4000, 'v')}};
    const std::string tmpFailed = "Tavrel[patch]: tmp write failed for " + p(target) + ": ";
    struct Case {
        const char* what;
        json doc;
        std::function<void()> arrange;
        std::string logPrefix;
        bool tmpStays;  // a temporary name taken by a non-empty folder cannot be removed
        bool diskFull = false;
    };
    // The failures happen at different steps: invalid UTF-8 fails while the document is
    // serialised, a folder on the temporary name fails when the file is opened, the size limit
    // fails during writing, and a non-empty folder on the target fails the final rename, after
    // which the temporary file is removed.
    const Case cases[] = {
        {"invalid UTF-8 in a string", json{{"key", "\xff\xfe"}}, [] {},
         tmpFailed + "[json.exception.type_error.316]", false},
        {"temporary name is a folder", good, [&] { fs::create_directories(tmp / "x"); }, tmpFailed,
         true},
        {"disk full part-way", good, [] {}, tmpFailed, false, true},
        {"target is a non-empty folder", good,
         [&] {
             fs::remove(target);
             fs::create_directories(target / "x");
         },
         "Tavrel[patch]: rename to " + p(target) + " failed: ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The disk-full case runs only when the support flag tested here is true; otherwise it is
        // printed as left out and skipped rather than counted as a failure.
        if (c.diskFull && !tavrel::testing::kStandIn) {
            std::printf("left out: %s (%s)\n", c.what, tavrel::testing::kNeedsFileSizeLimit);
            continue;
        }
        // remove_all clears both names whether the previous case left a file or a folder there,
        // and the target then gets known content to check against.
        fs::remove_all(tmp);
        fs::remove_all(target);
        writeText(target, "previous");
        c.arrange();
        // Read after arrange, because the last case replaces the target with a folder; "<dir>"
        // keeps that comparable with the value read afterwards.
        const std::string before = fs::is_regular_file(target) ? readText(target) : "<dir>";
        log_.lines.clear();
        {
            // The limit is emplaced only for the disk-full case, and the optional is destroyed at
            // the end of this block, before the checks below read files.
            std::optional<FileSizeLimit> full;
            if (c.diskFull) {
                full.emplace(1000);
            }
            EXPECT_FALSE(writeJsonAtomically(target, c.doc, log_.fn()));
        }
        ASSERT_EQ(log_.lines.size(), 1u);
        EXPECT_TRUE(log_.lines[0].starts_with(c.logPrefix)) << log_.lines[0];
        EXPECT_EQ(fs::is_regular_file(target) ? readText(target) : "<dir>", before);
        // Only the folder-on-temporary-name case leaves something behind; every other failure must
        // remove its temporary file.
        EXPECT_EQ(fs::exists(tmp), c.tmpStays);
    }
}

// The writer does not create missing folders: it fails at the temporary file, and the parent still
// does not exist afterwards.
TEST_F(BindingsPatcher, WriterFailsWhenTheFolderIsMissing) {
    const fs::path target = env_.root() / "no-such-folder" / "doc.json";
    EXPECT_FALSE(writeJsonAtomically(target, json::object(), log_.fn()));
    ASSERT_EQ(log_.lines.size(), 1u);
    EXPECT_TRUE(
        log_.lines[0].starts_with("Tavrel[patch]: tmp write failed for " + p(target) + ": "));
    EXPECT_FALSE(fs::exists(target.parent_path()));
}

// ---------------------------------------------------------------------------
// The patch.

TEST_F(BindingsPatcher, FirstPatchBacksUpAndWritesAllThreeFiles) {
    // Starting from the stock generic file, the patch backs it up, rewrites it, and writes both
    // controller files, logging in exactly that order.
    installStockGeneric();
    EXPECT_TRUE(patchBindings(log_.fn()));

    EXPECT_EQ(readText(backup()), fixture("generic_hmd.json"));
    EXPECT_EQ(readText(generic()), fixture("generic_hmd_patched.json"));
    EXPECT_EQ(readText(controllerBindings()), fixture("lighthouse_hmd_bindings.json"));
    EXPECT_EQ(readText(profile()), fixture("lighthouse_hmd_profile.json"));
    // Exactly four files proves no temporary file or extra backup was left.
    EXPECT_EQ(folderContents().size(), 4u);
    EXPECT_EQ(
        log_.lines,
        (std::vector<std::string>{
            line("Tavrel[patch]: backed up original to " + p(backup())),
            line("Tavrel[patch]: patched " + p(generic())),
            line("Tavrel[patch]: wrote " + p(controllerBindings()) +
                 " (dashboard+lasermouse for lighthouse_hmd)"),
            line("Tavrel[patch]: wrote " + p(profile()) + " (input profile for lighthouse_hmd)"),
        }));
}

TEST_F(BindingsPatcher, SecondPatchWritesNothing) {
    installStockGeneric();
    ASSERT_TRUE(patchBindings(log_.fn()));
    const auto before = folderContents();
    // Moving every stamp back thirty days means any rewrite during the second run shows as a newer
    // time, however coarse the clock.
    const auto longAgo = fs::file_time_type::clock::now() - std::chrono::hours(24 * 30);
    // As the file system keeps it: Windows keeps 100 ns steps.
    std::map<fs::path, fs::file_time_type> stamps;
    for (const auto& entry : fs::directory_iterator(configDir_)) {
        fs::last_write_time(entry.path(), longAgo);
        // The stamp is read back after setting it so the comparison uses the file system's rounded
        // value, not the requested one.
        stamps[entry.path()] = fs::last_write_time(entry.path());
    }

    log_.lines.clear();
    EXPECT_TRUE(patchBindings(log_.fn()));
    // Equal bytes and equal stamps together show the second run wrote nothing; each of the three
    // files logs that it is already patched or current.
    EXPECT_EQ(folderContents(), before);
    for (const auto& entry : fs::directory_iterator(configDir_)) {
        EXPECT_EQ(fs::last_write_time(entry.path()), stamps[entry.path()]) << entry.path();
    }
    EXPECT_EQ(log_.lines,
              (std::vector<std::string>{
                  line("Tavrel[patch]: generic_hmd bindings already patched"),
                  line("Tavrel[patch]: " + p(controllerBindings()) + " already current"),
                  line("Tavrel[patch]: " + p(profile()) + " already current"),
              }));
}

TEST_F(BindingsPatcher, EmptyLogCallbackChangesNothingButTheLog) {
    installStockGeneric();
    // With no callback the patch still does all its work, and a second run still reports success.
    EXPECT_TRUE(patchBindings(PatchLogFn{}));
    EXPECT_EQ(readText(generic()), fixture("generic_hmd_patched.json"));
    EXPECT_EQ(readText(backup()), fixture("generic_hmd.json"));
    EXPECT_EQ(readText(profile()), fixture("lighthouse_hmd_profile.json"));
    EXPECT_TRUE(patchBindings(PatchLogFn{}));
}

TEST_F(BindingsPatcher, GenericFileStates) {
    const json sets = threeActionSets();
    json setsPlusOther = sets;
    // The legacy case's document holds a set of its own, which must survive next to the three sets
    // the patch adds.
    setsPlusOther["/actions/other"] = json{{"sources", json::array()}};
    const std::string parseFailed = "Tavrel[patch]: failed to parse " + p(generic()) + ": ";
    struct Case {
        const char* what;
        std::string content;
        std::optional<std::string> presetBackup;
        bool ok;
        std::optional<json> expected;  // nullopt: the file stays as it was
        std::string failurePrefix;     // the last line logged on failure
        bool backupMade;               // a new backup holds the content
    };
    // Outcomes by case: a legacy marker is replaced by the current one, our sets overwrite stale
    // ones and an existing backup is kept; a false or string marker counts as unpatched; missing
    // or non-object bindings are replaced; null is treated as an empty object. A document that
    // parses but is an array or a string is backed up before the patch fails, while text that does
    // not parse gets no backup.
    const Case cases[] = {
        {"legacy marker only",
         R"({"keep": 1, "tavrel_patched_v1": true,
             "bindings": {"/actions/other": {"sources": []}, "/actions/system": {"old": true}}})",
         std::string("backup from an earlier patch"), true,
         json{{"keep", 1}, {"bindings", setsPlusOther}, {"tavrel_patched_v2", true}}, "", false},
        {"current marker false", R"({"tavrel_patched_v2": false})", std::nullopt, true,
         json{{"bindings", sets}, {"tavrel_patched_v2", true}}, "", true},
        {"current marker a string", R"({"tavrel_patched_v2": "true"})", std::nullopt, true,
         json{{"bindings", sets}, {"tavrel_patched_v2", true}}, "", true},
        {"no bindings", R"({"name": "n"})", std::nullopt, true,
         json{{"name", "n"}, {"bindings", sets}, {"tavrel_patched_v2", true}}, "", true},
        {"bindings an array", R"({"bindings": [1, 2]})", std::nullopt, true,
         json{{"bindings", sets}, {"tavrel_patched_v2", true}}, "", true},
        {"bindings a string", R"({"bindings": "x"})", std::nullopt, true,
         json{{"bindings", sets}, {"tavrel_patched_v2", true}}, "", true},
        {"null", "null", std::nullopt, true, json{{"bindings", sets}, {"tavrel_patched_v2", true}},
         "", true},
        {"BOM and trailing text", "\xEF\xBB\xBF{\"a\": 1} trailing", std::nullopt, true,
         json{{"a", 1}, {"bindings", sets}, {"tavrel_patched_v2", true}}, "", true},
        {"array", R"([{"bindings": {}}])", std::nullopt, false, std::nullopt,
         parseFailed + "[json.exception.type_error.305]", true},
        {"string", R"("text")", std::nullopt, false, std::nullopt,
         parseFailed + "[json.exception.type_error.305]", true},
        {"not JSON", R"({"bindings": )", std::nullopt, false, std::nullopt,
         parseFailed + "[json.exception.parse_error.101]", false},
        {"comment", "// c\n{}", std::nullopt, false, std::nullopt, parseFailed, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The backup is removed before each case so backupMade shows whether this case made one;
        // the legacy case writes its own afterwards.
        fs::remove(backup());
        writeText(generic(), c.content);
        if (c.presetBackup) {
            writeText(backup(), *c.presetBackup);
        }
        log_.lines.clear();
        EXPECT_EQ(patchGenericHmd(configDir_, log_.fn()), c.ok);
        if (c.expected) {
            // Parsed documents are compared because key order and whitespace come from the writer,
            // not from the expectation's construction.
            EXPECT_EQ(json::parse(readText(generic())), *c.expected);
            EXPECT_EQ(log_.lines.back(), line("Tavrel[patch]: patched " + p(generic())));
        } else {
            EXPECT_EQ(readText(generic()), c.content);
            ASSERT_FALSE(log_.lines.empty());
            EXPECT_TRUE(log_.lines.back().starts_with(c.failurePrefix)) << log_.lines.back();
        }
        // Three outcomes: a preset backup must stay untouched, a new backup must hold the case's
        // content exactly, and otherwise no backup may exist.
        if (c.presetBackup) {
            EXPECT_EQ(readText(backup()), *c.presetBackup);
        } else if (c.backupMade) {
            EXPECT_EQ(readText(backup()), c.content);
            EXPECT_EQ(log_.lines.front(),
                      line("Tavrel[patch]: backed up original to " + p(backup())));
        } else {
            EXPECT_FALSE(fs::exists(backup()));
        }
        // One line for the outcome, preceded by the backup line when a backup was made.
        const std::size_t expectedLines = c.backupMade ? 2 : 1;
        EXPECT_EQ(log_.lines.size(), expectedLines);
        EXPECT_TRUE(tmpLeftovers().empty());
    }
}

TEST_F(BindingsPatcher, BackupIsKeptFromTheFirstPatchOnly) {
    installStockGeneric();
    ASSERT_TRUE(patchBindings(log_.fn()));
    // SteamVR rewrites its file (an update); our next start patches it again
    // but keeps the backup of the very first original.
    writeText(generic(), R"({"bindings": {"/actions/new": {}}, "version": 2})");
    log_.lines.clear();
    EXPECT_TRUE(patchGenericHmd(configDir_, log_.fn()));
    EXPECT_EQ(readText(backup()), fixture("generic_hmd.json"));
    // A single line, with no backup line, shows the backup step was skipped rather than repeated.
    EXPECT_EQ(log_.lines, std::vector<std::string>{line("Tavrel[patch]: patched " + p(generic()))});
    // Patching merges into SteamVR's new bindings rather than replacing them with the old file's.
    EXPECT_TRUE(json::parse(readText(generic()))["bindings"].contains("/actions/new"));
}

TEST_F(BindingsPatcher, BackupInterruptedByAFullDiskIsNotKept) {
    TAVREL_SKIP_ON_WINDOWS(tavrel::testing::kNeedsFileSizeLimit);
    installStockGeneric();
    {
        FileSizeLimit full(256);  // smaller than every file the patch writes
        // The backup is the first write to hit the limit; its part-written copy must not remain,
        // or a later run would keep a cut-off original forever.
        EXPECT_FALSE(patchBindings(log_.fn()));
    }
    EXPECT_FALSE(fs::exists(backup()));
    EXPECT_TRUE(tmpLeftovers().empty());
    EXPECT_EQ(readText(generic()), fixture("generic_hmd.json"));
    ASSERT_FALSE(log_.lines.empty());
    // The backup failure is logged first, and the patch still goes on to attempt the generic
    // write, which fails on the same limit.
    EXPECT_TRUE(log_.lines[0].starts_with("Tavrel[patch]: backup write failed: ")) << log_.lines[0];
    EXPECT_TRUE(log_.lines[1].starts_with("Tavrel[patch]: tmp write failed for " + p(generic())));

    // With room again the next start makes a whole backup.
    log_.lines.clear();
    // Once the limit is gone, no backup exists, so the next run makes a whole one and patches
    // normally.
    EXPECT_TRUE(patchBindings(log_.fn()));
    EXPECT_EQ(readText(backup()), fixture("generic_hmd.json"));
    EXPECT_EQ(readText(generic()), fixture("generic_hmd_patched.json"));
}

TEST_F(BindingsPatcher, GenericWriteFailureLeavesTargetUnchanged) {
    installStockGeneric();
    // A non-empty folder on the generic file's temporary name makes its write fail while other
    // writes are unaffected.
    fs::create_directories(configDir_ / "vrcompositor_bindings_generic_hmd.json.tavrel_tmp" / "x");
    EXPECT_FALSE(patchBindings(log_.fn()));
    EXPECT_EQ(readText(generic()), fixture("generic_hmd.json"));
    // The controller files do not depend on the generic file.
    EXPECT_EQ(readText(profile()), fixture("lighthouse_hmd_profile.json"));
    EXPECT_EQ(readText(controllerBindings()), fixture("lighthouse_hmd_bindings.json"));
}

// A missing, empty or unparseable generic file makes the patch fail, but both controller files are
// still written and no backup is made.
TEST_F(BindingsPatcher, ControllerFilesAreWrittenWhateverTheGenericFile) {
    const struct {
        std::optional<std::string> content;  // nullopt: missing
        std::string firstLinePrefix;
    } cases[] = {
        {std::nullopt, line("Tavrel[patch]: generic_hmd bindings missing at " + p(generic()))},
        {"", "Tavrel[patch]: failed to parse " + p(generic()) + ": "},
        {"{ not json", "Tavrel[patch]: failed to parse " + p(generic()) + ": "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content.value_or("missing"));
        fs::remove_all(configDir_);
        fs::create_directories(configDir_);
        if (c.content) {
            writeText(generic(), *c.content);
        }
        log_.lines.clear();
        EXPECT_FALSE(patchBindings(log_.fn()));
        EXPECT_EQ(readText(controllerBindings()), fixture("lighthouse_hmd_bindings.json"));
        EXPECT_EQ(readText(profile()), fixture("lighthouse_hmd_profile.json"));
        EXPECT_FALSE(fs::exists(backup()));
        // Three lines: the generic file's failure first, then one for each controller file.
        ASSERT_EQ(log_.lines.size(), 3u);
        EXPECT_TRUE(log_.lines[0].starts_with(c.firstLinePrefix)) << log_.lines[0];
    }
}

// The bindings file is rewritten when absent or carrying the legacy marker, left untouched when
// current, and left alone with a false return for anything else, including a false marker, someone
// else's file, non-JSON and empty text.
TEST_F(BindingsPatcher, ControllerFileStates) {
    const std::string current = fixture("lighthouse_hmd_bindings.json");
    const std::string notOurs = line("Tavrel[patch]: " + p(controllerBindings()) +
                                     " exists and is not ours -- leaving alone");
    struct Case {
        const char* what;
        std::optional<std::string> content;  // of the bindings file; nullopt: absent
        bool ok;
        bool rewritten;
        std::string logLine;
    };
    const Case cases[] = {
        {"absent", std::nullopt, true, true,
         line("Tavrel[patch]: wrote " + p(controllerBindings()) +
              " (dashboard+lasermouse for lighthouse_hmd)")},
        {"current", current, true, false,
         line("Tavrel[patch]: " + p(controllerBindings()) + " already current")},
        {"legacy, edited by hand", fixture("lighthouse_hmd_bindings_v1.json"), true, true,
         line("Tavrel[patch]: upgraded " + p(controllerBindings()) + " to current marker")},
        {"legacy false", R"({"tavrel_patched_v1": false})", false, false, notOurs},
        {"someone else's", R"({"controller_type": "lighthouse_hmd", "bindings": {}})", false, false,
         notOurs},
        {"not JSON", "<xml/>", false, false, notOurs},
        {"empty", "", false, false, notOurs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(controllerBindings());
        fs::remove(profile());
        if (c.content) {
            writeText(controllerBindings(), *c.content);
        }
        log_.lines.clear();
        EXPECT_EQ(writeControllerFiles(configDir_, "lighthouse_hmd", log_.fn()), c.ok);
        // Cases with no content all have rewritten set, so the dereference runs only when the case
        // wrote a file.
        EXPECT_EQ(readText(controllerBindings()), c.rewritten ? current : *c.content);
        // The profile is handled whatever happened to the bindings file.
        EXPECT_EQ(readText(profile()), fixture("lighthouse_hmd_profile.json"));
        // Exactly two lines: the bindings file's outcome, then the profile, which is written
        // whether or not the bindings file was left alone.
        EXPECT_EQ(log_.lines, (std::vector<std::string>{
                                  c.logLine, line("Tavrel[patch]: wrote " + p(profile()) +
                                                  " (input profile for lighthouse_hmd)")}));
        EXPECT_TRUE(tmpLeftovers().empty());
    }
}

// The controller type is substituted into the name, the controller_type members and the profile's
// binding URL, which follows the config folder's file naming.
TEST_F(BindingsPatcher, ControllerDocumentsNameTheirType) {
    const json bindings = makeControllerBindings("index_hmd");
    const json profile = makeInputProfile("index_hmd");
    EXPECT_EQ(bindings["name"], "Tavrel HMD dashboard bindings (index_hmd)");
    EXPECT_EQ(bindings["controller_type"], "index_hmd");
    EXPECT_EQ(profile["controller_type"], "index_hmd");
    EXPECT_EQ(profile["default_bindings"][0]["binding_url"],
              "vrcompositor_bindings_index_hmd.json");
}

TEST_F(BindingsPatcher, PatchNeedsTheConfigFolder) {
    fs::remove_all(configDir_);
    // A missing config folder fails the patch and is not created, so nothing is written outside an
    // existing SteamVR install.
    EXPECT_FALSE(patchBindings(log_.fn()));
    EXPECT_EQ(log_.lines, std::vector<std::string>{line(
                              "Tavrel[patch]: SteamVR config dir missing at " + p(configDir_))});
    EXPECT_FALSE(fs::exists(configDir_));

    log_.lines.clear();
    tavrel::testing::unsetEnv("LOCALAPPDATA");
    // With the variable unset only the resolver's line is logged; the patch does not add one of
    // its own.
    EXPECT_FALSE(patchBindings(log_.fn()));
    EXPECT_EQ(log_.lines,
              std::vector<std::string>{line(
                  "Tavrel[patch]: LOCALAPPDATA not set or too long; cannot resolve SteamVR path")});
}

TEST_F(BindingsPatcher, GarbledRuntimeEntryWritesNothing) {
    installStockGeneric();
    // Cut at the NUL, every file name would collapse onto SteamVR's own file.
    writePathsFile(json{{"runtime", {p(generic()) + std::string("\0", 1)}}}.dump());
    EXPECT_FALSE(patchBindings(log_.fn()));
    EXPECT_EQ(readText(generic()), fixture("generic_hmd.json"));
    EXPECT_EQ(folderContents().size(), 1u);
}

// A document of `levels` nested containers: an object holding arrays.
std::string nestedDocument(std::size_t levels) {
    // Worked example: levels 3 gives {"deep": [[]]}, one object holding two arrays, three
    // containers in all.
    return "{\"deep\": " + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

TEST_F(BindingsPatcher, AbsurdlyDeepFilesAreRefusedInsteadOfOverflowingTheStack) {
    // The refusal text ends in a newline, so expected lines are compiled whole without line().
    const std::string refused = "JSON nested deeper than 512 levels\n";
    writeText(generic(), nestedDocument(512));
    EXPECT_TRUE(patchGenericHmd(configDir_, log_.fn()));
    // The 512-level run succeeds and makes a backup; removing it lets the later checks prove the
    // refused runs made none.
    fs::remove(backup());

    // Written back out, a million levels would overflow any thread's stack.
    for (const std::size_t levels : {std::size_t{513}, std::size_t{1000000}}) {
        SCOPED_TRACE(levels);
        writeText(generic(), nestedDocument(levels));
        log_.lines.clear();
        // Both the patch and the removal refuse deeper documents with the same message under their
        // own tags, and leave the file's bytes as they were.
        EXPECT_FALSE(patchGenericHmd(configDir_, log_.fn()));
        EXPECT_FALSE(unpatchGenericHmd(configDir_, log_.fn()));
        EXPECT_EQ(log_.lines,
                  (std::vector<std::string>{
                      "Tavrel[patch]: failed to parse " + p(generic()) + ": " + refused,
                      "Tavrel[unpatch]: failed to parse " + p(generic()) + ": " + refused}));
        EXPECT_EQ(readText(generic()), nestedDocument(levels));
        EXPECT_FALSE(fs::exists(backup()));
    }
}

// ---------------------------------------------------------------------------
// The removal.

TEST_F(BindingsPatcher, RemovalRestoresTheBackupEveryTime) {
    // With a backup present, removal restores its bytes over whatever the generic file now holds,
    // keeps the backup, and deletes both controller files.
    installStockGeneric();
    ASSERT_TRUE(patchBindings(log_.fn()));
    // Whatever SteamVR changed since is lost with the restore.
    writeText(generic(), R"({"changed_by_steamvr": true, "tavrel_patched_v2": true})");

    log_.lines.clear();
    EXPECT_TRUE(unpatchBindings(log_.fn()));
    EXPECT_EQ(readText(generic()), fixture("generic_hmd.json"));
    EXPECT_EQ(readText(backup()), fixture("generic_hmd.json"));
    EXPECT_FALSE(fs::exists(controllerBindings()));
    EXPECT_FALSE(fs::exists(profile()));
    const std::string restored =
        line("Tavrel[unpatch]: restored " + p(generic()) + " from " + p(backup()));
    EXPECT_EQ(log_.lines, (std::vector<std::string>{
                              restored,
                              line("Tavrel[unpatch]: removed " + p(controllerBindings())),
                              line("Tavrel[unpatch]: removed " + p(profile())),
                          }));

    log_.lines.clear();
    // A second removal restores again; the controller files are already gone, so only the restore
    // line is logged.
    EXPECT_TRUE(unpatchBindings(log_.fn()));
    EXPECT_EQ(readText(generic()), fixture("generic_hmd.json"));
    EXPECT_EQ(log_.lines, std::vector<std::string>{restored});
    EXPECT_TRUE(tmpLeftovers().empty());
}

TEST_F(BindingsPatcher, RestoreInterruptedByAFullDiskLeavesTheTarget) {
    TAVREL_SKIP_ON_WINDOWS(tavrel::testing::kNeedsFileSizeLimit);
    installStockGeneric();
    ASSERT_TRUE(patchBindings(log_.fn()));
    log_.lines.clear();
    {
        // The restore fails under the limit, and the removal stops there: the target keeps its
        // patched bytes and both controller files stay.
        FileSizeLimit full(256);
        EXPECT_FALSE(unpatchBindings(log_.fn()));
    }
    EXPECT_EQ(readText(generic()), fixture("generic_hmd_patched.json"));
    EXPECT_TRUE(fs::exists(controllerBindings()));
    EXPECT_TRUE(fs::exists(profile()));
    EXPECT_TRUE(tmpLeftovers().empty());
    ASSERT_EQ(log_.lines.size(), 1u);
    EXPECT_TRUE(
        log_.lines[0].starts_with("Tavrel[unpatch]: restore from " + p(backup()) + " failed: "))
        << log_.lines[0];
}

TEST_F(BindingsPatcher, RemovalWithoutBackupCleansInPlace) {
    const json sets = threeActionSets();
    // The expectation is derived from the patched fixture: both markers and our three sets
    // removed, every other set kept.
    json patchedWithOther = json::parse(fixture("generic_hmd_patched.json"));
    patchedWithOther["tavrel_patched_v1"] = true;
    json expectedOther = patchedWithOther;
    expectedOther.erase("tavrel_patched_v1");
    expectedOther.erase("tavrel_patched_v2");
    for (const auto& [key, value] : sets.items()) {
        expectedOther["bindings"].erase(key);
    }
    // Guards the derivation: if the fixture lost its camera set, the case would no longer prove
    // that foreign sets survive cleaning.
    ASSERT_TRUE(expectedOther["bindings"].contains("/actions/camera"));

    const std::string cleaned =
        line("Tavrel[unpatch]: erased Tavrel markers + bindings in " + p(generic()));
    const std::string unmarked =
        line("Tavrel[unpatch]: " + p(generic()) + " has no Tavrel marker -- leaving alone");
    struct Case {
        const char* what;
        std::string content;
        bool ok;
        std::optional<json> expected;  // nullopt: the file stays as it was
        std::string firstLinePrefix;
        bool controllerFilesRemoved;
    };
    // Cleaning without a backup removes the markers and our sets, and a non-object bindings member
    // is kept as is. A false marker or a non-object document counts as unmarked: the removal
    // succeeds but changes nothing, and the controller files stay. Text that does not parse fails.
    const Case cases[] = {
        {"both markers, another set", patchedWithOther.dump(), true, expectedOther, cleaned, true},
        {"only our sets", json{{"bindings", sets}, {"tavrel_patched_v2", true}}.dump(), true,
         json{{"bindings", json::object()}}, cleaned, true},
        {"legacy marker, bindings an array",
         R"({"bindings": [1], "tavrel_patched_v1": true, "x": "y"})", true,
         json{{"bindings", {1}}, {"x", "y"}}, cleaned, true},
        {"current marker false",
         R"({"bindings": {"/actions/system": {}}, "tavrel_patched_v2": false})", true, std::nullopt,
         unmarked, false},
        {"array", R"([{"tavrel_patched_v2": true}])", true, std::nullopt, unmarked, false},
        {"not JSON", "{", false, std::nullopt,
         "Tavrel[unpatch]: failed to parse " + p(generic()) + ": ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeText(generic(), c.content);
        installCurrentControllerFiles();
        log_.lines.clear();
        EXPECT_EQ(unpatchGenericHmd(configDir_, log_.fn()), c.ok);
        if (c.expected) {
            EXPECT_EQ(json::parse(readText(generic())), *c.expected);
        } else {
            EXPECT_EQ(readText(generic()), c.content);
        }
        ASSERT_FALSE(log_.lines.empty());
        EXPECT_TRUE(log_.lines[0].starts_with(c.firstLinePrefix)) << log_.lines[0];
        EXPECT_EQ(fs::exists(controllerBindings()), !c.controllerFilesRemoved);
        EXPECT_EQ(fs::exists(profile()), !c.controllerFilesRemoved);
        // Three lines when cleaned: the cleaning, then one removal per controller file.
        EXPECT_EQ(log_.lines.size(), c.controllerFilesRemoved ? 3u : 1u);
        // Cleaning in place never creates a backup.
        EXPECT_FALSE(fs::exists(backup()));
    }
}

// The generic file is cleaned, but controller files that are not ours, a foreign document and
// non-JSON text alike, are left in place while the removal still succeeds.
TEST_F(BindingsPatcher, RemovalLeavesOtherPeoplesControllerFiles) {
    writeText(generic(), R"({"tavrel_patched_v2": true})");
    writeText(controllerBindings(), R"({"controller_type": "lighthouse_hmd"})");
    writeText(profile(), "not json at all");
    EXPECT_TRUE(unpatchBindings(log_.fn()));
    EXPECT_EQ(readText(controllerBindings()), R"({"controller_type": "lighthouse_hmd"})");
    EXPECT_EQ(readText(profile()), "not json at all");
    EXPECT_EQ(
        log_.lines,
        (std::vector<std::string>{
            line("Tavrel[unpatch]: erased Tavrel markers + bindings in " + p(generic())),
            line("Tavrel[unpatch]: " + p(controllerBindings()) + " is not ours -- leaving alone"),
            line("Tavrel[unpatch]: " + p(profile()) + " is not ours -- leaving alone"),
        }));
}

TEST_F(BindingsPatcher, FailedCleanWriteKeepsControllerFiles) {
    writeText(generic(), R"({"tavrel_patched_v2": true})");
    installCurrentControllerFiles();
    fs::create_directories(configDir_ / "vrcompositor_bindings_generic_hmd.json.tavrel_tmp" / "x");
    // When the cleaned file cannot be written the controller files are kept, so they are removed
    // only after the generic file is undone.
    EXPECT_FALSE(unpatchBindings(log_.fn()));
    EXPECT_EQ(readText(generic()), R"({"tavrel_patched_v2": true})");
    EXPECT_TRUE(fs::exists(controllerBindings()));
    EXPECT_TRUE(fs::exists(profile()));
    ASSERT_EQ(log_.lines.size(), 1u);
    // The failure line carries the patch tag because the shared writer logs it.
    EXPECT_TRUE(log_.lines[0].starts_with("Tavrel[patch]: tmp write failed for " + p(generic())));
}

TEST_F(BindingsPatcher, RemovalWithNothingToDoSucceeds) {
    installCurrentControllerFiles();
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::vector<std::string> lines;
    };
    // Cases run in order and their changes build up: the paths file rewritten for the second case
    // is still there when the third unsets the variable.
    const Case cases[] = {
        {"generic file missing",
         [] {},
         {line("Tavrel[unpatch]: target missing at " + p(generic()) + " (nothing to do)")}},
        {"config folder missing",
         [&] {
             // The runtime entry is absolute but names a folder that does not exist, so the config
             // folder under it is missing.
             writePathsFile(json{{"runtime", {p(env_.root() / "gone")}}}.dump());
         },
         {line("Tavrel[unpatch]: SteamVR config dir missing at " +
               p(env_.root() / "gone" / "resources" / "config"))}},
        {"folder not resolvable",
         [] { tavrel::testing::unsetEnv("LOCALAPPDATA"); },
         {line("Tavrel[patch]: LOCALAPPDATA not set or too long; cannot resolve SteamVR path"),
          line("Tavrel[unpatch]: could not resolve SteamVR config dir -- nothing to do")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        log_.lines.clear();
        EXPECT_TRUE(unpatchBindings(log_.fn()));
        EXPECT_EQ(log_.lines, c.lines);
        // Our own files stay: without SteamVR's file there is nothing to undo.
        EXPECT_TRUE(fs::exists(controllerBindings()));
        EXPECT_TRUE(fs::exists(profile()));
    }
}

}  // namespace
