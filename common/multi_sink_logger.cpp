/*
 * Implements the fan-out logger: a relaxed atomic level check rejects low messages first, then
 * under one mutex each non-null sink is written in list order, and any exception a sink throws is
 * swallowed.
 */
#include "common/multi_sink_logger.h"

#include <cstdint>
#include <utility>

namespace tavrel::common {

MultiSinkLogger::MultiSinkLogger(std::vector<std::shared_ptr<ILogSink>> sinks)
    : sinks_(std::move(sinks)) {}

void MultiSinkLogger::log(LogLevel level, std::string_view message) {
    if (static_cast<std::int32_t>(level) <
        static_cast<std::int32_t>(minLevel_.load(std::memory_order_relaxed))) {
        return;
    }
    // Held until the last sink returns, so through this logger two messages never interleave and
    // every sink gets them in the same order.
    std::lock_guard lock(mutex_);
    for (const std::shared_ptr<ILogSink>& sink : sinks_) {
        if (!sink) {
            continue;
        }
        try {
            sink->write(level, message);
        } catch (...) {
            // A sink that fails must neither cost the following sinks their
            // message nor throw into the code that logged.
        }
    }
}

void MultiSinkLogger::setLevel(LogLevel level) {
    minLevel_.store(level, std::memory_order_relaxed);
}

LogLevel MultiSinkLogger::getLevel() const {
    return minLevel_.load(std::memory_order_relaxed);
}

std::shared_ptr<ILogger> createMultiSinkLogger(std::vector<std::shared_ptr<ILogSink>> sinks) {
    return std::make_shared<MultiSinkLogger>(std::move(sinks));
}

}  // namespace tavrel::common
