// Training: the taps are found in what the microphone hears the way detection
// finds them, and what the loudest block of each clear one added over the
// room is kept; finishing averages them into the profile and takes the taps'
// level and flatness.
#include "detection/fft_noise_detector.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

#include "common/logger.h"

namespace tavrel::detection {
namespace {

using common::logDebug;
using common::logError;
using common::logInfo;

// A block at most this loud holds no signal worth keeping.
constexpr float kMinTrainingEnergy = 1e-5f;
// Taps a profile is built from at the least; the error line that refuses
// fewer names the number.
constexpr std::size_t kMinTrainingTaps = 5;
// Training keeps only clear taps: this far above the background at least,
// read over every band alike or over the bands the tap's loudest block
// added its power to, whichever is more. A clap puts next to nothing in the
// lowest and highest bands, where a room's noise stands as high as it: in a
// pink room at -30 dBFS every band alike read a clap's taps 10 to 15 dB over
// the room, none was kept, and the training never got ready; a soft thump in
// an ordinary room read 14.5 dB so and 29 to 32 dB where it added its power.
// On the bench, in rooms at -30 to -35 dBFS, the held-out taps were then
// found at their trained level 1037 times in 1038 (1005 before) and 10 dB
// softer 927 times (885); in the usual rooms a tap or two in a thousand
// moved either way.
constexpr float kTrainingTapLiftDb = 15.0f;
// A training tap counts its blocks until it has sunk to this level over the
// background, at most kMaxBlocksPerTap of them.
constexpr float kTrainingTailLiftDb = 6.0f;
constexpr std::uint64_t kMaxBlocksPerTap = 20;
// However short, a tap counts for the 100 ms it takes a hand to make it, so
// a hundred blocks are ten taps at most.
constexpr std::uint64_t kMinBlocksPerTap = 10;

}  // namespace

void FFTNoiseDetector::startTraining() {
    std::lock_guard lock(mutex_);
    isTraining_ = true;
    trainingSpectra_.clear();
    trainingEnergies_.clear();
    trainingFlatness_.clear();
    trainingTapBlocks_ = 0;
    trainingTailLeft_ = 0;
    // A training hears the room afresh, so the same audio teaches the same
    // profile whatever this detector heard before.
    backgroundReady_ = false;
    attackMeter_.forgetRoom();
    resetScoringState();
    logInfo("Started noise detection training");
}

void FFTNoiseDetector::addTrainingSample(const float* samples, std::size_t count) {
    std::lock_guard lock(mutex_);
    if (!isTraining_ || samples == nullptr || count == 0) {
        return;
    }
    SpectralResult spectral = analyzeCentred(samples, count);
    if (!std::isfinite(spectral.energy)) {
        logDebug("Rejected training sample (not finite)");
        return;
    }
    // The taps are found the way detection finds them, but with every band
    // weighed alike: there is no trained shape yet. Only the loudest block of
    // each confirmed tap is kept, so a tap's tail enters neither the profile
    // nor its level, and of its spectrum only what it added over the room
    // (withoutTheRoom): detection matches what a sound added, and a loud
    // room's noise kept in the profile gave the bands a tap hardly reaches
    // a share of their own (a white room at -34 dBFS more than doubled a
    // snap's share above 13.5 kHz), and a soft thump the highs of a slap,
    // which a thump struck harder then lacked (kStrikeHighsFull in
    // fft_noise_detector_rules.h).
    blockAttack_ = attackMeter_.measure(samples, count, clock_);
    bandPowers(spectral.magnitudes);
    const float lift = liftOverBackground(evenBands_.data());
    const Step step = trackOnset(lift, spectral.energy, 0.0f, spectral.flatness, count);
    if (step.peakIsThisBlock) {
        trainingPeakSpectrum_ = withoutTheRoom(spectral.magnitudes);
        trainingPeakFlatness_ = spectral.flatness;
        trainingPeakOwnLift_ = liftWhereAdded();
    }
    if (trainingTailLeft_ > 0) {
        if (lift >= kTrainingTailLiftDb && !eventActive_) {
            ++trainingTapBlocks_;
            --trainingTailLeft_;
        } else {
            trainingTailLeft_ = 0;
        }
    }
    if (step.confirmed &&
        std::max(step.sound.peakLift, trainingPeakOwnLift_) >= kTrainingTapLiftDb &&
        step.sound.peakEnergy > kMinTrainingEnergy) {
        trainingSpectra_.push_back(trainingPeakSpectrum_);
        trainingEnergies_.push_back(step.sound.peakEnergy);
        trainingFlatness_.push_back(trainingPeakFlatness_);
        const std::uint64_t counted =
            std::clamp(step.sound.blocks, kMinBlocksPerTap, kMaxBlocksPerTap);
        trainingTapBlocks_ += counted;
        trainingTailLeft_ = kMaxBlocksPerTap - counted;
        logDebug("Added training sample: energy=", step.sound.peakEnergy,
                 ", flatness=", trainingPeakFlatness_);
    } else if (spectral.energy <= kMinTrainingEnergy) {
        logDebug("Rejected training sample (no signal): energy=", spectral.energy);
    }
    finishBlock(lift, count);
}

std::vector<float> FFTNoiseDetector::withoutTheRoom(const std::vector<float>& magnitudes) const {
    // The room's power in each band (below the bands too) spread evenly
    // over its bins and taken out of every bin's power, so the profile is
    // what the taps themselves added.
    std::vector<float> own = magnitudes;
    auto takeOut = [&own](std::size_t from, std::size_t to, float roomPower) {
        to = std::min(to, own.size());
        if (to <= from) {
            return;
        }
        const float perBin = roomPower / static_cast<float>(to - from);
        for (std::size_t k = from; k < to; ++k) {
            own[k] = std::sqrt(std::max(own[k] * own[k] - perBin, 0.0f));
        }
    };
    takeOut(1, bandBins_[0], backgroundBelow_);
    for (std::size_t b = 0; b < kBands; ++b) {
        takeOut(bandBins_[b], bandBins_[b + 1], background_[b]);
    }
    return own;
}

float FFTNoiseDetector::liftWhereAdded() {
    // Each band weighs its share of what the block added over the room.
    std::array<float, kBands> added{};
    float total = 0.0f;
    for (std::size_t b = 0; b < kBands; ++b) {
        if (evenBands_[b] > 0.0f) {
            added[b] = std::max(power_[b] - background_[b], 0.0f);
            total += added[b];
        }
    }
    if (!(total > 0.0f)) {
        return 0.0f;
    }
    for (float& share : added) {
        share /= total;
    }
    return liftOverBackground(added.data());
}

std::uint64_t FFTNoiseDetector::trainingTapBlocks() {
    std::lock_guard lock(mutex_);
    return trainingTapBlocks_;
}

bool FFTNoiseDetector::finishTraining() {
    std::lock_guard lock(mutex_);
    if (!isTraining_) {
        return false;
    }
    isTraining_ = false;

    const std::size_t kept = trainingSpectra_.size();
    if (kept == 0) {
        logError("No valid training samples collected");
        return false;
    }
    if (kept < kMinTrainingTaps) {
        logError("Not enough training samples: ", kept, " < 5");
        return false;
    }

    const std::size_t binCount = trainingSpectra_.front().size();
    profile_.spectrum.assign(binCount, 0.0f);
    for (const std::vector<float>& spectrum : trainingSpectra_) {
        const std::size_t n = std::min(binCount, spectrum.size());
        for (std::size_t i = 0; i < n; ++i) {
            profile_.spectrum[i] += spectrum[i];
        }
    }
    const float keptF = static_cast<float>(kept);
    for (float& bin : profile_.spectrum) {
        bin /= keptF;
    }
    normalizeProfile();

    float energySum = 0.0f;
    for (float e : trainingEnergies_) {
        energySum += e;
    }
    const float energyMean = energySum / static_cast<float>(trainingEnergies_.size());
    const float energyStdDev = computeStdDev(trainingEnergies_, energyMean);

    // The level of the taps themselves (their loudest blocks): the reference
    // that a tap's level is scored against.
    profile_.energyThreshold = std::max(kEnergyThresholdFloor, energyMean);
    energyMinThreshold_ =
        0.3f * *std::min_element(trainingEnergies_.begin(), trainingEnergies_.end());
    energyCvThreshold_ = energyStdDev / energyMean;

    // The least flat of the trained taps is the reference: a louder hit of
    // a low drum or a box is less flat than a soft one (its boom outweighs
    // the room's noise), so the mean would refuse the loudest taps.
    flatnessThreshold_ = *std::min_element(trainingFlatness_.begin(), trainingFlatness_.end());

    // Saved and logged; the scoring does not read it (a later sensitivity
    // change sets it by its own formula, see setSensitivity).
    profile_.correlationThreshold = 0.4f + (1.0f - sensitivity_) * 0.3f;

    logInfo("  Energy min threshold: ", energyMinThreshold_);
    logInfo("  Energy CV threshold: ", energyCvThreshold_);

    profile_.sampleRate = sampleRate_;
    profile_.trainedAt = std::chrono::system_clock::now();
    hasTrainingData_ = true;
    computeProfileBands();

    logInfo("Training complete: ", kept, " samples");
    logInfo("  Energy threshold: ", profile_.energyThreshold);
    logInfo("  Correlation threshold: ", profile_.correlationThreshold);
    logInfo("  Flatness threshold: ", flatnessThreshold_);

    trainingSpectra_.clear();
    trainingEnergies_.clear();
    trainingFlatness_.clear();
    return true;
}

void FFTNoiseDetector::normalizeProfile() {
    float sumSquares = 0.0f;
    for (float v : profile_.spectrum) {
        sumSquares += v * v;
    }
    const float norm = std::sqrt(sumSquares);
    if (norm > kTiny) {
        for (float& v : profile_.spectrum) {
            v /= norm;
        }
    }
}

float FFTNoiseDetector::computeStdDev(const std::vector<float>& values, float mean) {
    float sum = 0.0f;
    for (float v : values) {
        const float d = v - mean;
        sum += d * d;
    }
    return std::sqrt(sum / static_cast<float>(values.size()));
}

}  // namespace tavrel::detection
