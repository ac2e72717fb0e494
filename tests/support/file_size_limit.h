// A full disk for writers that go around the WriteFile stand-in.
#pragma once

#include <gtest/gtest.h>

#include "tests/support/os.h"

#ifdef _WIN32
namespace tavrel::testing {

// Windows has no per-process file size cap; a test that needs one skips with
// kNeedsFileSizeLimit before it makes one.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(unsigned long long) { ADD_FAILURE() << kNeedsFileSizeLimit; }
    void lift() {}
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
};

}  // namespace tavrel::testing
#else
#include <sys/resource.h>

#include <csignal>

namespace tavrel::testing {

// Caps the size of every file this process writes, so a write stops part-way
// with EFBIG the way a full disk stops it with ENOSPC. Needed where the
// writer is a C++ stream or the C library rather than the WriteFile stand-in.
// The signal a write past the cap raises is ignored meanwhile.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        rlimit limited = previous_;
        limited.rlim_cur = bytes;
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    }
    ~FileSizeLimit() { lift(); }
    // Gives the disk its room back before the end of the scope.
    void lift() {
        if (active_) {
            ::setrlimit(RLIMIT_FSIZE, &previous_);
            std::signal(SIGXFSZ, previousHandler_);
            active_ = false;
        }
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    rlimit previous_{};
    void (*previousHandler_)(int) = SIG_DFL;
    bool active_ = true;
};

}  // namespace tavrel::testing
#endif
