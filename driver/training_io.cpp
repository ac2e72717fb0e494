#include "driver/training_io.h"

#include <exception>
#include <string>
#include <system_error>

#include <windows.h>

#include "common/logger.h"
#include "common/path_text.h"
#include "core/config_store.h"

namespace tavrel::driver {

namespace fs = std::filesystem;

using common::logError;
using common::logInfo;
using common::pathText;
using common::widePath;

namespace {

constexpr DWORD kReplaceFlags = REPLACEFILE_WRITE_THROUGH | REPLACEFILE_IGNORE_MERGE_ERRORS;
constexpr DWORD kMoveFlags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;

void removeQuietly(const fs::path& path) {
    std::error_code remEc;
    fs::remove(path, remEc);
}

bool existsQuietly(const fs::path& path) {
    std::error_code ec;
    const bool exists = fs::exists(path, ec);
    return exists && !ec;
}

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
        fs::create_directories(target.parent_path(), ec);
        if (ec) {
            logError("training_io: could not create training data directory: ", ec.message());
            return false;
        }

        fs::path tmpName = target.filename();
        tmpName += ".tmp";
        tmp = target.parent_path() / tmpName;

        if (!detector.saveTrainingData(tmp)) {
            logError("training_io: detector.saveTrainingData(tmp) failed for ", pathText(tmp));
            removeQuietly(tmp);
            return false;
        }

        const std::wstring wideTarget = widePath(target);
        const std::wstring wideTmp = widePath(tmp);
        if (existsQuietly(target)) {
            if (!ReplaceFileW(wideTarget.c_str(), wideTmp.c_str(), nullptr, kReplaceFlags, nullptr,
                              nullptr)) {
                const DWORD err = GetLastError();
                logError("training_io: ReplaceFileW failed (GetLastError=", codeNumber(err), ")");
                if (!MoveFileExW(wideTmp.c_str(), wideTarget.c_str(), kMoveFlags)) {
                    const DWORD err2 = GetLastError();
                    logError("training_io: MoveFileExW fallback also failed (GetLastError=",
                             codeNumber(err2), ")");
                    if (existsQuietly(target)) {
                        removeQuietly(tmp);
                    } else {
                        // Some replacement failures remove the old file
                        // before giving up; the temporary file then holds the
                        // only profile there is.
                        logError("training_io: kept ", pathText(tmp),
                                 " since the previous training data is gone");
                    }
                    return false;
                }
            }
        } else if (!MoveFileExW(wideTmp.c_str(), wideTarget.c_str(), kMoveFlags)) {
            const DWORD err = GetLastError();
            logError("training_io: MoveFileExW (fresh) failed (GetLastError=", codeNumber(err),
                     ")");
            removeQuietly(tmp);
            return false;
        }

        logInfo("training_io: wrote training_data.bin to ", pathText(target));
        return true;
    } catch (const std::exception& e) {
        // Only allocation failures get here; the caller runs on an HTTP thread.
        logError("training_io: could not write ", pathText(target), ": ", e.what());
        if (!tmp.empty() && existsQuietly(target)) {
            removeQuietly(tmp);
        }
        return false;
    }
}

}  // namespace tavrel::driver
