// Per-test environment: a private per-user folder (APPDATA) and LOCALAPPDATA
// under a fresh temporary directory, removed again at the end of the test.
#pragma once

#include <filesystem>

#include <gtest/gtest.h>
#include <unistd.h>

#include "host/provider_access.h"
#include "tests/support/user_folders.h"

namespace tavrel::testing {

// A control-server port range of this test process's own, so test processes
// running side by side rarely meet on a port (the server's search copes when
// they do).
inline std::int32_t testHttpPortBase() {
    return 20000 + static_cast<std::int32_t>(::getpid() % 1000) * 11;
}

class TempEnv {
  public:
    TempEnv() : folders_("tavrel-test-") {
        if (!folders_.made()) {
            ADD_FAILURE() << "mkdtemp failed";
        }
        driver::DeviceProviderTestAccess::setHttpPortBase(testHttpPortBase());
    }
    TempEnv(const TempEnv&) = delete;
    TempEnv& operator=(const TempEnv&) = delete;

    const std::filesystem::path& root() const { return folders_.root(); }
    // The roaming application-data folder; the per-user folder is appData() / "Tavrel".
    const std::filesystem::path& appData() const { return folders_.appData(); }
    const std::filesystem::path userDir() const { return folders_.userDir(); }
    const std::filesystem::path& localAppData() const { return folders_.localAppData(); }

  private:
    UserFolders folders_;
};

}  // namespace tavrel::testing
