#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "internal.h"
#include "open_files.h"
#include "tavrel_win32/files.h"

namespace tavrel::platform::detail {
namespace {

// A handle's file: the descriptor, and its place in the share-mode table.
class FileObject final : public KernelObject {
  public:
    FileObject(int fd, FileId id, ShareAccess access) : fd_(fd), id_(id), access_(access) {}
    ~FileObject() override {
        std::optional<std::string> unlinkPath;
        {
            auto lock = OpenFiles::instance().lock();
            unlinkPath = OpenFiles::instance().remove(id_, this);
            // The name of a file deleted while open goes with its last handle,
            // unless something else has taken the name meanwhile.
            if (unlinkPath && fileIdOf(*unlinkPath) == id_) {
                ::unlink(unlinkPath->c_str());
            }
        }
        ::close(fd_);
    }
    int fd() const { return fd_; }
    const ShareAccess& access() const { return access_; }

  private:
    int fd_;
    FileId id_;
    ShareAccess access_;
};

FileObject* asFile(HANDLE handle) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    return dynamic_cast<FileObject*>(static_cast<KernelObject*>(handle));
}

// Two rules of Win32 path names that are kept: a backslash separates names
// as a slash does, and the dots and spaces that end a name are dropped
// ("a.txt." and "a.txt " name "a.txt"). Names made of dots alone are left.
std::string win32Normalized(std::string path) {
    for (char& c : path) {
        if (c == '\\') {
            c = '/';
        }
    }
    std::string out;
    out.reserve(path.size());
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        std::string_view name(path.data() + start, end - start);
        if (name.find_first_not_of('.') != std::string_view::npos) {
            const std::size_t keep = name.find_last_not_of(". ");
            name = name.substr(0, keep == std::string_view::npos ? name.size() : keep + 1);
        }
        out.append(name);
        if (end < path.size()) {
            out.push_back('/');
        }
        start = end + 1;
    }
    return out;
}

// The path in the encoding POSIX calls take; sets ERROR_INVALID_NAME when the
// wide text is not valid Unicode.
std::optional<std::string> posixPath(LPCWSTR path) {
    if (path == nullptr || *path == L'\0') {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return std::nullopt;
    }
    auto utf8 = utf8FromWide(path);
    if (!utf8) {
        SetLastError(ERROR_INVALID_NAME);
        return std::nullopt;
    }
    return win32Normalized(std::move(*utf8));
}

