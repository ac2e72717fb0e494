// What every fuzz target shares: a private per-process folder standing in for
// the user's application-data folders, a logger that drops everything (the
// targets run millions of inputs), small file helpers, and the check that
// turns a broken property into a crash libFuzzer records.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/logger.h"
#include "tests/support/discarding_logger.h"
#include "tests/support/temp_folders.h"

namespace tavrel::fuzzing {

// Stops the run with a message; libFuzzer keeps the input that got here.
[[noreturn]] inline void fail(const char* file, int line, const char* what) {
    std::fprintf(stderr, "fuzz property broken at %s:%d: %s\n", file, line, what);
    std::abort();
}

#define FUZZ_CHECK(condition)                                        \
    do {                                                             \
        if (!(condition)) {                                          \
            ::tavrel::fuzzing::fail(__FILE__, __LINE__, #condition); \
        }                                                            \
    } while (false)

// The per-process folders: <tmp>/tavrel-fuzz-XXXXXX with "roaming" as APPDATA
// and "local" as LOCALAPPDATA. Made once, from LLVMFuzzerInitialize, and
// removed when the process exits normally.
class FuzzEnv {
  public:
    static FuzzEnv& init() {
        static FuzzEnv env;
        return env;
    }

    const std::filesystem::path& root() const { return folders_.root(); }
    const std::filesystem::path& appData() const { return folders_.appData(); }
    const std::filesystem::path& localAppData() const { return folders_.localAppData(); }
    // Where the configuration store and the profile writer put their files.
    std::filesystem::path userDir() const { return folders_.userDir(); }

  private:
    FuzzEnv() : folders_("tavrel-fuzz") {
        if (!folders_.ok()) {
            std::fputs("mkdtemp failed\n", stderr);
            std::abort();
        }
        testing::discardLogs(common::LogLevel::Fatal);
    }

    testing::UserFolders folders_;
};

// Empties the folder (creating it when missing), so every input starts from
// the same files.
inline void resetDirectory(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::filesystem::create_directories(dir, ec);
    FUZZ_CHECK(!ec);
}

inline void writeBytes(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    FUZZ_CHECK(out.good());
}

// The file's bytes, or nothing when it does not exist or cannot be read.
inline std::optional<std::string> readBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        return std::nullopt;
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        return std::nullopt;
    }
    return bytes;
}

inline bool exists(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

}  // namespace tavrel::fuzzing
