/*
 * Matches a detector's presses to a track's taps and turns the matches into precision, recall, F,
 * false presses per minute and hit latencies, and gives an interpolated quantile over such values.
 * score walks the ascending press and tap lists together once: a tap cursor moves past taps whose
 * window has closed before each press is judged. quantile takes its values by value and sorts that
 * copy, so the caller's order is kept.
 */
#include "bench/detection_quality/scoring.h"

#include <algorithm>
#include <cmath>

#include "bench/detection_quality/audio_file.h"

namespace tavrel::bench {

Score score(const std::vector<std::size_t>& onsets, const std::vector<std::size_t>& presses,
            std::size_t length) {
    Score s;
    s.taps = onsets.size();
    s.presses = presses.size();
    s.tapHit.assign(onsets.size(), false);
    s.pressHit.assign(presses.size(), false);
    // Both windows in samples: at 48000 Hz, 400 ms gives 19200 samples and 500 ms gives 24000.
    const double window = kHitWindowMs / 1000.0 * kBenchSampleRate;
    const double startWindow = kStartWindowMs / 1000.0 * kBenchSampleRate;
    // Taps lie further apart than the window, so walking both lists once
    // pairs each press with the only tap it can belong to.
    std::size_t tap = 0;
    // Set once a press has claimed the current tap, so a second press in the same window counts as
    // false; it is cleared whenever the cursor moves on.
    bool tapTaken = false;
    for (std::size_t p = 0; p < presses.size(); ++p) {
        const std::size_t press = presses[p];
        if (static_cast<double>(press) < startWindow) {
            ++s.startPresses;
        }
        // A press exactly at onset plus window still belongs to that tap, because the test is
        // strict.
        while (tap < onsets.size() &&
               static_cast<double>(press) > static_cast<double>(onsets[tap]) + window) {
            ++tap;
            tapTaken = false;
        }
        // A press before the current tap's onset matches nothing, since every earlier tap's window
        // has already closed.
        if (tap < onsets.size() && press >= onsets[tap] && !tapTaken) {
            tapTaken = true;
            s.tapHit[tap] = s.pressHit[p] = true;
            ++s.hits;
            s.latenciesMs.push_back(static_cast<double>(press - onsets[tap]) * 1000.0 /
                                    kBenchSampleRate);
        }
    }
    if (s.presses > 0) {
        s.precision = static_cast<double>(s.hits) / static_cast<double>(s.presses);
    }
    if (s.taps > 0) {
        s.recall = static_cast<double>(s.hits) / static_cast<double>(s.taps);
        const double p = s.precision.value_or(0.0);
        const double r = *s.recall;
        // With no presses, precision is taken as 0, so F is 0. For 10 taps, 8 presses and 6 hits:
        // p = 0.75, r = 0.6, F = 0.9 / 1.35 ≈ 0.667.
        s.f = p + r > 0.0 ? 2.0 * p * r / (p + r) : 0.0;
    }
    const double minutes = static_cast<double>(length) / kBenchSampleRate / 60.0;
    // Hits never exceed presses, so the subtraction cannot wrap. Example: 12 false presses in
    // 2,880,000 samples (one minute) gives 12 per minute. A zero length gives 0.
    s.falsePerMinute = minutes > 0.0 ? static_cast<double>(s.presses - s.hits) / minutes : 0.0;
    return s;
}

std::optional<double> quantile(std::vector<double> values, double q) {
    if (values.empty()) {
        return std::nullopt;
    }
    std::sort(values.begin(), values.end());
    // Example: 5 values with q = 0.95 gives at = 3.8, so the result is v[3] + 0.8 × (v[4] − v[3]).
    // With q = 1, high is clamped to the last index.
    const double at = q * static_cast<double>(values.size() - 1);
    const auto low = static_cast<std::size_t>(std::floor(at));
    const std::size_t high = std::min(low + 1, values.size() - 1);
    return values[low] + (values[high] - values[low]) * (at - static_cast<double>(low));
}

}  // namespace tavrel::bench
