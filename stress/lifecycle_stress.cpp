/*
 * Counts the process's open handles, then builds a DeviceProvider, calls Init with a null
 * argument, waits for the pause and lets it go out of scope, once per cycle. After each
 * destruction it runs the optional afterCycle hook. A second count taken after the loop must not
 * exceed the first by more than allowedGrowth; otherwise both counts and their difference go to
 * err and the result is 1.
 */
#include "stress/lifecycle_stress.h"

#include <thread>

#include <windows.h>

#include "driver/device_provider.h"

// A failed check names its expression and source line, then ends the run.
#define STRESS_CHECK(err, expr)                                                          \
    do {                                                                                 \
        if (!(expr)) {                                                                   \
            (err) << "FAIL: " << #expr << " at line " << __LINE__ << "\n" << std::flush; \
            return 1;                                                                    \
        }                                                                                \
    } while (0)

namespace tavrel::stress {

int runLifecycleStress(const StressOptions& options, std::ostream& out, std::ostream& err) {
    DWORD baseHandles = 0;
    STRESS_CHECK(err, GetProcessHandleCount(GetCurrentProcess(), &baseHandles));

    for (int cycle = 0; cycle < options.cycles; ++cycle) {
        {
            // The inner scope ends the provider's life before afterCycle runs, so the hook sees
            // only the handles left after destruction.
            tavrel::driver::DeviceProvider dp;
            dp.Init(nullptr);
            std::this_thread::sleep_for(options.pause);
        }
        if (options.afterCycle) {
            options.afterCycle(cycle);
        }
    }

    DWORD afterHandles = 0;
    STRESS_CHECK(err, GetProcessHandleCount(GetCurrentProcess(), &afterHandles));

    // Example: with base 120 and allowedGrowth 5, a final count of 125 passes and 126 fails with
    // delta 6.
    if (afterHandles > baseHandles + static_cast<DWORD>(options.allowedGrowth)) {
        err << "FAIL: handle leak base=" << baseHandles << " after=" << afterHandles
            << " delta=" << static_cast<DWORD>(afterHandles - baseHandles) << "\n"
            << std::flush;
        return 1;
    }
    out << "PASS lifecycle_stress_50_cycles base=" << baseHandles << " after=" << afterHandles
        << "\n"
        << std::flush;
    return 0;
}

}  // namespace tavrel::stress
