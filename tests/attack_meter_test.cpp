#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "detection/attack_meter.h"
#include "tests/support/taps.h"

using tavrel::detection::AttackMeter;

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kBlock = 480;  // 10 ms
constexpr std::size_t kMs = kRate / 1000;
constexpr double kPi = 3.14159265358979323846;
// Where the detector takes an edge energy's leap for a strike's click.
constexpr float kStrikeAttackDb = 14.0f;
// The room: white noise at -60 dBFS or so.
constexpr float kRoom = 0.001f;

// Feeds whole blocks to a meter and keeps the audio clock, as the detector
// does.
class Listener {
  public:
    explicit Listener(AttackMeter& meter) : meter_(meter) {}

    // Measures `samples` block by block; returns what each block read.
    std::vector<AttackMeter::Attack> hear(const std::vector<float>& samples) {
        std::vector<AttackMeter::Attack> read;
        for (std::size_t p = 0; p + kBlock <= samples.size(); p += kBlock) {
            read.push_back(meter_.measure(samples.data() + p, kBlock, clock_));
            clock_ += kBlock;
        }
        return read;
    }

    std::uint64_t clock() const { return clock_; }

  private:
    AttackMeter& meter_;
    std::uint64_t clock_ = 0;
};

std::vector<float> room(std::size_t blocks, std::uint32_t seed) {
    tavrel::testing::Lcg noise(seed);
    std::vector<float> out(blocks * kBlock);
    for (float& v : out) {
        v = kRoom * noise.next();
    }
    return out;
}

// The room with a 1 kHz tone over it from sample `from` on, whose energy
// rises linearly from nothing to `amplitude`'s over `rampMs` (at once for 0)
// and then holds. At 48 kHz every millisecond is one whole period of the
// tone, so a millisecond's energy follows the envelope alone.
std::vector<float> toneOverRoom(std::size_t blocks, std::size_t from, float rampMs, float amplitude,
                                std::uint32_t seed) {
    std::vector<float> out = room(blocks, seed);
    const double ramp = static_cast<double>(rampMs) * kMs;
    for (std::size_t i = from; i < out.size(); ++i) {
        const double t = static_cast<double>(i - from);
        const double gain = ramp > 0.0 ? std::sqrt(std::min(1.0, (t + 0.5) / ramp)) : 1.0;
        const double phase = 2.0 * kPi * static_cast<double>(i % kMs) / kMs;
        out[i] += static_cast<float>(amplitude * gain * std::sin(phase));
    }
    return out;
}

float steepest(const std::vector<AttackMeter::Attack>& read) {
    float leap = -1e30f;
    for (const auto& a : read) {
        leap = std::max(leap, a.leapDb);
    }
    return leap;
}

bool anyFromRoom(const std::vector<AttackMeter::Attack>& read) {
    return std::any_of(read.begin(), read.end(), [](const auto& a) { return a.fromRoom; });
}

