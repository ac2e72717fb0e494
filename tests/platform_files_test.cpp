/*
 * Checks the Win32 calls the program relies on by calling them and comparing each result and
 * GetLastError code: folder lookup, opening, writing, replacing and moving files, telling file
 * kinds apart, delete and read-only rules, UTF-8 conversion, environment buffers, events and
 * handle counts. The PlatformFiles fixture gives each test a FolderEnv whose root() holds that
 * test's files. Its TearDown calls clearFaults, so a fault queued with failNext in one test is
 * dropped before the next test runs. Tests that depend on behaviour only some hosts have skip
 * themselves through TAVREL_SKIP_ON_WINDOWS, underWine or the kStandIn flag.
 */
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include <gtest/gtest.h>
#include <windows.h>
#include <shlobj.h>

#include "common/path_text.h"
#include "tests/support/files.h"
#include "tests/support/folder_env.h"
#include "tests/support/os.h"
#include "tests/support/platform_faults.h"

namespace fs = std::filesystem;
namespace pt = tavrel::platform::testing;

// Wide path for the W calls; the temporary lives to the end of the full expression.
#define W(p) tavrel::common::widePath(p).c_str()

namespace {

using tavrel::testing::readText;
using tavrel::testing::writeText;

class PlatformFiles : public ::testing::Test {
  protected:
    // Runs after every PlatformFiles test, even one that failed partway, so leftover injected
    // faults are always discarded.
    void TearDown() override { pt::clearFaults(); }
    tavrel::testing::FolderEnv env_;
};

// Runs only off Windows. Both folder APIs must follow APPDATA. With APPDATA unset they fall back
// to XDG_CONFIG_HOME, and with that and HOME also unset the lookup must fail.
TEST_F(PlatformFiles, AppDataFolderComesFromTheEnvironment) {
    TAVREL_SKIP_ON_WINDOWS(tavrel::testing::kStandInFolders);
    WCHAR path[MAX_PATH];
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path), S_OK);
    EXPECT_EQ(fs::path(path), env_.appData());

    PWSTR known = nullptr;
    ASSERT_EQ(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &known), S_OK);
    EXPECT_EQ(fs::path(known), env_.appData());
    CoTaskMemFree(known);

    tavrel::testing::unsetEnv("APPDATA");
    tavrel::testing::setEnv("XDG_CONFIG_HOME", env_.root() / "xdg");
    // APPDATA is gone now, so this result can only have come from XDG_CONFIG_HOME.
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path), S_OK);
    EXPECT_EQ(fs::path(path), env_.root() / "xdg");

    tavrel::testing::unsetEnv("XDG_CONFIG_HOME");
    tavrel::testing::unsetEnv("HOME");
    EXPECT_TRUE(
        FAILED(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path)));
}

// The error code tells which part is missing. A missing leaf under an existing folder gives
// ERROR_FILE_NOT_FOUND, and a missing parent folder gives ERROR_PATH_NOT_FOUND.
TEST_F(PlatformFiles, OpenErrorsTellMissingFileFromMissingFolder) {
    const fs::path missingFile = env_.root() / "nofile";
    const fs::path missingDir = env_.root() / "nodir" / "nofile";
    for (const auto& [path, code] : {std::pair{missingFile, ERROR_FILE_NOT_FOUND},
                                     std::pair{missingDir, ERROR_PATH_NOT_FOUND}}) {
        HANDLE h = CreateFileW(W(path), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_EQ(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), code) << path;
    }
}

