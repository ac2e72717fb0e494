#include "detection/voicing_meter.h"

#include <algorithm>
#include <cmath>

#include "detection/kiss_fft_analyzer.h"

namespace tavrel::detection {
namespace {

// The pitches a voice's comb is searched for (kHarmonicLowHz above).
constexpr float kPitchLowHz = 80.0f;
constexpr float kPitchHighHz = 400.0f;
// Bins either side of a bin in the running mean that is the envelope.
constexpr std::size_t kEnvelopeHalfBins = 3;
// A deep voice (a man's, pitched 60 to 85 Hz) puts its harmonics 2.5 to 3.6
// bins apart, closer than the window's main lobe is wide (4 bins): on the
// window's own bins they merge and fall between whole lags, and the held
// syllables of such voices that pressed read 0.45 to 0.53, as a tap's. Read
// between those bins as well (the window padded with zeros to
// kVoicingPadding times its length), the comb shows: that reading is
// searched for these pitches only, with the envelope as wide in Hz, and the
// voicing is the better of the two. Searched there for every pitch, it lost
// 9 of the 785 held-out taps in noise; up to 100 Hz, it still heard the comb
// of 110 Hz words through the noise of a tap struck into them. On the bench,
// under deep voices of our own, this took 6 of 18 and 7 of 24 presses of the
// speech alone (tuning and held-out taps) and lost 11 of the 1570 held-out
// taps under it (none of the tuning ones). Under the bench's own voices it
// lost 8 taps, all on the tuning taps and all where the words of a low male
// voice went on or began around the tap (they read 0.55 to 0.68, as such
// taps under higher voices do), and pressed nothing more.
constexpr std::size_t kVoicingPadding = 2;
constexpr float kDeepPitchLowHz = 60.0f;
constexpr float kDeepPitchHighHz = 85.0f;

// How much the magnitudes `m` from bin lo to below hi are a comb of
// harmonics: the spectrum less its envelope (a running mean over halfBins
// either side) leaves the comb of a voice's harmonics, or nothing but ripple
// for a noise; the comb repeats at the pitch's spacing, so its normalised
// autocorrelation peaks there. The best over lags minLag to maxLag, 0 when
// it cannot be read; leaves the comb in `comb`.
float combVoicing(const std::vector<float>& m, std::size_t lo, std::size_t hi, std::size_t halfBins,
                  std::size_t minLag, std::size_t maxLag, std::vector<float>& comb) {
    hi = std::min(hi, m.size());
    if (hi <= lo + 2 * maxLag) {
        comb.clear();
        return 0.0f;
    }
    comb.assign(hi - lo, 0.0f);
    for (std::size_t k = lo; k < hi; ++k) {
        const std::size_t first = k >= halfBins ? k - halfBins : 0;
        const std::size_t last = std::min(k + halfBins, m.size() - 1);
        float sum = 0.0f;
        for (std::size_t j = first; j <= last; ++j) {
            sum += m[j];
        }
        comb[k - lo] = m[k] - sum / static_cast<float>(last - first + 1);
    }
    double energy = 0.0;
    for (const float v : comb) {
        energy += static_cast<double>(v) * v;
    }
    if (!(energy > 0.0) || !std::isfinite(energy)) {
        return 0.0f;
    }
    double best = 0.0;
    for (std::size_t lag = minLag; lag <= maxLag; ++lag) {
        double sum = 0.0;
        for (std::size_t k = 0; k + lag < comb.size(); ++k) {
            sum += static_cast<double>(comb[k]) * comb[k + lag];
        }
        best = std::max(best, sum / energy);
    }
    return static_cast<float>(best);
}

}  // namespace

VoicingMeter::VoicingMeter(const ISpectralAnalyzer& windowBins)
    : padded_(createKissFFTAnalyzer(windowBins.getSampleRate(),
                                    windowBins.getFftSize() * kVoicingPadding)),
      windowLo_(windowBins.frequencyToBin(kHarmonicLowHz)),
      windowHi_(windowBins.frequencyToBin(kHarmonicHighHz)),
      windowMinLag_(std::max<std::size_t>(2, windowBins.frequencyToBin(kPitchLowHz))),
      windowMaxLag_(windowBins.frequencyToBin(kPitchHighHz)),
      paddedLo_(padded_->frequencyToBin(kHarmonicLowHz)),
      paddedHi_(padded_->frequencyToBin(kHarmonicHighHz)),
      paddedMinLag_(padded_->frequencyToBin(kDeepPitchLowHz)),
      paddedMaxLag_(padded_->frequencyToBin(kDeepPitchHighHz)),
      history_(windowBins.getFftSize(), 0.0f),
      voicingWindow_(windowBins.getFftSize() * kVoicingPadding, 0.0f),
      voicingShape_(windowBins.getFftSize(), 0.0f) {
    // The padded analyzer windows its whole frame; the history sits in the
    // frame's middle, reshaped so that what is transformed is the history
    // under a window of its own length, followed and preceded by zeros.
    const std::size_t size = history_.size();
    const std::size_t offset = size * (kVoicingPadding - 1) / 2;
    const std::vector<float> wanted = hannWindow(size);
    const std::vector<float> applied = hannWindow(size * kVoicingPadding);
    for (std::size_t i = 0; i < size; ++i) {
        voicingShape_[i] = applied[i + offset] > 0.0f ? wanted[i] / applied[i + offset] : 0.0f;
    }
}

VoicingMeter::~VoicingMeter() = default;

void VoicingMeter::keep(const float* samples, std::size_t count) {
    // A block longer than the window leaves only its end.
    const std::size_t size = history_.size();
    for (std::size_t i = count > size ? count - size : 0; i < count; ++i) {
        history_[historyAt_] = samples[i];
        historyAt_ = historyAt_ + 1 == size ? 0 : historyAt_ + 1;
    }
}

float VoicingMeter::recent() {
    // Costs one transform of a full window, padded, but only when a sound
    // starts or is confirmed, never on the blocks of the room's noise.
    const std::size_t size = history_.size();
    const std::size_t offset = size * (kVoicingPadding - 1) / 2;
    for (std::size_t i = 0; i < size; ++i) {
        voicingWindow_[offset + i] = history_[(historyAt_ + i) % size] * voicingShape_[i];
    }
    const SpectralResult spectral = padded_->analyze(voicingWindow_.data(), voicingWindow_.size());
    const std::vector<float>& dense = spectral.magnitudes;
    if (dense.empty()) {
        return 0.0f;
    }
    // Every kVoicingPadding-th bin of the padded window's spectrum is a bin
    // of the window's own.
    voicingBins_.clear();
    for (std::size_t k = 0; k < dense.size(); k += kVoicingPadding) {
        voicingBins_.push_back(dense[k]);
    }
    const float voicing = combVoicing(voicingBins_, windowLo_, windowHi_, kEnvelopeHalfBins,
                                      windowMinLag_, windowMaxLag_, combFree_);
    const float deep = combVoicing(dense, paddedLo_, paddedHi_, kEnvelopeHalfBins * kVoicingPadding,
                                   paddedMinLag_, paddedMaxLag_, deepComb_);
    return std::max(voicing, deep);
}

void VoicingMeter::markOnset() {
    onsetComb_ = combFree_;
}

float VoicingMeter::sharedWithOnset() const {
    const std::size_t n = std::min(combFree_.size(), onsetComb_.size());
    double cross = 0.0;
    double now = 0.0;
    double before = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        cross += static_cast<double>(combFree_[k]) * onsetComb_[k];
        now += static_cast<double>(combFree_[k]) * combFree_[k];
        before += static_cast<double>(onsetComb_[k]) * onsetComb_[k];
    }
    if (!(now > 0.0) || !(before > 0.0)) {
        return 0.0f;
    }
    return static_cast<float>(cross / std::sqrt(now * before));
}

void VoicingMeter::reset() {
    // The window read oldest first from anywhere is the same silence, so
    // where the next sample goes need not move.
    std::fill(history_.begin(), history_.end(), 0.0f);
    combFree_.clear();
    onsetComb_.clear();
}

}  // namespace tavrel::detection
