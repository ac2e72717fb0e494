// Whole files as text, byte for byte, for tests that set up or inspect what
// the driver reads and writes.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace tavrel::testing {

// The file's bytes; empty when it cannot be read.
inline std::string readText(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the file with `text`, creating its folder first. A folder that
// cannot be made leaves the write to fail quietly, as a plain stream would.
inline void writeText(const std::filesystem::path& p, const std::string& text) {
    std::error_code ec;
    std::filesystem::create_directories(p.parent_path(), ec);
    std::ofstream(p, std::ios::binary) << text;
}

}  // namespace tavrel::testing
