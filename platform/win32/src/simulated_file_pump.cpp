// Real-time feed of a simulated endpoint from a sound file: the file is read
// with libsndfile, converted to the endpoint's mix format, and delivered in
// 10 ms packets paced by the steady clock.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <sndfile.h>
#include <windows.h>

#include "audio_simulation.h"

namespace tavrel::platform::detail::audio {
namespace {

// Feeds a simulated endpoint with audio from a sound file in real time. startFilePump copies the
// endpoint's mix format under the simulation lock, decodes the whole file with readFile and
// reshapes it with convert to that format's channel count and rate. It then starts a thread in
// run, which wakes every 10 ms on the steady clock, slices and encodes the next packet and hands
// it to deliver, which queues it on the endpoint. Pumps sit in one table keyed by endpoint id.
// stopFilePump, stopAllPumps and a replacing start take a pump out of the table under its lock,
// then join its thread outside that lock.
struct Pump {
    std::thread thread;
    std::mutex mutex;
    std::condition_variable cv;
    bool stop = false;  // guarded by mutex
    // Cleared by the pump's own thread when its loop ends for any reason; the table entry stays,
    // so this flag, not presence in the table, tells whether a pump is live.
    std::atomic<bool> running{true};
};

// Holds at most one pump per endpoint id; an ended pump stays here until a stop or a new start for
// the same id removes it.
struct PumpTable {
    std::mutex mutex;
    std::map<std::wstring, std::shared_ptr<Pump>> pumps;
};

PumpTable& table() {
    static PumpTable* t = new PumpTable;  // never destroyed, like the simulation
    return *t;
}

// Setting stop under the pump mutex before notifying means the thread's wait_until predicate
// cannot miss it. Callers remove the pump from the table first and call this without the table
// lock held. The join can wait up to one period plus one deliver call.
void finish(const std::shared_ptr<Pump>& pump) {
    {
        std::lock_guard lock(pump->mutex);
        pump->stop = true;
    }
    pump->cv.notify_all();
    if (pump->thread.joinable()) {
        pump->thread.join();
    }
}

struct Decoded {
    std::vector<float> samples;  // interleaved
    DWORD rate = 0;
    int channels = 0;
};

// Reads frames as float, 4096 at a time, until sf_readf_float returns 0 or less. A file libsndfile
// cannot open, or one that reports a zero rate or no channels, gives nullopt.
std::optional<Decoded> readFile(const std::filesystem::path& file) {
    SF_INFO info{};
    SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
    if (f == nullptr) {
        return std::nullopt;
    }
    Decoded d;
    d.rate = static_cast<DWORD>(info.samplerate);
    d.channels = info.channels;
    if (d.rate == 0 || d.channels <= 0) {
        sf_close(f);
        return std::nullopt;
    }
    std::vector<float> chunk(4096 * static_cast<std::size_t>(d.channels));
    for (;;) {
        const sf_count_t got = sf_readf_float(f, chunk.data(), 4096);
        if (got <= 0) {
            break;
        }
        // Only got * channels values are copied from the last, partly filled chunk; a 1000-frame
        // stereo file yields 2000 samples.
        d.samples.insert(d.samples.end(), chunk.begin(),
                         chunk.begin() + got * static_cast<sf_count_t>(d.channels));
    }
    sf_close(f);
    return d;
}

// The file's audio with `channels` channels at `rate`: matching channel counts
// are kept, anything else is averaged to mono and copied to every channel;
// the rate is changed by linear interpolation.
std::vector<float> convert(const Decoded& in, DWORD rate, int channels) {
    const std::size_t inFrames = in.samples.size() / static_cast<std::size_t>(in.channels);
    std::vector<float> shaped;
    // Example: stereo into a 4-channel format averages each L/R pair to (L+R)/2 and writes that
    // value to all four channels; 4 channels into stereo also goes through the mono average.
    if (in.channels == channels) {
        shaped = in.samples;
    } else {
        shaped.resize(inFrames * static_cast<std::size_t>(channels));
        for (std::size_t i = 0; i < inFrames; ++i) {
            float sum = 0.0f;
            for (int c = 0; c < in.channels; ++c) {
                sum += in.samples[i * static_cast<std::size_t>(in.channels) + c];
            }
            const float mono = sum / static_cast<float>(in.channels);
            for (int c = 0; c < channels; ++c) {
                shaped[i * static_cast<std::size_t>(channels) + c] = mono;
            }
        }
    }
    // Returning early on empty input also keeps inFrames - 1 below from wrapping around.
    if (in.rate == rate || inFrames == 0) {
        return shaped;
    }
    // The output length is rounded: 44100 frames at 44100 Hz converted to 48000 Hz give 48000
    // frames.
    const auto outFrames = static_cast<std::size_t>(
        std::llround(static_cast<double>(inFrames) * rate / static_cast<double>(in.rate)));
    std::vector<float> out(outFrames * static_cast<std::size_t>(channels));
    for (std::size_t j = 0; j < outFrames; ++j) {
        // Position of output frame j in source frames: from 44100 to 48000 Hz, j = 3 maps to
        // 3*44100/48000 ≈ 2.756, blending frames 2 and 3 with frac ≈ 0.756.
        const double src = static_cast<double>(j) * in.rate / rate;
        // Clamping both indices to the last frame makes the tail repeat the final sample instead
        // of reading past the end.
        const auto i0 = std::min(static_cast<std::size_t>(src), inFrames - 1);
        const std::size_t i1 = std::min(i0 + 1, inFrames - 1);
        const auto frac = static_cast<float>(src - static_cast<double>(i0));
        for (int c = 0; c < channels; ++c) {
            const float a = shaped[i0 * static_cast<std::size_t>(channels) + c];
            const float b = shaped[i1 * static_cast<std::size_t>(channels) + c];
            out[j * static_cast<std::size_t>(channels) + c] = a + (b - a) * frac;
        }
    }
    return out;
}

// Queues one packet while a stream runs (at most one second kept). False
// once the endpoint is gone.
bool deliver(const std::wstring& id, std::vector<BYTE> bytes, UINT32 frames) {
    Simulation& sim = Simulation::instance();
    std::lock_guard lock(sim.mutex);
    auto e = sim.findLocked(id);
    if (!e) {
        return false;
    }
    // Only a stream that is started and not invalidated counts as recording.
    const bool streaming = std::any_of(e->streams.begin(), e->streams.end(),
                                       [](const auto* s) { return s->started && !s->invalidated; });
    if (!streaming) {
        return true;  // nobody records: the sound is lost, as with a real microphone
    }
    Packet packet{std::move(bytes), frames, 0};
    // The cap counts frames, so one second is nSamplesPerSec frames: at 48000 Hz with 100 packets
    // of 480 waiting, the new packet makes 48480, and one oldest packet is dropped to get back to
    // 48000.
    std::size_t queued = packet.frames;
    for (const Packet& p : e->packets) {
        queued += p.frames;
    }
    bool dropped = false;
    while (!e->packets.empty() && queued > e->format().nSamplesPerSec) {
        queued -= e->packets.front().frames;
        e->packets.pop_front();
        dropped = true;
    }
    // The discontinuity flag goes on the oldest packet left, or on the new one if every older
    // packet was dropped, so the reader sees it where the gap begins.
    if (dropped) {
        Packet& first = e->packets.empty() ? packet : e->packets.front();
        first.flags |= AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
    }
    e->packets.push_back(std::move(packet));
    sim.signalLocked(*e);
    return true;
}

// Paces by absolute deadlines: next advances exactly 10 ms from start each round, so time spent
// encoding and delivering does not add up as drift.
void run(std::shared_ptr<Pump> pump, const std::wstring& id, std::vector<BYTE> format,
         std::vector<float> samples, sa::FilePumpOptions options) {
    const auto& fmt = *reinterpret_cast<const WAVEFORMATEX*>(format.data());
    const std::size_t channels = fmt.nChannels;
    // One hundredth of a second, 480 frames at 48000 Hz; at least 1 so a rate below 100 still
    // advances.
    const UINT32 perPacket = std::max<UINT32>(1, fmt.nSamplesPerSec / 100);
    const std::size_t totalFrames = samples.size() / channels;
    const auto period = std::chrono::milliseconds(10);
    const auto start = std::chrono::steady_clock::now();
    auto next = start;
    std::size_t pos = 0;
    std::vector<float> packet(perPacket * channels);
    for (;;) {
        next += period;
        {
            std::unique_lock lock(pump->mutex);
            // wait_until returns true only when stop is set; otherwise it times out at the
            // deadline and a packet goes out.
            if (pump->cv.wait_until(lock, next, [&] { return pump->stop; })) {
                break;
            }
        }
        // Checked before each packet against time elapsed since start; after unplugging, the
        // thread ends.
        if (options.unplugAfterSeconds > 0 &&
            std::chrono::steady_clock::now() - start >=
                std::chrono::duration<double>(options.unplugAfterSeconds)) {
            sa::unplugEndpoint(id);
            break;
        }
        // With loop set playback restarts at frame 0; an empty file still ends the pump, since pos
        // could never advance.
        if (pos >= totalFrames) {
            if (!options.loop || totalFrames == 0) {
                break;
            }
            pos = 0;
        }
        const std::size_t n = std::min<std::size_t>(perPacket, totalFrames - pos);
        std::fill(packet.begin(), packet.end(), 0.0f);  // a short last packet ends in silence
        std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(pos * channels), n * channels,
                    packet.begin());
        pos += n;
        // The frame count is always perPacket, padding included, so every packet covers 10 ms.
        if (!deliver(id, encodeSamples(fmt, format.size(), packet.data(), packet.size()),
                     perPacket)) {
            break;
        }
    }
    // Reached on every exit from the loop: stop, unplug, end of file or a gone endpoint.
    pump->running.store(false);
}

}  // namespace

