// The level over the background of the last blocks of the sound the tap
// detector follows, oldest first, with where each block lies on the audio
// clock: what heldFlatMs reads to tell how long a sound stayed near its
// loudest block (fft_noise_detector_onset.cpp).
//
//     SoundLevels levels;
//     levels.clear();                      // at a sound's onset, or a gap
//     levels.add(start, end, lift);        // each block of the sound
//     for (i = 0; i < levels.size(); ++i) ... levels[i].lift ...
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace tavrel::detection {

// Not thread-safe: the detector calls it under its own lock.
class SoundLevels {
  public:
    // The blocks kept; an older one is dropped when a newer one comes. A
    // sound is confirmed or given up within 150 ms of its last onset (a
    // ringing one's kRingDeadlineMs) and one block more, so its loudest
    // block is still kept when heldFlatMs reads it: 16 of the capture's
    // 10 ms blocks, and 32 keep it for blocks down to 5 ms.
    static constexpr std::size_t kBlocks = 32;

    // One block: its start and end on the audio clock (samples) and its
    // level over the background (dB).
    struct Block {
        std::uint64_t start = 0;
        std::uint64_t end = 0;
        float lift = 0.0f;
    };

    // Forgets every block kept.
    void clear() { held_ = 0; }

    // Keeps a block after those kept, dropping the oldest when kBlocks are
    // kept.
    void add(std::uint64_t start, std::uint64_t end, float lift) {
        blocks_[next_] = {start, end, lift};
        next_ = (next_ + 1) % kBlocks;
        held_ = std::min(held_ + 1, kBlocks);
    }

    // The blocks kept, at most kBlocks.
    std::size_t size() const { return held_; }

    // The i-th block kept, 0 the oldest; i below size().
    const Block& operator[](std::size_t i) const {
        return blocks_[(next_ + kBlocks - held_ + i) % kBlocks];
    }

  private:
    std::array<Block, kBlocks> blocks_{};
    // Where the next block is written, and how many are kept.
    std::size_t next_ = 0;
    std::size_t held_ = 0;
};

}  // namespace tavrel::detection
