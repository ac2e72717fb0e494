/*
 * Runs aubio's onset detector over a track hop by hop, recording where it fires and the mean cost
 * of each hop, so its results line up with the bench's own per-block presses. Builds without aubio
 * get stubs that report it unavailable and return nothing.
 */
#include "bench/detection_quality/aubio_onsets.h"

#include <chrono>

#ifdef TAVREL_BENCH_HAVE_AUBIO
#include <aubio/aubio.h>
#endif

namespace tavrel::bench {

#ifdef TAVREL_BENCH_HAVE_AUBIO

bool aubioAvailable() {
    return true;
}

std::optional<OnsetOutcome> aubioOnsets(const Track& track, const std::string& method) {
    aubio_onset_t* onset =
        new_aubio_onset(method.c_str(), kAubioWindow, kAubioHop, kBenchSampleRate);
    if (onset == nullptr) {
        return std::nullopt;
    }
    fvec_t* hop = new_fvec(kAubioHop);
    fvec_t* found = new_fvec(1);
    OnsetOutcome outcome;
    // Only whole hops are analysed; samples past the last full hop are never fed to aubio.
    const std::size_t hops = track.samples.size() / kAubioHop;
    std::chrono::steady_clock::duration spent{};
    for (std::size_t h = 0; h < hops; ++h) {
        for (std::size_t i = 0; i < kAubioHop; ++i) {
            hop->data[i] = track.samples[h * kAubioHop + i];
        }
        // The timing covers only aubio_onset_do, not copying the hop in.
        const auto start = std::chrono::steady_clock::now();
        aubio_onset_do(onset, hop, found);
        spent += std::chrono::steady_clock::now() - start;
        if (found->data[0] != 0) {
            // An onset found in hop h is stamped at the end of that hop: with 480-sample hops, h =
            // 0 gives sample 480.
            outcome.onsets.push_back((h + 1) * kAubioHop);
        }
    }
    del_fvec(found);
    del_fvec(hop);
    del_aubio_onset(onset);
    outcome.microsPerBlock = hops > 0 ? std::chrono::duration<double, std::micro>(spent).count() /
                                            static_cast<double>(hops)
                                      : 0.0;
    return outcome;
}

#else

bool aubioAvailable() {
    return false;
}

std::optional<OnsetOutcome> aubioOnsets(const Track&, const std::string&) {
    return std::nullopt;
}

#endif

}  // namespace tavrel::bench
