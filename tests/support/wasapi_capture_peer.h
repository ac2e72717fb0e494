// Reaches the private mix-format handling and packet conversion of
// WASAPIAudioCapture, for the conversion benchmark and fuzz target: both run
// the capture's own code on packets that no endpoint delivers.
#pragma once

#include <cstdint>
#include <vector>

#include <windows.h>
#include <mmreg.h>

#include "audio/wasapi_audio_capture.h"

namespace tavrel::audio {

class WASAPIAudioCaptureTestPeer {
  public:
    using SampleFormat = WASAPIAudioCapture::SampleFormat;

    // As startCapture takes the endpoint's mix format.
    static void takeMixFormat(WASAPIAudioCapture& capture, const WAVEFORMATEX* format) {
        capture.takeMixFormat(format);
    }
    // A layout and interleave width without a format to take them from.
    static void configure(WASAPIAudioCapture& capture, SampleFormat format,
                          std::uint16_t channels) {
        capture.sampleFormat_ = format;
        capture.deviceChannels_ = channels;
    }
    static SampleFormat sampleFormat(const WASAPIAudioCapture& capture) {
        return capture.sampleFormat_;
    }
    static std::uint16_t deviceChannels(const WASAPIAudioCapture& capture) {
        return capture.deviceChannels_;
    }
    static void convert(const WASAPIAudioCapture& capture, const BYTE* data, UINT32 frames,
                        std::vector<float>& out) {
        capture.convertToMono(data, frames, out);
    }
};

}  // namespace tavrel::audio
