/*
 * Reads sound files as mono float at the bench's sample rate and writes mono 32-bit float WAV
 * back, both through libsndfile.
 */
#include "bench/detection_quality/audio_file.h"

#include <sndfile.h>

#include <system_error>

namespace tavrel::bench {

std::optional<std::vector<float>> readMono(const std::filesystem::path& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        return std::nullopt;
    }
    // Files at another rate are refused rather than resampled, as is a file that reports no
    // channels.
    if (info.samplerate != kBenchSampleRate || info.channels <= 0) {
        sf_close(file);
        return std::nullopt;
    }
    const auto channels = static_cast<std::size_t>(info.channels);
    std::vector<float> frames(static_cast<std::size_t>(info.frames) * channels);
    const sf_count_t got = sf_readf_float(file, frames.data(), info.frames);
    sf_close(file);
    // A short read counts as a failure, so a truncated file never yields a shortened track.
    if (got != info.frames) {
        return std::nullopt;
    }
    std::vector<float> mono(static_cast<std::size_t>(info.frames));
    for (std::size_t i = 0; i < mono.size(); ++i) {
        float sum = 0.0f;
        for (std::size_t c = 0; c < channels; ++c) {
            sum += frames[i * channels + c];
        }
        // Channels are averaged, not summed: a stereo frame of 0.2 and 0.4 becomes 0.3.
        mono[i] = sum / static_cast<float>(channels);
    }
    return mono;
}

bool writeMono(const std::filesystem::path& path, const std::vector<float>& samples) {
    std::error_code ec;
    // The error code is not checked; if the folder is still missing, sf_open cannot create the
    // file and the call returns false.
    std::filesystem::create_directories(path.parent_path(), ec);
    SF_INFO info{};
    info.samplerate = kBenchSampleRate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) {
        return false;
    }
    const auto n = static_cast<sf_count_t>(samples.size());
    const bool written = sf_writef_float(file, samples.data(), n) == n;
    // The file is closed even after a short write; success needs every frame written and a clean
    // close.
    return sf_close(file) == 0 && written;
}

}  // namespace tavrel::bench
