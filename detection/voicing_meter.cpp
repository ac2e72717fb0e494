#include "detection/voicing_meter.h"

#include <algorithm>
#include <cmath>
#include <utility>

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

// A high voice (a woman's or a child's, pitched 200 Hz and more) often puts
// nearly all its power on one or two harmonics under its first formant, the
// rest on a few under its second: its comb is a few lone peaks of unequal
// height, and their autocorrelation, which weighs the products of
// neighbouring harmonics, reads as weak as a tap's. Short syllables of such a
// voice (pitched 230 to 265 Hz, falls of 20 to 80 ms) pressed against the
// profile of a cajon's slap with a comb read at 0.16 to 0.52. Where those
// peaks lie tells them apart all the same: every peak within kSeriesPeakShare
// of the strongest (in amplitude) from kHarmonicLowHz to kHarmonicHighHz lay
// within kSeriesTolerance of a harmonic of the lowest of them (32 of those 33
// presses: 0.96 to 1 of the peaks' power on the series), while a struck
// body's modes are inharmonic: of the cajon's slaps hit on the bench, heard
// alone, half put less than a tenth of their peaks' power on any such series
// and none more than 0.6. A body with one dominant mode (a tom's fundamental,
// 11 dB over its next) carries most of the power by itself, and a weak peak
// that happens to lie on one of its multiples made a series of 0.86 to 0.93
// of the two: the share is therefore also read over the peaks besides the
// loudest, which must lie on the series itself, and the smaller of the two
// counts. loneHarmonics() is that share (a fundamental between
// kSeriesPitchLowHz and kPitchHighHz with at least its second harmonic or a
// higher one) less kSeriesOffset, on the comb's scale: voiced (0.5,
// kVoicedFrom in the detector's rules) from a share of 0.8. The tolerance holds the peaks'
// place read between bins (a parabola through the log magnitudes) for a pitch
// that glides through the window; 1.5 per cent took the cajon's two loudest
// modes (348 and 530 Hz) for a series. A lower voice has harmonics enough
// for the comb to read; a loud low vowel (130 Hz) that begins with a click
// kept its peaks on their series through the click's noise, which only the
// comb hears, and from 80 Hz up the click was refused.
constexpr float kSeriesPeakShare = 0.1f;
constexpr float kSeriesPitchLowHz = 160.0f;
constexpr double kSeriesTolerance = 0.007;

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

// The share of the power of the peaks of the magnitudes `m` from bin lo to
// below hi (local maxima within kSeriesPeakShare of the strongest there) that
// lies on the best harmonic series whose fundamental is one of them, between
// pitchLo and pitchHi Hz (kSeriesTolerance), counting only a series with a
// second harmonic or a higher one that holds the loudest peak, and the less
// of that share over all the peaks and over those besides the loudest; 0
// where none. `peaks` is working space.
float seriesShare(const std::vector<float>& m, std::size_t lo, std::size_t hi, double hzPerBin,
                  double pitchLo, double pitchHi, std::vector<std::pair<double, double>>& peaks) {
    hi = std::min(hi, m.size() - 1);
    lo = std::max<std::size_t>(lo, 1);
    float top = 0.0f;
    for (std::size_t k = lo; k < hi; ++k) {
        top = std::max(top, m[k]);
    }
    peaks.clear();
    if (!(top > 0.0f) || !std::isfinite(top)) {
        return 0.0f;
    }
    double total = 0.0;
    for (std::size_t k = lo; k < hi; ++k) {
        if (m[k] > m[k - 1] && m[k] >= m[k + 1] && m[k] >= top * kSeriesPeakShare) {
            // The peak's place between bins: the vertex of the parabola
            // through the log magnitudes of its bin and its neighbours.
            const double left = std::log(std::max(m[k - 1], top * 1e-6f));
            const double centre = std::log(m[k]);
            const double right = std::log(std::max(m[k + 1], top * 1e-6f));
            const double bend = left - 2.0 * centre + right;
            const double offset = bend < 0.0 ? 0.5 * (left - right) / bend : 0.0;
            const double power = static_cast<double>(m[k]) * m[k];
            peaks.emplace_back((static_cast<double>(k) + offset) * hzPerBin, power);
            total += power;
        }
    }
    // The loudest peak: a struck body's one dominant mode (a tom's
    // fundamental) carries most of the power by itself, and any weak peak
    // that lies on one of its multiples makes a series of the two.
    std::size_t loudest = 0;
    for (std::size_t i = 0; i < peaks.size(); ++i) {
        loudest = peaks[i].second > peaks[loudest].second ? i : loudest;
    }
    const double rest = total - (peaks.empty() ? 0.0 : peaks[loudest].second);
    if (!(rest > 0.0)) {
        return 0.0f;
    }
    double best = 0.0;
    for (const auto& [fundamental, unused] : peaks) {
        if (fundamental < pitchLo || fundamental > pitchHi) {
            continue;
        }
        // The pitch is fitted to the harmonics found (least squares, by
        // power), and the series read again at it.
        double pitch = fundamental;
        double on = 0.0;
        double onRest = 0.0;
        bool holdsLoudest = false;
        for (int pass = 0; pass < 2 && pitch > 0.0; ++pass) {
            double weighed = 0.0;
            double norm = 0.0;
            bool higher = false;
            on = 0.0;
            onRest = 0.0;
            holdsLoudest = false;
            for (std::size_t i = 0; i < peaks.size(); ++i) {
                const auto& [hz, power] = peaks[i];
                const double harmonic = std::round(hz / pitch);
                if (harmonic >= 1.0 &&
                    std::abs(hz - harmonic * pitch) <= kSeriesTolerance * harmonic * pitch) {
                    on += power;
                    weighed += power * hz * harmonic;
                    norm += power * harmonic * harmonic;
                    higher = higher || harmonic >= 2.0;
                    if (i == loudest) {
                        holdsLoudest = true;
                    } else {
                        onRest += power;
                    }
                }
            }
            if (!higher) {
                on = 0.0;
                break;
            }
            pitch = weighed / norm;
        }
        if (holdsLoudest) {
            best = std::max(best, std::min(on / total, onRest / rest));
        }
    }
    return static_cast<float>(best);
}

}  // namespace

