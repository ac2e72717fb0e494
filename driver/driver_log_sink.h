// The sink that copies the logging front end's messages into the host's
// driver log (standard error while no host is attached).
#pragma once

#include <memory>
#include <string_view>

#include "common/logger.h"

namespace tavrel::driver {

// Sends "[LEVEL] message\n" through LogToHost, with the line as the argument
// of "%s" so that a percent sign in a message is never read as a format. No
// time stamp (the host adds its own) and no level test (the fan-out logger
// has filtered already). LogToHost keeps at most 1023 bytes of a line.
class DriverLogSink final : public common::ILogSink {
  public:
    ~DriverLogSink() override = default;
    void write(common::LogLevel level, std::string_view message) override;
};

std::shared_ptr<common::ILogSink> createDriverLogSink();

}  // namespace tavrel::driver
