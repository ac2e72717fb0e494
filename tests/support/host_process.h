// tavrel-host as a child process of the test. Its standard output is read on
// a thread of its own as it comes (the host logs a lot; an unread pipe would
// stall it), so a test can wait for a line and talk to the host meanwhile.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tavrel::testing {

class HostProcess {
  public:
    // How long a wait may take before the test counts the host as hung.
    static constexpr std::chrono::milliseconds kHang{60000};

    HostProcess() = default;
    // Starts at once; started() says whether it did.
    explicit HostProcess(const std::vector<std::string>& args) { start(args); }
    ~HostProcess() { kill(); }
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    // Starts TAVREL_HOST_EXE with `args` and the test's environment (the
    // per-user folders are inherited), its standard error into `stderrFile`.
    bool start(const std::vector<std::string>& args,
               const std::filesystem::path& stderrFile = "/dev/null") {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return false;
        }
        std::vector<std::string> argv{TAVREL_HOST_EXE};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> raw;
        raw.reserve(argv.size() + 1);
        for (std::string& a : argv) {
            raw.push_back(a.data());
        }
        raw.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrFile.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int rc = ::posix_spawn(&pid_, raw[0], &actions, nullptr, raw.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0) {
            ::close(fds[0]);
            pid_ = -1;
            return false;
        }
        reader_ = std::thread([this, fd = fds[0]] { readLoop(fd); });
        return true;
    }
    bool started() const { return pid_ > 0; }

    // Everything the host wrote so far, and its complete lines.
    std::string output() const {
        std::lock_guard lock(mutex_);
        return output_;
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    // The first line at or after `from` that matches, once it has come;
    // empty when the output ends or the deadline (meant only to catch a hang)
    // passes first.
    std::optional<std::size_t> waitForLine(const std::function<bool(const std::string&)>& match,
                                           std::size_t from = 0,
                                           std::chrono::milliseconds timeout = kHang) {
        std::unique_lock lock(mutex_);
        std::optional<std::size_t> found;
        changed_.wait_for(lock, timeout, [&] {
            for (std::size_t i = from; i < lines_.size(); ++i) {
                if (match(lines_[i])) {
                    found = i;
                    return true;
                }
            }
            return ended_;
        });
        return found;
    }
    std::optional<std::size_t> waitForLineStarting(const std::string& prefix,
                                                   std::size_t from = 0) {
        return waitForLine([&](const std::string& line) { return line.rfind(prefix, 0) == 0; },
                           from);
    }
    // Whether `text` came before the output ended or `timeout` passed.
    bool waitForText(const std::string& text, std::chrono::milliseconds timeout = kHang) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            return output_.find(text) != std::string::npos || ended_;
        }) && output_.find(text) != std::string::npos;
    }
    // The port of the control server's "listening" line, or nothing when the
    // line did not come in time or the host ended first.
    std::optional<int> waitForPort(std::chrono::milliseconds timeout = kHang) {
        static const std::string kListening = "log Tavrel: HTTP server listening on port ";
        const auto at = waitForLine(
            [](const std::string& line) { return line.rfind(kListening, 0) == 0; }, 0, timeout);
        if (!at) {
            return std::nullopt;
        }
        return std::stoi(lines()[*at].substr(kListening.size()));
    }

    // Asks the host to end, as Ctrl-C would, and returns its exit code.
    int stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGINT);
            reap();
        }
        joinReader();
        return exitCode_.value_or(-1);
    }
    // SIGKILL, then reaps the host; returns once it is gone.
    void kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            reap();
        }
        joinReader();
    }

  private:
    void readLoop(int fd) {
        std::string pending;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            std::lock_guard lock(mutex_);
            if (n <= 0) {
                ended_ = true;
                changed_.notify_all();
                break;
            }
            output_.append(buf, static_cast<std::size_t>(n));
            pending.append(buf, static_cast<std::size_t>(n));
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
                lines_.push_back(pending.substr(0, end));
                pending.erase(0, end + 1);
            }
            changed_.notify_all();
        }
        ::close(fd);
    }
    void reap() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        pid_ = -1;
    }
    void joinReader() {
        if (reader_.joinable()) {
            reader_.join();
        }
    }

    pid_t pid_ = -1;
    std::optional<int> exitCode_;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string output_;
    std::vector<std::string> lines_;
    bool ended_ = false;
};

}  // namespace tavrel::testing
