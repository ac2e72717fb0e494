// The tap detector's times are audio time: its clock counts the samples of
// every block it finished, so replaying faster than real time scores exactly
// as real time does. These convert between milliseconds and samples.
#pragma once

#include <cstdint>

namespace tavrel::detection {

// A detector made without a rate measures its windows as at 48 kHz.
inline std::uint32_t rateOr48k(std::uint32_t rate) {
    return rate != 0 ? rate : 48000u;
}

// Whole samples in `ms` milliseconds at `rate` (rounded down).
inline std::uint64_t msToSamples(std::uint64_t ms, std::uint32_t rate) {
    return ms * rateOr48k(rate) / 1000;
}

inline float samplesToMs(std::uint64_t samples, std::uint32_t rate) {
    return static_cast<float>(samples) * 1000.0f / static_cast<float>(rateOr48k(rate));
}

}  // namespace tavrel::detection
