/*
 * Patches SteamVR's generic headset bindings and writes two files of our own for one controller
 * type, then undoes both on request. patchBindings resolves the config folder, patches the generic
 * file and then writes the controller files. putActionSets builds the three action sets that go
 * both into the generic file and into our own bindings file. Whether a file is ours is read back
 * from its markers on disk by ownershipOf, so repeated runs skip current files and never overwrite
 * foreign ones. The removal either restores the generic file's backup or strips our sets and
 * markers in place, and then deletes our controller files.
 */
#include "driver/bindings_patcher.h"

#include <exception>
#include <system_error>

#include "common/path_text.h"

namespace tavrel::driver {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tavrel::common::pathText;

constexpr const char* kGenericHmdFile = "vrcompositor_bindings_generic_hmd.json";
// Controller type whose two files the patch writes and the removal deletes; both names derive from
// it, e.g. vrcompositor_bindings_lighthouse_hmd.json and lighthouse_hmd_profile.json.
constexpr const char* kControllerType = "lighthouse_hmd";
constexpr const char* kCompositorAppKey = "openvr.component.vrcompositor";
constexpr const char* kHeadSystemInput = "/user/head/input/system";

// Keys of our three action sets under "bindings"; the in-place removal erases exactly these keys,
// so a set that putActionSets adds without a key here would survive it.
constexpr const char* kLaserMouseSet = "/actions/lasermouse";
constexpr const char* kLaserMouseSecondarySet = "/actions/lasermouse_secondary";
constexpr const char* kSystemSet = "/actions/system";

// Appends to the whole file name rather than adding a path element or replacing the extension:
// x.json with ".tavrel_backup" becomes x.json.tavrel_backup.
fs::path withSuffix(const fs::path& path, const char* suffix) {
    fs::path result = path;
    result += suffix;
    return result;
}

// The error_code overload does not throw; an error such as denied access reads as absent.
bool pathExists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

json output(const char* action) {
    return json{{"output", action}};
}

// A single source on the head's system button: `inputs` maps each gesture to an action output, and
// `mode` says how the button is read.
json buttonSource(json inputs, const char* mode) {
    return json::array(
        {json{{"inputs", std::move(inputs)}, {"mode", mode}, {"path", kHeadSystemInput}}});
}

json laserMouseSet() {
    json set = json::object();
    set["poses"] = json::array(
        {json{{"output", "/actions/lasermouse/in/Pointer"}, {"path", "/user/head/pose/raw"}}});
    set["sources"] =
        buttonSource(json{{"click", output("/actions/lasermouse/in/LeftClick")}}, "button");
    return set;
}

json laserMouseSecondarySet() {
    json set = json::object();
    set["poses"] = json::array();
    set["sources"] = buttonSource(
        json{{"click", output("/actions/lasermouse_secondary/in/SwitchLaserHand")}}, "button");
    return set;
}

// The only set using complex_button, with separate outputs for a single and a double press.
json systemSet() {
    json set = json::object();
    set["sources"] = buttonSource(json{{"double", output("/actions/system/in/ToggleRoomView")},
                                       {"single", output("/actions/system/in/ToggleDashboard")}},
                                  "complex_button");
    return set;
}

// Each set is assigned whole, so whatever was under these three keys is replaced and every other
// key under bindings is kept.
void putActionSets(json& bindings) {
    bindings[kLaserMouseSet] = laserMouseSet();
    bindings[kLaserMouseSecondarySet] = laserMouseSecondarySet();
    bindings[kSystemSet] = systemSet();
}

fs::path controllerBindingsPath(const fs::path& configDir, const std::string& controllerType) {
    return configDir / ("vrcompositor_bindings_" + controllerType + ".json");
}

fs::path inputProfilePath(const fs::path& configDir, const std::string& controllerType) {
    return configDir / (controllerType + "_profile.json");
}

// Reads and parses `target` into `doc`; when it cannot, logs
// "Tavrel[<operation>]: failed to parse ..." and returns false.
bool readLogged(const fs::path& target, const char* operation, PatchLogFn log, json& doc) {
    // Any std::exception from reading or parsing is caught, so callers only see the boolean
    // result.
    try {
        doc = readJsonFile(target);
        return true;
    } catch (const std::exception& e) {
        patchLogf(log, "Tavrel[%s]: failed to parse %s: %s\n", operation, pathText(target).c_str(),
                  e.what());
        return false;
    }
}

// Current: carries kCurrentMarkerKey; Legacy: carries only the legacy marker; NotOurs: neither.
enum class Ownership { NotOurs, Legacy, Current };

// Unreadable or not JSON counts as someone else's file.
Ownership ownershipOf(const fs::path& path) {
    try {
        const json existing = readJsonFile(path);
        // Current wins when both markers are present.
        if (hasCurrentMarker(existing)) {
            return Ownership::Current;
        }
        return hasLegacyMarker(existing) ? Ownership::Legacy : Ownership::NotOurs;
    } catch (...) {
        return Ownership::NotOurs;
    }
}

// One controller file: written when absent, rebuilt when only legacy-marked,
// left alone otherwise. False when it is not current afterwards.
bool writeControllerFile(const fs::path& path, const std::string& controllerType,
                         json (*build)(const std::string&), const char* wroteFormat,
                         const PatchLogFn& log) {
    // A missing file is written without any ownership check; a pathExists error also lands here,
    // so such a file gets a write attempt.
    if (!pathExists(path)) {
        if (!writeJsonAtomically(path, build(controllerType), log)) {
            return false;
        }
        patchLogf(log, wroteFormat, pathText(path).c_str(), controllerType.c_str());
        return true;
    }
    // Existing file: its markers decide. NotOurs yields false, so patchBindings reports that our
    // file is not in place.
    switch (ownershipOf(path)) {
        case Ownership::Current:
            patchLogf(log, "Tavrel[patch]: %s already current\n", pathText(path).c_str());
            return true;
        case Ownership::NotOurs:
            patchLogf(log, "Tavrel[patch]: %s exists and is not ours -- leaving alone\n",
                      pathText(path).c_str());
            return false;
        case Ownership::Legacy:
            // Rebuilt, not merged: the old layout is not worth keeping.
            if (!writeJsonAtomically(path, build(controllerType), log)) {
                return false;
            }
            patchLogf(log, "Tavrel[patch]: upgraded %s to current marker\n",
                      pathText(path).c_str());
            return true;
    }
    // Only reached for a value outside the three enumerators.
    return false;
}

}  // namespace

