// Cost of the detection engine's per-block path (10 ms blocks of 480 samples
// at 48 kHz through a 2048-point FFT) and of a 100-block training.
// "allocs" counts heap allocations per iteration.
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/logger.h"
#include "core/state_machine.h"
#include "detection/fft_noise_detector.h"
#include "detection/kiss_fft_analyzer.h"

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
constexpr std::size_t kBlock = 480;
constexpr double kPi = 3.14159265358979323846;

// Drops everything, as the Info-level loggers drop the Debug lines.
class NullLogger : public tavrel::common::ILogger {
  public:
    void log(tavrel::common::LogLevel, std::string_view) override {}
    void setLevel(tavrel::common::LogLevel) override {}
    tavrel::common::LogLevel getLevel() const override { return tavrel::common::LogLevel::Info; }
};

void quietLogs() {
    static const bool once = [] {
        tavrel::common::setGlobalLogger(std::make_shared<NullLogger>());
        return true;
    }();
    (void)once;
}

std::vector<std::vector<float>> tapBlocks(std::size_t count) {
    std::vector<std::vector<float>> blocks;
    for (unsigned seed = 0; seed < count; ++seed) {
        std::mt19937 gen(seed);
        std::uniform_real_distribution<double> noise(-1.0, 1.0);
        const double phase = noise(gen) * kPi;
        std::vector<float> b(kBlock);
        for (std::size_t i = 0; i < kBlock; ++i) {
            const double t = static_cast<double>(i) / kRate;
            b[i] = static_cast<float>(0.6 * std::sin(2 * kPi * 1000 * t + phase) +
                                      0.4 * std::sin(2 * kPi * 2500 * t + 2 * phase) +
                                      0.05 * noise(gen));
        }
        blocks.push_back(std::move(b));
    }
    return blocks;
}

void reportAllocations(benchmark::State& state, long long before) {
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(gAllocations.load() - before),
                                                  benchmark::Counter::kAvgIterations);
}

void BM_AnalyzeBlock(benchmark::State& state) {
    quietLogs();
    auto analyzer = tavrel::detection::createKissFFTAnalyzer(kRate, kFft);
    const auto blocks = tapBlocks(16);
    std::size_t i = 0;
    const long long before = gAllocations.load();
    for (auto _ : state) {
        const auto& b = blocks[i++ % blocks.size()];
        benchmark::DoNotOptimize(analyzer->analyze(b.data(), b.size()));
    }
    reportAllocations(state, before);
}
BENCHMARK(BM_AnalyzeBlock);

// Scoring plus the state machine step, as the detection thread runs it.
void BM_DetectBlock(benchmark::State& state) {
    quietLogs();
    auto detector = tavrel::detection::createFFTDetector(kRate, kFft);
    const auto blocks = tapBlocks(100);
    detector->startTraining();
    for (const auto& b : blocks) {
        detector->addTrainingSample(b.data(), b.size());
    }
    if (!detector->finishTraining()) {
        state.SkipWithError("training failed");
        return;
    }
    tavrel::core::StateMachineConfig config;
    auto machine = tavrel::core::createStateMachine(config);
    int taps = 0;
    machine->setTriggerCallback([&] { ++taps; });
    // Alternate sustained taps and silence so that every branch is taken.
    const std::vector<float> silence(kBlock, 0.0f);
    std::size_t i = 0;
    const long long before = gAllocations.load();
    for (auto _ : state) {
        const std::size_t n = i++;
        const auto& b = (n / 40) % 2 == 0 ? blocks[n % blocks.size()] : silence;
        const auto result = detector->detect(b.data(), b.size());
        machine->update(result.confidence, std::chrono::milliseconds(10));
        benchmark::DoNotOptimize(result);
    }
    reportAllocations(state, before);
    state.counters["taps"] = taps;
    // Share of one core that a 10 ms block costs, in percent: seconds per
    // block * 100 / 0.010 s.
    state.counters["core_pct"] =
        benchmark::Counter(static_cast<double>(state.iterations()) / 1e4,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DetectBlock);

void BM_Train100Blocks(benchmark::State& state) {
    quietLogs();
    auto detector = tavrel::detection::createFFTDetector(kRate, kFft);
    const auto blocks = tapBlocks(100);
    for (auto _ : state) {
        detector->startTraining();
        for (const auto& b : blocks) {
            detector->addTrainingSample(b.data(), b.size());
        }
        benchmark::DoNotOptimize(detector->finishTraining());
    }
}
BENCHMARK(BM_Train100Blocks)->Unit(benchmark::kMicrosecond);

}  // namespace
