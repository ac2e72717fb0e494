// Judging: a sound the onset tracker confirmed is scored against the
// trained taps (match, level, prominence, flatness, fall) and refused
// where it sounds as a voice does; the press waits for what follows it.
#include "detection/fft_noise_detector.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <utility>

#include "common/logger.h"
#include "detection/audio_time.h"
#include "detection/fft_noise_detector_rules.h"
#include "detection/room_follower.h"

namespace tavrel::detection {

using common::logDebug;
using namespace rules;

float FFTNoiseDetector::strikeSimilarity(bool voiceHeard, float held, bool leapt,
                                         const std::array<float, kBands>& keep) const {
    // Where a voice is heard, its swing can carry its own shape into what a
    // block added over whole bands; what the block added in the gaps
    // between the voice's peaks (readValleys) is then the tap's shape, and
    // the better of the two readings counts. Under speech at 0 and -10 dB
    // this found 2 and 4 more taps on the tuning set and 7 and 10 on the
    // held-out one, and pressed no more words; taken also where no voice is
    // heard (a room's noise has no gaps to read), it found a few more on
    // the held-out set and pressed one more word on the tuning set.
    const PeakAndNeighbours whole = loudest_.wholeBands();
    const float wholeMatch = strikeSimilarityOf(whole, voiceHeard, keep);
    if (!voiceHeard) {
        return wholeMatch;
    }
    const PeakAndNeighbours valleys = loudest_.valleys();
    const float plain = std::max(wholeMatch, strikeSimilarityOf(valleys, voiceHeard, keep));
    // The same readings without what still sounds in the block that
    // confirms the sound, as far as that is trusted (kStrikeCarriesFrom,
    // kStrikeCarriesFull, and a strike's leap in place of its share).
    const PeakAndNeighbours strike = withoutWhatHolds(whole, last_.excess);
    float added = 0.0f;
    float kept = 0.0f;
    for (std::size_t b = 0; b < kBands; ++b) {
        added += whole.peak[b];
        kept += strike.peak[b];
    }
    const float carries =
        leapt ? 1.0f
              : ramp(added > 0.0f ? kept / added : 0.0f, kStrikeCarriesFrom, kStrikeCarriesFull);
    const float trust = (1.0f - held) * carries;
    if (!(trust > 0.0f)) {
        return plain;
    }
    const float cleaned = std::max(
        strikeSimilarityOf(strike, voiceHeard, keep),
        strikeSimilarityOf(withoutWhatHolds(valleys, last_.valleyExcess), voiceHeard, keep));
    return plain + trust * std::max(cleaned - plain, 0.0f);
}

bool FFTNoiseDetector::lowProfile() const {
    return profileLowShare_ >= kLowProfileShare;
}

bool FFTNoiseDetector::lowSoundOfLowProfile() const {
    return lowProfile() && lowSound(loudest_.block.highShare);
}

std::array<float, FFTNoiseDetector::kBands> FFTNoiseDetector::bandsAboveTheWords(float held) const {
    // A bright profile's bands of a voice's first formant where it has next
    // to no share, read the less the further the words before the onset
    // stood over the room there, for a brief sound that added even noise
    // above them (kWordBandShareMax).
    std::array<float, kBands> keep{};
    keep.fill(1.0f);
    if (lowProfile()) {
        return keep;
    }
    const float struck =
        (1.0f - held) * ramp(loudest_.upperSpread, kUpperSpreadFrom, kUpperSpreadFull);
    if (!(struck > 0.0f)) {
        return keep;
    }
    for (std::size_t b = 0; b < kBands; ++b) {
        if (kBandEdgesHz[b + 1] <= kLowBandsTopHz && profileBands_[b] < kWordBandShareMax) {
            const float wordsDb = 10.0f * std::log10(std::max(underlying_[b], kPowerFloor) /
                                                     std::max(background_[b], kPowerFloor));
            keep[b] =
                1.0f - struck * ramp(wordsDb, kWordBandOverRoomFromDb, kWordBandOverRoomFullDb);
        }
    }
    return keep;
}

std::array<float, FFTNoiseDetector::kBands> FFTNoiseDetector::withoutWhatHolds(
    const std::array<float, kBands>& added, const std::array<float, kBands>& holds) const {
    // The trained shape scaled to fit what the block added (least squares)
    // is the strike's part of it; beyond that part, a band loses as much as
    // still sounds there in `holds`, which a fallen strike has left.
    float fit = 0.0f;
    float norm = 0.0f;
    for (std::size_t b = 0; b < kBands; ++b) {
        fit += added[b] * profileBands_[b];
        norm += profileBands_[b] * profileBands_[b];
    }
    const float scale = norm > 0.0f ? fit / norm : 0.0f;
    std::array<float, kBands> strike = added;
    for (std::size_t b = 0; b < kBands; ++b) {
        strike[b] -= std::min(holds[b], std::max(added[b] - scale * profileBands_[b], 0.0f));
    }
    return strike;
}

FFTNoiseDetector::PeakAndNeighbours FFTNoiseDetector::withoutWhatHolds(
    const PeakAndNeighbours& added, const std::array<float, kBands>& holds) const {
    PeakAndNeighbours strike = added;
    strike.peak = withoutWhatHolds(added.peak, holds);
    strike.before = withoutWhatHolds(added.before, holds);
    strike.after = withoutWhatHolds(added.after, holds);
    return strike;
}

float FFTNoiseDetector::strikeSimilarityOf(const PeakAndNeighbours& added, bool voiceHeard,
                                           const std::array<float, kBands>& keep) const {
    // The best Bhattacharyya coefficient of the loudest block's added
    // shares, and of those of the loudest block joined with the sound's
    // block before it or after it: against the tilted shapes, or where a
    // voice is heard against the trained shape alone and joined only with a
    // block whose added sound differs in shape from the loudest block's.
    auto bestTilt = [this, voiceHeard, &keep](const std::array<float, kBands>& excess) {
        const float total = totalOf(excess);
        if (!(total > 0.0f)) {
            return 0.0f;
        }
        if (voiceHeard) {
            return keptShareMatch(excess, total, tiltedBands_[kTiltSteps / 2], keep);
        }
        float best = 0.0f;
        for (const std::array<float, kBands>& shape : tiltedBands_) {
            best = std::max(best, keptShareMatch(excess, total, shape, keep));
        }
        return best;
    };
    const std::array<float, kBands>& peak = added.peak;
    const float peakTotal = totalOf(peak);
    float best = bestTilt(peak);
    const std::pair<bool, const std::array<float, kBands>*> neighbours[] = {
        {added.hasBefore, &added.before}, {added.hasAfter, &added.after}};
    for (const auto& [present, excess] : neighbours) {
        if (!present) {
            continue;
        }
        if (voiceHeard) {
            const float total = totalOf(*excess);
            if (!(total > 0.0f) || !(peakTotal > 0.0f)) {
                continue;
            }
            std::array<float, kBands> shares{};
            for (std::size_t b = 0; b < kBands; ++b) {
                shares[b] = (*excess)[b] / total;
            }
            if (shareMatch(peak, peakTotal, shares) >= kJoinSameShapeMax) {
                continue;
            }
        }
        std::array<float, kBands> joined{};
        for (std::size_t b = 0; b < kBands; ++b) {
            joined[b] = peak[b] + (*excess)[b];
        }
        best = std::max(best, bestTilt(joined));
    }
    return best;
}

float FFTNoiseDetector::scoreTap(const Step& step, float prominenceDb, float similarity,
                                 float voicing, float strikeSigns) const {
    // Each part is 0 to 1 and the score is their product: a tap has to match
    // in every respect, and one clear miss (a voice's harmonic spectrum, a
    // burst that hardly stands out of the words around it) is enough.
    // A low sound's match from kLowMatchFloor (its shape read where a voice's
    // low harmonics lie too).
    const float matchFloor = lowSoundOfLowProfile() ? kLowMatchFloor : kMatchFloor;
    const float match = ramp(similarity, matchFloor, kMatchFull);
    const float reference = std::max(profile_.energyThreshold, kEnergyThresholdFloor);
    const float levelDb = 10.0f * std::log10(std::max(step.sound.peakEnergy, kTiny) / reference);
    const float quietest =
        kQuietestDbAtZero + (kQuietestDbAtOne - kQuietestDbAtZero) * sensitivity_;
    const float level = ramp(levelDb, -quietest, -quietest + kLevelRampDb);
    // How far the sound broke the comb of voiced words before it
    // (kDilutedProminenceFloorDb).
    const float diluted = combHeard(onsetVoicing_) * (1.0f - combHeard(voicing)) *
                          (1.0f - ramp(step.sound.fallMs, kHeldFromMs, kHeldFullMs));
    // How far its edge energy leapt as a strike's (kLeapProminenceFromDb).
    const float strikeLeap =
        ramp(step.sound.strikeLeapDb, kLeapProminenceFromDb, kLeapProminenceFullDb);
    // How far it shows a strike's signs (kSignsProminenceFrom).
    const float signsShown = ramp(strikeSigns, kSignsProminenceFrom, kSignsProminenceFull);
    // The plain ramp moved `weight` of the way to a lower one; the most
    // lenient of the moved ramps counts.
    auto prominenceRamp = [prominenceDb](float weight, float floorDb, float fullDb) {
        return ramp(prominenceDb, kProminenceFloorDb - weight * (kProminenceFloorDb - floorDb),
                    kProminenceFullDb - weight * (kProminenceFullDb - fullDb));
    };
    const float prominence =
        std::max({prominenceRamp(diluted, kDilutedProminenceFloorDb, kDilutedProminenceFullDb),
                  prominenceRamp(strikeLeap, kLeapProminenceFloorDb, kLeapProminenceFullRiseDb),
                  prominenceRamp(signsShown, kSignsProminenceFloorDb, kSignsProminenceFullDb)});
    // A sound on a voice's uneven power that stopped dead after holding
    // (kStoppedBriskMs), and one that only faded late (kBriskFallMs) unless
    // it rang down (kRingOpenMs).
    float brisk = 1.0f;
    if (step.settled) {
        brisk = 1.0f - ramp(step.sound.fallMs, kStoppedBriskMs, kStoppedDeadMs) *
                           (1.0f - evenAsNoise(loudest_.spread));
    } else if (!step.sound.ringing) {
        brisk = ramp(step.sound.fallMs, static_cast<float>(kFallDeadlineMs), kBriskFallMs);
    }
    // Voiced sound is harmonic, so its spectrum is far less flat than the
    // taps it was mistaken for; the trained taps' own flatness is the
    // measure, unless the profile's flatness is a noise's
    // (kFlatnessTrustMax). A sound without a comb is not flat for another
    // reason, a boom (see kFlatnessFullShare).
    float flatness = 1.0f;
    if (flatnessThreshold_ > 0.0f && flatnessThreshold_ <= kFlatnessTrustMax) {
        const float tonal = ramp(step.sound.peakFlatness / flatnessThreshold_, kFlatnessFloorShare,
                                 kFlatnessFullShare);
        const float comb = combHeard(voicing);
        flatness = 1.0f - comb * (1.0f - tonal);
    }
    logDebug("Tap factors: match ", match, " level ", level, " prominence ", prominence,
             " flatness ", flatness, " fall ", brisk);
    return match * level * prominence * flatness * brisk;
}

float FFTNoiseDetector::highsDropDb() const {
    if (loudest_.blocksAfter < 2) {
        return std::numeric_limits<float>::infinity();
    }
    return 10.0f * std::log10(std::max(loudest_.highPower, kPowerFloor) /
                              std::max(loudest_.highPowerTwoAfter, kPowerFloor));
}

float FFTNoiseDetector::highsHeld() const {
    return ramp(loudest_.block.highShare, kReleaseHighShareFrom, kReleaseHighShareFull) *
           (1.0f - ramp(highsDropDb(), kHighsHeldFullDb, kHighsHeldFromDb));
}

float FFTNoiseDetector::highsToTrained() const {
    // The larger share of the power above kHighFromHz in what the loudest
    // block, or the sound's block before it, added, against the trained
    // shape's share there; 1 where the trained shape has none.
    if (!(profileHighShare_ > 0.0f)) {
        return 1.0f;
    }
    const float beforeTotal = loudest_.hasBefore ? totalOf(loudest_.before.excess) : 0.0f;
    const float before =
        beforeTotal > 0.0f ? highBandsOf(loudest_.before.excess) / beforeTotal : 0.0f;
    return std::max(loudest_.block.highShare, before) / profileHighShare_;
}

float FFTNoiseDetector::judgeSound(const Step& step) {
    const Event& sound = step.sound;
    // Only the block that confirms a tap scores: a sound is judged once
    // it is over, and judged once. The voicing is read over the window
    // that ends with this block, which still holds the tap and its tail
    // (and a syllable's vowel, which follows its burst at once), and over
    // the sound's own windows, the first from its onset and the one centred
    // on its loudest block: a syllable that stops as briskly as a tap is
    // confirmed a block or two after its vowel stopped, and the window that
    // ends then holds what followed the vowel (quiet, a closing hiss, the
    // room) as much as the vowel itself. The most voiced of the readings
    // counts, and so does the most of the lone-harmonics readings (see
    // kVoiceAddedFull). On the bench, under voices made from recorded
    // speech, the first window took 8 of 27 and 4 of 7 of the presses of
    // the speech alone (tuning and held-out taps) and 6 of 40 and 16 of 78
    // under another synthesizer's voices never tuned on; it lost 2 of the
    // 785 held-out taps struck into the bench's own voices at -10 dB, 4 of
    // the 2786 struck into its other voices, and none in noise. The window
    // on the loudest block took 2 and 1 more presses of those voices and
    // lost no tap.
    float ownVoicing = 0.0f;
    float ownLone = -1.0f;
    auto readOwn = [&](std::uint64_t windowEnd) {
        if (windowEnd < step.confirmedAt) {
            ownVoicing = std::max(
                ownVoicing,
                voicingMeter_.endedAgo(static_cast<std::size_t>(step.confirmedAt - windowEnd)));
            ownLone = std::max(ownLone, voicingMeter_.loneHarmonics());
        }
    };
    const std::uint64_t firstWindowEnd = sound.start + fftSize_;
    const std::uint64_t peakWindowEnd = sound.peakEnd + fftSize_ / 2;
    readOwn(firstWindowEnd);
    if (peakWindowEnd > firstWindowEnd) {
        readOwn(peakWindowEnd);
    }
    // Read last, so the comb the meter leaves for sharedWithOnset is the
    // one heard now.
    const float voicing = std::max(voicingMeter_.recent(), ownVoicing);
    const float lone = std::max(voicingMeter_.loneHarmonics(), ownLone);
    // How far the tap stands out of what sounded before it: the plain
    // rise, or the rise where its shape shows when that is more (a tap
    // struck into words; on the bench this found 4 and 12 more of the
    // soft taps under speech, tuning and held-out, and no more presses
    // on speech alone).
    const float prominence = std::max(sound.prominence, loudest_.block.visibleRise);
    // How far the sound held as long as a syllable, not falling as a tap.
    const float held = ramp(sound.fallMs, kHeldFromMs, kHeldFullMs);
    // A voice is heard, for the shape match, when the sound brings
    // voicing of its own, or when the words before it were voiced and it
    // is not plainly a strike into them (see kMaxTiltDbPerOctave).
    const bool strikeIntoWords = prominence >= kProminenceFloorDb && sound.fallMs < kHeldFullMs;
    const bool voiceHeard =
        voicing >= kTiltVoicingMax || (onsetVoicing_ >= kTiltVoicingMax && !strikeIntoWords);
    // The onset, or a later strike, leapt in edge energy as a struck
    // body's click does (kStrikeAttackDb).
    const bool leapt = sound.strikeLeapDb >= kStrikeAttackDb;
    // For a bright profile, the bands the words before it filled are left
    // out of the match (bandsAboveTheWords).
    const std::array<float, kBands> keep = bandsAboveTheWords(held);
    const float similarity =
        std::max(sound.peakSimilarity, strikeSimilarity(voiceHeard, held, leapt, keep));
    // Voicing that was there before the onset excuses the voicing heard
    // now only as far as the window still holds what sounded before: a
    // sound that held its level until the window lies wholly within it,
    // standing well out of what was before, is heard on its own. How far
    // it stands out is read as for the prominence factor: a held syllable
    // at a new pitch stood 15 dB out of the gaps of the comb before it but
    // only 9 dB over whole bands, and with only the factor reading the gaps
    // it was pressed (one word of the speech under the bench's taps, at
    // every tap level; no tap was lost for reading it here as well).
    const float ownWindow = held * ramp(prominence, kProminenceFloorDb, kProminenceFullDb);
    // How far a voicing reading `now` is voiced and the sound's own: more
    // than `before` the onset, or read over a window of its own.
    auto voicedOwn = [ownWindow](float now, float before) {
        return ramp(now, kVoicedFrom, kVoicedFull) *
               std::max(ramp(now - before, 0.0f, kVoiceAddedFull), ownWindow);
    };
    // A sound whose envelope swelled as a vowel's does (kSwellFromMs), and
    // one held as long as a syllable without a strike's leap, as a voice
    // drives its vowel.
    const AttackMeter::Swell swelled =
        attackMeter_.swell(sound.start, sound.peakStart, sound.peakEnd);
    const float drivenHold = leapt ? 0.0f : held;
    // A body struck at once and ringing in its trained modes, which a vowel
    // heard through its ring followed (kStruckModesFrom, kStruckCombFull).
    const float onItsModes = ramp(loudest_.binMatch, kStruckModesFrom, kStruckModesFull) *
                             (1.0f - ramp(swelled.toTopMs, kStruckTopFullMs, kStruckTopFromMs)) *
                             (1.0f - drivenHold) *
                             (1.0f - ramp(voicing, kStruckCombFull, kStruckCombNone));
    // Held flat after its loudest block (kFlatHoldDb).
    const float flatMs = heldFlatMs();
    // The signs of a strike the sound shows taken together, where each
    // alone is too weak for an excuse (kStrikeSignsFrom).
    const float signs = strikeSigns({.highShare = loudest_.block.highShare,
                                     .spread = loudest_.spread,
                                     .binMatch = loudest_.binMatch,
                                     .bandMatch = similarity,
                                     .voicing = voicing,
                                     .heldFlatMs = flatMs,
                                     .fallMs = sound.fallMs});
    const float strikeShown = ramp(signs, kStrikeSignsFrom, kStrikeSignsFull);
    // Too brief a sound for the voicing to be its own (kBriefFallMs), a
    // strike's even noise that a vowel followed (kStrikeSpreadFrom), or a
    // strike's signs taken together. The voicing is the comb's or a high
    // voice's lone harmonics', each added over what was heard before the
    // onset.
    const float voiced = std::max(voicedOwn(voicing, onsetVoicing_),
                                  voicedOwn(lone, std::max(onsetVoicing_, onsetLone_))) *
                         ramp(sound.sinceAttackMs, kBriefFallMs, kHeldFromMs) *
                         (1.0f - std::max(evenAsNoise(loudest_.spread), onItsModes)) *
                         (1.0f - strikeShown);
    // A held sound that carries the very comb of the voice heard before
    // its onset is that voice going on, however weak its comb reads; only
    // a voice heard before can go on, and not one a strike broke into, whose
    // comb goes on under the strike (kSameCombFrom).
    const float shared = voicingMeter_.sharedWithOnset();
    const float sameVoice = ramp(shared, kSameCombFrom, kSameCombFull) *
                            (sound.struckInto ? 0.0f : held) * combHeard(onsetVoicing_);
    // Held as long as a syllable without a strike's leap, it swelled
    // however soon it was halfway; and a comb the sound brought itself, on
    // a voice's uneven power, swelled by its top alone (kCombSwellFromMs).
    const float ownComb = combHeard(voicing) * (1.0f - combHeard(onsetVoicing_)) *
                          (1.0f - evenAsNoise(loudest_.spread));
    const float struck =
        (1.0f -
         ramp(swelled.toTopMs, kSwellFromMs, kSwellFullMs) *
             std::max(ramp(swelled.halfwayMs, kHalfSwellFromMs, kHalfSwellFullMs), drivenHold)) *
        (1.0f - ownComb * ramp(swelled.toTopMs, kCombSwellFromMs, kCombSwellFullMs));
    // A low sound whose added power lies off the trained taps' bins
    // (kBinMatchFloor).
    const float onModes = lowSound(loudest_.block.highShare)
                              ? ramp(loudest_.binMatch, kBinMatchFloor, kBinMatchFull)
                              : 1.0f;
    // Held flat after its loudest block with no click at its onset, as a
    // voice drives its sound (kFlatHoldDb).
    const float driven = ramp(flatMs, kFlatFromMs, kFlatFullMs) *
                         (1.0f - ramp(sound.strikeLeapDb, kFlatLeapFromDb, kFlatLeapFullDb));
    // A low sound out of a pause, far less even than the trained low body
    // (kUnevenToTrainedFull).
    const float uneven =
        lowSoundOfLowProfile() && trainedSpread_ > 0.0f
            ? (1.0f -
               ramp(loudest_.spread / trainedSpread_, kUnevenToTrainedFull, kUnevenToTrainedFrom)) *
                  ramp(prominence, kUnevenProminenceFromDb, kUnevenProminenceFullDb) *
                  ramp(trainedSpread_, kTrainedEvenFrom, kTrainedEvenFull)
            : 0.0f;
    // A low sound out of a pause without the highs a strike of the trained
    // body brings, and without its click (kStrikeHighsFull).
    const float highsRead = highsToTrained();
    const float dull = lowSoundOfLowProfile() && !leapt
                           ? (1.0f - ramp(highsRead, kStrikeHighsFull, kStrikeHighsFrom)) *
                                 ramp(prominence, kHighsProminenceFromDb, kHighsProminenceFullDb) *
                                 ramp(profileHighShare_, kTrainedHighsFrom, kTrainedHighsFull)
                           : 0.0f;
    // A blast of air on the microphone, its power below the bands
    // (kBlastShareFrom).
    const float belowBands = loudest_.block.belowBands;
    const float addedInAll = belowBands + totalOf(loudest_.block.excess);
    const float belowShare = addedInAll > 0.0f ? belowBands / addedInAll : 0.0f;
    const float blastFrom = std::max(kBlastShareFrom, kBlastOverTrained * profileBelowShare_);
    const float blast = ramp(belowShare, blastFrom, blastFrom + kBlastShareSpan);
    // A sound that shows next to none of a strike's signs (kStrikeSignsNone).
    const float strikeLike = ramp(signs, kStrikeSignsNone, kStrikeSignsFew);
    const float score = scoreTap(step, prominence, similarity, voicing, signs) * (1.0f - voiced) *
                        (1.0f - sameVoice) * struck * onModes * (1.0f - driven) * (1.0f - uneven) *
                        (1.0f - dull) * (1.0f - blast) * strikeLike;
    // The share of what the loudest block added that the match left out as
    // the words'.
    float peakAdded = 0.0f;
    float leftOut = 0.0f;
    for (std::size_t b = 0; b < kBands; ++b) {
        peakAdded += loudest_.block.excess[b];
        leftOut += (1.0f - keep[b]) * loudest_.block.excess[b];
    }
    const float wordsLeftOut = peakAdded > 0.0f ? leftOut / peakAdded : 0.0f;
    logDebug("Tap heard: rise ", sound.peakLift, " dB, prominence ", prominence, " dB, match ",
             similarity, ", flatness ", sound.peakFlatness, ", voicing ", voicing, " (",
             onsetVoicing_, " before), fall ", sound.fallMs, " ms",
             step.settled ? " (settled)" : "", sound.ringing ? " (rang)" : "", ", high share ",
             loudest_.block.highShare, ", spread ", loudest_.spread, ", bin match ",
             loudest_.binMatch, ", comb shared ", shared, ", swell ", swelled.toTopMs, " ms (",
             swelled.halfwayMs, " ms halfway), leap ", sound.strikeLeapDb, " dB, highs drop ",
             highsDropDb(), " dB, held flat ", flatMs, " ms, trained low share ", profileLowShare_,
             ", words left out ", wordsLeftOut, ", upper spread ", loudest_.upperSpread,
             ", trained spread ", trainedSpread_, ", highs to trained ", highsRead, " (trained ",
             profileHighShare_, "), below the bands ", belowShare, " (trained ", profileBelowShare_,
             "), lone harmonics ", lone, " (", onsetLone_, " before), strike signs ", signs,
             ", score ", score);
    return score;
}

void FFTNoiseDetector::holdForJudging(const Step& step, float score, std::size_t count) {
    // A tap still waiting is judged first; a second one that soon is
    // the same sound's ringing and was scored already.
    if (score > 0.0f && !waiting_) {
        waiting_ = WaitingTap{};
        WaitingTap& tap = *waiting_;
        tap.score = score;
        tap.onsetVoicing = onsetVoicing_;
        tap.highShare = loudest_.block.highShare;
        tap.peakEnergy = step.sound.peakEnergy;
        // What the onset found under the sound, against the room.
        float before = 0.0f;
        float room = 0.0f;
        for (std::size_t b = 0; b < kBands; ++b) {
            before += underlying_[b];
            room += background_[b];
        }
        tap.beforeOverRoom = 10.0f * std::log10(std::max(before, kTiny) / std::max(room, kTiny));
        tap.due = clock_ + count;
        if (loudest_.block.highShare >= kHighShareFrom) {
            tap.due += msToSamples(kVoiceAfterMs, sampleRate_);
        }
        // A sound whose highs held as a release's waits for what follows
        // (kReleaseAfterToMs).
        tap.highsHeld = highsHeld();
        tap.afterFrom = step.sound.peakStart + msToSamples(kReleaseAfterFromMs, sampleRate_);
        if (tap.highsHeld > 0.0f) {
            tap.due = std::max(tap.due,
                               step.sound.peakStart + msToSamples(kReleaseAfterToMs, sampleRate_));
        }
    }
}

float FFTNoiseDetector::judgeWaitingTap(float blockEnergy) {
    const WaitingTap tap = *waiting_;
    waiting_.reset();
    // A broadband tap was judged at once and has nothing after it yet.
    const float after = tap.highShare >= kHighShareFrom ? voicingMeter_.recent() : 0.0f;
    // A syllable's vowel carries more energy than the release that
    // opened it; a bright tap struck into words stands above the voice
    // heard after it (kBurstOverVowelFromDb).
    const float overAfter =
        10.0f * std::log10(std::max(tap.peakEnergy, kTiny) / std::max(blockEnergy, kTiny));
    const float voicedAfter =
        ramp(after, kVoicedFrom, kVoicedFull) *
        ramp(after - tap.onsetVoicing, 0.0f, kVoiceAddedFull) *
        (1.0f - ramp(overAfter, kBurstOverVowelFromDb, kBurstOverVowelFullDb)) *
        (1.0f - ramp(tap.beforeOverRoom, kWordsBeforeFromDb, kWordsBeforeFullDb));
    // A release's highs held until its vowel, as loud as it or louder,
    // came in (kHighsHeldFromDb).
    const float levelAfterDb =
        10.0f * std::log10(std::max(tap.levelAfter, kTiny) / std::max(tap.peakEnergy, kTiny));
    const float release =
        tap.highsHeld * ramp(levelAfterDb, kVowelOverReleaseFromDb, kVowelOverReleaseFullDb);
    const float confidence = tap.score * (1.0f - voicedAfter) * (1.0f - release);
    logDebug("Tap judged: voicing after ", after, ", words before ", tap.beforeOverRoom,
             " dB, highs held ", tap.highsHeld, ", level after ", levelAfterDb, " dB, confidence ",
             confidence);
    return confidence;
}

}  // namespace tavrel::detection
