// The HTTP control server over real loopback with a real client, against fake
// callbacks. Every test finds its own free block of eleven ports, so the tests
// can run in parallel with each other and with a driver on the default ports.
#include "driver/http_server.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/substitute_host.h"
#include "tests/support/test_env.h"
#include "tests/support/http_library_tsan.h"

namespace tavrel::driver {

// The server's seams: the device cache's clock, and the points where the
// listener and Stop can be held.
class HttpServerTestPeer {
  public:
    // Replaces the clock that the device cache reads to decide whether its list is older than a
    // second. The tests set it inside `prepare`, before Start, so no handler reads the field while
    // it is being replaced.
    static void setDevicesClock(HttpServer& server,
                                std::function<std::chrono::steady_clock::time_point()> clock) {
        server.devicesClock_ = std::move(clock);
    }
    // Installs a hook that the server's listener thread runs before the library starts listening.
    // StopRightAfterStartDoesNotHang uses it to block that thread until Stop has begun to wait.
    static void setBeforeListen(HttpServer& server, std::function<void()> hook) {
        server.beforeListen_ = std::move(hook);
    }
    // Installs a hook that Stop runs once it starts waiting for the listener. Paired with the
    // listen hook, it lets a test put Stop inside the window between the bind and the library's
    // listen loop.
    static void setStopWaiting(HttpServer& server, std::function<void()> hook) {
        server.stopWaiting_ = std::move(hook);
    }
    // Sends the library's stop request directly: frees a test whose Stop hung.
    static void stopLibraryListener(HttpServer& server) {
        // The library server may be absent, for example when Start never ran or found no port.
        // Then there is nothing to stop, and the call does nothing.
        if (server.server_) {
            server.server_->stop();
        }
    }
};

}  // namespace tavrel::driver

namespace {

using tavrel::core::AppConfig;
using tavrel::driver::DeviceInfo;
using tavrel::driver::DriverState;
using tavrel::driver::FinalizePayload;
using tavrel::driver::HttpResult;
using tavrel::driver::HttpServer;
using tavrel::driver::HttpServerTestPeer;
using tavrel::driver::TrainingProgressView;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Matches the server's search range. AllPortsBusyFailsTheStart shows a start on `base` trying
// eleven ports, `base` through `base + 10`, so a block of this size covers every port one server
// can try.
constexpr int kRange = 11;

// A plain listening socket on 127.0.0.1, without address reuse: a port another
// program holds.
int listenOn(int port) {
    // Returns -1 when no socket can be made or the port is taken. A caller therefore only has to
    // compare against a negative value to learn that the port was not held.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return -1;
    }
    // A zeroed sockaddr_in leaves the padding and any unset fields at zero before the family, port
    // and address are filled in. The port and address are converted to network byte order.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // With no SO_REUSEADDR, bind fails on any port that is already bound, and the descriptor is
    // closed so it does not leak. The backlog of 4 is only needed so that listen succeeds; nothing
    // ever accepts on these sockets.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Eleven consecutive ports found free by holding them; each stays held until
// released. The bases lie below the system's ephemeral range, so no client
// connection of a parallel test takes one of them meanwhile.
class PortBlock {
  public:
    // Leaves `base_` at 0 and `fds_` empty when every attempt fails. The tests then stop at their
    // ASSERT_NE on base().
    PortBlock() {
        std::mt19937 rng(std::random_device{}());
        // The bases are whole multiples of kRange above 20000. (32000 - 20000) / 11 is 1090, so
        // the index runs from 0 to 1089. The highest base is 20000 + 1089 * 11 = 31979, and its
        // block ends at 31989, below 32000.
        std::uniform_int_distribution<int> pick(0, (32000 - 20000) / kRange - 1);
        // The loop stops as soon as a block is found, because base_ becomes non-zero. Otherwise it
        // gives up after 200 random bases.
        for (int attempt = 0; attempt < 200 && base_ == 0; ++attempt) {
            const int base = 20000 + pick(rng) * kRange;
            std::vector<int> fds;
            for (int i = 0; i < kRange; ++i) {
                // The first busy port in a candidate block ends that candidate at once. The
                // sockets already opened for it are closed below.
                const int fd = listenOn(base + i);
                if (fd < 0) {
                    break;
                }
                fds.push_back(fd);
            }
            // The block counts only when all eleven ports were bound. The held sockets then move
            // into `fds_`, so the ports stay taken until released.
            if (static_cast<int>(fds.size()) == kRange) {
                base_ = base;
                fds_ = std::move(fds);
            } else {
                // A partial block is closed in full, so a failed attempt holds no ports while the
                // next base is tried.
                for (int fd : fds) {
                    ::close(fd);
                }
            }
        }
    }
    // Closes any ports still held. A block that was already released, or never found, closes
    // nothing here.
    ~PortBlock() {
        for (int i = 0; i < kRange; ++i) {
            release(i);
        }
    }
    PortBlock(const PortBlock&) = delete;
    PortBlock& operator=(const PortBlock&) = delete;

    int base() const { return base_; }
    // The bounds check makes this a no-op when no block was found and `fds_` is empty. Setting the
    // entry to -1 makes a second release of the same index harmless, which the destructor relies
    // on after releaseAll.
    void release(int index) {
        if (index < static_cast<int>(fds_.size()) && fds_[index] >= 0) {
            ::close(fds_[index]);
            fds_[index] = -1;
        }
    }
    // Frees all eleven ports, so a server about to start on base() can bind any of them. Another
    // program could still take one in between; the port tests retry for that reason.
    void releaseAll() {
        for (int i = 0; i < kRange; ++i) {
            release(i);
        }
    }

  private:
    // Zero means no block was found, because every real base is at least 20000.
    int base_ = 0;
    // Holds one listening descriptor per port in the block, in port order, or -1 for a port
    // already released.
    std::vector<int> fds_;
};

// A client connection to 127.0.0.1:`port` whose reads give up after
// `timeoutSeconds` (a guard against hangs only); -1 when it cannot connect.
int connectTo(int port, int timeoutSeconds) {
    // The same loopback address as listenOn, but a client connection. A refused connect, because
    // nothing is listening, returns -1 instead of a descriptor.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    // With SO_RCVTIMEO set, a recv on a silent server returns -1 after the timeout instead of
    // blocking. The read loops treat that the same as a closed connection.
    timeval tv{timeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// Sends `request` on a fresh connection and returns everything the server sent
// back before closing it.
std::string rawExchange(int port, const std::string& request) {
    // An empty string means the connection could not be made. The tests that use this compare the
    // start of the reply, so an empty reply fails them.
    const int fd = connectTo(port, 10);
    if (fd < 0) {
        return {};
    }
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    char buf[4096];
    // Reads until the server closes the connection or the ten-second timeout expires. This only
    // ends promptly because the requests sent here ask for Connection: close.
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            break;
        }
        reply.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return reply;
}

// One answer as it came over the wire.
struct RawAnswer {
    // -1 until a status line has been parsed. Every answer that parseAnswers returns has a real
    // status.
    int status = -1;
    std::string contentType;
    std::string body;
};

// Splits the complete answers at the start of `reply`.
std::vector<RawAnswer> parseAnswers(const std::string& reply) {
    // Rebuilt from scratch on every call. rawAnswers calls it again on the whole reply after each
    // recv, and answers already complete are simply parsed again.
    std::vector<RawAnswer> answers;
    std::size_t at = 0;
    for (;;) {
        // Looks for the blank line that ends the head of the next answer. Parsing stops quietly if
        // that answer has not fully arrived yet.
        const std::size_t headEnd = reply.find("\r\n\r\n", at);
        // Only answers whose status line starts with "HTTP/1.1 " are recognised. Anything else,
        // including the rest of a truncated reply, ends the list.
        if (reply.compare(at, 9, "HTTP/1.1 ") != 0 || headEnd == std::string::npos) {
            return answers;
        }
        RawAnswer answer;
        // The three characters after "HTTP/1.1 " are the status code. For "HTTP/1.1 404 Not Found"
        // they are "404".
        answer.status = std::stoi(reply.substr(at + 9, 3));
        std::size_t length = 0;
        // Walks the header lines between the status line and the blank line. Header names are
        // lowercased first, so "Content-Length" and "content-length" are read alike.
        for (std::size_t line = reply.find("\r\n", at) + 2; line < headEnd;) {
            const std::size_t lineEnd = reply.find("\r\n", line);
            const std::string text = reply.substr(line, lineEnd - line);
            const std::size_t colon = text.find(':');
            std::string name = text.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            // A header line with no colon gets an empty value. Otherwise the leading spaces after
            // the colon are dropped, so "Content-Type: text/plain" yields "text/plain".
            const std::string value = colon == std::string::npos
                                          ? ""
                                          : text.substr(text.find_first_not_of(' ', colon + 1));
            if (name == "content-type") {
                answer.contentType = value;
            } else if (name == "content-length") {
                // Only Content-Length frames the body. An answer that has no such header is taken
                // to have an empty body.
                length = static_cast<std::size_t>(std::stoul(value));
            }
            line = lineEnd + 2;
        }
        // The body is incomplete while the reply holds fewer than headEnd + 4 + length bytes. Such
        // an answer is left out until more data comes in.
        if (reply.size() < headEnd + 4 + length) {
            return answers;
        }
        answer.body = reply.substr(headEnd + 4, length);
        answers.push_back(std::move(answer));
        // Moves to the first byte after this body, where the next pipelined answer would begin.
        at = headEnd + 4 + length;
    }
}

// Sends each request on one fresh connection, each once the answer to the one
// before it has come. Stops early when the server closes the connection.
std::vector<RawAnswer> rawAnswers(int port, const std::vector<std::string>& requests) {
    // The thirty-second read timeout only ends a hang. Normally each wait ends as soon as the
    // expected answer has been parsed.
    const int fd = connectTo(port, 30);
    if (fd < 0) {
        return {};
    }
    std::string reply;
    std::vector<RawAnswer> answers;
    char buf[4096];
    for (const std::string& request : requests) {
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        // Each request must add exactly one answer before the next request is sent. The connection
        // is therefore used strictly one request at a time.
        const std::size_t expected = answers.size() + 1;
        // Keeps reading while the latest request is unanswered. Several recv calls may be needed
        // for one answer, and a later answer is never waited for here.
        while (answers.size() < expected) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            // A close or timeout before the answer arrives returns what has been parsed so far.
            // The tests see that as a missing answer when they check the count.
            if (n <= 0) {
                ::close(fd);
                return answers;
            }
            reply.append(buf, static_cast<std::size_t>(n));
            // Reparses the whole reply so far. If the server sent more than one answer in a single
            // chunk, the count can jump past `expected`.
            answers = parseAnswers(reply);
        }
    }
    ::close(fd);
    return answers;
}

// The fifteen callbacks, each empty until a test sets it.
using Callbacks = HttpServer::Callbacks;

// The server is bound to the loopback address and starts its search at `port`. It receives the
// test's callbacks.
std::unique_ptr<HttpServer> makeServer(int port, const Callbacks& c) {
    return std::make_unique<HttpServer>(port, "127.0.0.1", c);
}

// A request as the tests describe it: an HTTP method name, a path and a raw body string sent
// unchanged.
struct Call {
    std::string method;
    std::string path;
    std::string body;
};

// An empty `contentType` means the answer is expected to be JSON. expectAnswers then compares
// against "application/json".
struct Answer {
    Answer() = default;
    // The content type defaults to empty, so table entries only spell it out for the routes that
    // answer plain text.
    Answer(int s, std::string b, std::string type = "")
        : status(s), body(std::move(b)), contentType(std::move(type)) {}
    int status = 0;
    std::string body;
    std::string contentType;
};

// Builds a system_clock time from whole seconds since the Unix epoch. Tests add milliseconds to it
// to make times that are not whole seconds.
std::chrono::system_clock::time_point utc(std::int64_t secondsSinceEpoch) {
    return std::chrono::system_clock::time_point{std::chrono::seconds{secondsSinceEpoch}};
}

// 2024-03-05T07:08:01Z
constexpr std::int64_t kMarch5 = 1709622481;

// Each test gets its own callbacks, server, temporary environment and substitute host. The
// server's log lines can therefore be read back through host_.logLines().
class HttpServerTest : public ::testing::Test {
  protected:
    // Registers the substitute host as the driver context before any server exists. The server's
    // constructor already logs through it, as NormalRunLogsItsLifecycleInOrder shows.
    HttpServerTest() { vr::InitServerDriverContext(&host_); }
    ~HttpServerTest() override {
        // The server is destroyed before the driver context is cleaned up. Destroying a running
        // server logs its stop lines, and those go through the context.
        server_.reset();
        vr::CleanupDriverContext();
    }

