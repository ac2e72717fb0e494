#include "audio/sample_conversion.h"

#include <ksmedia.h>

namespace tavrel::audio {
namespace {

SampleFormat pcmWidth(WORD containerBits) {
    switch (containerBits) {
        case 16:
            return SampleFormat::Int16;
        case 24:
            return SampleFormat::Int24;
        case 32:
            return SampleFormat::Int32;
        default:
            return SampleFormat::Unsupported;
    }
}

SampleFormat classifyTag(const WAVEFORMATEX* format) {
    const WORD tag = format->wFormatTag;
    const WORD bits = format->wBitsPerSample;
    // The converter reads 4-byte floats; a 64-bit float format read that way
    // would turn every sample into garbage, so only 32-bit floats are taken.
    if (tag == WAVE_FORMAT_IEEE_FLOAT) {
        return bits == 32 ? SampleFormat::Float32 : SampleFormat::Unsupported;
    }
    if (tag == WAVE_FORMAT_PCM) {
        return pcmWidth(bits);
    }
    if (tag == WAVE_FORMAT_EXTENSIBLE) {
        // The extensible part is only there when cbSize says so; reading it
        // otherwise would run past the end of the format.
        if (format->cbSize < sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX)) {
            return SampleFormat::Unsupported;
        }
        // Copied out: the structure is packed, its GUID member unaligned.
        const GUID subFormat = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(format)->SubFormat;
        if (IsEqualGUID(subFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT)) {
            return bits == 32 ? SampleFormat::Float32 : SampleFormat::Unsupported;
        }
        if (IsEqualGUID(subFormat, KSDATAFORMAT_SUBTYPE_PCM)) {
            // Read at the container width: fewer valid bits sit in the
            // high-order part, so the container's full scale is still right.
            return pcmWidth(bits);
        }
    }
    return SampleFormat::Unsupported;
}

}  // namespace

std::size_t sampleBytes(SampleFormat format) {
    switch (format) {
        case SampleFormat::Int16:
            return 2;
        case SampleFormat::Int24:
            return 3;
        case SampleFormat::Float32:
        case SampleFormat::Int32:
            return 4;
        case SampleFormat::Unsupported:
            break;
    }
    return 0;
}

SampleFormat classifySampleFormat(const WAVEFORMATEX* format) {
    if (format == nullptr) {
        return SampleFormat::Unsupported;
    }
    const SampleFormat result = classifyTag(format);
    // Frames narrower than their samples would make the conversion read past
    // the end of each packet.
    const std::size_t channels = format->nChannels;
    const std::size_t blockAlign = format->nBlockAlign;
    if (channels == 0 || blockAlign < channels * sampleBytes(result)) {
        return SampleFormat::Unsupported;
    }
    return result;
}

}  // namespace tavrel::audio