// Swaps the whole table out under its lock and finishes each pump afterwards, so pumps started
// meanwhile land in the emptied table and are not stopped by this call.
void stopAllPumps() {
    std::map<std::wstring, std::shared_ptr<Pump>> pumps;
    {
        std::lock_guard lock(table().mutex);
        pumps.swap(table().pumps);
    }
    for (auto& [id, pump] : pumps) {
        finish(pump);
    }
}

}  // namespace tavrel::platform::detail::audio

namespace tavrel::platform::testing::audio {

using detail::audio::Pump;
using detail::audio::Simulation;

// Reads only the header: rate and channel count must be positive, channels must fit a WORD
// (0xFFFF), and a negative frame count becomes 0.
std::optional<SoundFileInfo> soundFileInfo(const std::filesystem::path& file) {
    SF_INFO info{};
    SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
    if (f == nullptr) {
        return std::nullopt;
    }
    sf_close(f);
    if (info.samplerate <= 0 || info.channels <= 0 || info.channels > 0xFFFF) {
        return std::nullopt;
    }
    return SoundFileInfo{static_cast<DWORD>(info.samplerate), static_cast<WORD>(info.channels),
                         static_cast<std::size_t>(std::max<sf_count_t>(info.frames, 0))};
}

// Fails when the id is unknown, the mix format has no channels, no rate or an unsupported sample
// kind, the file cannot be decoded, or a pump for the id is still running.
bool startFilePump(const std::wstring& id, const std::filesystem::path& file,
                   FilePumpOptions options) {
    std::vector<BYTE> format;
    {
        Simulation& sim = Simulation::instance();
        std::lock_guard lock(sim.mutex);
        auto e = sim.findLocked(id);
        if (!e) {
            return false;
        }
        // The format is copied so the simulation lock is released before the slow decode and
        // conversion.
        format = e->mixFormat;
    }
    const auto& fmt = *reinterpret_cast<const WAVEFORMATEX*>(format.data());
    if (fmt.nChannels == 0 || fmt.nSamplesPerSec == 0 ||
        detail::audio::sampleKind(fmt, format.size()) == detail::audio::SampleKind::Unsupported) {
        return false;
    }
    auto decoded = detail::audio::readFile(file);
    if (!decoded) {
        return false;
    }
    std::vector<float> samples =
        detail::audio::convert(*decoded, fmt.nSamplesPerSec, static_cast<int>(fmt.nChannels));

    auto& t = detail::audio::table();
    std::shared_ptr<Pump> finished;
    std::lock_guard lock(t.mutex);
    if (auto it = t.pumps.find(id); it != t.pumps.end()) {
        // A running pump blocks the new start; an ended one is replaced.
        if (it->second->running.load()) {
            return false;
        }
        finished = it->second;  // joined below, after the new pump is in place
        t.pumps.erase(it);
    }
    auto pump = std::make_shared<Pump>();
    // The thread starts while the table lock is held, so a concurrent stop for this id waits and
    // then finds the new pump.
    pump->thread =
        std::thread(detail::audio::run, pump, id, std::move(format), std::move(samples), options);
    t.pumps.emplace(id, pump);
    if (finished && finished->thread.joinable()) {
        finished->thread.join();  // it has already returned from its loop
    }
    return true;
}

// An unknown id does nothing. The pump leaves the table before finish, so the join happens without
// the table lock held.
void stopFilePump(const std::wstring& id) {
    std::shared_ptr<Pump> pump;
    {
        auto& t = detail::audio::table();
        std::lock_guard lock(t.mutex);
        auto it = t.pumps.find(id);
        if (it == t.pumps.end()) {
            return;
        }
        pump = std::move(it->second);
        t.pumps.erase(it);
    }
    detail::audio::finish(pump);
}

// A pump that reached the end of its file, unplugged its endpoint or lost it reads false here
// though it is still in the table.
bool filePumpRunning(const std::wstring& id) {
    auto& t = detail::audio::table();
    std::lock_guard lock(t.mutex);
    auto it = t.pumps.find(id);
    return it != t.pumps.end() && it->second->running.load();
}

}  // namespace tavrel::platform::testing::audio
