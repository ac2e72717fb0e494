// Waiting in a test for something another thread brings about.
#pragma once

#include <chrono>
#include <thread>

namespace tavrel::testing {

// Long enough for a loaded two-core machine under a sanitizer: the deadline is
// there to end a test that hangs, never to time anything.
inline constexpr std::chrono::milliseconds kGenerous{10000};

// Polls `done` until it holds; false when `limit` passed first. The wait ends
// as soon as the event comes, so a generous limit costs nothing.
template <typename Pred>
bool waitFor(Pred&& done, std::chrono::milliseconds limit = kGenerous) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace tavrel::testing
