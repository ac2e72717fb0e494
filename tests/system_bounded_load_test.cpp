// Bounded load on the control server in front of a running driver: many
// loopback clients at once, every route, a live simulated microphone, a fixed
// time. Every request must be answered with a status its route can give and
// a JSON body, and the process must not grow while it serves.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/app_config.h"
#include "driver/device_provider.h"
#include "driver/training_session.h"
#include "host/provider_access.h"
#include "host/substitute_host.h"
#include "tavrel/simulated_audio.h"
#include "tests/support/log_capture.h"
#include "tests/support/taps.h"
#include "tests/support/test_env.h"
#include "tests/support/http_library_tsan.h"
#include "tests/support/sanitizers.h"
#include "tests/support/provider_fixture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace sa = tavrel::platform::testing::audio;

constexpr const wchar_t* kMic = L"{0.0.1.00000000}.{load-mic}";
constexpr int kClients = 10;
constexpr std::uint32_t kSeed = 0x10ad10ad;

#if defined(TAVREL_TEST_TSAN)
constexpr auto kLoadTime = 2s;
#elif defined(TAVREL_TEST_ASAN)
constexpr auto kLoadTime = 3s;
#else
constexpr auto kLoadTime = 4s;
#endif
constexpr auto kWarmUp = 500ms;

#if defined(TAVREL_TEST_ASAN)
// AddressSanitizer keeps up to 256 MiB of freed memory in quarantine, so the
// resident size says nothing here; LeakSanitizer checks this process for
// leaks at its exit instead. The figures are still reported.
constexpr long kRssGrowthLimitKiB = 0;
#elif defined(TAVREL_TEST_TSAN)
// ThreadSanitizer's shadow and history grow with the memory touched.
constexpr long kRssGrowthLimitKiB = 256L * 1024;
#else
// Far above what caches and allocator pools settle at, far below what a
// per-request leak over tens of thousands of requests adds up to.
constexpr long kRssGrowthLimitKiB = 24L * 1024;
#endif

long residentKiB() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

std::unique_ptr<httplib::Client> makeClient(int port) {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port);
    c->set_connection_timeout(5, 0);
    c->set_read_timeout(15, 0);
    c->set_write_timeout(5, 0);
    return c;
}

class BoundedLoad : public tavrel::testing::ProviderFixture {};

// What a route may answer under load from a healthy driver on a healthy disk.
struct Route {
    const char* name;
    const char* method;
    const char* path;
    std::set<int> statuses;
    // How often the background clients pick it; 0: only the training client sends it.
    int weight;
    // A 5xx the route itself specifies for a state another client brought
    // about (a finalize of a session whose compute failed, a recompute of a
    // session finalized meanwhile), allowed with this body only.
    const char* otherClientsBody = nullptr;
};

constexpr const char* kNoDetectorBody =
    R"({"error":"no_detector","reason":"trained detector unavailable"})";
constexpr const char* kRecomputeFailedBody =
    R"({"error":"recompute_failed","reason":"detector rejected new sensitivity"})";

enum RouteId {
    kHealth,
    kPort,
    kStatus,
    kState,
    kGetSettings,
    kDevices,
    kLevel,
    kProgress,
    kPutSettings,
    kPutInvalid,
    kClearError,
    kStart,
    kFinalizeKeep,
    kFinalizeConfirm,
    kCancel,
    kRecompute,
    kRouteCount
};

const Route kRoutes[kRouteCount] = {
    {"GET /health", "GET", "/health", {200}, 10},
    {"GET /port", "GET", "/port", {200}, 10},
    {"GET /status", "GET", "/status", {200}, 10},
    {"GET /state", "GET", "/state", {200}, 10},
    {"GET /settings", "GET", "/settings", {200}, 10},
    {"GET /devices", "GET", "/devices", {200}, 10},
    {"GET /telemetry/level", "GET", "/telemetry/level", {200}, 10},
    {"GET /training/progress", "GET", "/training/progress", {200}, 10},
    {"PUT /settings", "PUT", "/settings", {200}, 10},
    {"PUT /settings (invalid)", "PUT", "/settings", {400}, 3},
    {"POST /state/clear-error", "POST", "/state/clear-error", {200}, 5},
    {"POST /training/start", "POST", "/training/start", {200, 409}, 5},
    // Saves a ready session's profile, leaves a collecting one alone.
    {"POST /training/finalize (sensitivity)",
     "POST",
     "/training/finalize",
     {200, 409},
     5,
     kNoDetectorBody},
    // These two end a collecting session; left to the training client, so
    // that sessions live long enough to become ready.
    {"POST /training/finalize (confirm)",
     "POST",
     "/training/finalize",
     {200, 409},
     0,
     kNoDetectorBody},
    {"POST /training/cancel", "POST", "/training/cancel", {200}, 0},
    {"POST /training/recompute",
     "POST",
     "/training/recompute",
     {200, 409},
     5,
     kRecomputeFailedBody},
};