TEST_F(PlatformFiles, WriteReadAndReplace) {
    const fs::path target = env_.root() / "target.txt";
    const fs::path tmp = env_.root() / "target.txt.tmp";
    HANDLE h = CreateFileW(W(tmp), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(h, "new", 3, &written, nullptr));
    EXPECT_EQ(written, 3u);
    // Flushing and closing before the move means the bytes reach disk and no handle blocks the
    // rename.
    ASSERT_TRUE(FlushFileBuffers(h));
    ASSERT_TRUE(CloseHandle(h));

    // ReplaceFileW needs an existing target; MoveFileExW puts the first one in place.
    EXPECT_FALSE(ReplaceFileW(W(target), W(tmp), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                              nullptr));
    // With no target present, ReplaceFileW fails and reports the target as not found.
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    ASSERT_TRUE(MoveFileExW(W(tmp), W(target), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
    EXPECT_EQ(readText(target), "new");

    writeText(tmp, "newer");
    ASSERT_TRUE(
        ReplaceFileW(W(target), W(tmp), nullptr, REPLACEFILE_WRITE_THROUGH, nullptr, nullptr));
    EXPECT_EQ(readText(target), "newer");
    // A successful ReplaceFileW consumes the replacement file, so the tmp name must no longer
    // exist.
    EXPECT_FALSE(fs::exists(tmp));

    h = CreateFileW(W(target), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    LARGE_INTEGER size{};
    ASSERT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(size.QuadPart, 5);
    char buf[16] = {};
    DWORD got = 0;
    // The buffer is larger than the 5-byte file, so a single read returns the whole content and
    // got is 5.
    ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &got, nullptr));
    EXPECT_EQ(std::string(buf, got), "newer");
    CloseHandle(h);
}

// What is not a file on disk is told apart before and after opening, and a
// FIFO opens without waiting for a writer.
TEST_F(PlatformFiles, FileKindsAreToldApart) {
    const fs::path file = env_.root() / "file";
    const fs::path folder = env_.root() / "folder";
    const fs::path fifo = env_.root() / "fifo";
    const fs::path zero = env_.root() / "zero";
    writeText(file, "x");
    fs::create_directories(folder);
    // The FIFO and the /dev/zero link exist only when kStandIn is set. On other hosts their rows
    // are skipped below.
    if (tavrel::testing::kStandIn) {
        ASSERT_TRUE(tavrel::testing::makeFifo(fifo));
        fs::create_symlink("/dev/zero", zero);
    }
    // The attributes value is compared exactly, so a plain file must carry FILE_ATTRIBUTE_ARCHIVE
    // and nothing else. Rows with posixKind set are run only when kStandIn is set.
    const struct {
        fs::path path;
        DWORD attributes;
        DWORD type;  // after opening for reading; folders do not open
        bool posixKind;
    } cases[] = {
        {file, FILE_ATTRIBUTE_ARCHIVE, FILE_TYPE_DISK, false},
        {folder, FILE_ATTRIBUTE_DIRECTORY, FILE_TYPE_UNKNOWN, false},
        {fifo, FILE_ATTRIBUTE_DEVICE, FILE_TYPE_PIPE, true},
        {zero, FILE_ATTRIBUTE_DEVICE, FILE_TYPE_CHAR, true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.path.string());
        if (tc.posixKind && !tavrel::testing::kStandIn) {
            std::printf("left out: %s (%s)\n", tc.path.filename().string().c_str(),
                        tavrel::testing::kNeedsPosixFileKinds);
            continue;
        }
        EXPECT_EQ(GetFileAttributesW(W(tc.path)), tc.attributes);
        // The open runs on another thread so that an open that blocks, as a FIFO open with no
        // writer can, turns into a timeout instead of hanging the test.
        auto open = std::async(std::launch::async, [&] {
            return CreateFileW(W(tc.path), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        });
        // Before get() can return, a hung open must be released. Otherwise the future would wait
        // for the blocked thread.
        if (open.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            // Hung in open(): a writer lets it go, so the test can report.
            tavrel::testing::releaseFifoReader(tc.path);
            CloseHandle(open.get());
            ADD_FAILURE() << "CreateFileW waited";
            continue;
        }
        HANDLE h = open.get();
        // The folder row is the one with FILE_TYPE_UNKNOWN. Without FILE_FLAG_BACKUP_SEMANTICS a
        // folder does not open, so only the failure is checked.
        if (tc.type == FILE_TYPE_UNKNOWN) {
            EXPECT_EQ(h, INVALID_HANDLE_VALUE);
            continue;
        }
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetFileType(h), tc.type);
        // GetFileType must set the last error to ERROR_SUCCESS on success, which is how callers
        // tell a real FILE_TYPE_UNKNOWN from a failure.
        EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
        CloseHandle(h);
    }
    // An invalid handle also gives FILE_TYPE_UNKNOWN, and only the last error,
    // ERROR_INVALID_HANDLE, marks it as a failure.
    EXPECT_EQ(GetFileType(INVALID_HANDLE_VALUE), FILE_TYPE_UNKNOWN);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(PlatformFiles, MoveWithoutReplaceRefusesAnExistingTarget) {
    const fs::path a = env_.root() / "a";
    const fs::path b = env_.root() / "b";
    writeText(a, "a");
    writeText(b, "b");
    // Flags 0 leaves out MOVEFILE_REPLACE_EXISTING, so the move fails with ERROR_ALREADY_EXISTS
    // and b keeps its content.
    EXPECT_FALSE(MoveFileExW(W(a), W(b), 0));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(readText(b), "b");
}

// The share-mode rules themselves are the conformance table's
// (tests/conformance), which wine runs too. These are the cases where wine
// and Windows' documentation differ, and the stand-in follows the latter.
TEST_F(PlatformFiles, WhereWineDiffersTheDocumentedRuleHolds) {
    TAVREL_SKIP_ON_WINDOWS("the stand-in's own rule, where wine behaves otherwise");
    const fs::path a = env_.root() / "a";
    const fs::path b = env_.root() / "b";
    const auto openA = [&](DWORD access, DWORD share) {
        return CreateFileW(W(a), access, share, nullptr, OPEN_EXISTING, 0, nullptr);
    };
    constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

    // A file deleted while a handle holds it (sharing delete) keeps its name
    // until that handle closes, and cannot be opened again meanwhile; wine
    // opens it.
    writeText(a, "a");
    // The handle shares delete access, which is what allows the DeleteFileW below to succeed while
    // the handle is still open.
    HANDLE held = openA(GENERIC_READ, kShareAll);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(DeleteFileW(W(a)));
    EXPECT_TRUE(fs::exists(a));
    // While the delete is pending, any new open of the name is refused with ERROR_ACCESS_DENIED,
    // even when it shares everything.
    EXPECT_EQ(openA(GENERIC_READ, kShareAll), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    writeText(b, "b");
    // A move onto the pending-delete name is refused in the same way.
    EXPECT_FALSE(MoveFileExW(W(b), W(a), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    char byte = 0;
    DWORD got = 0;
    // The open handle still reads the original content after the delete.
    EXPECT_TRUE(ReadFile(held, &byte, 1, &got, nullptr));
    EXPECT_EQ(byte, 'a');
    CloseHandle(held);
    EXPECT_FALSE(fs::exists(a));
    // CREATE_NEW succeeds only if the name is really free, so this proves that closing the last
    // handle removed it.
    HANDLE fresh = CreateFileW(W(a), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    EXPECT_NE(fresh, INVALID_HANDLE_VALUE);
    CloseHandle(fresh);

    // A move onto a read-only file is denied and changes neither file; wine
    // replaces it.
    writeText(a, "new");
    writeText(b, "old");
    ASSERT_TRUE(SetFileAttributesW(W(b), FILE_ATTRIBUTE_READONLY));
    EXPECT_FALSE(MoveFileExW(W(a), W(b), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(readText(a), "new");
    EXPECT_EQ(readText(b), "old");
    // Once the read-only bit is cleared, the same move succeeds.
    ASSERT_TRUE(SetFileAttributesW(W(b), FILE_ATTRIBUTE_NORMAL));
    EXPECT_TRUE(MoveFileExW(W(a), W(b), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(readText(b), "new");
}

TEST_F(PlatformFiles, InjectedFaultsHitTheChosenCall) {
    TAVREL_SKIP_ON_WINDOWS(tavrel::testing::kNeedsFaultInjection);
    const fs::path a = env_.root() / "a";
    const fs::path b = env_.root() / "b";
    writeText(a, "a");
    // Skips one MoveFileExW call, then fails the next with ERROR_ACCESS_DENIED. So the first move
    // below succeeds, the second fails and the third succeeds.
    pt::failNext("MoveFileExW", 1, ERROR_ACCESS_DENIED, /*skip=*/1);
    ASSERT_TRUE(MoveFileExW(W(a), W(b), MOVEFILE_REPLACE_EXISTING));
    EXPECT_FALSE(MoveFileExW(W(b), W(a), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(MoveFileExW(W(b), W(a), MOVEFILE_REPLACE_EXISTING));

    // With no skip, the next two CreateFileW calls fail and the third opens normally.
    pt::failNext("CreateFileW", 2, ERROR_SHARING_VIOLATION);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(CreateFileW(W(a), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    }
    HANDLE h = CreateFileW(W(a), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
}

TEST(PlatformStrings, Utf8RoundTripAndStrictness) {
    const std::string utf8 = "caf\xC3\xA9 \xF0\x9F\x8E\xA7";
    // A null output buffer with size 0 makes the call return the number of wide units needed,
    // without converting.
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    // Six characters: six wide units where wchar_t holds 32 bits, seven in
    // UTF-16 (the last one is a surrogate pair).
    const std::wstring expected = L"caf\u00e9 \U0001F3A7";
    ASSERT_EQ(n, static_cast<int>(expected.size()));
    std::wstring wide(n, L'\0');
    ASSERT_EQ(
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n),
        n);
    EXPECT_EQ(wide, expected);

    // Converts back from the n wide units just produced. The result must equal the original bytes
    // exactly.
    const int m = WideCharToMultiByte(CP_UTF8, 0, wide.data(), n, nullptr, 0, nullptr, nullptr);
    std::string back(m, '\0');
    ASSERT_EQ(WideCharToMultiByte(CP_UTF8, 0, wide.data(), n, back.data(), m, nullptr, nullptr), m);
    EXPECT_EQ(back, utf8);

    const char overlong[] = "\xC0\xAF";
    // With MB_ERR_INVALID_CHARS the invalid bytes make the call return 0 and set
    // ERROR_NO_UNICODE_TRANSLATION.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, overlong, 2, nullptr, 0), 0);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
    // Without the strict flag each invalid byte becomes one replacement unit, so 2 bytes give 2
    // units.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, overlong, 2, nullptr, 0), 2);  // two U+FFFD

    // 0xD800 is a high surrogate with no low surrogate after it, so strict conversion to UTF-8
    // must fail and return 0.
    const wchar_t lone[] = {static_cast<wchar_t>(0xD800), 0};
    EXPECT_EQ(
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone, 1, nullptr, 0, nullptr, nullptr),
        0);
}

TEST(PlatformEnvironment, BufferSemantics) {
    tavrel::testing::setEnv("TAVREL_TEST_VAR", "abc");
    WCHAR buf[8];
    EXPECT_EQ(GetEnvironmentVariableW(L"TAVREL_TEST_VAR", buf, 8), 3u);
    EXPECT_EQ(std::wstring(buf), L"abc");
    // "abc" needs 4 units including the NUL. A 3-unit buffer therefore fails and returns 4, the
    // size to allocate.
    EXPECT_EQ(GetEnvironmentVariableW(L"TAVREL_TEST_VAR", buf, 3), 4u);  // too small: size with NUL
    tavrel::testing::unsetEnv("TAVREL_TEST_VAR");
    // After unsetEnv the call returns 0 and reports ERROR_ENVVAR_NOT_FOUND, not an empty value.
    EXPECT_EQ(GetEnvironmentVariableW(L"TAVREL_TEST_VAR", buf, 8), 0u);
    EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);
}

TEST(PlatformSync, AutoResetEvent) {
    // The second FALSE makes the event auto-reset and the third starts it unsignalled, so the
    // first zero-timeout wait times out.
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    SetEvent(e);
    EXPECT_EQ(WaitForSingleObject(e, 100), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);  // auto-reset
    EXPECT_TRUE(CloseHandle(e));
}

// tmpfile opens exactly one descriptor, so the count must rise by one while it is open.
TEST(PlatformProcess, HandleCountFollowsOpenDescriptors) {
    if (tavrel::testing::underWine()) {
        GTEST_SKIP() << tavrel::testing::kWineCountsNoHandles;
    }
    DWORD before = 0;
    ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &before));
    std::FILE* f = std::tmpfile();
    DWORD during = 0;
    ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &during));
    EXPECT_EQ(during, before + 1);
    std::fclose(f);
    // The skip comes after fclose, so the count check also runs on Windows and only the
    // injected-fault part is skipped there.
    TAVREL_SKIP_ON_WINDOWS(tavrel::testing::kNeedsFaultInjection);
    pt::failNext("GetProcessHandleCount", 1, ERROR_ACCESS_DENIED);
    EXPECT_FALSE(GetProcessHandleCount(GetCurrentProcess(), &during));
    // A plain TEST has no fixture TearDown, so the fault queue is cleared here by hand.
    pt::clearFaults();
}

}  // namespace
