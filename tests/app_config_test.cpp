/*
 * Exercises AppConfig's JSON conversion through nlohmann::json. It writes a default record and
 * compares it with a golden file, round-trips a record whose members all differ from the defaults,
 * and applies many documents over a known record. Two parameterized suites cover applying. One
 * checks that from_json keeps any member whose value has the wrong type, is a fraction, or is too
 * large to fit. The other checks that applyJsonChecked lists each refused member with its reason
 * while applying the same values. Further tests pin the 32-bit and clock range edges, whole-second
 * timestamps, and the UTF-8 and wide text conversions in both directions.
 */
#include "core/app_config.h"

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using tavrel::core::AppConfig;
using tavrel::core::utf8ToWide;
using tavrel::core::wideToUtf8;
using Json = nlohmann::json;
using Clock = std::chrono::system_clock;

// Builds a system_clock time point that many whole seconds from the clock's epoch; negative counts
// fall before it, e.g. at(-86400) is one day earlier.
Clock::time_point at(std::int64_t seconds) {
    return Clock::time_point(
        std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(seconds)));
}

// Binary mode keeps line endings as stored, so the text can match dump(4) byte for byte; a file
// that cannot be opened yields an empty string, which the caller asserts against.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A record with every member away from its default.
AppConfig fullRecord() {
    AppConfig c;
    c.version = 3;
    // The pattern holds characters that take two, three and four UTF-8 bytes, the last outside the
    // Basic Multilingual Plane, so every encoded length goes through the wide conversion.
    c.audio.deviceNamePattern = L"Mic \u00e9\u4e2d\U0001F3A4";
    c.audio.deviceId = L"{0.0.1.00000000}.{abc}";
    c.audio.bufferSizeMs = 20;
    c.detection.sensitivity = 0.25f;
    c.detection.minDurationMs = 150;
    c.detection.cooldownMs = 900;
    c.detection.fftSize = 4096;
    c.steamvr.dashboardClickEnabled = false;
    // This member is a narrow string, so its non-ASCII part is written directly as UTF-8 bytes.
    c.steamvr.customActionBinding = "/actions/main/in/\xc3\xa9";
    c.training.dataFile = "profile.bin";
    // Whole seconds only, because the writer stores seconds and a finer time would not compare
    // equal after the round trip.
    c.training.lastTrainedTimestamp = at(1700000000);
    c.shownTrayNotification = true;
    return c;
}

TEST(AppConfigJson, DefaultRecordGivesTheGoldenDocument) {
    const Json doc = AppConfig{};
    const std::string golden = readFile(TAVREL_TEST_DATA_DIR "/default_config.json");
    ASSERT_FALSE(golden.empty());
    // Keys come out sorted because nlohmann::json's default object type is a sorted map, so the
    // golden file must list them alphabetically at every level.
    EXPECT_EQ(doc.dump(4), golden);
    // Sensitivity prints as 0.699999988079071 because it is held as a float; 0.7f widened to
    // double gives that value.
    EXPECT_EQ(doc.dump(),
              R"({"audio":{"bufferSizeMs":10,"deviceId":null,"deviceNamePattern":"Beyond"},)"
              R"("detection":{"cooldownMs":300,"fftSize":2048,"minDurationMs":300,)"
              R"("sensitivity":0.699999988079071},"shownTrayNotification":false,)"
              R"("steamvr":{"customActionBinding":null,"dashboardClickEnabled":true},)"
              R"("training":{"dataFile":"training_data.bin","lastTrainedTimestamp":null},)"
              R"("version":1})");
}

