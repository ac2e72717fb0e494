#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "internal.h"
#include "tavrel_win32/files.h"

namespace tavrel::platform::detail {
namespace {

class FileObject final : public KernelObject {
  public:
    explicit FileObject(int fd) : fd_(fd) {}
    ~FileObject() override { ::close(fd_); }
    int fd() const { return fd_; }

  private:
    int fd_;
};

FileObject* asFile(HANDLE handle) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    return dynamic_cast<FileObject*>(static_cast<KernelObject*>(handle));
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
    }
    return utf8;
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

bool fileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace
}  // namespace tavrel::platform::detail

using namespace tavrel::platform::detail;

HANDLE WINAPI CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD /*shareMode*/,
                          LPSECURITY_ATTRIBUTES, DWORD creationDisposition,
                          DWORD flagsAndAttributes, HANDLE) {
    if (injectedFailure("CreateFileW")) {
        return INVALID_HANDLE_VALUE;
    }
    auto path = posixPath(fileName);
    if (!path) {
        return INVALID_HANDLE_VALUE;
    }
    int flags = O_CLOEXEC;
    const bool read = (desiredAccess & GENERIC_READ) != 0;
    const bool write = (desiredAccess & GENERIC_WRITE) != 0;
    flags |= read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
    switch (creationDisposition) {
        case CREATE_NEW:
            flags |= O_CREAT | O_EXCL;
            break;
        case CREATE_ALWAYS:
            flags |= O_CREAT | O_TRUNC;
            break;
        case OPEN_EXISTING:
            break;
        case OPEN_ALWAYS:
            flags |= O_CREAT;
            break;
        case TRUNCATE_EXISTING:
            flags |= O_TRUNC;
            break;
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
    }
    if ((flagsAndAttributes & FILE_FLAG_WRITE_THROUGH) != 0) {
        flags |= O_DSYNC;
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
    const int status = ::fcntl(fd, F_GETFL);
    if (status >= 0) {
        ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        // Windows refuses to open a folder as a file.
        ::close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return static_cast<KernelObject*>(new FileObject(fd));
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

BOOL WINAPI DeleteFileW(LPCWSTR fileName) {
    if (injectedFailure("DeleteFileW")) {
        return FALSE;
    }
    auto path = posixPath(fileName);
    if (!path) {
        return FALSE;
    }
    if (::unlink(path->c_str()) != 0) {
        SetLastError(win32OpenError(errno, *path));
        return FALSE;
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
    return S_ISREG(st.st_mode) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_DEVICE;
}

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
    if (!fileExists(*replaced) || !fileExists(*replacement)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    if (backupFileName != nullptr) {
        auto backup = posixPath(backupFileName);
        if (!backup) {
            return FALSE;
        }
        ::unlink(backup->c_str());
        if (::link(replaced->c_str(), backup->c_str()) != 0) {
            SetLastError(ERROR_UNABLE_TO_REMOVE_REPLACED);
            return FALSE;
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
        SetLastError(ERROR_UNABLE_TO_MOVE_REPLACEMENT);
        return FALSE;
    }
    if ((replaceFlags & REPLACEFILE_WRITE_THROUGH) != 0) {
        syncParent(*replaced);
    }
    return TRUE;
}

BOOL WINAPI MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags) {
    if (injectedFailure("MoveFileExW")) {
        return FALSE;
    }
    auto from = posixPath(existingFileName);
    auto to = from ? posixPath(newFileName) : std::nullopt;
    if (!from || !to) {
        return FALSE;
    }
    int rc;
    if ((flags & MOVEFILE_REPLACE_EXISTING) != 0) {
        rc = ::rename(from->c_str(), to->c_str());
    } else {
        rc = ::renameat2(AT_FDCWD, from->c_str(), AT_FDCWD, to->c_str(), RENAME_NOREPLACE);
    }
    if (rc != 0) {
        const int err = errno;
        SetLastError(err == ENOENT ? win32OpenError(err, *from) : win32ErrorFromErrno(err));
        return FALSE;
    }
    if ((flags & MOVEFILE_WRITE_THROUGH) != 0) {
        syncParent(*to);
    }
    return TRUE;
}
