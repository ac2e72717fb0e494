// The persisted settings record, its defaults and its JSON form.
//
// AppConfig is a plain aggregate: a default-constructed record holds the
// built-in defaults. It is shared between threads only as an immutable
// snapshot (a shared pointer to a const record replaced whole).
//
// The JSON hooks live beside the records so nlohmann-json finds them by
// argument-dependent lookup: `nlohmann::json j = cfg;` builds the document and
// `j.get_to(cfg)` applies a document over an existing record.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/text_conversion.h"

namespace tavrel::core {

// What failed and why; an HTTP 400 reply carries it as {"field", "reason"}.
// Declared with the record because reading a document reports it too.
struct ValidationError {
    // Dotted path of a settings member ("audio.bufferSizeMs"), a body key,
    // "(structural)" for a body of the wrong shape, or "(payload)".
    std::string field;
    std::string reason;
};

struct AudioSection {
    // Name fragment of the preferred capture device.
    std::wstring deviceNamePattern = L"Beyond";
    // Identifier of a chosen capture endpoint; empty means none.
    std::wstring deviceId;
    std::int32_t bufferSizeMs = 10;
};

struct DetectionSection {
    float sensitivity = 0.7f;
    std::int32_t minDurationMs = 300;
    std::int32_t cooldownMs = 300;
    std::int32_t fftSize = 2048;
};

struct SteamVrSection {
    bool dashboardClickEnabled = true;
    // UTF-8; empty means none.
    std::string customActionBinding;
};

struct TrainingSection {
    std::string dataFile = "training_data.bin";
    std::optional<std::chrono::system_clock::time_point> lastTrainedTimestamp;
};

struct AppConfig {
    // Layout version of the settings; the validator accepts only 1.
    std::int32_t version = 1;
    AudioSection audio;
    DetectionSection detection;
    SteamVrSection steamvr;
    TrainingSection training;
    bool shownTrayNotification = false;
};

// to_json makes `j` an object holding the record's members (keys sorted by
// the library's default object type). Empty deviceId, customActionBinding and
// an empty lastTrainedTimestamp are written as null. Never fails.
void to_json(nlohmann::json& j, const AudioSection& s);
void to_json(nlohmann::json& j, const DetectionSection& s);
void to_json(nlohmann::json& j, const SteamVrSection& s);
void to_json(nlohmann::json& j, const TrainingSection& s);
void to_json(nlohmann::json& j, const AppConfig& c);

// from_json applies the members of `j` that are present with the accepted
// type; everything else (missing keys, other types, unknown keys, a section
// that is not an object, undecodable text) leaves the record's members as they
// were. An integer member takes any integral number (10 and 10.0 alike) that
// fits its 32 bits; a fraction or a wider value is left out like a value of
// the wrong type, as is a sensitivity beyond float's range. No settings rule
// is tested. Raises none of the library's type errors.
void from_json(const nlohmann::json& j, AudioSection& s);
void from_json(const nlohmann::json& j, DetectionSection& s);
void from_json(const nlohmann::json& j, SteamVrSection& s);
void from_json(const nlohmann::json& j, TrainingSection& s);
void from_json(const nlohmann::json& j, AppConfig& c);

// from_json of the whole record, telling what it left out: one error per known
// member whose value the record cannot take (another type, a fraction or a
// value wider than 32 bits for an integer, a number beyond float's range, text
// that is not UTF-8), named by its dotted path, in the order of from_json's
// visit. Those members keep their values; the rest is applied. Missing and
// unknown keys are no error. A `j` that is not an object applies nothing and
// reports nothing.
std::vector<ValidationError> applyJsonChecked(const nlohmann::json& j, AppConfig& c);

// The record's text conversions between its wide members and UTF-8 (see
// common/text_conversion.h).
using common::utf8ToWide;
using common::wideToUtf8;

}  // namespace tavrel::core
