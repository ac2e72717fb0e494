#include "driver/http_server.h"

#include <httplib.h>
#include <winsock2.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <ctime>
#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "driver/host_log.h"

namespace tavrel::driver {
namespace {

using Json = nlohmann::json;

constexpr const char* kJson = "application/json";

constexpr const char* kOkBody = R"({"status":"ok"})";
constexpr const char* kStatusBody = R"({"ok":true,"endpoint":"/button"})";
constexpr const char* kCancelledBody = R"({"cancelled":false})";
constexpr const char* kMalformedBody =
    R"json({"field":"(structural)","reason":"malformed JSON body"})json";
constexpr const char* kNotObjectBody =
    R"json({"field":"(structural)","reason":"top-level must be a JSON object"})json";
constexpr const char* kPersistFailedBody = R"({"error":"failed to persist config to disk"})";
constexpr const char* kSettingsUnavailableBody = R"({"error":"settings unavailable"})";
constexpr const char* kSnapshotNullBody = R"({"error":"settings snapshot null"})";
constexpr const char* kMutatorUnavailableBody = R"({"error":"settings mutator unavailable"})";
constexpr const char* kTrainingUnavailableBody = R"({"error":"training unavailable"})";
constexpr const char* kInternalErrorBody = R"({"error":"internal error"})";
constexpr const char* kForeignOriginBody =
    R"({"error":"forbidden","reason":"cross-origin requests are not accepted"})";
constexpr const char* kForeignHostBody = R"({"error":"forbidden","reason":"host not accepted"})";

// Nothing the control API accepts comes near this; a larger body is refused
// before any handler sees it.
constexpr std::size_t kMaxBodyBytes = std::size_t{64} * 1024;
// Enough for a client application polling a few routes at display rate.
constexpr std::size_t kWorkerThreads = 8;
// An idle keep-alive connection holds a worker, and the listener only returns
// once every worker is free, so this bounds how long an idle client can delay
// Stop (and with it the provider's Cleanup).
constexpr time_t kKeepAliveIdleSeconds = 1;
constexpr time_t kReadTimeoutSeconds = 5;
constexpr time_t kWriteTimeoutSeconds = 5;

constexpr auto kBindWait = std::chrono::milliseconds(200);
constexpr auto kStopPoll = std::chrono::milliseconds(10);
constexpr auto kDeviceCacheLifetime = std::chrono::seconds(1);

double widen(float v) {
    return static_cast<double>(v);
}

Json validationBody(const core::ValidationError& error) {
    return Json{{"field", error.field}, {"reason", error.reason}};
}

// "%Y-%m-%dT%H:%M:%SZ" in UTC of the whole seconds of `at`. The calendar is
// computed here rather than with gmtime, which is neither thread-safe nor
// spelled the same way everywhere.
std::string utcText(std::chrono::system_clock::time_point at) {
    namespace chr = std::chrono;
    const chr::sys_seconds whole{chr::seconds{chr::system_clock::to_time_t(at)}};
    const chr::sys_days day = chr::floor<chr::days>(whole);
    const chr::year_month_day date{day};
    const chr::hh_mm_ss<chr::seconds> time{whole - day};

    std::tm fields{};
    fields.tm_year = static_cast<int>(date.year()) - 1900;
    fields.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
    fields.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
    fields.tm_hour = static_cast<int>(time.hours().count());
    fields.tm_min = static_cast<int>(time.minutes().count());
    fields.tm_sec = static_cast<int>(time.seconds().count());

    char buffer[32];
    const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &fields);
    return std::string(buffer, n);
}

// The error text of a refusal the library makes itself, in the same shape as
// the routes' own error answers.
std::string libraryErrorBody(int status) {
    const char* text = "request refused";
    switch (status) {
        case 400:
            text = "bad request";
            break;
        case 404:
            text = "not found";
            break;
        case 405:
            text = "method not allowed";
            break;
        case 413:
            text = "payload too large";
            break;
        case 414:
            text = "uri too long";
            break;
        case 415:
            text = "unsupported media type";
            break;
        case 416:
            text = "range not satisfiable";
            break;
        case 417:
            text = "expectation failed";
            break;
        default:
            break;
    }
    return std::string(R"({"error":")") + text + "\"}";
}

// A request carries a body only when it says how long it is (Content-Length)
// or that it comes in chunks (Transfer-Encoding). Without either it has none:
// asking the library to read would wait for a body until the read timeout and
// then refuse the request. Form parts are read past as before and never reach
// a route, which reads only JSON. False when the body could not be read; the
// library has then set the status of its refusal.
bool readBody(const httplib::Request& req, const httplib::ContentReader& reader,
              std::string& body) {
    if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
        return true;
    }
    if (req.is_multipart_form_data()) {
        return reader([](const httplib::MultipartFormData&) { return true; },
                      [](const char*, std::size_t) { return true; });
    }
    return reader([&body](const char* data, std::size_t size) {
        body.append(data, size);
        return true;
    });
}