std::string parentOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes a rename durable: the folder entry reaches the disk.
void syncParent(const std::string& path) {
    const int dir = ::open(parentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

bool isReadOnly(const struct stat& st) {
    return S_ISREG(st.st_mode) && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

// What renaming, replacing or deleting a file asks of the handles open on it:
// Windows opens the file for DELETE and shares everything.
const ShareAccess kRemoveAccess =
    shareAccess(TAVREL_DELETE_ACCESS, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);

bool fail(DWORD error) {
    SetLastError(error);
    return false;
}

}  // namespace
}  // namespace tavrel::platform::detail

using namespace tavrel::platform::detail;

// In this order, as Windows reports them: a file marked for deletion cannot
// be opened (ERROR_ACCESS_DENIED); CREATE_NEW of an existing name fails with
// ERROR_FILE_EXISTS; writing to, or truncating, a read-only file is denied;
// and the share modes of the handles already open are checked before the
// file is touched, so a refused CREATE_ALWAYS truncates nothing. Opening an
// existing file with CREATE_ALWAYS or OPEN_ALWAYS succeeds with the last
// error ERROR_ALREADY_EXISTS.
HANDLE WINAPI CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                          LPSECURITY_ATTRIBUTES, DWORD creationDisposition,
                          DWORD flagsAndAttributes, HANDLE) {
    if (injectedFailure("CreateFileW")) {
        return INVALID_HANDLE_VALUE;
    }
    auto path = posixPath(fileName);
    if (!path) {
        return INVALID_HANDLE_VALUE;
    }
    const ShareAccess access = shareAccess(desiredAccess, shareMode);
    int flags = O_CLOEXEC;
    if (access.read || access.write) {
        flags |= access.read && access.write ? O_RDWR : access.write ? O_WRONLY : O_RDONLY;
        // Append-only access: every write goes to the end of the file.
        if ((desiredAccess & (GENERIC_WRITE | FILE_WRITE_DATA)) == 0 &&
            (desiredAccess & FILE_APPEND_DATA) != 0) {
            flags |= O_APPEND;
        }
    } else {
        // Attributes or DELETE only: a handle that reads and writes nothing.
        flags |= O_PATH;
    }
    bool truncates = false;
    switch (creationDisposition) {
        case CREATE_NEW:
            flags |= O_CREAT | O_EXCL;
            break;
        case CREATE_ALWAYS:
            flags |= O_CREAT;
            truncates = true;
            break;
        case OPEN_EXISTING:
            break;
        case OPEN_ALWAYS:
            flags |= O_CREAT;
            break;
        case TRUNCATE_EXISTING:
            truncates = true;
            break;
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
    }
    if ((flags & O_PATH) != 0 && (flags & O_CREAT) != 0) {
        // O_PATH cannot create; a file made for attributes alone is opened
        // for reading instead, which no share mode of a new file can refuse.
        flags = (flags & ~O_PATH) | O_RDONLY;
    }
    if ((flagsAndAttributes & FILE_FLAG_WRITE_THROUGH) != 0 && (flags & O_PATH) == 0) {
        flags |= O_DSYNC;
    }

    OpenFiles& table = OpenFiles::instance();
    auto lock = table.lock();
    struct stat before {};
    const bool existed = ::stat(path->c_str(), &before) == 0;
    if (existed) {
        const FileId id{before.st_dev, before.st_ino};
        if (S_ISDIR(before.st_mode)) {
            // Windows refuses to open a folder as a file.
            SetLastError(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
        if (table.deletePending(id)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
        if (creationDisposition == CREATE_NEW) {
            SetLastError(ERROR_FILE_EXISTS);
            return INVALID_HANDLE_VALUE;
        }
        if (isReadOnly(before) && (access.write || truncates)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
        if (table.conflicts(id, access)) {
            SetLastError(ERROR_SHARING_VIOLATION);
            return INVALID_HANDLE_VALUE;
        }
    }
    // Not blocking in open() keeps a FIFO from stalling the caller until a
    // writer appears; the flag is dropped again so that reads and writes on
    // the handle are synchronous, as on Windows.
    const int fd = ::open(path->c_str(), flags | O_NONBLOCK, 0644);
    if (fd < 0) {
        const int err = errno;
        SetLastError(err == EEXIST ? ERROR_FILE_EXISTS : win32OpenError(err, *path));
        return INVALID_HANDLE_VALUE;
    }
    if ((flags & O_PATH) == 0) {
        const int status = ::fcntl(fd, F_GETFL);
        if (status >= 0) {
            ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
        }
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    if (truncates && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0) {
        const int err = errno;
        ::close(fd);
        SetLastError(win32ErrorFromErrno(err));
        return INVALID_HANDLE_VALUE;
    }
    const FileId id{st.st_dev, st.st_ino};
    auto* file = new FileObject(fd, id, access);
    table.add(id, file, access);
    const bool opensExisting =
        creationDisposition == CREATE_ALWAYS || creationDisposition == OPEN_ALWAYS;
    SetLastError(existed && opensExisting ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return static_cast<KernelObject*>(file);
}

BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead,
                     LPOVERLAPPED) {
    if (bytesRead != nullptr) {
        *bytesRead = 0;
    }
    FileObject* f = asFile(file);
    if (f == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (injectedFailure("ReadFile")) {
        return FALSE;
    }
    if (!f->access().read) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    ssize_t n;
    do {
        n = ::read(f->fd(), buffer, bytesToRead);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        SetLastError(win32ErrorFromErrno(errno));
        return FALSE;
    }
    if (bytesRead != nullptr) {
        *bytesRead = static_cast<DWORD>(n);
    }
    return TRUE;
}

BOOL WINAPI WriteFile(HANDLE file, const void* buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
                      LPOVERLAPPED) {
    if (bytesWritten != nullptr) {
        *bytesWritten = 0;
    }
    FileObject* f = asFile(file);
    if (f == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (injectedFailure("WriteFile")) {
        return FALSE;
    }
    if (!f->access().write) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // Windows writes a synchronous request whole or fails; loop over short writes.
    const char* p = static_cast<const char*>(buffer);
    DWORD done = 0;
    while (done < bytesToWrite) {
        const ssize_t n = ::write(f->fd(), p + done, bytesToWrite - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            SetLastError(win32ErrorFromErrno(errno));
            if (bytesWritten != nullptr) {
                *bytesWritten = done;
            }
            return FALSE;
        }
        done += static_cast<DWORD>(n);
    }
    if (bytesWritten != nullptr) {
        *bytesWritten = done;
    }
    return TRUE;
}

BOOL WINAPI FlushFileBuffers(HANDLE file) {
    FileObject* f = asFile(file);
    if (f == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (injectedFailure("FlushFileBuffers")) {
        return FALSE;
    }
    if (::fsync(f->fd()) != 0) {
        SetLastError(win32ErrorFromErrno(errno));
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI GetFileSizeEx(HANDLE file, PLARGE_INTEGER size) {
    FileObject* f = asFile(file);
    if (f == nullptr || size == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    struct stat st {};
    if (::fstat(f->fd(), &st) != 0) {
        SetLastError(win32ErrorFromErrno(errno));
        return FALSE;
    }
    size->QuadPart = static_cast<LONGLONG>(st.st_size);
    return TRUE;
}

DWORD WINAPI GetFileType(HANDLE file) {
    FileObject* f = asFile(file);
    if (f == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FILE_TYPE_UNKNOWN;
    }
    struct stat st {};
    if (::fstat(f->fd(), &st) != 0) {
        SetLastError(win32ErrorFromErrno(errno));
        return FILE_TYPE_UNKNOWN;
    }
    SetLastError(ERROR_SUCCESS);
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
        return FILE_TYPE_DISK;
    }
    if (S_ISCHR(st.st_mode)) {
        return FILE_TYPE_CHAR;
    }
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
        return FILE_TYPE_PIPE;
    }
    return FILE_TYPE_UNKNOWN;
}

// A read-only file or a folder is refused (ERROR_ACCESS_DENIED), as is a file
// that a handle holds without FILE_SHARE_DELETE (ERROR_SHARING_VIOLATION).
// A file whose handles all share delete is marked for deletion: the name
// stays until the last handle closes, and opening it meanwhile is denied.
// Where wine and Windows differ: wine lets the name be opened again while it
// is marked; Windows' documentation has that open fail with
// ERROR_ACCESS_DENIED, and so does this.
BOOL WINAPI DeleteFileW(LPCWSTR fileName) {
    if (injectedFailure("DeleteFileW")) {
        return FALSE;
    }
    auto path = posixPath(fileName);
    if (!path) {
        return FALSE;
    }
    OpenFiles& table = OpenFiles::instance();
    auto lock = table.lock();
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) {
        return fail(win32OpenError(errno, *path));
    }
    const FileId id{st.st_dev, st.st_ino};
    if (S_ISDIR(st.st_mode) || isReadOnly(st) || table.deletePending(id)) {
        return fail(ERROR_ACCESS_DENIED);
    }
    if (table.conflicts(id, kRemoveAccess)) {
        return fail(ERROR_SHARING_VIOLATION);
    }
    if (table.isOpen(id)) {
        table.markDeletePending(id, *path);
        return TRUE;
    }
    if (::unlink(path->c_str()) != 0) {
        return fail(win32OpenError(errno, *path));
    }
    return TRUE;
}

DWORD WINAPI GetFileAttributesW(LPCWSTR fileName) {
    auto path = posixPath(fileName);
    if (!path) {
        return INVALID_FILE_ATTRIBUTES;
    }
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) {
        SetLastError(win32OpenError(errno, *path));
        return INVALID_FILE_ATTRIBUTES;
    }
    if (S_ISDIR(st.st_mode)) {
        return FILE_ATTRIBUTE_DIRECTORY;
    }
    if (!S_ISREG(st.st_mode)) {
        return FILE_ATTRIBUTE_DEVICE;
    }
    // Windows sets the archive attribute whenever a file is made or written,
    // and only backup programs clear it; a file here always has it.
    return FILE_ATTRIBUTE_ARCHIVE | (isReadOnly(st) ? FILE_ATTRIBUTE_READONLY : 0u);
}

BOOL WINAPI SetFileAttributesW(LPCWSTR fileName, DWORD attributes) {
    auto path = posixPath(fileName);
    if (!path) {
        return FALSE;
    }
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) {
        return fail(win32OpenError(errno, *path));
    }
    if (!S_ISREG(st.st_mode)) {
        return TRUE;
    }
    const mode_t permissions = st.st_mode & 07777;
    const mode_t wanted = (attributes & FILE_ATTRIBUTE_READONLY) != 0
                              ? permissions & ~(S_IWUSR | S_IWGRP | S_IWOTH)
                              : permissions | S_IWUSR;
    if (wanted != permissions && ::chmod(path->c_str(), wanted) != 0) {
        return fail(win32ErrorFromErrno(errno));
    }
    return TRUE;
}

BOOL WINAPI CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES) {
    auto path = posixPath(pathName);
    if (!path) {
        return FALSE;
    }
    if (::mkdir(path->c_str(), 0755) != 0) {
        return fail(win32OpenError(errno, *path));
    }
    return TRUE;
}

// A folder with anything in it is refused (ERROR_DIR_NOT_EMPTY), and so is a
// file (ERROR_DIRECTORY).
BOOL WINAPI RemoveDirectoryW(LPCWSTR pathName) {
    auto path = posixPath(pathName);
    if (!path) {
        return FALSE;
    }
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) {
        return fail(win32OpenError(errno, *path));
    }
    if (!S_ISDIR(st.st_mode)) {
        return fail(ERROR_DIRECTORY);
    }
    if (::rmdir(path->c_str()) != 0) {
        return fail(win32ErrorFromErrno(errno));
    }
    return TRUE;
}

// The replaced file is opened for reading and DELETE, sharing everything: a
// handle that holds it without FILE_SHARE_DELETE refuses the replacement
// (ERROR_SHARING_VIOLATION), one that shares delete keeps the old content.
// The replacement is opened for reading, writing and DELETE, sharing
// nothing: any handle that reads or writes it refuses. A read-only replaced
// file is denied (ERROR_ACCESS_DENIED). Each refusal leaves both files as
// they were.
BOOL WINAPI ReplaceFileW(LPCWSTR replacedFileName, LPCWSTR replacementFileName,
                         LPCWSTR backupFileName, DWORD replaceFlags, LPVOID, LPVOID) {
    if (injectedFailure("ReplaceFileW")) {
        return FALSE;
    }
    auto replaced = posixPath(replacedFileName);
    auto replacement = replaced ? posixPath(replacementFileName) : std::nullopt;
    if (!replaced || !replacement) {
        return FALSE;
    }
    OpenFiles& table = OpenFiles::instance();
    auto lock = table.lock();
    // Both must be files.
    struct stat replacedStat {};
    struct stat replacementStat {};
    if (::stat(replaced->c_str(), &replacedStat) != 0 || S_ISDIR(replacedStat.st_mode) ||
        ::stat(replacement->c_str(), &replacementStat) != 0 || S_ISDIR(replacementStat.st_mode)) {
        return fail(ERROR_FILE_NOT_FOUND);
    }
    const FileId replacedId{replacedStat.st_dev, replacedStat.st_ino};
    const FileId replacementId{replacementStat.st_dev, replacementStat.st_ino};
    if (isReadOnly(replacedStat) || table.deletePending(replacedId) ||
        table.deletePending(replacementId)) {
        return fail(ERROR_ACCESS_DENIED);
    }
    static const ShareAccess kReplacedAccess =
        shareAccess(GENERIC_READ | TAVREL_DELETE_ACCESS,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    static const ShareAccess kReplacementAccess =
        shareAccess(GENERIC_READ | GENERIC_WRITE | TAVREL_DELETE_ACCESS, 0);
    if (table.conflicts(replacedId, kReplacedAccess) ||
        table.conflicts(replacementId, kReplacementAccess)) {
        return fail(ERROR_SHARING_VIOLATION);
    }
    if (backupFileName != nullptr) {
        auto backup = posixPath(backupFileName);
        if (!backup) {
            return FALSE;
        }
        // The replaced file is renamed onto the backup name, so an existing
        // backup is replaced, unless it is open or read-only.
        struct stat backupStat {};
        if (::stat(backup->c_str(), &backupStat) == 0 &&
            (S_ISDIR(backupStat.st_mode) || isReadOnly(backupStat) ||
             table.isOpen(FileId{backupStat.st_dev, backupStat.st_ino}))) {
            return fail(ERROR_ACCESS_DENIED);
        }
        ::unlink(backup->c_str());
        if (::link(replaced->c_str(), backup->c_str()) != 0) {
            return fail(ERROR_UNABLE_TO_REMOVE_REPLACED);
        }
    }
    if ((replaceFlags & REPLACEFILE_WRITE_THROUGH) != 0) {
        const int fd = ::open(replacement->c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ::fsync(fd);
            ::close(fd);
        }
    }
    if (::rename(replacement->c_str(), replaced->c_str()) != 0) {
        // The replaced file keeps its name and content; the replacement stays too.
        return fail(ERROR_UNABLE_TO_MOVE_REPLACEMENT);
    }
    if ((replaceFlags & REPLACEFILE_WRITE_THROUGH) != 0) {
        syncParent(*replaced);
    }
    return TRUE;
}

// The moved file is opened for DELETE: a handle that holds it without
// FILE_SHARE_DELETE refuses (ERROR_SHARING_VIOLATION); one that shares
// delete keeps working on the file under its new name. With
// MOVEFILE_REPLACE_EXISTING, a target that is a folder, read-only, or open
// through any handle at all is denied (ERROR_ACCESS_DENIED); without it an
// existing target is ERROR_ALREADY_EXISTS.
// Where wine and Windows differ: wine, run as root, replaces a read-only
// target; Windows denies it, and so does this.
BOOL WINAPI MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags) {
    if (injectedFailure("MoveFileExW")) {
        return FALSE;
    }
    auto from = posixPath(existingFileName);
    auto to = from ? posixPath(newFileName) : std::nullopt;
    if (!from || !to) {
        return FALSE;
    }
    OpenFiles& table = OpenFiles::instance();
    auto lock = table.lock();
    struct stat fromStat {};
    if (::stat(from->c_str(), &fromStat) != 0) {
        return fail(win32OpenError(errno, *from));
    }
    const FileId fromId{fromStat.st_dev, fromStat.st_ino};
    if (table.deletePending(fromId)) {
        return fail(ERROR_ACCESS_DENIED);
    }
    if (table.conflicts(fromId, kRemoveAccess)) {
        return fail(ERROR_SHARING_VIOLATION);
    }
    const bool replaceExisting = (flags & MOVEFILE_REPLACE_EXISTING) != 0;
    struct stat toStat {};
    if (::stat(to->c_str(), &toStat) == 0) {
        const FileId toId{toStat.st_dev, toStat.st_ino};
        if (!replaceExisting) {
            return fail(ERROR_ALREADY_EXISTS);
        }
        if (toId != fromId &&
            (S_ISDIR(toStat.st_mode) || isReadOnly(toStat) || table.isOpen(toId))) {
            return fail(ERROR_ACCESS_DENIED);
        }
    }
    int rc;
    if (replaceExisting) {
        rc = ::rename(from->c_str(), to->c_str());
    } else {
        rc = ::renameat2(AT_FDCWD, from->c_str(), AT_FDCWD, to->c_str(), RENAME_NOREPLACE);
    }
    if (rc != 0) {
        // The source is there (it was just looked at), so a missing path is
        // the target's folder.
        const int err = errno;
        return fail(err == ENOENT ? win32OpenError(err, *to) : win32ErrorFromErrno(err));
    }
    if ((flags & MOVEFILE_WRITE_THROUGH) != 0) {
        syncParent(*to);
    }
    return TRUE;
}
