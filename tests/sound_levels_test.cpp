#include <algorithm>
#include <cstddef>
#include <cstdint>

#include <gtest/gtest.h>

#include "detection/sound_levels.h"

using tavrel::detection::SoundLevels;

namespace {

constexpr std::uint64_t kBlock = 480;

// Adds blocks first..last-1 of a sound, block i at clock i * kBlock with
// lift i.
void addBlocks(SoundLevels& levels, std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) {
        levels.add(i * kBlock, (i + 1) * kBlock, static_cast<float>(i));
    }
}

// The blocks kept are the last ones added, oldest first, however often the
// ring has wrapped.
TEST(SoundLevels, KeepsTheLastBlocksOldestFirst) {
    struct Case {
        std::size_t added;
    } cases[] = {{1},
                 {5},
                 {SoundLevels::kBlocks},
                 {SoundLevels::kBlocks + 1},
                 {3 * SoundLevels::kBlocks + 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.added);
        SoundLevels levels;
        addBlocks(levels, 0, c.added);
        const std::size_t kept = std::min(c.added, SoundLevels::kBlocks);
        ASSERT_EQ(levels.size(), kept);
        const std::size_t oldest = c.added - kept;
        for (std::size_t i = 0; i < kept; ++i) {
            EXPECT_EQ(levels[i].start, (oldest + i) * kBlock);
            EXPECT_EQ(levels[i].end, (oldest + i + 1) * kBlock);
            EXPECT_EQ(levels[i].lift, static_cast<float>(oldest + i));
        }
    }
}

// After clear, only the blocks of the new sound are read, though the ring
// still holds the old ones.
TEST(SoundLevels, ClearLeavesOnlyTheNewSound) {
    SoundLevels levels;
    addBlocks(levels, 0, 10);
    levels.clear();
    EXPECT_EQ(levels.size(), 0u);
    addBlocks(levels, 100, 103);
    ASSERT_EQ(levels.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(levels[i].start, (100 + i) * kBlock);
        EXPECT_EQ(levels[i].lift, static_cast<float>(100 + i));
    }
}

}  // namespace
