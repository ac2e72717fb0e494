#include <dirent.h>

#include "internal.h"
#include "tavrel_win32/process.h"

HANDLE WINAPI GetCurrentProcess() {
    // The pseudo-handle Windows uses for the calling process.
    return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));
}

BOOL WINAPI GetProcessHandleCount(HANDLE, PDWORD handleCount) {
    if (handleCount == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (tavrel::platform::detail::injectedFailure("GetProcessHandleCount")) {
        return FALSE;
    }
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    DWORD count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    ::closedir(dir);
    // The listing's own descriptor is not one of the process's handles.
    *handleCount = count > 0 ? count - 1 : 0;
    return TRUE;
}
