/*
 * Emulates Win32 event handles on top of a std::mutex and a std::condition_variable. CreateEventA
 * returns a heap EventObject as a KernelObject pointer. SetEvent, ResetEvent and
 * WaitForSingleObject cast the handle back and forward the call to that object, and CloseHandle
 * deletes it. The KernelObject and EventObject constructors and destructors adjust two counters,
 * which let tests check for leaked handles. Injected failures are checked before any real work,
 * except in CloseHandle, which releases the object either way.
 */
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "internal.h"
#include "tavrel/platform_testing.h"
#include "tavrel_win32/sync.h"

namespace tavrel::platform::detail {

// The KernelObject constructor and destructor adjust this counter, so it equals the objects
// created and not yet deleted.
std::atomic<long>& liveKernelObjectCount() {
    static std::atomic<long>* count = new std::atomic<long>(0);  // handles outlive static teardown
    return *count;
}

std::atomic<long>& liveEventCount() {
    static std::atomic<long>* count = new std::atomic<long>(0);
    return *count;
}

namespace {

// An event on a mutex and a condition variable; auto-reset unless asked.
class EventObject final : public KernelObject {
  public:
    EventObject(bool manualReset, bool initialState)
        : manualReset_(manualReset), signaled_(initialState) {
        liveEventCount().fetch_add(1);
    }
    ~EventObject() override { liveEventCount().fetch_sub(1); }

    // Notifying after the lock is released lets a woken waiter take the mutex at once. A
    // manual-reset event stays signalled, so it wakes every waiter. An auto-reset event wakes one,
    // because the first waiter to run clears the flag anyway.
    void set() {
        {
            std::lock_guard lock(mutex_);
            signaled_ = true;
        }
        if (manualReset_) {
            cv_.notify_all();
        } else {
            cv_.notify_one();
        }
    }

    void reset() {
        std::lock_guard lock(mutex_);
        signaled_ = false;
    }

    // For an auto-reset event, the waiter that sees signaled_ clears it under the same lock, so
    // one set() releases exactly one wait: with two waiters, the second keeps sleeping. A timed
    // wait checks the flag again on timeout and returns WAIT_TIMEOUT only if it is still
    // unsignalled.
    DWORD wait(DWORD milliseconds) {
        std::unique_lock lock(mutex_);
        auto ready = [this] { return signaled_; };
        if (milliseconds == INFINITE) {
            cv_.wait(lock, ready);
        } else if (!cv_.wait_for(lock, std::chrono::milliseconds(milliseconds), ready)) {
            return WAIT_TIMEOUT;
        }
        if (!manualReset_) {
            signaled_ = false;
        }
        return WAIT_OBJECT_0;
    }

  private:
    const bool manualReset_;
    bool signaled_;
    std::mutex mutex_;
    std::condition_variable cv_;
};

EventObject* asEvent(HANDLE handle) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    // The handle is cast to KernelObject first, so it must have come from a creator here.
    // dynamic_cast then yields null for a kernel object of another kind, and the event functions
    // reject it with ERROR_INVALID_HANDLE.
    return dynamic_cast<EventObject*>(static_cast<KernelObject*>(handle));
}

}  // namespace
}  // namespace tavrel::platform::detail

namespace tavrel::platform::testing {

long liveKernelObjects() {
    return detail::liveKernelObjectCount().load();
}
long liveEvents() {
    return detail::liveEventCount().load();
}

}  // namespace tavrel::platform::testing

using tavrel::platform::detail::asEvent;
using tavrel::platform::detail::EventObject;
using tavrel::platform::detail::injectedFailure;
using tavrel::platform::detail::KernelObject;

BOOL WINAPI CloseHandle(HANDLE object) {
    if (object == nullptr || object == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // An injected failure still releases the object, like a close whose final
    // write-back fails: the handle is gone either way.
    const bool failed = injectedFailure("CloseHandle");
    // The virtual destructor also runs the derived one, so both live counters drop; the handle
    // must not be used after this.
    delete static_cast<KernelObject*>(object);
    return failed ? FALSE : TRUE;
}

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState,
                           LPCSTR name) {
    if (injectedFailure("CreateEventA")) {
        return nullptr;
    }
    if (name != nullptr) {
        // Named events are shared between processes on Windows; nothing here needs them.
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The pointer is cast to KernelObject* before it becomes a HANDLE, so it matches the
    // static_cast back to KernelObject* in CloseHandle and asEvent.
    return static_cast<KernelObject*>(new EventObject(manualReset != FALSE, initialState != FALSE));
}

BOOL WINAPI SetEvent(HANDLE event) {
    EventObject* e = asEvent(event);
    if (e == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    e->set();
    return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE event) {
    EventObject* e = asEvent(event);
    if (e == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    e->reset();
    return TRUE;
}

DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    if (injectedFailure("WaitForSingleObject")) {
        return WAIT_FAILED;
    }
    // Only events can be waited on here; any other handle gives WAIT_FAILED.
    EventObject* e = asEvent(handle);
    if (e == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    return e->wait(milliseconds);
}
