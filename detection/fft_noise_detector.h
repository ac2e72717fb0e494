// Noise detector on the FFT spectral analyzer: learns the spectrum and the
// level of the user's taps and finds them again as short percussive sounds
// that rise sharply above the room's background and fall away at once.
//
// What detect() does with each block, in order (fft_noise_detector.cpp;
// trackOnset and heldFlatMs in fft_noise_detector_onset.cpp, the judging in
// fft_noise_detector_judging.cpp, and every limit they keep, with the
// measurements that set it, in fft_noise_detector_rules.h):
//  1. AttackMeter::measure: the steepest leap of edge energy (how a strike
//     starts), and each millisecond's energy (how a sound swells;
//     attack_meter.h);
//  2. bandPowers, liftOverBackground: the block's power in kBands bands and
//     its rise over the room's background, weighed by the trained shape;
//  3. shapeSimilarity: what the block adds to the sound before it, matched
//     against the trained band shape; for a block that may be a sound's
//     loudest, also its rise where a tap would show (measureRise: the
//     prominence, what it added between a voice's harmonics), and its high
//     share;
//  4. trackOnset: follows a sound from its onset through its loudest block
//     to its fall, and confirms it as a tap once it has fallen in time;
//  5. notePeakNeighbours: keeps what the loudest block and its neighbours
//     added (loudest_); at an onset, the voicing and comb heard just before it;
//  6. rememberBlock, VoicingMeter::keep: what the next block compares with,
//     the window the voicing is read over (voicing_meter.h), and the
//     followed sound's level per block (SoundLevels, for heldFlatMs);
//  7. judgeSound: scores a confirmed sound (scoreTap: shape, level,
//     prominence, flatness, fall; the shape matched again over the loudest
//     block's neighbours, for a bright profile without the bands that
//     the words before it filled, and held closer to a low profile's by a
//     low sound) and refuses it where it is a voice (its own voicing, unless
//     what its loudest block added was a strike's even noise or a body
//     struck in its trained modes, which a vowel followed; the comb of the
//     voice heard before it going on, an envelope that swelled as a
//     vowel's, AttackMeter::swell, or for a low sound what its loudest
//     block added lying off the trained spectrum's bins, addedBinMatch, or
//     without the trained strike's highs and click, highsToTrained; or a
//     sound held flat after its loudest block with no strike's leap, as a
//     voice drives it, heldFlatMs);
//  8. holdForJudging, judgeWaitingTap: every scored sound is held until it
//     is due, a bright one 30 ms more, one whose highs held after its
//     loudest block until 60 ms after that block, and refused if a vowel
//     follows it as a consonant's would (voiced where no words sounded
//     before it, or louder than a release whose highs held);
//  9. finishBlock: the background and the clock.
// Training (fft_noise_detector_training.cpp) finds taps with steps 1, 2 and
// 4 and keeps the loudest block of each; the profile's file format is in
// training_data_file.h.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "detection/noise_detector.h"
#include "detection/analyzer.h"
#include "detection/attack_meter.h"
#include "detection/sound_levels.h"
#include "detection/voicing_meter.h"

namespace tavrel::detection {

class FFTNoiseDetector final : public INoiseDetector {
  public:
    // Throws what the analyzer throws for a bad FFT size.
    FFTNoiseDetector(std::uint32_t sampleRate, std::size_t fftSize);
    ~FFTNoiseDetector() override;

    FFTNoiseDetector(const FFTNoiseDetector&) = delete;
    FFTNoiseDetector& operator=(const FFTNoiseDetector&) = delete;

    void startTraining() override;
    void addTrainingSample(const float* samples, std::size_t count) override;
    bool finishTraining() override;
    bool isTraining() const override { return isTraining_; }

    DetectionResult detect(const float* samples, std::size_t count) override;

    bool saveTrainingData(const std::filesystem::path& path) override;
    bool loadTrainingData(const std::filesystem::path& path) override;
    bool hasTrainingData() const override { return hasTrainingData_; }

