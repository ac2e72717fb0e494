/*
 * Converts paths to and from text with UTF-8 as the go-between; throwing conversions are caught
 * and give an empty or UTF-8 result.
 */
#include "common/path_text.h"

#include "common/text_conversion.h"

namespace tavrel::common {
namespace {

std::string utf8Of(const std::filesystem::path& path) {
    try {
        const std::u8string u8 = path.u8string();
        return std::string(u8.begin(), u8.end());
    } catch (...) {
        return std::string();
    }
}

}  // namespace

std::wstring widePath(const std::filesystem::path& path) {
    return utf8ToWideReplacing(utf8Of(path));
}

std::filesystem::path pathFromWide(std::wstring_view wide) {
    const std::string utf8 = wideToUtf8(std::wstring(wide));
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string pathText(const std::filesystem::path& path) {
    try {
        // path::string() can throw for characters the narrow encoding lacks; the UTF-8 bytes are
        // used instead.
        return path.string();
    } catch (...) {
        return utf8Of(path);
    }
}

}  // namespace tavrel::common
