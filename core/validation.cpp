/*
 * Implements the settings and request-body validators. Each checks its rules in a fixed order and
 * returns at the first failure as a field-and-reason error built by error(). The body validators
 * share asFloat and readSensitivity to turn a JSON number into a float before any range check.
 * They look for unknown keys only after every field rule has passed, so a field error is reported
 * ahead of an unknown key.
 */
#include "core/validation.h"

#include <array>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <string_view>

namespace tavrel::core {
namespace {

using Json = nlohmann::json;

// The only keys a finalize body may hold; any other key is refused as unknown.
constexpr std::array<std::string_view, 3> kFinalizeKeys = {"confirm", "sensitivity", "threshold"};

ValidationError error(std::string field, std::string reason) {
    return ValidationError{std::move(field), std::move(reason)};
}

// Both ends are inclusive: a bufferSizeMs of 4 gives "must be in [5, 100]; got 4", while 5 and 100
// pass.
std::optional<ValidationError> checkRange(const char* field, std::int32_t value, std::int32_t lo,
                                          std::int32_t hi) {
    if (value < lo || value > hi) {
        return error(field, "must be in [" + std::to_string(lo) + ", " + std::to_string(hi) +
                                "]; got " + std::to_string(value));
    }
    return std::nullopt;
}

// NaN and infinities fail isfinite before the comparisons, so only finite values from 0 to 1 pass,
// both ends included.
bool isUnitInterval(float v) {
    return std::isfinite(v) && v >= 0.0f && v <= 1.0f;
}

// A body's number as the float it stands for, or nothing when it lies beyond
// float's range: narrowing such a double is undefined, so it is tested first.
std::optional<float> asFloat(const Json& v) {
    const double d = v.get<double>();
    // Negated so that a NaN, for which every comparison is false, is refused too; 1e39 lies beyond
    // FLT_MAX and is refused.
    if (!(std::fabs(d) <= static_cast<double>(FLT_MAX))) {
        return std::nullopt;
    }
    return static_cast<float>(d);
}

// A sensitivity of a request body: a number in [0, 1].
std::optional<ValidationError> readSensitivity(const Json& v, float& out) {
    if (!v.is_number()) {
        return error("sensitivity", "must be a finite number");
    }
    const std::optional<float> f = asFloat(v);
    if (!f) {
        // Written as the body wrote it: the value has no float form.
        return error("sensitivity", "must be in [0.0, 1.0]; got " + v.dump());
    }
    // A value such as 1.5 has a float form but lies outside the interval, giving "must be in [0.0,
    // 1.0]; got 1.500000".
    if (!isUnitInterval(*f)) {
        return error("sensitivity", "must be in [0.0, 1.0]; got " + formatFloat6(*f));
    }
    out = *f;
    return std::nullopt;
}

bool isFinalizeKey(const std::string& key) {
    for (std::string_view allowed : kFinalizeKeys) {
        if (key == allowed) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::optional<ValidationError> validateSettings(const AppConfig& c) {
    if (c.version != 1) {
        return error("version", "must equal 1; got " + std::to_string(c.version));
    }
    if (c.audio.deviceNamePattern.empty()) {
        return error("audio.deviceNamePattern", "must not be empty");
    }
    if (auto e = checkRange("audio.bufferSizeMs", c.audio.bufferSizeMs, 5, 100)) {
        return e;
    }
    if (!isUnitInterval(c.detection.sensitivity)) {
        return error("detection.sensitivity",
                     "must be in [0.0, 1.0]; got " + formatFloat6(c.detection.sensitivity));
    }
    if (auto e = checkRange("detection.minDurationMs", c.detection.minDurationMs, 100, 2000)) {
        return e;
    }
    if (auto e = checkRange("detection.cooldownMs", c.detection.cooldownMs, 100, 2000)) {
        return e;
    }
    if (auto e = checkRange("detection.fftSize", c.detection.fftSize, 512, 8192)) {
        return e;
    }
    // Checked after the range, so 16384 is reported as out of range and 1000, inside it, as not a
    // power of 2.
    if (!isPowerOfTwo(c.detection.fftSize)) {
        return error("detection.fftSize",
                     "must be a power of 2; got " + std::to_string(c.detection.fftSize));
    }
    if (c.training.dataFile.empty()) {
        return error("training.dataFile", "must not be empty");
    }
    return std::nullopt;
}

std::optional<ValidationError> validateFinalizeBody(const Json& body,
                                                    driver::FinalizePayload& payload) {
    if (!body.is_object()) {
        return error("(structural)", "top-level must be a JSON object");
    }
    // confirm is required in every body, even one that also gives a sensitivity or threshold.
    const auto confirm = body.find("confirm");
    if (confirm == body.end()) {
        return error("confirm", "missing required field");
    }
    if (!confirm->is_boolean()) {
        return error("confirm", "must be boolean");
    }
    payload.confirm = confirm->get<bool>();

    if (const auto it = body.find("sensitivity"); it != body.end()) {
        float v = 0.0f;
        if (auto e = readSensitivity(*it, v)) {
            return e;
        }
        payload.sensitivity = v;
    }
    if (const auto it = body.find("threshold"); it != body.end()) {
        if (!it->is_number()) {
            return error("threshold", "must be a finite number");
        }
        const std::optional<float> v = asFloat(*it);
        if (!v) {
            // Beyond float's range: no finite threshold, whichever its sign.
            return it->get<double>() < 0.0
                       ? error("threshold", "must be non-negative; got " + it->dump())
                       : error("threshold", "must be a finite number");
        }
        // -0.5 gives "must be non-negative; got -0.500000"; -0.0 does not compare below zero and
        // passes.
        if (!std::isfinite(*v) || *v < 0.0f) {
            return error("threshold", "must be non-negative; got " + formatFloat6(*v));
        }
        payload.threshold = *v;
    }
    // An engaged optional counts even at zero: {"confirm": false, "threshold": 0} passes, while
    // {"confirm": false} alone fails here.
    if (!payload.confirm && !payload.sensitivity && !payload.threshold) {
        return error("(payload)", "either confirm=true OR explicit sensitivity/threshold required");
    }
    // The library's object keeps its keys sorted, so the first unknown key in
    // byte order is reported.
    for (const auto& [key, value] : body.items()) {
        if (!isFinalizeKey(key)) {
            return error(key, "unknown field");
        }
    }
    return std::nullopt;
}

std::optional<ValidationError> validateSensitivityBody(const Json& body, float& sensitivity) {
    if (!body.is_object()) {
        return error("(structural)", "top-level must be a JSON object");
    }
    const auto it = body.find("sensitivity");
    if (it == body.end()) {
        return error("sensitivity", "missing required field");
    }
    float v = 0.0f;
    if (auto e = readSensitivity(*it, v)) {
        return e;
    }
    sensitivity = v;
    for (const auto& [key, value] : body.items()) {
        if (key != "sensitivity") {
            return error(key, "unknown field");
        }
    }
    return std::nullopt;
}

// An empty text passes unparsed and "{}" passes after parsing. "[]", "null" or {"a":1} fail with
// the second error. Whitespace alone, or a body with comments, fails to parse and is reported as
// malformed.
std::optional<ValidationError> validateEmptyBody(const std::string& body) {
    if (body.empty()) {
        return std::nullopt;
    }
    Json parsed;
    try {
        parsed = Json::parse(body, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    } catch (const nlohmann::json::exception&) {
        return error("(structural)", "malformed JSON body");
    }
    if (parsed.is_object() && parsed.empty()) {
        return std::nullopt;
    }
    return error("(structural)", "expected empty body or empty JSON object");
}

bool isPowerOfTwo(std::int32_t v) {
    // v & (v - 1) clears the lowest set bit, leaving zero only when one bit was set: 512 & 511 is
    // 0, while 1000 & 999 is 992. The v > 0 test comes first, so 0 and negatives are refused and v
    // - 1 never overflows.
    return v > 0 && (v & (v - 1)) == 0;
}

std::string formatFloat6(float x) {
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "%.6f", static_cast<double>(x));
    return std::string(buffer);
}

}  // namespace tavrel::core
