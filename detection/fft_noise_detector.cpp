// The tap detector: its band layout and trained shapes, what each block
// of audio reads (band powers, lift over the room, the shape of what it
// added), and detect(), which passes each block through the onset
// tracker (fft_noise_detector_onset.cpp) and a confirmed sound on to be
// judged (fft_noise_detector_judging.cpp). The limits every step keeps,
// and the measurements behind them, are in fft_noise_detector_rules.h;
// training is in fft_noise_detector_training.cpp.
#include "detection/fft_noise_detector.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <utility>

#include "common/logger.h"
#include "common/path_text.h"
#include "detection/fft_noise_detector_rules.h"
#include "detection/kiss_fft_analyzer.h"
#include "detection/room_follower.h"
#include "detection/training_data_file.h"

namespace tavrel::detection {

using common::logDebug;
using common::logError;
using common::logInfo;
using namespace rules;

FFTNoiseDetector::FFTNoiseDetector(std::uint32_t sampleRate, std::size_t fftSize)
    : sampleRate_(sampleRate),
      fftSize_(fftSize),
      analyzer_(createKissFFTAnalyzer(sampleRate, fftSize)),
      voicingMeter_(*analyzer_),
      attackMeter_(sampleRate) {
    computeBandLayout();
    evenBands_.fill(0.0f);
    std::size_t used = 0;
    for (std::size_t b = 0; b < kBands; ++b) {
        used += bandBins_[b + 1] > bandBins_[b] ? 1 : 0;
    }
    for (std::size_t b = 0; b < kBands; ++b) {
        if (bandBins_[b + 1] > bandBins_[b]) {
            evenBands_[b] = 1.0f / static_cast<float>(used);
        }
    }
    setProfileBands(evenBands_);
    logDebug("Created FFT noise detector: ", fftSize_, " point FFT at ", sampleRate_, " Hz");
}

FFTNoiseDetector::~FFTNoiseDetector() = default;

void FFTNoiseDetector::computeBandLayout() {
    // Bands that lie above the analyzer's top frequency collapse to nothing
    // and take no part.
    const std::size_t lastBin = fftSize_ / 2;
    for (std::size_t b = 0; b <= kBands; ++b) {
        bandBins_[b] = std::min(analyzer_->frequencyToBin(kBandEdgesHz[b]), lastBin + 1);
    }
    if (analyzer_->binToFrequency(lastBin) <= kBandEdgesHz[kBands]) {
        bandBins_[kBands] = lastBin + 1;
    }
    for (std::size_t b = 1; b <= kBands; ++b) {
        bandBins_[b] = std::max(bandBins_[b], bandBins_[b - 1]);
    }
}

void FFTNoiseDetector::computeProfileBands() {
    // The trained taps' energy per band, from the profile spectrum placed on
    // the frequencies it was trained at (a profile from another FFT size or
    // rate lands on the same bands).
    std::array<double, kBands> bands{};
    const std::vector<float>& spectrum = profile_.spectrum;
    const double rate = profile_.sampleRate != 0 ? profile_.sampleRate : sampleRate_;
    const double hzPerBin =
        spectrum.size() > 1 ? rate / 2.0 / static_cast<double>(spectrum.size() - 1) : 0.0;
    double total = 0.0;
    double below = 0.0;
    std::size_t b = 0;
    for (std::size_t i = 0; i < spectrum.size(); ++i) {
        const double hz = static_cast<double>(i) * hzPerBin;
        if (hz < kBandEdgesHz[0]) {
            if (i > 0) {
                below += static_cast<double>(spectrum[i]) * spectrum[i];
            }
            continue;
        }
        while (b < kBands && hz >= kBandEdgesHz[b + 1]) {
            ++b;
        }
        if (b == kBands) {
            break;
        }
        const double v = spectrum[i];
        bands[b] += v * v;
        total += v * v;
    }
    // Only bands this detector hears take part; a profile with no energy in
    // them (or nothing usable) weighs every band alike.
    double heard = 0.0;
    for (std::size_t k = 0; k < kBands; ++k) {
        if (evenBands_[k] == 0.0f) {
            bands[k] = 0.0;
        }
        heard += bands[k];
    }
    if (!(heard > 0.0) || !std::isfinite(heard) || !(total > 0.0)) {
        setProfileBands(evenBands_);
        profileBins_.clear();
        trainedSpread_ = 0.0f;
        profileBelowShare_ = 0.0f;
        return;
    }
    profileBelowShare_ = std::isfinite(below) ? static_cast<float>(below / (below + total)) : 0.0f;
    std::array<float, kBands> shares{};
    for (std::size_t k = 0; k < kBands; ++k) {
        shares[k] = static_cast<float>(bands[k] / heard);
    }
    setProfileBands(shares);
    computeProfileBins(hzPerBin);
}

void FFTNoiseDetector::computeProfileBins(double hzPerBin) {
    // The trained magnitude at each of this analyzer's bins, read by
    // frequency off the profile's own bins (linear between the nearest two),
    // so a profile of another FFT size or rate is compared bin by bin too.
    const std::vector<float>& spectrum = profile_.spectrum;
    profileBins_.assign(fftSize_ / 2 + 1, 0.0f);
    for (std::size_t k = 0; k < profileBins_.size(); ++k) {
        const double at = static_cast<double>(analyzer_->binToFrequency(k)) / hzPerBin;
        const auto i = static_cast<std::size_t>(at);
        if (i + 1 < spectrum.size()) {
            const double f = at - static_cast<double>(i);
            profileBins_[k] = static_cast<float>((1.0 - f) * spectrum[i] + f * spectrum[i + 1]);
        }
    }
    trainedSpread_ = trainedSpreadOf(profileBins_);
}

float FFTNoiseDetector::trainedSpreadOf(const std::vector<float>& bins) const {
    // The trained taps' power (the square of the trained magnitude) read as
    // addedSpread reads what a block added, over the same bins.
    const std::size_t lo = analyzer_->frequencyToBin(kHarmonicLowHz);
    const std::size_t hi = std::min(analyzer_->frequencyToBin(kHarmonicHighHz), bins.size());
    return spreadOf(hi > lo ? hi - lo : 0, [&](auto&& use) {
        for (std::size_t k = lo; k < hi; ++k) {
            use(static_cast<double>(bins[k]) * bins[k]);
        }
    });
}

void FFTNoiseDetector::setProfileBands(const std::array<float, kBands>& shares) {
    profileBands_ = shares;
    profileLowShare_ = lowBandsOf(profileBands_);
    profileHighShare_ = highBandsOf(profileBands_);
    computeTiltedBands();
}

void FFTNoiseDetector::computeTiltedBands() {
    // The trained shares tilted about the pivot, each set normalised again;
    // step kTiltSteps / 2 is the trained shape itself.
    for (std::size_t t = 0; t < kTiltSteps; ++t) {
        const float dbPerOctave =
            kMaxTiltDbPerOctave *
            (2.0f * static_cast<float>(t) / static_cast<float>(kTiltSteps - 1) - 1.0f);
        float sum = 0.0f;
        for (std::size_t b = 0; b < kBands; ++b) {
            const float centre = std::sqrt(kBandEdgesHz[b] * kBandEdgesHz[b + 1]);
            const float gainDb = dbPerOctave * std::log2(centre / kTiltPivotHz);
            tiltedBands_[t][b] = profileBands_[b] * std::pow(10.0f, gainDb / 10.0f);
            sum += tiltedBands_[t][b];
        }
        for (float& share : tiltedBands_[t]) {
            share = sum > 0.0f ? share / sum : 0.0f;
        }
    }
}

SpectralResult FFTNoiseDetector::analyzeCentred(const float* samples, std::size_t count) {
    // The analyzer puts a short block under the falling tail of its window,
    // where the block's first samples weigh most and its last hardly at all:
    // a level read that way swings with where the pitch pulses of a voice or
    // the strike of a tap fall in the block. Followed by zeros, the block
    // sits in the middle of the window instead, weighed almost evenly.
    SpectralResult spectral;
    if (count >= fftSize_ || count == 0) {
        spectral = analyzer_->analyze(samples, count);
    } else {
        const std::size_t offset = (fftSize_ - count) / 2;
        const std::size_t padded = fftSize_ - offset;
        analysisBuffer_.assign(padded, 0.0f);
        std::copy(samples, samples + count, analysisBuffer_.begin());
        spectral = analyzer_->analyze(analysisBuffer_.data(), padded);
    }
    double sum = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const double v = samples[i];
        sum += v * v;
    }
    spectral.energy = count != 0 ? static_cast<float>(sum / static_cast<double>(count)) : 0.0f;
    return spectral;
}

