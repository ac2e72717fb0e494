/*
 * Drives the real tavrel-host program for the bench. HostProcess forks and execs one host with its
 * per-user folders redirected under a given home. A reader thread collects the host's merged
 * standard output and error into lines, which other threads wait on through a condition variable.
 * HostRunner builds the command line from the detection settings. Its train walks the control API
 * over HTTP (start, poll progress until ready, finalize) and copies the saved profile out, and
 * replay plays a track once and turns the host's press log lines into sample indexes, using
 * whatever profile the last train left under the home.
 */
#include "bench/detection_quality/host_runs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bench/detection_quality/signal.h"

namespace tavrel::bench {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Deadlines below only catch a program that hangs; nothing is timed by them.
constexpr auto kStartLimit = 60s;
// kReadyLimit bounds how long training polls for the ready state, and kPollInterval spaces the
// polls.
constexpr auto kReadyLimit = 120s;
constexpr auto kPollInterval = 100ms;
// The runner's log line for the profile it found at start.
constexpr std::string_view kLoadedLine = "loaded training profile";

// One tavrel-host process with its standard output and error read line by
// line on a thread of its own.
class HostProcess {
  public:
    HostProcess() = default;
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;
    // The process is killed before the join because the reader ends only when the pipe's write
    // side closes, which needs the child gone.
    ~HostProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            (void)wait();
        }
        if (reader_.joinable()) {
            reader_.join();
        }
    }

    bool start(const std::vector<std::string>& args, const fs::path& home) {
        int pipeFds[2];
        if (::pipe(pipeFds) != 0) {
            return false;
        }
        // These are built before fork, so the child only has to redirect, set its environment and
        // exec.
        const std::string appData = (home / "roaming").string();
        const std::string localAppData = (home / "local").string();
        // argv points into the strings of args, which outlive the exec, and execv needs the null
        // pointer pushed last.
        std::vector<char*> argv;
        argv.reserve(args.size() + 1);
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ < 0) {
            ::close(pipeFds[0]);
            ::close(pipeFds[1]);
            return false;
        }
        // In the child, standard output and error share one pipe, so the reader sees both as a
        // single ordered stream. A failed execv exits with 127, which waitForExit then reports as
        // the status.
        if (pid_ == 0) {
            ::dup2(pipeFds[1], STDOUT_FILENO);
            ::dup2(pipeFds[1], STDERR_FILENO);
            ::close(pipeFds[0]);
            ::close(pipeFds[1]);
            ::setenv("APPDATA", appData.c_str(), 1);
            ::setenv("LOCALAPPDATA", localAppData.c_str(), 1);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(pipeFds[1]);
        // The parent has already closed its write end, so the reader gets end of file once the
        // child closes the pipe. The thread owns the read end and closes it.
        reader_ = std::thread([this, fd = pipeFds[0]] { readLines(fd); });
        return true;
    }

    // The first line holding `needle`, waiting for it up to `limit`.
    std::optional<std::string> waitForLine(std::string_view needle,
                                           std::chrono::steady_clock::duration limit) {
        // The predicate rescans every line from the start, so a line that arrived before the call
        // still counts. It also stops at end of output, and a timeout or end of output without the
        // needle leaves the result empty.
        std::unique_lock lock(mutex_);
        std::optional<std::string> found;
        cv_.wait_for(lock, limit, [&] {
            for (const std::string& line : lines_) {
                if (line.find(needle) != std::string::npos) {
                    found = line;
                    return true;
                }
            }
            return ended_;
        });
        return found;
    }

    void terminate() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
        }
    }

    // Waits for the process to end (up to `limit`, then kills it) and for
    // its last line. Its exit status, or -1.
    int waitForExit(std::chrono::steady_clock::duration limit) {
        {
            std::unique_lock lock(mutex_);
            // This waits for end of output rather than for the process itself. A host still
            // holding its pipe open after the limit is killed and then reaped by the blocking
            // waitpid.
            cv_.wait_for(lock, limit, [&] { return ended_; });
        }
        if (pid_ > 0 && !ended()) {
            ::kill(pid_, SIGKILL);
        }
        const int status = wait();
        if (reader_.joinable()) {
            reader_.join();
        }
        return status;
    }

    // A copy is taken under the lock, so callers can read it while the reader keeps appending.
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

  private:
    bool ended() {
        std::lock_guard lock(mutex_);
        return ended_;
    }

    int wait() {
        int status = 0;
        // pid_ is cleared first, so the process is reaped at most once even when the destructor
        // runs after waitForExit.
        const pid_t pid = std::exchange(pid_, -1);
        if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) {
            return -1;
        }
        // Only a normal exit gives a status; death by a signal, SIGKILL included, gives -1.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    void readLines(int fd) {
        std::string pending;
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            // A read interrupted by a signal is retried; any other error ends the stream as end of
            // file does.
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                break;
            }
            pending.append(buffer, static_cast<std::size_t>(got));
            std::size_t end;
            // One read can bring several complete lines, and a line can span reads. Each complete
            // line moves out of pending under the lock, and waiters are woken for each line.
            while ((end = pending.find('\n')) != std::string::npos) {
                std::lock_guard lock(mutex_);
                lines_.push_back(pending.substr(0, end));
                pending.erase(0, end + 1);
                cv_.notify_all();
            }
        }
        ::close(fd);
        std::lock_guard lock(mutex_);
        // A last line without a newline is kept too. ended_ is set under the same lock, so a
        // waiter never sees ended_ without that line.
        if (!pending.empty()) {
            lines_.push_back(pending);
        }
        ended_ = true;
        cv_.notify_all();
    }

    pid_t pid_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    bool ended_ = false;
};

