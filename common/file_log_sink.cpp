#include "common/file_log_sink.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <system_error>
#include <utility>

#include <windows.h>

#include "common/log_line.h"
#include "common/path_text.h"

namespace tavrel::common {

namespace detail {
std::mutex& fileLogSinkMutex() {
    // Never destroyed: other threads may still log while static objects are
    // torn down at process exit.
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}
}  // namespace detail

FileLogSink::FileLogSink(std::filesystem::path path) : path_(std::move(path)) {
    try {
        const std::filesystem::path parent = path_.parent_path();
        if (!parent.empty()) {
            std::error_code ec;
            std::filesystem::create_directories(parent, ec);
        }
    } catch (...) {
        // Without the folder every write fails silently; nothing to report.
    }
}

void FileLogSink::write(LogLevel level, std::string_view message) {
    try {
        std::lock_guard lock(detail::fileLogSinkMutex());
        std::string line = formatLogLine(std::chrono::system_clock::now(), level, message);
        line += '\n';
        {
            // Append-only access puts every write at the end of the file, as
            // another writer may have added to it meanwhile. The bytes go out
            // as they are, so every line ends in a single line feed. Others
            // may read, write, move or delete the file while it is open; it
            // is open only for the one line, so a rotation never meets this
            // sink's own handle.
            const std::wstring wide = widePath(path_);
            HANDLE file = wide.empty()
                              ? INVALID_HANDLE_VALUE
                              : CreateFileW(wide.c_str(), FILE_APPEND_DATA,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (file == INVALID_HANDLE_VALUE) {
                return;
            }
            DWORD written = 0;
            WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
            CloseHandle(file);
        }
        std::error_code ec;
        const std::uintmax_t size = std::filesystem::file_size(path_, ec);
        if (!ec && size >= kMaxFileBytes) {
            rotate();
        }
    } catch (...) {
        // Logging never fails its caller; the line is lost.
    }
}

void FileLogSink::rotate() {
    const std::wstring active = widePath(path_);
    if (active.empty()) {
        // Without a usable name the backups would land beside the current
        // directory's ".1" ... ".5"; leave everything alone instead.
        return;
    }
    const auto gen = [&active](int n) { return active + L"." + std::to_wstring(n); };

    int start = resumeFrom_;
    if (start < kBackupGenerations - 1 &&
        GetFileAttributesW(gen(start + 1).c_str()) != INVALID_FILE_ATTRIBUTES) {
        // The slot the failed move was freeing is taken again (someone else
        // put a file there): resuming would replace it, so start over.
        start = kBackupGenerations - 1;
    }
    if (start == kBackupGenerations - 1) {
        // Any error is ignored: the move into the last generation below
        // replaces the file anyway.
        DeleteFileW(gen(kBackupGenerations).c_str());
    }
    // A rotation that failed part-way resumes at the move that failed: the
    // generations above it have been shifted already, and starting over would
    // delete the newest of them as if it were the oldest.
    for (int n = start; n >= 1; --n) {
        const std::wstring src = gen(n);
        if (GetFileAttributesW(src.c_str()) == INVALID_FILE_ATTRIBUTES) {
            continue;
        }
        const std::wstring dst = gen(n + 1);
        if (!MoveFileExW(src.c_str(), dst.c_str(), MOVEFILE_REPLACE_EXISTING)) {
            const DWORD err = GetLastError();
            resumeFrom_ = n;
            if (!rotationWarned_) {
                rotationWarned_ = true;
                std::fprintf(stderr,
                             "[tavrel-log-rotation] MoveFileExW(%ls -> %ls) failed "
                             "(GetLastError=%lu); log will continue at oversize. (one-shot "
                             "warning)\n",
                             src.c_str(), dst.c_str(), static_cast<unsigned long>(err));
            }
            return;
        }
    }

    const std::wstring dotone = gen(1);
    if (!MoveFileExW(active.c_str(), dotone.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        const DWORD err = GetLastError();
        resumeFrom_ = 0;
        if (!rotationWarned_) {
            rotationWarned_ = true;
            std::fprintf(stderr,
                         "[tavrel-log-rotation] MoveFileExW(active -> .1) failed "
                         "(GetLastError=%lu); log will continue at oversize. (one-shot "
                         "warning)\n",
                         static_cast<unsigned long>(err));
        }
        return;
    }
    resumeFrom_ = kBackupGenerations - 1;
}

std::shared_ptr<ILogSink> createFileLogSink(std::filesystem::path path) {
    return std::make_shared<FileLogSink>(std::move(path));
}

}  // namespace tavrel::common