TEST(AppConfigJson, FullRecordSurvivesATextRoundTrip) {
    const AppConfig original = fullRecord();
    // The strict error handler throws on invalid UTF-8, so this dump also proves the wide strings
    // were written as valid UTF-8; ensure_ascii false keeps non-ASCII bytes unescaped, and the
    // find below depends on that.
    const std::string text = Json(original).dump(4, ' ', false, Json::error_handler_t::strict);

    AppConfig back;
    Json::parse(text).get_to(back);
    EXPECT_EQ(back.version, 3);
    EXPECT_EQ(back.audio.deviceNamePattern, original.audio.deviceNamePattern);
    EXPECT_EQ(back.audio.deviceId, original.audio.deviceId);
    EXPECT_EQ(back.audio.bufferSizeMs, 20);
    EXPECT_EQ(back.detection.sensitivity, 0.25f);
    EXPECT_EQ(back.detection.minDurationMs, 150);
    EXPECT_EQ(back.detection.cooldownMs, 900);
    EXPECT_EQ(back.detection.fftSize, 4096);
    EXPECT_FALSE(back.steamvr.dashboardClickEnabled);
    EXPECT_EQ(back.steamvr.customActionBinding, original.steamvr.customActionBinding);
    EXPECT_EQ(back.training.dataFile, "profile.bin");
    EXPECT_EQ(back.training.lastTrainedTimestamp, original.training.lastTrainedTimestamp);
    EXPECT_TRUE(back.shownTrayNotification);
    // Comparing whole documents catches any member that the field-by-field checks above leave out.
    EXPECT_EQ(Json(back), Json(original));
    // Characters beyond ASCII are written as UTF-8, not as escapes.
    EXPECT_NE(text.find("Mic \xc3\xa9\xe4\xb8\xad\xf0\x9f\x8e\xa4"), std::string::npos);
}

// Each document is applied over fullRecord(); `expect` changes a copy of it
// into what the record must hold afterwards.
struct ApplyCase {
    // Used as the test name suffix and by PrintTo, so it must be unique within the array.
    const char* name;
    const char* document;
    std::function<void(AppConfig&)> expect;
};

// Lets gtest print a failing parameter by its name instead of dumping the struct's raw bytes.
void PrintTo(const ApplyCase& c, std::ostream* os) {
    *os << c.name;
}

