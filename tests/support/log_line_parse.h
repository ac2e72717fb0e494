// Reading log text back: a file's text split into lines, and a
// "[HH:MM:SS.mmm] [LEVEL] message" line split into its level and message,
// checking the time stamp's shape on the way.
#pragma once

#include <cctype>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tavrel::testing {

// The lines of `text` without their line ends; a last line without one counts.
inline std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

struct ParsedLogLine {
    std::string level;
    std::string message;
};

inline std::optional<ParsedLogLine> parseLogLine(const std::string& line) {
    static const char kShape[] = "[00:00:00.000] [";
    constexpr std::size_t kPrefix = sizeof kShape - 1;
    if (line.size() < kPrefix) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < kPrefix; ++i) {
        const bool digitSlot = kShape[i] == '0';
        const unsigned char c = static_cast<unsigned char>(line[i]);
        if (digitSlot ? !std::isdigit(c) : line[i] != kShape[i]) {
            return std::nullopt;
        }
    }
    const std::size_t close = line.find("] ", kPrefix);
    if (close == std::string::npos || close == kPrefix) {
        return std::nullopt;
    }
    ParsedLogLine parsed{line.substr(kPrefix, close - kPrefix), line.substr(close + 2)};
    for (const char c : parsed.level) {
        if (!std::isupper(static_cast<unsigned char>(c))) {
            return std::nullopt;
        }
    }
    return parsed;
}

}  // namespace tavrel::testing
