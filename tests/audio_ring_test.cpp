#include "driver/audio_ring.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using tavrel::driver::AudioRing;
using tavrel::driver::kBlockSamples;
using tavrel::driver::kRingBlocks;

// A block whose every sample carries its number, so order can be checked.
std::vector<float> blockOf(std::size_t n, float value) {
    return std::vector<float>(n, value);
}

class Ring : public ::testing::Test {
  protected:
    // The ring is large (about 31 KiB) and over-aligned: keep it on the heap.
    std::unique_ptr<AudioRing> ring_ = std::make_unique<AudioRing>();
    std::array<float, kBlockSamples> out_{};
    std::size_t count_ = 0;
};

TEST(AudioRingLayout, CountersOnSeparateCacheLines) {
    EXPECT_EQ(alignof(AudioRing), 64u);
    EXPECT_EQ(offsetof(AudioRing, writeIndex) % 64, 0u);
    EXPECT_GE(offsetof(AudioRing, readIndex) - offsetof(AudioRing, writeIndex), 64u);
    EXPECT_GE(offsetof(AudioRing, dropCount) - offsetof(AudioRing, readIndex), 64u);
    EXPECT_GE(offsetof(AudioRing, slots) - offsetof(AudioRing, dropCount), 64u);
}

TEST_F(Ring, FullRingRefusesAndCountsThenAcceptsIntoTheFreedSlot) {
    for (std::size_t i = 0; i < kRingBlocks; ++i) {
        const auto b = blockOf(10, static_cast<float>(i));
        EXPECT_FALSE(ring_->tryPush(b.data(), b.size())) << i;
    }
    const auto extra = blockOf(10, 99.0f);
    EXPECT_TRUE(ring_->tryPush(extra.data(), extra.size()));
    EXPECT_EQ(ring_->drops(), 1u);
    EXPECT_EQ(ring_->writeIndex.load(), kRingBlocks);

    ASSERT_TRUE(ring_->tryPop(out_.data(), &count_));
    EXPECT_EQ(out_[0], 0.0f);
    const auto next = blockOf(10, 16.0f);
    EXPECT_FALSE(ring_->tryPush(next.data(), next.size()));
    EXPECT_EQ(ring_->drops(), 1u);

    // The rest come out in order, the late block last (it reused slot 0).
    for (std::size_t i = 1; i <= kRingBlocks; ++i) {
        ASSERT_TRUE(ring_->tryPop(out_.data(), &count_)) << i;
        EXPECT_EQ(out_[0], static_cast<float>(i));
    }
    EXPECT_FALSE(ring_->hasData());
}

TEST_F(Ring, LengthsAreCappedAndStaleTailIsKept) {
    struct Case {
        std::size_t pushed;
        std::size_t stored;
    };
    const Case cases[] = {
        {1000, kBlockSamples}, {kBlockSamples, kBlockSamples}, {100, 100}, {0, 0}};
    for (const Case& c : cases) {
        const auto b = blockOf(c.pushed, 1.0f);
        EXPECT_FALSE(ring_->tryPush(b.data(), b.size())) << c.pushed;
        ASSERT_TRUE(ring_->hasData());
        out_.fill(-1.0f);
        count_ = 12345;
        ASSERT_TRUE(ring_->tryPop(out_.data(), &count_));
        EXPECT_EQ(count_, c.stored) << c.pushed;
    }
    EXPECT_EQ(ring_->drops(), 0u);

    // First lap: the tail of a short block is the slot's initial zeros.
    auto fresh = std::make_unique<AudioRing>();
    const auto b = blockOf(100, 2.0f);
    ASSERT_FALSE(fresh->tryPush(b.data(), b.size()));
    out_.fill(-1.0f);
    ASSERT_TRUE(fresh->tryPop(out_.data(), &count_));
    EXPECT_EQ(count_, 100u);
    EXPECT_EQ(out_[99], 2.0f);
    EXPECT_EQ(out_[100], 0.0f);
    EXPECT_EQ(out_[kBlockSamples - 1], 0.0f);
}

