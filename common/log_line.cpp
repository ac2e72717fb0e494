/*
 * Builds one log line: the instant is split into whole seconds and milliseconds, the seconds
 * become local clock fields, and the level name and message follow a fixed time prefix.
 */
#include "common/log_line.h"

#include <cstdio>
#include <ctime>

#include <windows.h>

namespace tavrel::common {

std::string formatLogLine(std::chrono::system_clock::time_point when, LogLevel level,
                          std::string_view message) {
    using namespace std::chrono;
    // Floor, not truncation, so that an instant and its milliseconds agree even
    // for a clock set before the epoch.
    const auto whole = floor<seconds>(when);
    // Always 0 to 999: an instant 0.5 s before the epoch floors to -1 s, leaving 500 ms.
    const auto millis = duration_cast<milliseconds>(when - whole).count();
    const std::time_t calendar = static_cast<std::time_t>(whole.time_since_epoch().count());

    std::tm local{};
    // A failed conversion prints 00:00:00 instead of undefined fields.
    if (localtime_s(&local, &calendar) != 0) {
        local = std::tm{};
    }

    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "[%02d:%02d:%02d.%03d] [", local.tm_hour, local.tm_min,
                  local.tm_sec, static_cast<int>(millis));

    const char* name = logLevelName(level);
    std::string line;
    line.reserve(std::char_traits<char>::length(prefix) + std::char_traits<char>::length(name) + 2 +
                 message.size() + 1);
    line += prefix;
    line += name;
    line += "] ";
    line += message;
    return line;
}

}  // namespace tavrel::common
