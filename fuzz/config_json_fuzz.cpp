// config.json as it may be found on disk: whatever the bytes, the load gives a
// usable record; a readable document's record survives a save and a second
// load unchanged, and the saved file is the strict 4-space document; an
// unreadable file is moved aside byte for byte and the defaults stay.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_config.h"
#include "core/config_store.h"
#include "fuzz/fuzz_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tavrel::core::AppConfig;
using tavrel::fuzzing::FuzzEnv;

bool sameRecord(const AppConfig& a, const AppConfig& b) {
    return a.version == b.version && a.audio.deviceNamePattern == b.audio.deviceNamePattern &&
           a.audio.deviceId == b.audio.deviceId && a.audio.bufferSizeMs == b.audio.bufferSizeMs &&
           std::bit_cast<std::uint32_t>(a.detection.sensitivity) ==
               std::bit_cast<std::uint32_t>(b.detection.sensitivity) &&
           a.detection.minDurationMs == b.detection.minDurationMs &&
           a.detection.cooldownMs == b.detection.cooldownMs &&
           a.detection.fftSize == b.detection.fftSize &&
           a.steamvr.dashboardClickEnabled == b.steamvr.dashboardClickEnabled &&
           a.steamvr.customActionBinding == b.steamvr.customActionBinding &&
           a.training.dataFile == b.training.dataFile &&
           a.training.lastTrainedTimestamp == b.training.lastTrainedTimestamp &&
           a.shownTrayNotification == b.shownTrayNotification;
}

std::vector<fs::path> backupsIn(const fs::path& dir) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().filename().string().starts_with("config.json.corrupted.")) {
            found.push_back(entry.path());
        }
    }
    return found;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzEnv::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const FuzzEnv& env = FuzzEnv::init();
    const fs::path dir = env.userDir();
    const fs::path file = dir / "config.json";
    tavrel::fuzzing::resetDirectory(dir);
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    tavrel::fuzzing::writeBytes(file, bytes);

    AppConfig loaded;
    FUZZ_CHECK(tavrel::core::loadConfigJson(file, loaded));

    // The store's own reading of the file: strict, no comments, one object.
    const json doc = json::parse(bytes, nullptr, /*allow_exceptions=*/false,
                                 /*ignore_comments=*/false);
    if (doc.is_discarded() || !doc.is_object()) {
        // Moved aside whole; the record keeps the defaults.
        FUZZ_CHECK(sameRecord(loaded, AppConfig{}));
        FUZZ_CHECK(!tavrel::fuzzing::exists(file));
        const std::vector<fs::path> backups = backupsIn(dir);
        FUZZ_CHECK(backups.size() == 1);
        FUZZ_CHECK(tavrel::fuzzing::readBytes(backups.front()) == std::string(bytes));
        return 0;
    }
    FUZZ_CHECK(tavrel::fuzzing::readBytes(file) == std::string(bytes));
    FUZZ_CHECK(backupsIn(dir).empty());

    FUZZ_CHECK(tavrel::core::saveConfigJson(file, loaded));
    const auto saved = tavrel::fuzzing::readBytes(file);
    FUZZ_CHECK(saved.has_value());
    FUZZ_CHECK(!tavrel::fuzzing::exists(dir / "config.json.tmp"));
    // The saved text is exactly the record's strict dump.
    const json savedDoc = json::parse(*saved, nullptr, false, false);
    FUZZ_CHECK(!savedDoc.is_discarded() && savedDoc.is_object());
    FUZZ_CHECK(*saved == json(loaded).dump(4, ' ', false, json::error_handler_t::strict));

    AppConfig reloaded;
    FUZZ_CHECK(tavrel::core::loadConfigJson(file, reloaded));
    AppConfig expected = loaded;
    if (!std::isfinite(loaded.detection.sensitivity)) {
        // A number beyond float's range loads as an infinity, which JSON cannot
        // hold: the library writes null, and null leaves the default. Only
        // validated records (finite sensitivity) are ever saved by the driver.
        expected.detection.sensitivity = AppConfig{}.detection.sensitivity;
    }
    FUZZ_CHECK(sameRecord(expected, reloaded));
    return 0;
}
