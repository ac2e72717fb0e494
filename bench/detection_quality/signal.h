// Deterministic signal generation for the detection bench: a seeded random
// source whose output does not depend on the standard library's distributions,
// room noise of several colours, and level helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::bench {

// The rate of all the bench's sound: the driver's usual capture rate.
inline constexpr int kBenchSampleRate = 48000;

// A stable seed from a text (FNV-1a), so a recording's seed follows from its
// name and does not shift when other recordings are added.
std::uint64_t seedFrom(std::string_view text);

class Random {
  public:
    explicit Random(std::uint64_t seed) : engine_(seed) {}
    // Uniform in [0, 1).
    double uniform() { return static_cast<double>(engine_() >> 11) * 0x1.0p-53; }
    double uniform(double low, double high) { return low + (high - low) * uniform(); }
    std::size_t index(std::size_t count) {
        return static_cast<std::size_t>(uniform() * static_cast<double>(count));
    }
    // Standard normal (Box-Muller).
    double gaussian();

  private:
    std::mt19937_64 engine_;
};

enum class NoiseColour { White, Pink, Brown, Blue, Hum };

const char* noiseColourName(NoiseColour colour);

// `count` samples of noise of the colour, scaled to exactly `rmsDbfs` RMS.
// With `loopable`, the end joins the start without a step (the training file
// is played in a loop and must not click at the seam).
std::vector<float> makeNoise(NoiseColour colour, double rmsDbfs, std::size_t count,
                             std::uint64_t seed, bool loopable = false);

double rmsOf(const std::vector<float>& samples);
float peakOf(const std::vector<float>& samples);
double dbToGain(double db);

}  // namespace tavrel::bench