std::string settingsBody(std::mt19937& rng) {
    tavrel::core::AppConfig c;
    c.detection.sensitivity =
        static_cast<float>(std::uniform_int_distribution<int>(0, 64)(rng)) / 64.0f;
    c.detection.cooldownMs = std::uniform_int_distribution<int>(100, 2000)(rng);
    c.detection.minDurationMs = std::uniform_int_distribution<int>(100, 2000)(rng);
    const int ffts[] = {1024, 2048, 4096};
    c.detection.fftSize = ffts[std::uniform_int_distribution<int>(0, 2)(rng)];
    c.steamvr.customActionBinding = std::string(
        static_cast<std::size_t>(std::uniform_int_distribution<int>(0, 2000)(rng)), 'b');
    return json(c).dump();
}

// Sends requests and checks each answer; keeps its own tallies.
class LoadClient {
  public:
    LoadClient(int port, bool keepAlive, std::uint32_t seed)
        : port_(port), keepAlive_(keepAlive), rng_(seed), kept_(makeClient(port)) {}

    // The answer's body parsed, or a discarded value after a failure.
    json send(RouteId id) {
        const Route& route = kRoutes[id];
        std::unique_ptr<httplib::Client> fresh;
        httplib::Client& http = keepAlive_ ? *kept_ : *(fresh = makeClient(port_));
        const httplib::Result r = [&] {
            switch (id) {
                case kPutSettings:
                    return http.Put(route.path, settingsBody(rng_), "application/json");
                case kPutInvalid:
                    return http.Put(route.path, R"({"detection":{"sensitivity":1.5}})",
                                    "application/json");
                case kFinalizeKeep:
                    return http.Post(route.path, R"({"confirm":false,"sensitivity":0.5})",
                                     "application/json");
                case kFinalizeConfirm:
                    return http.Post(route.path, R"({"confirm":true})", "application/json");
                case kRecompute:
                    return http.Post(route.path, R"({"sensitivity":0.25})", "application/json");
                default:
                    return std::string(route.method) == "GET"
                               ? http.Get(route.path)
                               : http.Post(route.path, "", "application/json");
            }
        }();
        if (!r) {
            fail(std::string(route.name) + ": connection error " + httplib::to_string(r.error()));
            return json::value_t::discarded;
        }
        ++counts[route.name][r->status];
        const bool otherClients =
            route.otherClientsBody != nullptr && r->body == route.otherClientsBody;
        otherClientsAnswers += otherClients ? 1 : 0;
        if (route.statuses.count(r->status) == 0 && !otherClients) {
            fail(std::string(route.name) + ": status " + std::to_string(r->status) + " " + r->body);
        }
        json body = json::parse(r->body, nullptr, false);
        if (body.is_discarded()) {
            fail(std::string(route.name) + ": body is not JSON: " + r->body.substr(0, 200));
        } else if (id == kPort ? body != port_ : !body.is_object()) {
            fail(std::string(route.name) + ": unexpected body " + r->body.substr(0, 200));
        }
        return body;
    }

    RouteId pick() {
        static const std::discrete_distribution<int>::param_type weights = [] {
            std::vector<double> w;
            for (const Route& r : kRoutes) {
                w.push_back(r.weight);
            }
            return std::discrete_distribution<int>::param_type(w.begin(), w.end());
        }();
        return static_cast<RouteId>(std::discrete_distribution<int>(weights)(rng_));
    }
    std::mt19937& rng() { return rng_; }

    std::map<std::string, std::map<int, long>> counts;  // route → status → requests
    std::vector<std::string> failures;
    long otherClientsAnswers = 0;

  private:
    void fail(std::string what) {
        if (failures.size() < 20) {
            failures.push_back(std::move(what));
        }
    }

    int port_;
    bool keepAlive_;
    std::mt19937 rng_;
    std::unique_ptr<httplib::Client> kept_;
};

