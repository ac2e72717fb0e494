// Shared pieces of the POSIX implementation of the Windows stand-ins.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "tavrel_win32/base.h"

namespace tavrel::platform::detail {

// Translates a POSIX errno value into the Win32 error code Windows would report.
DWORD win32ErrorFromErrno(int err);
// Like win32ErrorFromErrno, but tells a missing folder (3) from a missing file (2).
DWORD win32OpenError(int err, const std::string& path);

// Strict UTF-8 of a NUL-terminated wide string; empty on invalid code points.
std::optional<std::string> utf8FromWide(LPCWSTR text);
// Strict UTF-8 decoding; empty on invalid input.
std::optional<std::wstring> wideFromUtf8(const std::string& text);

// Returns true (and sets the last error) when a fault is due for the operation.
bool injectedFailure(const char* operation);

// Objects behind open HANDLEs, for the test-visible counts.
std::atomic<long>& liveKernelObjectCount();
std::atomic<long>& liveEventCount();

// Base of every object a HANDLE points at. CloseHandle deletes it.
class KernelObject {
  public:
    KernelObject() { liveKernelObjectCount().fetch_add(1); }
    KernelObject(const KernelObject&) = delete;
    KernelObject& operator=(const KernelObject&) = delete;
    virtual ~KernelObject() { liveKernelObjectCount().fetch_sub(1); }
};

}  // namespace tavrel::platform::detail
