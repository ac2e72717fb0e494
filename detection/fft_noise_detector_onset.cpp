// Onset tracking: when a block rises out of the room, the sound it starts
// is followed until it has fallen away (a tap) or held or risen too
// slowly for one; only a fallen sound goes on to be judged
// (fft_noise_detector_judging.cpp).
#include "detection/fft_noise_detector.h"

#include <algorithm>
#include <cstdint>

#include "common/logger.h"
#include "detection/audio_time.h"
#include "detection/fft_noise_detector_rules.h"

namespace tavrel::detection {

using common::logDebug;
using namespace rules;

float FFTNoiseDetector::heldFlatMs() const {
    const SoundLevels& levels = soundLevels_;
    const std::size_t held = levels.size();
    std::size_t peak = 0;
    while (peak < held && levels[peak].start != event_.peakStart) {
        ++peak;
    }
    if (peak == held) {
        return 0.0f;
    }
    const float floor = levels[peak].lift - kFlatHoldDb;
    std::size_t first = peak;
    while (first > 0 && levels[first - 1].start >= event_.start &&
           levels[first - 1].lift >= floor) {
        --first;
    }
    std::size_t last = peak;
    while (last + 1 < held && levels[last + 1].lift >= floor) {
        ++last;
    }
    return samplesToMs(levels[last].end - levels[first].start, sampleRate_);
}

bool FFTNoiseDetector::strikesAnew(float lift) const {
    if (!(lift >= kOnsetLiftDb && lift > lastLift_ && blockAttack_.leapDb >= kStrikeAttackDb)) {
        return false;
    }
    return !eventActive_ || clock_ - event_.start > msToSamples(kStrikeSpanMs, sampleRate_);
}

FFTNoiseDetector::Step FFTNoiseDetector::trackOnset(float lift, float energy, float similarity,
                                                    float flatness, std::size_t count) {
    Step step(event_);
    const std::uint64_t blockStart = clock_;
    const std::uint64_t blockEnd = clock_ + count;
    const float jump = lift - lastLift_;
    // In the tail of a confirmed tap only a strike about as loud as it
    // starts a new sound; its own ringing does not.
    const bool inTail = blockStart < tailEnd_ && lift < tailPeak_ - kTailStrikeDb;
    const bool onset = lift >= kOnsetLiftDb && jump >= kOnsetJumpDb && !(inTail && !eventActive_);

    if (!eventActive_) {
        // A strike into words rises by less than an onset's jump over them
        // (kStrikeAttackDb); it starts a sound all the same.
        if (onset || (strikesAnew(lift) && !inTail)) {
            eventActive_ = true;
            event_ = Event{};
            event_.start = blockStart;
            event_.firstStart = blockStart;
            event_.attackStart = blockStart;
            event_.strikeLeapDb = std::max(blockAttack_.leapDb, lastAttack_.leapDb);
            // The level the sound rose from. A strike that began in the
            // last milliseconds of the block before (a stick's or a
            // finger's touch ahead of its hit) lifted that block a little
            // without making it an onset, and measured from there the tap
            // stood out much less than it does: when that block's edge
            // energy leapt as a strike's does (or, in a loud room, rose from
            // the room's edge level at once: see kFloorLeapMinDb in
            // attack_meter.cpp), the block before it counts. Only such a
            // leap: a syllable that swells over two blocks is still measured
            // from the block just before its onset, as taking the lower of
            // the two levels for every sound let more words through.
            event_.preLift = lastAttack_.leapDb >= kStrikeAttackDb || lastAttack_.fromRoom
                                 ? std::min(lastLift_, liftTwoBack_)
                                 : lastLift_;
            event_.takeLoudest(lift, blockStart, blockEnd, energy, similarity, flatness);
            event_.risenTo = lift;
            event_.blocks = 1;
            event_.ringing = onset;
            event_.jumped = onset;
            step.peakIsThisBlock = true;
        }
        return step;
    }

    ++event_.blocks;
    // A later strike of the same sound comes within kStrikeSpanMs of its
    // first onset; the sound is then timed from the strike's block.
    auto withinStrikeSpan = [&](std::uint64_t at) {
        return at - event_.firstStart <= msToSamples(kStrikeSpanMs, sampleRate_);
    };
    auto restartAtThisBlock = [&] {
        event_.start = blockStart;
        event_.holdLeft = 0;
        event_.blocks = 1;
        event_.risenTo = lift;
        event_.ringing = false;
        event_.jumped = false;
    };
    const bool strike = onset || (blockAttack_.leapDb >= kStrikeAttackDb && jump > 0.0f &&
                                  withinStrikeSpan(blockStart));
    if (strike && (lift > event_.peakLift || event_.holdLeft > 0)) {
        // A second, louder strike within the sound, or one that rises
        // again after the first fell (a clap is two or three of them): the
        // tap is timed from it, against the level before the first.
        if (!onset) {
            logDebug("Strike within the sound: edge energy leapt ", blockAttack_.leapDb, " dB");
        }
        restartAtThisBlock();
        event_.jumped = onset;
        event_.attackStart = blockStart;
        event_.strikeLeapDb = std::max(event_.strikeLeapDb, blockAttack_.leapDb);
        event_.slowRise = false;
    }
    const bool inRiseWindow =
        blockEnd - event_.start <= msToSamples(kRiseWindowMs, sampleRate_) + count;
    if (inRiseWindow) {
        event_.risenTo = std::max(event_.risenTo, lift);
    }
    if (lift > event_.peakLift) {
        if (!inRiseWindow && lift > event_.risenTo + kLateRiseDb) {
            event_.slowRise = true;
        }
        event_.takeLoudest(lift, blockStart, blockEnd, energy, similarity, flatness);
        step.peakIsThisBlock = true;
        // A struck body is loudest at its strike; a sound that grew after
        // it swelled.
        event_.ringing = inRiseWindow && event_.jumped;
    } else if (event_.ringing && event_.holdLeft == 0) {
        const bool open = blockStart - event_.peakStart >= msToSamples(kRingOpenMs, sampleRate_);
        const bool lower = lift < event_.ringLow;
        if (lift > event_.ringLow + kRingRiseDb || lift < lastLift_ - kMaxFallDb ||
            (open && lift > event_.peakLift - kRingOpenDb) ||
            (!lower && blockStart - event_.ringLowStart >= msToSamples(kRingHoldMs, sampleRate_))) {
            event_.ringing = false;
        }
        if (lower) {
            event_.ringLow = lift;
            event_.ringLowStart = blockStart;
        }
    }
    const float rise = event_.peakLift - std::max(event_.preLift, 0.0f);
    const float fall = std::clamp(rise * kFallShare, kMinFallDb, kMaxFallDb);
    const bool fallen = lift <= event_.peakLift - fall;
    if (fallen && event_.slowRise && event_.holdLeft == 0 && blockStart == event_.peakEnd &&
        withinStrikeSpan(event_.peakStart)) {
        // A late peak that fell at once (see kLateRiseDb).
        logDebug("Strike within the sound: fell at once from its late peak");
        event_.slowRise = false;
        event_.start = event_.peakStart;
    }
    if (event_.mustFall) {
        event_.mustFall = false;
        if (!fallen) {
            logDebug("Not a tap: rose again, rise ", event_.peakLift, " dB");
            eventActive_ = false;
            return step;
        }
    }
    const bool inTime =
        blockEnd - event_.start <=
        msToSamples(event_.ringing ? kRingDeadlineMs : kFallDeadlineMs, sampleRate_);
    if (event_.holdLeft > 0) {
        // Fallen already: a tap stays down, a consonant gives way to its
        // vowel.
        if (lift > event_.peakLift - fall * kStayDownShare) {
            // A clap's later strike, if it falls again at once (see
            // kStayDownBlocks).
            if (withinStrikeSpan(blockStart)) {
                // Taken by its level alone: attackStart stays where the
                // edge energy last showed a strike.
                logDebug("Strike within the sound: rose again after its fall");
                restartAtThisBlock();
                event_.mustFall = true;
                return step;
            }
            logDebug("Not a tap: rose again, rise ", event_.peakLift, " dB");
            eventActive_ = false;
            return step;
        }
        if (--event_.holdLeft > 0) {
            return step;
        }
    } else if (fallen && inTime && !event_.slowRise) {
        event_.holdLeft = kStayDownBlocks;
        event_.prominence = rise;
        event_.fallMs = samplesToMs(blockEnd - event_.start, sampleRate_);
        event_.sinceAttackMs = samplesToMs(blockEnd - event_.attackStart, sampleRate_);
        if (event_.holdLeft > 0) {
            return step;
        }
    } else {
        if (!inTime || (fallen && event_.slowRise)) {
            // Sustained, or risen too slowly: not a tap. A later sharp rise
            // within the same sound may still be one.
            logDebug("Not a tap: ", event_.slowRise ? "slow rise" : "no fall in time", ", rise ",
                     event_.peakLift, " dB");
            eventActive_ = false;
        }
        return step;
    }
    step.confirmed = true;
    step.confirmedAt = blockEnd;
    step.settled = lift <= std::max(event_.preLift, 0.0f) + kSettledDb;
    eventActive_ = false;
    tailEnd_ = blockEnd + msToSamples(kTailMs, sampleRate_);
    tailPeak_ = event_.peakLift;
    return step;
}

}  // namespace tavrel::detection