TEST_F(BoundedLoad, EveryRouteAnswersWhileManyClientsMixThem) {
    tavrel::testing::addDefaultMic(kMic, L"Beyond Load Mic");
    init(true, true);
    ASSERT_TRUE(host_.waitForLog("Tavrel: DetectionRunner active (sampleRate=48000)", 10s));

    std::atomic<bool> stop{false};
    // The microphone, in real time: one 10 ms packet per 10 ms of taps every
    // 200 ms over room noise, so that sessions become ready.
    std::thread feeder([&] {
        tavrel::testing::TrackBlocks taps(tavrel::testing::tapTrack(4.0f, 200.0f, {}, 50.0f));
        auto next = Clock::now();
        while (!stop.load()) {
            sa::queueSamples(kMic, taps.next());
            next += 10ms;
            std::this_thread::sleep_until(next);
        }
    });

    std::vector<std::unique_ptr<LoadClient>> clients;
    clients.reserve(kClients);
    for (int i = 0; i < kClients; ++i) {
        // Half the clients keep one connection alive, half connect anew each time.
        clients.push_back(
            std::make_unique<LoadClient>(port_, i % 2 == 0, kSeed + static_cast<std::uint32_t>(i)));
    }
    const auto started = Clock::now();
    const auto deadline = started + kLoadTime;
    std::vector<std::thread> threads;
    // Client 0 runs the training workflow the way the client application
    // does: start, follow the progress, then finalize or cancel, sometimes
    // early (a confirmed finalize of a session still collecting).
    threads.emplace_back([&, c = clients[0].get()] {
        int cycles = 0;
        while (Clock::now() < deadline) {
            c->send(kStart);
            const bool early = std::uniform_int_distribution<int>(0, 2)(c->rng()) == 0;
            const auto until = Clock::now() + (early ? 100ms : 3s);
            std::string state = "collecting";
            while (state == "collecting" && Clock::now() < until && Clock::now() < deadline) {
                const json p = c->send(kProgress);
                state = p.is_object() ? p.value("state", "") : "";
                std::this_thread::sleep_for(10ms);
            }
            c->send(++cycles % 4 == 0 ? kCancel : kFinalizeConfirm);
        }
        // However few cycles fitted in, the cancel route has been used too.
        c->send(kCancel);
    });
    for (int i = 1; i < kClients; ++i) {
        threads.emplace_back([&, c = clients[static_cast<std::size_t>(i)].get()] {
            while (Clock::now() < deadline) {
                c->send(c->pick());
            }
        });
    }
    std::this_thread::sleep_until(started + kWarmUp);
    const long rssBefore = residentKiB();
    for (auto& t : threads) {
        t.join();
    }
    const long rssAfter = residentKiB();
    stop = true;
    feeder.join();

    std::map<std::string, std::map<int, long>> counts;
    long total = 0, otherClients = 0;
    for (const auto& c : clients) {
        for (const std::string& f : c->failures) {
            ADD_FAILURE() << f;
        }
        otherClients += c->otherClientsAnswers;
        for (const auto& [route, byStatus] : c->counts) {
            for (const auto& [status, n] : byStatus) {
                counts[route][status] += n;
                total += n;
            }
        }
    }
    for (const auto& [route, byStatus] : counts) {
        std::printf("  %-40s", route.c_str());
        for (const auto& [status, n] : byStatus) {
            std::printf(" %d:%ld", status, n);
        }
        std::printf("\n");
    }
    std::printf(
        "load: %d clients, %lld ms, %ld requests (%ld 5xx the routes specify), "
        "RSS %ld KiB -> %ld KiB\n",
        kClients,
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(kLoadTime).count()),
        total, otherClients, rssBefore, rssAfter);

    EXPECT_EQ(counts.size(), std::size(kRoutes)) << "some route was never exercised";
    if (kRssGrowthLimitKiB > 0) {
        EXPECT_LT(rssAfter - rssBefore, kRssGrowthLimitKiB);
    }

    // Still serving, and the settings file holds the settings served.
    auto r = makeClient(port_)->Get("/settings");
    ASSERT_TRUE(r);
    std::ifstream file(env_.userDir() / "config.json");
    const std::string saved((std::istreambuf_iterator<char>(file)), {});
    EXPECT_EQ(json::parse(saved, nullptr, false), json::parse(r->body));
}

