// Crash durability: tavrel-host runs as a child process and is killed with
// SIGKILL at random moments while clients replace the settings or finalize
// trained profiles. Whatever moment the kill hits, config.json and
// training_data.bin must be either absent or a complete document of their
// own kind (never empty, never cut short), and the restarted driver must take
// them up as they are.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sndfile.h>

#include "core/app_config.h"
#include "detection/fft_noise_detector.h"
#include "tests/support/taps.h"
#include "tests/support/test_env.h"
#include "tests/support/http_library_tsan.h"
#include "tests/support/sanitizers.h"
#include "tests/support/host_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace fs = std::filesystem;
using tavrel::testing::HostProcess;

#if defined(TAVREL_TEST_TSAN)
// Everything, the child included, runs several times slower: fewer kills.
constexpr int kSettingsKills = 8;
constexpr int kProfileKills = 5;
#else
constexpr int kSettingsKills = 16;
constexpr int kProfileKills = 10;
#endif
constexpr int kSettingsClients = 4;
// Fixed, so that a failing sequence of kill moments can be replayed.
constexpr std::uint32_t kSeed = 0x7a11c0de;

std::optional<std::string> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string head(const std::string& text) {
    return text.substr(0, 120) + (text.size() > 120 ? "..." : "");
}

class CrashDurability : public ::testing::Test {
  protected:
    fs::path stderrFile() {
        return env_.root() / ("host-stderr-" + std::to_string(++starts_) + ".txt");
    }
    // A sanitizer report of a child would otherwise go unseen.
    void expectCleanStderr() {
        for (int i = 1; i <= starts_; ++i) {
            const fs::path file = env_.root() / ("host-stderr-" + std::to_string(i) + ".txt");
            const std::string text = readFile(file).value_or("");
            EXPECT_EQ(text.find("Sanitizer"), std::string::npos) << file << ":\n" << text;
        }
    }
    void TearDown() override { expectCleanStderr(); }

    // Starts the child in the test's port range, its standard error in a file
    // of its own.
    bool launch(HostProcess& host, const std::vector<std::string>& extraArgs) {
        std::vector<std::string> args = {"--http-port",
                                         std::to_string(tavrel::testing::testHttpPortBase())};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        return host.start(args, stderrFile());
    }
    // Starts the child and waits for its control server.
    int startHost(HostProcess& host, const std::vector<std::string>& args) {
        if (!launch(host, args)) {
            ADD_FAILURE() << "could not start " << TAVREL_HOST_EXE;
            return 0;
        }
        const std::optional<int> port = host.waitForPort(30s);
        if (!port) {
            ADD_FAILURE() << "the host did not come up; its output:\n" << host.output();
            return 0;
        }
        return *port;
    }

    static std::unique_ptr<httplib::Client> client(int port) {
        auto c = std::make_unique<httplib::Client>("127.0.0.1", port);
        c->set_connection_timeout(5, 0);
        c->set_read_timeout(10, 0);
        c->set_write_timeout(5, 0);
        return c;
    }

    tavrel::testing::TempEnv env_;
    std::mt19937 rng_{kSeed};
    int starts_ = 0;
};

// One PUT /settings: its record and when it was sent and acknowledged.
struct SettingsRequest {
    std::string fileText;  // config.json as the store writes this record
    Clock::time_point sent;
    // When the 200 arrived; otherwise the moment by which any save of it had
    // ended for certain (the reaping of the process that got it).
    std::optional<Clock::time_point> acked;
    Clock::time_point settledBy;
};

// A distinct valid record per request: the numbers and a binding text of
// varying length (so that a cut-short file could not pass for another one).
tavrel::core::AppConfig settingsFor(int client, int n) {
    tavrel::core::AppConfig c;
    c.detection.cooldownMs = 100 + (n * 7 + client) % 1900;
    c.detection.minDurationMs = 100 + (n / 1900 + client * 13) % 1900;
    c.detection.sensitivity = static_cast<float>((n + client) % 65) / 64.0f;
    c.audio.bufferSizeMs = 5 + client;
    c.steamvr.customActionBinding = "client-" + std::to_string(client) + "-request-" +
                                    std::to_string(n) + "-" +
                                    std::string(static_cast<std::size_t>((n * 37) % 3000), 'x');
    c.shownTrayNotification = (n % 2) == 1;
    return c;
}

