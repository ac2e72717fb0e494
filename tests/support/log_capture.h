// A logger for tests that keeps every message it is given, at every level,
// installed as the process-wide logger for the lifetime of the object.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/logger.h"

namespace tavrel::testing {

struct LoggedLine {
    common::LogLevel level;
    std::string text;

    bool operator==(const LoggedLine&) const = default;
};

// How a failed comparison shows a line.
inline void PrintTo(const LoggedLine& line, std::ostream* os) {
    *os << common::logLevelName(line.level) << " " << line.text;
}

class CapturingLogger : public common::ILogger {
  public:
    void log(common::LogLevel level, std::string_view message) override {
        std::function<void(const LoggedLine&)> observer;
        {
            std::lock_guard lock(mutex_);
            lines_.push_back({level, std::string(message)});
            observer = observer_;
        }
        if (observer) {
            observer(LoggedLine{level, std::string(message)});
        }
    }
    void setLevel(common::LogLevel level) override { level_ = level; }
    common::LogLevel getLevel() const override { return level_; }

    std::vector<LoggedLine> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

    bool has(common::LogLevel level, std::string_view text) const {
        const auto all = lines();
        return std::any_of(all.begin(), all.end(), [&](const LoggedLine& line) {
            return line.level == level && line.text == text;
        });
    }
    std::size_t count(std::string_view text) const {
        const auto all = lines();
        return static_cast<std::size_t>(std::count_if(
            all.begin(), all.end(), [&](const LoggedLine& line) { return line.text == text; }));
    }
    std::size_t countAt(common::LogLevel level) const {
        const auto all = lines();
        return static_cast<std::size_t>(std::count_if(
            all.begin(), all.end(), [&](const LoggedLine& line) { return line.level == level; }));
    }
    // Position of the first line equal to `text`, or -1.
    int indexOf(std::string_view text) const {
        const auto all = lines();
        const auto at = std::find_if(all.begin(), all.end(),
                                     [&](const LoggedLine& line) { return line.text == text; });
        return at == all.end() ? -1 : static_cast<int>(at - all.begin());
    }
    // Every line, one per row with its level, for failure messages.
    std::string dump() const {
        std::string out;
        for (const LoggedLine& line : lines()) {
            out += std::string(common::logLevelName(line.level)) + " " + line.text + "\n";
        }
        return out;
    }
    // Called after each message is stored, outside the lock.
    void setObserver(std::function<void(const LoggedLine&)> observer) {
        std::lock_guard lock(mutex_);
        observer_ = std::move(observer);
    }

  private:
    mutable std::mutex mutex_;
    std::vector<LoggedLine> lines_;
    std::function<void(const LoggedLine&)> observer_;
    common::LogLevel level_ = common::LogLevel::Trace;
};

// Installs a fresh CapturingLogger as the process-wide logger.
class LogCapture {
  public:
    LogCapture() : logger_(std::make_shared<CapturingLogger>()) {
        common::setGlobalLogger(logger_);
    }

    std::vector<LoggedLine> lines() const { return logger_->lines(); }
    void clear() { logger_->clear(); }
    CapturingLogger& logger() { return *logger_; }

    // Texts of the lines at the given level, in order.
    std::vector<std::string> texts(common::LogLevel level) const {
        std::vector<std::string> out;
        for (const LoggedLine& line : lines()) {
            if (line.level == level) {
                out.push_back(line.text);
            }
        }
        return out;
    }
    std::vector<std::string> allTexts() const {
        std::vector<std::string> out;
        for (const LoggedLine& line : lines()) {
            out.push_back(line.text);
        }
        return out;
    }
    bool contains(common::LogLevel level, std::string_view text) const {
        return logger_->has(level, text);
    }
    std::size_t count(std::string_view text) const { return logger_->count(text); }

  private:
    std::shared_ptr<CapturingLogger> logger_;
};

}  // namespace tavrel::testing
