// Per-test folders for tests that need no control-server port: a private
// per-user folder (APPDATA) and LOCALAPPDATA under a fresh temporary
// directory, removed again at the end of the test. Nothing of the driver's
// provider comes with it, so the file-handling tests also build for Windows.
#pragma once

#include <gtest/gtest.h>

#include "tests/support/temp_folders.h"

namespace tavrel::testing {

class FolderEnv : public UserFolders {
  public:
    FolderEnv() : UserFolders("tavrel-test") {
        if (!ok()) {
            ADD_FAILURE() << "could not make the test's temporary folder";
        }
    }
};

}  // namespace tavrel::testing
