// The rotating log file: every message appended as one time-stamped line, the
// file renamed into numbered backups once it reaches 5 MiB.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "common/logger.h"

namespace tavrel::common {

// Appends "[HH:MM:SS.mmm] [LEVEL] message\n" to the file, opening and closing
// it for every line so that other programs can read, move or delete it in
// between (a missing file is simply created again). When a write leaves the
// file at 5,242,880 bytes or more, the file becomes "<name>.1", ".1" becomes
// ".2" and so on up to ".5"; the old ".5" is deleted.
//
// Nothing is reported to the caller: a line that cannot be written is lost.
// The first failed rotation move of a sink prints one warning on standard
// error; the active file then keeps growing and every later write retries the
// rotation, carrying on from the move that failed, so that retries never
// delete backups that the failed rotation had not replaced yet.
class FileLogSink final : public ILogSink {
  public:
    static constexpr std::uintmax_t kMaxFileBytes = 5242880;
    static constexpr int kBackupGenerations = 5;

    // Creates the parent folder (and any above it) when the path has one;
    // failing to do so is ignored, later writes then fail silently.
    explicit FileLogSink(std::filesystem::path path);
    ~FileLogSink() override = default;

    // Writes every level it is given; filtering is the logger's business.
    void write(LogLevel level, std::string_view message) override;

  private:
    void rotate();

    std::filesystem::path path_;
    bool rotationWarned_ = false;
    // The generation whose move comes next in an unfinished rotation: 4 when
    // no rotation is under way (so the next one starts by dropping ".5"),
    // 0 for the move of the active file itself.
    int resumeFrom_ = kBackupGenerations - 1;
};

std::shared_ptr<ILogSink> createFileLogSink(std::filesystem::path path);

namespace detail {
// The one lock of all file sinks of the process, held for the whole of every
// write, rotation included. Taken under the fan-out logger's lock and never
// the other way round; nothing else is locked under it. Exposed for tests.
std::mutex& fileLogSinkMutex();
}  // namespace detail

}  // namespace tavrel::common
