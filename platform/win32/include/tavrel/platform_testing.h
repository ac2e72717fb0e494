// Test-only control of the Windows stand-ins: make the next calls of a named
// operation fail with a chosen Win32 error, and count calls. Operation names
// are the stand-in function names ("CreateFileW", "ReplaceFileW", ...).
#pragma once

#include <string>
#include <string_view>

#include "tavrel_win32/base.h"

namespace tavrel::platform::testing {

// After `skip` further calls of `operation` succeed, the next `count` calls
// fail with `error` (and set it as the last error).
void failNext(std::string_view operation, int count, DWORD error, int skip = 0);
// Removes every pending fault.
void clearFaults();
// Calls of `operation` since the process started or the last resetCallCounts().
int callCount(std::string_view operation);
void resetCallCounts();

// Objects behind HANDLEs not yet closed: every kind (events and files), and
// events alone.
long liveKernelObjects();
long liveEvents();

// For the stand-ins themselves: counts the call and, when a fault is due,
// returns true with its error.
bool consumeFault(std::string_view operation, DWORD* error);

}  // namespace tavrel::platform::testing
