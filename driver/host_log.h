// The printf-style driver log: the host's log while a driver context is set,
// else standard error behind "[Tavrel Driver] ".
#pragma once

namespace tavrel::driver {

// Formats into 1024 bytes (longer text is cut to its first 1023 bytes) and
// writes it as one line. Callers end their formats with "\n" themselves.
#if defined(__GNUC__)
void LogToHost(const char* format, ...) __attribute__((format(printf, 1, 2)));
#else
void LogToHost(const char* format, ...);
#endif

}  // namespace tavrel::driver
