// The flags of a small tool's command line, one at a time, for tavrel-host
// and the measuring programs. A flag's value is the argument after it.
#pragma once

#include <cstdlib>
#include <string>

namespace tavrel::host {

class CommandLine {
  public:
    // `missingValue` gets "<flag> needs a value" and does not return.
    using Usage = void (*)(const std::string& message);

    CommandLine(int argc, char** argv, Usage missingValue)
        : argc_(argc), argv_(argv), missingValue_(missingValue) {}

    // Steps to the next flag; false after the last.
    bool next() {
        if (index_ + 1 >= argc_) {
            return false;
        }
        flag_ = argv_[++index_];
        return true;
    }
    const std::string& flag() const { return flag_; }
    // The argument after the flag, which it then steps over.
    std::string value() {
        if (index_ + 1 >= argc_) {
            missingValue_(flag_ + " needs a value");
            std::abort();  // in case it returned after all: there is no value to read
        }
        return argv_[++index_];
    }

  private:
    int argc_;
    char** argv_;
    Usage missingValue_;
    int index_ = 0;
    std::string flag_;
};

}  // namespace tavrel::host
