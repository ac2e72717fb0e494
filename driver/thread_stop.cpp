/*
 * Stops a worker in three steps: raise the flag and wake it, poll the exit flag until a
 * steady-clock deadline, then join.
 */
#include "driver/thread_stop.h"

#include "driver/host_log.h"

namespace tavrel::driver {

bool stopWithWatchdog(const WorkerThreadControl& worker, std::chrono::milliseconds watchdog,
                      std::chrono::milliseconds poll, const char* lateLine) {
    {
        std::lock_guard lock(worker.mutex);
        worker.stopRequested.store(true, std::memory_order_release);
    }
    worker.wake.notify_all();

    // The deadline is fixed before polling starts. A 500 ms watchdog polled every 100 ms looks
    // about five times, and the last sleep can overshoot the deadline by up to one poll.
    const auto deadline = std::chrono::steady_clock::now() + watchdog;
    while (!worker.exited.load(std::memory_order_acquire) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(poll);
    }
    const bool exited = worker.exited.load(std::memory_order_acquire);
    if (!exited) {
        LogToHost("%s", lateLine);
    }
    worker.thread.join();
    return exited;
}

}  // namespace tavrel::driver