// A finalize whose session is cancelled while its profile is being written,
// and the finalize of the next session meanwhile: both write the same
// temporary file, so the second must wait for the first rather than have its
// temporary file renamed away underneath (or renamed in half-written).
TEST_F(BoundedLoad, FinalizesOfTwoSessionsWriteTheProfileOneAfterTheOther) {
    init(true, false);                // no microphone: the sessions are fed directly
    tavrel::testing::LogCapture log;  // after Init, which installs its own logger

    std::mutex m;
    std::condition_variable cv;
    bool firstSaveWritten = false, release = false;
    log.logger().setObserver([&](const tavrel::testing::LoggedLine& line) {
        if (line.text.rfind("Saved training data to: ", 0) != 0) {
            return;
        }
        std::unique_lock lock(m);
        if (firstSaveWritten) {
            return;
        }
        // The first session's temporary file is whole; hold its writer here,
        // before it renames the file into place.
        firstSaveWritten = true;
        cv.notify_all();
        cv.wait_for(lock, 20s, [&] { return release; });
    });
    // The logger outlives this test; its observer must not outlive the locals.
    struct ObserverReset {
        tavrel::testing::CapturingLogger& logger;
        ~ObserverReset() { logger.setObserver({}); }
    } observerReset{log.logger()};
    // Taps of a seed of their own for each session, so the two profiles differ.
    const auto feed = [&](std::uint32_t seed) {
        auto session = provider_->trainingSession();
        tavrel::testing::forEachBlock(
            tavrel::testing::tapTrack(2.0f, 300.0f, {.seed = seed}),
            [&](const float* block, std::size_t count) { session->addSamples(block, count); });
        return session;
    };
    const auto post = [&](const std::string& path, const std::string& body) {
        auto r = makeClient(port_)->Post(path, body, "application/json");
        return r ? std::make_pair(r->status, r->body) : std::make_pair(-1, std::string());
    };

    ASSERT_EQ(post("/training/start", "").first, 200);
    feed(1);
    auto first = std::async(std::launch::async,
                            [&] { return post("/training/finalize", R"({"confirm":true})"); });
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return firstSaveWritten; }));
    }
    // Meanwhile the session being written cannot be finalized a second time:
    // that finalize would write the same temporary file.
    EXPECT_EQ(post("/training/finalize", R"({"confirm":true})"),
              std::make_pair(409, std::string(R"({"error":"no_active_session",)"
                                              R"("reason":"no training session in progress"})")));
    EXPECT_EQ(post("/training/cancel", "").second, R"({"cancelled":true})");
    ASSERT_EQ(post("/training/start", "").first, 200);
    const auto second = feed(2);
    auto next = std::async(std::launch::async,
                           [&] { return post("/training/finalize", R"({"confirm":true})"); });
    // Give the second finalize every chance to run into the first one.
    next.wait_for(500ms);
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    const auto [firstStatus, firstBody] = first.get();
    const auto [nextStatus, nextBody] = next.get();
    EXPECT_EQ(firstStatus, 200) << firstBody;
    EXPECT_EQ(nextStatus, 200) << nextBody;

    // The profile written last is the one on disk, and nothing is left over.
    const std::filesystem::path expected = env_.root() / "second.bin";
    ASSERT_TRUE(second->detector()->saveTrainingData(expected));
    const auto bytes = [](const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    };
    EXPECT_EQ(bytes(env_.userDir() / "training_data.bin"), bytes(expected));
    EXPECT_FALSE(std::filesystem::exists(env_.userDir() / "training_data.bin.tmp"));
}

// Readers of the driver-state snapshot while it is replaced over and over:
// each reader's record stays whole and valid while it holds it (and, under
// ThreadSanitizer, no access to the snapshot's pointer races with a store).
TEST_F(BoundedLoad, SnapshotsStayWholeWhileReplaced) {
    init(false, false);
    std::atomic<bool> stop{false};
    std::atomic<long> reads{0};
    std::vector<std::thread> readers;
    readers.reserve(4);
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                const auto state = provider_->stateSnapshot();
                const auto config = provider_->configSnapshot();
                ASSERT_NE(state, nullptr);
                ASSERT_NE(config, nullptr);
                // Every published record carries its number twice.
                if (state->last_error) {
                    EXPECT_EQ(*state->last_error, "error " + state->audio_device_id);
                }
                reads.fetch_add(1);
            }
        });
    }
    // Let the readers get going first: on a busy machine they may start late.
    const auto started = std::chrono::steady_clock::now();
    while (reads.load() == 0 &&
           std::chrono::steady_clock::now() - started < std::chrono::seconds(30)) {
        std::this_thread::yield();
    }
    for (int n = 0; n < 20000; ++n) {
        tavrel::driver::DriverState next;
        next.audio_device_id = std::to_string(n);
        next.last_error = "error " + std::to_string(n);
        provider_->publishState(std::move(next));
    }
    stop = true;
    for (auto& t : readers) {
        t.join();
    }
    EXPECT_GT(reads.load(), 0);
}

}  // namespace
