// Per-test environment: a private per-user folder (APPDATA) and LOCALAPPDATA
// under a fresh temporary directory, removed again at the end of the test.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>
#include <unistd.h>

#include "host/provider_access.h"

namespace tavrel::testing {

// A control-server port range of this test process's own, so test processes
// running side by side rarely meet on a port (the server's search copes when
// they do).
inline std::int32_t testHttpPortBase() {
    return 20000 + static_cast<std::int32_t>(::getpid() % 1000) * 11;
}

class TempEnv {
  public:
    TempEnv() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tavrel-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp failed";
        }
        root_ = pattern;
        appData_ = root_ / "roaming";
        localAppData_ = root_ / "local";
        std::filesystem::create_directories(appData_);
        std::filesystem::create_directories(localAppData_);
        ::setenv("APPDATA", appData_.c_str(), 1);
        ::setenv("LOCALAPPDATA", localAppData_.c_str(), 1);
        driver::DeviceProviderTestAccess::setHttpPortBase(testHttpPortBase());
    }
    ~TempEnv() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    TempEnv(const TempEnv&) = delete;
    TempEnv& operator=(const TempEnv&) = delete;

    const std::filesystem::path& root() const { return root_; }
    // The roaming application-data folder; the per-user folder is appData() / "Tavrel".
    const std::filesystem::path& appData() const { return appData_; }
    const std::filesystem::path userDir() const { return appData_ / "Tavrel"; }
    const std::filesystem::path& localAppData() const { return localAppData_; }

  private:
    std::filesystem::path root_;
    std::filesystem::path appData_;
    std::filesystem::path localAppData_;
};

}  // namespace tavrel::testing
