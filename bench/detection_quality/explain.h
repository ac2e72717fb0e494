// Why the project's detector missed a tap: the detector is run once more on
// the track with its DEBUG lines captured, and each missed tap is put in the
// bucket of the step that refused it (no onset, a tracking refusal, or the
// score factor that fell furthest short).
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/detection_quality/corpus.h"
#include "driver/device_provider.h"

namespace tavrel::bench {

// Missed taps per bucket.
using MissBuckets = std::map<std::string, std::size_t>;

// `presses` are the runner's; every tap with no press 0 to kHitWindowMs after
// its onset is explained. With `verbose`, each miss's captured lines are
// printed.
MissBuckets explainMisses(const std::filesystem::path& profile, const Track& track,
                          const driver::DetectionConfig& config,
                          const std::vector<std::size_t>& presses, bool verbose);

}  // namespace tavrel::bench
