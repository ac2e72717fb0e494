// The share modes of the files this process holds open. Windows checks every
// open, rename, replace and delete against the handles already open on the
// same file; this table is what the file stand-ins check against. A file is
// known by its device and inode, so a file keeps its handles when it is
// renamed, and two spellings of one path are one file.
//
// Only this process's handles are known. Another program that holds a file
// (an editor, a backup tool, a scanner) cannot be seen: on Linux nothing
// stops it, and nothing it does stops us.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "tavrel_win32/base.h"

namespace tavrel::platform::detail {

struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    auto operator<=>(const FileId&) const = default;
};

// The file a path names now (following links), if any.
std::optional<FileId> fileIdOf(const std::string& path);

// An open's access, reduced to the three kinds that share modes govern, and
// the sharing it grants to later opens.
struct ShareAccess {
    bool read = false;
    bool write = false;
    bool remove = false;  // DELETE: renaming, replacing or deleting the file
    DWORD share = 0;      // FILE_SHARE_* bits

    // Windows leaves a handle that reads only attributes out of share checks.
    bool governed() const { return read || write || remove; }
};

ShareAccess shareAccess(DWORD desiredAccess, DWORD shareMode);

// One lock over the whole table: a caller checks and then acts (opens,
// renames, unlinks) while holding it, so no other handle of this process can
// slip in between.
class OpenFiles {
  public:
    static OpenFiles& instance();

    std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }

    // The rest expect lock() held.

    // True when an open with `access` is refused by a handle already open on
    // `id` (ERROR_SHARING_VIOLATION), or would refuse one of them.
    bool conflicts(const FileId& id, const ShareAccess& access) const;
    // Any handle at all, attributes-only ones included.
    bool isOpen(const FileId& id) const;
    // DeleteFileW on a file still open marks it; the name goes with its last
    // handle, and until then it cannot be opened again.
    bool deletePending(const FileId& id) const;
    void markDeletePending(const FileId& id, const std::string& path);

    void add(const FileId& id, const void* handle, const ShareAccess& access);
    // Forgets the handle. When it was the last one of a file marked for
    // deletion, returns the path to unlink.
    std::optional<std::string> remove(const FileId& id, const void* handle);

  private:
    struct Entry {
        std::vector<std::pair<const void*, ShareAccess>> handles;
        std::optional<std::string> pendingDelete;
    };
    std::mutex mutex_;
    std::map<FileId, Entry> files_;
};

}  // namespace tavrel::platform::detail
