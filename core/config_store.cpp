#include "core/config_store.h"

#include <algorithm>
#include <ctime>
#include <iomanip>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include <windows.h>
#include <shlobj.h>

#include "common/logger.h"
#include "common/path_text.h"
#include "core/file_swap.h"
#include "core/validation.h"

namespace tavrel::core {
namespace {

namespace fs = std::filesystem;
using common::logError;
using common::logInfo;
using common::logWarn;
using common::pathText;
using common::widePath;

constexpr char kBackupPrefix[] = "config.json.corrupted.";

// Our own opens never deny other readers or writers, so a sharing violation
// can only come from someone else's handle.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::mutex& saveLock() {
    // Never destroyed: a save may still run while static objects are torn down.
    static std::mutex* m = new std::mutex;
    return *m;
}

// Files the last load left in place without taking them whole (a member
// refused, a file too large, unread): the first save moves such a file aside
// as a backup before it writes over it, so that a hand edit is never lost.
// Guarded by the save lock.
std::set<fs::path>& filesToBackUp() {
    static std::set<fs::path>* files = new std::set<fs::path>;
    return *files;
}

void rememberToBackUp(const fs::path& path, bool backUp) {
    std::lock_guard lock(saveLock());
    if (backUp) {
        filesToBackUp().insert(path.lexically_normal());
    } else {
        filesToBackUp().erase(path.lexically_normal());
    }
}

unsigned long codeText(DWORD code) {
    return static_cast<unsigned long>(code);
}

// Closes the handle on every way out of a scope.
class FileHandle {
  public:
    explicit FileHandle(HANDLE h) : h_(h) {}
    ~FileHandle() { close(); }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return h_; }
    bool close() {
        if (!valid()) {
            return true;
        }
        const BOOL ok = CloseHandle(h_);
        h_ = INVALID_HANDLE_VALUE;
        return ok != FALSE;
    }

  private:
    HANDLE h_;
};

bool hasBackupPrefix(const fs::path& fileName) {
    // Compared in the path's native form, which cannot fail for any name.
    static const fs::path prefix(kBackupPrefix);
    const auto& name = fileName.native();
    const auto& p = prefix.native();
    return name.size() >= p.size() && name.compare(0, p.size(), p) == 0;
}

enum class ReadOutcome { Read, OpenFailed, ReadFailed, Folder, NotAFile, TooLarge };

// Reads the whole file; on an open or read failure `error` holds the code.
// Only a regular file of at most kMaxConfigFileBytes is read: a folder, pipe
// or device is refused without waiting on it, and so is a larger file.
ReadOutcome readWholeFile(const fs::path& path, std::string& content, DWORD& error) {
    const std::wstring wide = widePath(path);
    // Asked before opening: opening a folder fails with a bare access-denied
    // code, and opening a pipe could wait for its other end. When the query
    // fails, the open below reports why.
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            return ReadOutcome::Folder;
        }
        if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) {
            return ReadOutcome::NotAFile;
        }
    }
    FileHandle file(CreateFileW(wide.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        error = GetLastError();
        return ReadOutcome::OpenFailed;
    }
    // The name may have been swapped for something else since it was asked.
    if (GetFileType(file.get()) != FILE_TYPE_DISK) {
        return ReadOutcome::NotAFile;
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.get(), &size)) {
        error = GetLastError();
        return ReadOutcome::ReadFailed;
    }
    if (size.QuadPart < 0 || static_cast<std::uint64_t>(size.QuadPart) > kMaxConfigFileBytes) {
        return ReadOutcome::TooLarge;
    }
    content.clear();
    std::vector<char> buffer(std::size_t{64} * 1024);
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got,
                      nullptr)) {
            error = GetLastError();
            return ReadOutcome::ReadFailed;
        }
        if (got == 0) {
            break;
        }
        content.append(buffer.data(), got);
        // A file that grows while it is read is cut off all the same.
        if (content.size() > kMaxConfigFileBytes) {
            return ReadOutcome::TooLarge;
        }
    }
    // Closed before parsing so that a backup can rename the file.
    file.close();
    return ReadOutcome::Read;
}

// The file holds a settings document: one JSON object, read as a load reads it.
bool holdsSettingsDocument(const fs::path& path) {
    std::string content;
    DWORD error = 0;
    if (readWholeFile(path, content, error) != ReadOutcome::Read) {
        return false;
    }
    const nlohmann::json doc = nlohmann::json::parse(content, nullptr, /*allow_exceptions=*/false,
                                                     /*ignore_comments=*/false);
    return !doc.is_discarded() && doc.is_object();
}

