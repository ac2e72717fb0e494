// Per-test environment: a private per-user folder (APPDATA) and LOCALAPPDATA
// under a fresh temporary directory, removed again at the end of the test.
#pragma once

#include <cstdint>

#include <gtest/gtest.h>
#include <unistd.h>

#include "host/provider_access.h"
#include "tests/support/temp_folders.h"

namespace tavrel::testing {

// A control-server port range of this test process's own, so test processes
// running side by side rarely meet on a port (the server's search copes when
// they do).
inline std::int32_t testHttpPortBase() {
    return 20000 + static_cast<std::int32_t>(::getpid() % 1000) * 11;
}

// The per-user folders of one test, in the test's own port range.
class TempEnv : public UserFolders {
  public:
    TempEnv() : UserFolders("tavrel-test") {
        if (!ok()) {
            ADD_FAILURE() << "mkdtemp failed";
        }
        driver::DeviceProviderTestAccess::setHttpPortBase(testHttpPortBase());
    }
};

}  // namespace tavrel::testing
