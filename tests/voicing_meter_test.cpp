#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "detection/kiss_fft_analyzer.h"
#include "detection/voicing_meter.h"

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

}  // namespace