void FFTNoiseDetector::resetScoringState() {
    eventActive_ = false;
    event_ = Event{};
    lastLift_ = 0.0f;
    liftTwoBack_ = 0.0f;
    lastAttack_ = {};
    tailEnd_ = 0;
    tailPeak_ = 0.0f;
    // What sounded before a gap says nothing about what follows it.
    previousPower_.fill(0.0f);
    previousBelowPower_ = 0.0f;
    std::fill(previousBinPower_.begin(), previousBinPower_.end(), 0.0f);
    voicingMeter_.reset();
    onsetVoicing_ = 0.0f;
    onsetLone_ = 0.0f;
    waiting_.reset();
    lastWasPeak_ = false;
    // notePeakNeighbours takes loudest_ whole with the loudest block of
    // every sound detect() follows (its onset block is the first), so
    // nothing of a sound before a gap is read after it. Only a sound whose
    // loudest block training heard (training takes no loudest_) is
    // confirmed by detect() without that: it is judged without neighbours
    // and with the rest of what the last sound detect() followed left here,
    // so clearing all of loudest_ would change how it is judged.
    loudest_.hasBefore = false;
    loudest_.hasAfter = false;
    attackMeter_.reset();
    soundLevels_.clear();
    blockAttack_ = {};
}

void FFTNoiseDetector::bandPowers(const std::vector<float>& magnitudes) {
    const float* m = magnitudes.data();
    const std::size_t size = magnitudes.size();
    binPower_.resize(size);
    for (std::size_t b = 0; b < kBands; ++b) {
        float sum = 0.0f;
        const std::size_t hi = std::min(bandBins_[b + 1], size);
        for (std::size_t k = bandBins_[b]; k < hi; ++k) {
            binPower_[k] = m[k] * m[k];
            sum += binPower_[k];
        }
        power_[b] = sum;
    }
    belowPower_ = 0.0f;
    for (std::size_t k = 1; k < std::min(bandBins_[0], size); ++k) {
        belowPower_ += m[k] * m[k];
    }
    if (!backgroundReady_) {
        for (std::size_t b = 0; b < kBands; ++b) {
            background_[b] = std::max(power_[b], kPowerFloor);
        }
        backgroundBelow_ = std::max(belowPower_, kPowerFloor);
        backgroundReady_ = true;
    }
}

