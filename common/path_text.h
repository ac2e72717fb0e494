// Paths at the boundary to the Windows wide-character file calls, and paths
// as text in log messages. None of these throw.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tavrel::common {

// The path as the wide string the W file calls take.
std::wstring widePath(const std::filesystem::path& path);

// The path named by a wide string returned by the system.
std::filesystem::path pathFromWide(std::wstring_view wide);

// The path's narrow text for a log message; never fails (characters the
// narrow encoding cannot hold are written in UTF-8 instead).
std::string pathText(const std::filesystem::path& path);

}  // namespace tavrel::common