std::string lowercase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The listening socket must not be shared: another listener already on a port
// has to make the bind fail so the search moves on. The library's own default
// would allow port sharing, and Winsock's SO_REUSEADDR would let another socket
// bind over ours; its exclusive-use option keeps the port ours alone.
void listenSocketOptions(socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
               sizeof(yes));
}

void configureServer(httplib::Server& server) {
    server.set_socket_options(listenSocketOptions);
    // Answers are small and clients wait for each one; with Nagle's algorithm
    // every answer would sit until the client's delayed acknowledgement.
    server.set_tcp_nodelay(true);
    server.set_payload_max_length(kMaxBodyBytes);
    server.set_keep_alive_timeout(kKeepAliveIdleSeconds);
    server.set_read_timeout(kReadTimeoutSeconds, 0);
    server.set_write_timeout(kWriteTimeoutSeconds, 0);
    server.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };

    // The library refuses some requests itself (a malformed request, an
    // unknown path or method, an oversized body or URI) with no body of its
    // own; those answers get the JSON error shape of the routes' own. Every
    // route's answer has a body and is left as it is.
    server.set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
            try {
                if (res.status >= 400 && res.status < 500 && res.body.empty()) {
                    res.set_content(libraryErrorBody(res.status), kJson);
                    return httplib::Server::HandlerResponse::Handled;
                }
            } catch (...) {
            }
            return httplib::Server::HandlerResponse::Unhandled;
        }));
    // Handlers catch everything themselves; this is the last net, so that no
    // exception text ever reaches a client in a header.
    server.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, const std::exception_ptr&) {
            try {
                res.status = 500;
                res.set_content(kInternalErrorBody, kJson);
            } catch (...) {
                res.status = 500;
            }
        });
}

}  // namespace

HttpServer::HttpServer(std::int32_t port, std::string host, Callbacks callbacks)
    : port_(port),
      host_(std::move(host)),
      driverDetectionActiveGetter_(std::move(callbacks.driverDetectionActiveGetter)),
      configGetter_(std::move(callbacks.configGetter)),
      configMutator_(std::move(callbacks.configMutator)),
      stateGetter_(std::move(callbacks.stateGetter)),
      errorClearer_(std::move(callbacks.errorClearer)),
      rmsGetter_(std::move(callbacks.rmsGetter)),
      deviceLister_(std::move(callbacks.deviceLister)),
      trainingStart_(std::move(callbacks.trainingStart)),
      trainingProgressGetter_(std::move(callbacks.trainingProgressGetter)),
      trainingFinalize_(std::move(callbacks.trainingFinalize)),
      trainingCancel_(std::move(callbacks.trainingCancel)),
      trainingRecompute_(std::move(callbacks.trainingRecompute)),
      driverTrainingActiveGetter_(std::move(callbacks.driverTrainingActiveGetter)),
      driverAudioEnabledGetter_(std::move(callbacks.driverAudioEnabledGetter)),
      driverVersionGetter_(std::move(callbacks.driverVersionGetter)) {
    LogToHost("HttpServer created (host: %s, port: %d)\n", host_.c_str(), port_);
}

HttpServer::~HttpServer() {
    Stop();
}

bool HttpServer::createServer(const char* failureText) {
    server_ = std::make_unique<httplib::Server>();
    if (!server_->is_valid()) {
        LogToHost("%s", failureText);
        return false;
    }
    configureServer(*server_);
    SetupRoutes();
    return true;
}

void HttpServer::setPhase(LoopPhase phase) {
    {
        std::lock_guard lock(loopMutex_);
        loopPhase_ = phase;
    }
    loopCv_.notify_all();
}