    // Stops the server when it goes out of scope: declared after the locals a
    // test's callbacks refer to, it ends every handler before those locals die.
    struct StopOnExit {
        // The test whose server this guard stops when the guard is destroyed. Stop is only called
        // if a server was created.
        HttpServerTest* test;
        ~StopOnExit() {
            if (test->server_) {
                test->server_->Stop();
            }
        }
    };

    // A settings save that always succeeds and counts itself in `saves`.
    void countSaves(std::atomic<int>& saves) {
        // The lambda captures `saves` by reference, so the counter must outlive the server's
        // handlers. The StopOnExit guard declared after it in each test makes sure of that.
        callbacks_.configMutator = [&saves](const AppConfig&) {
            ++saves;
            return true;
        };
    }

    // Starts a server with `callbacks_` on a block of free ports.
    // `prepare` sees the server before it starts.
    [[nodiscard]] StopOnExit start(const std::function<void(HttpServer&)>& prepare = {}) {
        // The work is split into startServer because gtest's ASSERT macros return from the current
        // function, which they can only do in a function returning void.
        startServer(prepare);
        return StopOnExit{this};
    }
    // PortBlock picks a block of free ports, the block is released, and the server is built on its
    // base. `prepare` runs before Start so hooks are in place before any thread reads them.
    void startServer(const std::function<void(HttpServer&)>& prepare) {
        PortBlock block;
        ASSERT_NE(block.base(), 0) << "no free block of ports";
        // Releases the ports just before the server is created, so the server can bind the base
        // port. A program that takes it in between only moves the server to a later port.
        block.releaseAll();
        server_ = makeServer(block.base(), callbacks_);
        if (prepare) {
            prepare(*server_);
        }
        // GetPort is read after Start, because the port found may differ from the base when the
        // base is busy.
        ASSERT_TRUE(server_->Start());
        port_ = server_->GetPort();
    }

    // Every call opens a fresh httplib client to the server's current port. POST and PUT send the
    // body with an application/json content type, and any other method name is sent as a PUT.
    Answer send(const Call& call, const httplib::Headers& headers = {}) {
        httplib::Client client("127.0.0.1", port_);
        client.set_connection_timeout(5);
        client.set_read_timeout(10);
        // GET sends no body. Any method name that is neither GET nor POST falls through to Put, so
        // the tables only use GET, POST and PUT.
        httplib::Result result =
            call.method == "GET" ? client.Get(call.path.c_str(), headers)
            : call.method == "POST"
                ? client.Post(call.path.c_str(), headers, call.body, "application/json")
                : client.Put(call.path.c_str(), headers, call.body, "application/json");
        // A transport failure, such as a refused connection after Stop, becomes status -1 with the
        // library's error text as the body. Tests check for -1 to show that nobody is listening.
        if (!result) {
            return Answer{-1, httplib::to_string(result.error()), ""};
        }
        return Answer{result->status, result->body, result->get_header_value("Content-Type")};
    }
    // A GET with no extra headers and an empty body, the shape most read-only checks need.
    Answer get(const std::string& path) { return send({"GET", path, ""}); }

    // Counts exact matches, so `line` must include the trailing newline that every logged line
    // carries.
    std::size_t countLog(const std::string& line) const {
        const auto lines = host_.logLines();
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
    }

