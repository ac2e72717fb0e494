/*
 * Has the detector write its profile to a temporary file beside the target, then swaps it over the
 * target with core::swapIntoPlace and logs each kind of failure. The only state is the local tmp
 * path, which records when cleanup becomes necessary.
 */
#include "driver/training_io.h"

#include <exception>
#include <string>
#include <system_error>

#include <windows.h>

#include "common/logger.h"
#include "common/path_text.h"
#include "core/config_store.h"
#include "core/file_swap.h"

namespace tavrel::driver {

namespace fs = std::filesystem;

using common::logError;
using common::logInfo;
using common::logWarn;
using common::pathText;

namespace {

// Removal errors are ignored, because this runs only as best-effort cleanup after a failure.
void removeQuietly(const fs::path& path) {
    std::error_code remEc;
    fs::remove(path, remEc);
}

// An error while checking counts as absent, so an unreadable target is treated as gone.
bool existsQuietly(const fs::path& path) {
    std::error_code ec;
    const bool exists = fs::exists(path, ec);
    return exists && !ec;
}

// Widens the DWORD error code to unsigned long for the log arguments.
unsigned long codeNumber(DWORD code) {
    return static_cast<unsigned long>(code);
}

}  // namespace

fs::path defaultTrainingDataPath() {
    return core::userDataDirectory() / "training_data.bin";
}

bool saveTrainingFile(const fs::path& target, detection::INoiseDetector& detector) {
    return writeTrainingFileAtomically(target, detector);
}

bool writeTrainingFileAtomically(const fs::path& target, detection::INoiseDetector& detector) {
    // Set once the temporary file may exist, so a failure past that point
    // does not leave it behind.
    fs::path tmp;
    try {
        if (target.filename().empty()) {
            // "<folder>/" would make the temporary file ".tmp" and the
            // replacement aim at the folder itself.
            logError("training_io: training data path names no file: ", pathText(target));
            return false;
        }
        std::error_code ec;
        // Creates every missing folder up to the target's parent. A folder that already exists is
        // not an error.
        fs::create_directories(target.parent_path(), ec);
        if (ec) {
            logError("training_io: could not create training data directory: ", ec.message());
            return false;
        }

        // Example: target ".../training_data.bin" gives the temporary file
        // ".../training_data.bin.tmp" in the same folder, so both files are always on one volume.
        fs::path tmpName = target.filename();
        tmpName += ".tmp";
        tmp = target.parent_path() / tmpName;

        if (!detector.saveTrainingData(tmp)) {
            logError("training_io: detector.saveTrainingData(tmp) failed for ", pathText(tmp));
            removeQuietly(tmp);
            return false;
        }

        const core::SwapOutcome swap = core::swapIntoPlace(
            tmp, target, core::kProfileSwap, [](const core::SwapOutcome& failed) {
                // Runs once for each failed step, and its flags choose the message. The four cases
                // are a sharing violation about to be retried, a replace failure with no move
                // tried, a failed first-time move when there was no target, and a failed move
                // after the replace.
                if (failed.retrying) {
                    logWarn("training_io: ReplaceFileW sharing violation (attempt ",
                            failed.replaceAttempt, "/", core::kReplaceAttempts, "); retrying in ",
                            core::kReplaceRetryDelay.count(), " ms");
                } else if (!failed.moveTried) {
                    logError("training_io: ReplaceFileW failed (GetLastError=",
                             codeNumber(failed.replaceError), ")");
                } else if (!failed.targetExisted) {
                    logError("training_io: MoveFileExW (fresh) failed (GetLastError=",
                             codeNumber(failed.moveError), ")");
                } else {
                    logError("training_io: MoveFileExW fallback also failed (GetLastError=",
                             codeNumber(failed.moveError), ")");
                }
            });
        if (swap.keptTemporary) {
            // Some replacement failures remove the old file before giving up;
            // the temporary file then holds the only profile there is.
            logError("training_io: kept ", pathText(tmp),
                     " since the previous training data is gone");
        }
        // keptTemporary and a failed swap can both hold at once, and in that case tmp is
        // deliberately left in place.
        if (!swap.done) {
            return false;
        }

        logInfo("training_io: wrote training_data.bin to ", pathText(target));
        return true;
    } catch (const std::exception& e) {
        // Only allocation failures get here; the caller runs on an HTTP thread.
        logError("training_io: could not write ", pathText(target), ": ", e.what());
        // Removes tmp only while the target still exists. If the target is gone, tmp may hold the
        // only profile, so it is kept, as in the keptTemporary case.
        if (!tmp.empty() && existsQuietly(target)) {
            removeQuietly(tmp);
        }
        return false;
    }
}

}  // namespace tavrel::driver
