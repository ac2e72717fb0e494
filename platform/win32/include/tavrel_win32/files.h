// Files: open, read, write, replace and move, mapped onto POSIX calls with
// errno translated to Win32 error codes.
//
// Share modes hold between the handles of this process as Windows has them:
// an open is refused with ERROR_SHARING_VIOLATION when its access is not
// shared by a handle already open on the file, or its sharing does not allow
// that handle's access; renaming, replacing or deleting an open file needs
// FILE_SHARE_DELETE from every handle (see platform/win32/src/files.cpp for
// each call's rules). Other processes' handles are not seen.
//
// The read-only attribute is the file's lack of any write permission bit, so
// it holds for root too, as it does for an administrator on Windows.
//
// What Windows has no counterpart for: a FIFO, socket or device node is
// reported as FILE_ATTRIBUTE_DEVICE by GetFileAttributesW, and as
// FILE_TYPE_PIPE or FILE_TYPE_CHAR by GetFileType. CreateFileW never waits
// for the other end of a FIFO (Windows does not wait for a pipe server
// either); a FIFO opened for writing without a reader fails instead.
#pragma once

#include "tavrel_win32/base.h"
#include "tavrel_win32/handles.h"

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
// The resolver's <arpa/nameser_compat.h> (pulled in by the HTTP library) has
// a DELETE of its own; a unit that includes both keeps the one seen first,
// and the stand-ins themselves use TAVREL_DELETE_ACCESS.
#define TAVREL_DELETE_ACCESS 0x00010000u
#ifndef DELETE
#define DELETE TAVREL_DELETE_ACCESS
#endif
#define FILE_READ_DATA 0x00000001u
#define FILE_WRITE_DATA 0x00000002u
#define FILE_APPEND_DATA 0x00000004u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u
#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u
#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_DEVICE 0x00000040u

#define FILE_TYPE_UNKNOWN 0x0000u
#define FILE_TYPE_DISK 0x0001u
#define FILE_TYPE_CHAR 0x0002u
#define FILE_TYPE_PIPE 0x0003u

#define REPLACEFILE_WRITE_THROUGH 0x00000001u
#define REPLACEFILE_IGNORE_MERGE_ERRORS 0x00000002u
#define REPLACEFILE_IGNORE_ACL_ERRORS 0x00000004u

#define MOVEFILE_REPLACE_EXISTING 0x00000001u
#define MOVEFILE_COPY_ALLOWED 0x00000002u
#define MOVEFILE_WRITE_THROUGH 0x00000008u

typedef struct _OVERLAPPED* LPOVERLAPPED;

HANDLE WINAPI CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                          LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                          DWORD flagsAndAttributes, HANDLE templateFile);
BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead,
                     LPOVERLAPPED overlapped);
BOOL WINAPI WriteFile(HANDLE file, const void* buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
                      LPOVERLAPPED overlapped);
BOOL WINAPI FlushFileBuffers(HANDLE file);
BOOL WINAPI GetFileSizeEx(HANDLE file, PLARGE_INTEGER size);
// FILE_TYPE_DISK for a file (or folder) on disk; FILE_TYPE_UNKNOWN with the
// last error set when the handle is not valid, else with ERROR_SUCCESS.
DWORD WINAPI GetFileType(HANDLE file);
BOOL WINAPI DeleteFileW(LPCWSTR fileName);
DWORD WINAPI GetFileAttributesW(LPCWSTR fileName);
// Sets or clears FILE_ATTRIBUTE_READONLY of a file; other attributes are
// ignored.
BOOL WINAPI SetFileAttributesW(LPCWSTR fileName, DWORD attributes);
// Folders, for the programs that set up files the way Windows code does.
BOOL WINAPI CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES securityAttributes);
BOOL WINAPI RemoveDirectoryW(LPCWSTR pathName);

// The replaced file must exist. On success the replacement file is gone and
// the replaced file holds its content.
BOOL WINAPI ReplaceFileW(LPCWSTR replacedFileName, LPCWSTR replacementFileName,
                         LPCWSTR backupFileName, DWORD replaceFlags, LPVOID exclude,
                         LPVOID reserved);
BOOL WINAPI MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags);