    // The test's temporary environment, held by the fixture for the whole length of the test.
    tavrel::testing::TempEnv env_;
    tavrel::host::SubstituteHost host_;
    // Copied into the server when it is created, so each test fills these in before calling start.
    Callbacks callbacks_;
    std::unique_ptr<HttpServer> server_;
    // The port the server actually bound, which can differ from the block's base. It stays 0 until
    // startServer succeeds.
    int port_ = 0;
};

// Runs each call in order through `send`. It checks status, body and content type, and the trace
// names the call whenever an expectation fails.
void expectAnswers(const std::vector<std::pair<Call, Answer>>& table,
                   const std::function<Answer(const Call&)>& send) {
    for (const auto& [call, expected] : table) {
        SCOPED_TRACE(call.method + " " + call.path + " body=" + call.body);
        const Answer got = send(call);
        EXPECT_EQ(got.status, expected.status);
        EXPECT_EQ(got.body, expected.body);
        // Bodies are compared as exact strings, so key order, number formatting and spacing in the
        // server's JSON are all part of what is checked.
        EXPECT_EQ(got.contentType,
                  expected.contentType.empty() ? "application/json" : expected.contentType);
    }
}

// ---------------------------------------------------------------------------
// Routes

TEST_F(HttpServerTest, EveryRouteAnswersFromItsCallback) {
    // Counts clear-error calls from handler threads, hence atomic. The optionals below record the
    // arguments the server passed, guarded by `mutex`.
    std::atomic<int> cleared{0};
    std::optional<AppConfig> saved;
    std::optional<FinalizePayload> finalized;
    std::optional<float> recomputed;
    std::mutex mutex;

    AppConfig config;
    config.audio.bufferSizeMs = 20;
    config.audio.deviceId = L"{0.0.1.00000000}.{abc}";
    // The getter hands out this one shared snapshot. GET /settings must serialise exactly this
    // config, which the table checks against Json(config).dump().
    auto configSnapshot = std::make_shared<const AppConfig>(config);

    DriverState state;
    state.detection_state = "detecting";
    state.last_error = "mic lost";
    state.audio_device_id = "{0.0.1}";
    state.audio_device_state = "lost";
    // kMarch5 is 07:08:01Z, and adding 7.9 s gives 07:08:08.9. The /state answer below expects
    // 07:08:08Z, showing that the fraction is dropped and not rounded.
    state.last_trigger_at = utc(kMarch5) + 7900ms;
    auto stateSnapshot = std::make_shared<const DriverState>(state);

    // Each of the four getters feeds one field of the /health answer. The expected body lists
    // those keys in alphabetical order.
    callbacks_.driverDetectionActiveGetter = [] { return true; };
    callbacks_.driverTrainingActiveGetter = [] { return false; };
    callbacks_.driverAudioEnabledGetter = [] { return true; };
    callbacks_.driverVersionGetter = [] { return std::string("1.2.3"); };
    callbacks_.configGetter = [configSnapshot] { return configSnapshot; };
    callbacks_.configMutator = [&](const AppConfig& c) {
        std::lock_guard lock(mutex);
        saved = c;
        return true;
    };
    callbacks_.stateGetter = [stateSnapshot] { return stateSnapshot; };
    callbacks_.errorClearer = [&] { ++cleared; };
    callbacks_.rmsGetter = [] { return 0.1f; };
    callbacks_.deviceLister = [] {
        return std::vector<DeviceInfo>{{"{in-1}", "Mikrofon \xE2\x80\x93 Beyond", true},
                                       {"{in-2}", "Line In", false}};
    };
    callbacks_.trainingStart = [] { return HttpResult{200, ""}; };
    // The view's values come back in /training/progress along with "target":100, a value that no
    // callback supplies. The float 0.7f is printed as its double widening, 0.699999988079071.
    callbacks_.trainingProgressGetter = [] {
        TrainingProgressView view;
        view.samples_collected = 42;
        view.state = "collecting";
        view.last_error = "boom";
        tavrel::driver::ThresholdsPreview preview;
        preview.sensitivity = 0.7f;
        preview.energy_threshold = 0.5f;
        preview.spectral_profile_summary = {0.25f, 0.125f, 1024};
        view.thresholds_preview = preview;
        return view;
    };
    callbacks_.trainingFinalize = [&](const FinalizePayload& p) {
        std::lock_guard lock(mutex);
        finalized = p;
        return HttpResult{200, ""};
    };
    // A callback body that is not empty is passed on as it is. The callbacks that answer with an
    // empty body get a default body such as {"status":"ok"} instead.
    callbacks_.trainingCancel = [] { return HttpResult{200, R"({"cancelled":true})"}; };
    callbacks_.trainingRecompute = [&](float s) {
        std::lock_guard lock(mutex);
        recomputed = s;
        return HttpResult{200, ""};
    };
    // Declared after all the locals the callbacks capture, so the server stops before any of them
    // is destroyed.
    const auto stopOnExit = start();

    const std::string port = std::to_string(port_);
    // The telemetry row traces the level: 20 * log10(0.1) = -20, and the rms of 0.1f widened to
    // double prints as 0.10000000149011612. Both " {} " and an empty body count as an empty start
    // request.
    const std::vector<std::pair<Call, Answer>> table = {
        {{"GET", "/health", ""},
         {200, R"({"driver_audio_enabled":true,"driver_detection_active":true,)"
               R"("driver_training_active":false,"driver_version":"1.2.3","status":"healthy"})"}},
        {{"GET", "/port", ""}, {200, port, "text/plain"}},
        {{"GET", "/status", ""}, {200, R"({"ok":true,"endpoint":"/button"})"}},
        {{"GET", "/state", ""},
         {200, R"({"audio_device_id":"{0.0.1}","audio_device_state":"lost",)"
               R"("detection_state":"detecting","driver_loaded":true,"last_error":"mic lost",)"
               R"("last_trigger_at":"2024-03-05T07:08:08Z","steamvr_running":true})"}},
        {{"GET", "/settings", ""}, {200, Json(config).dump()}},
        {{"GET", "/devices", ""},
         {200,
          "{\"devices\":[{\"id\":\"{in-1}\",\"isDefault\":true,\"name\":\"Mikrofon \xE2\x80\x93 "
          "Beyond\"},{\"id\":\"{in-2}\",\"isDefault\":false,\"name\":\"Line In\"}]}"}},
        {{"GET", "/telemetry/level", ""},
         {200, R"({"dbfs":-20.0,"rms_normalized":0.10000000149011612})"}},
        {{"PUT", "/settings", R"({"audio":{"bufferSizeMs":50}})"}, {200, R"({"status":"ok"})"}},
        {{"POST", "/state/clear-error", "anything"}, {200, R"({"status":"ok"})"}},
        {{"POST", "/training/start", ""}, {200, R"({"status":"ok"})"}},
        {{"POST", "/training/start", " {} "}, {200, R"({"status":"ok"})"}},
        {{"GET", "/training/progress", ""},
         {200, R"({"last_error":"boom","samples_collected":42,"state":"collecting","target":100,)"
               R"("thresholds_preview":{"energy_threshold":0.5,"sensitivity":0.699999988079071,)"
               R"("spectral_profile_summary":{"mean":0.25,"size":1024,"stddev":0.125}}})"}},
        {{"POST", "/training/finalize", R"({"confirm":true,"sensitivity":0.5,"threshold":2})"},
         {200, R"({"status":"ok"})"}},
        {{"POST", "/training/cancel", "{}"}, {200, R"({"cancelled":true})"}},
        {{"POST", "/training/recompute", R"({"sensitivity":0.4})"}, {200, R"({"status":"ok"})"}},
    };
    // The calls go one after another, so the single PUT and the single clear-error in the table
    // are what the counts below expect.
    expectAnswers(table, [this](const Call& c) { return send(c); });

    std::lock_guard lock(mutex);
    // The clear-error route ignores its body: "anything" is not JSON, yet the clearer ran exactly
    // once.
    EXPECT_EQ(cleared.load(), 1);
    ASSERT_TRUE(saved.has_value());
    AppConfig expectedSaved;  // a PUT starts from the defaults, not the current settings
    expectedSaved.audio.bufferSizeMs = 50;
    EXPECT_EQ(Json(*saved), Json(expectedSaved));
    ASSERT_TRUE(finalized.has_value());
    EXPECT_TRUE(finalized->confirm);
    // The finalize body's `threshold` of 2 is an integer in JSON, and it still reaches the
    // callback as 2.0f.
    EXPECT_EQ(finalized->sensitivity, 0.5f);
    EXPECT_EQ(finalized->threshold, 2.0f);
    ASSERT_TRUE(recomputed.has_value());
    EXPECT_EQ(*recomputed, 0.4f);
}

// With every callback empty, each route answers its own default instead of failing. Settings and
// training return 503; state, devices, level and progress return fixed bodies.
TEST_F(HttpServerTest, RoutesWithoutCallbacksAnswerTheirDefaults) {
    const auto stopOnExit = start();
    // Clear-error succeeds without a clearer. A finalize body missing `confirm` fails validation
    // with 400 before the absent callback could give 503.
    const std::vector<std::pair<Call, Answer>> table = {
        {{"GET", "/health", ""},
         {200, R"({"driver_audio_enabled":false,"driver_detection_active":false,)"
               R"("driver_training_active":false,"driver_version":"","status":"healthy"})"}},
        {{"GET", "/state", ""},
         {200, R"({"audio_device_id":"","audio_device_state":"ok","detection_state":"idle",)"
               R"("driver_loaded":true,"last_error":null,"last_trigger_at":null,)"
               R"("steamvr_running":true})"}},
        {{"GET", "/settings", ""}, {503, R"({"error":"settings unavailable"})"}},
        {{"GET", "/devices", ""}, {200, R"({"devices":[]})"}},
        {{"GET", "/telemetry/level", ""}, {200, R"({"dbfs":-60.0,"rms_normalized":0.0})"}},
        {{"PUT", "/settings", "{}"}, {503, R"({"error":"settings mutator unavailable"})"}},
        // Validation comes before the missing mutator.
        {{"PUT", "/settings", R"({"version":2})"},
         {400, R"({"field":"version","reason":"must equal 1; got 2"})"}},
        {{"POST", "/state/clear-error", ""}, {200, R"({"status":"ok"})"}},
        {{"POST", "/training/start", ""}, {503, R"({"error":"training unavailable"})"}},
        {{"POST", "/training/cancel", ""}, {503, R"({"error":"training unavailable"})"}},
        {{"POST", "/training/finalize", R"({"confirm":true})"},
         {503, R"({"error":"training unavailable"})"}},
        {{"POST", "/training/finalize", "{}"},
         {400, R"({"field":"confirm","reason":"missing required field"})"}},
        {{"POST", "/training/recompute", R"({"sensitivity":0.4})"},
         {503, R"({"error":"training unavailable"})"}},
        {{"POST", "/training/start", R"({"a":1})"},
         {400,
          R"j({"field":"(structural)","reason":"expected empty body or empty JSON object"})j"}},
        {{"GET", "/training/progress", ""},
         {200, R"({"last_error":null,"samples_collected":0,"state":"idle","target":100,)"
               R"("thresholds_preview":null})"}},
    };
    // The defaults checked here match what a null snapshot gives in
    // SettingsSnapshotNullIsUnavailable, so either way of missing state looks the same to a
    // client.
    expectAnswers(table, [this](const Call& c) { return send(c); });

    // Paths and methods outside the table get the library's own answer, in
    // the routes' error shape.
    expectAnswers({{{"GET", "/nothing", ""}, {404, R"({"error":"not found"})"}},
                   {{"POST", "/health", ""}, {404, R"({"error":"not found"})"}}},
                  [this](const Call& c) { return send(c); });
}

// A request with neither Content-Length nor chunked framing has no body. Routes that need JSON
// therefore reject it as malformed, while routes that accept an empty body proceed.
TEST_F(HttpServerTest, RequestWithoutLengthOrChunksHasAnEmptyBody) {
    std::atomic<int> calls{0};
    std::atomic<int> saves{0};
    callbacks_.trainingStart = [&] {
        ++calls;
        return HttpResult{200, ""};
    };
    // Cancel shares the start lambda, so both count into `calls`. Its empty-bodied HttpResult
    // still comes back as {"cancelled":false}.
    callbacks_.trainingCancel = callbacks_.trainingStart;
    callbacks_.errorClearer = [&] { ++calls; };
    countSaves(saves);
    const auto stopOnExit = start();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    const std::string malformed = R"j({"field":"(structural)","reason":"malformed JSON body"})j";

    // Each request is answered, and its connection still serves the next.
    struct Case {
        std::string line;
        std::string headers;
        std::string body;
        int status;
        std::string answer;
    };
    // The chunked PUT carries two one-byte chunks, "{" and "}", which join into "{}". That is a
    // valid settings body, so it is the one save the test expects.
    const Case cases[] = {
        {"POST /training/start", "", "", 200, R"({"status":"ok"})"},
        {"POST /training/cancel", "", "", 200, R"({"cancelled":false})"},
        {"POST /state/clear-error", "", "", 200, R"({"status":"ok"})"},
        {"POST /training/finalize", "", "", 400, malformed},
        {"POST /training/recompute", "", "", 400, malformed},
        {"PUT /settings", "", "", 400, malformed},
        // Declared bodies are still read, however they are framed.
        {"POST /training/start", "Content-Length: 0\r\n", "", 200, R"({"status":"ok"})"},
        {"POST /training/start", "Content-Length: 3\r\n", "{ }", 200, R"({"status":"ok"})"},
        {"PUT /settings", "Transfer-Encoding: chunked\r\n", "1\r\n{\r\n1\r\n}\r\n0\r\n\r\n", 200,
         R"({"status":"ok"})"},
    };
    // Each case uses its own connection. A second GET /status on that connection proves the first
    // request's body was framed correctly and left nothing behind to spoil the next parse.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line + " " + c.headers);
        // The follow-up request asks for Connection: close, so the server ends the connection
        // after the second answer and rawAnswers does not wait for the timeout.
        const auto answers =
            rawAnswers(port_, {c.line + " HTTP/1.1\r\n" + host + c.headers + "\r\n" + c.body,
                               "GET /status HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n"});
        ASSERT_EQ(answers.size(), 2u);
        EXPECT_EQ(answers[0].status, c.status);
        EXPECT_EQ(answers[0].body, c.answer);
        EXPECT_EQ(answers[0].contentType, "application/json");
        EXPECT_EQ(answers[1].status, 200);
        EXPECT_EQ(answers[1].body, R"({"ok":true,"endpoint":"/button"})");
    }
    // Five callbacks run: three starts (no framing, Content-Length 0 and "{ }"), one cancel and
    // one clear-error. The finalize, recompute and unframed PUT cases fail validation first.
    EXPECT_EQ(calls.load(), 5);
    EXPECT_EQ(saves.load(), 1);
}

