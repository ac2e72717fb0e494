/*
 * Turns each logged message into one line with its level in brackets for LogToHost;
 * createDriverLogSink hands out a new sink behind the logger's interface.
 */
#include "driver/driver_log_sink.h"

#include <cstring>
#include <string>

#include "driver/host_log.h"

namespace tavrel::driver {

void DriverLogSink::write(common::LogLevel level, std::string_view message) {
    try {
        const char* name = common::logLevelName(level);
        std::string line;
        // Bracket, name, "] ", message and newline: a four-letter name with a five-byte message
        // reserves 13 bytes.
        line.reserve(1 + std::strlen(name) + 2 + message.size() + 1);
        line += '[';
        line += name;
        line += "] ";
        line += message;
        line += '\n';
        LogToHost("%s", line.c_str());
    } catch (...) {
        // Logging never fails its caller; the line is lost.
    }
}

std::shared_ptr<common::ILogSink> createDriverLogSink() {
    return std::make_shared<DriverLogSink>();
}

}  // namespace tavrel::driver