float FFTNoiseDetector::liftOverBackground(const float* weights) {
    // The block's level over the background in dB, averaged over the bands
    // with the given weights: a sound has to rise across the bands where the
    // taps live, not in one band that happens to be quiet in this room.
    float lift = 0.0f;
    for (std::size_t b = 0; b < kBands; ++b) {
        if (weights[b] > 0.0f) {
            lift +=
                weights[b] * 10.0f * std::log10(std::max(power_[b], kPowerFloor) / background_[b]);
        }
    }
    return lift;
}

float FFTNoiseDetector::shapeSimilarity(const float* weights, bool riseToo) {
    // Bhattacharyya coefficient between what the block adds to the sound
    // that was there before it, as shares per band, and the weights (the
    // trained taps' shares). Measured over the room's background alone, a
    // tap struck while someone talks carries the voice's spectrum in its
    // shape and no longer matches; measured over what sounded just before
    // the onset, the voice is taken out and the tap's own shape is left,
    // while a voice's own burst keeps the voice's shape.
    std::array<float, kBands> excess{};
    std::array<float, kBands> under{};
    float total = 0.0f;
    for (std::size_t b = 0; b < kBands; ++b) {
        if (evenBands_[b] > 0.0f) {
            under[b] = eventActive_ ? underlying_[b] : std::max(background_[b], previousPower_[b]);
            excess[b] = std::max(power_[b] - under[b], 0.0f);
            total += excess[b];
        }
    }
    if (!(total > 0.0f)) {
        last_ = BlockReading{};
        return 0.0f;
    }
    last_.visibleRise = 0.0f;
    if (riseToo) {
        measureRise(under, total, weights);
    } else {
        last_.valleyExcess = excess;
    }
    last_.highShare = highBandsOf(excess) / total;
    last_.excess = excess;
    // Below the bands, over what sounded before as the bands are.
    const float belowBefore =
        eventActive_ ? underlyingBelow_ : std::max(backgroundBelow_, previousBelowPower_);
    last_.belowBands = std::max(belowPower_ - belowBefore, 0.0f);
    return shareMatch(excess, total, weights);
}

