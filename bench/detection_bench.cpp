// Cost of the detection engine's per-block path (10 ms blocks of 480 samples
// at 48 kHz through a 2048-point FFT) on what a microphone hears: room noise
// at -45 dBFS with a tap now and then. Also the cost of a training on 3 s of
// taps. "allocs" counts heap allocations per iteration.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <new>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/logger.h"
#include "core/state_machine.h"
#include "detection/fft_noise_detector.h"
#include "detection/kiss_fft_analyzer.h"
#include "driver/detection_runner.h"
#include "driver/device_provider.h"
#include "tests/support/taps.h"
#include "tests/support/discarding_logger.h"

namespace {

std::atomic<long long> gAllocations{0};

}  // namespace

// The replacement pair below is malloc/free on both sides; g++ cannot see
// that through inlining and warns about a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kFft = 2048;

// Drops everything, as the Info-level loggers drop the Debug lines.
void quietLogs() {
    static const bool once = [] {
        tavrel::testing::discardLogs(tavrel::common::LogLevel::Info);
        return true;
    }();
    (void)once;
}

// Room noise with taps 1.5 to 2.5 s apart, cut into blocks; the benchmarks
// go through it in order, as the detection thread does, from its start
// again at the end.
std::vector<std::vector<float>> roomWithTaps() {
    constexpr float kSeconds = 60.0f;
    auto track = tavrel::testing::roomNoise(static_cast<std::size_t>(kSeconds * kRate));
    tavrel::testing::TapShape shape;
    shape.seed = 1000;
    const float gaps[] = {1.5f, 2.3f, 1.8f, 2.1f, 1.6f, 2.5f};
    std::size_t i = 0;
    for (float t = 1.0f; t < kSeconds - 1.0f; t += gaps[i++ % std::size(gaps)]) {
        tavrel::testing::mixInto(track, tavrel::testing::tapBurst(shape),
                                 static_cast<std::size_t>(t * kRate));
        ++shape.seed;
    }
    std::vector<std::vector<float>> blocks;
    tavrel::testing::forEachBlock(
        track, [&](const float* b, std::size_t n) { blocks.emplace_back(b, b + n); });
    return blocks;
}

// What a user trains on: a tap every 0.5 s over the room's noise, 3 s.
const std::vector<float>& trainingTrack() {
    static const std::vector<float> track = tavrel::testing::tapTrack(3.0f, 500.0f, {});
    return track;
}

void train(tavrel::detection::INoiseDetector& detector) {
    detector.startTraining();
    tavrel::testing::forEachBlock(
        trainingTrack(), [&](const float* b, std::size_t n) { detector.addTrainingSample(b, n); });
}

void reportAllocations(benchmark::State& state, long long before) {
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(gAllocations.load() - before),
                                                  benchmark::Counter::kAvgIterations);
}

void BM_AnalyzeBlock(benchmark::State& state) {
    quietLogs();
    auto analyzer = tavrel::detection::createKissFFTAnalyzer(kRate, kFft);
    const auto blocks = roomWithTaps();
    std::size_t i = 0;
    const long long before = gAllocations.load();
    for (auto _ : state) {
        const auto& b = blocks[i++ % blocks.size()];
        benchmark::DoNotOptimize(analyzer->analyze(b.data(), b.size()));
    }
    reportAllocations(state, before);
}
BENCHMARK(BM_AnalyzeBlock);

// Scoring plus the state machine step, as the detection thread runs it, at
// the driver's default settings.
void BM_DetectBlock(benchmark::State& state) {
    quietLogs();
    auto detector = tavrel::detection::createFFTDetector(kRate, kFft);
    train(*detector);
    if (!detector->finishTraining()) {
        state.SkipWithError("training failed");
        return;
    }
    const tavrel::driver::DetectionConfig defaults;
    detector->setSensitivity(defaults.sensitivity);
    auto machine =
        tavrel::core::createStateMachine(tavrel::driver::stateMachineConfigFrom(defaults));
    int taps = 0;
    machine->setTriggerCallback([&] { ++taps; });
    const auto blocks = roomWithTaps();
    std::size_t i = 0;
    const long long before = gAllocations.load();
    for (auto _ : state) {
        const auto& b = blocks[i++ % blocks.size()];
        const auto result = detector->detect(b.data(), b.size());
        machine->update(result.confidence, std::chrono::milliseconds(10));
        benchmark::DoNotOptimize(result);
    }
    reportAllocations(state, before);
    // Presses per minute of audio scored: the track holds about 30 taps a
    // minute, so a figure far off says the path measured is not the one
    // that presses.
    state.counters["taps_per_min"] =
        static_cast<double>(taps) * 6000.0 / static_cast<double>(std::max<std::size_t>(i, 1));
    // Share of one core that a 10 ms block costs, in percent: seconds per
    // block * 100 / 0.010 s.
    state.counters["core_pct"] =
        benchmark::Counter(static_cast<double>(state.iterations()) / 1e4,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DetectBlock);

// A whole training: 3 s of taps in, the profile out.
void BM_TrainOnTaps(benchmark::State& state) {
    quietLogs();
    auto detector = tavrel::detection::createFFTDetector(kRate, kFft);
    for (auto _ : state) {
        train(*detector);
        if (!detector->finishTraining()) {
            state.SkipWithError("training failed");
            return;
        }
    }
}
BENCHMARK(BM_TrainOnTaps)->Unit(benchmark::kMillisecond);

}  // namespace