    void setSensitivity(float sensitivity) override;
    float getSensitivity() const override { return sensitivity_; }
    void setMinDetectionDuration(std::int32_t milliseconds) override;
    std::int32_t getMinDetectionDuration() const override { return minDetectionDurationMs_; }
    const NoiseProfile& getNoiseProfile() const override { return profile_; }

    // Blocks heard since startTraining that carried a tap: each tap counts
    // from its onset (or last strike) until it has died away into the
    // room's noise, at least kMinBlocksPerTap and at most kMaxBlocksPerTap
    // (fft_noise_detector_training.cpp). Locked. The training session reports it as its
    // progress, so "ready" means enough taps were heard, not enough audio.
    std::uint64_t trainingTapBlocks();

    // Number of bands the onset scoring works in.
    static constexpr std::size_t kBands = 12;
    // Tilted versions of the trained band shape the match may use.
    static constexpr std::size_t kTiltSteps = 5;

  private:
    // The lowest level the trained taps' level is taken as, so a profile
    // trained on near silence still has a reference to score against.
    static constexpr float kEnergyThresholdFloor = 1e-6f;
    // Guards a division or a logarithm against zero.
    static constexpr float kTiny = 1e-10f;

    // What the onset tracker keeps of one sound from its onset on. Its
    // `peak` fields are the sound's loudest block so far: while detecting,
    // the block whose readings loudest_ holds in full.
    struct Event {
        // Audio clock (samples) at the start of the onset block.
        std::uint64_t start = 0;
        // Clock at the start of the sound's first onset block (a later
        // strike moves `start`, not this).
        std::uint64_t firstStart = 0;
        // Level over the background (dB) of the block before the onset, or
        // of the one before that when a strike's touch lifted it.
        float preLift = 0.0f;
        // Level over the background (dB) of the loudest block so far.
        float peakLift = 0.0f;
        // The loudest level within the rise window of the onset (or of the
        // last strike).
        float risenTo = 0.0f;
        // Clock at the start and at the end of the loudest block so far.
        std::uint64_t peakStart = 0;
        std::uint64_t peakEnd = 0;
        // The loudest block's energy (the mean square of its samples), its
        // band-shape match (shapeSimilarity) and its spectral flatness.
        float peakEnergy = 0.0f;
        float peakSimilarity = 0.0f;
        float peakFlatness = 0.0f;
        // Blocks heard since the onset (or the last strike).
        std::uint64_t blocks = 0;
        // The loudest block came too late after the onset for a tap.
        bool slowRise = false;
        // Rose again after its fall as a later strike: the next block must
        // have fallen.
        bool mustFall = false;
        // Blocks still to be heard after the fall before the tap counts.
        std::uint64_t holdLeft = 0;
        // How far the loudest block rose over the level the sound rose from
        // (dB), taken at the fall.
        float prominence = 0.0f;
        // Milliseconds from the onset (or the last strike) to the fall, and
        // from the onset (or the last strike its edge energy showed) to the
        // fall.
        float fallMs = 0.0f;
        float sinceAttackMs = 0.0f;
        // Clock at the start of the onset block or of the last strike its
        // edge energy showed; a strike taken by its level alone (a late
        // peak, a rise again after the fall) does not move it.
        std::uint64_t attackStart = 0;
        // The steepest leap of edge energy (dB) at its onset (that block or
        // the one before) or at a later strike its edge energy showed.
        float strikeLeapDb = 0.0f;
        // Since its loudest block the sound has rung down as a struck body
        // does (kRingOpenMs), and the lowest level it reached since then.
        bool ringing = false;
        float ringLow = 0.0f;
        // Clock at the start of the block that reached ringLow.
        std::uint64_t ringLowStart = 0;
        // The sound's onset, or its last strike, rose by a block's onset
        // jump: only such a strike can ring.
        bool jumped = false;
        // The sound began with a strike into another one followed until
        // then (strikesAnew), which may go on under it.
        bool struckInto = false;

