/*
 * Checks the validation functions case by case against exact error text. validateSettings runs on
 * a default AppConfig changed by one lambda, validateFinalizeBody and validateSensitivityBody on
 * parsed JSON bodies, and validateEmptyBody on raw body text; the isPowerOfTwo and formatFloat6
 * helpers are checked on their own. Every expected error is a field path plus a reason string,
 * compared by expectResult, and a missing expectation means the input must pass. Cases that carry
 * several faults at once fix the order in which rules are checked, since only the first failure is
 * reported. For valid bodies, the values written to the output parameter are checked too.
 */
#include "core/validation.h"

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace {

using tavrel::core::AppConfig;
using tavrel::core::ValidationError;
using tavrel::driver::FinalizePayload;
using Json = nlohmann::json;

// A field path and its exact reason text; cases use std::nullopt instead when the input must pass.
struct Expected {
    std::string field;
    std::string reason;
};

// Compares one validator result with the expectation: either both are empty, or both are set with
// equal field and reason.
void expectResult(const std::optional<ValidationError>& got, const std::optional<Expected>& want) {
    if (!want) {
        // The streamed message is evaluated only when the expectation fails, that is when got
        // holds a value, so the dereference never reads an empty optional.
        EXPECT_FALSE(got.has_value()) << got->field << ": " << got->reason;
        return;
    }
    // ASSERT here returns from this helper only. That keeps the dereferences below from running on
    // an empty result, while the calling test goes on.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->field, want->field);
    EXPECT_EQ(got->reason, want->reason);
}

// ---- settings ----

struct SettingsCase {
    const char* name;
    // Applied to a default-constructed AppConfig, so a case differs from the defaults only in the
    // fields it sets.
    std::function<void(AppConfig&)> change;
    std::optional<Expected> error;
};

// Lets gtest print a case by its name rather than by the bytes of the struct, whose lambda has no
// printable form.
void PrintTo(const SettingsCase& c, std::ostream* os) {
    *os << c.name;
}

// The smallest float above 1.0. It is outside the sensitivity range, yet with six decimals it
// reads 1.000000, as the SensitivityJustAboveOne case expects.
const float kAboveOne = std::nextafter(1.0f, 2.0f);

// Reasons show integers in decimal and floats through formatFloat6, whose text is cut to 31
// characters: 1e30f formats as 1000000015047466219876688855040.000000 and keeps only its 31
// integer digits. Each range is inclusive, as the cases on both bounds show. Infinity and NaN must
// be reported rather than let through.
const SettingsCase kSettingsCases[] = {
    {"Defaults", [](AppConfig&) {}, std::nullopt},
    {"Version2", [](AppConfig& c) { c.version = 2; }, Expected{"version", "must equal 1; got 2"}},
    {"VersionNegative", [](AppConfig& c) { c.version = -3; },
     Expected{"version", "must equal 1; got -3"}},
    {"OnlyTheFirstFailureIsReported",
     [](AppConfig& c) {
         // Three faults at once, but only the version one is reported, so version is checked
         // before the audio and training rules.
         c.version = 2;
         c.audio.bufferSizeMs = 1;
         c.training.dataFile.clear();
     },
     Expected{"version", "must equal 1; got 2"}},
    {"EmptyPattern", [](AppConfig& c) { c.audio.deviceNamePattern.clear(); },
     Expected{"audio.deviceNamePattern", "must not be empty"}},
    {"Buffer5", [](AppConfig& c) { c.audio.bufferSizeMs = 5; }, std::nullopt},
    {"Buffer100", [](AppConfig& c) { c.audio.bufferSizeMs = 100; }, std::nullopt},
    {"Buffer4", [](AppConfig& c) { c.audio.bufferSizeMs = 4; },
     Expected{"audio.bufferSizeMs", "must be in [5, 100]; got 4"}},
    {"BufferNegative", [](AppConfig& c) { c.audio.bufferSizeMs = -1; },
     Expected{"audio.bufferSizeMs", "must be in [5, 100]; got -1"}},
    {"Buffer101", [](AppConfig& c) { c.audio.bufferSizeMs = 101; },
     Expected{"audio.bufferSizeMs", "must be in [5, 100]; got 101"}},
    {"SensitivityZero", [](AppConfig& c) { c.detection.sensitivity = 0.0f; }, std::nullopt},
    {"SensitivityNegativeZero", [](AppConfig& c) { c.detection.sensitivity = -0.0f; },
     std::nullopt},
    {"SensitivityOne", [](AppConfig& c) { c.detection.sensitivity = 1.0f; }, std::nullopt},
    {"Sensitivity1_5", [](AppConfig& c) { c.detection.sensitivity = 1.5f; },
     Expected{"detection.sensitivity", "must be in [0.0, 1.0]; got 1.500000"}},
    {"SensitivityJustAboveOne", [](AppConfig& c) { c.detection.sensitivity = kAboveOne; },
     Expected{"detection.sensitivity", "must be in [0.0, 1.0]; got 1.000000"}},
    {"SensitivityNegative", [](AppConfig& c) { c.detection.sensitivity = -0.25f; },
     Expected{"detection.sensitivity", "must be in [0.0, 1.0]; got -0.250000"}},
    {"SensitivityHuge", [](AppConfig& c) { c.detection.sensitivity = 1e30f; },
     Expected{"detection.sensitivity",
              "must be in [0.0, 1.0]; got 1000000015047466219876688855040"}},
    {"SensitivityInfinite",
     [](AppConfig& c) { c.detection.sensitivity = std::numeric_limits<float>::infinity(); },
     Expected{"detection.sensitivity", "must be in [0.0, 1.0]; got inf"}},
    {"SensitivityNaN",
     [](AppConfig& c) { c.detection.sensitivity = std::numeric_limits<float>::quiet_NaN(); },
     Expected{"detection.sensitivity", "must be in [0.0, 1.0]; got nan"}},
    {"MinDuration100", [](AppConfig& c) { c.detection.minDurationMs = 100; }, std::nullopt},
    {"MinDuration2000", [](AppConfig& c) { c.detection.minDurationMs = 2000; }, std::nullopt},
    {"MinDuration99", [](AppConfig& c) { c.detection.minDurationMs = 99; },
     Expected{"detection.minDurationMs", "must be in [100, 2000]; got 99"}},
    {"MinDuration2001", [](AppConfig& c) { c.detection.minDurationMs = 2001; },
     Expected{"detection.minDurationMs", "must be in [100, 2000]; got 2001"}},
    {"Cooldown100", [](AppConfig& c) { c.detection.cooldownMs = 100; }, std::nullopt},
    {"Cooldown2000", [](AppConfig& c) { c.detection.cooldownMs = 2000; }, std::nullopt},
    {"Cooldown99", [](AppConfig& c) { c.detection.cooldownMs = 99; },
     Expected{"detection.cooldownMs", "must be in [100, 2000]; got 99"}},
    {"Cooldown2001", [](AppConfig& c) { c.detection.cooldownMs = 2001; },
     Expected{"detection.cooldownMs", "must be in [100, 2000]; got 2001"}},
    {"Fft512", [](AppConfig& c) { c.detection.fftSize = 512; }, std::nullopt},
    {"Fft1024", [](AppConfig& c) { c.detection.fftSize = 1024; }, std::nullopt},
    {"Fft4096", [](AppConfig& c) { c.detection.fftSize = 4096; }, std::nullopt},
    {"Fft8192", [](AppConfig& c) { c.detection.fftSize = 8192; }, std::nullopt},
    {"Fft1000", [](AppConfig& c) { c.detection.fftSize = 1000; },
     Expected{"detection.fftSize", "must be a power of 2; got 1000"}},
    {"Fft256", [](AppConfig& c) { c.detection.fftSize = 256; },
     Expected{"detection.fftSize", "must be in [512, 8192]; got 256"}},
    {"Fft16384", [](AppConfig& c) { c.detection.fftSize = 16384; },
     Expected{"detection.fftSize", "must be in [512, 8192]; got 16384"}},
    {"FftMinInt", [](AppConfig& c) { c.detection.fftSize = std::numeric_limits<int32_t>::min(); },
     Expected{"detection.fftSize", "must be in [512, 8192]; got -2147483648"}},
    {"EmptyDataFile", [](AppConfig& c) { c.training.dataFile.clear(); },
     Expected{"training.dataFile", "must not be empty"}},
    {"UntestedMembers",
     [](AppConfig& c) {
         // Members with no rule: changing them must leave a default config valid.
         c.audio.deviceId.clear();
         c.steamvr.dashboardClickEnabled = false;
         c.steamvr.customActionBinding = "anything";
         c.training.lastTrainedTimestamp = std::chrono::system_clock::time_point{};
         c.shownTrayNotification = true;
     },
     std::nullopt},
};

class SettingsRules : public ::testing::TestWithParam<SettingsCase> {};

// A fresh default config per case, so one case's changes never carry into the next.
TEST_P(SettingsRules, FirstFailingRuleIsReported) {
    AppConfig c;
    GetParam().change(c);
    expectResult(tavrel::core::validateSettings(c), GetParam().error);
}

// Cases are named by their name field, so each name must be unique and made only of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, SettingsRules, ::testing::ValuesIn(kSettingsCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- finalize bodies ----

struct FinalizeCase {
    const char* name;
    const char* body;
    std::optional<Expected> error;
    FinalizePayload payload;  // checked only when valid
};

// Prints the JSON body, which identifies a failing case more directly than its name.
void PrintTo(const FinalizeCase& c, std::ostream* os) {
    *os << c.body;
}

// Reason shared by the cases that fail the rule requiring confirm=true or an explicit value.
const char kPayloadReason[] = "either confirm=true OR explicit sensitivity/threshold required";

// The cases fix the order of checks: a non-object top level first, then a missing or non-boolean
// confirm, sensitivity before threshold, the confirm-or-value rule before unknown keys, and
// unknown keys in sorted order, as nlohmann::json keeps object keys sorted. A value that fits a
// float is reported as formatFloat6 text (-0.5 gives -0.500000); one beyond float range takes the
// short exponent form (-1e39 gives -1e+39). ThresholdZero shows that a present value meets the
// rule even when it is zero.
const FinalizeCase kFinalizeCases[] = {
    {"Array", "[]", Expected{"(structural)", "top-level must be a JSON object"}, {}},
    {"Null", "null", Expected{"(structural)", "top-level must be a JSON object"}, {}},
    {"EmptyObject", "{}", Expected{"confirm", "missing required field"}, {}},
    {"LoneUnknownKey", R"({"zeta": 1})", Expected{"confirm", "missing required field"}, {}},
    {"ConfirmString", R"({"confirm": "yes"})", Expected{"confirm", "must be boolean"}, {}},
    {"ConfirmNumber", R"({"confirm": 1})", Expected{"confirm", "must be boolean"}, {}},
    {"ConfirmFalseAlone", R"({"confirm": false})", Expected{"(payload)", kPayloadReason}, {}},
    {"ConfirmTrue", R"({"confirm": true})", std::nullopt, {true, std::nullopt, std::nullopt}},
    {"ThresholdZero",
     R"({"confirm": false, "threshold": 0})",
     std::nullopt,
     {false, std::nullopt, 0.0f}},
    {"SensitivityOnly",
     R"({"confirm": false, "sensitivity": 0.5})",
     std::nullopt,
     {false, 0.5f, std::nullopt}},
    {"Everything",
     R"({"confirm": true, "sensitivity": 1, "threshold": 2.5})",
     std::nullopt,
     {true, 1.0f, 2.5f}},
    {"NegativeThreshold",
     R"({"confirm": true, "threshold": -0.5})",
     Expected{"threshold", "must be non-negative; got -0.500000"},
     {}},
    // Beyond float's range, so no finite threshold; tested before narrowing,
    // which would be undefined.
    {"HugeThreshold",
     R"({"confirm": true, "threshold": 1e300})",
     Expected{"threshold", "must be a finite number"},
     {}},
    {"HugeNegativeThreshold",
     R"({"confirm": true, "threshold": -1e39})",
     Expected{"threshold", "must be non-negative; got -1e+39"},
     {}},
    {"ThresholdAtFloatMax",
     R"({"confirm": true, "threshold": 3.4028234663852886e38})",
     std::nullopt,
     {true, std::nullopt, std::numeric_limits<float>::max()}},
    {"SensitivityBeyondFloat",
     R"({"confirm": true, "sensitivity": -1e39})",
     Expected{"sensitivity", "must be in [0.0, 1.0]; got -1e+39"},
     {}},
    {"ThresholdString",
     R"({"confirm": true, "threshold": "1"})",
     Expected{"threshold", "must be a finite number"},
     {}},
    {"SensitivityString",
     R"({"confirm": true, "sensitivity": "0.5"})",
     Expected{"sensitivity", "must be a finite number"},
     {}},
    {"SensitivityNull",
     R"({"confirm": true, "sensitivity": null})",
     Expected{"sensitivity", "must be a finite number"},
     {}},
    {"SensitivityOutOfRange",
     R"({"confirm": true, "sensitivity": 1.5})",
     Expected{"sensitivity", "must be in [0.0, 1.0]; got 1.500000"},
     {}},
    {"SensitivityBeforeThreshold",
     R"({"confirm": true, "threshold": -1, "sensitivity": 2})",
     Expected{"sensitivity", "must be in [0.0, 1.0]; got 2.000000"},
     {}},
    {"UnknownKeysInKeyOrder",
     R"({"confirm": true, "zeta": 1, "alpha": 2})",
     Expected{"alpha", "unknown field"},
     {}},
    {"PayloadRuleBeforeUnknownKeys",
     R"({"confirm": false, "extra": 1})",
     Expected{"(payload)", kPayloadReason},
     {}},
};

class FinalizeRules : public ::testing::TestWithParam<FinalizeCase> {};

TEST_P(FinalizeRules, ValidatesAndFills) {
    const FinalizeCase& tc = GetParam();
    FinalizePayload payload;
    // Json::parse throws on malformed text, and every body here parses, so only the validator's
    // answer is under test; the payload starts default-constructed for each case.
    const auto result = tavrel::core::validateFinalizeBody(Json::parse(tc.body), payload);
    expectResult(result, tc.error);
    // Payload contents are compared only when the case is valid and the validator agreed; after a
    // failed validation the payload is not examined.
    if (!tc.error && !result) {
        EXPECT_EQ(payload.confirm, tc.payload.confirm);
        EXPECT_EQ(payload.sensitivity, tc.payload.sensitivity);
        EXPECT_EQ(payload.threshold, tc.payload.threshold);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FinalizeRules, ::testing::ValuesIn(kFinalizeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- recompute bodies ----

TEST(SensitivityBody, Cases) {
    // 3.5e38 exceeds the float maximum and is reported as 3.5e+38, while the exactly representable
    // FLT_MAX goes through formatFloat6 and shows as 31 digits.
    const struct {
        const char* body;
        std::optional<Expected> error;
        float value;
    } cases[] = {
        {R"({"sensitivity": 0.4})", std::nullopt, 0.4f},
        {R"({"sensitivity": 1})", std::nullopt, 1.0f},
        {R"({"sensitivity": 0})", std::nullopt, 0.0f},
        {"{}", Expected{"sensitivity", "missing required field"}, 0},
        {"[0.4]", Expected{"(structural)", "top-level must be a JSON object"}, 0},
        {"0.4", Expected{"(structural)", "top-level must be a JSON object"}, 0},
        {R"({"sensitivity": "0.4"})", Expected{"sensitivity", "must be a finite number"}, 0},
        {R"({"sensitivity": true})", Expected{"sensitivity", "must be a finite number"}, 0},
        {R"({"sensitivity": -0.1})",
         Expected{"sensitivity", "must be in [0.0, 1.0]; got -0.100000"}, 0},
        {R"({"sensitivity": 1e39})", Expected{"sensitivity", "must be in [0.0, 1.0]; got 1e+39"},
         0},
        {R"({"sensitivity": 3.5e38})",
         Expected{"sensitivity", "must be in [0.0, 1.0]; got 3.5e+38"}, 0},
        {R"({"sensitivity": 3.4028234663852886e38})",
         Expected{"sensitivity", "must be in [0.0, 1.0]; got 3402823466385288598117041834845"}, 0},
        {R"({"sensitivity": 0.4, "extra": 1})", Expected{"extra", "unknown field"}, 0},
        {R"({"b": 1, "sensitivity": 0.4, "a": 1})", Expected{"a", "unknown field"}, 0},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.body);
        // Starts at a value no valid case expects, so a valid body that never writes the output is
        // caught.
        float value = -7.0f;
        const auto result = tavrel::core::validateSensitivityBody(Json::parse(tc.body), value);
        expectResult(result, tc.error);
        if (!tc.error) {
            EXPECT_EQ(value, tc.value);
        }
    }
}

// ---- start / cancel bodies ----

TEST(EmptyBody, Cases) {
    // Checks raw text rather than parsed JSON. An empty body, or an object with no members
    // surrounded by whitespace, passes; any other well-formed value gets kExpected. Text that is
    // not exactly one well-formed JSON value gets kMalformed, including whitespace alone, trailing
    // text, a comment or a stray non-ASCII byte.
    const char kExpected[] = "expected empty body or empty JSON object";
    const char kMalformed[] = "malformed JSON body";
    const struct {
        const char* body;
        const char* reason;  // null: valid
    } cases[] = {
        {"", nullptr},
        {"{}", nullptr},
        {"  {\n}\t ", nullptr},
        {R"({"a": 1})", kExpected},
        {"[]", kExpected},
        {"null", kExpected},
        {R"("{}")", kExpected},
        {"0", kExpected},
        {" ", kMalformed},
        {"{} x", kMalformed},
        {"{}{}", kMalformed},
        {"{", kMalformed},
        {"{} // comment", kMalformed},
        {"\xff", kMalformed},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(std::string("body: ") + tc.body);
        const auto result = tavrel::core::validateEmptyBody(tc.body);
        // Both kinds of failure are reported under the (structural) field, as the else branch
        // expects.
        if (tc.reason == nullptr) {
            expectResult(result, std::nullopt);
        } else {
            expectResult(result, Expected{"(structural)", tc.reason});
        }
    }
}

// ---- helpers ----

TEST(ValidationHelpers, IsPowerOfTwo) {
    // Powers up to 2^30, the largest that fits in a positive int32_t.
    for (const int32_t v : {1, 2, 4, 512, 8192, 1073741824}) {
        EXPECT_TRUE(tavrel::core::isPowerOfTwo(v)) << v;
    }
    // INT32_MIN has a single bit set in two's complement yet must be rejected, as must zero, every
    // other negative and INT32_MAX.
    for (const int32_t v : {0, -1, -2, 3, 6, 1000, std::numeric_limits<int32_t>::min(),
                            std::numeric_limits<int32_t>::max()}) {
        EXPECT_FALSE(tavrel::core::isPowerOfTwo(v)) << v;
    }
}

TEST(ValidationHelpers, FormatFloat6) {
    EXPECT_EQ(tavrel::core::formatFloat6(1.5f), "1.500000");
    EXPECT_EQ(tavrel::core::formatFloat6(0.7f), "0.700000");
    // Negative zero keeps its sign in the text.
    EXPECT_EQ(tavrel::core::formatFloat6(-0.0f), "-0.000000");
    EXPECT_EQ(tavrel::core::formatFloat6(kAboveOne), "1.000000");
    EXPECT_EQ(tavrel::core::formatFloat6(-std::numeric_limits<float>::infinity()), "-inf");
    // The "%.6f" text of FLT_MAX has 46 characters; 31 are kept.
    const std::string big = tavrel::core::formatFloat6(std::numeric_limits<float>::max());
    EXPECT_EQ(big, "3402823466385288598117041834845");
    EXPECT_EQ(big.size(), 31u);
}

}  // namespace