bool HttpServer::Start() {
    if (running_) {
        LogToHost("HttpServer already running\n");
        return true;
    }
    // A listener that ended by itself leaves its thread to be joined.
    if (serverThread_.joinable()) {
        serverThread_.join();
    }
    LogToHost("Starting HttpServer...\n");
    if (!createServer("Failed to create HTTP server\n")) {
        return false;
    }

    const std::int32_t first = port_;
    const std::int32_t last = first > INT32_MAX - 10 ? INT32_MAX : first + 10;
    bool bound = false;
    for (std::int32_t p = first;; ++p) {
        LogToHost("Trying to bind to port %d...\n", p);
        port_ = p;
        setPhase(LoopPhase::Binding);
        try {
            serverThread_ = std::thread(&HttpServer::ServerLoop, this);
        } catch (const std::exception& e) {
            LogToHost("HttpServer could not start its thread: %s\n", e.what());
            setPhase(LoopPhase::Idle);
            return false;
        }
        std::this_thread::sleep_for(kBindWait);
        {
            // A bind slower than the wait is waited for, so the thread is never
            // joined while it goes on to listen, and never left listening behind
            // a failed start.
            std::unique_lock lock(loopMutex_);
            loopCv_.wait(lock, [this] { return loopPhase_ != LoopPhase::Binding; });
        }
        if (running_) {
            LogToHost("Successfully bound to port %d\n", port_);
            bound = true;
            break;
        }
        if (serverThread_.joinable()) {
            serverThread_.join();
        }
        // A server object whose bind failed is never used again.
        if (!createServer("Failed to recreate HTTP server\n")) {
            return false;
        }
        if (p == last) {
            break;
        }
    }

    if (bound) {
        LogToHost("HttpServer started successfully on port %d\n", port_);
        return true;
    }
    LogToHost("HttpServer failed to start - no available ports in range %d-%d\n", first, last);
    return false;
}

void HttpServer::ServerLoop() {
    LogToHost("HttpServer thread starting on %s:%d\n", host_.c_str(), port_);
    // Port 0 would let the system pick any port; nothing outside 1..65535 is a
    // port this search may report.
    const bool usablePort = port_ >= 1 && port_ <= 65535;
    if (!usablePort || !server_->bind_to_port(host_, port_, 0)) {
        LogToHost("HttpServer failed to bind to %s:%d (port may be in use)\n", host_.c_str(),
                  port_);
        running_ = false;
        setPhase(LoopPhase::Exited);
        return;
    }
    running_ = true;
    setPhase(LoopPhase::Listening);
    if (beforeListen_) {
        beforeListen_();
    }
    if (server_->listen_after_bind()) {
        LogToHost("HttpServer thread exiting\n");
    } else {
        LogToHost("HttpServer listen failed on %s:%d\n", host_.c_str(), port_);
    }
    running_ = false;
    setPhase(LoopPhase::Exited);
}

void HttpServer::stopListener() {
    // The library drops a stop request that arrives before its listener has
    // started, so the request is sent once the library reports it is running,
    // and the wait lasts until the listener has returned.
    bool stopSent = false;
    bool waitReported = false;
    std::unique_lock lock(loopMutex_);
    while (loopPhase_ != LoopPhase::Exited && loopPhase_ != LoopPhase::Idle) {
        if (!stopSent && server_->is_running()) {
            lock.unlock();
            server_->stop();
            stopSent = true;
            lock.lock();
            continue;
        }
        if (!waitReported && stopWaiting_) {
            waitReported = true;
            lock.unlock();
            stopWaiting_();
            lock.lock();
            continue;
        }
        loopCv_.wait_for(lock, kStopPoll);
    }
}

void HttpServer::Stop() {
    if (running_) {
        LogToHost("Stopping HttpServer...\n");
        running_ = false;
        if (server_) {
            stopListener();
        }
        if (serverThread_.joinable()) {
            serverThread_.join();
        }
        server_.reset();
        LogToHost("HttpServer stopped\n");
        return;
    }
    if (serverThread_.joinable()) {
        serverThread_.join();
    }
    server_.reset();
}

std::optional<HttpServer::Reply> HttpServer::refuseForeignCaller(
    const httplib::Request& req) const {
    // Any web page in the user's browser can send requests to these fixed
    // loopback ports. Browsers mark such requests with an Origin header, and a
    // page that rebinds its own host name to 127.0.0.1 still names that host in
    // the Host header. The local client application sends neither. Any Origin
    // the library passes on is refused, whatever its value; a header line with
    // an empty value the library drops while parsing, so it never gets here
    // (browsers always send a value, "null" at the least).
    if (req.has_header("Origin")) {
        return Reply{403, kForeignOriginBody};
    }
    if (req.get_header_value_count("Host") != 1) {
        return Reply{403, kForeignHostBody};
    }
    const std::string host = lowercase(req.get_header_value("Host"));
    const std::string port = ":" + std::to_string(port_);
    if (host != "127.0.0.1" + port && host != "localhost" + port) {
        return Reply{403, kForeignHostBody};
    }
    return std::nullopt;
}

