/*
 * Tracks the handles this process has open on each file, keyed by device and inode, with each
 * handle's access and share mode, and applies the Windows sharing rule between them. A caller
 * takes lock(), asks conflicts and deletePending, then calls add() for its handle. On close,
 * remove() forgets the handle. Once a file marked for deletion loses its last handle, remove()
 * hands back the path to unlink.
 */
#include "open_files.h"

#include <algorithm>
#include <sys/stat.h>

#include "tavrel_win32/files.h"

namespace tavrel::platform::detail {

// stat follows symbolic links, so a link and its target give the same id; the result is nullopt
// when the path does not exist or cannot be examined.
std::optional<FileId> fileIdOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return FileId{st.st_dev, st.st_ino};
}

// For example, GENERIC_READ with FILE_SHARE_READ gives read only, sharing reads. An access with
// none of the listed bits gives an ungoverned entry.
ShareAccess shareAccess(DWORD desiredAccess, DWORD shareMode) {
    ShareAccess a;
    a.read = (desiredAccess & (GENERIC_READ | FILE_READ_DATA)) != 0;
    a.write = (desiredAccess & (GENERIC_WRITE | FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
    a.remove = (desiredAccess & TAVREL_DELETE_ACCESS) != 0;
    a.share = shareMode;
    return a;
}

OpenFiles& OpenFiles::instance() {
    static OpenFiles* table = new OpenFiles;  // handles may be closed during static teardown
    return *table;
}

namespace {

// Whether `later` may be opened while `held` is: each one's access must be
// shared by the other.
bool compatible(const ShareAccess& held, const ShareAccess& later) {
    const auto allows = [](const ShareAccess& granter, const ShareAccess& asker) {
        return (!asker.read || (granter.share & FILE_SHARE_READ) != 0) &&
               (!asker.write || (granter.share & FILE_SHARE_WRITE) != 0) &&
               (!asker.remove || (granter.share & FILE_SHARE_DELETE) != 0);
    };
    // Checked both ways: a held reader that shares only reads refuses a later writer, and a later
    // reader that shares nothing is refused by any held reader.
    return allows(held, later) && allows(later, held);
}

}  // namespace

bool OpenFiles::conflicts(const FileId& id, const ShareAccess& access) const {
    if (!access.governed()) {
        return false;
    }
    const auto it = files_.find(id);
    if (it == files_.end()) {
        return false;
    }
    return std::any_of(it->second.handles.begin(), it->second.handles.end(), [&](const auto& h) {
        return h.second.governed() && !compatible(h.second, access);
    });
}

bool OpenFiles::isOpen(const FileId& id) const {
    const auto it = files_.find(id);
    return it != files_.end() && !it->second.handles.empty();
}

bool OpenFiles::deletePending(const FileId& id) const {
    const auto it = files_.find(id);
    return it != files_.end() && it->second.pendingDelete.has_value();
}

void OpenFiles::markDeletePending(const FileId& id, const std::string& path) {
    files_[id].pendingDelete = path;
}

void OpenFiles::add(const FileId& id, const void* handle, const ShareAccess& access) {
    files_[id].handles.emplace_back(handle, access);
}

std::optional<std::string> OpenFiles::remove(const FileId& id, const void* handle) {
    const auto it = files_.find(id);
    if (it == files_.end()) {
        return std::nullopt;
    }
    auto& handles = it->second.handles;
    // Every entry for this handle is removed, and the file's entry is erased with its last handle,
    // so a pending delete path is handed out only once.
    handles.erase(std::remove_if(handles.begin(), handles.end(),
                                 [handle](const auto& h) { return h.first == handle; }),
                  handles.end());
    if (!handles.empty()) {
        return std::nullopt;
    }
    std::optional<std::string> unlinkPath = std::move(it->second.pendingDelete);
    files_.erase(it);
    return unlinkPath;
}

}  // namespace tavrel::platform::detail
