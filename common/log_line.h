// The time-stamped text of one console or file log line.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/logger.h"

namespace tavrel::common {

// "[HH:MM:SS.mmm] [LEVEL] message" for the local time of `when`, without the
// end of line. The milliseconds are those of the same instant, so a line never
// pairs one second with another second's milliseconds.
std::string formatLogLine(std::chrono::system_clock::time_point when, LogLevel level,
                          std::string_view message);

}  // namespace tavrel::common
