// A private stand-in for the user's application-data folders, shared by the
// test environment and the fuzz targets: a fresh <tmp>/<prefix>XXXXXX holding
// "roaming", set as APPDATA, and "local", set as LOCALAPPDATA; removed again
// by the destructor. Nothing of a test framework, so the fuzz targets can
// use it too.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <unistd.h>

namespace tavrel::testing {

class UserFolders {
  public:
    // made() tells whether the temporary folder could be created; the
    // folders below it are created and the environment set either way.
    explicit UserFolders(const std::string& prefix) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
        made_ = ::mkdtemp(pattern.data()) != nullptr;
        root_ = pattern;
        appData_ = root_ / "roaming";
        localAppData_ = root_ / "local";
        std::filesystem::create_directories(appData_);
        std::filesystem::create_directories(localAppData_);
        ::setenv("APPDATA", appData_.c_str(), 1);
        ::setenv("LOCALAPPDATA", localAppData_.c_str(), 1);
    }
    ~UserFolders() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    UserFolders(const UserFolders&) = delete;
    UserFolders& operator=(const UserFolders&) = delete;

    bool made() const { return made_; }
    const std::filesystem::path& root() const { return root_; }
    // The roaming application-data folder; the per-user folder is appData() / "Tavrel".
    const std::filesystem::path& appData() const { return appData_; }
    std::filesystem::path userDir() const { return appData_ / "Tavrel"; }
    const std::filesystem::path& localAppData() const { return localAppData_; }

  private:
    bool made_ = false;
    std::filesystem::path root_;
    std::filesystem::path appData_;
    std::filesystem::path localAppData_;
};

}  // namespace tavrel::testing
