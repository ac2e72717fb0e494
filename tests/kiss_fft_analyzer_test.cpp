/*
 * Tests the spectral analyzer built by createKissFFTAnalyzer against fixed and synthetic blocks.
 * The first tests cover which sizes the factory accepts, the exception type and text for each
 * refused size, the two Debug lines it logs, and the bin/frequency conversions with their
 * clamping. The helpers make repeatable sine and seeded-noise blocks and a double-precision mean
 * square to compare energy with. The block tests fix how analyze frames its input. A long block is
 * cut to its last FFT-size samples for the spectrum, but energy uses every sample. A short block
 * is zero-filled in front so that it sits at the end of the windowed frame, and no call depends on
 * an earlier one.
 */
#include <cmath>
#include <cstddef>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "detection/kiss_fft_analyzer.h"
#include "tests/support/log_capture.h"

using tavrel::common::LogLevel;
using tavrel::detection::createKissFFTAnalyzer;
using tavrel::detection::ISpectralAnalyzer;
using tavrel::detection::KissFFTAnalyzer;
using tavrel::detection::SpectralResult;

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kFft = 2048;
// A real transform of 2048 samples has 2048/2+1 = 1025 bins; bin 1024 is the Nyquist frequency,
// 24000 Hz, at 48000/2048 = 23.4375 Hz per bin.
constexpr std::size_t kBins = kFft / 2 + 1;
constexpr double kPi = 3.14159265358979323846;

// The sine is computed in double and rounded to float; at a bin-centre frequency such as 43 *
// 23.4375 Hz, 2048 samples hold exactly 43 whole cycles.
std::vector<float> sine(std::size_t count, double hz, double amplitude) {
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = static_cast<float>(amplitude * std::sin(2.0 * kPi * hz * static_cast<double>(i) /
                                                         static_cast<double>(kRate)));
    }
    return out;
}

// A fixed seed makes the block repeatable, so two blocks with the same seed are identical, which
// the exact-equality tests below need.
std::vector<float> whiteNoise(std::size_t count, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> out(count);
    for (float& s : out) {
        s = dist(gen);
    }
    return out;
}

// This is the reference for SpectralResult::energy, summed in double; n must not be zero, because
// the sum is divided by it.
float meanSquare(const float* s, std::size_t n) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        sum += static_cast<double>(s[i]) * static_cast<double>(s[i]);
    }
    return static_cast<float>(sum / static_cast<double>(n));
}

// ASSERT failures inside this void helper leave only the helper, and the calling test then carries
// on.
void expectAllZero(const SpectralResult& r, std::size_t bins) {
    ASSERT_EQ(r.magnitudes.size(), bins);
    for (float m : r.magnitudes) {
        ASSERT_EQ(m, 0.0f);
    }
    EXPECT_EQ(r.energy, 0.0f);
    EXPECT_EQ(r.flatness, 0.0f);
    EXPECT_EQ(r.centroid, 0.0f);
}

}  // namespace

TEST(KissFFTAnalyzer, RejectsSizesThatAreNotPowersOfTwo) {
    // Zero counts as not a power of two. Reaching ADD_FAILURE means the factory returned instead
    // of throwing invalid_argument with this exact text.
    for (std::size_t n : {std::size_t{0}, std::size_t{3}, std::size_t{6}, std::size_t{1000}}) {
        SCOPED_TRACE(n);
        try {
            (void)createKissFFTAnalyzer(kRate, n);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "FFT size must be a power of 2");
        }
    }
}

TEST(KissFFTAnalyzer, SizesKissfftRefusesFailAllocation) {
    // 1 is a power of two but kissfft's real transform needs an even length;
    // 2^31 does not fit kissfft's int length and is refused before allocating.
    std::vector<std::size_t> sizes{1};
    if (sizeof(std::size_t) > 4) {
        sizes.push_back(std::size_t{1} << 31);
    }
    for (std::size_t n : sizes) {
        SCOPED_TRACE(n);
        try {
            (void)createKissFFTAnalyzer(kRate, n);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Failed to allocate KissFFT configuration");
        }
    }
}

TEST(KissFFTAnalyzer, SizeTwoIsAccepted) {
    // Two is the smallest size the factory accepts; 2/2+1 gives two bins.
    auto a = createKissFFTAnalyzer(kRate, 2);
    const float block[2] = {1.0f, -1.0f};
    EXPECT_EQ(a->analyze(block, 2).magnitudes.size(), 2u);
}

