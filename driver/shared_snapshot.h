// An immutable record shared between threads and replaced whole: a reader
// takes a reference to the current record and keeps it alive for as long as
// it uses it, while a writer publishes a new one.
//
// A small mutex rather than std::atomic<std::shared_ptr>: libstdc++ 12 (also
// the Windows toolchain's) releases that type's internal lock in load() with
// relaxed ordering, so a reader's copy of the pointer is not ordered before
// the next store. That is a data race, and on a weakly ordered processor it
// can pair the new pointer with the old reference count. The lock is held
// only to copy or swap the pointer; a replaced record is released outside it.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace tavrel::driver {

template <typename T>
class SharedSnapshot {
  public:
    SharedSnapshot() = default;
    SharedSnapshot(const SharedSnapshot&) = delete;
    SharedSnapshot& operator=(const SharedSnapshot&) = delete;

    // The current record, or null before the first store.
    std::shared_ptr<const T> load() const {
        std::lock_guard lock(mutex_);
        return record_;
    }

    void store(std::shared_ptr<const T> next) {
        {
            std::lock_guard lock(mutex_);
            record_.swap(next);
        }
        // `next` now holds the replaced record, dropped here without the lock.
    }

  private:
    mutable std::mutex mutex_;
    std::shared_ptr<const T> record_;
};

}  // namespace tavrel::driver
