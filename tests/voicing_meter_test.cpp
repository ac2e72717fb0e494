#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include <gtest/gtest.h>

#include "detection/kiss_fft_analyzer.h"
#include "detection/voicing_meter.h"
#include "tests/support/taps.h"

using tavrel::detection::createKissFFTAnalyzer;
using tavrel::detection::VoicingMeter;

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kFft = 2048;
constexpr std::size_t kBlock = 480;
// Two windows' worth and more, kept block by block, so the window has wrapped.
constexpr std::size_t kHeard = 10 * kBlock;
constexpr double kPi = 3.14159265358979323846;

// A steady voiced sound: harmonics of `pitchHz` up to 2.5 kHz, falling by
// 1/k.
std::vector<float> sound(double pitchHz) {
    std::vector<float> out(kHeard, 0.0f);
    for (std::size_t i = 0; i < kHeard; ++i) {
        const double t = static_cast<double>(i) / kRate;
        double v = 0.0;
        for (int k = 1; k * pitchHz <= 2500.0; ++k) {
            v += std::sin(2.0 * kPi * pitchHz * k * t) / k;
        }
        out[i] = static_cast<float>(0.1 * v);
    }
    return out;
}

void keepAll(VoicingMeter& meter, const std::vector<float>& samples) {
    for (std::size_t p = 0; p + kBlock <= samples.size(); p += kBlock) {
        meter.keep(samples.data() + p, kBlock);
    }
}

TEST(VoicingMeter, AResetForgetsTheWindowAndTheOnsetsComb) {
    // A gap in the audio resets the detector: what sounded before it says
    // nothing about what follows, so the first sound after it is read from
    // silence and carries no voice on from before the gap. Heard on with no
    // reset, the window still holds the vowel (voiced from 0.5, kVoicedFrom)
    // and the same voice shares the onset's comb (taken for that voice going
    // on from 0.7, kSameCombFrom).
    struct Case {
        const char* what;
        bool reset;
        float voicingAtLeast;
        float voicingAtMost;
        float sharedAtLeast;
        float sharedAtMost;
    };
    const Case cases[] = {
        {"heard on", false, 0.5f, 1.0f, 0.8f, 1.0f},
        {"after a reset", true, 0.0f, 0.0f, 0.0f, 0.0f},
    };
    const auto analyzer = createKissFFTAnalyzer(kRate, kFft);
    const std::vector<float> vowel = sound(140.0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VoicingMeter meter(*analyzer);
        keepAll(meter, vowel);
        (void)meter.recent();
        meter.markOnset();
        if (c.reset) {
            meter.reset();
        }
        const float voicing = meter.recent();
        EXPECT_GE(voicing, c.voicingAtLeast);
        EXPECT_LE(voicing, c.voicingAtMost);
        keepAll(meter, vowel);
        (void)meter.recent();
        const float shared = meter.sharedWithOnset();
        EXPECT_GE(shared, c.sharedAtLeast);
        EXPECT_LE(shared, c.sharedAtMost);
    }
}

TEST(VoicingMeter, AWindowReadBackIsTheOneHeardThen) {
    // A vowel, then 50 ms of silence: the window that ends now is silence,
    // the one that ended as the vowel stopped is the vowel's. The comb left
    // for sharedWithOnset is the one read last.
    const auto analyzer = createKissFFTAnalyzer(kRate, kFft);
    VoicingMeter meter(*analyzer);
    keepAll(meter, sound(140.0));
    const std::vector<float> quiet(5 * kBlock, 0.0f);
    keepAll(meter, quiet);
    EXPECT_EQ(meter.recent(), 0.0f);
    EXPECT_GE(meter.endedAgo(quiet.size()), 0.5f);
    meter.markOnset();
    (void)meter.endedAgo(quiet.size());
    EXPECT_GE(meter.sharedWithOnset(), 0.99f);
    (void)meter.recent();
    EXPECT_EQ(meter.sharedWithOnset(), 0.0f);
}

// A sound of lone partials set in from silence after 20 ms, each partial at
// `gain` and frequency `hz` times what the glide makes of its first 40 ms
// (1 down to `glideTo`), under its attack of 5 ms and its fall, with a
// little room noise, kept as the detector keeps a sound at its fall (the
// window ends 40 ms after the onset) and read: its comb, then its lone
// harmonics.
struct Partial {
    double hz;
    double gain;
};
struct Reading {
    float comb;
    float lone;
};
Reading readPartials(std::initializer_list<Partial> partials, double glideTo, double fallSeconds) {
    const std::size_t before = 2 * kBlock;
    const std::size_t sounding = 4 * kBlock;
    std::vector<float> samples(before + sounding, 0.0f);
    tavrel::testing::Lcg noise(12345u);
    for (float& v : samples) {
        v = 1e-4f * noise.next();
    }
    std::vector<double> phase(partials.size(), 0.0);
    for (std::size_t i = 0; i < sounding; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double bend = 1.0 + (glideTo - 1.0) * t / 0.04;
        const double envelope = std::min(1.0, t / 0.005) * std::exp(-t / fallSeconds);
        double v = 0.0;
        std::size_t p = 0;
        for (const Partial& partial : partials) {
            phase[p] += 2.0 * kPi * partial.hz * bend / kRate;
            v += partial.gain * std::sin(phase[p]);
            ++p;
        }
        samples[before + i] += static_cast<float>(0.1 * envelope * v);
    }
    const auto analyzer = createKissFFTAnalyzer(kRate, kFft);
    VoicingMeter meter(*analyzer);
    keepAll(meter, samples);
    const float comb = meter.recent();
    return {comb, meter.loneHarmonics()};
}

TEST(VoicingMeter, AHighVoicesFewLoneHarmonicsAreAVoiceAStruckBodysModesAreNot) {
    // A high voice (240 Hz, gliding down by 5 per cent) whose first formant
    // takes its second harmonic and whose second takes its eighth and ninth:
    // four lone peaks of unequal height, whose comb reads as weak as a tap's
    // (under 0.5, kVoicedFrom). They lie on one harmonic series, and the
    // voice is heard there (from 0.5). Not so the same peaks moved a few per
    // cent off the series, a low drum's modes (a box's slap, ringing down;
    // two of its loudest lie near 3:2), or a tom's dominant fundamental with
    // a weak mode on its fourth multiple among others off its series.
    struct Case {
        const char* what;
        std::initializer_list<Partial> partials;
        double glideTo;
        double fallSeconds;
        bool voiced;
    };
    const Case cases[] = {
        {"a high voice's lone harmonics",
         {{240.0, 0.3}, {480.0, 1.0}, {1920.0, 0.15}, {2160.0, 0.15}},
         0.95,
         1.0,
         true},
        {"the same peaks off the series",
         {{240.0, 0.3}, {497.0, 1.0}, {1870.0, 0.15}, {2190.0, 0.15}},
         0.95,
         1.0,
         false},
        {"a low drum's modes",
         {{137.0, 0.5}, {205.0, 0.5}, {348.0, 1.0}, {530.0, 1.0}, {680.0, 0.3}, {798.0, 0.4}},
         1.0,
         0.02,
         false},
        {"a tom's fundamental",
         {{127.5, 1.0}, {230.0, 0.3}, {320.0, 0.2}, {510.0, 0.15}},
         1.0,
         0.05,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Reading reading = readPartials(c.partials, c.glideTo, c.fallSeconds);
        EXPECT_LT(reading.comb, 0.5f);
        if (c.voiced) {
            EXPECT_GE(reading.lone, 0.5f);
        } else {
            EXPECT_LT(reading.lone, 0.35f);
        }
    }
}

}  // namespace
