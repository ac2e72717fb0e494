/*
 * Turns a block of float samples into a one-sided magnitude spectrum with its energy, spectral
 * flatness and spectral centroid, using kissfft's real-input transform. The constructor checks the
 * size, sizes the reusable input and output buffers, precomputes the Hann window and allocates the
 * kissfft configuration, which the destructor frees. analyze() takes the energy over the whole
 * block, has applyWindow() fill fftInput_, transforms into fftOutput_, then scales the bins and
 * derives flatness and centroid from them, overwriting those buffers on every call.
 */
#include "detection/kiss_fft_analyzer.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "common/logger.h"

namespace tavrel::detection {
namespace {

// 2*pi rounded to single precision; the window is computed in float throughout.
constexpr float kTwoPi = 6.2831855f;
// Bins at or below this are left out of the flatness, whose log would be minus infinity at 0, and
// a total below it makes the flatness or centroid 0.
constexpr float kTinyMagnitude = 1e-10f;

}  // namespace

// Symmetric form 0.5(1 - cos(2*pi*i/(N-1))), zero at both ends; e.g. N = 5 gives about 0, 0.5, 1,
// 0.5, 0. Size 1 skips the loop and keeps its single 0, size 0 gives an empty vector.
std::vector<float> hannWindow(std::size_t size) {
    std::vector<float> window(size, 0.0f);
    if (size > 1) {
        const float denominator = static_cast<float>(size - 1);
        for (std::size_t i = 0; i < size; ++i) {
            const float phase = static_cast<float>(i) * kTwoPi / denominator;
            window[i] = 0.5f * (1.0f - std::cos(phase));
        }
    }
    return window;
}

// The resolution is computed before the size check, so the zero guard is what keeps it from
// dividing by 0; e.g. 48000 Hz and 1024 points give 46.875 Hz per bin and 513 bins.
KissFFTAnalyzer::KissFFTAnalyzer(std::uint32_t sampleRate, std::size_t fftSize)
    : sampleRate_(sampleRate),
      fftSize_(fftSize),
      frequencyResolution_(
          fftSize == 0 ? 0.0f : static_cast<float>(sampleRate) / static_cast<float>(fftSize)),
      numBins_(fftSize / 2 + 1) {
    // A power of two has exactly one bit set, so n & (n - 1) is 0 only for those; 1 passes this
    // test.
    if (fftSize_ == 0 || (fftSize_ & (fftSize_ - 1)) != 0) {
        throw std::invalid_argument("FFT size must be a power of 2");
    }
    // kissfft takes the length as an int; a larger power of two could only be
    // refused, so refuse it before allocating buffers of that size.
    if (fftSize_ > static_cast<std::size_t>(INT_MAX)) {
        throw std::runtime_error("Failed to allocate KissFFT configuration");
    }

    fftInput_.assign(fftSize_, 0.0f);
    fftOutput_.resize(numBins_);
    window_ = hannWindow(fftSize_);

    fftConfig_ = kiss_fftr_alloc(static_cast<int>(fftSize_), 0, nullptr, nullptr);
    if (fftConfig_ == nullptr) {
        throw std::runtime_error("Failed to allocate KissFFT configuration");
    }

    common::logDebug("Created KissFFT spectral analyzer: ", fftSize_, " point FFT at ", sampleRate_,
                     " Hz");
    common::logDebug("Frequency resolution: ", frequencyResolution_, " Hz/bin, ", numBins_,
                     " bins");
}

KissFFTAnalyzer::~KissFFTAnalyzer() {
    if (fftConfig_ != nullptr) {
        // kissfft allocates its configuration with malloc.
        std::free(fftConfig_);
    }
}

SpectralResult KissFFTAnalyzer::analyze(const float* samples, std::size_t count) {
    SpectralResult result;
    // Sized before the empty check, so a null or empty block still yields a full-length all-zero
    // spectrum, with the other fields as SpectralResult defaults them.
    result.magnitudes.assign(numBins_, 0.0f);
    if (samples == nullptr || count == 0) {
        return result;
    }

    result.energy = computeEnergy(samples, count);
    applyWindow(samples, count);
    kiss_fftr(fftConfig_, fftInput_.data(), fftOutput_.data());

    // 2/N turns a bin's complex sum into a sinusoid's amplitude; the Hann window's gain of about
    // one half is not undone, so a full-scale sine on a bin reads about 0.5.
    const float scale = 2.0f / static_cast<float>(fftSize_);
    float* magnitudes = result.magnitudes.data();
    for (std::size_t k = 0; k < numBins_; ++k) {
        const float re = fftOutput_[k].r;
        const float im = fftOutput_[k].i;
        magnitudes[k] = std::sqrt(re * re + im * im) * scale;
    }
    // DC and Nyquist have no mirrored negative-frequency partner, so the
    // one-sided doubling above counts them twice.
    magnitudes[0] *= 0.5f;
    if (numBins_ > 1) {
        magnitudes[numBins_ - 1] *= 0.5f;
    }

    result.flatness = computeSpectralFlatness(result.magnitudes);
    result.centroid = computeSpectralCentroid(result.magnitudes);
    return result;
}

float KissFFTAnalyzer::binToFrequency(std::size_t bin) const {
    return static_cast<float>(bin) * frequencyResolution_;
}

std::size_t KissFFTAnalyzer::frequencyToBin(float frequencyHz) const {
    // Clamp while still in floating point: converting NaN, infinity or a value
    // beyond size_t to an integer is undefined.
    if (!(frequencyHz >= 0.0f)) {
        return 0;
    }
    // Adding 0.5 rounds to the nearest bin; e.g. 100 Hz at 46.875 Hz per bin gives 2.63, so bin 2.
    // With a sample rate of 0 the resolution is 0: 0 Hz yields NaN and returns bin 0, any higher
    // frequency yields infinity and clamps to the last bin.
    const float bin = frequencyHz / frequencyResolution_ + 0.5f;
    if (!(bin >= 0.0f)) {
        return 0;
    }
    const std::size_t lastBin = numBins_ - 1;
    if (bin >= static_cast<float>(lastBin)) {
        return lastBin;
    }
    return static_cast<std::size_t>(bin);
}

float KissFFTAnalyzer::computeEnergy(const float* samples, std::size_t count) const {
    // Summed in double; count is non-zero here because analyze() returns early on 0. E.g. samples
    // 1, -1, 0, 0 give 0.5.
    double sum = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const double s = static_cast<double>(samples[i]);
        sum += s * s;
    }
    return static_cast<float>(sum / static_cast<double>(count));
}

