// The stop of an owner's worker thread with a watchdog, shared by the audio
// worker and the detection runner.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tavrel::driver {

// The parts of an owner that a stop of its worker thread touches.
struct WorkerThreadControl {
    std::thread& thread;
    // The mutex and condition the thread waits on for stopRequested.
    std::mutex& mutex;
    std::condition_variable& wake;
    std::atomic<bool>& stopRequested;
    // Set by the thread as its last step.
    const std::atomic<bool>& exited;
};

// Sets stopRequested under the mutex, so that a thread about to wait cannot
// miss it, wakes every waiter and waits up to `watchdog` for `exited`,
// looking every `poll`. Then joins the thread whether or not it said it was
// done: it uses its owner's members, so the owner must never go while the
// thread can still run. When the watchdog passes first, `lateLine` goes to
// the host log before the join. True when the thread exited within the
// watchdog. The thread must be joinable.
bool stopWithWatchdog(const WorkerThreadControl& worker, std::chrono::milliseconds watchdog,
                      std::chrono::milliseconds poll, const char* lateLine);

}  // namespace tavrel::driver
