// Throughput of the HTTP control server on loopback, side by side with a bare
// cpp-httplib server answering a fixed body, and how long Stop blocks when a
// client holds an idle keep-alive connection.
//
//   build/bench/http_server_bench --benchmark_counters_tabular=true
#include "driver/http_server.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "host/substitute_host.h"

namespace {

using tavrel::driver::DriverState;
using tavrel::driver::HttpServer;

// First port of eleven consecutive free loopback ports (tested by binding them).
int freePortBlock() {
    std::mt19937 rng(std::random_device{}());
    // Bases are 20000 plus a multiple of 11, up to 20000 + 1089 × 11 = 31979, so a whole block
    // ends below 32000.
    std::uniform_int_distribution<int> pick(0, (32000 - 20000) / 11 - 1);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int base = 20000 + pick(rng) * 11;
        std::vector<int> fds;
        for (int i = 0; i < 11; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<std::uint16_t>(base + i));
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // The first port that will not bind ends this block; the sockets bound so far are
            // closed below either way.
            if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                ::close(fd);
                break;
            }
            fds.push_back(fd);
        }
        const bool all = fds.size() == 11;
        for (int fd : fds) {
            ::close(fd);
        }
        if (all) {
            return base;
        }
    }
    // Escapes from the Servers constructor when all 200 random blocks fail.
    throw std::runtime_error("no free port block");
}

std::unique_ptr<HttpServer> makeServer(int port) {
    // Captured by the state getter, so every /state request answers the same default-built
    // DriverState.
    auto state = std::make_shared<const DriverState>();
    return std::make_unique<HttpServer>(
        port, "127.0.0.1",
        HttpServer::Callbacks{
            .driverDetectionActiveGetter = [] { return true; },
            .stateGetter = [state] { return state; },
            .rmsGetter = [] { return 0.25f; },
            .driverTrainingActiveGetter = [] { return false; },
            .driverAudioEnabledGetter = [] { return true; },
            .driverVersionGetter = [] { return std::string("bench"); },
        });
}

struct Servers {
    Servers() {
        // The driver context is set up before the control server exists; the destructor cleans it
        // up only after every server has stopped.
        vr::InitServerDriverContext(&host);
        control = makeServer(freePortBlock());
        if (!control->Start()) {
            throw std::runtime_error("control server did not start");
        }
        // The control server switches Nagle's algorithm off (without that every
        // answer waits for the client's delayed ACK); the bare server is measured
        // both ways.
        barePort = startBare(bare, bareThread, false);
        bareNoDelayPort = startBare(bareNoDelay, bareNoDelayThread, true);
    }
    ~Servers() {
        control.reset();
        bare.stop();
        bareThread.join();
        bareNoDelay.stop();
        bareNoDelayThread.join();
        vr::CleanupDriverContext();
    }
    static int startBare(httplib::Server& server, std::thread& thread, bool noDelay) {
        server.set_tcp_nodelay(noDelay);
        server.Get("/health", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"status":"healthy"})", "application/json");
        });
        // The port is picked by the OS. The spin below returns only once the listening loop runs,
        // so stop() in the destructor finds a running server.
        const int port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([&server] { server.listen_after_bind(); });
        while (!server.is_running()) {
            std::this_thread::yield();
        }
        return port;
    }
    tavrel::host::SubstituteHost host;
    std::unique_ptr<HttpServer> control;
    httplib::Server bare;
    int barePort = 0;
    std::thread bareThread;
    httplib::Server bareNoDelay;
    int bareNoDelayPort = 0;
    std::thread bareNoDelayThread;
};

Servers& servers() {
    // Built by the first benchmark that asks for it and shared by every benchmark and thread; a
    // function-local static is initialised once, even when 8 threads arrive together.
    static Servers s;
    return s;
}

void requestLoop(benchmark::State& state, int port, const char* path) {
    // One client per benchmark thread, with keep-alive, so later requests reuse one connection and
    // the loop times request handling rather than connection setup.
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(true);
    std::int64_t failures = 0;
    for (auto _ : state) {
        auto result = client.Get(path);
        // Transport errors (an empty result) and non-200 answers are counted rather than stopping
        // the run.
        if (!result || result->status != 200) {
            ++failures;
        }
        benchmark::DoNotOptimize(result);
    }
    // Turns the iteration count into requests per second in the report.
    state.SetItemsProcessed(state.iterations());
    state.counters["failures"] = static_cast<double>(failures);
}

void BM_ControlHealth(benchmark::State& state) {
    requestLoop(state, servers().control->GetPort(), "/health");
}
void BM_ControlState(benchmark::State& state) {
    requestLoop(state, servers().control->GetPort(), "/state");
}
void BM_BareFixedBody(benchmark::State& state) {
    requestLoop(state, servers().barePort, "/health");
}
void BM_BareFixedBodyNoDelay(benchmark::State& state) {
    requestLoop(state, servers().bareNoDelayPort, "/health");
}
// Each runs with 1 and with 8 client threads. Real time is used because the work happens on the
// server's threads, not in the timed thread's CPU.
BENCHMARK(BM_ControlHealth)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_ControlState)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_BareFixedBody)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_BareFixedBodyNoDelay)->Threads(1)->Threads(8)->UseRealTime();

// Time Stop blocks the driver thread: with no client, and with a client that
// keeps an idle keep-alive connection open.
void BM_Stop(benchmark::State& state) {
    servers();  // driver context for the host log
    // Arg 0 stops a server with no client; arg 1 stops one with an idle keep-alive client.
    const bool idleClient = state.range(0) != 0;
    for (auto _ : state) {
        // Making and starting the server and opening the client stay outside the timing; only Stop
        // is measured.
        state.PauseTiming();
        auto server = makeServer(freePortBlock());
        if (!server->Start()) {
            state.SkipWithError("server did not start");
            break;
        }
        std::unique_ptr<httplib::Client> client;
        if (idleClient) {
            client = std::make_unique<httplib::Client>("127.0.0.1", server->GetPort());
            client->set_keep_alive(true);
            // One request opens the connection; the client then sits idle, holding it open while
            // Stop runs.
            client->Get("/status");
        }
        state.ResumeTiming();
        server->Stop();
        state.PauseTiming();
        // The server is torn down before its client, both untimed.
        server.reset();
        client.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Stop)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
