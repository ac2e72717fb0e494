#include "common/logger.h"

#include <mutex>

namespace tavrel::common {
namespace {

struct GlobalLogger {
    std::mutex mutex;
    std::shared_ptr<ILogger> logger;
};

GlobalLogger& global() {
    // Never destroyed: threads may still log while static objects are torn down.
    static GlobalLogger* g = new GlobalLogger;
    return *g;
}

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
