/*
 * Sorts each missed tap by the detector step that refused it. explainMisses first matches the
 * runner's presses against the track's onsets in both directions. When there is something to
 * explain, it installs CapturingLogger as the global logger, replays the whole track through a
 * fresh FFT detector block by block, and then restores the previous logger. Each captured DEBUG
 * line carries its block index, so the lines of the blocks spanning a missed tap's hit window go
 * to bucketOf, which names the bucket. The counts per bucket are returned, and with verbose the
 * lines are printed as well.
 */
#include "bench/detection_quality/explain.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <sstream>
#include <utility>

#include "bench/detection_quality/project_detector.h"
#include "bench/detection_quality/scoring.h"
#include "common/logger.h"
#include "detection/fft_noise_detector.h"
#include "driver/detection_runner.h"

namespace tavrel::bench {
namespace {

// Keeps every DEBUG line with the index of the block being scored.
class CapturingLogger final : public common::ILogger {
  public:
    // Only Debug lines are kept, and each is tagged with the block index the caller set before the
    // detect call that logged it.
    void log(common::LogLevel level, std::string_view message) override {
        if (level == common::LogLevel::Debug) {
            lines.emplace_back(block, std::string(message));
        }
    }
    void setLevel(common::LogLevel) override {}
    // setLevel is ignored and the level always reads Debug, so a Warn level set on the bench's own
    // logger does not carry over to the capture.
    common::LogLevel getLevel() const override { return common::LogLevel::Debug; }

    // Index of the block being fed; explainMisses sets it before each detect call.
    std::size_t block = 0;
    std::vector<std::pair<std::size_t, std::string>> lines;
};

bool starts(const std::string& line, const char* prefix) {
    // rfind starting at position 0 can only match at the start, so this is a prefix test.
    return line.rfind(prefix, 0) == 0;
}

// The number after `key` in `line`, or -1.
float after(const std::string& line, const std::string& key) {
    const std::size_t at = line.find(key);
    if (at == std::string::npos) {
        return -1.0f;
    }
    // The number is read from the text right after the key; a line without the key gives -1.
    std::istringstream in(line.substr(at + key.size()));
    float v = -1.0f;
    in >> v;
    return v;
}

// The refusing step of one missed tap from the lines of its blocks.
std::string bucketOf(const std::vector<const std::string*>& lines) {
    // A scored sound: the factor furthest short (the voicing's share is what
    // the product of the others leaves of the score).
    const std::string* factors = nullptr;
    const std::string* heard = nullptr;
    // Lines arrive in block order. Only a "Tap factors:" line directly followed by a "Tap heard:"
    // line counts, and of several such pairs the one with the highest heard score is kept.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (starts(*lines[i], "Tap factors:") && i + 1 < lines.size() &&
            starts(*lines[i + 1], "Tap heard:")) {
            if (heard == nullptr || after(*lines[i + 1], "score ") > after(*heard, "score ")) {
                factors = lines[i];
                heard = lines[i + 1];
            }
        }
    }
    if (heard != nullptr) {
        const float score = after(*heard, "score ");
        // Scores from 0.6 up go to "voiced after / not pressed" without the factors being looked
        // at.
        if (score >= 0.6f) {
            return "voiced after / not pressed";
        }
        const std::pair<const char*, const char*> names[] = {{"match", "match "},
                                                             {"level", "level "},
                                                             {"prominence", "prominence "},
                                                             {"flatness", "flatness "},
                                                             {"fall", "fall "}};
        std::string worst = "?";
        float lowest = 2.0f;
        // Product of the five factors, used below to recover the voicing's share of the score.
        float product = 1.0f;
        for (const auto& [name, key] : names) {
            const float v = after(*factors, key);
            product *= v;
            // Strict less-than keeps the earlier name on a tie. A key missing from the factors
            // line reads as -1 and so becomes the worst.
            if (v < lowest) {
                lowest = v;
                worst = name;
            }
        }
        // Example: score 0.3 with factors 0.9, 0.8, 1, 1, 1 gives a product of 0.72 and a voicing
        // of about 0.42. That is below the lowest factor, 0.8, so the bucket is "score: voicing".
        // A product of zero or less sets the voicing to 1, which then never wins.
        const float voicing = product > 0.0f ? score / product : 1.0f;
        if (voicing < lowest) {
            worst = "voicing";
        }
        return "score: " + worst;
    }
    for (const std::string* line : lines) {
        // With no scored sound, the first line in block order that holds one of these refusals
        // names the bucket. With none of them, the tap never got an onset.
        for (const char* refusal : {"rose again", "slow rise", "no fall in time"}) {
            if (line->find(refusal) != std::string::npos) {
                return refusal;
            }
        }
    }
    return "no onset";
}

}  // namespace

