// Fault injection and call counts of the Windows stand-ins
// (tavrel/platform_testing.h). A build against the real Windows headers has
// neither: there the same names compile, and a test that reaches one fails,
// so a case that needs them says so with
// TAVREL_SKIP_ON_WINDOWS(tavrel::testing::kNeedsFaultInjection) before it
// does. clearFaults() alone does nothing there, as fixtures call it in every
// test.
#pragma once

#include "tests/support/os.h"

#ifdef _WIN32
#include <string_view>

#include <gtest/gtest.h>
#include <windows.h>

namespace tavrel::platform::testing {

inline void failNext(std::string_view operation, int, DWORD, int = 0) {
    ADD_FAILURE() << "failNext(" << operation << "): " << tavrel::testing::kNeedsFaultInjection;
}
inline void clearFaults() {}
inline int callCount(std::string_view operation) {
    ADD_FAILURE() << "callCount(" << operation << "): " << tavrel::testing::kNeedsFaultInjection;
    return -1;
}
inline void resetCallCounts() {}

}  // namespace tavrel::platform::testing
#else
#include "tavrel/platform_testing.h"
#endif
