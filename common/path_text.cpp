#include "common/path_text.h"

#include <windows.h>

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
    const std::string utf8 = utf8Of(path);
    if (utf8.empty()) {
        return std::wstring();
    }
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    if (n <= 0) {
        return std::wstring();
    }
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
    return wide;
}

std::filesystem::path pathFromWide(std::wstring_view wide) {
    if (wide.empty()) {
        return std::filesystem::path();
    }
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                      nullptr, 0, nullptr, nullptr);
    if (n <= 0) {
        return std::filesystem::path();
    }
    std::u8string utf8(static_cast<std::size_t>(n), u8'\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                        reinterpret_cast<char*>(utf8.data()), n, nullptr, nullptr);
    return std::filesystem::path(utf8);
}

std::string pathText(const std::filesystem::path& path) {
    try {
        return path.string();
    } catch (...) {
        return utf8Of(path);
    }
}

}  // namespace tavrel::common