TEST_F(CrashDurability, SettingsFileIsAlwaysOneWholeDocument) {
    const fs::path configPath = env_.userDir() / "config.json";
    std::vector<SettingsRequest> requests;  // every request of every round
    std::mutex requestsMutex;
    int acknowledged = 0;
    int killsDuringStart = 0;
    std::vector<int> nextRequest(kSettingsClients, 0);

    for (int round = 0; round < kSettingsKills; ++round) {
        HostProcess host;
        // Now and then the kill hits the start itself (the load of config.json).
        if (round % 5 == 4) {
            ASSERT_TRUE(launch(host, {}));
            std::this_thread::sleep_for(
                std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 250)(rng_)));
            host.kill();
            ++killsDuringStart;
        } else {
            const int port = startHost(host, {});
            ASSERT_GT(port, 0);

            // The restarted driver serves what the file holds.
            if (const auto text = readFile(configPath)) {
                auto r = client(port)->Get("/settings");
                ASSERT_TRUE(r) << "round " << round;
                ASSERT_EQ(r->status, 200);
                EXPECT_EQ(r->body, json::parse(*text).dump()) << "round " << round;
            }

            std::atomic<bool> killing{false};
            std::vector<std::string> errors;
            std::vector<std::thread> clients;
            clients.reserve(kSettingsClients);
            for (int c = 0; c < kSettingsClients; ++c) {
                clients.emplace_back([&, c] {
                    auto http = client(port);
                    while (!killing.load()) {
                        const tavrel::core::AppConfig cfg = settingsFor(c, nextRequest[c]++);
                        const json doc = cfg;
                        SettingsRequest req{doc.dump(4, ' ', false, json::error_handler_t::strict),
                                            Clock::now(),
                                            std::nullopt,
                                            {}};
                        std::size_t index;
                        {
                            std::lock_guard lock(requestsMutex);
                            requests.push_back(req);
                            index = requests.size() - 1;
                        }
                        auto r = http->Put("/settings", doc.dump(), "application/json");
                        const auto now = Clock::now();
                        std::lock_guard lock(requestsMutex);
                        if (r && r->status == 200) {
                            requests[index].acked = now;
                            ++acknowledged;
                        } else if (!killing.load()) {
                            errors.push_back(r ? "status " + std::to_string(r->status) + " " +
                                                     r->body
                                               : "error " + httplib::to_string(r.error()));
                            return;
                        }
                    }
                });
            }
            std::this_thread::sleep_for(
                std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 400)(rng_)));
            killing = true;
            host.kill();
            for (auto& t : clients) {
                t.join();
            }
            ASSERT_TRUE(errors.empty()) << "round " << round << ": " << errors.front();
        }

        const Clock::time_point reaped = Clock::now();
        Clock::time_point lastAckedSend{};
        for (SettingsRequest& req : requests) {
            if (!req.acked && req.settledBy == Clock::time_point{}) {
                req.settledBy = reaped;
            }
            if (req.acked) {
                req.settledBy = *req.acked;
                lastAckedSend = std::max(lastAckedSend, req.sent);
            }
        }

        const std::optional<std::string> text = readFile(configPath);
        if (!text) {
            EXPECT_EQ(acknowledged, 0) << "round " << round << ": config.json vanished";
            continue;
        }
        // Allowed: any request sent whose save may have been the last one,
        // i.e. none acknowledged was sent after it had settled.
        bool matches = false;
        for (const SettingsRequest& req : requests) {
            if (req.fileText == *text && req.settledBy >= lastAckedSend) {
                matches = true;
                break;
            }
        }
        EXPECT_TRUE(matches) << "round " << round << ": config.json (" << text->size()
                             << " bytes) is no document that could be the last saved: "
                             << head(*text);
    }

    for (const auto& entry : fs::directory_iterator(env_.userDir())) {
        EXPECT_EQ(entry.path().filename().string().rfind("config.json.corrupted.", 0),
                  std::string::npos)
            << "a restart took config.json for corrupt: " << entry.path();
    }
    std::printf("settings: %d kills (%d during start), %zu requests, %d acknowledged, seed %u\n",
                kSettingsKills, killsDuringStart, requests.size(), acknowledged, kSeed);
    EXPECT_GT(acknowledged, kSettingsKills);
}

// Taps every 120 ms over room noise as a 48 kHz mono float WAV: the
// simulated microphone the child trains on, looping (1.92 s keeps the
// spacing across the loop). Only taps make a session ready; these, a fast
// roll, do so in about a second of audio, which the kill moments below
// are spread around.
void writeTapWav(const fs::path& path) {
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    const std::vector<float> samples = tavrel::testing::tapTrack(1.92f, 120.0f, {}, 50.0f);
    ASSERT_EQ(sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size())),
              static_cast<sf_count_t>(samples.size()));
    sf_close(file);
}