TEST(KissFFTAnalyzer, LogsItsGeometryWhenCreated) {
    tavrel::testing::LogCapture logs;
    auto a = createKissFFTAnalyzer(kRate, kFft);
    // Only the two Debug lines are expected: 2048/2+1 = 1025 bins, and 48000/2048 = 23.4375 Hz per
    // bin.
    EXPECT_THAT(
        logs.texts(LogLevel::Debug),
        ::testing::ElementsAre("Created KissFFT spectral analyzer: 2048 point FFT at 48000 Hz",
                               "Frequency resolution: 23.4375 Hz/bin, 1025 bins"));
}

TEST(KissFFTAnalyzer, BinAndFrequencyConversions) {
    auto a = createKissFFTAnalyzer(kRate, kFft);
    EXPECT_EQ(a->getFftSize(), kFft);
    EXPECT_EQ(a->getSampleRate(), kRate);
    EXPECT_EQ(a->getFrequencyResolution(), 23.4375f);
    // 43 * 23.4375 = 1007.8125 Hz; 5000 * 23.4375 = 117187.5 Hz lies far above Nyquist and is
    // still returned.
    EXPECT_EQ(a->binToFrequency(43), 1007.8125f);
    EXPECT_EQ(a->binToFrequency(5000), 117187.5f);  // no bound check

    const float inf = std::numeric_limits<float>::infinity();
    // frequencyToBin rounds to the nearest bin and clamps to [0, 1024]. 11.7/23.4375 = 0.499 gives
    // 0, 11.8/23.4375 = 0.503 gives 1, and 1000/23.4375 = 42.67 gives 43. Negative values, -inf
    // and NaN give 0; infinity, float max and anything above Nyquist give 1024.
    const struct {
        float hz;
        std::size_t bin;
    } cases[] = {
        {1000.0f, 43},
        {-1.0f, 0},
        {0.0f, 0},
        {11.7f, 0},
        {11.8f, 1},
        {24000.0f, 1024},
        {1e9f, 1024},
        {inf, 1024},
        {-inf, 0},
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {std::numeric_limits<float>::max(), 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hz);
        EXPECT_EQ(a->frequencyToBin(c.hz), c.bin);
    }

    // A zero rate gives zero Hz per bin: still no out-of-range conversion.
    auto zero = createKissFFTAnalyzer(0, kFft);
    EXPECT_EQ(zero->frequencyToBin(0.0f), 0u);
    // With zero Hz per bin, these results match the NaN row (0) and the infinity row (1024) of the
    // table above.
    EXPECT_EQ(zero->frequencyToBin(100.0f), 1024u);
}

// A null pointer with a nonzero count, a real pointer with count zero, and an all-zero frame must
// each give 1025 zero magnitudes and zero energy, flatness and centroid.
TEST(KissFFTAnalyzer, NullEmptyAndSilentBlocksGiveZeros) {
    auto a = createKissFFTAnalyzer(kRate, kFft);
    const float one = 1.0f;
    expectAllZero(a->analyze(nullptr, 480), kBins);
    expectAllZero(a->analyze(&one, 0), kBins);
    const std::vector<float> silence(kFft, 0.0f);
    expectAllZero(a->analyze(silence.data(), silence.size()), kBins);
}

TEST(KissFFTAnalyzer, SineOnABinCentre) {
    auto a = createKissFFTAnalyzer(kRate, kFft);
    const double amplitude = 0.8;
    const std::vector<float> block = sine(kFft, a->binToFrequency(43), amplitude);
    const SpectralResult r = a->analyze(block.data(), block.size());

    ASSERT_EQ(r.magnitudes.size(), kBins);
    const auto peak = std::max_element(r.magnitudes.begin(), r.magnitudes.end());
    EXPECT_EQ(peak - r.magnitudes.begin(), 43);
    // Hann: coherent gain 1/2 on the bin, 1/4 on each neighbour.
    EXPECT_NEAR(r.magnitudes[43], amplitude * 0.5, amplitude * 0.005);
    EXPECT_NEAR(r.magnitudes[42], amplitude * 0.25, amplitude * 0.005);
    EXPECT_NEAR(r.magnitudes[44], amplitude * 0.25, amplitude * 0.005);
    for (std::size_t k = 0; k < kBins; ++k) {
        // Bins 40 through 46 are left out; every other bin must stay below 0.0008, which shows
        // there is almost no leakage for a whole number of cycles.
        if (k + 3 < 43 || k > 46) {
            ASSERT_LT(r.magnitudes[k], amplitude * 1e-3) << "bin " << k;
        }
    }
    // 43 whole cycles: the mean square is A^2 / 2.
    EXPECT_NEAR(r.energy, amplitude * amplitude / 2.0, 1e-5);
    // Neighbours 42 and 44 are equal, so they pull the centroid equally to either side of bin 43's
    // 1007.8125 Hz.
    EXPECT_NEAR(r.centroid, 1007.8125, 5.0);
    EXPECT_LT(r.flatness, 0.05f);
    EXPECT_GE(r.flatness, 0.0f);
}

