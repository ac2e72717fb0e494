// Temporary folders for tests, benches and fuzz targets, removed again at the
// end; free of the test framework.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "tests/support/os.h"

namespace tavrel::testing {

// A fresh, empty directory whose name starts with `prefix`.
class TempFolder {
  public:
    explicit TempFolder(const std::string& prefix) : path_(makeTempFolder(prefix)) {}
    ~TempFolder() {
        if (!path_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(path_, ec);
        }
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    // False when the directory could not be made (path() is empty then).
    bool ok() const { return !path_.empty(); }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// A private per-user folder (APPDATA) and LOCALAPPDATA in a TempFolder, set
// in this process's environment.
class UserFolders {
  public:
    explicit UserFolders(const std::string& prefix) : root_(prefix) {
        if (!root_.ok()) {
            return;
        }
        appData_ = root_.path() / "roaming";
        localAppData_ = root_.path() / "local";
        std::filesystem::create_directories(appData_);
        std::filesystem::create_directories(localAppData_);
        setEnv("APPDATA", appData_);
        setEnv("LOCALAPPDATA", localAppData_);
    }

    bool ok() const { return root_.ok(); }
    const std::filesystem::path& root() const { return root_.path(); }
    // The roaming application-data folder; the per-user folder is appData() / "Tavrel".
    const std::filesystem::path& appData() const { return appData_; }
    // Where the configuration store and the profile writer put their files.
    std::filesystem::path userDir() const { return appData_ / "Tavrel"; }
    const std::filesystem::path& localAppData() const { return localAppData_; }

  private:
    TempFolder root_;
    std::filesystem::path appData_;
    std::filesystem::path localAppData_;
};

}  // namespace tavrel::testing
