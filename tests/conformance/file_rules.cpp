// A table of Win32 file scenarios: opens against the share modes of handles
// already open, delete, move and replace of files that are held, read-only
// targets, backup names, write-through, long and non-ASCII names. The same
// source is built against the stand-in (a CTest test) and with mingw-w64
// against the real Windows headers, run under wine (scripts/check-wine); both
// runs must print the table checked in beside this file.
//
//   file_rules WORKDIR [EXPECTED]
//
// WORKDIR is emptied and each scenario works in its own folder inside it.
// With EXPECTED, every row that differs is reported and the exit code is 1.
//
// Each row is "scenario | result". A result lists what the scenario looked
// at, in order: "ok" or "err N" (the call's GetLastError) for a call,
// "=text" for a file's content, "gone" for a missing file.
//
// The table holds what wine and Windows' documentation agree on. Where they
// differ the stand-in follows the documentation, and its own tests
// (tests/platform_files_test.cpp) check those cases: opening a file marked
// for deletion, and a move onto a read-only file. Names longer than 255
// bytes of UTF-8 are beyond the stand-in (Linux's limit; Windows counts 255
// UTF-16 units), so no row comes near the limit with non-ASCII letters.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <windows.h>

namespace {

namespace fs = std::filesystem;

// Short names for the access and share masks, so each row of kSharePairs reads as two access/share
// pairs; kShareNone lets no later open share the file at all.
constexpr DWORD kRead = GENERIC_READ;
constexpr DWORD kWrite = GENERIC_WRITE;
constexpr DWORD kReadWrite = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD kDelete = DELETE;
constexpr DWORD kShareNone = 0;
constexpr DWORD kShareR = FILE_SHARE_READ;
constexpr DWORD kShareRW = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD kShareRWD = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kShareD = FILE_SHARE_DELETE;

// The folder of the scenario being run, with a trailing separator.
std::wstring g_folder;

// Every path a scenario uses goes through here, so a name is relative to the scenario's own
// folder; "sub/b" or "sub\\b" ends up as g_folder followed by that text, with either separator
// left as written.
std::wstring at(const std::wstring& name) {
    return g_folder + name;
}

// Rows show the error as a plain decimal number, so the table compares the same on both builds
// without any message text.
std::string errText(DWORD error) {
    return "err " + std::to_string(error);
}

// The outcome of a call that returns BOOL.
std::string call(BOOL ok) {
    // The BOOL is evaluated before call runs, so GetLastError is read straight after the Win32
    // call with nothing in between that could overwrite it.
    return ok ? "ok" : errText(GetLastError());
}

// Thin wrapper over CreateFileW with no security attributes and no template; callers that need the
// error must read GetLastError at once, before another call.
HANDLE open(const std::wstring& name, DWORD access, DWORD share, DWORD disposition,
            DWORD flags = FILE_ATTRIBUTE_NORMAL) {
    return CreateFileW(at(name).c_str(), access, share, nullptr, disposition, flags, nullptr);
}

// Opens and tells the outcome; `handle` keeps it open (or INVALID_HANDLE_VALUE).
std::string opened(HANDLE& handle, const std::wstring& name, DWORD access, DWORD share,
                   DWORD disposition = OPEN_EXISTING, DWORD flags = FILE_ATTRIBUTE_NORMAL) {
    // The handle is stored even when it is INVALID_HANDLE_VALUE, so the caller can always pass it
    // to close.
    handle = open(name, access, share, disposition, flags);
    // GetLastError is read only on failure; on success the row says just "ok", and callers that
    // want the last error after a success read it themselves.
    return handle != INVALID_HANDLE_VALUE ? "ok" : errText(GetLastError());
}

// Opens, tells the outcome and closes again.
std::string tryOpen(const std::wstring& name, DWORD access, DWORD share,
                    DWORD disposition = OPEN_EXISTING) {
    HANDLE h = INVALID_HANDLE_VALUE;
    // The handle is closed before returning, so this open never holds the file against the steps
    // that follow in the same scenario.
    std::string result = opened(h, name, access, share, disposition);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
    }
    return result;
}

// Resetting the handle makes a second close a no-op, and a handle whose open failed is skipped, so
// cleanup needs no check at the call site.
void close(HANDLE& handle) {
    if (handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
        handle = INVALID_HANDLE_VALUE;
    }
}

// Writes the whole text in one call with no overlapped structure; only the call's outcome is
// reported, not the number of bytes written.
std::string write(HANDLE handle, const std::string& text) {
    DWORD written = 0;
    return call(WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr));
}