bool patchBindings(PatchLogFn log) {
    const fs::path configDir = resolveSteamVRConfigDir(log);
    // Empty means the folder could not be resolved; nothing more is logged for it here.
    if (configDir.empty()) {
        return false;
    }
    if (!pathExists(configDir)) {
        patchLogf(log, "Tavrel[patch]: SteamVR config dir missing at %s\n",
                  pathText(configDir).c_str());
        return false;
    }
    // Each step runs even after an earlier failure: the call sits left of &&, so it is never
    // short-circuited away.
    bool ok = true;
    ok = patchGenericHmd(configDir, log) && ok;
    ok = writeControllerFiles(configDir, kControllerType, log) && ok;
    return ok;
}

bool patchGenericHmd(const fs::path& configDir, PatchLogFn log) {
    const fs::path target = configDir / kGenericHmdFile;
    if (!pathExists(target)) {
        patchLogf(log, "Tavrel[patch]: generic_hmd bindings missing at %s\n",
                  pathText(target).c_str());
        return false;
    }

    json doc;
    if (!readLogged(target, "patch", log, doc)) {
        return false;
    }

    // Returns before the backup step, so an already patched file is never taken as the original.
    if (hasCurrentMarker(doc)) {
        patchLogf(log, "Tavrel[patch]: generic_hmd bindings already patched\n");
        return true;
    }

    // The backup keeps the file as it was before the first patch that made it;
    // it is what the removal restores, so it is never refreshed. It goes
    // through a temporary file: a partial backup would be kept for good and
    // later restored over SteamVR's file.
    const fs::path backup = withSuffix(target, ".tavrel_backup");
    // A failed backup is only logged and the patch still goes ahead; since no backup exists, the
    // next run tries the copy again.
    if (!pathExists(backup)) {
        std::error_code ec;
        if (copyFileAtomically(target, backup, ec)) {
            patchLogf(log, "Tavrel[patch]: backed up original to %s\n", pathText(backup).c_str());
        } else {
            patchLogf(log, "Tavrel[patch]: backup write failed: %s\n", ec.message().c_str());
        }
    }

    // On a throw the document is unchanged and nothing is written.
    try {
        applyDashboardBindings(doc);
    } catch (const std::exception& e) {
        // An array, string, number or boolean cannot take "bindings".
        patchLogf(log, "Tavrel[patch]: failed to parse %s: %s\n", pathText(target).c_str(),
                  e.what());
        return false;
    }

    // Only now is the file touched; a failed write leaves SteamVR's file as it was, though the
    // backup may already exist.
    if (!writeJsonAtomically(target, doc, log)) {
        return false;
    }
    patchLogf(log, "Tavrel[patch]: patched %s\n", pathText(target).c_str());
    return true;
}

