/*
 * Keeps a per-thread last-error value behind GetLastError and SetLastError, supplies Sleep and
 * localtime_s on top of the C++ and POSIX calls, and translates errno values into Win32 error
 * codes. win32OpenError refines ENOENT by looking at the parent folder, and otherwise falls back
 * to the plain errno mapping.
 */
#include <cerrno>
#include <chrono>
#include <thread>
#include <sys/stat.h>

#include "internal.h"

namespace {
// Each thread starts at 0, which is ERROR_SUCCESS, and sees only its own value.
thread_local DWORD t_lastError = 0;
}

DWORD WINAPI GetLastError() {
    return t_lastError;
}
void WINAPI SetLastError(DWORD error) {
    t_lastError = error;
}

void WINAPI Sleep(DWORD milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

errno_t localtime_s(struct tm* result, const time_t* time) {
    if (result == nullptr || time == nullptr) {
        return EINVAL;
    }
    return localtime_r(time, result) == nullptr ? EINVAL : 0;
}

namespace tavrel::platform::detail {

// clang-format off
DWORD win32ErrorFromErrno(int err) {
    switch (err) {
        case 0: return ERROR_SUCCESS;
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EISDIR: return ERROR_ACCESS_DENIED;
        case EROFS: return ERROR_WRITE_PROTECT;
        case EMFILE:
        case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
        case EBADF: return ERROR_INVALID_HANDLE;
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        case EXDEV: return ERROR_NOT_SAME_DEVICE;
        case EEXIST: return ERROR_ALREADY_EXISTS;
        case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
        case EINVAL: return ERROR_INVALID_PARAMETER;
        case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
        case ENOSPC:
        case EDQUOT: return ERROR_DISK_FULL;
        case EBUSY:
        case ETXTBSY: return ERROR_SHARING_VIOLATION;
        default: return ERROR_GEN_FAILURE;
    }
}
// clang-format on

DWORD win32OpenError(int err, const std::string& path) {
    // ENOENT alone cannot tell a missing file from a missing folder. For "a/b/c", if "a/b" is
    // absent or is not a folder, the result is ERROR_PATH_NOT_FOUND. For "/c", the parent is empty
    // and is not checked, so the result is ERROR_FILE_NOT_FOUND.
    if (err == ENOENT) {
        const auto slash = path.find_last_of('/');
        const std::string parent = slash == std::string::npos ? "." : path.substr(0, slash);
        struct stat st {};
        if (!parent.empty() && (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
            return ERROR_PATH_NOT_FOUND;
        }
        return ERROR_FILE_NOT_FOUND;
    }
    return win32ErrorFromErrno(err);
}

}  // namespace tavrel::platform::detail