void FFTNoiseDetector::measureRise(const std::array<float, kBands>& under, float added,
                                   const float* weights) {
    std::array<float, kBands> power = power_;
    std::array<float, kBands> valleyUnder = under;
    // Read over the whole band, the voice's swing can hide a soft tap; read
    // in the valleys, a tap whose spectrum peaks within a band can land
    // beside them. The larger reading is the tap's.
    readValleys(power, valleyUnder);
    last_.visibleRise = std::max(visibleRise(power_, under, added, weights),
                                 visibleRise(power, valleyUnder, added, weights));
    // What the block added in those gaps, for the shape match where a voice
    // is heard (strikeSimilarity).
    for (std::size_t b = 0; b < kBands; ++b) {
        last_.valleyExcess[b] =
            evenBands_[b] > 0.0f ? std::max(power[b] - valleyUnder[b], 0.0f) : 0.0f;
    }
}

bool FFTNoiseDetector::knowsBinsBefore(bool followed) const {
    return (followed ? underlyingBins_ : previousBinPower_).size() == binPower_.size();
}

float FFTNoiseDetector::binBefore(std::size_t band, std::size_t k, bool followed) const {
    // While a sound is followed, what its onset found under it (floored
    // when it was kept); otherwise the block before, at least the room's
    // level spread evenly over the band's bins.
    if (followed) {
        return underlyingBins_[k];
    }
    const float room =
        background_[band] / static_cast<float>(bandBins_[band + 1] - bandBins_[band]);
    return std::max(previousBinPower_[k], room);
}

void FFTNoiseDetector::readValleys(std::array<float, kBands>& power,
                                   std::array<float, kBands>& under) const {
    // A voice's energy lies on its harmonics and its formants, and from
    // block to block it swings where it lies: a band's power under a vowel
    // moves by more than a soft tap adds to it. A strike spreads over every
    // bin of a band, the valleys between the voice's peaks too, where the
    // voice hardly reaches and its swing hardly matters. Each band is
    // therefore read in the bins where what sounded before was at most its
    // mean (per bin, what the block before held, and at least the room's
    // level), both the block's power and what was under it, scaled to the
    // whole band. Over a room's noise that is most of the band and reads as
    // the band does; under a vowel it is the gaps between its peaks.
    if (!knowsBinsBefore(eventActive_)) {
        return;
    }
    for (std::size_t b = 0; b < kBands; ++b) {
        const std::size_t lo = bandBins_[b];
        const std::size_t hi = std::min(bandBins_[b + 1], binPower_.size());
        if (hi <= lo) {
            continue;
        }
        const float n = static_cast<float>(hi - lo);
        float sum = 0.0f;
        for (std::size_t k = lo; k < hi; ++k) {
            sum += binBefore(b, k, eventActive_);
        }
        const float mean = sum / n;
        float valleyUnder = 0.0f;
        float valleyPower = 0.0f;
        std::size_t count = 0;
        for (std::size_t k = lo; k < hi; ++k) {
            const float u = binBefore(b, k, eventActive_);
            if (u <= mean) {
                valleyUnder += u;
                valleyPower += binPower_[k];
                ++count;
            }
        }
        if (count == 0 || !(valleyUnder > 0.0f)) {
            continue;
        }
        const float scale = n / static_cast<float>(count);
        power[b] = valleyPower * scale;
        under[b] = valleyUnder * scale;
    }
}

