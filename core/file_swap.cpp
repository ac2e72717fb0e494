/*
 * Carries out swapIntoPlace in one pass. It looks for the target, then tries ReplaceFileW,
 * retrying on sharing violations. It then either stops or falls back to MoveFileExW as the rules
 * say, and only after that deletes or keeps the temporary. The observer is told of each failure as
 * it happens.
 */
#include "core/file_swap.h"

#include <string>
#include <system_error>
#include <thread>

#include "common/path_text.h"

namespace tavrel::core {
namespace {

namespace fs = std::filesystem;

constexpr DWORD kMoveFlags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;

// An error asking after the target counts as no target.
bool existsQuietly(const fs::path& path) {
    std::error_code ec;
    const bool exists = fs::exists(path, ec);
    return exists && !ec;
}

bool mayHaveMovedTargetAway(DWORD replaceError) {
    return replaceError == ERROR_UNABLE_TO_MOVE_REPLACEMENT ||
           replaceError == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2;
}

}  // namespace

SwapOutcome swapIntoPlace(const fs::path& tmp, const fs::path& target, const SwapRules& rules,
                          const SwapFailureObserver& onFailure) {
    SwapOutcome out;
    const std::wstring wideTmp = common::widePath(tmp);
    const std::wstring wideTarget = common::widePath(target);
    const auto deleteTemporary = [&] { DeleteFileW(wideTmp.c_str()); };

    // When the target cannot be looked up, the move is tried directly; MOVEFILE_REPLACE_EXISTING
    // still lets it overwrite a target that was there.
    out.targetExisted = existsQuietly(target);
    if (out.targetExisted) {
        // With three sharing violations in a row, attempts 1 and 2 set retrying and pause 50 ms
        // each; attempt 3 clears it and leaves the loop.
        for (int attempt = 1;; ++attempt) {
            if (ReplaceFileW(wideTarget.c_str(), wideTmp.c_str(), nullptr, rules.replaceFlags,
                             nullptr, nullptr)) {
                out.done = true;
                return out;
            }
            out.replaceFailed = true;
            out.replaceError = GetLastError();
            out.replaceAttempt = attempt;
            out.retrying =
                out.replaceError == ERROR_SHARING_VIOLATION && attempt < kReplaceAttempts;
            onFailure(out);
            if (!out.retrying) {
                break;
            }
            std::this_thread::sleep_for(kReplaceRetryDelay);
        }
        // Under the settings rules the move runs only after the two may-be-gone errors; under
        // AlwaysMove it follows every failure.
        if (rules.fallback == ReplaceFallback::MoveOnlyWhenTargetMayBeGone &&
            !mayHaveMovedTargetAway(out.replaceError)) {
            deleteTemporary();
            return out;
        }
    }

    out.moveTried = true;
    if (MoveFileExW(wideTmp.c_str(), wideTarget.c_str(), kMoveFlags)) {
        out.done = true;
        return out;
    }
    out.moveError = GetLastError();
    onFailure(out);
    if (!out.targetExisted) {
        deleteTemporary();
        return out;
    }
    out.keptTemporary =
        rules.fallback == ReplaceFallback::MoveOnlyWhenTargetMayBeGone || !existsQuietly(target);
    if (!out.keptTemporary) {
        deleteTemporary();
    }
    return out;
}

}  // namespace tavrel::core