        // Takes the block from `blockStart` to `blockEnd` as the loudest so
        // far, the level a ring down from it starts at.
        void takeLoudest(float lift, std::uint64_t blockStart, std::uint64_t blockEnd, float energy,
                         float similarity, float flatness) {
            peakLift = lift;
            peakStart = blockStart;
            peakEnd = blockEnd;
            peakEnergy = energy;
            peakSimilarity = similarity;
            peakFlatness = flatness;
            ringLow = lift;
            ringLowStart = blockStart;
        }
    };

    // Per-block outcome of the onset tracker.
    struct Step {
        explicit Step(const Event& followed) : sound(followed) {}

        // The sound followed (event_). Read only for a confirmed tap: it is
        // then the sound confirmed, and stays as it is until the next onset.
        const Event& sound;
        bool confirmed = false;
        // For a confirmed tap: the end of the block that confirmed it.
        std::uint64_t confirmedAt = 0;
        // For a confirmed tap: the sound is back near the level it rose
        // from.
        bool settled = false;
        // This block is the followed sound's loudest so far.
        bool peakIsThisBlock = false;
    };

    // A confirmed tap waiting for what follows it, from holdForJudging
    // until judgeWaitingTap judges it or a gap in the audio ends the wait.
    struct WaitingTap {
        // Its score, the voicing before its onset, its loudest block's high
        // share and energy.
        float score = 0.0f;
        float onsetVoicing = 0.0f;
        float highShare = 0.0f;
        float peakEnergy = 0.0f;
        // How far what sounded just before its onset stood over the room
        // (dB).
        float beforeOverRoom = 0.0f;
        // The audio clock at which it is judged.
        std::uint64_t due = 0;
        // How far its highs held after its loudest block as a release's do
        // (0 for a strike's), and the energy of the loudest block heard from
        // afterFrom (kReleaseAfterFromMs after that block's start) on.
        float highsHeld = 0.0f;
        std::uint64_t afterFrom = 0;
        float levelAfter = 0.0f;
    };

    // What one block added to what sounded before it (the room or the
    // block before; while a sound is followed, what sounded just before its
    // onset), as shapeSimilarity measured it.
    struct BlockReading {
        // What it added per band, over whole bands.
        std::array<float, kBands> excess{};
        // The same read in the gaps between the peaks of what sounded before
        // (for a block whose rise was measured; elsewhere the same as
        // excess).
        std::array<float, kBands> valleyExcess{};
        // Its rise where a tap would show (dB; measureRise), 0 where it was
        // not measured.
        float visibleRise = 0.0f;
        // The share of what it added that lies in the high bands.
        float highShare = 0.0f;
        // What it added below the bands (a blast of air on the microphone).
        float belowBands = 0.0f;
    };

    // One kind of reading of what the followed sound's loudest block added
    // and of what its blocks just before and just after it added: over
    // whole bands (BlockReading::excess) or in the valleys (valleyExcess).
    // A neighbour counts only where its flag is set.
    struct PeakAndNeighbours {
        std::array<float, kBands> peak{};
        std::array<float, kBands> before{};
        bool hasBefore = false;
        std::array<float, kBands> after{};
        bool hasAfter = false;
    };

    // The followed sound's loudest block and its neighbours, taken when a
    // new loudest block is found (notePeakNeighbours) and read when the
    // sound is judged.
    struct Loudest {
        // What the loudest block added.
        BlockReading block;
        // What the block just before it added; it counts only when it
        // belonged to the sound.
        BlockReading before;
        bool hasBefore = false;
        // What the block just after it added, once that block was heard
        // while the sound was followed.
        BlockReading after;
        bool hasAfter = false;
        // How evenly what the loudest block added spreads over the voice's
        // range (addedSpread), and the same from kLowBandsTopHz up, above a
        // voice's first formant.
        float spread = 0.0f;
        float upperSpread = 0.0f;
        // How closely what it added follows the trained spectrum bin by bin
        // (addedBinMatch).
        float binMatch = 1.0f;
        // Power in the high bands of the loudest block, and of the block two
        // after it (blocksAfter counts up to that one).
        float highPower = 0.0f;
        float highPowerTwoAfter = 0.0f;
        std::size_t blocksAfter = 0;