// Every request here is refused by the HTTP library before any route handler runs. The answers are
// rewritten so that the body is JSON in the routes' {"error":...} shape.
TEST_F(HttpServerTest, RefusalsOfTheLibraryCarryAJsonError) {
    std::atomic<int> saves{0};
    countSaves(saves);
    const auto stopOnExit = start();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    const std::string end = host + "Connection: close\r\n\r\n";
    const std::string badRequest = R"({"error":"bad request"})";
    const std::string notFound = R"({"error":"not found"})";

    struct Case {
        std::string request;
        int status;
        std::string body;
    };
    // The cases are: an unknown path, a known path with the wrong method, DELETE, an unknown
    // method, a request line with no version, a 9000-character path, a bad chunk size, a
    // 70000-byte body and a multipart content type.
    const Case cases[] = {
        {"GET /nothing HTTP/1.1\r\n" + end, 404, notFound},
        {"POST /health HTTP/1.1\r\nContent-Length: 0\r\n" + end, 404, notFound},
        {"DELETE /settings HTTP/1.1\r\n" + end, 404, notFound},
        {"BREW /status HTTP/1.1\r\n" + end, 400, badRequest},
        {"GET /status\r\n" + end, 400, badRequest},
        {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n" + end, 414,
         R"({"error":"uri too long"})"},
        {"PUT /settings HTTP/1.1\r\nTransfer-Encoding: chunked\r\n" + end + "zz\r\n{}\r\n0\r\n\r\n",
         400, badRequest},
        {"PUT /settings HTTP/1.1\r\nContent-Length: 70000\r\n" + end + std::string(70000, ' '), 413,
         R"({"error":"payload too large"})"},
        {"PUT /settings HTTP/1.1\r\nContent-Type: multipart/form-data\r\nContent-Length: 2\r\n" +
             end + "{}",
         400, badRequest},
    };
    // Each case gets its own connection and exactly one answer. A second answer, or none, would
    // fail the count check.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request.substr(0, 60));
        const auto answers = rawAnswers(port_, {c.request});
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].status, c.status);
        EXPECT_EQ(answers[0].body, c.body);
        EXPECT_EQ(answers[0].contentType, "application/json");
    }
    // No save at all confirms that neither the bad chunked PUT, the oversized PUT nor the
    // multipart PUT reached the settings mutator.
    EXPECT_EQ(saves.load(), 0);
}

// A getter that is present but returns a null pointer is handled differently from a missing getter
// for settings. Settings answers 503 with its own reason, while state falls back to its defaults.
TEST_F(HttpServerTest, SettingsSnapshotNullIsUnavailable) {
    callbacks_.configGetter = [] { return std::shared_ptr<const AppConfig>(); };
    callbacks_.stateGetter = [] { return std::shared_ptr<const DriverState>(); };
    const auto stopOnExit = start();
    // The error text "settings snapshot null" distinguishes this case from the "settings
    // unavailable" answer given when no getter exists.
    const Answer settings = get("/settings");
    EXPECT_EQ(settings.status, 503);
    EXPECT_EQ(settings.body, R"({"error":"settings snapshot null"})");
    // A null state snapshot serves the same defaults as no getter.
    EXPECT_EQ(get("/state").body,
              R"({"audio_device_id":"","audio_device_state":"ok","detection_state":"idle",)"
              R"("driver_loaded":true,"last_error":null,"last_trigger_at":null,)"
              R"("steamvr_running":true})");
}

// Every row must be refused with its field and reason before the mutator is called. The calls
// after the table check what an accepted body does.
TEST_F(HttpServerTest, SettingsPutRejectsBadBodiesWithoutSaving) {
    std::atomic<int> saves{0};
    // Flipping this to false makes the mutator report failure. The test uses that to check the 500
    // answer given for a save that does not persist.
    std::atomic<bool> accept{true};
    std::atomic<std::int32_t> savedBufferSizeMs{0};
    callbacks_.configMutator = [&](const AppConfig& c) {
        ++saves;
        savedBufferSizeMs = c.audio.bufferSizeMs;
        return accept.load();
    };
    const auto stopOnExit = start();

    const std::string malformed = R"j({"field":"(structural)","reason":"malformed JSON body"})j";
    const std::string notObject =
        R"j({"field":"(structural)","reason":"top-level must be a JSON object"})j";
    // 1e400 does not fit a double and fails parsing as malformed. 1e39 parses but exceeds float's
    // largest value of about 3.4e38, so it gets a range reason. Comments, trailing commas and
    // trailing text all count as malformed JSON.
    const std::vector<std::pair<std::string, Answer>> table = {
        {"", {400, malformed}},
        {R"({"version":1} x)", {400, malformed}},
        {R"({"version":1}{})", {400, malformed}},
        {R"(/* note */ {})", {400, malformed}},
        {R"({"version":1,})", {400, malformed}},
        {R"({"detection":{"sensitivity":1e400}})", {400, malformed}},
        {"\"\xff\"", {400, malformed}},
        {"[]", {400, notObject}},
        {"5", {400, notObject}},
        {"null", {400, notObject}},
        {R"({"version":2})", {400, R"({"field":"version","reason":"must equal 1; got 2"})"}},
        {R"({"audio":{"deviceNamePattern":""}})",
         {400, R"({"field":"audio.deviceNamePattern","reason":"must not be empty"})"}},
        {R"({"audio":{"bufferSizeMs":4}})",
         {400, R"({"field":"audio.bufferSizeMs","reason":"must be in [5, 100]; got 4"})"}},
        {R"({"detection":{"sensitivity":1.5}})",
         {400,
          R"({"field":"detection.sensitivity","reason":"must be in [0.0, 1.0]; got 1.500000"})"}},
        {R"({"detection":{"minDurationMs":99}})",
         {400, R"({"field":"detection.minDurationMs","reason":"must be in [100, 2000]; got 99"})"}},
        {R"({"detection":{"cooldownMs":2001}})",
         {400, R"({"field":"detection.cooldownMs","reason":"must be in [100, 2000]; got 2001"})"}},
        {R"({"detection":{"fftSize":256}})",
         {400, R"({"field":"detection.fftSize","reason":"must be in [512, 8192]; got 256"})"}},
        {R"({"detection":{"fftSize":1000}})",
         {400, R"({"field":"detection.fftSize","reason":"must be a power of 2; got 1000"})"}},
        {R"({"training":{"dataFile":""}})",
         {400, R"({"field":"training.dataFile","reason":"must not be empty"})"}},
        // A known key holding what its member cannot take is refused, never
        // left out (which would save the member's default) nor cut to fit.
        {R"({"audio":[],"detection":"x"})",
         {400, R"({"field":"audio","reason":"must be an object"})"}},
        {R"({"audio":{"bufferSizeMs":50.5}})",
         {400, R"({"field":"audio.bufferSizeMs","reason":"must be an integer; got 50.5"})"}},
        {R"({"audio":{"bufferSizeMs":4294967306}})",
         {400,
          R"({"field":"audio.bufferSizeMs","reason":"must be a 32-bit integer; got 4294967306"})"}},
        {R"({"version":4294967297})",
         {400, R"({"field":"version","reason":"must be a 32-bit integer; got 4294967297"})"}},
        {R"({"detection":{"fftSize":4294969344}})",
         {400,
          R"({"field":"detection.fftSize","reason":"must be a 32-bit integer; got 4294969344"})"}},
        {R"({"detection":{"sensitivity":1e39}})",
         {400, R"({"field":"detection.sensitivity",)"
               R"("reason":"must be a number within float range; got 1e+39"})"}},
        {R"({"detection":{"sensitivity":"0.5"}})",
         {400, R"({"field":"detection.sensitivity","reason":"must be a number"})"}},
        {R"({"steamvr":{"dashboardClickEnabled":"yes"}})",
         {400, R"({"field":"steamvr.dashboardClickEnabled","reason":"must be a boolean"})"}},
        {R"({"training":{"lastTrainedTimestamp":"today"}})",
         {400,
          R"({"field":"training.lastTrainedTimestamp","reason":"must be an integer or null"})"}},
        // The first refused member in the order of the record.
        {R"({"shownTrayNotification":1,"audio":{"deviceId":7}})",
         {400, R"({"field":"audio.deviceId","reason":"must be a string or null"})"}},
    };
    // Every row goes through the real client as a PUT. Only status and body are compared, because
    // every answer here is JSON.
    for (const auto& [body, expected] : table) {
        SCOPED_TRACE("body=" + body);
        const Answer got = send({"PUT", "/settings", body});
        EXPECT_EQ(got.status, expected.status);
        EXPECT_EQ(got.body, expected.body);
    }
    // None of the rejected rows saved anything, including the 32-bit overflow rows. 4294969344 is
    // 2^32 + 2048; cut to 32 bits it would leave 2048, a power of two within [512, 8192], which is
    // why the overflow check has to come first.
    EXPECT_EQ(saves.load(), 0);

    // An empty object is valid and resets everything to the defaults.
    EXPECT_EQ(send({"PUT", "/settings", "{}"}).body, R"({"status":"ok"})");
    EXPECT_EQ(saves.load(), 1);
    // An integral number written with a fraction part is that integer.
    EXPECT_EQ(send({"PUT", "/settings", R"({"audio":{"bufferSizeMs":50.0}})"}).body,
              R"({"status":"ok"})");
    EXPECT_EQ(saves.load(), 2);
    // The mutator saw 50, so 50.0 was accepted as the integer 50 and not refused as having a
    // fraction.
    EXPECT_EQ(savedBufferSizeMs.load(), 50);

    // Makes the mutator return false, so this valid body tests the persistence-failure path and
    // not validation.
    accept = false;
    const Answer failed = send({"PUT", "/settings", "{}"});
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, R"({"error":"failed to persist config to disk"})");
}

