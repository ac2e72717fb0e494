// The fan-out logger: filters by level, then hands each message to a fixed
// list of sinks in order.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "common/logger.h"

namespace tavrel::common {

// One message at a time: the logger's mutex is held across the whole fan-out,
// so a sink never runs concurrently with itself through this logger, and a
// sink that takes a lock of its own (the file sink) always takes it second.
// Null entries are skipped; an empty list discards every message.
class MultiSinkLogger final : public ILogger {
  public:
    explicit MultiSinkLogger(std::vector<std::shared_ptr<ILogSink>> sinks);
    ~MultiSinkLogger() override = default;

    // Below the minimum level (Info at construction) a message costs one
    // comparison and takes no lock.
    void log(LogLevel level, std::string_view message) override;
    // Not meant to be called while other threads log; atomic only so that a
    // racing call is harmless.
    void setLevel(LogLevel level) override;
    LogLevel getLevel() const override;

  private:
    const std::vector<std::shared_ptr<ILogSink>> sinks_;
    std::atomic<LogLevel> minLevel_{LogLevel::Info};
    std::mutex mutex_;
};

// The fan-out logger over `sinks`, in their order.
std::shared_ptr<ILogger> createMultiSinkLogger(std::vector<std::shared_ptr<ILogSink>> sinks);

}  // namespace tavrel::common