float FFTNoiseDetector::visibleRise(const std::array<float, kBands>& power,
                                    const std::array<float, kBands>& under, float added,
                                    const float* weights) const {
    // The block's rise over what sounded before it, in dB per band, averaged
    // over the bands where a sound of the trained shape that added `added`
    // in all would show: a band weighs its trained share times the part of
    // the band's power such a sound would make there. In a quiet room that
    // is every band of the shape, and this is the share-weighted rise the
    // prominence is otherwise measured as. Under a vowel the low and middle
    // bands hold the voice, where a tap's few per cent cannot lift them
    // however hard it is struck; weighed by shares alone those bands pulled
    // a tap's rise down to a syllable's though its own bands leapt far out
    // of the words. The caller reads the bands both whole and in their
    // valleys (readValleys) and keeps the larger rise: read whole, a side
    // stick or a clap struck 10 dB softer than trained into words stood 8
    // to 10 dB out of them, at the foot of the prominence ramp, and the
    // voice's swing decided which were pressed; read in the valleys as
    // well, 2 and 17 more taps under speech at 0 and -10 dB were found on
    // the tuning set, 14 and 24 on the held-out one, and no word more was
    // pressed. Read in the valleys alone, taps under a vowel that every
    // block hears alike stood out by 0.5 to 1 dB less than over the whole
    // bands (a tap's spectrum is not even within a band).
    float sum = 0.0f;
    float weight = 0.0f;
    for (std::size_t b = 0; b < kBands; ++b) {
        if (weights[b] > 0.0f && under[b] > 0.0f) {
            const float tap = added * weights[b];
            const float w = weights[b] * tap / (tap + under[b]);
            sum += w * 10.0f * std::log10(std::max(power[b], kPowerFloor) / under[b]);
            weight += w;
        }
    }
    return weight > 0.0f ? sum / weight : 0.0f;
}

template <typename Use>
void FFTNoiseDetector::forEachAddedBin(std::size_t lo, std::size_t hi, bool eventWasActive,
                                       Use&& use) const {
    for (std::size_t b = 0, k = lo; k < hi; ++k) {
        while (b + 1 < kBands && k >= bandBins_[b + 1]) {
            ++b;
        }
        use(k, std::max(static_cast<double>(binPower_[k]) - binBefore(b, k, eventWasActive), 0.0));
    }
}

float FFTNoiseDetector::addedSpread(bool eventWasActive, float fromHz) const {
    // Per bin, the block's power over what sounded before (as readValleys
    // takes it), from fromHz to kHarmonicHighHz, and how evenly that spreads.
    if (!knowsBinsBefore(eventWasActive)) {
        return 0.0f;
    }
    const std::size_t lo = analyzer_->frequencyToBin(fromHz);
    const std::size_t hi = std::min(analyzer_->frequencyToBin(kHarmonicHighHz), binPower_.size());
    return spreadOf(hi > lo ? hi - lo : 0, [&](auto&& use) {
        forEachAddedBin(lo, hi, eventWasActive, [&](std::size_t, double added) { use(added); });
    });
}

float FFTNoiseDetector::addedBinMatch(bool eventWasActive) const {
    // The cosine, over the bands' bins, of the magnitude the block added at
    // each bin (the root of its power over what sounded before, as
    // readValleys takes it) and the trained magnitude there; 1 where either
    // is not known, so nothing is refused for it.
    if (!knowsBinsBefore(eventWasActive) || profileBins_.empty()) {
        return 1.0f;
    }
    const std::size_t hi = std::min({bandBins_[kBands], binPower_.size(), profileBins_.size()});
    double cross = 0.0;
    double added = 0.0;
    double trained = 0.0;
    forEachAddedBin(bandBins_[0], hi, eventWasActive, [&](std::size_t k, double power) {
        const double profile = profileBins_[k];
        cross += std::sqrt(power) * profile;
        added += power;
        trained += profile * profile;
    });
    if (!(added > 0.0) || !(trained > 0.0)) {
        return 1.0f;
    }
    return static_cast<float>(cross / std::sqrt(added * trained));
}

