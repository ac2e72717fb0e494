// What the bindings patch and its removal share: the log callback and its
// formatter, the lookup of the SteamVR runtime's configuration folder, the
// atomic writers for the files we put there, and the markers by which we
// recognise documents we wrote or patched.
//
// Everything here is a stateless free function; the SteamVR files are the
// only state. All of it runs on the caller's thread and takes no locks.
#pragma once

#include "driver/printf_format.h"

#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

namespace tavrel::driver {

// Receives one finished message line (ending in "\n"). May be empty: then the
// patcher logs nothing and otherwise works the same.
using PatchLogFn = std::function<void(const char*)>;

// Set to true in every document we write; the only marker we ever write.
inline constexpr const char* kCurrentMarkerKey = "tavrel_patched_v2";
// Written by the earlier patcher; only ever tested for and removed.
inline constexpr const char* kLegacyMarkerKey = "tavrel_patched_v1";

// Formats printf-style into 1024 bytes (longer text is cut to its first 1023
// characters) and hands the result to `log` once. Does nothing, not even the
// formatting, when `log` is empty.
void patchLogf(const PatchLogFn& log, const char* format, ...) TAVREL_PRINTF_LIKE(2, 3);

// The SteamVR configuration folder: the first "runtime" entry of
// %LOCALAPPDATA%/openvr/openvrpaths.vrpath, then "resources"/"config". Whether
// the folder exists is not checked. An empty path on every failure, after a
// "Tavrel[patch]: " message saying why. A runtime entry that is not an
// absolute path (or holds a NUL) is refused: it would point our writes at a
// folder relative to wherever the host process happens to run.
std::filesystem::path resolveSteamVRConfigDir(PatchLogFn log);

// Writes `doc` (4-space indent, keys sorted, no final line feed) to
// target + ".tavrel_tmp", then renames that onto `target`, so a reader sees
// the old or the new document, never a partial one. True when `target` now
// holds the document; on false a message has been logged, the temporary file
// removed and `target` left as it was.
bool writeJsonAtomically(const std::filesystem::path& target, const nlohmann::json& doc,
                         PatchLogFn log);

// True exactly when `doc` is an object whose member named by the marker key is
// the boolean true. Never throws, logs nothing.
bool hasCurrentMarker(const nlohmann::json& doc);
bool hasLegacyMarker(const nlohmann::json& doc);

// Reads a JSON file the way SteamVR's files are read everywhere in the
// patcher: text mode, the first complete value (trailing text ignored, a
// leading UTF-8 BOM skipped). A file that cannot be opened or read is a parse
// error. A document nested deeper than 512 levels is refused with
// std::runtime_error (no binding file is, and writing one back would exhaust
// the stack). Throws what the JSON library throws.
nlohmann::json readJsonFile(const std::filesystem::path& path);

// Byte copy of `from` onto `to` through to + ".tavrel_tmp" and a rename, so a
// failure part-way (a full disk) never leaves a partial `to` behind and an
// existing `to` is replaced in one step. On failure the temporary file is
// removed, `to` is as it was and `ec` tells why. Logs nothing.
bool copyFileAtomically(const std::filesystem::path& from, const std::filesystem::path& to,
                        std::error_code& ec);

}  // namespace tavrel::driver
