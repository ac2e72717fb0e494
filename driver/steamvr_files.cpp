#include "driver/steamvr_files.h"

#include <cstdarg>
#include <cstdio>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>
#include <system_error>

#include <windows.h>

#include "common/path_text.h"

namespace tavrel::driver {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tavrel::common::pathText;

// LOCALAPPDATA must fit in MAX_PATH characters with its terminating NUL.
constexpr DWORD kLocalAppDataCapacity = 260;

// Real binding files are a handful of levels deep. Writing a document back out
// recurses once per level, so a corrupt file nested thousands deep would
// overflow the host's driver-thread stack; such a file is treated as unreadable.
constexpr std::size_t kMaxJsonDepth = 512;

bool nestedDeeperThan(const json& doc, std::size_t limit) {
    std::vector<std::pair<const json*, std::size_t>> pending{{&doc, 1}};
    while (!pending.empty()) {
        const auto [value, depth] = pending.back();
        pending.pop_back();
        if (!value->is_structured()) {
            continue;
        }
        if (depth > limit) {
            return true;
        }
        for (const json& child : *value) {
            pending.emplace_back(&child, depth + 1);
        }
    }
    return false;
}

bool hasTrueMember(const json& doc, const char* key) {
    if (!doc.is_object()) {
        return false;
    }
    const auto it = doc.find(key);
    return it != doc.end() && it->is_boolean() && it->get<bool>();
}

fs::path withSuffix(const fs::path& path, const char* suffix) {
    fs::path result = path;
    result += suffix;
    return result;
}

}  // namespace

void patchLogf(const PatchLogFn& log, const char* format, ...) {
    if (!log) {
        return;
    }
    char buffer[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    log(buffer);
}

fs::path resolveSteamVRConfigDir(PatchLogFn log) {
    WCHAR localAppDataW[kLocalAppDataCapacity];
    const DWORD length =
        GetEnvironmentVariableW(L"LOCALAPPDATA", localAppDataW, kLocalAppDataCapacity);
    // 0: unset or empty; >= capacity: the size it would need, i.e. too long.
    if (length == 0 || length >= kLocalAppDataCapacity) {
        patchLogf(log,
                  "Tavrel[patch]: LOCALAPPDATA not set or too long; cannot resolve SteamVR "
                  "path\n");
        return {};
    }

    const fs::path pathsFile =
        tavrel::common::pathFromWide(std::wstring_view(localAppDataW, length)) / "openvr" /
        "openvrpaths.vrpath";
    std::error_code ec;
    if (!fs::exists(pathsFile, ec)) {
        patchLogf(log, "Tavrel[patch]: openvrpaths.vrpath not found at %s\n",
                  pathText(pathsFile).c_str());
        return {};
    }

    try {
        const json j = readJsonFile(pathsFile);
        const auto runtime = j.is_object() ? j.find("runtime") : j.end();
        if (!j.is_object() || runtime == j.end() || !runtime->is_array() || runtime->empty()) {
            patchLogf(log, "Tavrel[patch]: openvrpaths.vrpath has no runtime entries\n");
            return {};
        }
        const std::string entry = runtime->at(0).get<std::string>();
        const fs::path runtimeDir(std::u8string(entry.begin(), entry.end()));
        // SteamVR always records absolute folders. Anything else would resolve
        // against the host's current directory, and an embedded NUL would make
        // the system calls see a shorter, different path than the one we built.
        if (entry.find('\0') != std::string::npos || !runtimeDir.is_absolute()) {
            patchLogf(log,
                      "Tavrel[patch]: openvrpaths.vrpath runtime entry is not an absolute "
                      "path: %s\n",
                      entry.c_str());
            return {};
        }
        return runtimeDir / "resources" / "config";
    } catch (const std::exception& e) {
        patchLogf(log, "Tavrel[patch]: failed to parse openvrpaths.vrpath: %s\n", e.what());
        return {};
    }
}

bool writeJsonAtomically(const fs::path& target, const json& doc, PatchLogFn log) {
    const fs::path tmp = withSuffix(target, ".tavrel_tmp");
    std::error_code ignored;
    try {
        std::ofstream out(tmp, std::ios::out | std::ios::binary | std::ios::trunc);
        // Throws at once when the open failed.
        out.exceptions(std::ios::failbit | std::ios::badbit);
        out << doc.dump(4, ' ', false, json::error_handler_t::strict);
        out.close();
    } catch (const std::exception& e) {
        patchLogf(log, "Tavrel[patch]: tmp write failed for %s: %s\n", pathText(target).c_str(),
                  e.what());
        fs::remove(tmp, ignored);
        return false;
    }

    std::error_code ec;
    fs::rename(tmp, target, ec);
    if (ec) {
        patchLogf(log, "Tavrel[patch]: rename to %s failed: %s\n", pathText(target).c_str(),
                  ec.message().c_str());
        fs::remove(tmp, ignored);
        return false;
    }
    return true;
}

bool hasCurrentMarker(const json& doc) {
    return hasTrueMember(doc, kCurrentMarkerKey);
}

bool hasLegacyMarker(const json& doc) {
    return hasTrueMember(doc, kLegacyMarkerKey);
}

json readJsonFile(const fs::path& path) {
    json doc;
    std::ifstream in(path);
    in >> doc;
    if (nestedDeeperThan(doc, kMaxJsonDepth)) {
        throw std::runtime_error("JSON nested deeper than " + std::to_string(kMaxJsonDepth) +
                                 " levels");
    }
    return doc;
}

bool copyFileAtomically(const fs::path& from, const fs::path& to, std::error_code& ec) {
    const fs::path tmp = withSuffix(to, ".tavrel_tmp");
    std::error_code ignored;
    // A stale temporary file from an interrupted run is simply replaced.
    if (!fs::copy_file(from, tmp, fs::copy_options::overwrite_existing, ec)) {
        if (!ec) {
            ec = std::make_error_code(std::errc::io_error);
        }
        fs::remove(tmp, ignored);
        return false;
    }
    fs::rename(tmp, to, ec);
    if (ec) {
        fs::remove(tmp, ignored);
        return false;
    }
    return true;
}

}  // namespace tavrel::driver
