// The printf-style driver log: the host's log while a driver context is set,
// else standard error behind "[Tavrel Driver] ".
#pragma once

#include "driver/printf_format.h"

namespace tavrel::driver {

// Formats into 1024 bytes (longer text is cut to its first 1023 bytes) and
// writes it as one line. Callers end their formats with "\n" themselves.
void LogToHost(const char* format, ...) TAVREL_PRINTF_LIKE(1, 2);

}  // namespace tavrel::driver
