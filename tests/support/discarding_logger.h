// A process-wide logger that drops every message: for benches whose subject
// logs on each call, so the measurement holds the work and not the console.
#pragma once

#include <memory>
#include <string_view>

#include "common/logger.h"

namespace tavrel::testing {

class DiscardingLogger final : public common::ILogger {
  public:
    // `level` is what getLevel reports; nothing is written at any level.
    explicit DiscardingLogger(common::LogLevel level) : level_(level) {}
    void log(common::LogLevel, std::string_view) override {}
    void setLevel(common::LogLevel level) override { level_ = level; }
    common::LogLevel getLevel() const override { return level_; }

  private:
    common::LogLevel level_;
};

// Installs a DiscardingLogger as the process-wide logger.
inline void discardLogs(common::LogLevel level) {
    common::setGlobalLogger(std::make_shared<DiscardingLogger>(level));
}

}  // namespace tavrel::testing