// A port range of this process's own, away from the driver's default and
// from the test suite's.
int httpPortBase() {
    // Example: pid 12345 gives 30000 + 345 × 11 = 33795. Results lie from 30000 to 40989.
    return 30000 + static_cast<int>(::getpid() % 1000) * 11;
}

std::optional<int> portFrom(const std::string& line) {
    const std::string_view key = "started successfully on port ";
    const std::size_t at = line.find(key);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    // atoi reads the leading digits after the key and stops at the first other character.
    return std::atoi(line.c_str() + at + key.size());
}

std::string lastLines(const std::vector<std::string>& lines, std::size_t count) {
    std::string text;
    // Output starts count lines before the end, or at 0 when there are fewer, so short output
    // prints whole.
    for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) {
        text += "    " + lines[i] + "\n";
    }
    return text;
}

}  // namespace

HostRunner::HostRunner(fs::path program, fs::path home, const driver::DetectionConfig& config)
    : program_(std::move(program)), home_(std::move(home)), config_(config) {}

std::vector<std::string> HostRunner::args(const fs::path& mic) const {
    char sensitivity[32];
    char threshold[32];
    // %.9g keeps enough digits for a float to read back unchanged, so the host runs with exactly
    // the bench's settings.
    std::snprintf(sensitivity, sizeof sensitivity, "%.9g", config_.sensitivity);
    std::snprintf(threshold, sizeof threshold, "%.9g", config_.threshold);
    return {program_.string(),
            "--mic",
            mic.string(),
            "--set",
            "enable_driver_audio=true",
            "--set",
            "enable_driver_detection=true",
            "--set",
            std::string("detection_sensitivity=") + sensitivity,
            "--set",
            std::string("detection_threshold=") + threshold,
            "--set",
            "detection_min_duration_ms=" + std::to_string(config_.minDurationMs),
            "--set",
            "detection_cooldown_ms=" + std::to_string(config_.cooldownMs),
            "--http-port",
            std::to_string(httpPortBase())};
}