void applyDashboardBindings(json& doc) {
    // operator[] turns null into an object and throws for any other non-object
    // before anything has changed.
    const auto bindings = doc.is_object() ? doc.find("bindings") : doc.end();
    if (!doc.is_object() || bindings == doc.end() || !bindings->is_object()) {
        doc["bindings"] = json::object();
    }
    putActionSets(doc["bindings"]);
    // Erasing an absent key does nothing.
    doc.erase(kLegacyMarkerKey);
    doc[kCurrentMarkerKey] = true;
}

bool writeControllerFiles(const fs::path& configDir, const std::string& controllerType,
                          PatchLogFn log) {
    // Same pattern as patchBindings: the second file is handled even when the first fails.
    bool ok = true;
    ok = writeControllerFile(controllerBindingsPath(configDir, controllerType), controllerType,
                             &makeControllerBindings,
                             "Tavrel[patch]: wrote %s (dashboard+lasermouse for %s)\n", log) &&
         ok;
    ok = writeControllerFile(inputProfilePath(configDir, controllerType), controllerType,
                             &makeInputProfile, "Tavrel[patch]: wrote %s (input profile for %s)\n",
                             log) &&
         ok;
    return ok;
}

json makeControllerBindings(const std::string& controllerType) {
    json doc = json::object();
    // nlohmann::json's default object type keeps keys sorted, so the order of these assignments
    // does not affect the output.
    doc["action_manifest_version"] = 0;
    doc["alias_info"] = json::object();
    doc["app_key"] = kCompositorAppKey;
    doc["bindings"] = json::object();
    putActionSets(doc["bindings"]);
    doc["category"] = "steamvr_input";
    doc["controller_type"] = controllerType;
    doc["description"] = "";
    doc["name"] = "Tavrel HMD dashboard bindings (" + controllerType + ")";
    doc["options"] = json::object();
    doc["simulated_actions"] = json::array();
    doc[kCurrentMarkerKey] = true;
    return doc;
}

json makeInputProfile(const std::string& controllerType) {
    json doc = json::object();
    doc["controller_type"] = controllerType;
    doc["default_bindings"] =
        json::array({json{{"app_key", kCompositorAppKey},
                          {"binding_url", "vrcompositor_bindings_" + controllerType + ".json"}}});
    doc["input_bindingui_mode"] = "hmd";
    json inputSource = json::object();
    inputSource["/input/system"] = json{{"order", 1}, {"type", "button"}};
    inputSource["/pose/raw"] = json{{"type", "pose"}};
    doc["input_source"] = std::move(inputSource);
    doc["jsonid"] = "input_profile";
    doc[kCurrentMarkerKey] = true;
    return doc;
}