template <typename Handler>
void HttpServer::serveWithBody(const char* route, const httplib::Request& req,
                               httplib::Response& res, const httplib::ContentReader& reader,
                               Handler&& handler) {
    std::string body;
    bool failed = false;
    try {
        if (!readBody(req, reader, body)) {
            // Refused while reading; the error handler writes the body.
            if (res.status < 400) {
                res.status = 400;
            }
            return;
        }
    } catch (const std::exception& e) {
        LogToHost("HttpServer: %s failed: %s\n", route, e.what());
        failed = true;
    } catch (...) {
        LogToHost("HttpServer: %s failed: unknown exception\n", route);
        failed = true;
    }
    if (failed) {
        res.status = 500;
        try {
            res.set_content(kInternalErrorBody, kJson);
        } catch (...) {
        }
        return;
    }
    serve(route, req, res, [&] { return handler(body); });
}

template <typename Handler>
void HttpServer::serve(const char* route, const httplib::Request& req, httplib::Response& res,
                       Handler&& handler) {
    Reply reply;
    try {
        if (auto refusal = refuseForeignCaller(req)) {
            reply = std::move(*refusal);
        } else {
            reply = handler();
        }
    } catch (const std::exception& e) {
        LogToHost("HttpServer: %s failed: %s\n", route, e.what());
        reply = Reply{500, kInternalErrorBody};
    } catch (...) {
        LogToHost("HttpServer: %s failed: unknown exception\n", route);
        reply = Reply{500, kInternalErrorBody};
    }
    try {
        res.status = reply.status;
        res.set_content(reply.body, reply.contentType);
    } catch (...) {
        res.status = 500;
    }
}

void HttpServer::SetupRoutes() {
    using httplib::ContentReader;
    using httplib::Request;
    using httplib::Response;
    httplib::Server& s = *server_;

    s.Get("/health", [this](const Request& req, Response& res) {
        serve("GET /health", req, res, [this] { return handleHealth(); });
    });
    s.Get("/port", [this](const Request& req, Response& res) {
        serve("GET /port", req, res, [this] { return handlePort(); });
    });
    s.Get("/status", [this](const Request& req, Response& res) {
        serve("GET /status", req, res, [] { return Reply{200, kStatusBody}; });
    });
    s.Get("/state", [this](const Request& req, Response& res) {
        serve("GET /state", req, res, [this] { return handleState(); });
    });
    s.Get("/settings", [this](const Request& req, Response& res) {
        serve("GET /settings", req, res, [this] { return handleGetSettings(); });
    });
    s.Get("/devices", [this](const Request& req, Response& res) {
        serve("GET /devices", req, res, [this] { return handleDevices(); });
    });
    s.Get("/telemetry/level", [this](const Request& req, Response& res) {
        serve("GET /telemetry/level", req, res, [this] { return handleLevel(); });
    });
    // The routes that take a body read it themselves, so that a request
    // without one is answered at once.
    s.Put("/settings", [this](const Request& req, Response& res, const ContentReader& reader) {
        serveWithBody("PUT /settings", req, res, reader,
                      [this](const std::string& body) { return handlePutSettings(body); });
    });
    s.Post("/state/clear-error",
           [this](const Request& req, Response& res, const ContentReader& reader) {
               serveWithBody("POST /state/clear-error", req, res, reader,
                             [this](const std::string&) { return handleClearError(); });
           });
    s.Post("/training/start",
           [this](const Request& req, Response& res, const ContentReader& reader) {
               serveWithBody("POST /training/start", req, res, reader,
                             [this](const std::string& body) { return handleTrainingStart(body); });
           });
    s.Get("/training/progress", [this](const Request& req, Response& res) {
        serve("GET /training/progress", req, res, [this] { return handleTrainingProgress(); });
    });
    s.Post("/training/finalize", [this](const Request& req, Response& res,
                                        const ContentReader& reader) {
        serveWithBody("POST /training/finalize", req, res, reader,
                      [this](const std::string& body) { return handleTrainingFinalize(body); });
    });
    s.Post(
        "/training/cancel", [this](const Request& req, Response& res, const ContentReader& reader) {
            serveWithBody("POST /training/cancel", req, res, reader,
                          [this](const std::string& body) { return handleTrainingCancel(body); });
        });
    s.Post("/training/recompute", [this](const Request& req, Response& res,
                                         const ContentReader& reader) {
        serveWithBody("POST /training/recompute", req, res, reader,
                      [this](const std::string& body) { return handleTrainingRecompute(body); });
    });
}

