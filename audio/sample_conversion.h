// The capture's sample handling, apart from the stream: which layout a mix
// format's samples have, how one sample becomes a float, and the down-mix of
// interleaved frames to one float per frame. The capture, its benchmark and
// its fuzz target all go through these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <windows.h>
#include <mmreg.h>

#include "audio/wasapi_audio_capture.h"

namespace tavrel::audio {

using SampleFormat = WASAPIAudioCapture::SampleFormat;

// The layout of the format's samples (null gives Unsupported). Float only at
// 32 bits; PCM (plain or extensible) at a 16, 24 or 32-bit container. A
// format whose frames are narrower than their channels' samples, or that has
// no channel, is Unsupported.
SampleFormat classifySampleFormat(const WAVEFORMATEX* format);

// Bytes of one sample in the layout; 0 for Unsupported.
std::size_t sampleBytes(SampleFormat format);

inline float int16ToFloat(std::int16_t value) {
    return static_cast<float>(value) / 32768.0f;
}

// Three bytes, little-endian, sign-extended from bit 23.
inline float int24ToFloat(const BYTE* bytes) {
    std::uint32_t v = static_cast<std::uint32_t>(bytes[0]) |
                      (static_cast<std::uint32_t>(bytes[1]) << 8) |
                      (static_cast<std::uint32_t>(bytes[2]) << 16);
    if ((v & 0x00800000u) != 0) {
        v |= 0xFF000000u;
    }
    return static_cast<float>(static_cast<std::int32_t>(v)) / 8388608.0f;
}

inline float int32ToFloat(std::int32_t value) {
    return static_cast<float>(value) / 2147483648.0f;
}

// Writes out[0, frameCount): each frame's channel average, summed in single
// precision channel by channel. The sample of frame i, channel c starts at
// data + (i * channels + c) * kElementsPerSample and `toFloat` reads it from
// there. `out` already holds frameCount entries; channels is not 0.
template <std::size_t kElementsPerSample, typename Element, typename ToFloat>
void downmixToMono(const Element* data, UINT32 frameCount, std::size_t channels,
                   std::vector<float>& out, ToFloat toFloat) {
    const float divisor = static_cast<float>(channels);
    for (std::size_t i = 0; i < frameCount; ++i) {
        float sum = 0.0f;
        for (std::size_t c = 0; c < channels; ++c) {
            sum += toFloat(data + (i * channels + c) * kElementsPerSample);
        }
        out[i] = sum / divisor;
    }
}

}  // namespace tavrel::audio