// Makes a file holding `text`; the scenario's set-up, so a failure shows in
// the content that follows rather than as a row of its own.
void make(const std::wstring& name, const std::string& text) {
    // CREATE_ALWAYS empties an existing file first, so the content is exactly `text` whatever the
    // folder held before.
    HANDLE h = open(name, kWrite, kShareNone, CREATE_ALWAYS);
    if (h != INVALID_HANDLE_VALUE) {
        // The write's outcome is ignored on purpose: a set-up failure shows up in a later
        // content() of the row.
        write(h, text);
        CloseHandle(h);
    }
}

// "=content", or "gone" for a missing file, or the open's error.
std::string content(const std::wstring& name) {
    // Opening with every share bit asks for the least the new open can ask of other handles, so a
    // holder only blocks this read if its own share mode leaves out read.
    HANDLE h = open(name, kRead, kShareRWD, OPEN_EXISTING);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // Only a missing file becomes "gone"; any other failure, such as a missing folder or a
        // refusal by a holder, shows its number after "unreadable".
        return error == ERROR_FILE_NOT_FOUND ? "gone" : "unreadable " + errText(error);
    }
    std::string text;
    char buffer[256];
    DWORD n = 0;
    // Reads in 256-byte chunks until ReadFile fails or returns zero bytes at the end of the file;
    // a 600-byte file takes chunks of 256, 256 and 88 and then one empty read.
    while (ReadFile(h, buffer, sizeof buffer, &n, nullptr) && n > 0) {
        text.append(buffer, n);
    }
    CloseHandle(h);
    return "=" + text;
}