TEST_F(CrashDurability, TrainedProfileIsAlwaysWhole) {
    const fs::path wav = env_.root() / "taps.wav";
    writeTapWav(wav);
    const fs::path profilePath = env_.userDir() / "training_data.bin";
    const std::vector<std::string> args = {"--mic", wav.string(),
                                           "--set", "enable_driver_audio=true",
                                           "--set", "enable_driver_detection=true"};
    int finalized = 0;
    int finalizesSent = 0;
    int killsNearFinalize = 0;

    for (int round = 0; round < kProfileKills; ++round) {
        HostProcess host;
        const int port = startHost(host, args);
        ASSERT_GT(port, 0);
        ASSERT_TRUE(host.waitForText("log Tavrel: DetectionRunner active", 30s)) << host.output();
        // The profile left by the previous round is what the restarted runner loads.
        const std::string startOutput = host.output();
        EXPECT_EQ(startOutput.find("loadTrainingData failed"), std::string::npos) << startOutput;
        if (fs::exists(profilePath)) {
            EXPECT_NE(startOutput.find("log Tavrel detection: loaded training profile from"),
                      std::string::npos)
                << "round " << round;
        }

        // Half the rounds are killed at a random moment of the train-finalize
        // cycle, the other half within a few milliseconds of a finalize.
        const bool nearFinalize = round % 2 == 1;
        std::atomic<bool> killing{false};
        std::mutex m;
        std::condition_variable cv;
        bool finalizeSent = false;
        std::vector<std::string> errors;
        std::thread trainer([&] {
            auto http = client(port);
            auto fail = [&](const std::string& what) {
                if (!killing.load()) {
                    std::lock_guard lock(m);
                    errors.push_back(what);
                }
            };
            while (!killing.load()) {
                auto r = http->Post("/training/start", "", "application/json");
                if (!r || r->status != 200) {
                    return fail(r ? "start: " + std::to_string(r->status) + " " + r->body
                                  : "start: " + httplib::to_string(r.error()));
                }
                const auto limit = Clock::now() + 30s;
                std::string state;
                while (!killing.load() && Clock::now() < limit) {
                    r = http->Get("/training/progress");
                    if (!r || r->status != 200) {
                        return fail("progress failed");
                    }
                    state = json::parse(r->body).value("state", "");
                    if (state != "collecting") {
                        break;
                    }
                    std::this_thread::sleep_for(20ms);
                }
                if (killing.load()) {
                    return;
                }
                if (state != "ready") {
                    return fail("session ended as '" + state + "' instead of ready");
                }
                {
                    std::lock_guard lock(m);
                    finalizeSent = true;
                    ++finalizesSent;
                }
                cv.notify_all();
                r = http->Post("/training/finalize", R"({"confirm":true})", "application/json");
                if (!r || r->status != 200) {
                    return fail(r ? "finalize: " + std::to_string(r->status) + " " + r->body
                                  : "finalize: " + httplib::to_string(r.error()));
                }
                std::lock_guard lock(m);
                ++finalized;
            }
        });

        if (nearFinalize) {
            std::unique_lock lock(m);
            cv.wait_for(lock, 30s, [&] { return finalizeSent || !errors.empty(); });
            lock.unlock();
            std::this_thread::sleep_for(
                std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(rng_)));
            ++killsNearFinalize;
        } else {
            std::this_thread::sleep_for(
                std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 2500)(rng_)));
        }
        killing = true;
        host.kill();
        trainer.join();
        ASSERT_TRUE(errors.empty()) << "round " << round << ": " << errors.front();

        std::error_code ec;
        if (!fs::exists(profilePath, ec)) {
            EXPECT_EQ(finalized, 0) << "round " << round << ": training_data.bin vanished";
            continue;
        }
        EXPECT_EQ(fs::file_size(profilePath), 4156u) << "round " << round;
        auto detector = tavrel::detection::createFFTDetector(48000, 2048);
        EXPECT_TRUE(detector->loadTrainingData(profilePath)) << "round " << round;
    }

    std::printf(
        "profile: %d kills (%d near a finalize), %d finalizes sent, %d acknowledged, seed %u\n",
        kProfileKills, killsNearFinalize, finalizesSent, finalized, kSeed);
    EXPECT_GT(finalized, 0);
}

}  // namespace