bool unpatchBindings(PatchLogFn log) {
    const fs::path configDir = resolveSteamVRConfigDir(log);
    // Unlike patchBindings, an unresolved or missing folder counts as success: there is nothing to
    // undo.
    if (configDir.empty()) {
        patchLogf(log, "Tavrel[unpatch]: could not resolve SteamVR config dir -- nothing to do\n");
        return true;
    }
    if (!pathExists(configDir)) {
        patchLogf(log, "Tavrel[unpatch]: SteamVR config dir missing at %s\n",
                  pathText(configDir).c_str());
        return true;
    }
    return unpatchGenericHmd(configDir, log);
}

bool unpatchGenericHmd(const fs::path& configDir, PatchLogFn log) {
    const fs::path target = configDir / kGenericHmdFile;
    if (!pathExists(target)) {
        patchLogf(log, "Tavrel[unpatch]: target missing at %s (nothing to do)\n",
                  pathText(target).c_str());
        return true;
    }

    const fs::path backup = withSuffix(target, ".tavrel_backup");
    // The backup takes precedence over markers: the target is not read at all on this path.
    if (pathExists(backup)) {
        // Whatever the target holds now is replaced. Through a temporary file
        // and a rename, so SteamVR never reads a half-restored file and a
        // failure leaves the target as it was.
        std::error_code ec;
        if (!copyFileAtomically(backup, target, ec)) {
            patchLogf(log, "Tavrel[unpatch]: restore from %s failed: %s\n",
                      pathText(backup).c_str(), ec.message().c_str());
            return false;
        }
        patchLogf(log, "Tavrel[unpatch]: restored %s from %s\n", pathText(target).c_str(),
                  pathText(backup).c_str());
        // Failures removing the controller files are only logged and leave the result true.
        removeControllerFiles(configDir, kControllerType, log);
        return true;
    }

    json doc;
    if (!readLogged(target, "unpatch", log, doc)) {
        return false;
    }
    // On this path our controller files are left in place as well, since it returns before
    // removeControllerFiles.
    if (!hasCurrentMarker(doc) && !hasLegacyMarker(doc)) {
        patchLogf(log, "Tavrel[unpatch]: %s has no Tavrel marker -- leaving alone\n",
                  pathText(target).c_str());
        return true;
    }

    // A marker means doc is an object.
    const auto bindings = doc.find("bindings");
    // Other sets under bindings remain, as does the bindings object itself even when it ends up
    // empty.
    if (bindings != doc.end() && bindings->is_object()) {
        bindings->erase(kLaserMouseSet);
        bindings->erase(kLaserMouseSecondarySet);
        bindings->erase(kSystemSet);
    }
    doc.erase(kCurrentMarkerKey);
    doc.erase(kLegacyMarkerKey);

    if (!writeJsonAtomically(target, doc, log)) {
        return false;
    }
    patchLogf(log, "Tavrel[unpatch]: erased Tavrel markers + bindings in %s\n",
              pathText(target).c_str());
    removeControllerFiles(configDir, kControllerType, log);
    return true;
}

void removeControllerFiles(const fs::path& configDir, const std::string& controllerType,
                           PatchLogFn log) {
    // An unreadable file counts as NotOurs, so it is left in place.
    for (const fs::path& path : {controllerBindingsPath(configDir, controllerType),
                                 inputProfilePath(configDir, controllerType)}) {
        if (!pathExists(path)) {
            continue;
        }
        if (ownershipOf(path) == Ownership::NotOurs) {
            patchLogf(log, "Tavrel[unpatch]: %s is not ours -- leaving alone\n",
                      pathText(path).c_str());
            continue;
        }
        std::error_code ec;
        // Failure is reported through ec rather than thrown; a file that vanished after the check
        // gives no error and is logged as removed.
        fs::remove(path, ec);
        if (ec) {
            patchLogf(log, "Tavrel[unpatch]: failed to remove %s: %s\n", pathText(path).c_str(),
                      ec.message().c_str());
        } else {
            patchLogf(log, "Tavrel[unpatch]: removed %s\n", pathText(path).c_str());
        }
    }
}

}  // namespace tavrel::driver
