#include "detection/attack_meter.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "detection/audio_time.h"
#include "detection/room_follower.h"

namespace tavrel::detection {
namespace {

// In a loud or bright room a strike's edge energy can leap by no more than it
// stands above the room's own (a blue or pink room at -38 to -45 dBFS under
// a tap 10 dB softer than trained left 10 to 13 dB), so a stick's touch in
// the last milliseconds of the block before the onset went unseen there and
// the tap was measured from the touch. A rise of edge energy of at least
// kFloorLeapMinDb over the room's edge level, made whole (but for
// kFloorLeapSlackDb) within a millisecond, is therefore taken as such a
// strike's edge too (Attack::fromRoom), for the level the sound rose from
// only. Within a sound what went before is the sound itself, and a voice's
// bursts between its syllables leap from the room the same way (taking it for
// a later strike there more than doubled the presses on speech alone).
constexpr float kFloorLeapMinDb = 8.0f;
constexpr float kFloorLeapSlackDb = 3.0f;
// Edge energy is read per kAttackStepMs, each millisecond against the mean
// of the ones kAttackLookbackFrom to kAttackLookbackTo before it.
constexpr std::uint64_t kAttackStepMs = 1;
constexpr std::size_t kAttackLookbackFrom = 6;
constexpr std::size_t kAttackLookbackTo = 10;
// A rise is timed from where the envelope had stayed above this share of the
// way to its loudest (a tenth; kSwellTopShare).
constexpr float kSwellFootShare = 0.1f;
// The envelope is read as the loudest millisecond of the last kSwellSpanMs,
// so the gaps between a low voice's pitch pulses or a low mode's half
// periods do not end a rise.
constexpr std::size_t kSwellSpanMs = 10;
// What sounded before the strike: the milliseconds from kSwellBeforeFromMs
// to kSwellBeforeToMs ahead of it (a stick's touch may lie just before).
constexpr std::uint64_t kSwellBeforeFromMs = 12;
constexpr std::uint64_t kSwellBeforeToMs = 2;
// How far before the strike the rise may be found to begin (the strike may
// lie anywhere in its block), and before the loudest block its loudest
// millisecond (a strike straddling two blocks).
constexpr std::uint64_t kSwellLeadMs = 5;
constexpr std::uint64_t kSwellPeakLeadMs = 10;

}  // namespace

AttackMeter::AttackMeter(std::uint32_t sampleRate) : sampleRate_(sampleRate) {}

AttackMeter::Attack AttackMeter::measure(const float* samples, std::size_t count,
                                         std::uint64_t clock) {
    // The block's steepest leap of edge energy, in dB, each millisecond's
    // against the mean of the milliseconds 5 to 10 ms before it (which may
    // lie in earlier blocks); samples short of a whole millisecond at the
    // block's end are not measured. Also notes whether a millisecond leapt
    // from the room's edge level as a whole, and follows that level as the
    // band background is followed.
    // The ring of edge energies must reach that far back.
    static_assert(kEdgeHistoryMs > kAttackLookbackTo);
    const std::size_t step = std::max<std::size_t>(1, msToSamples(kAttackStepMs, sampleRate_));
    const std::size_t n = edgeHistory_.size();
    float steepest = -std::numeric_limits<float>::infinity();
    double blockEdge = 0.0;
    std::size_t measured = 0;
    bool leaptFromFloor = false;
    for (std::size_t start = 0; start + step <= count; start += step) {
        double sum = 0.0;
        double square = 0.0;
        for (std::size_t i = start; i < start + step; ++i) {
            const float d = samples[i] - lastSample_;
            lastSample_ = samples[i];
            sum += static_cast<double>(d) * d;
            square += static_cast<double>(samples[i]) * samples[i];
        }
        const float edge =
            std::max(static_cast<float>(sum / static_cast<double>(step)), kPowerFloor);
        swellHistory_[swellAt_] = {static_cast<float>(square / static_cast<double>(step)), edge,
                                   clock + start};
        swellAt_ = (swellAt_ + 1) % kSwellHistoryMs;
        swellHeld_ = std::min(swellHeld_ + 1, kSwellHistoryMs);
        float before = 0.0f;
        for (std::size_t back = kAttackLookbackFrom; back <= kAttackLookbackTo; ++back) {
            before += edgeHistory_[(edgeAt_ + n - back) % n];
        }
        before = std::max(before / static_cast<float>(kAttackLookbackTo - kAttackLookbackFrom + 1),
                          kPowerFloor);
        const float leap = 10.0f * std::log10(edge / before);
        if (edgeFloor_ > 0.0f) {
            const float overFloor = 10.0f * std::log10(edge / edgeFloor_);
            if (overFloor >= kFloorLeapMinDb && leap >= overFloor - kFloorLeapSlackDb) {
                leaptFromFloor = true;
            }
        }
        steepest = std::max(steepest, leap);
        edgeHistory_[edgeAt_] = edge;
        edgeAt_ = (edgeAt_ + 1) % n;
        blockEdge += edge;
        ++measured;
    }
    if (measured > 0) {
        const float p = static_cast<float>(blockEdge / static_cast<double>(measured));
        if (!(edgeFloor_ > 0.0f)) {
            edgeFloor_ = p;
        } else {
            RoomFollower(count, sampleRate_).follow(edgeFloor_, p);
        }
    }
    return {steepest, leaptFromFloor};
}

AttackMeter::Swell AttackMeter::swell(std::uint64_t strike, std::uint64_t peakStart,
                                      std::uint64_t peakEnd) const {
    // Reads the milliseconds measure() keeps (see kSwellFromMs in
    // fft_noise_detector_rules.h for why, and for the shares it is read at). The
    // reading reaches back to what sounded before the strike, and the
    // envelope's span before that.
    const std::uint64_t ms = std::max<std::uint64_t>(1, msToSamples(1, sampleRate_));
    const std::uint64_t reach = (kSwellBeforeFromMs + kSwellSpanMs) * ms;
    if (strike < reach) {
        return {};
    }
    // The milliseconds heard since then lie at the end of the ring, in
    // order: heard(0) is the oldest of them.
    std::size_t skipped = kSwellHistoryMs - swellHeld_;
    while (skipped < kSwellHistoryMs &&
           swellHistory_[(swellAt_ + skipped) % kSwellHistoryMs].start + reach < strike) {
        ++skipped;
    }
    const std::size_t count = kSwellHistoryMs - skipped;
    auto heard = [&](std::size_t i) -> const Millisecond& {
        return swellHistory_[(swellAt_ + skipped + i) % kSwellHistoryMs];
    };
    if (count == 0 || heard(0).start > strike - kSwellBeforeFromMs * ms) {
        return {};  // the ring no longer reaches back before the strike
    }
    auto firstFrom = [&](std::uint64_t clock) {
        std::size_t i = 0;
        while (i < count && heard(i).start < clock) {
            ++i;
        }
        return i;
    };
    const std::size_t beforeFrom = firstFrom(strike - kSwellBeforeFromMs * ms);
    const std::size_t beforeTo = firstFrom(strike - kSwellBeforeToMs * ms);
    const std::size_t riseFrom = firstFrom(strike - kSwellLeadMs * ms);
    const std::size_t peakFrom =
        std::max(riseFrom, firstFrom(peakStart - std::min(peakStart, kSwellPeakLeadMs * ms)));
    const std::size_t peakTo = firstFrom(peakEnd);
    if (beforeTo <= beforeFrom || peakFrom >= peakTo) {
        return {};
    }
    // Each share is timed in both series, and the quicker kept.
    constexpr float kUnread = std::numeric_limits<float>::infinity();
    float toTop = kUnread;
    float halfway = kUnread;
    for (const float Millisecond::*series : {&Millisecond::energy, &Millisecond::edge}) {
        auto envelope = [&](std::size_t i) {
            float loudest = 0.0f;
            for (std::size_t j = i + 1 > kSwellSpanMs ? i + 1 - kSwellSpanMs : 0; j <= i; ++j) {
                loudest = std::max(loudest, heard(j).*series);
            }
            return loudest;
        };
        double sum = 0.0;
        for (std::size_t i = beforeFrom; i < beforeTo; ++i) {
            sum += heard(i).*series;
        }
        const float before = static_cast<float>(sum / static_cast<double>(beforeTo - beforeFrom));
        std::size_t peak = peakFrom;
        for (std::size_t i = peakFrom; i < peakTo; ++i) {
            if (heard(i).*series > heard(peak).*series) {
                peak = i;
            }
        }
        const float rise = envelope(peak) - before;
        if (!(rise > 0.0f)) {
            continue;  // nothing rose here: no swell to read
        }
        // From where the envelope, before it first had risen by `share` of
        // the rise, had stayed above a tenth of it, to there.
        auto timeTo = [&](float share) {
            std::size_t risen = riseFrom;
            while (risen < peak && envelope(risen) - before < share * rise) {
                ++risen;
            }
            std::size_t begun = risen;
            while (begun > riseFrom && envelope(begun - 1) - before >= kSwellFootShare * rise) {
                --begun;
            }
            return samplesToMs(heard(risen).start - heard(begun).start, sampleRate_);
        };
        toTop = std::min(toTop, timeTo(kSwellTopShare));
        halfway = std::min(halfway, timeTo(kSwellHalfShare));
    }
    auto readOrZero = [&](float ms) { return ms == kUnread ? 0.0f : ms; };
    return {readOrZero(toTop), readOrZero(halfway)};
}

void AttackMeter::reset() {
    // The ring of edge energies read from anywhere is the same silence, so
    // where the next millisecond goes need not move; nor need the swell's,
    // of which none is held.
    edgeHistory_.fill(0.0f);
    swellHeld_ = 0;
    lastSample_ = 0.0f;
}

void AttackMeter::forgetRoom() {
    edgeFloor_ = 0.0f;
}

}  // namespace tavrel::detection