HttpServer::Reply HttpServer::handleHealth() {
    Json body;
    body["driver_audio_enabled"] = driverAudioEnabledGetter_ ? driverAudioEnabledGetter_() : false;
    body["driver_detection_active"] =
        driverDetectionActiveGetter_ ? driverDetectionActiveGetter_() : false;
    body["driver_training_active"] =
        driverTrainingActiveGetter_ ? driverTrainingActiveGetter_() : false;
    body["driver_version"] = driverVersionGetter_ ? driverVersionGetter_() : std::string();
    body["status"] = "healthy";
    return Reply{200, body.dump()};
}

HttpServer::Reply HttpServer::handlePort() {
    return Reply{200, std::to_string(port_), "text/plain"};
}

HttpServer::Reply HttpServer::handleState() {
    std::shared_ptr<const DriverState> state;
    if (stateGetter_) {
        state = stateGetter_();
    }
    Json body;
    body["driver_loaded"] = true;
    body["steamvr_running"] = true;
    if (state) {
        body["audio_device_id"] = state->audio_device_id;
        body["audio_device_state"] = state->audio_device_state;
        body["detection_state"] = state->detection_state;
        body["last_error"] = state->last_error ? Json(*state->last_error) : Json(nullptr);
        body["last_trigger_at"] =
            state->last_trigger_at ? Json(utcText(*state->last_trigger_at)) : Json(nullptr);
    } else {
        body["audio_device_id"] = "";
        body["audio_device_state"] = "ok";
        body["detection_state"] = "idle";
        body["last_error"] = nullptr;
        body["last_trigger_at"] = nullptr;
    }
    return Reply{200, body.dump()};
}

HttpServer::Reply HttpServer::handleGetSettings() {
    if (!configGetter_) {
        return Reply{503, kSettingsUnavailableBody};
    }
    const std::shared_ptr<const core::AppConfig> config = configGetter_();
    if (!config) {
        return Reply{503, kSnapshotNullBody};
    }
    const Json body = *config;
    return Reply{200, body.dump()};
}

HttpServer::Reply HttpServer::handleDevices() {
    std::vector<DeviceInfo> devices;
    {
        std::lock_guard lock(devicesMutex_);
        const auto now = devicesClock_();
        if (!devicesCacheValid_ || now - devicesCachedAt_ >= kDeviceCacheLifetime) {
            // A lister that throws leaves the cache as it was.
            std::vector<DeviceInfo> fresh;
            if (deviceLister_) {
                fresh = deviceLister_();
            }
            devicesCache_ = std::move(fresh);
            devicesCachedAt_ = now;
            devicesCacheValid_ = true;
        }
        devices = devicesCache_;
    }
    Json list = Json::array();
    for (const DeviceInfo& device : devices) {
        list.push_back(
            Json{{"id", device.id}, {"isDefault", device.isDefault}, {"name", device.name}});
    }
    const Json body{{"devices", std::move(list)}};
    return Reply{200, body.dump()};
}

HttpServer::Reply HttpServer::handleLevel() {
    const float rms = rmsGetter_ ? rmsGetter_() : 0.0f;
    float dbfs = -60.0f;
    // A NaN level fails this test and stays at the floor.
    if (rms > 0.0f) {
        const float level = 20.0f * std::log10(rms);
        dbfs = level > -60.0f ? level : -60.0f;
    }
    const Json body{{"dbfs", widen(dbfs)}, {"rms_normalized", widen(rms)}};
    return Reply{200, body.dump()};
}

