// The bindings patcher's inputs as they may be found on disk: the OpenVR paths
// file, SteamVR's generic-headset bindings and (optionally) a file already in
// the place of our controller bindings. Patch, patch again, unpatch, and the
// unpatch in place without a backup: every file written is a complete JSON
// document, no temporary file stays behind, the backup is the original byte for
// byte, a second patch writes nothing, and a restore gives the original back.
//
// Input: the paths file, "\n====\n", the generic file[, "\n====\n", the
// controller bindings file]. "@RUNTIME@" in the paths file stands for this
// process's runtime folder; without a separator the whole input is the
// generic file. The full patch and unpatch (which follow the paths file) run
// only when the paths file leads to that folder, so no input writes anywhere
// else; otherwise the folder's operations are called on it directly.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver/bindings_patcher.h"
#include "driver/steamvr_files.h"
#include "fuzz/fuzz_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tavrel::driver::PatchLogFn;
using tavrel::fuzzing::FuzzEnv;

constexpr std::string_view kSeparator = "\n====\n";
constexpr std::string_view kRuntimePlaceholder = "@RUNTIME@";
constexpr const char* kGenericName = "vrcompositor_bindings_generic_hmd.json";
constexpr const char* kBackupName = "vrcompositor_bindings_generic_hmd.json.tavrel_backup";
constexpr const char* kControllerName = "vrcompositor_bindings_lighthouse_hmd.json";
constexpr const char* kProfileName = "lighthouse_hmd_profile.json";
constexpr const char* kOurSets[] = {"/actions/lasermouse", "/actions/lasermouse_secondary",
                                    "/actions/system"};

using Snapshot = std::map<std::string, std::string>;

struct Layout {
    fs::path runtime;
    fs::path configDir;
    fs::path pathsFile;
};

const Layout& layout() {
    static const Layout l = [] {
        const FuzzEnv& env = FuzzEnv::init();
        Layout made;
        made.runtime = env.root() / "runtime";
        made.configDir = made.runtime / "resources" / "config";
        made.pathsFile = env.localAppData() / "openvr" / "openvrpaths.vrpath";
        return made;
    }();
    return l;
}

// Every message line is finished and fits the formatter's buffer.
const PatchLogFn& patchLog() {
    static const PatchLogFn log = [](const char* line) {
        FUZZ_CHECK(line != nullptr);
        const std::size_t n = std::strlen(line);
        FUZZ_CHECK(n > 0 && n < 1024);
    };
    return log;
}

std::vector<std::string_view> splitInput(std::string_view input) {
    std::vector<std::string_view> parts;
    while (parts.size() < 2) {
        const std::size_t at = input.find(kSeparator);
        if (at == std::string_view::npos) {
            break;
        }
        parts.push_back(input.substr(0, at));
        input.remove_prefix(at + kSeparator.size());
    }
    parts.push_back(input);
    return parts;
}

std::string withRuntime(std::string_view pathsFile, const std::string& runtime) {
    std::string out;
    for (;;) {
        const std::size_t at = pathsFile.find(kRuntimePlaceholder);
        out.append(pathsFile.substr(0, at));
        if (at == std::string_view::npos) {
            return out;
        }
        out.append(runtime);
        pathsFile.remove_prefix(at + kRuntimePlaceholder.size());
    }
}

Snapshot snapshot(const fs::path& dir) {
    Snapshot files;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        // Nothing we leave behind is temporary.
        FUZZ_CHECK(!name.ends_with(".tavrel_tmp"));
        const auto bytes = tavrel::fuzzing::readBytes(entry.path());
        FUZZ_CHECK(bytes.has_value());
        files.emplace(name, *bytes);
    }
    return files;
}