VoicingMeter::VoicingMeter(const ISpectralAnalyzer& windowBins)
    : padded_(createKissFFTAnalyzer(windowBins.getSampleRate(),
                                    windowBins.getFftSize() * kVoicingPadding)),
      hzPerBin_(static_cast<double>(windowBins.getSampleRate()) /
                static_cast<double>(windowBins.getFftSize())),
      windowLo_(windowBins.frequencyToBin(kHarmonicLowHz)),
      windowHi_(windowBins.frequencyToBin(kHarmonicHighHz)),
      windowMinLag_(std::max<std::size_t>(2, windowBins.frequencyToBin(kPitchLowHz))),
      windowMaxLag_(windowBins.frequencyToBin(kPitchHighHz)),
      paddedLo_(padded_->frequencyToBin(kHarmonicLowHz)),
      paddedHi_(padded_->frequencyToBin(kHarmonicHighHz)),
      paddedMinLag_(padded_->frequencyToBin(kDeepPitchLowHz)),
      paddedMaxLag_(padded_->frequencyToBin(kDeepPitchHighHz)),
      lookBack_(static_cast<std::size_t>(windowBins.getSampleRate()) * kLookBackMs / 1000),
      voicingWindow_(windowBins.getFftSize() * kVoicingPadding, 0.0f),
      voicingShape_(windowBins.getFftSize(), 0.0f) {
    history_.assign(windowBins.getFftSize() + lookBack_, 0.0f);
    // At most every other bin is a peak.
    seriesPeaks_.reserve(windowHi_ / 2 + 1);
    // The padded analyzer windows its whole frame; the history sits in the
    // frame's middle, reshaped so that what is transformed is the history
    // under a window of its own length, followed and preceded by zeros.
    const std::size_t size = voicingShape_.size();
    const std::size_t offset = size * (kVoicingPadding - 1) / 2;
    const std::vector<float> wanted = hannWindow(size);
    const std::vector<float> applied = hannWindow(size * kVoicingPadding);
    for (std::size_t i = 0; i < size; ++i) {
        voicingShape_[i] = applied[i + offset] > 0.0f ? wanted[i] / applied[i + offset] : 0.0f;
    }
}

VoicingMeter::~VoicingMeter() = default;

void VoicingMeter::keep(const float* samples, std::size_t count) {
    // A block longer than what is kept leaves only its end.
    const std::size_t size = history_.size();
    for (std::size_t i = count > size ? count - size : 0; i < count; ++i) {
        history_[historyAt_] = samples[i];
        historyAt_ = historyAt_ + 1 == size ? 0 : historyAt_ + 1;
    }
}

float VoicingMeter::recent() {
    return endedAgo(0);
}

float VoicingMeter::endedAgo(std::size_t samplesAgo) {
    // Costs one transform of a full window, padded, but only when a sound
    // starts or is confirmed, never on the blocks of the room's noise.
    const std::size_t size = voicingShape_.size();
    const std::size_t kept = history_.size();
    const std::size_t offset = size * (kVoicingPadding - 1) / 2;
    // historyAt_ is the oldest sample kept.
    const std::size_t first = historyAt_ + lookBack_ - std::min(samplesAgo, lookBack_);
    for (std::size_t i = 0; i < size; ++i) {
        voicingWindow_[offset + i] = history_[(first + i) % kept] * voicingShape_[i];
    }
    const SpectralResult spectral = padded_->analyze(voicingWindow_.data(), voicingWindow_.size());
    const std::vector<float>& dense = spectral.magnitudes;
    loneHarmonics_ = -kSeriesOffset;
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
    // A high voice's few lone harmonics (kSeriesOffset).
    loneHarmonics_ = seriesShare(voicingBins_, windowLo_, windowHi_, hzPerBin_, kSeriesPitchLowHz,
                                 kPitchHighHz, seriesPeaks_) -
                     kSeriesOffset;
    return std::max(voicing, deep);
}

float VoicingMeter::loneHarmonics() const {
    return loneHarmonics_;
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
    loneHarmonics_ = -kSeriesOffset;
}

}  // namespace tavrel::detection