// Cases whose expect does nothing must leave fullRecord() untouched. A document that is not an
// object, a section or value of the wrong type, a fraction where an integer is wanted, or a number
// out of range is skipped member by member and nothing is thrown.
const ApplyCase kApplyCases[] = {
    {"EmptyObject", "{}", [](AppConfig&) {}},
    {"Array", "[1, 2]", [](AppConfig&) {}},
    {"String", R"("version")", [](AppConfig&) {}},
    {"Number", "1", [](AppConfig&) {}},
    {"Null", "null", [](AppConfig&) {}},
    // 10.0 and 1e1 are the whole number 10, written as floating numbers.
    {"IntegralFloatForInteger",
     R"({"audio": {"bufferSizeMs": 10.0}, "detection": {"cooldownMs": 1e1, "fftSize": -0.0}})",
     [](AppConfig& c) {
         c.audio.bufferSizeMs = 10;
         c.detection.cooldownMs = 10;
         // -0.0 also counts as integral and becomes 0.
         c.detection.fftSize = 0;
     }},
    {"FractionForInteger",
     R"({"audio": {"bufferSizeMs": 50.5}, "detection": {"cooldownMs": 1e-1}, "version": 1.5})",
     [](AppConfig&) {}},
    {"SensitivityAtFloatMax", R"({"detection": {"sensitivity": 3.4028234663852886e38}})",
     [](AppConfig& c) { c.detection.sensitivity = std::numeric_limits<float>::max(); }},
    // Beyond float's range: left out rather than narrowed to an infinity.
    {"SensitivityBeyondFloat", R"({"detection": {"sensitivity": 1e39}})", [](AppConfig&) {}},
    {"NegativeSensitivityBeyondFloat", R"({"detection": {"sensitivity": -3.5e38}})",
     [](AppConfig&) {}},
    {"StringForInteger", R"({"detection": {"fftSize": "2048"}, "version": "1"})",
     [](AppConfig&) {}},
    {"IntegerSensitivity", R"({"detection": {"sensitivity": 1}})",
     [](AppConfig& c) { c.detection.sensitivity = 1.0f; }},
    {"DoubleSensitivityNarrowed", R"({"detection": {"sensitivity": 0.7}})",
     [](AppConfig& c) { c.detection.sensitivity = 0.7f; }},
    {"IntegerForBoolean",
     R"({"steamvr": {"dashboardClickEnabled": 1}, "shownTrayNotification": 0})", [](AppConfig&) {}},
    {"SectionsOfTheWrongType", R"({"audio": [], "detection": null, "steamvr": 1, "training": "x"})",
     [](AppConfig&) {}},
    {"NullStringsKeepTheirValues",
     R"({"audio": {"deviceId": null}, "steamvr": {"customActionBinding": null}})",
     [](AppConfig&) {}},
    {"NullTimestampClears", R"({"training": {"lastTrainedTimestamp": null}})",
     [](AppConfig& c) { c.training.lastTrainedTimestamp.reset(); }},
    {"IntegerTimestamp", R"({"training": {"lastTrainedTimestamp": 86400}})",
     [](AppConfig& c) { c.training.lastTrainedTimestamp = at(86400); }},
    {"NegativeTimestamp", R"({"training": {"lastTrainedTimestamp": -86400}})",
     [](AppConfig& c) { c.training.lastTrainedTimestamp = at(-86400); }},
    {"TimestampOfTheWrongType", R"({"training": {"lastTrainedTimestamp": "86400"}})",
     [](AppConfig&) {}},
    {"FractionalTimestamp", R"({"training": {"lastTrainedTimestamp": 86400.5}})",
     [](AppConfig&) {}},
    // Far outside any clock's range: ignored rather than wrapped into another time.
    {"HugeTimestamp", R"({"training": {"lastTrainedTimestamp": 9223372036854775807}})",
     [](AppConfig&) {}},
    {"HugeUnsignedTimestamp", R"({"training": {"lastTrainedTimestamp": 18446744073709551615}})",
     [](AppConfig&) {}},
    {"HugeNegativeTimestamp", R"({"training": {"lastTrainedTimestamp": -9223372036854775808}})",
     [](AppConfig&) {}},
    {"EmptyPattern", R"({"audio": {"deviceNamePattern": ""}})",
     [](AppConfig& c) { c.audio.deviceNamePattern.clear(); }},
    {"EmptyStrings",
     R"({"audio": {"deviceId": ""}, "steamvr": {"customActionBinding": ""}, "training": {"dataFile": ""}})",
     [](AppConfig& c) {
         c.audio.deviceId.clear();
         c.steamvr.customActionBinding.clear();
         c.training.dataFile.clear();
     }},
    {"UnknownKeysEverywhere",
     R"({"extra": 1, "audio": {"extra": 2, "bufferSizeMs": 7}, "training": {"extra": []}})",
     [](AppConfig& c) { c.audio.bufferSizeMs = 7; }},
    {"OutOfRangeValuesApplyUnchanged", R"({"version": 2, "detection": {"fftSize": 1000}})",
     [](AppConfig& c) {
         // These are stored as given: applying checks a value's type and whether it fits the
         // member, not whether the rest of the program would accept it.
         c.version = 2;
         c.detection.fftSize = 1000;
     }},
    {"EveryMember",
     R"({"version": 1, "shownTrayNotification": false,
         "audio": {"deviceNamePattern": "Beyond", "deviceId": "id-2", "bufferSizeMs": 10},
         "detection": {"sensitivity": 0.5, "minDurationMs": 300, "cooldownMs": 300, "fftSize": 2048},
         "steamvr": {"dashboardClickEnabled": true, "customActionBinding": "b"},
         "training": {"dataFile": "t.bin", "lastTrainedTimestamp": 5}})",
     [](AppConfig& c) {
         c.version = 1;
         c.shownTrayNotification = false;
         c.audio.deviceNamePattern = L"Beyond";
         c.audio.deviceId = L"id-2";
         c.audio.bufferSizeMs = 10;
         c.detection.sensitivity = 0.5f;
         c.detection.minDurationMs = 300;
         c.detection.cooldownMs = 300;
         c.detection.fftSize = 2048;
         c.steamvr.dashboardClickEnabled = true;
         c.steamvr.customActionBinding = "b";
         c.training.dataFile = "t.bin";
         c.training.lastTrainedTimestamp = at(5);
     }},
};

class AppConfigApply : public ::testing::TestWithParam<ApplyCase> {};

TEST_P(AppConfigApply, AppliesOnlyAcceptedMembers) {
    const ApplyCase& tc = GetParam();
    AppConfig record = fullRecord();
    AppConfig expected = fullRecord();
    tc.expect(expected);
    const Json doc = Json::parse(tc.document);
    // from_json must absorb every refusal rather than throw, even for the non-object documents.
    ASSERT_NO_THROW(doc.get_to(record));
    // The dumps cover every member, but they keep the timestamp only to whole seconds, so the line
    // below compares it directly to catch a sub-second difference.
    EXPECT_EQ(Json(record).dump(), Json(expected).dump());
    EXPECT_EQ(record.training.lastTrainedTimestamp, expected.training.lastTrainedTimestamp);
}