// dbfs is 20 * log10(rms) with a floor of -60 and no upper limit. rms_normalized echoes the
// getter's value, widened to double.
TEST_F(HttpServerTest, LevelIsDecibelsWithAFloorAndNoCeiling) {
    std::atomic<float> rms{0.0f};
    callbacks_.rmsGetter = [&] { return rms.load(); };
    const auto stopOnExit = start();

    struct Case {
        float rms;
        double dbfs;
    };
    // 0.001 gives exactly -60, the floor. 0.0005 would give about -66 and is lifted to -60. Zero
    // and negative values also read as -60.
    const Case cases[] = {{0.0f, -60.0},    {-1.0f, -60.0}, {0.1f, -20.0},
                          {0.0005f, -60.0}, {1.0f, 0.0},    {0.001f, -60.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rms);
        rms = c.rms;
        const Json body = Json::parse(get("/telemetry/level").body);
        EXPECT_NEAR(body.at("dbfs").get<double>(), c.dbfs, 1e-4);
        // The echoed rms is compared exactly to the float widened to double, so the server must
        // not round it or recompute it.
        EXPECT_EQ(body.at("rms_normalized").get<double>(), static_cast<double>(c.rms));
    }
    // Above 1.0 there is no ceiling: 20 * log10(2) is about 6.0206 dB.
    rms = 2.0f;
    EXPECT_NEAR(Json::parse(get("/telemetry/level").body).at("dbfs").get<double>(), 6.0206, 1e-3);

    // A NaN level gives the floor for dbfs and null for rms_normalized, since JSON has no NaN.
    // Setting rms back to 1.0 checks that ordinary output returns afterwards.
    rms = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(get("/telemetry/level").body, R"({"dbfs":-60.0,"rms_normalized":null})");
    rms = 1.0f;
    EXPECT_EQ(get("/telemetry/level").body, R"({"dbfs":0.0,"rms_normalized":1.0})");
}

// last_trigger_at is written as an ISO 8601 UTC string with whole seconds and a trailing Z. The
// cases cover the epoch, a leap day and a late date.
TEST_F(HttpServerTest, TriggerTimeIsWholeUtcSeconds) {
    std::mutex mutex;
    std::chrono::system_clock::time_point at;
    // Each request builds a fresh snapshot from `at` under the mutex, so the loop's change to `at`
    // is visible to the next GET.
    callbacks_.stateGetter = [&] {
        std::lock_guard lock(mutex);
        auto s = std::make_shared<DriverState>();
        s->last_trigger_at = at;
        return std::shared_ptr<const DriverState>(s);
    };
    const auto stopOnExit = start();
    // The first row drops 0.9 s, giving 07:08:08Z and not 07:08:09Z. The others check that
    // calendar conversion gives 1970-01-01, 2000-02-29 and 2099-12-31 for those epoch seconds.
    const std::pair<std::chrono::system_clock::time_point, std::string> cases[] = {
        {utc(kMarch5) + 7900ms, "2024-03-05T07:08:08Z"},
        {utc(0), "1970-01-01T00:00:00Z"},
        {utc(951782400), "2000-02-29T00:00:00Z"},
        {utc(4102444799), "2099-12-31T23:59:59Z"},
    };
    // The expected string is compared to the JSON value itself, so a time serialised as a number
    // or null would fail.
    for (const auto& [when, text] : cases) {
        {
            std::lock_guard lock(mutex);
            at = when;
        }
        EXPECT_EQ(Json::parse(get("/state").body).at("last_trigger_at"), text);
    }
}

// ---------------------------------------------------------------------------
// Training routes

TEST_F(HttpServerTest, TrainingRoutesForwardTheCallbacksAnswer) {
    // Every training callback returns whatever `next` holds at the moment of the call. The loop
    // sets it before each request, so one callback setup covers all four routes.
    std::mutex mutex;
    HttpResult next;
    std::atomic<int> calls{0};
    // The counter lets the test show that every case reached its callback, eight calls for the
    // eight rows.
    auto answer = [&] {
        ++calls;
        std::lock_guard lock(mutex);
        return next;
    };
    callbacks_.trainingStart = answer;
    callbacks_.trainingCancel = answer;
    callbacks_.trainingFinalize = [&](const FinalizePayload&) { return answer(); };
    callbacks_.trainingRecompute = [&](float) { return answer(); };
    const auto stopOnExit = start();

    struct Case {
        HttpResult result;
        Call call;
        Answer expected;
    };
    // The odd spacing and key order show that a non-empty callback body is sent out unchanged.
    // Re-serialising the JSON would put "a" before "z" and remove the spaces.
    const std::string custom = R"({"z":1, "error":"session_active" ,"a":[]})";
    // With an empty body, the route keeps the callback's status and fills in its own default body,
    // so a 409 start still says {"status":"ok"}. With a non-empty body, status and body both come
    // from the callback.
    const Case cases[] = {
        {{409, ""}, {"POST", "/training/start", ""}, {409, R"({"status":"ok"})"}},
        {{409, ""}, {"POST", "/training/cancel", ""}, {409, R"({"cancelled":false})"}},
        {{503, ""},
         {"POST", "/training/finalize", R"({"confirm":true})"},
         {503, R"({"status":"ok"})"}},
        {{500, ""},
         {"POST", "/training/recompute", R"({"sensitivity":1})"},
         {500, R"({"status":"ok"})"}},
        {{409, custom}, {"POST", "/training/start", "{}"}, {409, custom}},
        {{200, custom}, {"POST", "/training/cancel", "{ }"}, {200, custom}},
        {{500, custom},
         {"POST", "/training/finalize", R"({"confirm":false,"threshold":0.2})"},
         {500, custom}},
        {{201, custom}, {"POST", "/training/recompute", R"({"sensitivity":0})"}, {201, custom}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call.path + " " + c.call.body);
        {
            std::lock_guard lock(mutex);
            next = c.result;
        }
        const Answer got = send(c.call);
        EXPECT_EQ(got.status, c.expected.status);
        EXPECT_EQ(got.body, c.expected.body);
        EXPECT_EQ(got.contentType, "application/json");
    }
    // One call per case proves that none of the cases, not even the 409, 500 or 503 ones, skipped
    // the callback.
    EXPECT_EQ(calls.load(), static_cast<int>(std::size(cases)));
}