TEST(KissFFTAnalyzer, WhiteNoiseIsFlatAndCentred) {
    auto a = createKissFFTAnalyzer(kRate, kFft);
    const std::vector<float> block = whiteNoise(kFft, 1234);
    const SpectralResult r = a->analyze(block.data(), block.size());
    // Energy must match the mean square of the input samples before windowing, not a value taken
    // from the magnitudes.
    EXPECT_FLOAT_EQ(r.energy, meanSquare(block.data(), block.size()));
    EXPECT_NEAR(r.energy, 1.0 / 3.0, 0.02);  // uniform on [-1, 1]
    // Rayleigh magnitudes: geometric / arithmetic mean = sqrt(2) e^(-gamma/2) / sqrt(pi/2) ~ 0.846.
    EXPECT_NEAR(r.flatness, 0.846, 0.05);
    // Equal expected magnitude in every bin: the centroid sits at half the Nyquist frequency.
    EXPECT_NEAR(r.centroid, 12000.0, 600.0);
}

TEST(KissFFTAnalyzer, LongBlockUsesItsLastSamplesButAllOfItsEnergy) {
    auto a = createKissFFTAnalyzer(kRate, kFft);
    // 952 samples of 1.0 come before a 2048-sample sine, 3000 samples in all. Only the last 2048
    // samples may shape the spectrum.
    std::vector<float> block(952, 1.0f);
    const std::vector<float> tail = sine(kFft, 3000.0, 0.3);
    block.insert(block.end(), tail.begin(), tail.end());

    const SpectralResult whole = a->analyze(block.data(), block.size());
    const SpectralResult last = a->analyze(tail.data(), tail.size());
    EXPECT_EQ(whole.magnitudes, last.magnitudes);
    EXPECT_EQ(whole.flatness, last.flatness);
    EXPECT_EQ(whole.centroid, last.centroid);
    EXPECT_FLOAT_EQ(whole.energy, meanSquare(block.data(), block.size()));
    // Whole energy is (952 + 2048 * 0.045)/3000 = 0.348, and the tail alone gives 0.3^2/2 = 0.045,
    // so the factor of two is met with a wide margin.
    EXPECT_GT(whole.energy, last.energy * 2.0f);
}

TEST(KissFFTAnalyzer, ShortBlockIsRightAlignedUnderTheWindow) {
    auto a = createKissFFTAnalyzer(kRate, kFft);
    const std::vector<float> block = whiteNoise(480, 99);
    std::vector<float> padded(kFft, 0.0f);
    // The 480 samples go to offset 1568 = 2048 - 480. The exact equality checks that a short block
    // is placed there with zeros in front of it.
    std::copy(block.begin(), block.end(), padded.begin() + (kFft - 480));

    const SpectralResult shortResult = a->analyze(block.data(), block.size());
    const SpectralResult paddedResult = a->analyze(padded.data(), padded.size());
    EXPECT_EQ(shortResult.magnitudes, paddedResult.magnitudes);
    // Energy averages over the 480 given samples, not over the 2048-sample zero-padded frame.
    EXPECT_FLOAT_EQ(shortResult.energy, meanSquare(block.data(), block.size()));

    // The same samples at the front of the frame sit under the window's
    // rising edge instead and give another spectrum.
    std::vector<float> front(kFft, 0.0f);
    std::copy(block.begin(), block.end(), front.begin() + 1);
    EXPECT_NE(a->analyze(front.data(), front.size()).magnitudes, shortResult.magnitudes);
}

