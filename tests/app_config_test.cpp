#include "core/app_config.h"

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace {

using tavrel::core::AppConfig;
using tavrel::core::utf8ToWide;
using tavrel::core::wideToUtf8;
using Json = nlohmann::json;
using Clock = std::chrono::system_clock;

Clock::time_point at(std::int64_t seconds) {
    return Clock::time_point(
        std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(seconds)));
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A record with every member away from its default.
AppConfig fullRecord() {
    AppConfig c;
    c.version = 3;
    c.audio.deviceNamePattern = L"Mic \u00e9\u4e2d\U0001F3A4";
    c.audio.deviceId = L"{0.0.1.00000000}.{abc}";
    c.audio.bufferSizeMs = 20;
    c.detection.sensitivity = 0.25f;
    c.detection.minDurationMs = 150;
    c.detection.cooldownMs = 900;
    c.detection.fftSize = 4096;
    c.steamvr.dashboardClickEnabled = false;
    c.steamvr.customActionBinding = "/actions/main/in/\xc3\xa9";
    c.training.dataFile = "profile.bin";
    c.training.lastTrainedTimestamp = at(1700000000);
    c.shownTrayNotification = true;
    return c;
}

TEST(AppConfigJson, DefaultRecordGivesTheGoldenDocument) {
    const Json doc = AppConfig{};
    const std::string golden = readFile(TAVREL_TEST_DATA_DIR "/default_config.json");
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(doc.dump(4), golden);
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
    EXPECT_EQ(Json(back), Json(original));
    // Characters beyond ASCII are written as UTF-8, not as escapes.
    EXPECT_NE(text.find("Mic \xc3\xa9\xe4\xb8\xad\xf0\x9f\x8e\xa4"), std::string::npos);
}

// Each document is applied over fullRecord(); `expect` changes a copy of it
// into what the record must hold afterwards.
struct ApplyCase {
    const char* name;
    const char* document;
    std::function<void(AppConfig&)> expect;
};

void PrintTo(const ApplyCase& c, std::ostream* os) {
    *os << c.name;
}

const ApplyCase kApplyCases[] = {
    {"EmptyObject", "{}", [](AppConfig&) {}},
    {"Array", "[1, 2]", [](AppConfig&) {}},
    {"String", R"("version")", [](AppConfig&) {}},
    {"Number", "1", [](AppConfig&) {}},
    {"Null", "null", [](AppConfig&) {}},
    {"FloatForInteger", R"({"audio": {"bufferSizeMs": 10.0}, "detection": {"cooldownMs": 1e1}})",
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
    ASSERT_NO_THROW(doc.get_to(record));
    EXPECT_EQ(Json(record).dump(), Json(expected).dump());
    EXPECT_EQ(record.training.lastTrainedTimestamp, expected.training.lastTrainedTimestamp);
}

INSTANTIATE_TEST_SUITE_P(Documents, AppConfigApply, ::testing::ValuesIn(kApplyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AppConfigJson, IntegersKeepTheirLow32Bits) {
    const struct {
        const char* text;
        std::int32_t expected;
    } cases[] = {
        {"2", 2},
        {"4294967297", 1},
        {"4294967298", 2},
        {"-1", -1},
        {"2147483648", std::numeric_limits<std::int32_t>::min()},
        {"-4294967295", 1},
        {"18446744073709551615", -1},
    };
    for (const auto& tc : cases) {
        AppConfig c;
        c.detection.fftSize = 77;
        Json::parse(std::string(R"({"version": )") + tc.text + R"(, "detection": {"fftSize": )" +
                    tc.text + "}}")
            .get_to(c);
        EXPECT_EQ(c.version, tc.expected) << tc.text;
        EXPECT_EQ(c.detection.fftSize, tc.expected) << tc.text;
    }
}

TEST(AppConfigJson, TimestampRangeFollowsTheClock) {
    // The greatest whole-second count the clock's tick counter can hold is
    // accepted; one more would overflow it and is ignored.
    const std::int64_t maxSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count();
    const std::int64_t minSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::min()).count();
    for (const std::int64_t s : {maxSeconds, minSeconds}) {
        AppConfig c;
        Json{{"training", {{"lastTrainedTimestamp", s}}}}.get_to(c);
        ASSERT_TRUE(c.training.lastTrainedTimestamp.has_value()) << s;
        EXPECT_EQ(Clock::to_time_t(*c.training.lastTrainedTimestamp), s);
    }
    for (const std::int64_t s : {maxSeconds + 1, minSeconds - 1}) {
        AppConfig c;
        c.training.lastTrainedTimestamp = at(42);
        Json{{"training", {{"lastTrainedTimestamp", s}}}}.get_to(c);
        EXPECT_EQ(c.training.lastTrainedTimestamp, at(42)) << s;
    }
}

TEST(AppConfigJson, TimestampIsWrittenAsWholeSeconds) {
    AppConfig c;
    c.training.lastTrainedTimestamp = at(1700000000) + std::chrono::milliseconds(999);
    EXPECT_EQ(Json(c)["training"]["lastTrainedTimestamp"], Json(1700000000));
    EXPECT_TRUE(Json(c)["training"]["lastTrainedTimestamp"].is_number_integer());
}

TEST(AppConfigJson, UndecodableWideTextLeavesTheMember) {
    // The parser refuses bad UTF-8, but a document built in code may hold it.
    AppConfig c = fullRecord();
    Json doc = {{"audio", {{"deviceNamePattern", "ok\xff"}, {"deviceId", "\xed\xa0\x80"}}}};
    doc.get_to(c);
    EXPECT_EQ(c.audio.deviceNamePattern, fullRecord().audio.deviceNamePattern);
    EXPECT_EQ(c.audio.deviceId, fullRecord().audio.deviceId);
}

TEST(AppConfigJson, IllFormedWideTextIsWrittenWithReplacementCharacters) {
    AppConfig c;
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
        std::wstring out = L"stale";
        EXPECT_EQ(utf8ToWide(tc.utf8, out), tc.ok) << tc.utf8;
        if (tc.ok) {
            EXPECT_EQ(out, tc.wide) << tc.utf8;
            EXPECT_EQ(wideToUtf8(out), tc.utf8);
        }
    }
}

TEST(TextConversion, WideToUtf8NeverFails) {
    EXPECT_EQ(wideToUtf8(L""), "");
    EXPECT_EQ(wideToUtf8(std::wstring(L"x\0y", 3)), std::string("x\0y", 3));
    EXPECT_EQ(wideToUtf8(std::wstring(1, static_cast<wchar_t>(0xDFFF))), "\xef\xbf\xbd");
}

}  // namespace
