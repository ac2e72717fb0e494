// config.json as it may be found on disk: whatever the bytes, the load gives a
// usable record that passes validation; a readable document's record survives
// a save and a second load unchanged, and the saved file is the strict 4-space
// document; a document not taken whole is moved aside byte for byte by that
// save, one taken whole is not; an unreadable file is moved aside byte for
// byte at load and the defaults stay. The same bytes left as the temporary
// file of a failed save, with no config.json, are taken up exactly when they
// hold a settings document.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_config.h"
#include "core/config_store.h"
#include "core/validation.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/same_record.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tavrel::core::AppConfig;
using tavrel::fuzzing::FuzzEnv;
using tavrel::fuzzing::sameRecord;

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

        // Left as the temporary of a failed save, such bytes are no settings
        // document: not taken up, and not touched.
        tavrel::fuzzing::resetDirectory(dir);
        const fs::path tmp = dir / "config.json.tmp";
        tavrel::fuzzing::writeBytes(tmp, bytes);
        AppConfig notRecovered;
        FUZZ_CHECK(tavrel::core::loadConfigJson(file, notRecovered));
        FUZZ_CHECK(sameRecord(notRecovered, AppConfig{}));
        FUZZ_CHECK(!tavrel::fuzzing::exists(file));
        FUZZ_CHECK(tavrel::fuzzing::readBytes(tmp) == std::string(bytes));
        return 0;
    }
    // Loading moves or writes nothing of a readable document.
    FUZZ_CHECK(tavrel::fuzzing::readBytes(file) == std::string(bytes));
    FUZZ_CHECK(backupsIn(dir).empty());
    FUZZ_CHECK(!tavrel::core::validateSettings(loaded).has_value());
    FUZZ_CHECK(std::isfinite(loaded.detection.sensitivity));
    // Taken whole when no member is refused for its type or its rule; then
    // the load is the plain mapping of the document over the defaults.
    AppConfig mapped;
    const bool whole = tavrel::core::applyJsonChecked(doc, mapped).empty() &&
                       !tavrel::core::validateSettings(mapped).has_value();
    if (whole) {
        FUZZ_CHECK(sameRecord(loaded, mapped));
    }

    FUZZ_CHECK(tavrel::core::saveConfigJson(file, loaded));
    const auto saved = tavrel::fuzzing::readBytes(file);
    FUZZ_CHECK(saved.has_value());
    FUZZ_CHECK(!tavrel::fuzzing::exists(dir / "config.json.tmp"));
    // The saved text is exactly the record's strict dump.
    const json savedDoc = json::parse(*saved, nullptr, false, false);
    FUZZ_CHECK(!savedDoc.is_discarded() && savedDoc.is_object());
    FUZZ_CHECK(*saved == json(loaded).dump(4, ' ', false, json::error_handler_t::strict));
    // What the user wrote survives the first save when it was not taken whole.
    const std::vector<fs::path> backups = backupsIn(dir);
    if (whole) {
        FUZZ_CHECK(backups.empty());
    } else {
        FUZZ_CHECK(backups.size() == 1);
        FUZZ_CHECK(tavrel::fuzzing::readBytes(backups.front()) == std::string(bytes));
    }

    AppConfig reloaded;
    FUZZ_CHECK(tavrel::core::loadConfigJson(file, reloaded));
    FUZZ_CHECK(sameRecord(loaded, reloaded));

    // The same bytes as the only copy a failed save left behind.
    tavrel::fuzzing::resetDirectory(dir);
    const fs::path tmp = dir / "config.json.tmp";
    tavrel::fuzzing::writeBytes(tmp, bytes);
    AppConfig recovered;
    FUZZ_CHECK(tavrel::core::loadConfigJson(file, recovered));
    FUZZ_CHECK(sameRecord(recovered, loaded));
    FUZZ_CHECK(!tavrel::fuzzing::exists(tmp));
    FUZZ_CHECK(tavrel::fuzzing::readBytes(file) == std::string(bytes));
    return 0;
}
