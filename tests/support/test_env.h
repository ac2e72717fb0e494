// Per-test environment: a private per-user folder (APPDATA) and LOCALAPPDATA
// under a fresh temporary directory, removed again at the end of the test,
// and a control-server port range of the test's own.
#pragma once

#include <cstdint>

#include "host/provider_access.h"
#include "tests/support/folder_env.h"
#include "tests/support/os.h"

namespace tavrel::testing {

// A control-server port range of this test process's own, so test processes
// running side by side rarely meet on a port (the server's search copes when
// they do).
inline std::int32_t testHttpPortBase() {
    return 20000 + static_cast<std::int32_t>(processId() % 1000) * 11;
}

// The per-user folders of one test, in the test's own port range.
class TempEnv : public FolderEnv {
  public:
    TempEnv() { driver::DeviceProviderTestAccess::setHttpPortBase(testHttpPortBase()); }
};

}  // namespace tavrel::testing
