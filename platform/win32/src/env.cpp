/*
 * Backs the wide-character Win32 environment calls with the process's POSIX environment,
 * converting names and values between UTF-16 and UTF-8 at the boundary. A name that cannot be
 * converted is reported as not found on reads and as an invalid parameter on writes.
 */
#include <cstdlib>
#include <string>

#include "internal.h"
#include "tavrel_win32/env.h"
#include "tavrel_win32/strings.h"

DWORD WINAPI GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
    auto narrowName = tavrel::platform::detail::utf8FromWide(name);
    if (!narrowName) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    const char* value = std::getenv(narrowName->c_str());
    if (value == nullptr) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    // Invalid UTF-8 in the environment becomes U+FFFD, as Windows' own
    // conversion of foreign text would.
    std::wstring wide;
    if (*value != '\0') {
        const int n = MultiByteToWideChar(CP_UTF8, 0, value, -1, nullptr, 0);
        wide.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        if (n > 0) {
            MultiByteToWideChar(CP_UTF8, 0, value, -1, wide.data(), n);
            wide.pop_back();  // the converted NUL
        }
    }
    const DWORD length = static_cast<DWORD>(wide.size());
    // The size counts the terminating NUL, so a value of 3 characters needs size 4: size 3 returns
    // 4 and copies nothing, while size 4 copies 4 characters and returns 3.
    if (buffer == nullptr || size <= length) {
        return length + 1;
    }
    std::wmemcpy(buffer, wide.c_str(), length + 1);
    SetLastError(ERROR_SUCCESS);
    return length;
}

BOOL WINAPI SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value) {
    auto narrowName = tavrel::platform::detail::utf8FromWide(name);
    if (!narrowName || narrowName->empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A null value removes the variable and returns TRUE.
    if (value == nullptr) {
        ::unsetenv(narrowName->c_str());
        return TRUE;
    }
    auto narrowValue = tavrel::platform::detail::utf8FromWide(value);
    if (!narrowValue) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return FALSE;
    }
    return ::setenv(narrowName->c_str(), narrowValue->c_str(), 1) == 0 ? TRUE : FALSE;
}