        // The three blocks read over whole bands, and read in the valleys.
        PeakAndNeighbours wholeBands() const {
            return {block.excess, before.excess, hasBefore, after.excess, hasAfter};
        }
        PeakAndNeighbours valleys() const {
            return {block.valleyExcess, before.valleyExcess, hasBefore, after.valleyExcess,
                    hasAfter};
        }
    };

    void normalizeProfile();
    static float computeStdDev(const std::vector<float>& values, float mean);
    SpectralResult analyzeCentred(const float* samples, std::size_t count);
    void computeBandLayout();
    void computeProfileBands();
    // The trained band shape and what is read from it (its low share, its
    // tilted variants).
    void setProfileBands(const std::array<float, kBands>& shares);
    void computeTiltedBands();
    // The band-shape match of the loudest block and its neighbours, of a
    // sound `held` as long as a syllable (0 for a tap's fall, 1 from
    // kHeldFullMs); `leapt` when its edge energy leapt as a strike's;
    // `keep` weighs the bands read (bandsAboveTheWords).
    float strikeSimilarity(bool voiceHeard, float held, bool leapt,
                           const std::array<float, kBands>& keep) const;
    // What a block added less what still sounds in `holds` beyond the
    // trained shape's share of it (a vowel begun with a strike); the second
    // takes that from each of the three blocks of one reading.
    std::array<float, kBands> withoutWhatHolds(const std::array<float, kBands>& added,
                                               const std::array<float, kBands>& holds) const;
    PeakAndNeighbours withoutWhatHolds(const PeakAndNeighbours& added,
                                       const std::array<float, kBands>& holds) const;
    // The band-shape match over one reading of what the loudest block and
    // its neighbours added; `keep` weighs the bands read
    // (bandsAboveTheWords).
    float strikeSimilarityOf(const PeakAndNeighbours& added, bool voiceHeard,
                             const std::array<float, kBands>& keep) const;
    // How far each band takes part in the band-shape match of a sound
    // struck into words (1 wholly, 0 not at all).
    std::array<float, kBands> bandsAboveTheWords(float held) const;
    // The trained shape is a low body's (kLowProfileShare), and the followed
    // sound's loudest block is a low sound judged against it (lowSound).
    bool lowProfile() const;
    bool lowSoundOfLowProfile() const;
    void bandPowers(const std::vector<float>& magnitudes);
    // The block's power and what sounded before it, per band, read in the
    // band's bins where that was weakest and scaled to the whole band.
    void readValleys(std::array<float, kBands>& power, std::array<float, kBands>& under) const;
    // What sounded before this block at bin `k` of `band`, per bin; known
    // only once a block of this size was heard (knowsBinsBefore).
    bool knowsBinsBefore(bool followed) const;
    float binBefore(std::size_t band, std::size_t k, bool followed) const;
    float liftOverBackground(const float* weights);
    // The block's lift over the room, each band weighed by its share of what
    // the block added there (training's clear-tap test, kTrainingTapLiftDb).
    float liftWhereAdded();
    // `magnitudes` with the room's level per bin taken out (training keeps
    // what a tap added, not the room it was struck in).
    std::vector<float> withoutTheRoom(const std::vector<float>& magnitudes) const;
    // Also measures the block's rise when asked (measureRise).
    float shapeSimilarity(const float* weights, bool riseToo);
    // For a block that may be a sound's loudest: its rise where a tap would
    // show (last_.visibleRise), read over whole bands and in their valleys,
    // and what it added in the valleys (last_.valleyExcess).
    void measureRise(const std::array<float, kBands>& under, float added, const float* weights);
    // The block's rise over `under` (dB) where a sound of the trained shape
    // adding `added` would show.
    float visibleRise(const std::array<float, kBands>& power,
                      const std::array<float, kBands>& under, float added,
                      const float* weights) const;
    // How evenly what this block added to the sound before it spreads over
    // the voice's range: the flatness of its added power per bin, up to 1
    // (about 0.56 for an even noise).
    float addedSpread(bool eventWasActive, float fromHz) const;
    // Calls use(k, added) for each bin k from lo to below hi (hi within
    // binPower_) with the power this block added there over what sounded
    // before.
    template <typename Use>
    void forEachAddedBin(std::size_t lo, std::size_t hi, bool eventWasActive, Use&& use) const;
    // How closely what this block added follows the trained spectrum bin by
    // bin within the bands (cosine of magnitudes, 1 for the same shape).
    float addedBinMatch(bool eventWasActive) const;
    // profileBins_ from the profile's spectrum, whose bins lie `hzPerBin`
    // apart.
    void computeProfileBins(double hzPerBin);
    // The flatness of the trained power over addedSpread's bins.
    float trainedSpreadOf(const std::vector<float>& bins) const;
    void rememberBlock(bool eventWasActive);
    void updateBackground(std::size_t count);
    // Closes a block: the levels the next block compares with, the
    // background, the clock.
    void finishBlock(float lift, std::size_t count);
    // How long the followed sound's level stayed within kFlatHoldDb of its
    // loudest block, from its last strike on (ms; 0 where the blocks around
    // that one are no longer kept).
    float heldFlatMs() const;
    // A block whose edge energy leapt as a strike's does (kStrikeAttackDb)
    // while its level rose: the start of a sound of its own when none is
    // followed, or when the one followed began (or was last struck) more
    // than kStrikeSpanMs before.
    bool strikesAnew(float lift) const;
    // Follows the sound this block starts or belongs to (event_), with the
    // block's lift, energy, band-shape match and flatness, and says whether
    // the block confirmed it as a tap.
    Step trackOnset(float lift, float energy, float similarity, float flatness, std::size_t count);
    // The score of a confirmed sound standing `prominenceDb` out of what
    // sounded before it with a band-shape match of `similarity` (each as
    // judgeSound read them, at least its loudest block's own); `voicing` is
    // the sound's own, read when it is confirmed.
    float scoreTap(const Step& step, float prominenceDb, float similarity, float voicing,
                   float strikeSigns) const;
    // After trackOnset: keeps what the loudest block and its neighbours added.
    void notePeakNeighbours(const Step& step, bool eventWasActive);
    // How far the followed sound's highs fell from its loudest block to two
    // blocks later (dB; infinite until that block was heard), and how far
    // that says release rather than strike, 0 to 1 (kHighsHeldFromDb).
    float highsDropDb() const;
    float highsHeld() const;
    // The share of the power above kHighFromHz that the followed sound's
    // loudest block, or its block before, added, against the trained
    // shape's share there (kStrikeHighsFull).
    float highsToTrained() const;
    // The score of a sound just confirmed, 0 to 1.
    float judgeSound(const Step& step);
    // A scored sound waits until what follows it can be heard, if it must.
    void holdForJudging(const Step& step, float score, std::size_t count);
    // The waiting tap's confidence, now that it is due; ends the wait.
    float judgeWaitingTap(float blockEnergy);
    void resetScoringState();

