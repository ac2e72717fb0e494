// The driver's local HTTP control server: a listener on the first free port of
// eleven consecutive ones, and the route table through which a local client
// application reads and changes the driver's state. It holds no driver logic:
// every answer comes from one of its callbacks, its device-list cache or a fixed
// body.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "driver/http_types.h"

namespace httplib {
class Server;
class ContentReader;
struct Request;
struct Response;
}  // namespace httplib

namespace tavrel::driver {

class HttpServer {
  public:
    // The fifteen callbacks through which the server reaches the driver, in the
    // order the server stores them; fill it by name. Any may be left empty: its
    // route then answers a default (the braces let a caller name only some).
    struct Callbacks {
        FlagGetter driverDetectionActiveGetter{};
        ConfigGetter configGetter{};
        ConfigMutator configMutator{};
        StateGetter stateGetter{};
        ErrorClearer errorClearer{};
        RmsGetter rmsGetter{};
        DeviceLister deviceLister{};
        TrainingStart trainingStart{};
        TrainingProgressGetter trainingProgressGetter{};
        TrainingFinalize trainingFinalize{};
        TrainingCancel trainingCancel{};
        TrainingRecompute trainingRecompute{};
        FlagGetter driverTrainingActiveGetter{};
        FlagGetter driverAudioEnabledGetter{};
        VersionGetter driverVersionGetter{};
    };

    // Stores the arguments (each callback moved into its member) and logs the
    // creation; creates no server object and no thread.
    HttpServer(std::int32_t port, std::string host, Callbacks callbacks);
    // Stops first.
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;
    HttpServer(HttpServer&&) = delete;
    HttpServer& operator=(HttpServer&&) = delete;

    // Tries the constructor's port and the ten after it, in order, 200 ms each.
    // True when listening (or already listening); false when no port bound or a
    // server object could not be created. Driver thread only.
    bool Start();
    // Stops the listener and releases the server. Returns only once the
    // listener has finished the requests in progress, so no handler and no
    // callback runs after it returns. Any number of calls, also before Start.
    void Stop();
    // The bound port after a successful Start; the last port tried after a
    // failed one; the constructor's port before Start.
    std::int32_t GetPort() const { return port_; }

  private:
    friend class HttpServerTestPeer;  // the seams below

    // Where the current server thread is in its life.
    enum class LoopPhase { Idle, Binding, Listening, Exited };
    // What a route handler answers.
    struct Reply {
        int status = 200;
        std::string body;
        const char* contentType = "application/json";
    };

    void SetupRoutes();
    void ServerLoop();
    bool createServer(const char* failureText);
    void setPhase(LoopPhase phase);
    void stopListener();

    // Runs one route: refuses callers that are not a local client, keeps every
    // exception inside, and writes the reply.
    template <typename Handler>
    void serve(const char* route, const httplib::Request& req, httplib::Response& res,
               Handler&& handler);
    // The same for a route that takes a body: reads it first (or answers the
    // library's refusal of it), then serves the handler with it.
    template <typename Handler>
    void serveWithBody(const char* route, const httplib::Request& req, httplib::Response& res,
                       const httplib::ContentReader& reader, Handler&& handler);
    std::optional<Reply> refuseForeignCaller(const httplib::Request& req) const;

    Reply handleHealth();
    Reply handlePort();
    Reply handleState();
    Reply handleGetSettings();
    Reply handleDevices();
    Reply handleLevel();
    Reply handlePutSettings(const std::string& text);
    Reply handleClearError();
    Reply handleTrainingStart(const std::string& body);
    Reply handleTrainingProgress();
    Reply handleTrainingFinalize(const std::string& body);
    Reply handleTrainingCancel(const std::string& body);
    Reply handleTrainingRecompute(const std::string& body);
    // The shared tail of the four training routes that take a body.
    template <typename Callback, typename... Args>
    static Reply trainingReply(const Callback& callback, const char* defaultBody, Args&&... args);

    std::int32_t port_;
    std::string host_;
    std::unique_ptr<httplib::Server> server_;
    std::thread serverThread_;
    std::atomic<bool> running_{false};
    // Lets Start learn the outcome of a bind that takes longer than its wait,
    // and Stop learn that the listener has returned.
    std::mutex loopMutex_;
    std::condition_variable loopCv_;
    LoopPhase loopPhase_ = LoopPhase::Idle;
    // Test seams, empty in the driver: the server thread calls beforeListen_
    // between its bind and its listener; Stop calls stopWaiting_ once, when it
    // first waits for the listener (to start, or to return).
    std::function<void()> beforeListen_;
    std::function<void()> stopWaiting_;

    FlagGetter driverDetectionActiveGetter_;
    ConfigGetter configGetter_;
    ConfigMutator configMutator_;
    StateGetter stateGetter_;
    ErrorClearer errorClearer_;
    RmsGetter rmsGetter_;
    DeviceLister deviceLister_;

    std::mutex devicesMutex_;
    std::chrono::steady_clock::time_point devicesCachedAt_{};
    std::vector<DeviceInfo> devicesCache_;
    bool devicesCacheValid_ = false;
    // The device cache's clock; a test drives its own.
    std::function<std::chrono::steady_clock::time_point()> devicesClock_ = [] {
        return std::chrono::steady_clock::now();
    };

    TrainingStart trainingStart_;
    TrainingProgressGetter trainingProgressGetter_;
    TrainingFinalize trainingFinalize_;
    TrainingCancel trainingCancel_;
    TrainingRecompute trainingRecompute_;
    FlagGetter driverTrainingActiveGetter_;
    FlagGetter driverAudioEnabledGetter_;
    VersionGetter driverVersionGetter_;
};

}  // namespace tavrel::driver