void FFTNoiseDetector::rememberBlock(bool eventWasActive) {
    // A sound that began with this block is measured, while it lasts,
    // against what sounded in the block before it.
    if (eventActive_ && !eventWasActive) {
        for (std::size_t b = 0; b < kBands; ++b) {
            underlying_[b] = std::max(background_[b], previousPower_[b]);
        }
        underlyingBelow_ = std::max(backgroundBelow_, previousBelowPower_);
        underlyingBins_.assign(previousBinPower_.size(), 0.0f);
        for (std::size_t b = 0; b < kBands; ++b) {
            const std::size_t hi = std::min(bandBins_[b + 1], previousBinPower_.size());
            for (std::size_t k = bandBins_[b]; k < hi; ++k) {
                underlyingBins_[k] = binBefore(b, k, false);
            }
        }
    }
    previousPower_ = power_;
    previousBelowPower_ = belowPower_;
    // The next block writes every bin of the bands afresh.
    std::swap(previousBinPower_, binPower_);
}

// The end of every block, trained on or scored: what the next one compares
// itself with, and the audio clock.
void FFTNoiseDetector::finishBlock(float lift, std::size_t count) {
    liftTwoBack_ = lastLift_;
    lastLift_ = lift;
    lastAttack_ = blockAttack_;
    updateBackground(count);
    clock_ += count;
}

void FFTNoiseDetector::updateBackground(std::size_t count) {
    // The room's level per band.
    const RoomFollower room(count, sampleRate_);
    for (std::size_t b = 0; b < kBands; ++b) {
        room.follow(background_[b], std::max(power_[b], kPowerFloor));
    }
    room.follow(backgroundBelow_, std::max(belowPower_, kPowerFloor));
}

void FFTNoiseDetector::setSensitivity(float sensitivity) {
    // The profile's correlation threshold is also read by a save running on
    // another thread, so the update takes the detector's lock. It is saved
    // and logged for the profile's readers; the scoring does not read it
    // (its formula differs from training's on purpose).
    std::lock_guard lock(mutex_);
    sensitivity_ = std::clamp(sensitivity, 0.0f, 1.0f);
    if (hasTrainingData_) {
        profile_.correlationThreshold = 0.3f + (1.0f - sensitivity_) * 0.5f;
    }
}

void FFTNoiseDetector::setMinDetectionDuration(std::int32_t milliseconds) {
    minDetectionDurationMs_ = std::max<std::int32_t>(0, milliseconds);
    logDebug("Set minimum detection duration to ", minDetectionDurationMs_, " ms");
}

void FFTNoiseDetector::notePeakNeighbours(const Step& step, bool eventWasActive) {
    // What the followed sound's loudest block added, and what its blocks
    // just before and just after it added, for the shape match.
    if (step.peakIsThisBlock) {
        Loudest taken;
        taken.block = last_;
        // The block before belongs to the sound only when it was followed.
        taken.before = previous_;
        taken.hasBefore = eventWasActive;
        // Only a sound's loudest block is read for these (the bins are this
        // block's until rememberBlock).
        taken.spread = addedSpread(eventWasActive, kHarmonicLowHz);
        taken.upperSpread = addedSpread(eventWasActive, kLowBandsTopHz);
        taken.binMatch = addedBinMatch(eventWasActive);
        taken.highPower = highBandsOf(power_);
        // The blocks after it are still to come (hasAfter, blocksAfter).
        loudest_ = taken;
    } else if (lastWasPeak_ && (eventActive_ || step.confirmed)) {
        loudest_.after = last_;
        loudest_.hasAfter = true;
    }
    if (!step.peakIsThisBlock && loudest_.blocksAfter < 2 && ++loudest_.blocksAfter == 2) {
        loudest_.highPowerTwoAfter = highBandsOf(power_);
    }
    lastWasPeak_ = step.peakIsThisBlock;
    previous_ = last_;
}

