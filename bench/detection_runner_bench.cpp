// The detection thread as the capture callback sees it: how long from the
// push (and wake) of a triggering block until its TapCommand is in the queue,
// and how much CPU the thread spends per second of audio, one block per wake
// as live 10 ms packets arrive.
#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <openvr_driver.h>

#include "common/logger.h"
#include "core/state_machine.h"
#include "detection/fft_noise_detector.h"
#include "driver/audio_ring.h"
#include "driver/detection_runner.h"
#include "driver/tap_command_queue.h"
#include "host/substitute_host.h"
#include "tests/support/tap_profile.h"
#include "tests/support/taps.h"
#include "tests/support/discarding_logger.h"
#include "tests/support/temp_folders.h"

namespace {

using namespace std::chrono_literals;
using tavrel::driver::AudioRing;
using tavrel::driver::DetectionConfig;
using tavrel::driver::DetectionRunner;
using tavrel::driver::kBlockSamples;
using tavrel::driver::TapCommandQueue;
using Clock = std::chrono::steady_clock;

// Room noise with a tap every 300 ms, as 10 ms blocks.
std::vector<std::array<float, kBlockSamples>> tapBlocks(float seconds) {
    const std::vector<float> track = tavrel::testing::tapTrack(seconds, 300.0f, {.seed = 21});
    std::vector<std::array<float, kBlockSamples>> blocks;
    tavrel::testing::forEachBlock(
        track,
        [&](const float* b, std::size_t n) {
            std::array<float, kBlockSamples> block{};
            std::copy(b, b + n, block.begin());
            blocks.push_back(block);
        },
        kBlockSamples);
    return blocks;
}

// A per-user folder with a profile trained on taps, so the detector runs its
// full scoring path; the host swallows the driver log.
class Environment {
  public:
    Environment() {
        trained_ = folders_.ok() && tavrel::testing::writeTapProfile(profile());
        tavrel::testing::discardLogs(tavrel::common::LogLevel::Fatal);
        vr::InitServerDriverContext(&host_);
    }
    ~Environment() { vr::CleanupDriverContext(); }

    std::filesystem::path profile() const { return folders_.userDir() / "training_data.bin"; }
    bool trained() const { return trained_; }

  private:
    tavrel::testing::UserFolders folders_{"tavrel-bench"};
    bool trained_ = false;
    tavrel::host::SubstituteHost host_;
};

// The blocks at which a runner fed `blocks` from its start presses: found by
// the same detector and state machine, fed the same way, so the timed block
// is known before it is pushed.
std::vector<std::size_t> pressingBlocks(
    const std::filesystem::path& profile, const DetectionConfig& cfg,
    const std::vector<std::array<float, kBlockSamples>>& blocks) {
    auto detector = tavrel::detection::createFFTDetector(48000, tavrel::driver::kDetectionFftSize);
    std::vector<std::size_t> pressing;
    if (!detector->loadTrainingData(profile)) {
        return pressing;
    }
    detector->setSensitivity(cfg.sensitivity);
    auto machine = tavrel::core::createStateMachine(tavrel::driver::stateMachineConfigFrom(cfg));
    std::size_t at = 0;
    machine->setTriggerCallback([&] { pressing.push_back(at); });
    for (; at < blocks.size(); ++at) {
        const auto result = detector->detect(blocks[at].data(), blocks[at].size());
        machine->update(result.confidence, std::chrono::milliseconds(10));
    }
    return pressing;
}

void waitDrained(const AudioRing& ring) {
    while (ring.hasData()) {
        std::this_thread::yield();
    }
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) {
        return 0.0;
    }
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
    return v[i];
}

