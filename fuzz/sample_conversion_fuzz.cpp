// A mix format as GetMixFormat may hand it out and a packet in it: the capture
// classifies the format and converts the packet to one float per frame,
// reading nothing outside the format or the packet (both are heap blocks of
// exactly their size, so AddressSanitizer sees every stray read) and writing
// exactly the frame count. Each output sample is the channel average of the
// frame's samples at their interleaved positions; integer formats stay in
// [-1, 1].
//
// Input: 18 bytes of WAVEFORMATEX, then cbSize bytes of its extension (cut to
// what the input holds), a 16-bit little-endian frame count, and the packet's
// bytes (the frame count is cut to the whole frames present).
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <windows.h>
#include <audioclient.h>
#include <ksmedia.h>
#include <mmreg.h>

#include "audio/sample_conversion.h"
#include "audio/wasapi_audio_capture.h"
#include "fuzz/fuzz_support.h"
#include "tests/support/wasapi_capture_peer.h"

namespace {

using tavrel::audio::WASAPIAudioCapture;
using Peer = tavrel::audio::WASAPIAudioCaptureTestPeer;
using Format = Peer::SampleFormat;
using tavrel::audio::sampleBytes;
using tavrel::fuzzing::FuzzEnv;

constexpr std::size_t kMaxExtension = 64;

WASAPIAudioCapture& capture() {
    static WASAPIAudioCapture* c = new WASAPIAudioCapture();
    return *c;
}

Format pcmContainer(WORD bits) {
    return bits == 16   ? Format::Int16
           : bits == 24 ? Format::Int24
           : bits == 32 ? Format::Int32
                        : Format::Unsupported;
}

// The format's layout as the mix-format rules state it, with frames that
// must hold their channels' samples.
Format expectedFormat(const WAVEFORMATEX& f, const BYTE* raw) {
    Format result = Format::Unsupported;
    // Float is 32-bit float only; a 64-bit float format is not converted.
    const Format floatFormat = f.wBitsPerSample == 32 ? Format::Float32 : Format::Unsupported;
    if (f.wFormatTag == WAVE_FORMAT_IEEE_FLOAT) {
        result = floatFormat;
    } else if (f.wFormatTag == WAVE_FORMAT_PCM) {
        result = pcmContainer(f.wBitsPerSample);
    } else if (f.wFormatTag == WAVE_FORMAT_EXTENSIBLE && f.cbSize >= 22) {
        GUID sub;
        std::memcpy(&sub, raw + offsetof(WAVEFORMATEXTENSIBLE, SubFormat), sizeof sub);
        if (std::memcmp(&sub, &KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, sizeof sub) == 0) {
            result = floatFormat;
        } else if (std::memcmp(&sub, &KSDATAFORMAT_SUBTYPE_PCM, sizeof sub) == 0) {
            result = pcmContainer(f.wBitsPerSample);
        }
    }
    if (f.nChannels == 0 || f.nBlockAlign < std::size_t{f.nChannels} * sampleBytes(result)) {
        return Format::Unsupported;
    }
    return result;
}

float sampleAt(Format format, const BYTE* p) {
    switch (format) {
        case Format::Float32: {
            float v;
            std::memcpy(&v, p, 4);
            return v;
        }
        case Format::Int16: {
            std::int16_t v;
            std::memcpy(&v, p, 2);
            return static_cast<float>(v) / 32768.0f;
        }
        case Format::Int24: {
            const std::uint32_t u = p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16);
            const std::int32_t v = static_cast<std::int32_t>(u << 8) >> 8;
            return static_cast<float>(v) / 8388608.0f;
        }
        case Format::Int32: {
            std::int32_t v;
            std::memcpy(&v, p, 4);
            return static_cast<float>(v) / 2147483648.0f;
        }
        case Format::Unsupported:
            break;
    }
    return 0.0f;
}

bool sameFloat(float a, float b) {
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b) ||
           (std::isnan(a) && std::isnan(b));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzEnv::init();
    capture();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < sizeof(WAVEFORMATEX)) {
        return 0;
    }
    WAVEFORMATEX header;
    std::memcpy(&header, data, sizeof header);
    data += sizeof header;
    size -= sizeof header;
    const std::size_t extension = std::min<std::size_t>({header.cbSize, size, kMaxExtension});
    header.cbSize = static_cast<WORD>(extension);

    // The format exactly as long as it says it is.
    const std::size_t formatBytes = sizeof header + extension;
    const std::unique_ptr<BYTE[]> format(new BYTE[formatBytes]);
    std::memcpy(format.get(), &header, sizeof header);
    std::memcpy(format.get() + sizeof header, data, extension);
    data += extension;
    size -= extension;

    UINT32 frames = 0;
    if (size >= 2) {
        frames = data[0] | (UINT32{data[1]} << 8);
        data += 2;
        size -= 2;
    }
    const std::size_t blockAlign = header.nBlockAlign;
    frames = blockAlign == 0 ? std::min<UINT32>(frames, 64)
                             : std::min<UINT32>(frames, static_cast<UINT32>(size / blockAlign));
    const std::size_t packetBytes = std::size_t{frames} * blockAlign;
    const std::unique_ptr<BYTE[]> packet(new BYTE[packetBytes == 0 ? 1 : packetBytes]);
    std::memcpy(packet.get(), data, packetBytes);

    WASAPIAudioCapture& c = capture();
    Peer::takeMixFormat(c, reinterpret_cast<const WAVEFORMATEX*>(format.get()));
    const Format layout = Peer::sampleFormat(c);
    FUZZ_CHECK(layout == expectedFormat(header, format.get()));
    FUZZ_CHECK(Peer::deviceChannels(c) == header.nChannels);
    FUZZ_CHECK(c.getChannels() == 1);
    FUZZ_CHECK(c.getSampleRate() == header.nSamplesPerSec);

    std::vector<float> out(frames, 12345.0f);
    Peer::convert(c, packet.get(), frames, out);
    FUZZ_CHECK(out.size() == frames);

    const std::size_t channels = header.nChannels;
    const std::size_t width = sampleBytes(layout);
    for (std::size_t i = 0; i < frames; ++i) {
        float expected = 0.0f;
        if (layout != Format::Unsupported) {
            float sum = 0.0f;
            for (std::size_t ch = 0; ch < channels; ++ch) {
                sum += sampleAt(layout, packet.get() + (i * channels + ch) * width);
            }
            expected = sum / static_cast<float>(channels);
        }
        FUZZ_CHECK(sameFloat(out[i], expected));
        if (layout != Format::Float32) {
            FUZZ_CHECK(out[i] >= -1.0f && out[i] <= 1.0f);
        }
    }
    return 0;
}
