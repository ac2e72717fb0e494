// The logger the process starts with: time-stamped lines on standard error.
#pragma once

#include <atomic>
#include <string_view>

#include "common/logger.h"

namespace tavrel::common {

// Writes "[HH:MM:SS.mmm] [LEVEL] message" lines to std::cerr, each flushed at
// once. All console loggers of the process share one lock, so their lines never
// interleave with each other. Messages below the minimum level (Info at
// construction) are dropped without taking that lock.
class ConsoleLogger final : public ILogger {
  public:
    ConsoleLogger();
    ~ConsoleLogger() override = default;

    void log(LogLevel level, std::string_view message) override;
    // Not meant to be called while other threads log; atomic only so that a
    // racing call is harmless.
    void setLevel(LogLevel level) override;
    LogLevel getLevel() const override;

  private:
    std::atomic<LogLevel> minLevel_{LogLevel::Info};
};

}  // namespace tavrel::common