// Folder is tested before read-only, so a read-only folder still reads "folder"; every other
// attribute bit is ignored, keeping the row independent of archive or other bits.
std::string attributes(const std::wstring& name) {
    const DWORD a = GetFileAttributesW(at(name).c_str());
    if (a == INVALID_FILE_ATTRIBUTES) {
        return "no attributes " + errText(GetLastError());
    }
    std::string text;
    if ((a & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        text += "folder";
    } else if ((a & FILE_ATTRIBUTE_READONLY) != 0) {
        text += "read-only file";
    } else {
        text += "file";
    }
    return text;
}

std::string readOnly(const std::wstring& name) {
    // Passing FILE_ATTRIBUTE_READONLY alone sets the whole attribute set to that one bit rather
    // than adding it to the bits already there.
    return call(SetFileAttributesW(at(name).c_str(), FILE_ATTRIBUTE_READONLY));
}

std::string writable(const std::wstring& name) {
    // FILE_ATTRIBUTE_NORMAL clears read-only; scenarios that mark a file read-only call this
    // afterwards, so the file is left writable once the row is done.
    return call(SetFileAttributesW(at(name).c_str(), FILE_ATTRIBUTE_NORMAL));
}

// The flags go to MoveFileExW unchanged; scenarios pass bare numbers, and each number appears in
// the row's name so the table shows which value was used.
std::string moveFile(const std::wstring& from, const std::wstring& to, DWORD flags) {
    return call(MoveFileExW(at(from).c_str(), at(to).c_str(), flags));
}

std::string replaceFile(const std::wstring& target, const std::wstring& replacement, DWORD flags,
                        const wchar_t* backup = nullptr) {
    // The backup path is kept in a named local so its c_str() pointer stays valid through the
    // ReplaceFileW call; without a backup name, nullptr is passed instead.
    const std::wstring backupPath = backup != nullptr ? at(backup) : std::wstring();
    return call(ReplaceFileW(at(target).c_str(), at(replacement).c_str(),
                             backup != nullptr ? backupPath.c_str() : nullptr, flags, nullptr,
                             nullptr));
}

// Reports DeleteFileW's outcome; callers that care whether the file really went follow this with
// content() or attributes().
std::string removeFile(const std::wstring& name) {
    return call(DeleteFileW(at(name).c_str()));
}

// Puts ", " between parts; {"ok", "=old"} gives "ok, =old". Any empty parts at the start get no
// separator, because the check looks at the text built so far.
std::string join(std::initializer_list<std::string> parts) {
    std::string text;
    for (const std::string& p : parts) {
        if (!text.empty()) {
            text += ", ";
        }
        text += p;
    }
    return text;
}

// What `step` tells while another handle holds `name` with `access` and
// `share`; the holder is closed before it returns.
std::string whileHeld(const std::wstring& name, DWORD access, DWORD share,
                      const std::function<std::string()>& step) {
    // The holder's open result isn't reported; if it fails, step still runs against an unheld
    // file, and close() skips the invalid handle. OPEN_EXISTING means the file must already exist.
    HANDLE held = open(name, access, share, OPEN_EXISTING);
    std::string result = step();
    close(held);
    return result;
}

// name becomes the row's left column and run's return value its right column; run works in
// whatever folder main has put in g_folder.
struct Scenario {
    std::string name;
    std::function<std::string()> run;
};

// One access/share pair against a file already held with another.
struct SharePair {
    // Text shown after "share: " in the row name.
    const char* name;
    // Access of the handle that already holds the file.
    DWORD heldAccess;
    // Share mode the holder grants to later opens.
    DWORD heldShare;
    // Access asked for by the second open; 0 asks only to read attributes.
    DWORD access;
    // Share mode of the second open, which must also leave room for the holder's access.
    DWORD share;
};

// clang-format off
const SharePair kSharePairs[] = {
    {"read+share-read vs read+share-read",                  kRead,      kShareR,    kRead,      kShareR},
    {"read+share-read vs write+share-read-write",           kRead,      kShareR,    kWrite,     kShareRW},
    {"read+share-read-write vs write+share-read-write",     kRead,      kShareRW,   kWrite,     kShareRW},
    {"write+share-read vs read+share-read",                 kWrite,     kShareR,    kRead,      kShareR},
    {"write+share-read vs read+share-read-write",           kWrite,     kShareR,    kRead,      kShareRW},
    {"write+share-read-write vs write+share-read-write",    kWrite,     kShareRW,   kWrite,     kShareRW},
    {"read-write+share-all vs read-write+share-all",        kReadWrite, kShareRWD,  kReadWrite, kShareRWD},
    {"read+share-none vs read+share-all",                   kRead,      kShareNone, kRead,      kShareRWD},
    {"read+share-none vs attributes-only+share-all",        kRead,      kShareNone, 0,          kShareRWD},
    {"attributes-only+share-none vs read-write+share-none", 0,          kShareNone, kReadWrite, kShareNone},
    {"read+share-read-write vs delete+share-all",           kRead,      kShareRW,   kDelete,    kShareRWD},
    {"read+share-all vs delete+share-all",                  kRead,      kShareRWD,  kDelete,    kShareRWD},
    {"delete+share-all vs read+share-read-write",           kDelete,    kShareRWD,  kRead,      kShareRW},
    {"delete+share-all vs read+share-all",                  kDelete,    kShareRWD,  kRead,      kShareRWD},
    {"read+share-delete vs read+share-all",                 kRead,      kShareD,    kRead,      kShareRWD},
};
// clang-format on

std::vector<Scenario> scenarios() {
    // Scenarios are listed in a fixed order, and main numbers their folders and prints their rows
    // in this order, so adding one in the middle shifts every later row of the table.
    std::vector<Scenario> list;
    // Moves the name and callable into the list so each scenario is built in one place.
    const auto add = [&list](std::string name, std::function<std::string()> run) {
        list.push_back({std::move(name), std::move(run)});
    };

    // Opening.
    add("open a missing file", [] { return tryOpen(L"missing", kRead, kShareRWD); });
    // The parent folder is missing, not just the file, so this row can differ from the one above.
    add("open in a missing folder", [] { return tryOpen(L"nodir/missing", kRead, kShareRWD); });
    add("open a folder as a file", [] {
        // The result of CreateDirectoryW is set-up and isn't reported; the row tests only the
        // open.
        CreateDirectoryW(at(L"sub").c_str(), nullptr);
        return tryOpen(L"sub", kRead, kShareRWD);
    });
    add("create-new over an existing file", [] {
        make(L"a", "old");
        // content() after the refused CREATE_NEW shows whether "old" is still in the file.
        return join({tryOpen(L"a", kWrite, kShareNone, CREATE_NEW), content(L"a")});
    });
    add("create-always over an existing file", [] {
        make(L"a", "old");
        HANDLE h = INVALID_HANDLE_VALUE;
        std::string result = opened(h, L"a", kWrite, kShareNone, CREATE_ALWAYS);
        // The last error is read right after the open and before close(), because CreateFileW can
        // leave a value there even when it succeeds with this disposition.
        const std::string error = errText(GetLastError());
        close(h);
        return join({result, "last " + error, content(L"a")});
    });
    add("create-always of a new file", [] {
        HANDLE h = INVALID_HANDLE_VALUE;
        std::string result = opened(h, L"a", kWrite, kShareNone, CREATE_ALWAYS);
        // The same capture for a file that didn't exist, so the two rows can be compared.
        const std::string error = errText(GetLastError());
        close(h);
        return join({result, "last " + error, content(L"a")});
    });
    add("open-always of an existing file", [] {
        make(L"a", "old");
        HANDLE h = INVALID_HANDLE_VALUE;
        // OPEN_ALWAYS keeps the existing content; the content at the end shows that "old" is still
        // there.
        std::string result = opened(h, L"a", kWrite, kShareNone, OPEN_ALWAYS);
        const std::string error = errText(GetLastError());
        close(h);
        return join({result, "last " + error, content(L"a")});
    });
    add("truncate-existing of a missing file",
        [] { return tryOpen(L"a", kWrite, kShareNone, TRUNCATE_EXISTING); });
    add("open for write a read-only file", [] {
        make(L"a", "old");
        // attributes() confirms the read-only bit took before the write open is tried.
        std::string result = join(
            {readOnly(L"a"), attributes(L"a"), tryOpen(L"a", kWrite, kShareRWD), content(L"a")});
        // Restores write access once the result is built, so the row leaves the folder behind
        // writable.
        writable(L"a");
        return result;
    });
    add("create-always over a read-only file", [] {
        make(L"a", "old");
        std::string result =
            join({readOnly(L"a"), tryOpen(L"a", kWrite, kShareRWD, CREATE_ALWAYS), content(L"a")});
        writable(L"a");
        return result;
    });
    add("attributes of a file, a folder and a missing name", [] {
        make(L"a", "x");
        CreateDirectoryW(at(L"sub").c_str(), nullptr);
        // "missing" is a missing file and "nodir/missing" a missing folder, so the two failures
        // can report different errors.
        return join({attributes(L"a"), attributes(L"sub"), attributes(L"missing"),
                     attributes(L"nodir/missing")});
    });

    add("attribute bits of a file, a read-only file and a folder", [] {
        make(L"a", "x");
        make(L"b", "x");
        readOnly(L"b");
        CreateDirectoryW(at(L"sub").c_str(), nullptr);
        // Only these four bits are kept before printing, so bits the file system adds on its own
        // can't change the row.
        constexpr DWORD kShown = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY |
                                 FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NORMAL;
        std::string bits;
        // Each masked value prints as a decimal number; a file with just the archive and read-only
        // bits set shows their sum.
        for (const wchar_t* name : {L"a", L"b", L"sub"}) {
            // The separator is added by hand here because the values are gathered one by one in a
            // loop rather than passed to join.
            bits += (bits.empty() ? "" : ", ") +
                    std::to_string(GetFileAttributesW(at(name).c_str()) & kShown);
        }
        writable(L"b");
        return bits;
    });
    add("a backslash, and dots or spaces ending a name, spell the same file", [] {
        make(L"a.txt", "x");
        CreateDirectoryW(at(L"sub").c_str(), nullptr);
        make(L"sub/b", "y");
        // Each name names a.txt or sub/b in another spelling; the move then targets "c." with flag
        // 1, and content(L"c") shows whether the trailing dot was dropped.
        return join({content(L"a.txt."), content(L"a.txt "), content(L"a.txt. ."),
                     content(L"sub\\b"), moveFile(L"sub\\b", L"c.", 1), content(L"c")});
    });

    add("folders: make, make again, make in a missing folder", [] {
        // The second call targets a folder that now exists and the third a missing parent, so the
        // row shows one success and then two separate errors.
        return join({call(CreateDirectoryW(at(L"sub").c_str(), nullptr)),
                     call(CreateDirectoryW(at(L"sub").c_str(), nullptr)),
                     call(CreateDirectoryW(at(L"nodir/sub").c_str(), nullptr)),
                     attributes(L"sub")});
    });
    add("folders: remove one holding a file, a file, a missing one, an empty one", [] {
        CreateDirectoryW(at(L"sub").c_str(), nullptr);
        make(L"sub/a", "x");
        make(L"b", "x");
        // The results are taken in a fixed order while sub still holds a file; only after sub/a is
        // removed does the last RemoveDirectoryW meet an empty folder.
        const std::string full = call(RemoveDirectoryW(at(L"sub").c_str()));
        const std::string file = call(RemoveDirectoryW(at(L"b").c_str()));
        const std::string missing = call(RemoveDirectoryW(at(L"missing").c_str()));
        removeFile(L"sub/a");
        return join(
            {full, file, missing, call(RemoveDirectoryW(at(L"sub").c_str())), attributes(L"sub")});
    });

    // Share modes: a second open against a handle that holds the file.
    for (const SharePair& pair : kSharePairs) {
        // pair is copied into the lambda because the loop variable goes away; the inner [&] refers
        // to that copy, which is fine because whileHeld calls step before it returns.
        add(std::string("share: ") + pair.name, [pair] {
            make(L"a", "old");
            return whileHeld(L"a", pair.heldAccess, pair.heldShare,
                             [&] { return tryOpen(L"a", pair.access, pair.share); });
        });
    }
    add("share: create-always refused by a holder keeps the content", [] {
        make(L"a", "old");
        std::string result = whileHeld(
            L"a", kRead, kShareR, [&] { return tryOpen(L"a", kWrite, kShareRWD, CREATE_ALWAYS); });
        return join({result, content(L"a")});
    });
    add("share: create-always over a file held sharing everything", [] {
        make(L"a", "old");
        // With every share bit granted, the same CREATE_ALWAYS is allowed, and content() shows
        // whether it emptied the file while another handle was open.
        std::string result = whileHeld(L"a", kRead, kShareRWD, [&] {
            return tryOpen(L"a", kWrite, kShareRWD, CREATE_ALWAYS);
        });
        return join({result, content(L"a")});
    });
    add("read through a write-only handle, write through a read-only one", [] {
        make(L"a", "old");
        // Both handles share everything, so both opens can succeed at the same time; their results
        // aren't reported.
        HANDLE writer = open(L"a", kWrite, kShareRWD, OPEN_EXISTING);
        HANDLE reader = open(L"a", kRead, kShareRWD, OPEN_EXISTING);
        char byte = 0;
        DWORD n = 0;
        // The opposite access is used through each handle, so each call should fail for lack of
        // access rather than for a share conflict.
        const std::string read = call(ReadFile(writer, &byte, 1, &n, nullptr));
        const std::string written = write(reader, "x");
        close(reader);
        close(writer);
        return join({read, written, content(L"a")});
    });
    add("share: a refused open is allowed once the holder closes", [] {
        make(L"a", "old");
        // No sharing at all, so every other open is refused while this handle lives.
        HANDLE held = open(L"a", kRead, kShareNone, OPEN_EXISTING);
        const std::string before = tryOpen(L"a", kRead, kShareRWD);
        close(held);
        // After close, even a write open that shares nothing is allowed.
        return join({before, tryOpen(L"a", kWrite, kShareNone)});
    });
    add("share: every holder counts", [] {
        make(L"a", "old");
        HANDLE first = open(L"a", kRead, kShareRWD, OPEN_EXISTING);
        // The second holder shares only read, so it alone blocks the writer, even though the first
        // holder shares everything.
        HANDLE second = open(L"a", kRead, kShareR, OPEN_EXISTING);
        const std::string both = tryOpen(L"a", kWrite, kShareRWD);
        close(second);
        // With the second holder closed, only the share-everything handle is left, so the same
        // write open can now succeed.
        const std::string one = tryOpen(L"a", kWrite, kShareRWD);
        close(first);
        return join({both, one});
    });
    add("share: writes of two handles reach one file", [] {
        HANDLE first = INVALID_HANDLE_VALUE;
        // Both handles share read and write, so the second open doesn't conflict with the first.
        const std::string a = opened(first, L"a", kWrite, kShareRW, CREATE_ALWAYS);
        const std::string wa = write(first, "one");
        HANDLE second = open(L"a", kReadWrite, kShareRW, OPEN_EXISTING);
        // Zero-initialized so the row prints "size 0" if GetFileSizeEx fails.
        LARGE_INTEGER size{};
        // The size is read through the other handle while the first is still open, showing whether
        // the first handle's write is already visible.
        const std::string s = call(GetFileSizeEx(second, &size));
        close(second);
        close(first);
        return join({a, wa, s, "size " + std::to_string(size.QuadPart), content(L"a")});
    });

    // Delete.
    add("delete a missing file", [] { return removeFile(L"missing"); });
    add("delete in a missing folder", [] { return removeFile(L"nodir/missing"); });
    add("delete a folder", [] {
        CreateDirectoryW(at(L"sub").c_str(), nullptr);
        // attributes() shows that the folder is still there after DeleteFileW is used on it.
        return join({removeFile(L"sub"), attributes(L"sub")});
    });
    add("delete a read-only file", [] {
        make(L"a", "old");
        std::string result = join({readOnly(L"a"), removeFile(L"a"), content(L"a")});
        writable(L"a");
        return result;
    });
    add("delete a file held without share-delete", [] {
        make(L"a", "old");
        // The holder leaves out FILE_SHARE_DELETE, so the delete conflicts with it.
        std::string result = whileHeld(L"a", kRead, kShareRW, [&] { return removeFile(L"a"); });
        return join({result, content(L"a")});
    });
    add("delete a file held with share-delete", [] {
        make(L"a", "old");
        std::string result = whileHeld(L"a", kRead, kShareRWD, [] {
            // attributes() is taken while the holder is still open, to see the name between the
            // delete and the close; content() after the close shows whether it is gone then.
            return join({removeFile(L"a"), "while held " + attributes(L"a")});
        });
        return join({result, "after close " + content(L"a")});
    });

    // Move.
    for (const DWORD flags : {0u, 1u, 8u, 9u}) {
        // The suffix puts the flag value in the row name, so the four runs of each scenario have
        // different names.
        const std::string f = " (flags " + std::to_string(flags) + ")";
        add("move to a new name" + f, [flags] {
            make(L"a", "old");
            return join({moveFile(L"a", L"b", flags), content(L"a"), content(L"b")});
        });
        add("move onto an existing file" + f, [flags] {
            make(L"a", "new");
            make(L"b", "old");
            // Whether the existing target is overwritten depends on the flags; the two content()
            // calls show which file holds which text afterwards.
            return join({moveFile(L"a", L"b", flags), content(L"a"), content(L"b")});
        });
    }
    // Flag 1 is used in these failure rows so that they turn only on the missing or unsuitable
    // paths.
    add("move a missing file", [] { return moveFile(L"missing", L"b", 1); });
    add("move from a missing folder", [] { return moveFile(L"nodir/missing", L"b", 1); });
    add("move into a missing folder", [] {
        make(L"a", "old");
        return join({moveFile(L"a", L"nodir/b", 1), content(L"a")});
    });
    add("move onto a folder", [] {
        make(L"a", "old");
        CreateDirectoryW(at(L"sub").c_str(), nullptr);
        return join({moveFile(L"a", L"sub", 1), content(L"a"), attributes(L"sub")});
    });
    add("move a read-only file", [] {
        make(L"a", "old");
        // The move runs while the source is read-only; attributes(L"b") shows whether the bit
        // travels with the file.
        std::string result =
            join({readOnly(L"a"), moveFile(L"a", L"b", 9), content(L"b"), attributes(L"b")});
        // The file now lives at b, so it is b that gets write access back.
        writable(L"b");
        return result;
    });
    add("move a file held without share-delete", [] {
        make(L"a", "old");
        std::string result =
            whileHeld(L"a", kRead, kShareRW, [&] { return moveFile(L"a", L"b", 9); });
        return join({result, content(L"a"), content(L"b")});
    });
    add("move a file held with share-delete, then write through the handle", [] {
        make(L"a", "old");
        HANDLE held = open(L"a", kWrite, kShareRWD, OPEN_EXISTING);
        // The handle is still open across the move; the write after it shows which name the
        // handle's data reaches.
        std::string result = moveFile(L"a", L"b", 9);
        const std::string written = write(held, "NEW");
        close(held);
        return join({result, written, content(L"a"), content(L"b")});
    });
    // The init-capture below copies share into each lambda, since a structured binding can't be
    // captured by name before C++20.
    for (const auto& [label, share] :
         {std::pair{"share-read-write", kShareRW}, std::pair{"share-all", kShareRWD}}) {
        add(std::string("move onto a target held with ") + label, [share = share] {
            make(L"a", "new");
            make(L"b", "old");
            std::string result =
                whileHeld(L"b", kRead, share, [&] { return moveFile(L"a", L"b", 9); });
            return join({result, content(L"a"), content(L"b")});
        });
    }

    // Replace.
    for (const DWORD flags : {2u, 3u}) {
        const std::string f = " (flags " + std::to_string(flags) + ")";
        add("replace an existing file" + f, [flags] {
            make(L"target", "old");
            make(L"tmp", "new");
            return join(
                {replaceFile(L"target", L"tmp", flags), content(L"target"), content(L"tmp")});
        });
    }
    add("replace a missing target", [] {
        make(L"tmp", "new");
        // The target doesn't exist; the contents show whether tmp stayed where it was.
        return join({replaceFile(L"target", L"tmp", 3), content(L"target"), content(L"tmp")});
    });
    add("replace by a missing replacement", [] {
        make(L"target", "old");
        return join({replaceFile(L"target", L"tmp", 3), content(L"target"), content(L"tmp")});
    });
    add("replace a read-only target", [] {
        make(L"target", "old");
        make(L"tmp", "new");
        std::string result = join({readOnly(L"target"), replaceFile(L"target", L"tmp", 3),
                                   content(L"target"), content(L"tmp")});
        writable(L"target");
        return result;
    });
    for (const auto& [label, share] :
         {std::pair{"share-read-write", kShareRW}, std::pair{"share-all", kShareRWD}}) {
        add(std::string("replace a target held with ") + label, [share = share] {
            make(L"target", "old");
            make(L"tmp", "new");
            // Holds the target during the replace; the two labels differ only by
            // FILE_SHARE_DELETE.
            std::string result = whileHeld(L"target", kRead, share,
                                           [&] { return replaceFile(L"target", L"tmp", 3); });
            return join({result, content(L"target"), content(L"tmp")});
        });
        add(std::string("replace by a replacement held with ") + label, [share = share] {
            make(L"target", "old");
            make(L"tmp", "new");
            // Holds the replacement this time, with the same two share modes.
            std::string result =
                whileHeld(L"tmp", kRead, share, [&] { return replaceFile(L"target", L"tmp", 3); });
            return join({result, content(L"target"), content(L"tmp")});
        });
    }
    add("replace once the target's holder has closed", [] {
        make(L"target", "old");
        make(L"tmp", "new");
        // The holder shares only read, so the first replace meets the holder and the second comes
        // after close().
        HANDLE held = open(L"target", kRead, kShareR, OPEN_EXISTING);
        const std::string refused = replaceFile(L"target", L"tmp", 3);
        close(held);
        return join(
            {refused, replaceFile(L"target", L"tmp", 3), content(L"target"), content(L"tmp")});
    });
    add("replace with a backup name", [] {
        make(L"target", "old");
        make(L"tmp", "new");
        // content(L"backup") shows whether the old target text ended up under the backup name.
        return join({replaceFile(L"target", L"tmp", 3, L"backup"), content(L"target"),
                     content(L"tmp"), content(L"backup")});
    });
    add("replace with a backup name that is held", [] {
        make(L"target", "old");
        make(L"tmp", "new");
        make(L"backup", "older");
        // The existing backup file is held without share-delete while ReplaceFileW tries to use
        // its name.
        std::string result = whileHeld(L"backup", kRead, kShareRW, [&] {
            return replaceFile(L"target", L"tmp", 3, L"backup");
        });
        return join({result, content(L"target"), content(L"tmp"), content(L"backup")});
    });
    add("replace with a backup name that exists", [] {
        make(L"target", "old");
        make(L"tmp", "new");
        make(L"backup", "older");
        return join({replaceFile(L"target", L"tmp", 3, L"backup"), content(L"target"),
                     content(L"tmp"), content(L"backup")});
    });

    add("append-only handles write at the end", [] {
        make(L"a", "abc");
        HANDLE first = INVALID_HANDLE_VALUE;
        HANDLE second = INVALID_HANDLE_VALUE;
        // Both handles ask only for FILE_APPEND_DATA, so each write goes to the current end of the
        // file, not to a position of its own.
        const std::string a = opened(first, L"a", FILE_APPEND_DATA, kShareRWD, OPEN_ALWAYS);
        const std::string b = opened(second, L"a", FILE_APPEND_DATA, kShareRWD, OPEN_ALWAYS);
        // The writes take turns between the handles; with "abc" first, content() shows the order
        // in which 1, 2 and 3 landed.
        const std::string w = join({write(first, "1"), write(second, "2"), write(first, "3")});
        close(first);
        close(second);
        return join({a, b, w, content(L"a")});
    });

    // Write-through and names.
    add("write-through open, write, read back", [] {
        HANDLE h = INVALID_HANDLE_VALUE;
        std::string result =
            opened(h, L"a", kWrite, kShareRWD, CREATE_ALWAYS, FILE_FLAG_WRITE_THROUGH);
        const std::string written = write(h, "durable");
        const std::string flushed = call(FlushFileBuffers(h));
        close(h);
        return join({result, written, flushed, content(L"a")});
    });
    // Names built from one repeated letter, all ASCII, so each character is one UTF-8 byte and one
    // UTF-16 unit.
    const std::wstring long200(200, L'n');
    const std::wstring long255(255, L'm');
    add("a 200-character name: make, move, replace", [long200] {
        make(long200, "old");
        make(L"tmp", "new");
        // One character longer than the source, so the move goes to a 201-character name.
        const std::wstring other = long200 + L"x";
        // replaceFile moves "new" from tmp under the long name before the move, so content(other)
        // shows the text that came through both steps.
        return join({content(long200), replaceFile(long200, L"tmp", 3), moveFile(long200, other, 9),
                     content(other)});
    });
    add("a 255-character name", [long255] {
        make(long255, "x");
        return join({content(long255), attributes(long255), removeFile(long255)});
    });
    const std::wstring accented = L"Gr\u00fc\u00dfe-\u8a2d\u5b9a.json";
    const std::wstring emoji = L"\U0001F600-settings.json";
    add("non-ASCII names: make, replace, move, delete", [accented, emoji] {
        make(accented, "old");
        make(emoji, "new");
        // The replace uses the emoji file as the replacement, so that name is used up; the move
        // then brings the accented file back under the emoji name.
        const std::string replaced = replaceFile(accented, emoji, 3);
        const std::string moved = moveFile(accented, emoji, 9);
        // The last content() follows the delete, so it should read "gone".
        return join({replaced, content(accented), moved, content(emoji), removeFile(emoji),
                     content(emoji)});
    });
    return list;
}

}  // namespace

