// Speed of the capture's conversion of one packet to mono float, per sample
// format and channel count, and of one packet's trip from the (simulated)
// endpoint through the capture thread to the callback.
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <windows.h>
#include <audioclient.h>
#include <ksmedia.h>

#include "audio/sample_conversion.h"
#include "audio/wasapi_audio_capture.h"
#include "tavrel/simulated_audio.h"
#include "tests/support/wasapi_capture_peer.h"

namespace {

namespace sa = tavrel::platform::testing::audio;
using tavrel::audio::WASAPIAudioCapture;
using tavrel::audio::WASAPIAudioCaptureTestPeer;
using Format = WASAPIAudioCapture::SampleFormat;

constexpr UINT32 kFrames = 480;  // one 10 ms packet at 48 kHz

// args: sample format, channel count
void BM_ConvertPacketToMono(benchmark::State& state) {
    const auto format = static_cast<Format>(state.range(0));
    const auto channels = static_cast<std::uint16_t>(state.range(1));
    WASAPIAudioCapture capture;
    WASAPIAudioCaptureTestPeer::configure(capture, format, channels);

    std::vector<BYTE> packet(static_cast<std::size_t>(kFrames) * channels *
                             tavrel::audio::sampleBytes(format));
    std::mt19937 rng(1);
    for (BYTE& b : packet) {
        b = static_cast<BYTE>(rng());
    }
    if (format == Format::Float32) {
        // Random bytes would include NaNs and denormals; use ordinary samples.
        for (std::size_t i = 0; i < packet.size() / 4; ++i) {
            const float v = static_cast<float>(static_cast<int>(rng() % 20001) - 10000) / 10000.0f;
            std::memcpy(packet.data() + i * 4, &v, 4);
        }
    }
    std::vector<float> out(kFrames);
    for (auto _ : state) {
        WASAPIAudioCaptureTestPeer::convert(capture, packet.data(), kFrames, out);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(packet.size()));
}
BENCHMARK(BM_ConvertPacketToMono)
    ->ArgNames({"format", "channels"})
    ->ArgsProduct({{static_cast<int>(Format::Float32), static_cast<int>(Format::Int16),
                    static_cast<int>(Format::Int24), static_cast<int>(Format::Int32)},
                   {1, 2, 8}});

// One packet queued on the endpoint until the callback has it: the event
// wake-up, the drain, the conversion, the buffer append and the callback.
void BM_PacketToCallback(benchmark::State& state) {
    sa::reset();
    sa::addEndpoint(
        {.id = L"bench", .friendlyName = L"Bench Mic", .mixFormat = sa::floatMixFormat(48000, 2)});
    std::mutex m;
    std::condition_variable cv;
    std::uint64_t delivered = 0;
    {
        WASAPIAudioCapture capture;
        capture.selectDeviceById(L"bench");
        capture.setAudioCallback([&](const float*, std::size_t) {
            std::lock_guard lock(m);
            ++delivered;
            cv.notify_one();
        });
        if (!capture.startCapture()) {
            state.SkipWithError("capture did not start");
            return;
        }
        const std::vector<BYTE> packet(static_cast<std::size_t>(kFrames) * 2 * 4, 0);
        std::uint64_t sent = 0;
        for (auto _ : state) {
            sa::queuePacket(L"bench", packet, kFrames);
            ++sent;
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return delivered >= sent; });
        }
        capture.stopCapture();
    }
    sa::reset();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PacketToCallback)->UseRealTime();

}  // namespace