DetectionResult FFTNoiseDetector::detect(const float* samples, std::size_t count) {
    std::lock_guard lock(mutex_);
    DetectionResult result;
    if (samples == nullptr || count == 0) {
        // A gap in the audio: whatever sound was under way is not followed
        // across it, and a tap waiting for what follows is judged on what
        // was heard.
        if (waiting_) {
            result.confidence = waiting_->score;
            result.detected = result.confidence >= kDetectedScore;
        }
        resetScoringState();
        return result;
    }

    const SpectralResult spectral = analyzeCentred(samples, count);
    result.energy = spectral.energy;
    result.flatness = spectral.flatness;
    if (!hasTrainingData_ || !std::isfinite(spectral.energy)) {
        return result;
    }
    // Only finite audio enters the edge history: one bad sample would stay
    // in it as the last sample heard and spoil every later leap.
    blockAttack_ = attackMeter_.measure(samples, count, clock_);

    bandPowers(spectral.magnitudes);
    const float lift = liftOverBackground(profileBands_.data());
    const bool struckInto = eventActive_ && strikesAnew(lift);
    if (struckInto) {
        // A strike long after the followed sound began (a tap struck into a
        // held syllable) is a sound of its own, measured against the level
        // it rose from; the sound it struck into was no tap.
        logDebug("Not a tap: struck into, rise ", event_.peakLift, " dB");
        eventActive_ = false;
    }
    // Only a block that starts a sound or belongs to one can be its loudest,
    // the block whose rise is kept.
    result.spectralSimilarity =
        shapeSimilarity(profileBands_.data(), eventActive_ || lift >= kOnsetLiftDb);
    const bool eventWasActive = eventActive_;
    const Step step =
        trackOnset(lift, spectral.energy, result.spectralSimilarity, spectral.flatness, count);
    event_.struckInto = event_.struckInto || struckInto;
    notePeakNeighbours(step, eventWasActive);
    if (eventActive_ && !eventWasActive) {
        // What was sounding just before the onset (this block not yet in).
        onsetVoicing_ = voicingMeter_.recent();
        onsetLone_ = voicingMeter_.loneHarmonics();
        voicingMeter_.markOnset();
    }
    rememberBlock(eventWasActive);
    voicingMeter_.keep(samples, count);
    if (eventActive_ && !eventWasActive) {
        soundLevels_.clear();
    }
    if (eventActive_ || step.confirmed) {
        soundLevels_.add(clock_, clock_ + count, lift);
    }
    if (step.confirmed) {
        holdForJudging(step, judgeSound(step), count);
    }
    if (waiting_ && clock_ >= waiting_->afterFrom) {
        // What follows the waiting tap's loudest block (kReleaseAfterFromMs).
        waiting_->levelAfter = std::max(waiting_->levelAfter, spectral.energy);
    }
    if (waiting_ && clock_ + count >= waiting_->due) {
        result.confidence = judgeWaitingTap(spectral.energy);
        result.detected = result.confidence >= kDetectedScore;
    }
    finishBlock(lift, count);
    return result;
}

bool FFTNoiseDetector::saveTrainingData(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    if (!hasTrainingData_) {
        logError("No training data to save");
        return false;
    }
    TrainingDataFile data;
    data.sampleRate = profile_.sampleRate;
    data.fftSize = static_cast<std::uint32_t>(fftSize_);
    data.energyThreshold = profile_.energyThreshold;
    data.correlationThreshold = profile_.correlationThreshold;
    data.flatnessThreshold = flatnessThreshold_;
    data.trainedAt = profile_.trainedAt;
    data.spectrum = profile_.spectrum;
    return writeTrainingDataFile(path, data);
}

bool FFTNoiseDetector::loadTrainingData(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    std::optional<TrainingDataFile> data = readTrainingDataFile(path);
    if (!data) {
        return false;
    }
    const std::size_t binCount = data->spectrum.size();
    profile_.spectrum = std::move(data->spectrum);
    profile_.sampleRate = data->sampleRate;
    profile_.energyThreshold = data->energyThreshold;
    profile_.correlationThreshold = data->correlationThreshold;
    flatnessThreshold_ = data->flatnessThreshold;
    profile_.trainedAt = data->trainedAt;
    hasTrainingData_ = true;
    computeProfileBands();

    logInfo("Loaded training data from: ", common::pathText(path));
    logInfo("  Sample rate: ", profile_.sampleRate, " Hz");
    logInfo("  Profile size: ", binCount, " bins");
    logInfo("  Energy threshold: ", profile_.energyThreshold);
    logInfo("  Correlation threshold: ", profile_.correlationThreshold);
    return true;
}

std::unique_ptr<INoiseDetector> createFFTDetector(std::uint32_t sampleRate, std::size_t fftSize) {
    return std::make_unique<FFTNoiseDetector>(sampleRate, fftSize);
}

}  // namespace tavrel::detection