HostTrainingOutcome HostRunner::train(const fs::path& loop, const fs::path& profileCopy) {
    HostTrainingOutcome outcome;
    std::error_code ec;
    // Clearing the home first means the host finds no training_data.bin from an earlier run; a
    // missing home is not an error.
    fs::remove_all(home_, ec);
    fs::create_directories(home_ / "roaming");
    fs::create_directories(home_ / "local");

    HostProcess host;
    if (!host.start(args(loop), home_)) {
        outcome.error = "cannot start " + program_.string();
        return outcome;
    }
    // Waiting for the port line both shows that the server is up and yields the port to talk to.
    const std::optional<std::string> started =
        host.waitForLine("started successfully on port", kStartLimit);
    if (!started) {
        outcome.error = "the control server did not start:\n" + lastLines(host.lines(), 20);
        return outcome;
    }
    // The control server answers while Init still reads the audio and
    // detection settings after it; training needs the capture running, so
    // wait until Init has wired the detection.
    if (!host.waitForLine("Tavrel: DetectionRunner active", kStartLimit)) {
        outcome.error = "the detection did not start:\n" + lastLines(host.lines(), 20);
        return outcome;
    }
    // The port is read from the host's own start line.
    httplib::Client client("127.0.0.1", *portFrom(*started));
    client.set_read_timeout(10, 0);

    // No answer and a non-200 status both end training, with the body or "no answer" as the error.
    const httplib::Result start = client.Post("/training/start", "", "application/json");
    if (!start || start->status != 200) {
        outcome.error = "POST /training/start failed: " + (start ? start->body : "no answer");
        return outcome;
    }
    const auto deadline = std::chrono::steady_clock::now() + kReadyLimit;
    for (;;) {
        const httplib::Result progress = client.Get("/training/progress");
        if (progress && progress->status == 200) {
            // The body is parsed without exceptions. A body that is not JSON, or that lacks a
            // string state, reads as an empty state and so ends training as a failure.
            const nlohmann::json body = nlohmann::json::parse(progress->body, nullptr, false);
            const std::string state =
                body.is_object() && body.contains("state") && body["state"].is_string()
                    ? body["state"].get<std::string>()
                    : "";
            // "ready" stops polling and keeps the body, "collecting" and "computing" keep polling,
            // and any other state ends training as a failure.
            if (state == "ready") {
                outcome.readyProgress = progress->body;
                break;
            }
            if (state != "collecting" && state != "computing") {
                outcome.error = "training ended as " + progress->body;
                return outcome;
            }
        }
        // A failed or non-200 request is retried until the deadline, which is checked after each
        // attempt, so at least one poll always happens.
        if (std::chrono::steady_clock::now() > deadline) {
            outcome.error = "training never became ready";
            return outcome;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    const httplib::Result finalize =
        client.Post("/training/finalize", R"({"confirm":true})", "application/json");
    if (!finalize || finalize->status != 200) {
        outcome.error =
            "POST /training/finalize failed: " + (finalize ? finalize->body : "no answer");
        return outcome;
    }
    // The host is asked to stop with SIGTERM and given kStartLimit to exit. Its status is not
    // checked, only the profile file it leaves behind.
    host.terminate();
    (void)host.waitForExit(kStartLimit);

    fs::create_directories(profileCopy.parent_path(), ec);
    // copy_file clears ec on success, so an error left by create_directories does not count; only
    // a failed copy is reported.
    fs::copy_file(home_ / "roaming" / "Tavrel" / "training_data.bin", profileCopy,
                  fs::copy_options::overwrite_existing, ec);
    if (ec) {
        outcome.error = "no training_data.bin after finalize: " + ec.message();
        return outcome;
    }
    outcome.profile = profileCopy;
    outcome.ok = true;
    return outcome;
}

HostReplayOutcome HostRunner::replay(const fs::path& track, double seconds) {
    HostReplayOutcome outcome;
    std::vector<std::string> command = args(track);
    // The track plays a single time, and the run lasts one second longer than the track.
    command.insert(command.end(), {"--mic-once", "--duration", std::to_string(seconds + 1.0)});
    HostProcess host;
    if (!host.start(command, home_)) {
        outcome.error = "cannot start " + program_.string();
        return outcome;
    }
    // The limit is the track length, truncated to whole seconds, plus kStartLimit. Past it the
    // host is killed and the status becomes -1.
    const int status = host.waitForExit(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::duration<double>(seconds)) +
        kStartLimit);
    const std::vector<std::string> lines = host.lines();
    // Any nonzero status, including -1 from a signal or a timeout kill, fails the replay and
    // reports the last 20 lines.
    if (status != 0) {
        outcome.error =
            "tavrel-host exited with " + std::to_string(status) + ":\n" + lastLines(lines, 20);
        return outcome;
    }
    // "input update handle=H value=true t=SECONDS result=R": the press going down.
    for (const std::string& line : lines) {
        // Only press-down updates count: lines that start with "input update " and hold "
        // value=true ".
        if (line.rfind("input update ", 0) != 0 || line.find(" value=true ") == std::string::npos) {
            continue;
        }
        const std::size_t at = line.find(" t=");
        if (at != std::string::npos) {
            // t is the host's time in seconds; for example, t=1.25 at 48000 Hz rounds to sample
            // 60000. A line without " t=" is skipped.
            const double t = std::atof(line.c_str() + at + 3);
            outcome.presses.push_back(static_cast<std::size_t>(std::llround(t * kBenchSampleRate)));
        }
    }
    for (const std::string& line : lines) {
        // Set when any line holds the runner's profile message.
        if (line.find(kLoadedLine) != std::string::npos) {
            outcome.profileLoaded = true;
        }
    }
    outcome.ok = true;
    return outcome;
}

}  // namespace tavrel::bench
