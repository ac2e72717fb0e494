// Speech for the detection tests, spoken into the test's own folder by
// espeak-ng (fixed voice, speed and pitch) or by flite, whose voices are
// made from recorded speech (real stop bursts, abrupt vowel onsets, low male
// voices), so the same words come out every time, and brought to 48 kHz mono
// at a given peak.
#pragma once

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace tavrel::testing {

inline constexpr const char* kSpokenText =
    "Please check the settings before you start the training. I think we should go to the "
    "market tomorrow and buy some bread, cheese and apples for the picnic. Seven hundred and "
    "forty two people came to the concert in the park last night.";

enum class Synth { EspeakNg, Flite };

// Empty when the synthesizer could not be run or its file not read.
inline std::vector<float> speech(const std::filesystem::path& folder, const std::string& voice,
                                 float peak = 0.5f, const char* text = kSpokenText,
                                 Synth synth = Synth::EspeakNg) {
    std::filesystem::path wav;
    std::string command;
    if (synth == Synth::Flite) {
        wav = folder / ("flite-" + voice + ".wav");
        command = "flite -voice " + voice + " -o '" + wav.string() + "' -t";
    } else {
        wav = folder / ("speech-" + voice + ".wav");
        command = "espeak-ng -v " + voice + " -s 160 -p 50 -w '" + wav.string() + "'";
    }
    command += std::string(" \"") + text + "\" >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
        return {};
    }
    SF_INFO info{};
    SNDFILE* file = sf_open(wav.c_str(), SFM_READ, &info);
    if (file == nullptr || info.channels < 1 || info.samplerate <= 0) {
        return {};
    }
    std::vector<float> frames(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_float(file, frames.data(), info.frames);
    sf_close(file);
    // First channel, linearly resampled to 48 kHz.
    const double step = static_cast<double>(info.samplerate) / 48000.0;
    const auto inFrames = static_cast<std::size_t>(info.frames);
    std::vector<float> out(static_cast<std::size_t>(static_cast<double>(inFrames) / step));
    float top = 0.0f;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double at = static_cast<double>(i) * step;
        const auto k = static_cast<std::size_t>(at);
        const double f = at - static_cast<double>(k);
        const float a = frames[k * static_cast<std::size_t>(info.channels)];
        const float b =
            k + 1 < inFrames ? frames[(k + 1) * static_cast<std::size_t>(info.channels)] : a;
        out[i] = static_cast<float>(a + (b - a) * f);
        top = std::max(top, std::fabs(out[i]));
    }
    if (top > 0.0f) {
        for (float& s : out) {
            s *= peak / top;
        }
    }
    return out;
}

}  // namespace tavrel::testing
