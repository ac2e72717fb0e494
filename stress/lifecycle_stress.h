// Construct / Init / destroy the device provider many times without a host
// and check that the process's handle count does not grow.
#pragma once

#include <chrono>
#include <functional>
#include <ostream>

namespace tavrel::stress {

struct StressOptions {
    int cycles = 50;
    std::chrono::milliseconds pause{500};
    unsigned allowedGrowth = 5;
    // Runs at the end of each cycle (after the provider is destroyed); tests
    // use it to make a leak visible.
    std::function<void(int cycle)> afterCycle;
};

// Writes the PASS line to `out` or a FAIL line to `err`; returns 0 or 1.
int runLifecycleStress(const StressOptions& options, std::ostream& out, std::ostream& err);

}  // namespace tavrel::stress
