// Per-test environment: a private per-user folder (APPDATA) and LOCALAPPDATA
// under a fresh temporary directory, removed again at the end of the test.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace tavrel::testing {

class TempEnv {
public:
    TempEnv() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tavrel-test-XXXXXX").string();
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
