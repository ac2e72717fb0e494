// A file held open through a second handle, as an editor, a backup tool or a
// virus scanner holds it: the sharing it grants decides what the code under
// test may do with the file meanwhile (open, replace, rename, delete).
#pragma once

#include <filesystem>

#include <windows.h>

#include "common/path_text.h"

namespace tavrel::testing {

inline constexpr DWORD kShareReadWrite = FILE_SHARE_READ | FILE_SHARE_WRITE;
inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

class HeldFile {
  public:
    HeldFile(const std::filesystem::path& path, DWORD share, DWORD access = GENERIC_READ)
        : handle_(CreateFileW(common::widePath(path).c_str(), access, share, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr)) {}
    ~HeldFile() { release(); }
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;

    bool ok() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE handle() const { return handle_; }
    void release() {
        if (ok()) {
            CloseHandle(handle_);
            handle_ = INVALID_HANDLE_VALUE;
        }
    }

  private:
    HANDLE handle_;
};

}  // namespace tavrel::testing
