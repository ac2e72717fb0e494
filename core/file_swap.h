// The last step of an atomic file write: a temporary file that already holds
// the new content takes its target's place, by ReplaceFileW over an existing
// target or MoveFileExW onto a new one. The settings store (config.json) and
// the training-profile writer (training_data.bin) both end their writes here;
// they write their temporaries and log the outcome their own way.
//
// No state and no lock: the caller keeps one target to one writer at a time.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

#include <windows.h>

namespace tavrel::core {

// What follows a failed ReplaceFileW over an existing target.
enum class ReplaceFallback {
    // Stop, except after ERROR_UNABLE_TO_MOVE_REPLACEMENT(_2): those say the
    // old file may already have been moved away, so the temporary is moved
    // into place instead and kept when that fails too, whatever stands at the
    // target name then. After any other error the old file is still there and
    // the temporary is deleted.
    MoveOnlyWhenTargetMayBeGone,
    // Move the temporary over the target whatever the error. When that fails
    // too, the temporary is deleted while a target is still there and kept
    // when the target is gone.
    AlwaysMove,
};

struct SwapRules {
    // The flags of the ReplaceFileW call.
    DWORD replaceFlags;
    ReplaceFallback fallback;
};

// A replacement refused with ERROR_SHARING_VIOLATION is tried again, up to
// this many attempts in all, after a pause: another program that reads the
// target without sharing delete (an editor, a backup tool, a virus scanner)
// blocks ReplaceFileW only while it holds the file, which is mostly a moment.
inline constexpr int kReplaceAttempts = 3;
inline constexpr std::chrono::milliseconds kReplaceRetryDelay{50};

// Why the two writers differ:
//
// A settings save answers a caller who still holds the values and is told of
// a failure; when the replacement failed with the old file still in place,
// that file is left exactly as it was and the next save tries again. Only a
// replacement that may have lost the old file is followed by a move, and the
// temporary, the one sure copy of the new settings, is then never deleted.
// The temporary was flushed through its own handle before the swap, so the
// replacement needs no write-through.
inline constexpr SwapRules kSettingsSwap{REPLACEFILE_IGNORE_MERGE_ERRORS,
                                         ReplaceFallback::MoveOnlyWhenTargetMayBeGone};
// A profile is the end of a training session whose samples are gone once it
// is saved, so any way of getting it into place is tried before giving up.
// The detector writes it through a stream that cannot flush to the disk, so
// the replacement asks for write-through.
inline constexpr SwapRules kProfileSwap{REPLACEFILE_WRITE_THROUGH | REPLACEFILE_IGNORE_MERGE_ERRORS,
                                        ReplaceFallback::AlwaysMove};

// What swapIntoPlace did, for the caller's log.
struct SwapOutcome {
    // The target now holds the temporary's content.
    bool done = false;
    // The target existed, so ReplaceFileW was tried first.
    bool targetExisted = false;
    // ReplaceFileW failed, with `replaceError`, at attempt `replaceAttempt`
    // (from 1). `retrying`: the failure was a sharing violation and another
    // attempt follows after kReplaceRetryDelay.
    bool replaceFailed = false;
    DWORD replaceError = 0;
    int replaceAttempt = 0;
    bool retrying = false;
    // MoveFileExW (onto a new target, or after a failed replacement) was
    // tried; when it failed, with `moveError`.
    bool moveTried = false;
    DWORD moveError = 0;
    // The swap failed and the temporary was left in place.
    bool keptTemporary = false;
};

// Told of each failed ReplaceFileW or MoveFileExW as soon as it fails (with
// the outcome so far: moveTried tells which call it was, retrying whether the
// replacement is tried again), before anything is deleted or looked at
// again, so that the writer's log lines stand in step with what happens to
// the files.
using SwapFailureObserver = std::function<void(const SwapOutcome&)>;

// Puts `tmp` in the place of `target` under `rules`. The move is
// MoveFileExW with MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH. On
// failure the temporary is deleted (errors ignored) unless the rules keep it.
// Throws only what allocation or the observer throws.
SwapOutcome swapIntoPlace(const std::filesystem::path& tmp, const std::filesystem::path& target,
                          const SwapRules& rules, const SwapFailureObserver& onFailure);

}  // namespace tavrel::core
