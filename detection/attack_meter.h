// How a sound starts, read millisecond by millisecond: the steepest leap of
// edge energy within a block (how a strike starts: a struck body's click
// leaps within a millisecond, a vowel builds up over its pitch periods), and
// how the envelope of the sound being followed rose to its top (how a sound
// swells). The tap detector measures every block it hears here, trained on or
// scored, and reads the swell when it judges a sound;
// fft_noise_detector_rules.h says what it does with the readings.
//
//     AttackMeter meter(sampleRate);
//     auto attack = meter.measure(block, count, clock);  // each block
//     ... attack.leapDb, attack.fromRoom ...
//     auto swelled = meter.swell(strike, peakStart, peakEnd);
//     meter.reset();                                     // a gap in the audio
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tavrel::detection {

// Not thread-safe: the detector calls it under its own lock.
class AttackMeter {
  public:
    // The shares of the way to its loudest that swell() times the envelope's
    // rise to (fft_noise_detector_rules.h has the measurements that set them,
    // with kSwellFromMs).
    static constexpr float kSwellTopShare = 0.9f;
    static constexpr float kSwellHalfShare = 0.5f;

    // Times are in samples at `sampleRate`, taken as the detector takes its
    // own (audio_time.h, room_follower.h). Nothing is heard yet: the
    // milliseconds before the first are silence, and the room's edge level
    // is unknown.
    explicit AttackMeter(std::uint32_t sampleRate);

    // What measure() read in one block.
    struct Attack {
        // The steepest leap of edge energy (dB), each whole millisecond's
        // against the mean of the milliseconds 5 to 10 ms before it (which
        // may lie in earlier blocks); -infinity for a block shorter than a
        // millisecond.
        float leapDb = 0.0f;
        // A millisecond's edge energy stood kFloorLeapMinDb or more over the
        // room's edge level and leapt nearly all of that at once
        // (attack_meter.cpp): a strike out of the room's noise, in a room
        // too loud for its leap to reach the detector's strike threshold.
        bool fromRoom = false;
    };

    // Measures a block of `count` samples (`samples` holds them; none when
    // count is 0) that starts at audio clock `clock`: its leap, and each
    // whole millisecond's energy and edge energy (the samples' mean square
    // and their mean squared sample-to-sample difference), kept for swell().
    // The first difference spans the block boundary; samples short of a
    // whole millisecond at the block's end are neither measured nor taken as
    // the last sample. Then follows the room's edge level with the block's
    // mean edge energy (RoomFollower), or takes it from the first block.
    Attack measure(const float* samples, std::size_t count, std::uint64_t clock);

    // How long a sound's envelope took, from its last strike on, to rise
    // from a tenth of the way to its loudest to kSwellTopShare and to
    // kSwellHalfShare of it (ms; 0 where it cannot be read).
    struct Swell {
        float toTopMs = 0.0f;
        float halfwayMs = 0.0f;
    };
    // The envelope is the loudest millisecond of the last 10 ms, read in
    // both energies and the quicker time kept; the rise is measured from
    // what sounded 12 to 2 ms before `strike` (the clock at the start of the
    // sound's last strike's block) to its loudest millisecond between 10 ms
    // before `peakStart` and `peakEnd` (its loudest block). 0 where the
    // milliseconds kept (the last 160, since the last reset) no longer reach
    // back before the strike.
    Swell swell(std::uint64_t strike, std::uint64_t peakStart, std::uint64_t peakEnd) const;

    // Forgets what was heard, as after construction, but for the room's
    // edge level, which a gap in the audio leaves as the detector's band
    // background is left.
    void reset();
    // Forgets the room's edge level: the next block measured sets it.
    void forgetRoom();

  private:
    // Milliseconds of edge energy kept for measuring a strike's attack.
    static constexpr std::size_t kEdgeHistoryMs = 16;
    // Milliseconds kept for swell().
    static constexpr std::size_t kSwellHistoryMs = 160;
    // One millisecond as measure() read it: the samples' mean square, the
    // edge energy, the clock at its start.
    struct Millisecond {
        float energy = 0.0f;
        float edge = 0.0f;
        std::uint64_t start = 0;
    };

    std::uint32_t sampleRate_;
    // Edge energy of the last milliseconds, a ring written at edgeAt_; the
    // last sample heard, so the first difference of a block spans the block
    // boundary.
    std::array<float, kEdgeHistoryMs> edgeHistory_{};
    std::size_t edgeAt_ = 0;
    float lastSample_ = 0.0f;
    // The room's edge energy per millisecond (0 until a block was heard).
    float edgeFloor_ = 0.0f;
    // The last kSwellHistoryMs milliseconds, a ring written at swellAt_,
    // swellHeld_ of them heard since the last reset.
    std::array<Millisecond, kSwellHistoryMs> swellHistory_{};
    std::size_t swellAt_ = 0;
    std::size_t swellHeld_ = 0;
};

}  // namespace tavrel::detection