void KissFFTAnalyzer::applyWindow(const float* samples, std::size_t count) {
    if (count >= fftSize_) {
        const float* tail = samples + (count - fftSize_);
        for (std::size_t i = 0; i < fftSize_; ++i) {
            fftInput_[i] = tail[i] * window_[i];
        }
        return;
    }
    // Right-aligned: the newest samples sit at the end of the frame.
    const std::size_t offset = fftSize_ - count;
    std::fill(fftInput_.begin(), fftInput_.begin() + static_cast<std::ptrdiff_t>(offset), 0.0f);
    for (std::size_t i = 0; i < count; ++i) {
        fftInput_[offset + i] = samples[i] * window_[offset + i];
    }
}

float KissFFTAnalyzer::computeSpectralFlatness(const std::vector<float>& magnitudes) const {
    if (magnitudes.empty()) {
        return 0.0f;
    }
    double logSum = 0.0;
    double sum = 0.0;
    std::size_t counted = 0;
    // Bin 0 (DC) says nothing about how noise-like the block is.
    for (std::size_t k = 1; k < magnitudes.size(); ++k) {
        const float m = magnitudes[k];
        if (m > kTinyMagnitude) {
            logSum += std::log(static_cast<double>(m));
            sum += static_cast<double>(m);
            ++counted;
        }
    }
    if (counted == 0 || sum < static_cast<double>(kTinyMagnitude)) {
        return 0.0f;
    }
    // The geometric over the arithmetic mean of the counted bins: near 1 for flat noise, near 0
    // for a few strong peaks; e.g. magnitudes 1 and 4 give 2 / 2.5 = 0.8. The geometric mean never
    // exceeds the arithmetic one, so the clamp only absorbs rounding.
    const double n = static_cast<double>(counted);
    const double geometric = std::exp(logSum / n);
    const double arithmetic = sum / n;
    return std::clamp(static_cast<float>(geometric / arithmetic), 0.0f, 1.0f);
}

float KissFFTAnalyzer::computeSpectralCentroid(const std::vector<float>& magnitudes) const {
    if (magnitudes.empty()) {
        return 0.0f;
    }
    // The magnitude-weighted mean bin frequency, DC included; e.g. equal magnitudes at bins 1 and
    // 3 give the frequency of bin 2.
    float weightedSum = 0.0f;
    float total = 0.0f;
    for (std::size_t k = 0; k < magnitudes.size(); ++k) {
        weightedSum += binToFrequency(k) * magnitudes[k];
        total += magnitudes[k];
    }
    if (total < kTinyMagnitude) {
        return 0.0f;
    }
    return weightedSum / total;
}

std::unique_ptr<ISpectralAnalyzer> createKissFFTAnalyzer(std::uint32_t sampleRate,
                                                         std::size_t fftSize) {
    return std::make_unique<KissFFTAnalyzer>(sampleRate, fftSize);
}

}  // namespace tavrel::detection
