// The per-user folder and config.json in it: load over defaults at start,
// atomic save through a temporary file, and time-stamped backups of a file
// that cannot be read as settings.
//
// Free functions without state between calls, apart from the save lock that
// serialises every save in the process. Outcomes are results plus messages
// through the logging front end.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/app_config.h"

namespace tavrel::core {

// Opens of config.json tried while the open fails with a sharing violation.
inline constexpr int kConfigOpenAttempts = 3;
// Pause between two such attempts.
inline constexpr std::chrono::milliseconds kConfigRetryDelay{50};
// Corrupt-file backups left after each new backup.
inline constexpr std::size_t kCorruptBackupsKept = 5;
// Largest config.json that is read. A settings document is a few hundred
// bytes; a larger file is refused rather than read into memory whole.
inline constexpr std::uint64_t kMaxConfigFileBytes = std::uint64_t{1024} * 1024;

// "Tavrel" in the roaming application-data folder, or ".tavrel" in the
// current directory when the shell cannot name that folder. Not created.
std::filesystem::path userDataDirectory();

// The same folder as userDataDirectory(); the driver log file lives there too.
std::filesystem::path configDirectory();

// userDataDirectory() / "config.json".
std::filesystem::path configFilePath();

// Applies the file at `path` over `config`, which the caller has filled with
// the defaults. Returns false only for an empty path (the record untouched,
// nothing logged). Otherwise returns true with the record holding either the
// file's values applied over what it held, or exactly what it held (missing
// file, sharing violations, unreadable or corrupt file; a corrupt file is
// moved aside by backupCorruptConfig). A member whose value has the wrong
// type or fails its settings rule keeps what it held, with a Warn naming it.
// Only a regular file of at most kMaxConfigFileBytes is read; a folder, pipe
// or device is refused without waiting on it. When the file is missing (or
// was corrupt and moved aside) and a temporary file kept by an earlier save
// holds a settings document, that temporary is moved into place and loaded.
// A file left in place without being taken whole is moved aside as a backup
// by the first saveConfigJson that replaces it.
bool loadConfigJson(const std::filesystem::path& path, AppConfig& config);

// Writes the record's document (4-space indent, no final line feed) to `path`
// under the process-wide save lock. True once the file holds the document.
// The first save after a load that did not take the file whole moves that
// file aside as a backup first, and fails rather than write over it unsaved.
bool saveConfigJson(const std::filesystem::path& path, const AppConfig& config);

// Writes `bytes` to `<target>.tmp`, then swaps it in: ReplaceFileW over an
// existing target, MoveFileExW onto a new one. The parent folders are created.
// On failure the previous target is left in place and the temporary file is
// removed, except when the replacement failed after the old file may already
// have been moved away: then the temporary file is moved into place instead,
// and kept (and logged) should that fail too, since it may be the only copy.
// A kept temporary with no target beside it is moved into place before the
// temporary is written again; when that fails, nothing is written.
bool writeFileAtomically(const std::filesystem::path& target, const std::string& bytes);

// Renames the file to "config.json.corrupted.<stamp>" in its folder and keeps
// only the kCorruptBackupsKept backups with the greatest names. Failures are
// logged or ignored.
void backupCorruptConfig(const std::filesystem::path& path);

// The current local time as "%Y%m%d-%H%M%S".
std::string backupTimestamp();

}  // namespace tavrel::core
