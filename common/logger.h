// Log levels, the logger and sink interfaces, the process-wide logger and the
// per-level front end (logDebug / logInfo / logWarn / logError).
#pragma once

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

namespace tavrel::common {

enum class LogLevel : std::int32_t {
    Trace = 0,
    Debug = 1,
    Info = 2,
    Warn = 3,
    Error = 4,
    Fatal = 5,
};

// "TRACE" ... "FATAL"; "UNKNOWN" for any other value.
const char* logLevelName(LogLevel level);

class ILogger {
  public:
    virtual ~ILogger() = default;
    // Writes the message when its level is at least the minimum, else drops it.
    virtual void log(LogLevel level, std::string_view message) = 0;
    virtual void setLevel(LogLevel level) = 0;
    virtual LogLevel getLevel() const = 0;
};

// A destination of a fan-out logger; writes every message it is given.
class ILogSink {
  public:
    virtual ~ILogSink() = default;
    virtual void write(LogLevel level, std::string_view message) = 0;
};

// Replaces the process-wide logger; a null pointer is ignored.
void setGlobalLogger(std::shared_ptr<ILogger> logger);
std::shared_ptr<ILogger> getGlobalLogger();

// Hands the message to the process-wide logger, if one is set. A logger being
// replaced meanwhile stays alive until this call has returned.
void logMessage(LogLevel level, std::string_view message);

// Joins the arguments with nothing between them (default stream formatting)
// and logs the text. No level test happens here: the logger filters.
template <typename... Args>
void logAt(LogLevel level, Args&&... args) {
    std::ostringstream oss;
    (oss << ... << std::forward<Args>(args));
    const std::string text = oss.str();
    logMessage(level, text);
}

template <typename... Args>
void logDebug(Args&&... args) {
    logAt(LogLevel::Debug, std::forward<Args>(args)...);
}
template <typename... Args>
void logInfo(Args&&... args) {
    logAt(LogLevel::Info, std::forward<Args>(args)...);
}
template <typename... Args>
void logWarn(Args&&... args) {
    logAt(LogLevel::Warn, std::forward<Args>(args)...);
}
template <typename... Args>
void logError(Args&&... args) {
    logAt(LogLevel::Error, std::forward<Args>(args)...);
}

}  // namespace tavrel::common