    std::uint32_t sampleRate_;
    std::size_t fftSize_;
    float sensitivity_ = 0.7f;
    // Kept for the interface's getter; no reading of the detector uses it.
    // The state machine bounds how long a detected sound may last by the
    // same setting (StateMachineConfig::minDuration), and the detector
    // refuses a sustained sound by its own readings.
    std::int32_t minDetectionDurationMs_ = 300;
    std::unique_ptr<ISpectralAnalyzer> analyzer_;
    // Reads the voicing over the last window's worth of sound, on the
    // analyzer's bins (after analyzer_: it logs its own analyzer's creation).
    VoicingMeter voicingMeter_;

    bool isTraining_ = false;
    std::vector<std::vector<float>> trainingSpectra_;
    std::vector<float> trainingEnergies_;
    std::vector<float> trainingFlatness_;
    std::uint64_t trainingTapBlocks_ = 0;
    // Blocks of the current training tap still counted while it dies away.
    std::uint64_t trainingTailLeft_ = 0;
    // The magnitudes of the loudest block of the training sound in progress,
    // and how far that block stood over the room where it added its power.
    std::vector<float> trainingPeakSpectrum_;
    float trainingPeakFlatness_ = 0.0f;
    float trainingPeakOwnLift_ = 0.0f;

    NoiseProfile profile_;
    float flatnessThreshold_ = 0.3f;
    // Reported in training's log lines only; the scoring reads neither.
    float energyMinThreshold_ = 0.0f;
    float energyCvThreshold_ = 0.5f;
    bool hasTrainingData_ = false;

