// The hand-off of detected taps from the detection thread to the frame loop.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace tavrel::driver {

// One detected tap; carries no data.
struct TapCommand {};

inline constexpr std::size_t kTapQueueCapacity = 8;

// Mutex-guarded queue of at most kTapQueueCapacity commands; a push into a
// full queue drops the oldest. One producer (the detection runner), one
// consumer (RunFrame). The lock is never held across a host call or a log line.
class TapCommandQueue {
  public:
    // Returns true when the oldest command was dropped to make room.
    bool push(TapCommand command);
    // The oldest command, or empty when there is none.
    std::optional<TapCommand> tryPop();
    // Commands waiting now (at most kTapQueueCapacity).
    std::size_t size() const;

  private:
    mutable std::mutex mutex_;
    std::deque<TapCommand> queue_;
};

}  // namespace tavrel::driver