TEST_F(Ring, ZeroLengthPushNeedsNoSamples) {
    EXPECT_FALSE(ring_->tryPush(nullptr, 0));
    ASSERT_TRUE(ring_->tryPop(out_.data(), &count_));
    EXPECT_EQ(count_, 0u);
}

TEST_F(Ring, EmptyRingLeavesOutputsUntouched) {
    out_.fill(7.0f);
    count_ = 42;
    EXPECT_FALSE(ring_->hasData());
    EXPECT_FALSE(ring_->tryPop(out_.data(), &count_));
    EXPECT_EQ(count_, 42u);
    EXPECT_EQ(out_[0], 7.0f);
    EXPECT_EQ(out_[kBlockSamples - 1], 7.0f);
}

TEST_F(Ring, OrderAcrossManyWraps) {
    // Pushing three, popping two, repeatedly walks the indexes over the wrap
    // from slot 15 to slot 0 at every phase.
    std::uint32_t pushed = 0;
    std::uint32_t popped = 0;
    for (int round = 0; round < 200; ++round) {
        for (int i = 0; i < 3; ++i) {
            const auto b = blockOf(1 + pushed % kBlockSamples, static_cast<float>(pushed));
            if (!ring_->tryPush(b.data(), b.size())) {
                ++pushed;
            }
        }
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(ring_->tryPop(out_.data(), &count_));
            EXPECT_EQ(out_[0], static_cast<float>(popped));
            EXPECT_EQ(count_, 1 + popped % kBlockSamples);
            ++popped;
        }
        ASSERT_LE(ring_->writeIndex.load() - ring_->readIndex.load(), kRingBlocks);
    }
    while (ring_->tryPop(out_.data(), &count_)) {
        EXPECT_EQ(out_[0], static_cast<float>(popped));
        ++popped;
    }
    EXPECT_EQ(popped, pushed);
    EXPECT_EQ(ring_->drops(), 600u - pushed);
}

// One producer thread and one consumer thread: every accepted block arrives
// once, in order, with its whole content intact (a torn or reordered slot
// would show as a block whose samples disagree or whose number skips back).
// Run under ThreadSanitizer this also checks the slot hand-off orderings.
TEST_F(Ring, ProducerConsumerThreadsKeepOrderAndContent) {
    constexpr std::uint32_t kBlocks = 50000;
    std::vector<std::uint32_t> accepted;
    accepted.reserve(kBlocks);

    std::thread producer([&] {
        std::array<float, kBlockSamples> b{};
        for (std::uint32_t i = 0; i < kBlocks; ++i) {
            const std::size_t n = 1 + i % kBlockSamples;
            for (std::size_t k = 0; k < n; ++k) {
                b[k] = static_cast<float>(i);
            }
            if (!ring_->tryPush(b.data(), n)) {
                accepted.push_back(i);
            }
            if (i % 64 == 0) {
                std::this_thread::yield();
            }
        }
    });

    std::vector<std::uint32_t> received;
    received.reserve(kBlocks);
    bool contentOk = true;
    std::thread consumer([&] {
        std::array<float, kBlockSamples> b{};
        std::size_t n = 0;
        // Ends once the producer is done and the ring is drained; the producer
        // stores writeIndex last, so "done" is tested before the final drain.
        for (;;) {
            const bool done =
                ring_->writeIndex.load(std::memory_order_acquire) + ring_->drops() >= kBlocks;
            while (ring_->tryPop(b.data(), &n)) {
                const auto id = static_cast<std::uint32_t>(b[0]);
                if (n != 1 + id % kBlockSamples) {
                    contentOk = false;
                }
                for (std::size_t k = 0; k < n; ++k) {
                    if (b[k] != b[0]) {
                        contentOk = false;
                    }
                }
                received.push_back(id);
            }
            if (done) {
                break;
            }
        }
    });

    producer.join();
    consumer.join();
    EXPECT_TRUE(contentOk);
    EXPECT_EQ(received, accepted);
    EXPECT_EQ(accepted.size() + ring_->drops(), kBlocks);
}

}  // namespace