fs::path temporaryOf(const fs::path& target) {
    fs::path tmp = target;
    tmp += ".tmp";
    return tmp;
}

enum class Recovery { NotNeeded, Recovered, Failed };

// A temporary file is kept when the swap failed after the old file may already
// have been moved away; with no target beside it, it is the only copy of the
// settings last saved. Such a temporary that holds a settings document is
// moved into the target's place, never over a target that exists.
Recovery recoverKeptTemporary(const fs::path& target) {
    std::error_code ec;
    const fs::path tmp = temporaryOf(target);
    if (fs::exists(target, ec) || ec || !fs::exists(tmp, ec) || ec || !holdsSettingsDocument(tmp)) {
        return Recovery::NotNeeded;
    }
    if (!MoveFileExW(widePath(tmp).c_str(), widePath(target).c_str(), MOVEFILE_WRITE_THROUGH)) {
        logError("Could not move kept ", pathText(tmp),
                 " into place (GetLastError=", codeText(GetLastError()), ")");
        return Recovery::Failed;
    }
    logWarn("Recovered ", pathText(tmp), " as ", pathText(target));
    return Recovery::Recovered;
}

// Moves the file aside as "config.json.corrupted.<stamp>" and prunes the
// oldest backups. False when the file could not be moved (it stays in place).
bool moveAsideAsBackup(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec) || ec) {
        return !ec;
    }
    const fs::path parent = path.parent_path();
    const fs::path backup = parent / (kBackupPrefix + backupTimestamp());
    // Replaces an earlier backup of the same second.
    fs::rename(path, backup, ec);
    if (ec) {
        logError("Could not rename corrupt config to ", pathText(backup), ": ", ec.message());
        return false;
    }
    logWarn("Backed up corrupt config to: ", pathText(backup));

    std::vector<fs::path> backups;
    fs::directory_iterator it(parent.empty() ? fs::path(".") : parent, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& entry = it->path();
        if (hasBackupPrefix(entry.filename())) {
            backups.push_back(entry);
        }
    }
    // One folder, so path order is name order, and the stamps sort by time.
    std::sort(backups.begin(), backups.end(), std::greater<>());
    for (std::size_t i = kCorruptBackupsKept; i < backups.size(); ++i) {
        std::error_code ignored;
        fs::remove(backups[i], ignored);
    }
    return true;
}

// Sets the member that a settings field names back to its value in `from`.
// False for a field not known here.
bool resetMember(AppConfig& to, const AppConfig& from, const std::string& field) {
    if (field == "version") {
        to.version = from.version;
    } else if (field == "audio.deviceNamePattern") {
        to.audio.deviceNamePattern = from.audio.deviceNamePattern;
    } else if (field == "audio.bufferSizeMs") {
        to.audio.bufferSizeMs = from.audio.bufferSizeMs;
    } else if (field == "detection.sensitivity") {
        to.detection.sensitivity = from.detection.sensitivity;
    } else if (field == "detection.minDurationMs") {
        to.detection.minDurationMs = from.detection.minDurationMs;
    } else if (field == "detection.cooldownMs") {
        to.detection.cooldownMs = from.detection.cooldownMs;
    } else if (field == "detection.fftSize") {
        to.detection.fftSize = from.detection.fftSize;
    } else if (field == "training.dataFile") {
        to.training.dataFile = from.training.dataFile;
    } else {
        return false;
    }
    return true;
}

void warnDefaulted(const ValidationError& e) {
    logWarn("Config field ", e.field, " ", e.reason, "; using the default");
}

// Applies the document over `config`, member by member: a member the record
// cannot take, or whose value a settings rule refuses, keeps the value it had
// (the default), with a Warn naming it. True when every member was taken.
bool applyDocument(const nlohmann::json& doc, AppConfig& config) {
    AppConfig applied = config;
    const std::vector<ValidationError> problems = applyJsonChecked(doc, applied);
    for (const ValidationError& e : problems) {
        warnDefaulted(e);
    }
    bool whole = problems.empty();
    // The rules report one field at a time; each refused field goes back to
    // what the caller gave, until none is refused or the caller's own value is.
    std::string previous;
    while (const auto e = validateSettings(applied)) {
        if (e->field == previous || !resetMember(applied, config, e->field)) {
            break;
        }
        warnDefaulted(*e);
        whole = false;
        previous = e->field;
    }
    config = std::move(applied);
    return whole;
}

bool writeAll(HANDLE file, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const DWORD chunk =
            static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        DWORD written = 0;
        if (!WriteFile(file, bytes.data() + done, chunk, &written, nullptr) || written == 0) {
            return false;
        }
        done += written;
    }
    return true;
}

