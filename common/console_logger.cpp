#include "common/console_logger.h"

#include <chrono>
#include <cstdint>
#include <iostream>
#include <mutex>
#include <string>

#include "common/log_line.h"

namespace tavrel::common {
namespace {

// Never destroyed: other threads may still log while static objects are torn
// down at process exit.
std::mutex& consoleMutex() {
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

}  // namespace

ConsoleLogger::ConsoleLogger() {
    // The process-wide logger may be built during static initialisation of
    // another translation unit, before this one's <iostream> set-up has run;
    // this makes sure std::cerr is usable by then.
    static const std::ios_base::Init streamsReady;
}

void ConsoleLogger::log(LogLevel level, std::string_view message) {
    if (static_cast<std::int32_t>(level) <
        static_cast<std::int32_t>(minLevel_.load(std::memory_order_relaxed))) {
        return;
    }
    try {
        std::lock_guard lock(consoleMutex());
        // The clock is read under the lock, so the lines come out in the order
        // of their time stamps.
        const std::string line = formatLogLine(std::chrono::system_clock::now(), level, message);
        std::cerr << line << std::endl;
    } catch (...) {
        // Logging never fails its caller; a line that cannot be built is lost.
    }
}

void ConsoleLogger::setLevel(LogLevel level) {
    minLevel_.store(level, std::memory_order_relaxed);
}

LogLevel ConsoleLogger::getLevel() const {
    return minLevel_.load(std::memory_order_relaxed);
}

}  // namespace tavrel::common
