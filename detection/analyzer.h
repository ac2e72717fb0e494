// Turns one block of mono float samples into a one-sided magnitude spectrum
// with its energy, spectral flatness and spectral centroid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavrel::detection {

struct SpectralResult {
    // One entry per bin (FFT size / 2 + 1), index = bin.
    std::vector<float> magnitudes;
    // Geometric over arithmetic mean of the magnitudes from bin 1 on, in [0, 1].
    float flatness = 0.0f;
    // Magnitude-weighted mean frequency in Hz.
    float centroid = 0.0f;
    // Mean square of all input samples.
    float energy = 0.0f;
};

// Not thread-safe for analysis: one analysis at a time per analyzer. The
// getters and the bin/frequency conversions read constants only.
class ISpectralAnalyzer {
  public:
    virtual ~ISpectralAnalyzer() = default;
    // Never fails: a null pointer or an empty block yields an all-zero result
    // with one zero magnitude per bin.
    virtual SpectralResult analyze(const float* samples, std::size_t count) = 0;
    virtual std::size_t getFftSize() const = 0;
    virtual std::uint32_t getSampleRate() const = 0;
    // Hz per bin.
    virtual float getFrequencyResolution() const = 0;
    // Frequency of any bin number, no bound check.
    virtual float binToFrequency(std::size_t bin) const = 0;
    // Nearest bin, clamped to the valid bins (negative or NaN gives 0).
    virtual std::size_t frequencyToBin(float frequencyHz) const = 0;
};

}  // namespace tavrel::detection
