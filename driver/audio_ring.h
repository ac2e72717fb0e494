// The hand-off of captured mono audio from the capture thread to the detection
// thread: a fixed ring of blocks, one producer, one consumer, no locks.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tavrel::driver {

inline constexpr std::size_t kRingBlocks = 16;
// One 10 ms packet at 48000 Hz.
inline constexpr std::size_t kBlockSamples = 480;

// Exactly one thread may push at a time and exactly one may pop at a time.
// When the consumer is kRingBlocks behind, new blocks are refused and counted;
// unread blocks are never overwritten. Nothing here allocates, locks, logs or
// makes a system call, so the producer never waits for the consumer.
//
// The indexes count blocks ever published / consumed and only grow (64 bits
// do not wrap in practice); block k lives in slot k % kRingBlocks. Invariant:
// 0 <= writeIndex - readIndex <= kRingBlocks.
struct alignas(64) AudioRing {
    static_assert((kRingBlocks & (kRingBlocks - 1)) == 0, "slot = index & (kRingBlocks - 1)");

    // Producer-written and consumer-written counters and the statistic each
    // sit on a cache line of their own, so the two sides do not share a line.
    alignas(64) std::atomic<std::uint64_t> writeIndex{0};
    alignas(64) std::atomic<std::uint64_t> readIndex{0};
    alignas(64) std::atomic<std::uint32_t> dropCount{0};
    alignas(64) std::array<std::array<float, kBlockSamples>, kRingBlocks> slots{};
    std::array<std::size_t, kRingBlocks> lengths{};

    // Producer. Publishes the first min(count, kBlockSamples) samples as one
    // block (further samples are discarded, not counted as a drop). Returns
    // true when the block was refused because the ring was full; that raises
    // dropCount and changes nothing else. `samples` may be null when count is 0.
    bool tryPush(const float* samples, std::size_t count) noexcept {
        const std::uint64_t w = writeIndex.load(std::memory_order_relaxed);
        const std::uint64_t r = readIndex.load(std::memory_order_acquire);
        if (w - r == kRingBlocks) {
            dropCount.fetch_add(1, std::memory_order_relaxed);
            return true;
        }
        const std::size_t n = count < kBlockSamples ? count : kBlockSamples;
        const std::size_t slot = static_cast<std::size_t>(w & (kRingBlocks - 1));
        if (n > 0) {
            std::memcpy(slots[slot].data(), samples, n * sizeof(float));
        }
        lengths[slot] = n;
        // Release: the slot and its length are visible before the new index.
        writeIndex.store(w + 1, std::memory_order_release);
        return false;
    }

    // Consumer. Copies the oldest unread block, all kBlockSamples floats of
    // its slot, into `out` (which must hold kBlockSamples) and its valid length
    // into *count; entries from *count on are stale. Returns false, touching
    // neither output, when the ring is empty.
    bool tryPop(float* out, std::size_t* count) noexcept {
        const std::uint64_t r = readIndex.load(std::memory_order_acquire);
        const std::uint64_t w = writeIndex.load(std::memory_order_acquire);
        if (r == w) {
            return false;
        }
        const std::size_t slot = static_cast<std::size_t>(r & (kRingBlocks - 1));
        std::memcpy(out, slots[slot].data(), kBlockSamples * sizeof(float));
        *count = lengths[slot];
        // Release: the slot has been read before the producer may reuse it.
        readIndex.store(r + 1, std::memory_order_release);
        return true;
    }

    // Consumer's wake test: at least one unread block.
    bool hasData() const noexcept {
        return readIndex.load(std::memory_order_acquire) !=
               writeIndex.load(std::memory_order_acquire);
    }

    // Blocks refused so far; a statistic, readable from any thread.
    std::uint32_t drops() const noexcept { return dropCount.load(std::memory_order_relaxed); }
};

}  // namespace tavrel::driver