TEST(KissFFTAnalyzer, EndBinsAreHalvedAndFlatnessAndCentroidFollow) {
    // N = 4: the window is {0, w1, w2, ~0} with w1 = w2 = 0.75 up to rounding,
    // so only the two middle samples count.
    auto a = createKissFFTAnalyzer(4, 4);
    // The window is 0.5 * (1 - cos(2*pi*n/(N-1))) with N = 4, so the divisor is 3 and w1 = w2 =
    // 0.75. 6.2831855f is 2*pi rounded to float.
    const float w1 = 0.5f * (1.0f - std::cos(1.0f * 6.2831855f / 3.0f));
    const float w2 = 0.5f * (1.0f - std::cos(2.0f * 6.2831855f / 3.0f));
    {
        // Windowed {0, w1*w2, w2*w1, 0}: the Nyquist bin is exactly zero.
        const float block[4] = {0.0f, w2, w1, 0.0f};
        const SpectralResult r = a->analyze(block, 4);
        // Both windowed middle samples equal p = w1*w2. DC is 2p, bin 1 is p*(-i) - p with
        // magnitude p*sqrt(2), and Nyquist is -p + p = 0; the test applies a factor of 0.5 to
        // every bin.
        const double p = static_cast<double>(w1) * w2;
        ASSERT_EQ(r.magnitudes.size(), 3u);
        EXPECT_NEAR(r.magnitudes[0], 0.5 * 2.0 * p * 0.5, 1e-6);       // DC, halved
        EXPECT_NEAR(r.magnitudes[1], 0.5 * std::sqrt(2.0) * p, 1e-6);  // not halved
        EXPECT_EQ(r.magnitudes[2], 0.0f);
        // Only bin 1 takes part in the flatness (bin 0 never does).
        EXPECT_FLOAT_EQ(r.flatness, 1.0f);
        // At rate 4 with 4 points, bin k is k Hz, so the centroid is (0*m0 + 1*m1 + 2*0)/(m0 +
        // m1).
        EXPECT_NEAR(r.centroid, r.magnitudes[1] / (r.magnitudes[0] + r.magnitudes[1]), 1e-6);
    }
    {
        // Windowed, the block is {0, 0.75, -0.75, 0}. DC cancels, bin 1 is 0.75 - 0.75i, and
        // Nyquist is -1.5, which is scaled and then halved.
        const float block[4] = {0.0f, 1.0f, -1.0f, 0.0f};
        const SpectralResult r = a->analyze(block, 4);
        EXPECT_NEAR(r.magnitudes[0], 0.0, 1e-6);
        EXPECT_NEAR(r.magnitudes[1], 0.5 * 0.75 * std::sqrt(2.0), 1e-6);
        EXPECT_NEAR(r.magnitudes[2], 0.5 * 0.75 * 2.0 * 0.5, 1e-6);  // Nyquist, halved
        const double m1 = r.magnitudes[1], m2 = r.magnitudes[2];
        // Flatness uses bins 1 and 2 only: their geometric mean over their arithmetic mean.
        EXPECT_NEAR(r.flatness, std::sqrt(m1 * m2) / ((m1 + m2) / 2.0), 1e-5);
        EXPECT_NEAR(r.centroid, (1.0 * m1 + 2.0 * m2) / (m1 + m2), 1e-5);
        // The mean square of the unwindowed {0, 1, -1, 0} is 2/4 = 0.5.
        EXPECT_FLOAT_EQ(r.energy, 0.5f);
    }
}

TEST(KissFFTAnalyzer, AnalysisKeepsNoStateBetweenBlocks) {
    auto a = createKissFFTAnalyzer(kRate, kFft);
    const std::vector<float> small = whiteNoise(480, 5);
    // The full-length block between the two identical short calls would change the second result
    // if its samples stayed in the frame under the short block's zero padding.
    const SpectralResult first = a->analyze(small.data(), small.size());
    const std::vector<float> big = whiteNoise(kFft, 6);
    (void)a->analyze(big.data(), big.size());
    const SpectralResult again = a->analyze(small.data(), small.size());
    EXPECT_EQ(first.magnitudes, again.magnitudes);
    EXPECT_EQ(first.flatness, again.flatness);
    EXPECT_EQ(first.centroid, again.centroid);
}
