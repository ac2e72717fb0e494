// How much the last window's worth of sound is a voice's harmonic comb. The
// tap detector keeps every block it scores here and reads the voicing when a
// sound starts, when it is confirmed and, for a bright one, once what follows
// it is heard; fft_noise_detector_rules.h says what it does with the readings.
//
//     VoicingMeter meter(analyzer);     // the detector's analyzer: its bins
//     meter.keep(block, count);         // each block, after it was scored
//     float before = meter.recent();    // as a sound starts...
//     meter.markOnset();                // ...and its comb is the onset's
//     float now = meter.recent();       // when it is confirmed
//     float same = meter.sharedWithOnset();
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "detection/analyzer.h"

namespace tavrel::detection {

// Not thread-safe: the detector calls it under its own lock.
class VoicingMeter {
  public:
    // Voicing. A voiced syllable is a comb of harmonics of its pitch (60 to
    // 400 Hz) over 100 Hz to 2.5 kHz, which a tap, broadband and noisy, is not.
    // A short syllable can rise, peak and fall like a tap, and its band shape
    // can be near a low drum's, but its harmonics give it away. The comb is
    // looked for in the last window's worth of sound (about 43 ms at 48 kHz,
    // long enough to resolve a low voice's harmonics, which a single block is
    // not) once when a sound starts and, when it is confirmed, over the last
    // window and over the sound's own ones, read back (endedAgo): only
    // a sound that brought the voicing with it is refused, so a tap struck
    // while someone talks, which dilutes the voice's comb, is not.
    static constexpr float kHarmonicLowHz = 100.0f;
    static constexpr float kHarmonicHighHz = 2500.0f;

    // The window is as long as `windowBins`' frame (the detector's analyzer)
    // and the comb is read on its bins; only its bin conversions are used,
    // here. Creates the analyzer of the window padded with zeros, at
    // `windowBins`' sample rate, which logs its creation; its exceptions pass
    // through. The window starts as silence.
    explicit VoicingMeter(const ISpectralAnalyzer& windowBins);
    ~VoicingMeter();

    VoicingMeter(const VoicingMeter&) = delete;
    VoicingMeter& operator=(const VoicingMeter&) = delete;

    // How far back a window can be read (endedAgo): as long as a sound may
    // be followed before it is confirmed, from the end of its first window.
    static constexpr std::uint32_t kLookBackMs = 200;

    // Appends `count` samples to what is kept: the last window's length of
    // samples and kLookBackMs before it; a block longer than that leaves
    // only its end. `samples` must hold `count` samples (none when count is
    // 0).
    void keep(const float* samples, std::size_t count);

    // How much the window is a voice's harmonic comb: 0 for a noise, towards
    // 1 for a steady vowel (the comb's best normalised autocorrelation); a
    // deep voice's comb is also read between the window's bins. Leaves the
    // comb it read on the window's own bins for markOnset and
    // sharedWithOnset: call it before them. Costs one transform of the
    // padded window.
    float recent();

    // The same reading, over the window that ended `samplesAgo` samples
    // before the last sample kept (recent() is endedAgo(0)); a window
    // further back than kLookBackMs is read that far back.
    float endedAgo(std::size_t samplesAgo);

    // How much the window the last reading (recent or endedAgo) read is a
    // high voice's few lone harmonics, on the same scale: the share of its
    // spectrum's peaks' power that lies on one harmonic series, less 0.3
    // (voicing_meter.cpp says why); below 0 where little or none does, -0.3
    // for a window without peaks (silence, or before any reading).
    float loneHarmonics() const;

    // Keeps the comb the last reading left as the one heard just before a
    // sound's onset, until the next markOnset or reset.
    void markOnset();

    // How alike the comb the last reading left is to the onset's kept by
    // markOnset (normalised correlation, -1 to 1): harmonics of the same
    // pitch lie on the same bins. 0 where either comb is empty or silent.
    float sharedWithOnset() const;

    // Forgets what was heard, as after construction: the window is silence
    // and no comb is kept.
    void reset();

  private:
    std::unique_ptr<ISpectralAnalyzer> padded_;
    // The width of one of the window's own bins.
    double hzPerBin_;
    // Where the comb is read, in the window's own bins (windowLo_ to below
    // windowHi_, pitches windowMinLag_ to windowMaxLag_ bins apart) and in
    // the padded window's, for a deep voice.
    std::size_t windowLo_;
    std::size_t windowHi_;
    std::size_t windowMinLag_;
    std::size_t windowMaxLag_;
    std::size_t paddedLo_;
    std::size_t paddedHi_;
    std::size_t paddedMinLag_;
    std::size_t paddedMaxLag_;
    // The last samples kept, oldest first from historyAt_, and the buffers
    // the voicing is measured in (sized once).
    std::vector<float> history_;
    std::size_t historyAt_ = 0;
    // How many samples are kept before the window (history_ holds the
    // window's length, voicingShape_'s, and these).
    std::size_t lookBack_;
    std::vector<float> voicingWindow_;
    // Turns the padded analyzer's window over the history's place in its
    // frame into a window of the history's own length.
    std::vector<float> voicingShape_;
    // The padded window's spectrum on the window's own bins, and the comb
    // read on all of its bins.
    std::vector<float> voicingBins_;
    std::vector<float> deepComb_;
    std::vector<float> combFree_;
    // The peaks a high voice's lone harmonics are looked for among (Hz and
    // power), sized once.
    std::vector<std::pair<double, double>> seriesPeaks_;
    // What loneHarmonics() takes off the series' share, so that it reads on
    // the comb's scale (voicing_meter.cpp says why), and what the last
    // reading read for it.
    static constexpr float kSeriesOffset = 0.3f;
    float loneHarmonics_ = -kSeriesOffset;
    // The comb heard just before the current sound's onset.
    std::vector<float> onsetComb_;
};

}  // namespace tavrel::detection