// Room noise with taps, at the default settings but for a 1 ms cooldown so
// that every tap presses. Only the block that presses is timed, from its push
// to the command in the queue; every block before it is pushed alone and
// waited for, as live packets 10 ms apart arrive.
void BM_WakeToTapCommand(benchmark::State& state) {
    Environment env;
    if (!env.trained()) {
        state.SkipWithError("no tap profile");
        return;
    }
    auto ring = std::make_unique<AudioRing>();
    TapCommandQueue queue;
    DetectionConfig cfg;
    cfg.cooldownMs = 1;
    // A tap every 300 ms; more of them than iterations.
    const auto blocks = tapBlocks(static_cast<float>(state.max_iterations) * 0.3f + 3.0f);
    const std::vector<std::size_t> pressing = pressingBlocks(env.profile(), cfg, blocks);
    if (pressing.size() < static_cast<std::size_t>(state.max_iterations)) {
        state.SkipWithError("too few taps press");
        return;
    }
    DetectionRunner runner(ring.get(), &queue, 48000, cfg, nullptr, nullptr);
    if (!runner.Start()) {
        state.SkipWithError("runner did not start");
        return;
    }
    auto deliver = [&](std::size_t at) {
        ring->tryPush(blocks[at].data(), blocks[at].size());
        runner.NotifyAudio();
    };
    std::vector<double> latenciesUs;
    std::size_t next = 0;
    std::size_t tap = 0;
    for (auto _ : state) {
        const std::size_t press = pressing[tap++];
        for (; next < press; ++next) {
            deliver(next);
            waitDrained(*ring);
        }
        // Let the pass that took the last block finish before the timed push.
        std::this_thread::sleep_for(2ms);
        const auto t0 = Clock::now();
        deliver(next++);
        bool pressed = false;
        while (!(pressed = queue.tryPop().has_value()) && Clock::now() - t0 < 5s) {
        }
        const auto t1 = Clock::now();
        if (!pressed) {
            state.SkipWithError("the tap did not press");
            break;
        }
        const double us = std::chrono::duration<double, std::micro>(t1 - t0).count();
        latenciesUs.push_back(us);
        state.SetIterationTime(us / 1e6);
    }
    runner.Stop();
    state.counters["median_us"] = percentile(latenciesUs, 0.5);
    state.counters["p95_us"] = percentile(latenciesUs, 0.95);
    state.counters["max_us"] = percentile(latenciesUs, 1.0);
}
BENCHMARK(BM_WakeToTapCommand)->UseManualTime()->Iterations(400)->Unit(benchmark::kMicrosecond);

double cpuSeconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One second of 48 kHz audio (100 blocks of 480) per iteration, each block
// handed over alone and waited for, as live packets arrive. The detection
// thread's CPU is the process's minus this thread's (nothing else runs).
void BM_DetectionCpuPerAudioSecond(benchmark::State& state) {
    Environment env;
    auto ring = std::make_unique<AudioRing>();
    TapCommandQueue queue;
    if (!env.trained()) {
        state.SkipWithError("no tap profile");
        return;
    }
    DetectionConfig cfg;  // the driver's defaults: the taps press now and then
    DetectionRunner runner(ring.get(), &queue, 48000, cfg, nullptr, nullptr);
    if (!runner.Start()) {
        state.SkipWithError("runner did not start");
        return;
    }
    const auto blocks = tapBlocks(1.0f);
    std::this_thread::sleep_for(100ms);  // the first pass and profile load are done
    const double process0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const double self0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    std::int64_t audioSeconds = 0;
    for (auto _ : state) {
        for (const auto& b : blocks) {
            ring->tryPush(b.data(), b.size());
            runner.NotifyAudio();
            while (ring->hasData()) {
                std::this_thread::sleep_for(50us);
            }
            while (queue.tryPop()) {
            }
        }
        ++audioSeconds;
    }
    const double detection = (cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process0) -
                             (cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - self0);
    runner.Stop();
    state.counters["detection_cpu_ms_per_audio_s"] =
        1000.0 * detection / static_cast<double>(std::max<std::int64_t>(audioSeconds, 1));
}
BENCHMARK(BM_DetectionCpuPerAudioSecond)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