std::optional<json> strictDocument(const std::string& bytes) {
    json doc = json::parse(bytes, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
    if (doc.is_discarded()) {
        return std::nullopt;
    }
    return doc;
}

// Whatever changed between two snapshots was written by the patcher: a
// complete JSON document, or a byte copy of the original generic file (the
// backup, or the generic file restored from it).
void checkWrites(const Snapshot& before, const Snapshot& after, const std::string& original) {
    for (const auto& [name, bytes] : after) {
        const auto old = before.find(name);
        if (old != before.end() && old->second == bytes) {
            continue;
        }
        if (name == kBackupName) {
            FUZZ_CHECK(bytes == original);
            continue;
        }
        if (name == kGenericName && bytes == original) {
            continue;
        }
        FUZZ_CHECK(strictDocument(bytes).has_value());
    }
}

// The generic file as the patcher reads it, or nothing when it refuses it.
std::optional<json> patcherReading(const fs::path& path) {
    try {
        return tavrel::driver::readJsonFile(path);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<json> fileDocument(const Snapshot& files, const char* name) {
    const auto it = files.find(name);
    if (it == files.end()) {
        return std::nullopt;
    }
    return strictDocument(it->second);
}

enum class Ownership { Absent, NotOurs, Legacy, Current };

Ownership ownership(const fs::path& path) {
    if (!tavrel::fuzzing::exists(path)) {
        return Ownership::Absent;
    }
    const std::optional<json> doc = patcherReading(path);
    if (doc && tavrel::driver::hasCurrentMarker(*doc)) {
        return Ownership::Current;
    }
    return doc && tavrel::driver::hasLegacyMarker(*doc) ? Ownership::Legacy : Ownership::NotOurs;
}

bool hasOurSets(const json& doc) {
    const auto bindings = doc.find("bindings");
    if (bindings == doc.end() || !bindings->is_object()) {
        return false;
    }
    for (const char* set : kOurSets) {
        if (!bindings->contains(set)) {
            return false;
        }
    }
    return true;
}

void writeInputs(const Layout& l, const std::vector<std::string_view>& parts) {
    tavrel::fuzzing::resetDirectory(l.pathsFile.parent_path());
    tavrel::fuzzing::resetDirectory(l.configDir);
    const std::string_view paths =
        parts.size() > 1 ? parts[0] : std::string_view(R"({"runtime":["@RUNTIME@"]})");
    tavrel::fuzzing::writeBytes(l.pathsFile, withRuntime(paths, l.runtime.string()));
    tavrel::fuzzing::writeBytes(l.configDir / kGenericName, parts.size() > 1 ? parts[1] : parts[0]);
    if (parts.size() > 2) {
        tavrel::fuzzing::writeBytes(l.configDir / kControllerName, parts[2]);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzEnv::init();
    layout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace td = tavrel::driver;
    const Layout& l = layout();
    const PatchLogFn& log = patchLog();
    const std::vector<std::string_view> parts =
        splitInput(std::string_view(reinterpret_cast<const char*>(data), size));
    writeInputs(l, parts);
    const fs::path generic = l.configDir / kGenericName;
    const Snapshot initial = snapshot(l.configDir);
    const std::string original = initial.at(kGenericName);
    const std::optional<json> originalDoc = patcherReading(generic);
    const Ownership controllerBefore = ownership(l.configDir / kControllerName);

    // The paths file: either refused, or a runtime's config folder.
    const fs::path resolved = td::resolveSteamVRConfigDir(log);
    const bool followsPaths = !resolved.empty() && resolved.lexically_normal() == l.configDir;
    if (resolved.empty()) {
        FUZZ_CHECK(!td::patchBindings(log));
        FUZZ_CHECK(td::unpatchBindings(log));
        FUZZ_CHECK(snapshot(l.configDir) == initial);
    } else {
        FUZZ_CHECK(resolved.is_absolute());
        FUZZ_CHECK(resolved.filename() == "config" &&
                   resolved.parent_path().filename() == "resources");
    }
    const auto patch = [&] {
        if (followsPaths) {
            return td::patchBindings(log);
        }
        // Both halves run, as in the full patch.
        const bool genericDone = td::patchGenericHmd(l.configDir, log);
        const bool controllerDone = td::writeControllerFiles(l.configDir, "lighthouse_hmd", log);
        return genericDone && controllerDone;
    };
    const auto unpatch = [&] {
        return followsPaths ? td::unpatchBindings(log) : td::unpatchGenericHmd(l.configDir, log);
    };

    // Patch.
    const bool patched = patch();
    const Snapshot afterPatch = snapshot(l.configDir);
    checkWrites(initial, afterPatch, original);
    const std::optional<json> patchedDoc = fileDocument(afterPatch, kGenericName);
    const bool genericPatchable =
        originalDoc && (originalDoc->is_object() || originalDoc->is_null());
    if (genericPatchable && !td::hasCurrentMarker(*originalDoc)) {
        json expected = *originalDoc;
        td::applyDashboardBindings(expected);
        FUZZ_CHECK(patchedDoc && *patchedDoc == expected);
        FUZZ_CHECK(afterPatch.count(kBackupName) == 1);
    } else {
        FUZZ_CHECK(afterPatch.at(kGenericName) == original);
    }
    FUZZ_CHECK(*fileDocument(afterPatch, kProfileName) == td::makeInputProfile("lighthouse_hmd"));
    switch (controllerBefore) {
        case Ownership::Absent:
        case Ownership::Legacy:
            FUZZ_CHECK(*fileDocument(afterPatch, kControllerName) ==
                       td::makeControllerBindings("lighthouse_hmd"));
            break;
        case Ownership::Current:
            FUZZ_CHECK(afterPatch.at(kControllerName) == initial.at(kControllerName));
            break;
        case Ownership::NotOurs:
            FUZZ_CHECK(afterPatch.at(kControllerName) == initial.at(kControllerName));
            FUZZ_CHECK(!patched);
            break;
    }

    // A second patch writes nothing.
    (void)patch();
    FUZZ_CHECK(snapshot(l.configDir) == afterPatch);

    // Unpatch: the backup, when there is one, brings the original back.
    FUZZ_CHECK(unpatch() || afterPatch.count(kBackupName) == 0);
    const Snapshot afterUnpatch = snapshot(l.configDir);
    checkWrites(afterPatch, afterUnpatch, original);
    if (afterPatch.count(kBackupName) == 1) {
        FUZZ_CHECK(afterUnpatch.at(kGenericName) == original);
        FUZZ_CHECK(afterUnpatch.count(kProfileName) == 0);
        FUZZ_CHECK(afterUnpatch.count(kControllerName) ==
                   (controllerBefore == Ownership::NotOurs ? 1u : 0u));
    }

    // Unpatch in place: the patched file without its backup loses our sets and
    // markers and keeps everything else.
    if (!patchedDoc || !td::hasCurrentMarker(*patchedDoc)) {
        return 0;
    }
    tavrel::fuzzing::writeBytes(generic, afterPatch.at(kGenericName));
    std::error_code ec;
    fs::remove(l.configDir / kBackupName, ec);
    (void)td::writeControllerFiles(l.configDir, "lighthouse_hmd", log);
    const Snapshot beforeInPlace = snapshot(l.configDir);
    FUZZ_CHECK(td::unpatchGenericHmd(l.configDir, log));
    const Snapshot afterInPlace = snapshot(l.configDir);
    checkWrites(beforeInPlace, afterInPlace, original);
    const std::optional<json> cleaned = fileDocument(afterInPlace, kGenericName);
    FUZZ_CHECK(cleaned.has_value());
    json expected = *patchedDoc;
    if (const auto bindings = expected.find("bindings");
        bindings != expected.end() && bindings->is_object()) {
        for (const char* set : kOurSets) {
            bindings->erase(set);
        }
    }
    expected.erase(td::kCurrentMarkerKey);
    expected.erase(td::kLegacyMarkerKey);
    FUZZ_CHECK(*cleaned == expected);
    FUZZ_CHECK(!hasOurSets(*cleaned));
    FUZZ_CHECK(afterInPlace.count(kProfileName) == 0);
    return 0;
}
