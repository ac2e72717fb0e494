// Spectral analyzer on kissfft's real-input FFT, with a symmetric Hann window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <kiss_fftr.h>

#include "detection/analyzer.h"

namespace tavrel::detection {

class KissFFTAnalyzer final : public ISpectralAnalyzer {
  public:
    // fftSize must be a power of two: std::invalid_argument "FFT size must be a
    // power of 2" otherwise; std::runtime_error "Failed to allocate KissFFT
    // configuration" when kissfft refuses the size (1 included).
    KissFFTAnalyzer(std::uint32_t sampleRate, std::size_t fftSize);
    ~KissFFTAnalyzer() override;

    KissFFTAnalyzer(const KissFFTAnalyzer&) = delete;
    KissFFTAnalyzer& operator=(const KissFFTAnalyzer&) = delete;

    // A block longer than the FFT is transformed from its last fftSize
    // samples; a shorter one is placed right-aligned under the window's tail.
    // The energy always covers every sample. Allocates only the result.
    SpectralResult analyze(const float* samples, std::size_t count) override;
    std::size_t getFftSize() const override { return fftSize_; }
    std::uint32_t getSampleRate() const override { return sampleRate_; }
    float getFrequencyResolution() const override { return frequencyResolution_; }
    float binToFrequency(std::size_t bin) const override;
    std::size_t frequencyToBin(float frequencyHz) const override;

  private:
    float computeEnergy(const float* samples, std::size_t count) const;
    void applyWindow(const float* samples, std::size_t count);
    float computeSpectralFlatness(const std::vector<float>& magnitudes) const;
    float computeSpectralCentroid(const std::vector<float>& magnitudes) const;

    std::uint32_t sampleRate_;
    std::size_t fftSize_;
    float frequencyResolution_;
    std::size_t numBins_;
    std::vector<float> fftInput_;
    std::vector<kiss_fft_cpx> fftOutput_;
    std::vector<float> window_;
    kiss_fftr_cfg fftConfig_ = nullptr;
};

// The symmetric Hann window of `size` points the analyzer applies (0 for a
// single point), computed in float as it computes it.
std::vector<float> hannWindow(std::size_t size);

// Never returns null; the constructor's exceptions pass through.
std::unique_ptr<ISpectralAnalyzer> createKissFFTAnalyzer(std::uint32_t sampleRate,
                                                         std::size_t fftSize);

}  // namespace tavrel::detection
