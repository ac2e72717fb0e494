// Sounds for the detection tests, made in the test: tap-like bursts (a few
// milliseconds of attack, then an exponential fall, coloured by a resonance
// the way a knuckle on a shell or a clap is), a room's steady noise, and a
// track that lays taps over a background. Deterministic for a given seed.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace tavrel::testing {

inline constexpr std::uint32_t kTapRate = 48000;
inline constexpr std::size_t kTapBlock = 480;

struct TapShape {
    float peak = 0.8f;
    float attackMs = 2.0f;
    // Time constant of the exponential fall.
    float decayMs = 12.0f;
    float lengthMs = 150.0f;
    // Centre of the resonance that colours the burst.
    float toneHz = 1800.0f;
    std::uint32_t seed = 1;
    // A clap is a few strikes in quick succession, each with the attack and
    // fall above, softer and louder by turns (kStrikeGains, cycled).
    int strikes = 1;
    float strikeGapMs = 15.0f;
};

inline constexpr float kStrikeGains[] = {0.6f, 1.0f, 0.7f, 0.9f};

class Lcg {
  public:
    explicit Lcg(std::uint32_t seed) : state_(seed * 2654435761u + 1u) {}
    // Uniform in [-1, 1).
    float next() {
        state_ = state_ * 1664525u + 1013904223u;
        return static_cast<float>(state_ >> 8) / 8388608.0f - 1.0f;
    }

  private:
    std::uint32_t state_;
};

inline std::vector<float> tapBurst(const TapShape& shape) {
    const auto n = static_cast<std::size_t>(shape.lengthMs * kTapRate / 1000.0f);
    const float attack = shape.attackMs * kTapRate / 1000.0f;
    const float decay = shape.decayMs * kTapRate / 1000.0f;
    // A two-pole resonator: broad enough to stay noise-like, narrow enough to
    // give the tap a spectrum of its own.
    const double w = 2.0 * 3.14159265358979323846 * shape.toneHz / kTapRate;
    const double r = 0.93;
    const double a1 = 2.0 * r * std::cos(w);
    const double a2 = -r * r;
    Lcg noise(shape.seed);
    const float gap = shape.strikeGapMs * kTapRate / 1000.0f;
    std::vector<float> out(n);
    double y1 = 0.0, y2 = 0.0;
    float top = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        float envelope = 0.0f;
        for (int k = 0; k < std::max(shape.strikes, 1); ++k) {
            const float t = static_cast<float>(i) - static_cast<float>(k) * gap;
            if (t < 0.0f) {
                break;
            }
            const float gain = shape.strikes > 1 ? kStrikeGains[k % 4] : 1.0f;
            envelope += gain * (t < attack ? t / attack : std::exp(-(t - attack) / decay));
        }
        const double y = noise.next() * envelope + a1 * y1 + a2 * y2;
        y2 = y1;
        y1 = y;
        out[i] = static_cast<float>(y);
        top = std::max(top, std::fabs(out[i]));
    }
    if (top > 0.0f) {
        for (float& s : out) {
            s *= shape.peak / top;
        }
    }
    return out;
}

// Steady white noise at the given RMS level (0.0056 is about -45 dBFS).
inline std::vector<float> roomNoise(std::size_t samples, float rms = 0.0056f,
                                    std::uint32_t seed = 99) {
    Lcg noise(seed);
    std::vector<float> out(samples);
    // A uniform value in [-1, 1) has an RMS of 1/sqrt(3).
    const float scale = rms * std::sqrt(3.0f);
    for (float& s : out) {
        s = noise.next() * scale;
    }
    return out;
}

// Adds `sound` into `track` from sample `at` on, scaled by `gain`.
inline void mixInto(std::vector<float>& track, const std::vector<float>& sound, std::size_t at,
                    float gain = 1.0f) {
    for (std::size_t i = 0; i < sound.size() && at + i < track.size(); ++i) {
        track[at + i] += gain * sound[i];
    }
}

// Room noise with a tap every `everyMs`, starting `firstMs` in; each tap has
// its own seed, so no two are alike sample for sample.
inline std::vector<float> tapTrack(float seconds, float everyMs, const TapShape& shape,
                                   float firstMs = 250.0f, float noiseRms = 0.0056f) {
    std::vector<float> track =
        roomNoise(static_cast<std::size_t>(seconds * kTapRate), noiseRms, shape.seed + 7u);
    TapShape each = shape;
    for (float t = firstMs; t < seconds * 1000.0f; t += everyMs) {
        const std::vector<float> tap = tapBurst(each);
        mixInto(track, tap, static_cast<std::size_t>(t * kTapRate / 1000.0f));
        ++each.seed;
    }
    return track;
}

// Calls `f(block, count)` for each whole block of `track`, in order.
template <typename F>
void forEachBlock(const std::vector<float>& track, F&& f, std::size_t block = kTapBlock) {
    for (std::size_t p = 0; p + block <= track.size(); p += block) {
        f(track.data() + p, block);
    }
}

// Hands out a track block by block, from its start again once it is used up,
// as a microphone hears a looping file.
class TrackBlocks {
  public:
    explicit TrackBlocks(std::vector<float> track, std::size_t block = kTapBlock)
        : track_(std::move(track)), block_(block) {}
    std::vector<float> next() {
        if (at_ + block_ > track_.size()) {
            at_ = 0;
        }
        const auto from = track_.begin() + static_cast<std::ptrdiff_t>(at_);
        at_ += block_;
        return std::vector<float>(from, from + static_cast<std::ptrdiff_t>(block_));
    }

  private:
    std::vector<float> track_;
    std::size_t block_;
    std::size_t at_ = 0;
};

}  // namespace tavrel::testing