MissBuckets explainMisses(const std::filesystem::path& profile, const Track& track,
                          const driver::DetectionConfig& config,
                          const std::vector<std::size_t>& presses, bool verbose) {
    MissBuckets buckets;
    // Hit window in samples; for example, 100 ms at 48000 Hz is 4800. A press counts for a tap
    // from its onset up to onset plus window, both ends inclusive.
    const std::size_t window = static_cast<std::size_t>(kHitWindowMs / 1000.0 * kBenchSampleRate);
    std::vector<std::size_t> missed;
    for (const std::size_t onset : track.onsets) {
        if (std::none_of(presses.begin(), presses.end(),
                         [&](std::size_t p) { return p >= onset && p <= onset + window; })) {
            missed.push_back(onset);
        }
    }
    // Presses that hit no tap, shown with their lines when verbose.
    std::vector<std::size_t> falsePresses;
    // The same matching seen from the presses: a press is false only when it lies in no tap's
    // window.
    for (const std::size_t press : presses) {
        if (std::none_of(track.onsets.begin(), track.onsets.end(), [&](std::size_t onset) {
                return press >= onset && press <= onset + window;
            })) {
            falsePresses.push_back(press);
        }
    }
    // False presses are printed only when verbose, so with no misses and nothing to print, the
    // replay is skipped.
    if (missed.empty() && (falsePresses.empty() || !verbose)) {
        return buckets;
    }

    // The capture replaces the global logger only for the replay, and the previous logger is put
    // back afterwards.
    const std::shared_ptr<common::ILogger> previous = common::getGlobalLogger();
    auto capture = std::make_shared<CapturingLogger>();
    common::setGlobalLogger(capture);
    {
        // A fresh detector loaded with the profile sees the track from its first sample. Its scope
        // closes before the logger is restored, so whatever it logs up to its destruction is
        // captured.
        std::unique_ptr<detection::INoiseDetector> detector =
            detection::createFFTDetector(kBenchSampleRate, driver::kDetectionFftSize);
        detector->setSensitivity(config.sensitivity);
        (void)detector->loadTrainingData(profile);
        // Only whole blocks are fed; a tail shorter than kReplayBlock is left out.
        const std::size_t blocks = track.samples.size() / kReplayBlock;
        for (std::size_t b = 0; b < blocks; ++b) {
            capture->block = b;
            (void)detector->detect(track.samples.data() + b * kReplayBlock, kReplayBlock);
        }
    }
    common::setGlobalLogger(previous);

    for (const std::size_t onset : missed) {
        // These are the blocks holding the onset and the end of its window. For example, with
        // 480-sample blocks, an onset at 10000 and a window of 4800 span blocks 20 to 30.
        const std::size_t first = onset / kReplayBlock;
        const std::size_t last = (onset + window) / kReplayBlock;
        std::vector<const std::string*> lines;
        for (const auto& [block, text] : capture->lines) {
            if (block >= first && block <= last) {
                lines.push_back(&text);
            }
        }
        const std::string bucket = bucketOf(lines);
        ++buckets[bucket];
        if (verbose) {
            std::printf("  miss at %.3f s: %s\n", static_cast<double>(onset) / kBenchSampleRate,
                        bucket.c_str());
            for (const auto& [block, text] : capture->lines) {
                // The printed context starts three blocks before the window, and each offset is
                // the block's start minus the onset, in ms.
                if (block + 3 >= first && block <= last) {
                    std::printf(
                        "    [%+4lld ms] %s\n",
                        static_cast<long long>(block * kReplayBlock) * 1000 / kBenchSampleRate -
                            static_cast<long long>(onset) * 1000 / kBenchSampleRate,
                        text.c_str());
                }
            }
        }
    }
    for (const std::size_t press : falsePresses) {
        const std::size_t last = press / kReplayBlock;
        // Thirty blocks lead up to the press's block, clamped at block 0 so the unsigned index
        // cannot wrap.
        const std::size_t first = last > 30 ? last - 30 : 0;
        std::printf("  false press at %.3f s\n", static_cast<double>(press) / kBenchSampleRate);
        for (const auto& [block, text] : capture->lines) {
            if (block >= first && block <= last) {
                // These offsets count 10 ms per block back from the press's block.
                std::printf("    [%+4lld ms] %s\n",
                            static_cast<long long>(block) * 10 - static_cast<long long>(last) * 10,
                            text.c_str());
            }
        }
    }
    return buckets;
}

}  // namespace tavrel::bench
