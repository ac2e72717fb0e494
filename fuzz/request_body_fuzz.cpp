// Request bodies of the control API, as a client may send them: the settings
// PUT (parse, apply over the defaults refusing what a member cannot hold,
// validate, then either the 400 body or the record saved as config.json and
// read back), the finalize and recompute
// bodies and the empty bodies of start and cancel.
//
// The first byte picks the body's route; the rest is the body. The settings
// path runs the same steps as the server's PUT handler and the provider's
// config mutator, in process and without a socket.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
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
using tavrel::core::ValidationError;
using tavrel::driver::FinalizePayload;
using tavrel::fuzzing::FuzzEnv;
using tavrel::fuzzing::sameRecord;

enum class Route : std::uint8_t { PutSettings, Finalize, Recompute, EmptyBody, Count };

// The body a 400 reply carries: a JSON object with exactly the two texts.
void checkErrorBody(const ValidationError& error) {
    // A body's own key names the field of an unknown member, and "" is a key.
    FUZZ_CHECK(!error.field.empty() || error.reason == "unknown field");
    FUZZ_CHECK(!error.reason.empty());
    const std::string text = json{{"field", error.field}, {"reason", error.reason}}.dump(
        -1, ' ', false, json::error_handler_t::strict);
    const json back = json::parse(text, nullptr, false, false);
    FUZZ_CHECK(back.is_object() && back.size() == 2);
    FUZZ_CHECK(back["field"] == error.field && back["reason"] == error.reason);
}

bool inRange(std::int32_t v, std::int32_t lo, std::int32_t hi) {
    return v >= lo && v <= hi;
}

bool isUnit(float v) {
    return std::isfinite(v) && v >= 0.0f && v <= 1.0f;
}

// The settings rules stated once more, independently of their order.
bool satisfiesSettingsRules(const AppConfig& c) {
    const std::int32_t fft = c.detection.fftSize;
    return c.version == 1 && !c.audio.deviceNamePattern.empty() &&
           inRange(c.audio.bufferSizeMs, 5, 100) && isUnit(c.detection.sensitivity) &&
           inRange(c.detection.minDurationMs, 100, 2000) &&
           inRange(c.detection.cooldownMs, 100, 2000) && inRange(fft, 512, 8192) &&
           (fft & (fft - 1)) == 0 && !c.training.dataFile.empty();
}

// "audio.bufferSizeMs" as the JSON pointer path "audio/bufferSizeMs".
std::string pointerPath(std::string field) {
    std::replace(field.begin(), field.end(), '.', '/');
    return field;
}

// What PUT /settings does with a body, up to the reply.
void putSettings(const std::string& body) {
    json document;
    try {
        document = json::parse(body);
    } catch (const json::exception&) {
        return;  // 400, malformed body
    }
    if (!document.is_object()) {
        return;  // 400, not an object
    }
    AppConfig candidate;
    const std::vector<ValidationError> refused =
        tavrel::core::applyJsonChecked(document, candidate);
    if (!refused.empty()) {
        // 400 naming a member the body holds; nothing is saved.
        for (const ValidationError& e : refused) {
            checkErrorBody(e);
            FUZZ_CHECK(document.contains(json::json_pointer("/" + pointerPath(e.field))));
        }
        return;
    }
    // Nothing refused: the quiet mapping takes the same members.
    AppConfig quiet;
    from_json(document, quiet);
    FUZZ_CHECK(sameRecord(candidate, quiet));
    const std::optional<ValidationError> error = tavrel::core::validateSettings(candidate);
    FUZZ_CHECK(error.has_value() != satisfiesSettingsRules(candidate));
    if (error) {
        checkErrorBody(*error);
        return;
    }

    // The provider's mutator: validate again, save, and the saved record is the
    // one the next start loads.
    FUZZ_CHECK(!tavrel::core::validateSettings(candidate).has_value());
    const fs::path dir = FuzzEnv::init().userDir();
    tavrel::fuzzing::resetDirectory(dir);
    const fs::path file = dir / "config.json";
    FUZZ_CHECK(tavrel::core::saveConfigJson(file, candidate));
    AppConfig loaded;
    FUZZ_CHECK(tavrel::core::loadConfigJson(file, loaded));
    FUZZ_CHECK(sameRecord(candidate, loaded));
    // GET /settings serves the same record, and PUT takes it back unrefused.
    const std::string served = json(candidate).dump(-1, ' ', false, json::error_handler_t::strict);
    AppConfig fromServed;
    FUZZ_CHECK(tavrel::core::applyJsonChecked(json::parse(served), fromServed).empty());
    FUZZ_CHECK(sameRecord(candidate, fromServed));
}

void finalize(const std::string& body) {
    const json document = json::parse(body, nullptr, false, false);
    if (document.is_discarded()) {
        return;  // 400, malformed body
    }
    FinalizePayload payload;
    if (const auto error = tavrel::core::validateFinalizeBody(document, payload)) {
        checkErrorBody(*error);
        return;
    }
    FUZZ_CHECK(document.is_object());
    for (const auto& [key, value] : document.items()) {
        FUZZ_CHECK(key == "confirm" || key == "sensitivity" || key == "threshold");
    }
    FUZZ_CHECK(document.at("confirm").is_boolean());
    FUZZ_CHECK(payload.confirm == document.at("confirm").get<bool>());
    FUZZ_CHECK(payload.sensitivity.has_value() == document.contains("sensitivity"));
    FUZZ_CHECK(payload.threshold.has_value() == document.contains("threshold"));
    if (payload.sensitivity) {
        FUZZ_CHECK(isUnit(*payload.sensitivity));
    }
    if (payload.threshold) {
        FUZZ_CHECK(std::isfinite(*payload.threshold) && *payload.threshold >= 0.0f);
    }
    FUZZ_CHECK(payload.confirm || payload.sensitivity || payload.threshold);
}

void recompute(const std::string& body) {
    const json document = json::parse(body, nullptr, false, false);
    if (document.is_discarded()) {
        return;  // 400, malformed body
    }
    float sensitivity = -1.0f;
    if (const auto error = tavrel::core::validateSensitivityBody(document, sensitivity)) {
        checkErrorBody(*error);
        return;
    }
    FUZZ_CHECK(document.is_object() && document.size() == 1);
    FUZZ_CHECK(document.contains("sensitivity"));
    FUZZ_CHECK(isUnit(sensitivity));
}

void emptyBody(const std::string& body) {
    const auto error = tavrel::core::validateEmptyBody(body);
    const json document = json::parse(body, nullptr, false, false);
    const bool acceptable =
        body.empty() || (!document.is_discarded() && document.is_object() && document.empty());
    FUZZ_CHECK(error.has_value() != acceptable);
    if (error) {
        checkErrorBody(*error);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzEnv::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const auto route = static_cast<Route>(data[0] % static_cast<std::uint8_t>(Route::Count));
    const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (route) {
        case Route::PutSettings:
            putSettings(body);
            break;
        case Route::Finalize:
            finalize(body);
            break;
        case Route::Recompute:
            recompute(body);
            break;
        case Route::EmptyBody:
        case Route::Count:
            emptyBody(body);
            break;
    }
    return 0;
}