TEST(AttackMeter, AClickLeapsOutOfTheRoomASteadyToneOrASwellDoesNot) {
    // A struck body's click makes the edge energy leap within a millisecond,
    // out of the room's noise as a whole; a steady tone's edge energy holds,
    // and a sound that swells by half a decibel a millisecond (a vowel
    // building up) rises only a few dB over any 5 to 10 ms, even where it
    // ends 30 dB over the room.
    struct Case {
        const char* what;
        // Heard first, so the meter knows what went before.
        std::vector<float> before;
        std::vector<float> sound;
        float leapAtLeast;
        float leapAtMost;
        bool fromRoom;
    };
    std::vector<float> click = room(3, 7);
    click[kBlock + kBlock / 2] = 0.5f;
    // From about the room's own edge energy up by 30 dB over 60 ms.
    std::vector<float> swell = room(8, 9);
    const float startAmplitude = 0.01f;
    for (std::size_t i = 0; i < swell.size(); ++i) {
        const double ms = std::min(60.0, static_cast<double>(i) / kMs);
        const double phase = 2.0 * kPi * static_cast<double>(i % kMs) / kMs;
        swell[i] +=
            static_cast<float>(startAmplitude * std::pow(10.0, 0.5 * ms / 20.0) * std::sin(phase));
    }
    // Every millisecond a whole period: the two parts join without a seam.
    const std::vector<float> toneBefore = toneOverRoom(30, 0, 0.0f, 0.1f, 11);
    const std::vector<float> tone = toneOverRoom(3, 0, 0.0f, 0.1f, 13);
    const std::vector<float> quiet = room(30, 5);
    const Case cases[] = {
        {"a click", quiet, click, 30.0f, 1e30f, true},
        {"a steady tone", toneBefore, tone, -1.0f, 1.0f, false},
        {"a swell", quiet, swell, 0.0f, 6.0f, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AttackMeter meter(kRate);
        Listener listener(meter);
        listener.hear(c.before);
        const std::vector<AttackMeter::Attack> read = listener.hear(c.sound);
        EXPECT_GE(steepest(read), c.leapAtLeast);
        EXPECT_LE(steepest(read), c.leapAtMost);
        EXPECT_EQ(anyFromRoom(read), c.fromRoom);
    }
}

TEST(AttackMeter, SwellReadsTheTimeARampedEnvelopeTookToItsTop) {
    // An envelope whose energy rises evenly over R ms is a tenth of the way
    // up at 0.1 R, halfway at 0.5 R and nine tenths at 0.9 R: swell() reads
    // 0.8 R to its top and 0.4 R to halfway (to a millisecond or so). A
    // struck body, at its top at once, reads 0.
    const float ramps[] = {0.0f, 20.0f, 40.0f};
    constexpr std::size_t kStrikeBlock = 30;
    for (const float rampMs : ramps) {
        SCOPED_TRACE(rampMs);
        AttackMeter meter(kRate);
        Listener listener(meter);
        const std::size_t topBlock =
            kStrikeBlock + static_cast<std::size_t>(std::ceil(rampMs / 10.0f));
        listener.hear(toneOverRoom(topBlock + 5, kStrikeBlock * kBlock, rampMs, 0.3f, 3));
        const std::uint64_t strike = kStrikeBlock * kBlock;
        const std::uint64_t peakStart = topBlock * kBlock;
        const AttackMeter::Swell swelled = meter.swell(strike, peakStart, peakStart + kBlock);
        EXPECT_NEAR(swelled.toTopMs, 0.8f * rampMs, 1.5f);
        EXPECT_NEAR(swelled.halfwayMs, 0.4f * rampMs, 1.5f);
    }
}

TEST(AttackMeter, AResetForgetsWhatWasHeard) {
    // A gap in the audio resets the meter: the first block after it is
    // measured as out of silence (its first difference from a silent sample,
    // its leap over silent milliseconds), and a sound's swell can no longer
    // be read from before the gap. Heard on, the same tone holds and the
    // swell of its 20 ms ramp reads 16 ms.
    struct Case {
        const char* what;
        bool reset;
        float leapAtLeast;
        float leapAtMost;
        float toTopAtLeast;
        float toTopAtMost;
    };
    const Case cases[] = {
        {"heard on", false, -1.0f, 1.0f, 14.5f, 17.5f},
        {"after a reset", true, kStrikeAttackDb, 1e30f, 0.0f, 0.0f},
    };
    constexpr std::size_t kStrikeBlock = 30;
    const std::vector<float> heard = toneOverRoom(40, kStrikeBlock * kBlock, 20.0f, 0.3f, 3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AttackMeter meter(kRate);
        Listener listener(meter);
        listener.hear(std::vector<float>(heard.begin(), heard.end() - kBlock));
        if (c.reset) {
            meter.reset();
        }
        const std::vector<AttackMeter::Attack> read =
            listener.hear(std::vector<float>(heard.end() - kBlock, heard.end()));
        EXPECT_GE(read.front().leapDb, c.leapAtLeast);
        EXPECT_LE(read.front().leapDb, c.leapAtMost);
        const std::uint64_t strike = kStrikeBlock * kBlock;
        const std::uint64_t peakStart = (kStrikeBlock + 2) * kBlock;
        const AttackMeter::Swell swelled = meter.swell(strike, peakStart, peakStart + kBlock);
        EXPECT_GE(swelled.toTopMs, c.toTopAtLeast);
        EXPECT_LE(swelled.toTopMs, c.toTopAtMost);
    }
}

TEST(AttackMeter, AResetKeepsTheRoomsEdgeLevelForgetRoomLearnsItAfresh) {
    // A gap in the audio says nothing new about the room, so a click right
    // after it still leaps out of the room's level; a training starts
    // hearing the room afresh (forgetRoom), and the room's level is then
    // the first block's, heard as a whole: a click in that block cannot
    // leap out of it, one in the next can.
    struct Case {
        const char* what;
        bool forgetRoom;
        std::size_t roomBlocksAfter;
        bool fromRoom;
    };
    const Case cases[] = {
        {"after a reset", false, 0, true},
        {"in the first block after forgetRoom", true, 0, false},
        {"in the block after that", true, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AttackMeter meter(kRate);
        Listener listener(meter);
        listener.hear(room(30, 5));
        if (c.forgetRoom) {
            meter.forgetRoom();
        }
        meter.reset();
        listener.hear(room(c.roomBlocksAfter, 13));
        std::vector<float> click = room(1, 17);
        click[kBlock / 2] = 0.5f;
        EXPECT_EQ(listener.hear(click).front().fromRoom, c.fromRoom);
    }
}

}  // namespace