// Each training route checks its body before calling back, so every row below ends with 400 and
// `calls` stays 0.
TEST_F(HttpServerTest, TrainingRoutesValidateBeforeCallingBack) {
    std::atomic<int> calls{0};
    callbacks_.trainingStart = [&] {
        ++calls;
        return HttpResult{200, ""};
    };
    callbacks_.trainingCancel = callbacks_.trainingStart;
    callbacks_.trainingFinalize = [&](const FinalizePayload&) {
        ++calls;
        return HttpResult{200, ""};
    };
    callbacks_.trainingRecompute = [&](float) {
        ++calls;
        return HttpResult{200, ""};
    };
    const auto stopOnExit = start();

    const std::string malformed = R"j({"field":"(structural)","reason":"malformed JSON body"})j";
    const std::string notEmpty =
        R"j({"field":"(structural)","reason":"expected empty body or empty JSON object"})j";
    const std::string notObject =
        R"j({"field":"(structural)","reason":"top-level must be a JSON object"})j";
    // Start and cancel accept only an empty body or {}, so arrays and null are refused as not
    // empty. Finalize needs a boolean `confirm`; false alone is refused unless sensitivity or
    // threshold are given. Unknown keys are named in the answer.
    const std::vector<std::pair<Call, Answer>> table = {
        {{"POST", "/training/start", R"({"a":1})"}, {400, notEmpty}},
        {{"POST", "/training/start", "[]"}, {400, notEmpty}},
        {{"POST", "/training/start", "{"}, {400, malformed}},
        {{"POST", "/training/cancel", "null"}, {400, notEmpty}},
        {{"POST", "/training/cancel", "{} x"}, {400, malformed}},
        {{"POST", "/training/finalize", ""}, {400, malformed}},
        {{"POST", "/training/finalize", "// c\n{}"}, {400, malformed}},
        {{"POST", "/training/finalize", "[true]"}, {400, notObject}},
        {{"POST", "/training/finalize", "{}"},
         {400, R"({"field":"confirm","reason":"missing required field"})"}},
        {{"POST", "/training/finalize", R"({"confirm":"yes"})"},
         {400, R"({"field":"confirm","reason":"must be boolean"})"}},
        {{"POST", "/training/finalize", R"({"confirm":false})"},
         {400,
          R"j({"field":"(payload)","reason":"either confirm=true OR explicit sensitivity/threshold required"})j"}},
        {{"POST", "/training/finalize", R"({"confirm":true,"b":1})"},
         {400, R"({"field":"b","reason":"unknown field"})"}},
        {{"POST", "/training/recompute", ""}, {400, malformed}},
        {{"POST", "/training/recompute", R"({"sensitivity":1e999})"}, {400, malformed}},
        {{"POST", "/training/recompute", "{}"},
         {400, R"({"field":"sensitivity","reason":"missing required field"})"}},
        {{"POST", "/training/recompute", R"({"sensitivity":1.5})"},
         {400, R"({"field":"sensitivity","reason":"must be in [0.0, 1.0]; got 1.500000"})"}},
        {{"POST", "/training/recompute", R"({"sensitivity":0.4,"x":1})"},
         {400, R"({"field":"x","reason":"unknown field"})"}},
    };
    expectAnswers(table, [this](const Call& c) { return send(c); });
    // Zero calls proves that every refusal was decided before any callback, including the range
    // check on sensitivity 1.5.
    EXPECT_EQ(calls.load(), 0);
}

// ---------------------------------------------------------------------------
// Device cache

TEST_F(HttpServerTest, DeviceListIsRefreshedAtMostOncePerSecond) {
    // Each listing numbers itself, and only the first one marks its device as default. The body
    // therefore shows which enumeration served each answer.
    std::atomic<int> listings{0};
    callbacks_.deviceLister = [&] {
        const int n = ++listings;
        // Widens the window in which concurrent requests meet the refresh.
        std::this_thread::sleep_for(50ms);
        return std::vector<DeviceInfo>{{"{dev}", "Mic " + std::to_string(n), n == 1}};
    };
    // The cache's clock stands still unless the test moves it.
    std::mutex clockMutex;
    // The stopped clock starts at an arbitrary instant, and only `advance` moves it. That makes
    // the one-second boundary exact and free of real timing.
    auto now = std::chrono::steady_clock::time_point{} + 1000s;
    auto advance = [&](std::chrono::milliseconds by) {
        std::lock_guard lock(clockMutex);
        now += by;
    };
    // The clock is installed in `prepare`, before Start, so the cache never reads the default
    // clock.
    const auto stopOnExit = start([&](HttpServer& server) {
        HttpServerTestPeer::setDevicesClock(server, [&] {
            std::lock_guard lock(clockMutex);
            return now;
        });
    });

    // Concurrent first requests share one enumeration.
    std::vector<std::future<Answer>> answers;
    // Eight requests at once, all before any listing finishes its 50 ms sleep. They must all wait
    // for the one enumeration and not start their own.
    answers.reserve(8);
    for (int i = 0; i < 8; ++i) {
        answers.push_back(std::async(std::launch::async, [this] { return get("/devices"); }));
    }
    std::vector<std::string> bodies;
    for (auto& a : answers) {
        const Answer got = a.get();
        EXPECT_EQ(got.status, 200);
        bodies.push_back(got.body);
    }
    const std::string first = R"({"devices":[{"id":"{dev}","isDefault":true,"name":"Mic 1"}]})";
    const std::string second = R"({"devices":[{"id":"{dev}","isDefault":false,"name":"Mic 2"}]})";
    const std::string third = R"({"devices":[{"id":"{dev}","isDefault":false,"name":"Mic 3"}]})";
    for (const std::string& body : bodies) {
        EXPECT_EQ(body, first);
    }
    // Eight bodies, one enumeration: later requests were served from the same refresh.
    EXPECT_EQ(listings.load(), 1);

    // Served from the cache until a full second has passed since the refresh,
    // then enumerated again, and that list is cached in turn.
    struct Step {
        std::chrono::milliseconds advance;
        const std::string& body;
        int listings;
    };
    // Each step adds to the clock and then fetches. 999 ms after a refresh the old list is still
    // served, while 999 + 1 = 1000 ms triggers a new listing, so a refresh happens once a full
    // second has passed.
    const Step steps[] = {
        {0ms, first, 1},  {999ms, first, 1},  {1ms, second, 2},
        {0ms, second, 2}, {999ms, second, 2}, {1ms, third, 3},
    };
    for (const Step& step : steps) {
        advance(step.advance);
        SCOPED_TRACE("after another " + std::to_string(step.advance.count()) + " ms");
        EXPECT_EQ(get("/devices").body, step.body);
        EXPECT_EQ(listings.load(), step.listings);
    }
}

// The lister throws while `fail` is set. The first answer is a 500, and nothing is cached, so the
// next request lists again.
TEST_F(HttpServerTest, FailedDeviceRefreshKeepsTheCache) {
    std::atomic<int> listings{0};
    std::atomic<bool> fail{false};
    callbacks_.deviceLister = [&] {
        ++listings;
        if (fail) {
            throw std::runtime_error("enumeration failed");
        }
        return std::vector<DeviceInfo>{{"{a}", "A", true}};
    };
    const auto stopOnExit = start();
    fail = true;
    // A thrown lister gives a 500, not an empty device list, so a client can tell a failure from
    // no devices.
    EXPECT_EQ(get("/devices").status, 500);
    // Nothing was cached, so the next request enumerates again.
    fail = false;
    const Answer ok = get("/devices");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, R"({"devices":[{"id":"{a}","isDefault":true,"name":"A"}]})");
    EXPECT_EQ(listings.load(), 2);
}

// ---------------------------------------------------------------------------
// Port search and lifecycle

TEST_F(HttpServerTest, NormalRunLogsItsLifecycleInOrder) {
    // The test builds the server itself instead of calling start(), so it can clear the log
    // between creating the server and starting it and then read the exact lifecycle lines.
    PortBlock block;
    ASSERT_NE(block.base(), 0);
    block.releaseAll();
    // Clears whatever was logged earlier, so the first expected line is the constructor's
    // "HttpServer created". That line gives the base port, not the bound one.
    host_.clearLog();
    server_ = makeServer(block.base(), callbacks_);
    ASSERT_TRUE(server_->Start());
    const std::string p = std::to_string(server_->GetPort());
    // The thread-start line comes before "Successfully bound", which shows that the bind is logged
    // from the server thread and that Start only reports success after it.
    EXPECT_EQ(
        host_.logLines(),
        (std::vector<std::string>{
            "HttpServer created (host: 127.0.0.1, port: " + std::to_string(block.base()) + ")\n",
            "Starting HttpServer...\n",
            "Trying to bind to port " + p + "...\n",
            "HttpServer thread starting on 127.0.0.1:" + p + "\n",
            "Successfully bound to port " + p + "\n",
            "HttpServer started successfully on port " + p + "\n",
        }));
    host_.clearLog();
    // No Stop is called; the three stop lines come from the destructor alone.
    server_.reset();  // destroying a listening server stops it
    EXPECT_EQ(host_.logLines(),
              (std::vector<std::string>{"Stopping HttpServer...\n", "HttpServer thread exiting\n",
                                        "HttpServer stopped\n"}));
}

