// aubio's onset detector on the same tracks, for comparison: untrained, at
// its own defaults apart from the window and hop.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "bench/detection_quality/corpus.h"

namespace tavrel::bench {

inline constexpr std::size_t kAubioWindow = 2048;
inline constexpr std::size_t kAubioHop = 480;

struct OnsetOutcome {
    // Sample index at which each onset was reported: the end of the hop
    // whose analysis reported it, comparable to a press decided there.
    std::vector<std::size_t> onsets;
    // Mean cost of one hop, microseconds.
    double microsPerBlock = 0.0;
};

// False when the bench was built without aubio.
bool aubioAvailable();

// `method` is an aubio onset method ("hfc", "complex", ...). Empty when aubio
// is not available or refuses the method.
std::optional<OnsetOutcome> aubioOnsets(const Track& track, const std::string& method);

}  // namespace tavrel::bench