// The generator returns each case's name, so names must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Documents, AppConfigApply, ::testing::ValuesIn(kApplyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AppConfigJson, IntegersBeyond32BitsAreLeftOut) {
    // Narrowed, these would keep their low 32 bits: 4294967297 would be 1 and
    // pass as a valid version.
    constexpr std::int32_t kUnchanged = 77;
    const struct {
        const char* text;
        std::int32_t expected;
    } cases[] = {
        {"2", 2},
        {"-1", -1},
        {"2147483647", std::numeric_limits<std::int32_t>::max()},
        {"-2147483648", std::numeric_limits<std::int32_t>::min()},
        {"2147483647.0", std::numeric_limits<std::int32_t>::max()},
        {"-2147483648.0", std::numeric_limits<std::int32_t>::min()},
        {"2147483648", kUnchanged},
        {"-2147483649", kUnchanged},
        {"4294967297", kUnchanged},
        {"4294969344", kUnchanged},
        {"-4294967295", kUnchanged},
        {"18446744073709551615", kUnchanged},
        {"2147483648.0", kUnchanged},
        {"1e300", kUnchanged},
    };
    // Each text is used for both version and fftSize, so every case checks two 32-bit members.
    // 2147483647.0 is accepted as integral, while 2147483648.0 exceeds the int32 maximum, and
    // 1e300 is far beyond any integer; both leave 77.
    for (const auto& tc : cases) {
        AppConfig c;
        c.version = kUnchanged;
        c.detection.fftSize = kUnchanged;
        Json::parse(std::string(R"({"version": )") + tc.text + R"(, "detection": {"fftSize": )" +
                    tc.text + "}}")
            .get_to(c);
        EXPECT_EQ(c.version, tc.expected) << tc.text;
        EXPECT_EQ(c.detection.fftSize, tc.expected) << tc.text;
    }
}

// What a checked apply reports and what it leaves: every listed member keeps
// its default, every other member of the document is applied.
struct CheckedCase {
    const char* name;
    const char* document;
    // Pairs of dotted member path and reason. Vector equality makes order count, and the
    // IntegersBeyond32Bits case shows that the order follows the record (version, then audio, then
    // minDurationMs before fftSize), not the document.
    std::vector<std::pair<std::string, std::string>> refused;
    std::function<void(AppConfig&)> applied;
};

void PrintTo(const CheckedCase& c, std::ostream* os) {
    *os << c.name;
}

// These start from a default AppConfig, so applied is written as changes from the defaults. A
// refused member keeps its default, and a document that is not an object reports nothing and
// changes nothing. Values after "got" are printed as nlohmann::json prints them, so 1e39 appears
// as 1e+39.
const CheckedCase kCheckedCases[] = {
    {"Valid",
     R"({"audio": {"bufferSizeMs": 50.0}, "extra": [], "detection": {"extra": "x"}})",
     {},
     [](AppConfig& c) { c.audio.bufferSizeMs = 50; }},
    {"NotAnObject", "[]", {}, [](AppConfig&) {}},
    {"SectionsOfTheWrongType",
     R"({"audio": [], "detection": "x", "steamvr": null, "training": 1,
         "shownTrayNotification": true})",
     {{"audio", "must be an object"},
      {"detection", "must be an object"},
      {"steamvr", "must be an object"},
      {"training", "must be an object"}},
     [](AppConfig& c) { c.shownTrayNotification = true; }},
    {"FractionForInteger",
     R"({"audio": {"bufferSizeMs": 50.5}})",
     {{"audio.bufferSizeMs", "must be an integer; got 50.5"}},
     [](AppConfig&) {}},
    {"IntegersBeyond32Bits",
     R"({"audio": {"bufferSizeMs": 4294967306}, "version": 4294967297,
         "detection": {"fftSize": 4294969344, "minDurationMs": -2147483649,
                       "cooldownMs": 400}})",
     {{"version", "must be a 32-bit integer; got 4294967297"},
      {"audio.bufferSizeMs", "must be a 32-bit integer; got 4294967306"},
      {"detection.minDurationMs", "must be a 32-bit integer; got -2147483649"},
      {"detection.fftSize", "must be a 32-bit integer; got 4294969344"}},
     [](AppConfig& c) { c.detection.cooldownMs = 400; }},
    {"SensitivityBeyondFloat",
     R"({"detection": {"sensitivity": 1e39}})",
     {{"detection.sensitivity", "must be a number within float range; got 1e+39"}},
     [](AppConfig&) {}},
    {"WrongTypes",
     R"({"version": "1", "shownTrayNotification": 0,
         "audio": {"deviceNamePattern": null, "deviceId": 5, "bufferSizeMs": true},
         "detection": {"sensitivity": "0.5", "cooldownMs": null},
         "steamvr": {"dashboardClickEnabled": "yes", "customActionBinding": {}},
         "training": {"dataFile": null, "lastTrainedTimestamp": "today"}})",
     {{"version", "must be an integer"},
      {"audio.deviceNamePattern", "must be a string"},
      {"audio.deviceId", "must be a string or null"},
      {"audio.bufferSizeMs", "must be an integer"},
      {"detection.sensitivity", "must be a number"},
      {"detection.cooldownMs", "must be an integer"},
      {"steamvr.dashboardClickEnabled", "must be a boolean"},
      {"steamvr.customActionBinding", "must be a string or null"},
      {"training.dataFile", "must be a string"},
      {"training.lastTrainedTimestamp", "must be an integer or null"},
      {"shownTrayNotification", "must be a boolean"}},
     [](AppConfig&) {}},
    {"Timestamps",
     R"({"training": {"lastTrainedTimestamp": 9223372036854775807}})",
     {{"training.lastTrainedTimestamp",
       "must be a time the clock can hold; got 9223372036854775807"}},
     [](AppConfig&) {}},
    {"FractionalTimestamp",
     R"({"training": {"lastTrainedTimestamp": 86400.5}})",
     {{"training.lastTrainedTimestamp", "must be an integer or null; got 86400.5"}},
     [](AppConfig&) {}},
    {"IntegralTimestamp",
     R"({"training": {"lastTrainedTimestamp": 86400.0}})",
     {},
     [](AppConfig& c) { c.training.lastTrainedTimestamp = at(86400); }},
    {"NullsThatAreAccepted",
     R"({"audio": {"deviceId": null}, "steamvr": {"customActionBinding": null},
         "training": {"lastTrainedTimestamp": null}})",
     {},
     [](AppConfig&) {}},
};

