// Scores presses against the taps of a track.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace tavrel::bench {

// A press is a hit when it is decided 0 to kHitWindowMs after a tap's onset;
// each tap counts one press at most, and every other press is false.
inline constexpr double kHitWindowMs = 400.0;
// Presses this close to a track's start are counted (as false) like any other,
// and also reported apart: a detector that fires when the stream starts
// (aubio does) shows there, not as a taste for the track's sound.
inline constexpr double kStartWindowMs = 500.0;

struct Score {
    std::size_t taps = 0;
    std::size_t presses = 0;
    std::size_t hits = 0;
    // Empty where undefined: precision without presses, recall and F
    // without taps.
    std::optional<double> precision;
    std::optional<double> recall;
    std::optional<double> f;
    double falsePerMinute = 0.0;
    // Presses within kStartWindowMs of the start.
    std::size_t startPresses = 0;
    // Onset to press of every hit, milliseconds.
    std::vector<double> latenciesMs;
    // Whether each tap (by onset) and each press was a hit.
    std::vector<bool> tapHit;
    std::vector<bool> pressHit;
};

// `onsets` and `presses` are ascending sample indexes; `length` is the
// track's length in samples.
Score score(const std::vector<std::size_t>& onsets, const std::vector<std::size_t>& presses,
            std::size_t length);

// The q-quantile (0..1) by linear interpolation; empty for no values.
std::optional<double> quantile(std::vector<double> values, double q);

}  // namespace tavrel::bench