// The block's base stays held while the other ten ports are freed, so the server's first bind
// fails and the search moves to base + 1.
TEST_F(HttpServerTest, BusyFirstPortMovesToTheNext) {
    // Another program may take the freed port between our release and the
    // server's bind; only then is the search repeated on a fresh block.
    for (int attempt = 0; attempt < 3; ++attempt) {
        PortBlock block;
        ASSERT_NE(block.base(), 0);
        // Index 0, the base port, keeps its listening socket. The block's destructor closes it at
        // the end of the attempt.
        for (int i = 1; i < kRange; ++i) {
            block.release(i);
        }
        host_.clearLog();
        server_ = makeServer(block.base(), callbacks_);
        ASSERT_TRUE(server_->Start());
        // Another program took base + 1 after its release, and the server went further. The
        // attempt is thrown away, and a new block is tried up to three times.
        if (server_->GetPort() != block.base() + 1) {
            server_.reset();
            continue;
        }
        port_ = server_->GetPort();
        const std::string b = std::to_string(block.base());
        const std::string next = std::to_string(block.base() + 1);
        EXPECT_EQ(
            countLog("HttpServer failed to bind to 127.0.0.1:" + b + " (port may be in use)\n"),
            1u);
        EXPECT_EQ(countLog("Successfully bound to port " + next + "\n"), 1u);
        const Answer answer = get("/port");
        EXPECT_EQ(answer.body, next);
        EXPECT_EQ(answer.contentType, "text/plain");
        return;
    }
    FAIL() << "the freed port was taken on every attempt";
}

// The first server binds the base; the second, started on the same base, must end on another port.
// Binding a port does not let a second listener share it.
TEST_F(HttpServerTest, PortHeldByAnotherServerIsNotShared) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        PortBlock block;
        ASSERT_NE(block.base(), 0);
        block.releaseAll();
        server_ = makeServer(block.base(), callbacks_);
        ASSERT_TRUE(server_->Start());
        // `second` is a local, so its destructor stops it when the attempt ends, whether the test
        // returns or retries.
        auto second = makeServer(block.base(), callbacks_);
        ASSERT_TRUE(second->Start());
        // If the first server did not land on the base, the test cannot show that the base is held
        // against the second. The attempt is repeated on a fresh block.
        if (server_->GetPort() != block.base()) {
            server_.reset();
            continue;
        }
        // The second server's search starts at the base and moves past the first server's port, so
        // it ends above the base.
        EXPECT_NE(second->GetPort(), server_->GetPort());
        EXPECT_GT(second->GetPort(), block.base());
        return;
    }
    FAIL() << "the freed ports were taken on every attempt";
}

// The block keeps all eleven ports held, so every bind the server tries fails.
TEST_F(HttpServerTest, AllPortsBusyFailsTheStart) {
    PortBlock block;
    ASSERT_NE(block.base(), 0);
    host_.clearLog();
    server_ = makeServer(block.base(), callbacks_);
    EXPECT_FALSE(server_->Start());
    // After a failed search GetPort reports the last port tried, base + 10, not a port in use.
    EXPECT_EQ(server_->GetPort(), block.base() + 10);

    const auto lines = host_.logLines();
    std::size_t tries = 0;
    std::size_t bindFailures = 0;
    for (const std::string& line : lines) {
        tries += line.rfind("Trying to bind to port ", 0) == 0;
        bindFailures += line.find("(port may be in use)") != std::string::npos;
    }
    // One try and one bind failure for each of the eleven ports; the last line names the whole
    // range, base to base + 10.
    EXPECT_EQ(tries, 11u);
    EXPECT_EQ(bindFailures, 11u);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "HttpServer failed to start - no available ports in range " +
                                std::to_string(block.base()) + "-" +
                                std::to_string(block.base() + 10) + "\n");

    // Nothing runs; stopping and destroying are silent.
    host_.clearLog();
    server_->Stop();
    server_.reset();
    EXPECT_TRUE(host_.logLines().empty());
}

// Stop before Start and a second Stop log nothing. A second Start logs "already running", returns
// true and keeps the same port.
TEST_F(HttpServerTest, StartTwiceAndStopTwice) {
    PortBlock block;
    ASSERT_NE(block.base(), 0);
    block.releaseAll();
    server_ = makeServer(block.base(), callbacks_);
    host_.clearLog();
    server_->Stop();  // before Start: nothing happens
    EXPECT_TRUE(host_.logLines().empty());

    ASSERT_TRUE(server_->Start());
    port_ = server_->GetPort();
    host_.clearLog();
    // The server keeps serving after the redundant Start: the port is unchanged and /status still
    // answers.
    EXPECT_TRUE(server_->Start());
    EXPECT_EQ(host_.logLines(), std::vector<std::string>{"HttpServer already running\n"});
    EXPECT_EQ(server_->GetPort(), port_);
    EXPECT_EQ(get("/status").status, 200);

    host_.clearLog();
    server_->Stop();
    // The second Stop adds no lines, so the log holds exactly one set of stop messages.
    server_->Stop();
    EXPECT_EQ(host_.logLines(),
              (std::vector<std::string>{"Stopping HttpServer...\n", "HttpServer thread exiting\n",
                                        "HttpServer stopped\n"}));
    // -1 is send's status for a transport failure, here a refused connection.
    EXPECT_EQ(get("/status").status, -1);  // nobody listens any more
}

// Stop runs in its own thread so the main thread can time it. If Stop hangs, the test frees the
// listener and sends the library's stop itself until Stop returns, so the thread can always be
// joined.
TEST_F(HttpServerTest, StopRightAfterStartDoesNotHang) {
    // Start returns once the port is bound, so Stop can come before the
    // library's listener runs, when the library drops a stop request. The
    // listener is held between its bind and its start until Stop waits for it.
    std::mutex mutex;
    std::condition_variable cv;
    bool stopWaiting = false;
    bool stopped = false;
    // The listen hook blocks the listener until the stop hook sets `stopWaiting`. Stop therefore
    // always arrives before the library's listen loop starts.
    const auto stopOnExit = start([&](HttpServer& server) {
        HttpServerTestPeer::setBeforeListen(server, [&] {
            std::unique_lock lock(mutex);
            cv.wait(lock, [&] { return stopWaiting; });
        });
        HttpServerTestPeer::setStopWaiting(server, [&] {
            std::lock_guard lock(mutex);
            stopWaiting = true;
            cv.notify_all();
        });
    });
    // Sets `stopped` under the mutex once Stop returns and wakes the main thread waiting on `cv`.
    std::thread stopper([&] {
        server_->Stop();
        std::lock_guard lock(mutex);
        stopped = true;
        cv.notify_all();
    });
    bool stoppedInTime = false;
    {
        std::unique_lock lock(mutex);
        // Generous: only a lost stop request takes this long.
        stoppedInTime = cv.wait_for(lock, 30s, [&] { return stopped; });
        // A hung Stop leaves the listener blocked. Releasing it here lets the loop below stop the
        // library directly.
        if (!stoppedInTime) {
            stopWaiting = true;  // frees a listener still held
            cv.notify_all();
        }
    }
    // Runs at least once. When Stop has already returned, the first wait succeeds at once;
    // otherwise the library stop is sent again every 10 ms until Stop comes back.
    for (;;) {
        std::unique_lock lock(mutex);
        if (cv.wait_for(lock, 10ms, [&] { return stopped; })) {
            break;
        }
        lock.unlock();
        // The mutex is released first, because stopping the library may wake threads that need it.
        HttpServerTestPeer::stopLibraryListener(*server_);
    }
    stopper.join();
    EXPECT_TRUE(stoppedInTime) << "Stop before the listener ran hung: its stop request was lost";
    EXPECT_EQ(get("/status").status, -1);
    server_.reset();

    // Without the hold, over and over.
    for (int i = 0; i < 3; ++i) {
        // Each round starts a fresh server without hooks and stops it at once, repeating the case
        // where Stop meets a listener that may not have started yet.
        const auto again = start();
        server_->Stop();
        EXPECT_EQ(get("/status").status, -1);
        server_.reset();
    }
}

TEST_F(HttpServerTest, StopWaitsForRequestsInProgress) {
    std::mutex mutex;
    std::condition_variable cv;
    bool entered = false;
    bool release = false;
    std::atomic<int> calls{0};
    std::atomic<bool> handlerDone{false};
    // The handler holds the request inside the level route: it signals `entered`, waits for
    // `release`, and records that it finished before returning.
    callbacks_.rmsGetter = [&] {
        ++calls;
        std::unique_lock lock(mutex);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        handlerDone = true;
        return 0.5f;
    };
    const auto stopOnExit = start();

    auto request = std::async(std::launch::async, [this] { return get("/telemetry/level"); });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return entered; }));
    }
    // Stop runs on another thread while the handler is blocked. It records whether the handler had
    // finished by the moment Stop returned.
    std::atomic<bool> stopped{false};
    bool doneWhenStopReturned = false;
    std::thread stopper([&] {
        server_->Stop();
        doneWhenStopReturned = handlerDone.load();
        stopped = true;
    });
    // Gives a Stop that does not wait 300 ms to return. Seeing it still blocked afterwards shows
    // that it waits for the running handler.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(stopped.load()) << "Stop returned while a handler was still running";
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    cv.notify_all();
    stopper.join();
    // Stop returned only after the handler finished, so a handler can use its callbacks right up
    // to Stop's return.
    EXPECT_TRUE(doneWhenStopReturned);

    const Answer answer = request.get();
    EXPECT_EQ(answer.status, 200);  // the request in progress was answered
    // After Stop, no new request is served, and the blocked request was the only one that ran.
    EXPECT_EQ(get("/telemetry/level").status, -1);
    EXPECT_EQ(calls.load(), 1);
}

