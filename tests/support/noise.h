// Deterministic white noise: what test profiles are trained on, and what then
// scores well above the detection thresholds (silence scores below).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavrel::testing {

class Noise {
  public:
    explicit Noise(std::uint32_t seed = 12345) : seed_(seed) {}
    std::vector<float> block(std::size_t n = 480, float amp = 0.5f) {
        std::vector<float> v(n);
        for (float& x : v) {
            seed_ = seed_ * 1664525u + 1013904223u;
            x = amp * (static_cast<float>(seed_ >> 8) / 8388608.0f - 1.0f);
        }
        return v;
    }

  private:
    std::uint32_t seed_;
};

}  // namespace tavrel::testing
