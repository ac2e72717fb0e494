// The real FFT that the Windows build of the tests uses in place of kissfft
// (tests/windows/kiss_fftr.cpp), run beside Debian's kissfft on the same
// signals. This program builds natively only; here the stand-in's entry
// points are renamed (see tests/CMakeLists.txt) so both link into one
// program.
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <kiss_fftr.h>

extern "C" {
kiss_fftr_cfg standin_kiss_fftr_alloc(int nfft, int inverse_fft, void* mem, size_t* lenmem);
void standin_kiss_fftr(kiss_fftr_cfg cfg, const kiss_fft_scalar* timedata, kiss_fft_cpx* freqdata);
}

namespace {

constexpr double kPi = 3.14159265358979323846;

struct Signal {
    const char* name;
    double (*sample)(std::size_t n, std::size_t nfft, std::mt19937& random);
};

const Signal kSignals[] = {
    {"impulse", [](std::size_t n, std::size_t, std::mt19937&) { return n == 0 ? 1.0 : 0.0; }},
    {"late impulse",
     [](std::size_t n, std::size_t nfft, std::mt19937&) { return n == nfft - 1 ? 1.0 : 0.0; }},
    {"constant", [](std::size_t, std::size_t, std::mt19937&) { return 0.25; }},
    {"alternating", [](std::size_t n, std::size_t, std::mt19937&) { return n % 2 ? -1.0 : 1.0; }},
    {"sine on a bin",
     [](std::size_t n, std::size_t nfft, std::mt19937&) {
         return std::sin(2.0 * kPi * 3.0 * static_cast<double>(n) / static_cast<double>(nfft));
     }},
    {"cosine between bins",
     [](std::size_t n, std::size_t nfft, std::mt19937&) {
         return 0.7 *
                std::cos(2.0 * kPi * 5.37 * static_cast<double>(n) / static_cast<double>(nfft) +
                         0.3);
     }},
    {"noise",
     [](std::size_t, std::size_t, std::mt19937& random) {
         return std::uniform_real_distribution<double>(-1.0, 1.0)(random);
     }},
};

// 2048 is the detector's length; 2 and 4 are the shortest transforms.
const int kLengths[] = {2, 4, 8, 16, 64, 256, 2048, 8192};

TEST(KissFftrStandIn, AgreesWithKissfft) {
    for (const int nfft : kLengths) {
        for (const Signal& signal : kSignals) {
            SCOPED_TRACE(std::string(signal.name) + ", nfft " + std::to_string(nfft));
            const std::size_t n = static_cast<std::size_t>(nfft);
            std::mt19937 random(static_cast<unsigned>(nfft));
            std::vector<kiss_fft_scalar> input(n);
            double norm = 0.0;
            for (std::size_t i = 0; i < n; ++i) {
                input[i] = static_cast<kiss_fft_scalar>(signal.sample(i, n, random));
                norm += static_cast<double>(input[i]) * static_cast<double>(input[i]);
            }
            norm = std::sqrt(norm);

            kiss_fftr_cfg reference = kiss_fftr_alloc(nfft, 0, nullptr, nullptr);
            kiss_fftr_cfg standIn = standin_kiss_fftr_alloc(nfft, 0, nullptr, nullptr);
            ASSERT_NE(reference, nullptr);
            ASSERT_NE(standIn, nullptr);
            // A guard past the last bin catches a transform that writes one too many.
            const kiss_fft_cpx guard{123.0f, -456.0f};
            std::vector<kiss_fft_cpx> expected(n / 2 + 2, guard);
            std::vector<kiss_fft_cpx> got(n / 2 + 2, guard);
            kiss_fftr(reference, input.data(), expected.data());
            standin_kiss_fftr(standIn, input.data(), got.data());
            // Twice, as the stand-in keeps scratch room in its configuration.
            standin_kiss_fftr(standIn, input.data(), got.data());
            std::free(reference);
            std::free(standIn);

            // Both round to float, kissfft at every step: the error of a
            // float FFT grows with log2(nfft) and the signal's norm. A wrong
            // bin is off by about the norm itself.
            const double tolerance =
                8.0 * 1.2e-7 * std::log2(static_cast<double>(nfft)) * norm + 1e-6;
            for (std::size_t k = 0; k <= n / 2; ++k) {
                EXPECT_NEAR(got[k].r, expected[k].r, tolerance) << "bin " << k;
                EXPECT_NEAR(got[k].i, expected[k].i, tolerance) << "bin " << k;
            }
            EXPECT_EQ(got[n / 2 + 1].r, guard.r);
            EXPECT_EQ(got[n / 2 + 1].i, guard.i);
        }
    }
}

// What the detector never asks for is refused, as kissfft refuses an odd
// length: with NULL.
TEST(KissFftrStandIn, RefusesWhatTheDetectorNeverAsks) {
    std::size_t room = 1 << 16;
    std::vector<char> memory(room);
    const struct {
        const char* what;
        int nfft;
        int inverse;
        void* mem;
        std::size_t* lenmem;
    } cases[] = {
        {"zero length", 0, 0, nullptr, nullptr},
        {"negative length", -8, 0, nullptr, nullptr},
        {"odd length", 1, 0, nullptr, nullptr},
        {"even length that is no power of two", 12, 0, nullptr, nullptr},
        {"inverse transform", 64, 1, nullptr, nullptr},
        {"memory of the caller's", 64, 0, memory.data(), &room},
        {"size query", 64, 0, nullptr, &room},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(standin_kiss_fftr_alloc(c.nfft, c.inverse, c.mem, c.lenmem), nullptr);
    }
}

}  // namespace
