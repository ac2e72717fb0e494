// Cost of the audio ring's two sides: what the capture thread pays per packet
// (push), what the detection thread pays per block (pop), a refused push into
// a full ring, and a push/pop pair across two threads.
#include "driver/audio_ring.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>

#include <benchmark/benchmark.h>

namespace {

using tavrel::driver::AudioRing;
using tavrel::driver::kBlockSamples;

// Push then pop on one thread, for a block of state.range(0) samples.
void BM_PushPopSameThread(benchmark::State& state) {
    auto ring = std::make_unique<AudioRing>();
    const auto n = static_cast<std::size_t>(state.range(0));
    std::array<float, kBlockSamples> in{};
    in.fill(0.25f);
    std::array<float, kBlockSamples> out{};
    std::size_t count = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ring->tryPush(in.data(), n));
        benchmark::DoNotOptimize(ring->tryPop(out.data(), &count));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n * sizeof(float)));
}
BENCHMARK(BM_PushPopSameThread)->Arg(0)->Arg(64)->Arg(480);

// A push into a full ring: one atomic increment.
void BM_PushRefused(benchmark::State& state) {
    auto ring = std::make_unique<AudioRing>();
    std::array<float, kBlockSamples> in{};
    while (!ring->tryPush(in.data(), in.size())) {
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(ring->tryPush(in.data(), in.size()));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PushRefused);

// The consumer's wake test on an empty ring.
void BM_HasDataEmpty(benchmark::State& state) {
    auto ring = std::make_unique<AudioRing>();
    for (auto _ : state) {
        benchmark::DoNotOptimize(ring->hasData());
    }
}
BENCHMARK(BM_HasDataEmpty);

// Full 480-sample blocks through the ring with the consumer on another
// thread, spinning: the throughput when both cores fight over the indexes.
void BM_CrossThread480(benchmark::State& state) {
    auto ring = std::make_unique<AudioRing>();
    std::atomic<bool> stop{false};
    std::thread consumer([&] {
        std::array<float, kBlockSamples> out{};
        std::size_t count = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            while (ring->tryPop(out.data(), &count)) {
            }
        }
    });
    std::array<float, kBlockSamples> in{};
    in.fill(0.5f);
    int64_t accepted = 0;
    for (auto _ : state) {
        while (ring->tryPush(in.data(), in.size())) {
            // Full: wait for the consumer (counted as drops, not as work).
        }
        ++accepted;
    }
    stop.store(true);
    consumer.join();
    state.SetItemsProcessed(accepted);
    state.counters["refusals"] = static_cast<double>(ring->drops());
}
BENCHMARK(BM_CrossThread480)->UseRealTime();

}  // namespace
