// The few things the tests ask of the operating system itself, in one place:
// the test programs run on Linux against the Windows stand-ins of
// platform/win32, and the file-handling ones are also built with mingw-w64
// against the real Windows headers and run under wine (scripts/test-wine).
// Free of the test framework.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <windows.h>

#include <stdlib.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tavrel::testing {

// True where the Windows names come from our stand-ins (Linux), false in a
// build against the real Windows headers.
#ifdef _WIN32
inline constexpr bool kStandIn = false;
#else
inline constexpr bool kStandIn = true;
#endif

// Why a test or a case is left out of the Windows build.
inline constexpr const char* kNeedsFaultInjection =
    "fault injection and call counts exist in the Windows stand-in only";
inline constexpr const char* kNeedsPosixFileKinds =
    "FIFOs and links to devices inside a folder are POSIX file kinds";
inline constexpr const char* kNeedsFileSizeLimit =
    "the full disk is a POSIX file size limit (RLIMIT_FSIZE)";
inline constexpr const char* kStandInFolders =
    "the stand-in takes the per-user folder from the environment; Windows takes it from the "
    "user's profile";

inline constexpr const char* kWineCountsNoHandles =
    "wine counts no handles of a process (GetProcessHandleCount gives 0)";

// True in a Windows program that runs under wine rather than on Windows.
inline bool underWine() {
#ifdef _WIN32
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

inline std::uint32_t processId() {
#ifdef _WIN32
    return static_cast<std::uint32_t>(::GetCurrentProcessId());
#else
    return static_cast<std::uint32_t>(::getpid());
#endif
}

// Sets a variable of this process's environment, for the C library and for
// GetEnvironmentVariableW alike (on Windows they are two copies).
inline void setEnv(const char* name, const std::filesystem::path& value) {
#ifdef _WIN32
    const std::wstring wideName = std::filesystem::path(name).wstring();
    ::SetEnvironmentVariableW(wideName.c_str(), value.c_str());
    ::_wputenv_s(wideName.c_str(), value.c_str());
#else
    ::setenv(name, value.c_str(), 1);
#endif
}

inline void unsetEnv(const char* name) {
#ifdef _WIN32
    const std::wstring wideName = std::filesystem::path(name).wstring();
    ::SetEnvironmentVariableW(wideName.c_str(), nullptr);
    ::_wputenv_s(wideName.c_str(), L"");
#else
    ::unsetenv(name);
#endif
}

// Makes a fresh, empty folder "<prefix>-XXXXXX" in the temporary folder;
// empty when that fails.
inline std::filesystem::path makeTempFolder(const std::string& prefix) {
    const std::filesystem::path base = std::filesystem::temp_directory_path();
#ifdef _WIN32
    std::mt19937 random(std::random_device{}() ^ processId());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path candidate =
            base / (prefix + "-" + std::to_string(processId()) + "-" + std::to_string(random()));
        std::error_code ec;
        if (std::filesystem::create_directory(candidate, ec) && !ec) {
            return candidate;
        }
    }
    return {};
#else
    std::string pattern = (base / (prefix + "-XXXXXX")).string();
    return ::mkdtemp(pattern.data()) != nullptr ? std::filesystem::path(pattern)
                                                : std::filesystem::path();
#endif
}

inline std::tm localTime(std::time_t t) {
    std::tm local{};
#ifdef _WIN32
    ::localtime_s(&local, &t);
#else
    ::localtime_r(&t, &local);
#endif
    return local;
}

// Puts a FIFO at `p`; false where there are none (Windows).
inline bool makeFifo(const std::filesystem::path& p) {
#ifdef _WIN32
    (void)p;
    return false;
#else
    return ::mkfifo(p.c_str(), 0600) == 0;
#endif
}

// Lets an open() that hangs on the FIFO at `p` go, by opening it for writing
// once, so a test can report the hang instead of waiting forever.
inline void releaseFifoReader(const std::filesystem::path& p) {
#ifdef _WIN32
    (void)p;
#else
    const int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) {
        ::close(fd);
    }
#endif
}

}  // namespace tavrel::testing

// Ends the current test as skipped, giving `reason`, in the Windows build.
#define TAVREL_SKIP_ON_WINDOWS(reason)  \
    if (!::tavrel::testing::kStandIn) { \
        GTEST_SKIP() << (reason);       \
    }
