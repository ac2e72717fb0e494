#include "common/logger.h"

#include <mutex>

#include "common/console_logger.h"

namespace tavrel::common {
namespace {

struct GlobalLogger {
    std::mutex mutex;
    // The process starts out logging to the console; the provider's Init
    // replaces this with its fan-out logger.
    std::shared_ptr<ILogger> logger = std::make_shared<ConsoleLogger>();
};

// Built on first use, so that code running during static initialisation of
// any other translation unit already finds the console logger in place,
// whatever order the translation units are initialised in.
GlobalLogger& global() {
    // Never destroyed: threads may still log while static objects are torn down.
    static GlobalLogger* g = new GlobalLogger;
    return *g;
}

// Builds the holder during static initialisation even when nothing logs before
// main, so the console logger exists from the start of the program.
[[maybe_unused]] const bool kInitialLoggerInstalled = (global(), true);

}  // namespace

const char* logLevelName(LogLevel level) {
    static const char* const kNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};
    const auto index = static_cast<std::uint32_t>(level);
    return index <= 5 ? kNames[index] : "UNKNOWN";
}

void setGlobalLogger(std::shared_ptr<ILogger> logger) {
    if (!logger) {
        return;
    }
    GlobalLogger& g = global();
    std::shared_ptr<ILogger> previous;
    {
        std::lock_guard lock(g.mutex);
        previous = std::exchange(g.logger, std::move(logger));
    }
    // `previous` is released here, outside the lock.
}

std::shared_ptr<ILogger> getGlobalLogger() {
    GlobalLogger& g = global();
    std::lock_guard lock(g.mutex);
    return g.logger;
}

void logMessage(LogLevel level, std::string_view message) {
    if (std::shared_ptr<ILogger> logger = getGlobalLogger()) {
        logger->log(level, message);
    }
}

}  // namespace tavrel::common