void deleteQuietly(const fs::path& path) {
    DeleteFileW(widePath(path).c_str());
}

}  // namespace

fs::path userDataDirectory() {
    WCHAR buffer[MAX_PATH] = {};
    const HRESULT hr =
        SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, buffer);
    if (hr >= 0) {
        buffer[MAX_PATH - 1] = L'\0';
        const fs::path appData = common::pathFromWide(buffer);
        if (!appData.empty()) {
            return appData / "Tavrel";
        }
    }
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) {
        cwd.clear();
    }
    return cwd / ".tavrel";
}

fs::path configDirectory() {
    return userDataDirectory();
}

fs::path configFilePath() {
    return userDataDirectory() / "config.json";
}

namespace {

bool loadFrom(const fs::path& path, AppConfig& config, bool mayRecover) {
    for (int attempt = 1; attempt <= kConfigOpenAttempts; ++attempt) {
        std::string content;
        DWORD error = 0;
        switch (readWholeFile(path, content, error)) {
            case ReadOutcome::Read:
                break;
            case ReadOutcome::Folder:
                logWarn("Config path is a folder, not a file: ", pathText(path),
                        "; using defaults");
                rememberToBackUp(path, false);
                return true;
            case ReadOutcome::NotAFile:
                logWarn("Config path is not a regular file (a pipe or a device): ", pathText(path),
                        "; using defaults");
                rememberToBackUp(path, false);
                return true;
            case ReadOutcome::TooLarge:
                logWarn("Config file is larger than ", kMaxConfigFileBytes,
                        " bytes: ", pathText(path), "; using defaults");
                rememberToBackUp(path, true);
                return true;
            case ReadOutcome::ReadFailed:
                // The file exists but could not be read: that says nothing about
                // its content, so it is not moved aside as corrupt.
                logWarn("Could not read config file ", pathText(path),
                        "; using defaults (errno=", codeText(error), ")");
                rememberToBackUp(path, true);
                return true;
            case ReadOutcome::OpenFailed:
                if (error != ERROR_SHARING_VIOLATION) {
                    if (error == ERROR_FILE_NOT_FOUND && mayRecover &&
                        recoverKeptTemporary(path) == Recovery::Recovered) {
                        return loadFrom(path, config, false);
                    }
                    logInfo("No config file at ", pathText(path),
                            "; using defaults (errno=", codeText(error), ")");
                    rememberToBackUp(path, false);
                    return true;
                }
                if (attempt < kConfigOpenAttempts) {
                    logWarn("config.json sharing violation (attempt ", attempt, "/",
                            kConfigOpenAttempts, "); retrying in ", kConfigRetryDelay.count(),
                            " ms");
                    std::this_thread::sleep_for(kConfigRetryDelay);
                }
                continue;
        }

        const nlohmann::json doc =
            nlohmann::json::parse(content, nullptr, /*allow_exceptions=*/false,
                                  /*ignore_comments=*/false);
        if (doc.is_discarded() || !doc.is_object()) {
            logWarn("Config file corrupted; backing up and using defaults: ", pathText(path));
            if (!moveAsideAsBackup(path)) {
                // Still in place: the first save must not write over it unseen.
                rememberToBackUp(path, true);
                return true;
            }
            rememberToBackUp(path, false);
            if (mayRecover && recoverKeptTemporary(path) == Recovery::Recovered) {
                return loadFrom(path, config, false);
            }
            return true;
        }
        AppConfig applied = config;
        bool whole = false;
        try {
            whole = applyDocument(doc, applied);
        } catch (const nlohmann::json::exception& e) {
            logWarn("Config from_json threw: ", e.what(), "; backing up + defaults");
            rememberToBackUp(path, !moveAsideAsBackup(path));
            return true;
        }
        config = std::move(applied);
        rememberToBackUp(path, !whole);
        logInfo("Driver loaded config from: ", pathText(path));
        return true;
    }
    logWarn("config.json read failed after ", kConfigOpenAttempts,
            " SHARING_VIOLATION attempts; loading defaults");
    rememberToBackUp(path, true);
    return true;
}

// Writes `bytes` by way of the temporary file. With `backUpFirst`, an existing
// target is moved aside as a backup before the new file takes its place, and
// `backedUp` tells whether that happened.
bool writeAtomically(const fs::path& target, const std::string& bytes, bool backUpFirst,
                     bool& backedUp) {
    backedUp = false;
    const fs::path parent = target.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) {
            logError("Could not create config directory: ", ec.message());
            return false;
        }
    }
    const fs::path tmp = temporaryOf(target);
    const std::wstring wideTmp = widePath(tmp);
    const std::wstring wideTarget = widePath(target);

    // Opening the temporary truncates it, so a kept one that may be the only
    // copy of the settings goes into the target's place first.
    if (recoverKeptTemporary(target) == Recovery::Failed) {
        logError("Not writing over ", pathText(tmp), ": it may be the only copy of the settings");
        return false;
    }

    {
        FileHandle file(CreateFileW(wideTmp.c_str(), GENERIC_WRITE, kShareAll, nullptr,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file.valid()) {
            logError("Could not open temp config file: ", pathText(tmp));
            return false;
        }
        const bool written = writeAll(file.get(), bytes) && FlushFileBuffers(file.get());
        const bool closed = file.close();
        if (!written || !closed) {
            // Reported by the result alone; the caller logs its own line.
            deleteQuietly(tmp);
            return false;
        }
    }

    std::error_code existsError;
    const bool targetExists = fs::exists(target, existsError) && !existsError;
    if (targetExists && backUpFirst) {
        logWarn(pathText(target), " was not loaded whole; backing it up before it is replaced");
        if (!moveAsideAsBackup(target)) {
            deleteQuietly(tmp);
            return false;
        }
        backedUp = true;
        if (MoveFileExW(wideTmp.c_str(), wideTarget.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            return true;
        }
        // The old file is in its backup now; the temporary holds the new
        // settings and is kept for the next load to find.
        logError("MoveFileExW after backup failed (GetLastError=", codeText(GetLastError()),
                 "); keeping ", pathText(tmp));
        return false;
    }
    const SwapOutcome swap =
        swapIntoPlace(tmp, target, kSettingsSwap, [&tmp](const SwapOutcome& failed) {
            if (failed.retrying) {
                logWarn("config.json sharing violation on save (attempt ", failed.replaceAttempt,
                        "/", kReplaceAttempts, "); retrying in ", kReplaceRetryDelay.count(),
                        " ms");
            } else if (!failed.moveTried) {
                logError("ReplaceFileW failed (GetLastError=", codeText(failed.replaceError), ")");
            } else if (!failed.targetExisted) {
                logError("MoveFileExW failed on first save (GetLastError=",
                         codeText(failed.moveError), ")");
            } else {
                logError("MoveFileExW after ReplaceFileW failed (GetLastError=",
                         codeText(failed.moveError), "); keeping ", pathText(tmp));
            }
        });
    if (swap.done && swap.replaceFailed) {
        logWarn("Moved ", pathText(tmp), " into place after ReplaceFileW failed");
    }
    return swap.done;
}

}  // namespace