class AppConfigChecked : public ::testing::TestWithParam<CheckedCase> {};

TEST_P(AppConfigChecked, ReportsWhatItLeavesOut) {
    const CheckedCase& tc = GetParam();
    AppConfig record;
    // Writes each accepted value into record and returns one entry for each refused member; only
    // field and reason are compared here.
    const auto refused = tavrel::core::applyJsonChecked(Json::parse(tc.document), record);
    std::vector<std::pair<std::string, std::string>> got;
    got.reserve(refused.size());
    for (const auto& e : refused) {
        got.emplace_back(e.field, e.reason);
    }
    EXPECT_EQ(got, tc.refused);
    AppConfig expected;
    tc.applied(expected);
    EXPECT_EQ(Json(record).dump(), Json(expected).dump());

    // from_json applies the same, silently.
    AppConfig quiet;
    Json::parse(tc.document).get_to(quiet);
    EXPECT_EQ(Json(quiet).dump(), Json(expected).dump());
}

INSTANTIATE_TEST_SUITE_P(Documents, AppConfigChecked, ::testing::ValuesIn(kCheckedCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AppConfigJson, UndecodableTextIsReported) {
    AppConfig c = fullRecord();
    // The document is built in code, so the invalid byte reaches the member check instead of being
    // stopped by the parser.
    const Json doc = {{"audio", {{"deviceNamePattern", "ok\xff"}}}};
    const auto refused = tavrel::core::applyJsonChecked(doc, c);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].field, "audio.deviceNamePattern");
    EXPECT_EQ(refused[0].reason, "must be valid UTF-8");
    // The refused member keeps its previous value, here fullRecord()'s, not the default.
    EXPECT_EQ(c.audio.deviceNamePattern, fullRecord().audio.deviceNamePattern);
}

TEST(AppConfigJson, TimestampRangeFollowsTheClock) {
    // The greatest whole-second count the clock's tick counter can hold is
    // accepted; one more would overflow it and is ignored.
    const std::int64_t maxSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count();
    const std::int64_t minSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::min()).count();
    // Both extremes must be stored and convert back through to_time_t to the same second count.
    for (const std::int64_t s : {maxSeconds, minSeconds}) {
        AppConfig c;
        Json{{"training", {{"lastTrainedTimestamp", s}}}}.get_to(c);
        ASSERT_TRUE(c.training.lastTrainedTimestamp.has_value()) << s;
        EXPECT_EQ(Clock::to_time_t(*c.training.lastTrainedTimestamp), s);
    }
    // Each is one second past what the clock can hold. The member is set to at(42) first, so an
    // ignored value can be told apart from a cleared one.
    for (const std::int64_t s : {maxSeconds + 1, minSeconds - 1}) {
        AppConfig c;
        c.training.lastTrainedTimestamp = at(42);
        Json{{"training", {{"lastTrainedTimestamp", s}}}}.get_to(c);
        EXPECT_EQ(c.training.lastTrainedTimestamp, at(42)) << s;
    }
}