HttpServer::Reply HttpServer::handlePutSettings(const std::string& text) {
    Json document;
    try {
        document = Json::parse(text);
    } catch (const Json::exception&) {
        return Reply{400, kMalformedBody};
    }
    if (!document.is_object()) {
        return Reply{400, kNotObjectBody};
    }
    // A PUT replaces the whole configuration: what the body leaves out takes
    // its default, not its current value.
    core::AppConfig candidate;
    try {
        // A known key holding what its member cannot take is refused: left
        // out, it would save that member's default in place of the user's.
        const auto refused = core::applyJsonChecked(document, candidate);
        if (!refused.empty()) {
            return Reply{400, validationBody(refused.front()).dump()};
        }
    } catch (const Json::exception& e) {
        const Json body{{"field", "(structural)"},
                        {"reason", std::string("from_json failed: ") + e.what()}};
        return Reply{400, body.dump()};
    }
    if (const auto error = core::validateSettings(candidate)) {
        return Reply{400, validationBody(*error).dump()};
    }
    if (!configMutator_) {
        return Reply{503, kMutatorUnavailableBody};
    }
    if (!configMutator_(candidate)) {
        return Reply{500, kPersistFailedBody};
    }
    return Reply{200, kOkBody};
}

HttpServer::Reply HttpServer::handleClearError() {
    if (errorClearer_) {
        errorClearer_();
    }
    return Reply{200, kOkBody};
}

namespace {

// Parses a request body as exactly one JSON document (no comments, nothing
// after the value). Empty when it is not one.
std::optional<Json> parseBody(const std::string& text) {
    try {
        return Json::parse(text);
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

}  // namespace

// The shared tail of the four training routes that take a body: a missing
// callback is answered 503; otherwise the callback's status is sent as it is,
// with its body, or with the route's default body when that is empty.
template <typename Callback, typename... Args>
HttpServer::Reply HttpServer::trainingReply(const Callback& callback, const char* defaultBody,
                                            Args&&... args) {
    if (!callback) {
        return {503, kTrainingUnavailableBody};
    }
    HttpResult result = callback(std::forward<Args>(args)...);
    return {result.status, result.body.empty() ? std::string(defaultBody) : std::move(result.body)};
}

HttpServer::Reply HttpServer::handleTrainingStart(const std::string& body) {
    if (const auto error = core::validateEmptyBody(body)) {
        return Reply{400, validationBody(*error).dump()};
    }
    return trainingReply(trainingStart_, kOkBody);
}

HttpServer::Reply HttpServer::handleTrainingCancel(const std::string& body) {
    if (const auto error = core::validateEmptyBody(body)) {
        return Reply{400, validationBody(*error).dump()};
    }
    return trainingReply(trainingCancel_, kCancelledBody);
}

HttpServer::Reply HttpServer::handleTrainingFinalize(const std::string& body) {
    const std::optional<Json> document = parseBody(body);
    if (!document) {
        return Reply{400, kMalformedBody};
    }
    FinalizePayload payload;
    if (const auto error = core::validateFinalizeBody(*document, payload)) {
        return Reply{400, validationBody(*error).dump()};
    }
    return trainingReply(trainingFinalize_, kOkBody, payload);
}

HttpServer::Reply HttpServer::handleTrainingRecompute(const std::string& body) {
    const std::optional<Json> document = parseBody(body);
    if (!document) {
        return Reply{400, kMalformedBody};
    }
    float sensitivity = 0.0f;
    if (const auto error = core::validateSensitivityBody(*document, sensitivity)) {
        return Reply{400, validationBody(*error).dump()};
    }
    return trainingReply(trainingRecompute_, kOkBody, sensitivity);
}

HttpServer::Reply HttpServer::handleTrainingProgress() {
    Json body;
    if (!trainingProgressGetter_) {
        body["last_error"] = nullptr;
        body["samples_collected"] = 0;
        body["state"] = "idle";
        body["target"] = 100;
        body["thresholds_preview"] = nullptr;
        return Reply{200, body.dump()};
    }
    const TrainingProgressView view = trainingProgressGetter_();
    body["last_error"] = view.last_error ? Json(*view.last_error) : Json(nullptr);
    body["samples_collected"] = view.samples_collected;
    body["state"] = view.state;
    body["target"] = view.target;
    if (view.thresholds_preview) {
        const ThresholdsPreview& preview = *view.thresholds_preview;
        const SpectralProfileSummary& summary = preview.spectral_profile_summary;
        body["thresholds_preview"] = Json{
            {"energy_threshold", widen(preview.energy_threshold)},
            {"sensitivity", widen(preview.sensitivity)},
            {"spectral_profile_summary", Json{{"mean", widen(summary.mean)},
                                              {"size", summary.size},
                                              {"stddev", widen(summary.stddev)}}},
        };
    } else {
        body["thresholds_preview"] = nullptr;
    }
    return Reply{200, body.dump()};
}

}  // namespace tavrel::driver