bool loadConfigJson(const fs::path& path, AppConfig& config) {
    if (path.empty()) {
        return false;
    }
    try {
        return loadFrom(path, config, /*mayRecover=*/true);
    } catch (const std::exception& e) {
        // Out of memory and the like: the driver still starts, on what it had.
        logWarn("Config load failed: ", e.what(), "; using defaults");
        return true;
    }
}

bool saveConfigJson(const fs::path& path, const AppConfig& config) {
    std::lock_guard lock(saveLock());
    std::string text;
    try {
        const nlohmann::json doc = config;
        text = doc.dump(4, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::strict);
    } catch (const std::exception& e) {
        // Only a narrow string that is not UTF-8 gets here; config.json stays as it was.
        logError("Could not serialise config: ", e.what());
        return false;
    }
    try {
        const fs::path key = path.lexically_normal();
        const bool backUpFirst = filesToBackUp().count(key) != 0;
        bool backedUp = false;
        const bool saved = writeAtomically(path, text, backUpFirst, backedUp);
        if (saved || backedUp) {
            filesToBackUp().erase(key);
        }
        return saved;
    } catch (const std::exception& e) {
        logError("Could not write ", pathText(path), ": ", e.what());
        return false;
    }
}

bool writeFileAtomically(const fs::path& target, const std::string& bytes) {
    try {
        bool backedUp = false;
        return writeAtomically(target, bytes, /*backUpFirst=*/false, backedUp);
    } catch (const std::exception& e) {
        logError("Could not write ", pathText(target), ": ", e.what());
        return false;
    }
}

void backupCorruptConfig(const fs::path& path) {
    try {
        moveAsideAsBackup(path);
    } catch (const std::exception& e) {
        logError("Could not back up corrupt config ", pathText(path), ": ", e.what());
    }
}

std::string backupTimestamp() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    localtime_s(&local, &now);
    std::ostringstream out;
    out << std::put_time(&local, "%Y%m%d-%H%M%S");
    return out.str();
}

}  // namespace tavrel::core