// Exit code 2 means a usage or set-up failure, 1 means rows differ from EXPECTED, and 0 means the
// table was printed (and matched, if EXPECTED was given).
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: file_rules WORKDIR [EXPECTED]\n");
        return 2;
    }
    // Made absolute so every scenario path is a full path, whatever the working directory is.
    const fs::path work = fs::absolute(argv[1]);
    std::error_code ec;
    // Errors from remove_all are ignored, since the folder may not exist yet; create_directories
    // clears ec on success, so the check below sees only its own outcome.
    fs::remove_all(work, ec);
    fs::create_directories(work, ec);
    if (ec) {
        std::fprintf(stderr, "file_rules: cannot make %s\n", work.string().c_str());
        return 2;
    }

    std::vector<std::string> rows;
    int index = 0;
    for (const Scenario& s : scenarios()) {
        // Folders are named s1, s2, and so on, with the counter bumped before use, so the first
        // scenario runs in s1.
        const fs::path folder = work / ("s" + std::to_string(++index));
        fs::create_directories(folder, ec);
        // g_folder must be set before run(), because at() builds every path from it; the trailing
        // "/" means names are simply appended.
        g_folder = folder.wstring() + L"/";
        // Rows are collected rather than printed as they come, so the whole table prints only
        // after every scenario has run.
        rows.push_back(s.name + " | " + s.run());
    }
    for (const std::string& row : rows) {
        std::printf("%s\n", row.c_str());
    }

    if (argc < 3) {
        return 0;
    }
    // If EXPECTED can't be opened, the loop reads no lines, expected stays empty, and every row
    // counts as a difference.
    std::ifstream in(argv[2]);
    std::vector<std::string> expected;
    for (std::string line; std::getline(in, line);) {
        // A trailing carriage return is stripped so that an EXPECTED file with CRLF line endings
        // still compares equal.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // Blank lines are skipped, so a final newline or blank lines in the file don't add rows.
        if (!line.empty()) {
            expected.push_back(line);
        }
    }
    int differences = 0;
    // Rows are compared by position, not by scenario name, so one row added or removed shifts all
    // later rows, and each one counts as a difference.
    for (std::size_t i = 0; i < std::max(rows.size(), expected.size()); ++i) {
        // A side that runs out of rows is shown as "(no row)", so a table that is too long or too
        // short still reports each extra row.
        const std::string got = i < rows.size() ? rows[i] : "(no row)";
        const std::string want = i < expected.size() ? expected[i] : "(no row)";
        if (got != want) {
            ++differences;
            std::fprintf(stderr, "file_rules: row %zu differs\n  expected: %s\n  got:      %s\n",
                         i + 1, want.c_str(), got.c_str());
        }
    }
    if (differences > 0) {
        // The count is given against the number of expected rows, together with the EXPECTED path
        // from the command line.
        std::fprintf(stderr, "file_rules: %d of %zu rows differ from %s\n", differences,
                     expected.size(), argv[2]);
        return 1;
    }
    // The success line goes to stderr like the other messages, so stdout holds only the table.
    std::fprintf(stderr, "file_rules: all %zu rows as expected\n", rows.size());
    return 0;
}