    // Onset scoring state; the audio clock is the samples of every block
    // finished, trained on or scored, so replaying faster than real time
    // scores exactly as real time does.
    std::uint64_t clock_ = 0;
    // The block followed by zeros, as the analyzer gets it (sized once).
    std::vector<float> analysisBuffer_;
    // Voicing of what sounded just before the sound being followed began,
    // and how much it was a high voice's few lone harmonics.
    float onsetVoicing_ = 0.0f;
    float onsetLone_ = 0.0f;
    // The confirmed tap waiting for what follows it, if one waits.
    std::optional<WaitingTap> waiting_;
    std::array<std::size_t, kBands + 1> bandBins_{};
    std::array<float, kBands> power_{};
    // Band powers of the block before this one, and what was sounding per
    // band (the room, or the words) just before the sound being followed.
    std::array<float, kBands> previousPower_{};
    std::array<float, kBands> underlying_{};
    // The same three per analyzer bin (sized by the first blocks heard).
    std::vector<float> binPower_;
    std::vector<float> previousBinPower_;
    std::vector<float> underlyingBins_;
    std::array<float, kBands> background_{};
    bool backgroundReady_ = false;
    // The same below the lowest band, in one sum (the DC bin left out):
    // this block's, the block before's, what sounded before the followed
    // sound, the room's.
    float belowPower_ = 0.0f;
    float previousBelowPower_ = 0.0f;
    float underlyingBelow_ = 0.0f;
    float backgroundBelow_ = 0.0f;
    std::array<float, kBands> profileBands_{};
    // Share of the trained band shape that lies in the low bands, and in the
    // high ones (from kHighFromHz).
    float profileLowShare_ = 0.0f;
    float profileHighShare_ = 0.0f;
    // Share of the trained taps' power that lies below the bands, against
    // all they have from there to the top band's edge.
    float profileBelowShare_ = 0.0f;
    // The trained magnitude spectrum on this analyzer's bins (empty while
    // the bands fall back to an even shape).
    std::vector<float> profileBins_;
    // trainedSpreadOf(profileBins_), 0 without them.
    float trainedSpread_ = 0.0f;
    std::array<std::array<float, kBands>, kTiltSteps> tiltedBands_{};
    // What the last block whose shape was measured added (shapeSimilarity).
    BlockReading last_;
    // What the previous block added (last_ as it was then), and whether it
    // was the followed sound's loudest.
    BlockReading previous_;
    bool lastWasPeak_ = false;
    // The followed sound's loudest block and its neighbours
    // (notePeakNeighbours), as the sound is judged.
    Loudest loudest_;
    std::array<float, kBands> evenBands_{};
    // The lift over the background of the last block and of the one before
    // it, and what the attack meter read in the last block.
    float lastLift_ = 0.0f;
    float liftTwoBack_ = 0.0f;
    AttackMeter::Attack lastAttack_;
    bool eventActive_ = false;
    Event event_;
    // Audio clock at which the last confirmed tap's tail ends, and that
    // tap's peak level: until then no new onset is taken unless the sound
    // comes back within kTailStrikeDb of that peak.
    std::uint64_t tailEnd_ = 0;
    float tailPeak_ = 0.0f;
    // Measures each block's edge energy and keeps each millisecond's
    // energies, for a strike's leap and a sound's swell (attack_meter.h);
    // what it read in the block being scored.
    AttackMeter attackMeter_;
    AttackMeter::Attack blockAttack_;
    // The level over the background of the followed sound's last blocks,
    // from its onset on (sound_levels.h).
    SoundLevels soundLevels_;

    std::mutex mutex_;
};

// Never returns null; the analyzer's exceptions pass through.
std::unique_ptr<INoiseDetector> createFFTDetector(std::uint32_t sampleRate, std::size_t fftSize);

}  // namespace tavrel::detection
