// Binds the headset's system button (/user/head/input/system) to SteamVR's
// compositor: a single press toggles the dashboard, a double press the room
// view, a click is the laser mouse's left click and laser-hand switch.
//
// The patch edits SteamVR's own vrcompositor_bindings_generic_hmd.json in the
// runtime's configuration folder (after one byte copy of the untouched file,
// "<file>.tavrel_backup", made once and never refreshed) and writes our own
// bindings and input profile for a controller type. Everything we write
// carries kCurrentMarkerKey, so running the patch again writes nothing.
// The removal undoes it: restore from the backup, or take our sets and markers
// out in place, then delete our own files where they carry a marker.
//
// Nothing here throws (except applyDashboardBindings, see there) and nothing
// keeps state; every call looks the folder up afresh.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "driver/steamvr_files.h"

namespace tavrel::driver {

// The whole patch, run once by the driver at start. True when the generic file
// is patched (or already was) and both controller files for "lighthouse_hmd"
// are current. The controller files are handled even when the generic file
// could not be.
bool patchBindings(PatchLogFn log);

// Patches configDir/vrcompositor_bindings_generic_hmd.json unless it already
// carries the current marker; makes the backup first if there is none yet.
bool patchGenericHmd(const std::filesystem::path& configDir, PatchLogFn log);

// Puts our three action sets under "bindings" (replacing whatever was under
// those keys; a "bindings" that is not an object is replaced by one), drops the
// legacy marker and sets the current one. A null document becomes an object.
// Throws nlohmann::json::type_error for a document that is neither an object
// nor null; the document is then unchanged.
void applyDashboardBindings(nlohmann::json& doc);

// Writes "vrcompositor_bindings_<type>.json" and "<type>_profile.json" in
// configDir when absent or carrying only the legacy marker; leaves current
// ones alone. A file there that is not ours is left alone and makes the result
// false, as does a failed write.
bool writeControllerFiles(const std::filesystem::path& configDir, const std::string& controllerType,
                          PatchLogFn log);

// Fresh documents for the controller type; read nothing, log nothing.
nlohmann::json makeControllerBindings(const std::string& controllerType);
nlohmann::json makeInputProfile(const std::string& controllerType);

// Undoes the patch. "Nothing to do" counts as success; false only when a
// restore, a read or a write of the generic file failed.
bool unpatchBindings(PatchLogFn log);

// Restores the generic file from its backup (kept afterwards) or, without one,
// removes our sets and both markers from it in place; then removes our
// controller files for "lighthouse_hmd". An unmarked generic file is left alone.
bool unpatchGenericHmd(const std::filesystem::path& configDir, PatchLogFn log);

// Deletes our bindings and profile files for the controller type where they
// carry either marker; failures are only logged.
void removeControllerFiles(const std::filesystem::path& configDir,
                           const std::string& controllerType, PatchLogFn log);

}  // namespace tavrel::driver