TEST(AppConfigJson, TimestampIsWrittenAsWholeSeconds) {
    AppConfig c;
    // 999 ms past a whole second is dropped, not rounded, so this time is written as 1700000000.
    c.training.lastTrainedTimestamp = at(1700000000) + std::chrono::milliseconds(999);
    EXPECT_EQ(Json(c)["training"]["lastTrainedTimestamp"], Json(1700000000));
    // The value must be stored as a JSON integer, not as a float that happens to equal it.
    EXPECT_TRUE(Json(c)["training"]["lastTrainedTimestamp"].is_number_integer());
}

TEST(AppConfigJson, UndecodableWideTextLeavesTheMember) {
    // The parser refuses bad UTF-8, but a document built in code may hold it.
    AppConfig c = fullRecord();
    // The second value is the encoded surrogate that Utf8ToWideIsStrict also refuses; both members
    // must keep fullRecord()'s values.
    Json doc = {{"audio", {{"deviceNamePattern", "ok\xff"}, {"deviceId", "\xed\xa0\x80"}}}};
    doc.get_to(c);
    EXPECT_EQ(c.audio.deviceNamePattern, fullRecord().audio.deviceNamePattern);
    EXPECT_EQ(c.audio.deviceId, fullRecord().audio.deviceId);
}

TEST(AppConfigJson, IllFormedWideTextIsWrittenWithReplacementCharacters) {
    AppConfig c;
    // 0xD800 is a lone high surrogate and 0x110000 lies past the last code point; each is written
    // as U+FFFD, whose UTF-8 form is EF BF BD.
    c.audio.deviceNamePattern = std::wstring(L"a") + static_cast<wchar_t>(0xD800) + L"b";
    c.audio.deviceId = std::wstring(1, static_cast<wchar_t>(0x110000));
    const Json doc = c;
    EXPECT_EQ(doc["audio"]["deviceNamePattern"],
              "a\xef\xbf\xbd"
              "b");
    EXPECT_EQ(doc["audio"]["deviceId"], "\xef\xbf\xbd");
    // So a strict dump succeeds.
    EXPECT_NO_THROW((void)doc.dump(4, ' ', false, Json::error_handler_t::strict));
}

TEST(TextConversion, Utf8ToWideIsStrict) {
    const struct {
        std::string utf8;
        bool ok;
        std::wstring wide;
    } cases[] = {
        {"", true, L""},
        {"Beyond", true, L"Beyond"},
        {"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x8e\xa4", true, L"\u00e9\u4e2d\U0001F3A4"},
        {std::string("a\0b", 3), true, std::wstring(L"a\0b", 3)},
        {"\xc0\xaf", false, L""},          // overlong
        {"\xed\xa0\x80", false, L""},      // encoded surrogate
        {"\xe2\x82", false, L""},          // truncated
        {"\xf4\x90\x80\x80", false, L""},  // beyond U+10FFFF
        {"ok\xff", false, L""},
    };
    for (const auto& tc : cases) {
        // out starts non-empty, so a success must replace its content rather than append to it;
        // after a failure its content is not checked.
        std::wstring out = L"stale";
        EXPECT_EQ(utf8ToWide(tc.utf8, out), tc.ok) << tc.utf8;
        if (tc.ok) {
            EXPECT_EQ(out, tc.wide) << tc.utf8;
            // Every accepted case must convert back to the same bytes, including the embedded NUL.
            EXPECT_EQ(wideToUtf8(out), tc.utf8);
        }
    }
}

TEST(TextConversion, WideToUtf8NeverFails) {
    EXPECT_EQ(wideToUtf8(L""), "");
    // The embedded NUL survives because the length comes from the string, not from a terminator.
    EXPECT_EQ(wideToUtf8(std::wstring(L"x\0y", 3)), std::string("x\0y", 3));
    // A lone low surrogate becomes U+FFFD instead of an error, so wideToUtf8 has no failure result
    // to report.
    EXPECT_EQ(wideToUtf8(std::wstring(1, static_cast<wchar_t>(0xDFFF))), "\xef\xbf\xbd");
}

}  // namespace
