// The lenient decoding behind endpoint names and wide paths; the strict
// decoding and the wide-to-UTF-8 direction are covered with the settings
// record that names them (app_config_test.cpp).
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/path_text.h"
#include "common/text_conversion.h"

namespace {

using tavrel::common::utf8ToWideReplacing;

TEST(TextConversion, LenientDecodingReplacesEachBadByte) {
    const struct {
        std::string utf8;
        std::wstring wide;
    } cases[] = {
        {"", L""},
        {"Mic", L"Mic"},
        {"\xc3\xa9\xf0\x9f\x8e\xa4", L"\u00e9\U0001F3A4"},
        {std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
        {"ok\xff", L"ok\uFFFD"},
        {"\xc0\xaf", L"\uFFFD\uFFFD"},  // overlong: two bytes, two replacements
        {"\xe2\x82"
         "x",
         L"\uFFFD\uFFFDx"},                       // truncated, then a good byte
        {"\xed\xa0\x80", L"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(utf8ToWideReplacing(tc.utf8), tc.wide) << tc.utf8;
    }
}

TEST(TextConversion, WidePathRoundTripsThroughUtf8) {
    const std::filesystem::path path(u8"/tmp/T\u00e4p/\u4e2d.json");
    const std::wstring wide = tavrel::common::widePath(path);
    EXPECT_EQ(wide, L"/tmp/T\u00e4p/\u4e2d.json");
    EXPECT_EQ(tavrel::common::pathFromWide(wide), path);
    EXPECT_TRUE(tavrel::common::widePath(std::filesystem::path()).empty());
    EXPECT_TRUE(tavrel::common::pathFromWide(L"").empty());
}

}  // namespace
