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
#include "detection/fft_noise_detector.h"
#include "driver/audio_ring.h"
#include "driver/detection_runner.h"
#include "driver/tap_command_queue.h"
#include "host/substitute_host.h"

namespace {

using namespace std::chrono_literals;
using tavrel::driver::AudioRing;
using tavrel::driver::DetectionConfig;
using tavrel::driver::DetectionRunner;
using tavrel::driver::kBlockSamples;
using tavrel::driver::TapCommandQueue;
using Clock = std::chrono::steady_clock;

std::array<float, kBlockSamples> noiseBlock(std::uint32_t& seed) {
    std::array<float, kBlockSamples> b{};
    for (float& x : b) {
        seed = seed * 1664525u + 1013904223u;
        x = 0.5f * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
    }
    return b;
}

class SilentLogger : public tavrel::common::ILogger {
  public:
    void log(tavrel::common::LogLevel, std::string_view) override {}
    void setLevel(tavrel::common::LogLevel) override {}
    tavrel::common::LogLevel getLevel() const override { return tavrel::common::LogLevel::Fatal; }
};

// A per-user folder with a noise-trained profile, so the detector runs its
// full scoring path; the host swallows the driver log.
class Environment {
  public:
    Environment() {
        root_ =
            std::filesystem::temp_directory_path() / ("tavrel-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(root_ / "Tavrel");
        ::setenv("APPDATA", root_.c_str(), 1);
        auto d = tavrel::detection::createFFTDetector(48000, tavrel::driver::kDetectionFftSize);
        std::uint32_t seed = 7;
        d->startTraining();
        for (int i = 0; i < 20; ++i) {
            const auto b = noiseBlock(seed);
            d->addTrainingSample(b.data(), b.size());
        }
        d->finishTraining();
        d->saveTrainingData(root_ / "Tavrel" / "training_data.bin");
        tavrel::common::setGlobalLogger(std::make_shared<SilentLogger>());
        vr::InitServerDriverContext(&host_);
    }
    ~Environment() {
        vr::CleanupDriverContext();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

  private:
    std::filesystem::path root_;
    tavrel::host::SubstituteHost host_;
};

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

// Threshold 0 makes every block count: Idle -> Detecting on one block, the
// next one triggers, two more run Triggered -> Cooldown -> Idle. Only the
// triggering block is timed, from its push to the command in the queue.
void BM_WakeToTapCommand(benchmark::State& state) {
    Environment env;
    auto ring = std::make_unique<AudioRing>();
    TapCommandQueue queue;
    DetectionConfig cfg;
    cfg.threshold = 0.0f;
    cfg.minDurationMs = 1;
    cfg.cooldownMs = 1;
    DetectionRunner runner(ring.get(), &queue, 48000, cfg, nullptr, nullptr);
    if (!runner.Start()) {
        state.SkipWithError("runner did not start");
        return;
    }
    std::uint32_t seed = 11;
    const auto block = noiseBlock(seed);
    auto deliver = [&] {
        ring->tryPush(block.data(), block.size());
        runner.NotifyAudio();
    };
    std::vector<double> latenciesUs;
    for (auto _ : state) {
        deliver();
        waitDrained(*ring);
        // Let the pass that took the block finish before the timed push, as
        // between live packets 10 ms apart.
        std::this_thread::sleep_for(2ms);
        const auto t0 = Clock::now();
        deliver();
        while (!queue.tryPop()) {
        }
        const auto t1 = Clock::now();
        const double us = std::chrono::duration<double, std::micro>(t1 - t0).count();
        latenciesUs.push_back(us);
        state.SetIterationTime(us / 1e6);
        deliver();
        waitDrained(*ring);
        std::this_thread::sleep_for(2ms);
        deliver();
        waitDrained(*ring);
        std::this_thread::sleep_for(2ms);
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
    DetectionConfig cfg;  // the driver's defaults: noise triggers now and then
    DetectionRunner runner(ring.get(), &queue, 48000, cfg, nullptr, nullptr);
    if (!runner.Start()) {
        state.SkipWithError("runner did not start");
        return;
    }
    std::uint32_t seed = 3;
    std::vector<std::array<float, kBlockSamples>> blocks;
    for (int i = 0; i < 100; ++i) {
        blocks.push_back(noiseBlock(seed));
    }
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
