// The real-input FFT of kissfft, for the Windows build of the tests only.
//
// scripts/test-wine builds the profile writer's tests as Windows programs
// with mingw-w64, and the noise detector they train and save calls kissfft,
// which has no mingw build here. This file gives those programs the three
// entry points the detector's analyzer uses, with kissfft's signatures and
// results: kiss_fftr_alloc, kiss_fftr, and a configuration that free()
// releases. The native build, the driver and every other program use
// Debian's kissfft; tests/windows/kiss_fftr_test.cpp runs this file beside
// it on the same signals so the two cannot drift apart.
//
// Only what the detector asks for is here:
//   - a forward transform (inverse_fft 0) of a power-of-two nfft of at least
//     2; kissfft also takes any other even length, this file does not;
//   - the configuration allocated with malloc (mem and lenmem both NULL);
// anything else returns NULL, as kissfft does for a length it refuses.
// The output is kissfft's: nfft/2+1 complex bins, unnormalised, bin k being
// sum over n of x[n] * exp(-2*pi*i*k*n/nfft). The arithmetic is done in
// double and rounded to float once at the end.
#include <kiss_fftr.h>

#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

using Complex = std::complex<double>;

constexpr double kPi = 3.14159265358979323846;

}  // namespace

// One malloc'ed block: this header, then the twiddles exp(-2*pi*i*k/nfft)
// for k < nfft/2, then scratch room for the half-length complex transform.
struct kiss_fftr_state {
    int nfft;
    Complex* twiddles;
    Complex* scratch;
};

extern "C" kiss_fftr_cfg kiss_fftr_alloc(int nfft, int inverse_fft, void* mem, size_t* lenmem) {
    if (nfft < 2 || (nfft & (nfft - 1)) != 0 || inverse_fft != 0 || mem != nullptr ||
        lenmem != nullptr) {
        return nullptr;
    }
    const std::size_t half = static_cast<std::size_t>(nfft) / 2;
    // The header's size rounded up so the doubles behind it stay aligned.
    const std::size_t head =
        (sizeof(kiss_fftr_state) + alignof(Complex) - 1) / alignof(Complex) * alignof(Complex);
    void* block = std::malloc(head + 2 * half * sizeof(Complex));
    if (block == nullptr) {
        return nullptr;
    }
    auto* state = new (block) kiss_fftr_state;
    state->nfft = nfft;
    state->twiddles = reinterpret_cast<Complex*>(static_cast<char*>(block) + head);
    state->scratch = state->twiddles + half;
    for (std::size_t k = 0; k < half; ++k) {
        const double phase = -2.0 * kPi * static_cast<double>(k) / static_cast<double>(nfft);
        new (state->twiddles + k) Complex(std::cos(phase), std::sin(phase));
        new (state->scratch + k) Complex();
    }
    return state;
}

extern "C" void kiss_fftr(kiss_fftr_cfg cfg, const kiss_fft_scalar* timedata,
                          kiss_fft_cpx* freqdata) {
    const std::size_t n = static_cast<std::size_t>(cfg->nfft);
    const std::size_t half = n / 2;
    Complex* z = cfg->scratch;

    // The even samples as real parts, the odd ones as imaginary parts, in
    // bit-reversed order for the in-place radix-2 passes below.
    std::size_t bits = 0;
    while ((std::size_t{1} << bits) < half) {
        ++bits;
    }
    for (std::size_t i = 0; i < half; ++i) {
        std::size_t reversed = 0;
        for (std::size_t b = 0; b < bits; ++b) {
            reversed |= ((i >> b) & 1u) << (bits - 1 - b);
        }
        z[reversed] = Complex(timedata[2 * i], timedata[2 * i + 1]);
    }
    // The half-length transform; its twiddles are every other one of the
    // full length's.
    for (std::size_t length = 2; length <= half; length *= 2) {
        const std::size_t step = n / length;
        for (std::size_t start = 0; start < half; start += length) {
            for (std::size_t j = 0; j < length / 2; ++j) {
                const Complex t = cfg->twiddles[j * step] * z[start + j + length / 2];
                z[start + j + length / 2] = z[start + j] - t;
                z[start + j] += t;
            }
        }
    }
    // Splits the half-length result into the transforms of the even and the
    // odd samples, and joins them into bins 0 .. nfft/2 of the full length.
    for (std::size_t k = 0; k <= half; ++k) {
        const Complex a = z[k % half];
        const Complex b = std::conj(z[(half - k) % half]);
        const Complex even = 0.5 * (a + b);
        const Complex odd = Complex(0.0, -0.5) * (a - b);
        const Complex twiddle = k < half ? cfg->twiddles[k] : Complex(-1.0, 0.0);
        const Complex bin = even + twiddle * odd;
        freqdata[k].r = static_cast<kiss_fft_scalar>(bin.real());
        freqdata[k].i = static_cast<kiss_fft_scalar>(bin.imag());
    }
}