// The keep-alive client's idle connection stays open when Stop is called. The check only bounds
// how long Stop takes, not its exact figure.
TEST_F(HttpServerTest, IdleKeepAliveClientDoesNotHoldStopForLong) {
    const auto stopOnExit = start();
    httplib::Client client("127.0.0.1", port_);
    client.set_keep_alive(true);
    ASSERT_EQ(client.Get("/status")->status, 200);
    // The connection now sits idle; Stop must still come back (the ctest time
    // limit catches a hang; the figure itself is in the benchmark).
    const auto begin = std::chrono::steady_clock::now();
    server_->Stop();
    // Thirty seconds is a bound against a hang, not a performance target.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 30s);
}

// ---------------------------------------------------------------------------
// Robustness and access

TEST_F(HttpServerTest, ExceptionsBecomeInternalErrors) {
    // Every callback throws, with several kinds of thrown value. Each route must turn the throw
    // into a 500 with {"error":"internal error"} and go on serving.
    auto boom = [] { throw std::runtime_error("boom"); };
    callbacks_.driverVersionGetter = [&]() -> std::string {
        boom();
        return {};
    };
    // An int is thrown, not a std::exception, so there is no message to log; the log line below
    // says "unknown exception".
    callbacks_.stateGetter = []() -> std::shared_ptr<const DriverState> { throw 42; };
    // std::bad_alloc and, below, a thrown string literal must also end as a 500 and not end the
    // server.
    callbacks_.configGetter = []() -> std::shared_ptr<const AppConfig> { throw std::bad_alloc(); };
    callbacks_.configMutator = [&](const AppConfig&) -> bool {
        boom();
        return false;
    };
    callbacks_.errorClearer = boom;
    callbacks_.rmsGetter = [&]() -> float {
        boom();
        return 0;
    };
    callbacks_.deviceLister = [&]() -> std::vector<DeviceInfo> {
        boom();
        return {};
    };
    callbacks_.trainingStart = [&]() -> HttpResult {
        boom();
        return {};
    };
    callbacks_.trainingProgressGetter = []() -> TrainingProgressView { throw "text"; };
    callbacks_.trainingFinalize = [&](const FinalizePayload&) -> HttpResult {
        boom();
        return {};
    };
    callbacks_.trainingCancel = [&]() -> HttpResult {
        boom();
        return {};
    };
    callbacks_.trainingRecompute = [&](float) -> HttpResult {
        boom();
        return {};
    };
    const auto stopOnExit = start();

    const Answer internal{500, R"({"error":"internal error"})"};
    const std::vector<std::pair<Call, Answer>> table = {
        {{"GET", "/health", ""}, internal},
        {{"GET", "/state", ""}, internal},
        {{"GET", "/settings", ""}, internal},
        {{"GET", "/devices", ""}, internal},
        {{"GET", "/telemetry/level", ""}, internal},
        {{"PUT", "/settings", "{}"}, internal},
        {{"POST", "/state/clear-error", ""}, internal},
        {{"POST", "/training/start", ""}, internal},
        {{"GET", "/training/progress", ""}, internal},
        {{"POST", "/training/finalize", R"({"confirm":true})"}, internal},
        {{"POST", "/training/cancel", ""}, internal},
        {{"POST", "/training/recompute", R"({"sensitivity":0.5})"}, internal},
    };
    expectAnswers(table, [this](const Call& c) { return send(c); });
    // For a std::exception the log carries the method, the path and what(). Each route logs its
    // own failure once.
    EXPECT_EQ(countLog("HttpServer: GET /health failed: boom\n"), 1u);
    EXPECT_EQ(countLog("HttpServer: GET /state failed: unknown exception\n"), 1u);
    // The server goes on serving.
    EXPECT_EQ(get("/status").status, 200);
}

// The version text and the device name contain bytes that the JSON writer refuses. Both routes
// answer 500 and do not send a broken body.
TEST_F(HttpServerTest, TextThatIsNotUtf8IsAnInternalError) {
    callbacks_.driverVersionGetter = [] { return std::string("v\xff"); };
    callbacks_.deviceLister = [] { return std::vector<DeviceInfo>{{"{x}", "bad \xc3", false}}; };
    const auto stopOnExit = start();
    EXPECT_EQ(get("/health").status, 500);
    EXPECT_EQ(get("/devices").status, 500);
}

// Host must name the loopback address or localhost, in any letter case, with the server's own
// port. Any Origin header is refused. The counter also counts training starts, so 0 proves that no
// refused request reached a handler.
TEST_F(HttpServerTest, RequestsFromWebPagesAreRefused) {
    std::atomic<int> saves{0};
    countSaves(saves);
    callbacks_.trainingStart = [&] {
        ++saves;
        return HttpResult{200, ""};
    };
    const auto stopOnExit = start();
    const std::string p = std::to_string(port_);
    const std::string badHost = R"({"error":"forbidden","reason":"host not accepted"})";
    const std::string badOrigin =
        R"({"error":"forbidden","reason":"cross-origin requests are not accepted"})";

    struct Case {
        httplib::Headers headers;
        Call call;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {{{"Host", "127.0.0.1:" + p}}, {"GET", "/status", ""}, 200, ""},
        {{{"Host", "localhost:" + p}}, {"GET", "/status", ""}, 200, ""},
        {{{"Host", "LocalHost:" + p}}, {"GET", "/status", ""}, 200, ""},
        {{{"Host", "attacker.example:" + p}}, {"GET", "/status", ""}, 403, badHost},
        {{{"Host", "attacker.example:" + p}}, {"PUT", "/settings", "{}"}, 403, badHost},
        {{{"Host", "127.0.0.1"}}, {"GET", "/settings", ""}, 403, badHost},
        {{{"Host", "127.0.0.1:1" + p}}, {"GET", "/settings", ""}, 403, badHost},
        {{{"Host", "127.0.0.2:" + p}}, {"GET", "/health", ""}, 403, badHost},
        {{{"Origin", "http://attacker.example"}}, {"PUT", "/settings", "{}"}, 403, badOrigin},
        {{{"Origin", "null"}}, {"POST", "/training/start", ""}, 403, badOrigin},
        {{{"Origin", "http://127.0.0.1:" + p}}, {"GET", "/state", ""}, 403, badOrigin},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call.path);
        const Answer got = send(c.call, c.headers);
        EXPECT_EQ(got.status, c.status);
        // The accepted rows leave the body empty and check only the status; /status's body is
        // tested elsewhere.
        if (!c.body.empty()) {
            EXPECT_EQ(got.body, c.body);
        }
    }
    EXPECT_EQ(saves.load(), 0);

    // A request without a Host header, or with two, is refused too.
    const std::string noHost =
        rawExchange(port_, "GET /status HTTP/1.1\r\nConnection: close\r\n\r\n");
    // rfind with position 0 tests for a prefix: the reply must begin with a 403 status line.
    EXPECT_EQ(noHost.rfind("HTTP/1.1 403", 0), 0u) << noHost;
    const std::string twoHosts =
        rawExchange(port_, "GET /status HTTP/1.1\r\nHost: 127.0.0.1:" + p +
                               "\r\nHost: attacker.example:" + p + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(twoHosts.rfind("HTTP/1.1 403", 0), 0u) << twoHosts;

    // Any Origin the library passes on is refused, whatever its value or the
    // spelling of its name, on routes with a body and without.
    const std::string host = "Host: 127.0.0.1:" + p + "\r\n";
    // Lowercase and uppercase header names, padding with tabs, a lone comma and an empty quoted
    // string are all refused as an Origin, whatever the value holds.
    const std::string origins[] = {"origin: x", "ORIGIN: null", "Origin:  \t padded \t",
                                   "Origin: ,", "Origin: \"\""};
    for (const std::string& origin : origins) {
        for (const char* start :
             {"PUT /settings HTTP/1.1\r\nContent-Length: 2\r\n",
              "POST /training/start HTTP/1.1\r\n", "POST /state/clear-error HTTP/1.1\r\n"}) {
            const std::string line = start;
            SCOPED_TRACE(line + origin);
            // Only the PUT declares a body, so only it gets the two bytes "{}". The POSTs send
            // none.
            const bool withBody = line.find("Content-Length") != std::string::npos;
            std::string request = line;
            request += host;
            request += origin;
            request += "\r\nConnection: close\r\n\r\n";
            if (withBody) {
                request += "{}";
            }
            const auto answers = rawAnswers(port_, {request});
            ASSERT_EQ(answers.size(), 1u);
            EXPECT_EQ(answers[0].status, 403);
            EXPECT_EQ(answers[0].body, badOrigin);
        }
    }
    EXPECT_EQ(saves.load(), 0);
}

// The limit is 64 KiB. A body of exactly 65536 bytes is saved, and one byte more is refused with
// 413 before the settings handler runs.
TEST_F(HttpServerTest, OversizedBodiesAreRefusedBeforeAnyHandler) {
    std::atomic<int> saves{0};
    countSaves(saves);
    const auto stopOnExit = start();

    std::string atLimit = "{}";
    // "{}" padded with spaces to 65536 bytes is still a valid empty object, so only its length is
    // under test.
    atLimit.resize(std::size_t{64} * 1024, ' ');
    EXPECT_EQ(send({"PUT", "/settings", atLimit}).body, R"({"status":"ok"})");
    EXPECT_EQ(saves.load(), 1);

    // 65537 bytes is refused, the save count stays at 1, and the server still answers /status
    // afterwards.
    std::string overLimit = atLimit + " ";
    const Answer refused = send({"PUT", "/settings", overLimit});
    EXPECT_EQ(refused.status, 413);
    EXPECT_EQ(refused.body, R"({"error":"payload too large"})");
    EXPECT_EQ(saves.load(), 1);
    EXPECT_EQ(get("/status").status, 200);
}

}  // namespace
