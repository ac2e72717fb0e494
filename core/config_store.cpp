#include "core/config_store.h"

#include <algorithm>
#include <ctime>
#include <iomanip>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include <windows.h>
#include <shlobj.h>

#include "common/logger.h"
#include "common/path_text.h"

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

enum class ReadOutcome { Read, OpenFailed, ReadFailed };

// Reads the whole file; on an open or read failure `error` holds the code.
ReadOutcome readWholeFile(const fs::path& path, std::string& content, DWORD& error) {
    FileHandle file(CreateFileW(widePath(path).c_str(), GENERIC_READ, kShareAll, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        error = GetLastError();
        return ReadOutcome::OpenFailed;
    }
    content.clear();
    std::vector<char> buffer(64 * 1024);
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
    }
    // Closed before parsing so that a backup can rename the file.
    file.close();
    return ReadOutcome::Read;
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

bool hasBackupPrefix(const fs::path& fileName) {
    // Compared in the path's native form, which cannot fail for any name.
    static const fs::path prefix(kBackupPrefix);
    const auto& name = fileName.native();
    const auto& p = prefix.native();
    return name.size() >= p.size() && name.compare(0, p.size(), p) == 0;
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

bool loadConfigJson(const fs::path& path, AppConfig& config) {
    if (path.empty()) {
        return false;
    }
    try {
        for (int attempt = 1; attempt <= kConfigOpenAttempts; ++attempt) {
            std::string content;
            DWORD error = 0;
            const ReadOutcome outcome = readWholeFile(path, content, error);
            if (outcome == ReadOutcome::ReadFailed) {
                // The file exists but could not be read: that says nothing about
                // its content, so it is not moved aside as corrupt.
                logWarn("Could not read config file ", pathText(path),
                        "; using defaults (errno=", codeText(error), ")");
                return true;
            }
            if (outcome == ReadOutcome::OpenFailed) {
                if (error != ERROR_SHARING_VIOLATION) {
                    logInfo("No config file at ", pathText(path),
                            "; using defaults (errno=", codeText(error), ")");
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
                backupCorruptConfig(path);
                return true;
            }
            AppConfig applied = config;
            try {
                from_json(doc, applied);
            } catch (const nlohmann::json::exception& e) {
                logWarn("Config from_json threw: ", e.what(), "; backing up + defaults");
                backupCorruptConfig(path);
                return true;
            }
            config = std::move(applied);
            logInfo("Driver loaded config from: ", pathText(path));
            return true;
        }
        logWarn("config.json read failed after ", kConfigOpenAttempts,
                " SHARING_VIOLATION attempts; loading defaults");
        return true;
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
    return writeFileAtomically(path, text);
}

bool writeFileAtomically(const fs::path& target, const std::string& bytes) {
    try {
        const fs::path parent = target.parent_path();
        if (!parent.empty()) {
            std::error_code ec;
            fs::create_directories(parent, ec);
            if (ec) {
                logError("Could not create config directory: ", ec.message());
                return false;
            }
        }
        fs::path tmp = target;
        tmp += ".tmp";
        const std::wstring wideTmp = widePath(tmp);
        const std::wstring wideTarget = widePath(target);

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
        if (targetExists) {
            if (ReplaceFileW(wideTarget.c_str(), wideTmp.c_str(), nullptr,
                             REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)) {
                return true;
            }
            const DWORD code = GetLastError();
            logError("ReplaceFileW failed (GetLastError=", codeText(code), ")");
            if (code != ERROR_UNABLE_TO_MOVE_REPLACEMENT &&
                code != ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
                // The old file is still in place: the temporary is only a stale copy.
                deleteQuietly(tmp);
                return false;
            }
            // The old file may already have been moved away, leaving the
            // temporary as the only copy of the settings: never delete it here.
            if (MoveFileExW(wideTmp.c_str(), wideTarget.c_str(),
                            MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
                logWarn("Moved ", pathText(tmp), " into place after ReplaceFileW failed");
                return true;
            }
            logError("MoveFileExW after ReplaceFileW failed (GetLastError=",
                     codeText(GetLastError()), "); keeping ", pathText(tmp));
            return false;
        }

        if (!MoveFileExW(wideTmp.c_str(), wideTarget.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            logError("MoveFileExW failed on first save (GetLastError=", codeText(GetLastError()),
                     ")");
            deleteQuietly(tmp);
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        logError("Could not write ", pathText(target), ": ", e.what());
        return false;
    }
}

void backupCorruptConfig(const fs::path& path) {
    try {
        std::error_code ec;
        if (!fs::exists(path, ec) || ec) {
            return;
        }
        const fs::path parent = path.parent_path();
        const fs::path backup = parent / (kBackupPrefix + backupTimestamp());
        // Replaces an earlier backup of the same second.
        fs::rename(path, backup, ec);
        if (ec) {
            logError("Could not rename corrupt config to ", pathText(backup), ": ", ec.message());
            return;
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
