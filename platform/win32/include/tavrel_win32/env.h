// Process environment variables.
#pragma once

#include "tavrel_win32/base.h"

// Returns the length copied (without the NUL); when the buffer is too small,
// the size needed (with the NUL); 0 with ERROR_ENVVAR_NOT_FOUND when unset.
DWORD WINAPI GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size);
BOOL WINAPI SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value);
