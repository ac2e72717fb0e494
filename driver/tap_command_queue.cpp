/*
 * Every member takes the one mutex, so push, tryPop and size each see a consistent deque. Example:
 * with 8 commands queued, a push drops the front one, appends the new one, stays at 8 and returns
 * true.
 */
#include "driver/tap_command_queue.h"

namespace tavrel::driver {

bool TapCommandQueue::push(TapCommand command) {
    std::lock_guard lock(mutex_);
    bool dropped = false;
    if (queue_.size() >= kTapQueueCapacity) {
        queue_.pop_front();
        dropped = true;
    }
    queue_.push_back(command);
    return dropped;
}

std::optional<TapCommand> TapCommandQueue::tryPop() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) {
        return std::nullopt;
    }
    TapCommand command = queue_.front();
    queue_.pop_front();
    return command;
}

std::size_t TapCommandQueue::size() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

}  // namespace tavrel::driver
