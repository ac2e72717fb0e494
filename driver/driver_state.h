// The driver's status record, served over HTTP; shared as an immutable snapshot.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace tavrel::driver {

struct DriverState {
    // Last state text reported by the detection runner.
    std::string detection_state = "idle";
    std::optional<std::chrono::system_clock::time_point> last_trigger_at;
    std::optional<std::string> last_error;
    std::string audio_device_id;
    std::string audio_device_state = "ok";
};

}  // namespace tavrel::driver
