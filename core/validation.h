// Validation of a settings record and of the JSON bodies of the training
// requests. Each validator returns nothing when its input is valid, else the
// error of the first rule that failed (later rules are not evaluated). Pure
// functions: no logging, no locks, any number of threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/app_config.h"

namespace tavrel::driver {

// The parsed body of a finalize request, filled by validateFinalizeBody.
struct FinalizePayload {
    // The client confirms finalizing with the blocks collected so far.
    bool confirm = false;
    // A sensitivity to apply before saving.
    std::optional<float> sensitivity;
    // A threshold given by the client.
    std::optional<float> threshold;
};

}  // namespace tavrel::driver

namespace tavrel::core {

// ValidationError, the field-and-reason record every validator returns, is
// declared with the settings record in core/app_config.h.

// Range rules of a settings record, in a fixed order.
std::optional<ValidationError> validateSettings(const AppConfig& config);

// POST /training/finalize. `payload` is written as the rules pass; use it only
// when the result is empty.
std::optional<ValidationError> validateFinalizeBody(const nlohmann::json& body,
                                                    driver::FinalizePayload& payload);

// POST /training/recompute: {"sensitivity": number in [0, 1]}. `sensitivity`
// may be written even when an error is returned.
std::optional<ValidationError> validateSensitivityBody(const nlohmann::json& body,
                                                       float& sensitivity);

// POST /training/start and /training/cancel: an empty text or an empty object.
std::optional<ValidationError> validateEmptyBody(const std::string& body);

// True exactly for v > 0 with a single bit set.
bool isPowerOfTwo(std::int32_t v);

// "%.6f" of the value widened to double, cut to 31 characters.
std::string formatFloat6(float x);

}  // namespace tavrel::core
