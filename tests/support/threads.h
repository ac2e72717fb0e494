// Counting the threads of this process, for tests that check none is left.
#pragma once

#include <cstddef>
#include <filesystem>
#include <thread>

#include "tests/support/wait.h"

namespace tavrel::testing {

inline std::size_t threadCount() {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++count;
    }
    return count;
}

// A thread that has been joined can stay listed a moment longer: waits
// (bounded) for the count to reach `expected` and returns the count then.
inline std::size_t settledThreadCount(std::size_t expected) {
    std::size_t count = 0;
    waitFor([&] {
        count = threadCount();
        return count == expected;
    });
    return count;
}

// The baseline for thread counts. ThreadSanitizer's runtime starts a
// background thread of its own (once per process) along with the first thread
// the program starts; one short-lived thread first puts it in the baseline.
inline std::size_t baselineThreadCount() {
    std::size_t withHelper = 0;
    std::thread([&withHelper] { withHelper = threadCount(); }).join();
    return settledThreadCount(withHelper - 1);
}

}  // namespace tavrel::testing
