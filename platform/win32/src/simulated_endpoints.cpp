// The simulation's shared state (endpoint table, faults, notification
// thread) and the control API of tavrel/simulated_audio.h.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include <ksmedia.h>
#include <windows.h>

#include "audio_simulation.h"

namespace tavrel::platform::detail::audio {

namespace {

// HRESULT_FROM_WIN32(ERROR_NOT_FOUND).
constexpr HRESULT kNotFoundResult = static_cast<HRESULT>(0x80070490u);

// failNext and setHook refuse any name not listed here, so a misspelt fault or hook is reported
// instead of never firing.
constexpr std::array<std::string_view, 31> kMethods = {
    "CoInitializeEx",
    "CoCreateInstance",
    "IMMDeviceEnumerator::EnumAudioEndpoints",
    "IMMDeviceEnumerator::GetDefaultAudioEndpoint",
    "IMMDeviceEnumerator::GetDevice",
    "IMMDeviceEnumerator::RegisterEndpointNotificationCallback",
    "IMMDeviceEnumerator::UnregisterEndpointNotificationCallback",
    "IMMDeviceCollection::GetCount",
    "IMMDeviceCollection::Item",
    "IMMDevice::Activate",
    "IMMDevice::OpenPropertyStore",
    "IMMDevice::GetId",
    "IMMDevice::GetState",
    "IPropertyStore::GetCount",
    "IPropertyStore::GetAt",
    "IPropertyStore::GetValue",
    "IAudioClient::Initialize",
    "IAudioClient::GetBufferSize",
    "IAudioClient::GetStreamLatency",
    "IAudioClient::GetCurrentPadding",
    "IAudioClient::IsFormatSupported",
    "IAudioClient::GetMixFormat",
    "IAudioClient::GetDevicePeriod",
    "IAudioClient::Start",
    "IAudioClient::Stop",
    "IAudioClient::Reset",
    "IAudioClient::SetEventHandle",
    "IAudioClient::GetService",
    "IAudioCaptureClient::GetBuffer",
    "IAudioCaptureClient::ReleaseBuffer",
    "IAudioCaptureClient::GetNextPacketSize",
};

}  // namespace

// Tests read this counter through liveComObjects.
std::atomic<long>& liveObjectCount() {
    static std::atomic<long> count{0};
    return count;
}

bool knownMethod(std::string_view method) {
    return std::find(kMethods.begin(), kMethods.end(), method) != kMethods.end();
}

Simulation& Simulation::instance() {
    // Never destroyed: COM objects may be released during static teardown.
    static Simulation* s = new Simulation;
    return *s;
}

// A linear scan by id that returns the first match. Every caller shown holds sim().mutex around
// it.
std::shared_ptr<EndpointState> Simulation::findLocked(const std::wstring& id) const {
    for (const auto& e : endpoints) {
        if (e->id == id) {
            return e;
        }
    }
    return nullptr;
}

// Wakes the readers of streams that are started, still valid and have an event; stopped or
// invalidated streams are left alone.
void Simulation::signalLocked(EndpointState& endpoint) {
    for (StreamState* s : endpoint.streams) {
        if (s->started && !s->invalidated && s->event != nullptr) {
            SetEvent(s->event);
        }
    }
}

// Streams that are already invalidated are skipped, so a second call on the same endpoint sets no
// further events.
void Simulation::invalidateLocked(EndpointState& endpoint) {
    for (StreamState* s : endpoint.streams) {
        if (s->invalidated) {
            continue;
        }
        if (s->started && s->event != nullptr) {
            SetEvent(s->event);  // one last wake, so a waiting reader sees the failure
        }
        s->invalidated = true;
    }
}

// Counts the call, runs the method's hook, then looks for a fault. The hook runs with faultMutex_
// released, so it may itself call failNext, setHook or callCount. The first fault that matches the
// method and has an empty or equal endpoint id decides the result. It lets skip calls through,
// then fails count calls, then is removed. For example, failNext(m, hr, 2, 1) gives S_OK, hr, hr,
// then S_OK again.
HRESULT Simulation::enter(std::string_view method, const std::wstring& endpointId) {
    std::function<void()> hook;
    {
        std::lock_guard lock(faultMutex_);
        ++calls_[std::string(method)];
        if (auto it = hooks_.find(method); it != hooks_.end()) {
            hook = it->second;
        }
    }
    if (hook) {
        hook();
    }
    std::lock_guard lock(faultMutex_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->method != method || (!it->endpointId.empty() && it->endpointId != endpointId)) {
            continue;
        }
        if (it->skip > 0) {
            --it->skip;
            return S_OK;
        }
        const HRESULT hr = it->hr;
        if (--it->count <= 0) {
            faults_.erase(it);
        }
        return hr;
    }
    return S_OK;
}

// Replaces any fault with the same method and exact endpoint id. A fault for all endpoints and one
// for a single endpoint can therefore coexist, and enter matches whichever was added first. A
// count of zero or less only removes the existing fault; a negative skip counts as zero.
bool Simulation::failNext(std::string_view method, HRESULT hr, int count, int skip,
                          const std::wstring& endpointId) {
    if (!knownMethod(method)) {
        return false;
    }
    std::lock_guard lock(faultMutex_);
    std::erase_if(faults_,
                  [&](const Fault& f) { return f.method == method && f.endpointId == endpointId; });
    if (count > 0) {
        faults_.push_back(Fault{std::string(method), endpointId, hr, count, std::max(skip, 0)});
    }
    return true;
}

// An empty function removes the method's hook.
bool Simulation::setHook(std::string_view method, std::function<void()> hook) {
    if (!knownMethod(method)) {
        return false;
    }
    std::lock_guard lock(faultMutex_);
    if (hook) {
        hooks_[std::string(method)] = std::move(hook);
    } else if (auto it = hooks_.find(method); it != hooks_.end()) {
        hooks_.erase(it);
    }
    return true;
}

// Removes hooks as well as faults; call counts are kept.
void Simulation::clearFaults() {
    std::map<std::string, std::function<void()>, std::less<>> hooks;
    {
        std::lock_guard lock(faultMutex_);
        faults_.clear();
        hooks.swap(hooks_);
    }
    // The hooks (and what they captured) are destroyed outside the lock.
}

int Simulation::callCount(std::string_view method) {
    std::lock_guard lock(faultMutex_);
    auto it = calls_.find(method);
    return it == calls_.end() ? 0 : it->second;
}

void Simulation::resetCallCounts() {
    std::lock_guard lock(faultMutex_);
    calls_.clear();
}

// Notifications go to a single worker thread started on demand. The worker drains the queue and
// exits, and the next post joins the finished thread before starting a new one.
void Simulation::post(Notification n) {
    std::lock_guard lock(notifyMutex_);
    if (clients_.empty()) {
        return;  // a client registered later does not hear of what came before
    }
    queue_.push_back(std::move(n));
    if (!workerRunning_) {
        // A finished worker has nothing left to do but return.
        if (worker_.joinable()) {
            worker_.join();
        }
        workerRunning_ = true;
        worker_ = std::thread([this] { dispatchLoop(); });
    }
}

// Each notification goes to a copy of the client list taken when it is popped. notifyMutex_ is
// released during each call, so a callback may post, register or unregister. delivering_ names the
// client being called, so unregisterClient can wait for it, and the notify after each call wakes
// such waiters. Notifications posted meanwhile join the queue and are drained by this same loop.
void Simulation::dispatchLoop() {
    std::unique_lock lock(notifyMutex_);
    workerId_ = std::this_thread::get_id();
    while (!queue_.empty()) {
        const Notification n = std::move(queue_.front());
        queue_.pop_front();
        const std::vector<IMMNotificationClient*> snapshot = clients_;
        for (IMMNotificationClient* client : snapshot) {
            // A client unregistered meanwhile is not called any more.
            if (std::find(clients_.begin(), clients_.end(), client) == clients_.end()) {
                continue;
            }
            delivering_ = client;
            lock.unlock();
            const LPCWSTR id = n.nullId ? nullptr : n.id.c_str();
            switch (n.kind) {
                case Notification::Kind::StateChanged:
                    client->OnDeviceStateChanged(id, n.state);
                    break;
                case Notification::Kind::Added:
                    client->OnDeviceAdded(id);
                    break;
                case Notification::Kind::Removed:
                    client->OnDeviceRemoved(id);
                    break;
                case Notification::Kind::DefaultChanged:
                    client->OnDefaultDeviceChanged(n.flow, n.role, id);
                    break;
            }
            lock.lock();
            delivering_ = nullptr;
            notifyCv_.notify_all();
        }
    }
    // Cleared under the lock just before returning, so post and waitForNotifications treat a
    // joinable worker as one that is only returning.
    workerRunning_ = false;
    workerId_ = std::thread::id();
    notifyCv_.notify_all();
}

// Returns once the queue is drained and the worker has left its loop, then joins the worker. Every
// notification queued before the call has therefore been delivered.
void Simulation::waitForNotifications() {
    std::unique_lock lock(notifyMutex_);
    if (workerRunning_ && workerId_ == std::this_thread::get_id()) {
        return;  // called from a callback: waiting would never end
    }
    notifyCv_.wait(lock, [this] { return !workerRunning_; });
    // The finished worker has nothing left to do but return.
    if (worker_.joinable()) {
        worker_.join();
    }
}

// Registering the same pointer twice gives E_INVALIDARG. The simulation holds a reference from
// here until unregisterClient, and it takes that reference outside the lock.
HRESULT Simulation::registerClient(IMMNotificationClient* client) {
    if (client == nullptr) {
        return E_POINTER;
    }
    {
        std::lock_guard lock(notifyMutex_);
        if (std::find(clients_.begin(), clients_.end(), client) != clients_.end()) {
            return E_INVALIDARG;
        }
        clients_.push_back(client);
    }
    client->AddRef();
    return S_OK;
}

// An unknown client gives HRESULT_FROM_WIN32(ERROR_NOT_FOUND). On any thread but the worker, this
// blocks until a running callback into the client ends. On the worker, that callback is the
// caller's own, so it does not wait.
HRESULT Simulation::unregisterClient(IMMNotificationClient* client) {
    if (client == nullptr) {
        return E_POINTER;
    }
    {
        std::unique_lock lock(notifyMutex_);
        auto it = std::find(clients_.begin(), clients_.end(), client);
        if (it == clients_.end()) {
            return kNotFoundResult;
        }
        clients_.erase(it);
        // The client may be torn down right after this returns, so a callback
        // into it that is still running must finish first.
        if (workerId_ != std::this_thread::get_id()) {
            notifyCv_.wait(lock, [&] { return delivering_ != client; });
        }
    }
    client->Release();
    return S_OK;
}

std::size_t Simulation::clientCount() {
    std::lock_guard lock(notifyMutex_);
    return clients_.size();
}

// ---------------------------------------------------------------------------
// Mix formats

SampleKind sampleKind(const WAVEFORMATEX& format, std::size_t formatBytes) {
    // An extensible header must be fully present, judged by both the buffer size and cbSize. Its
    // SubFormat is mapped to the plain tag before the bit-depth check. Only 32-bit float and 16,
    // 24 or 32-bit PCM are supported; every other format is Unsupported.
    WORD tag = format.wFormatTag;
    if (tag == WAVE_FORMAT_EXTENSIBLE) {
        if (formatBytes < sizeof(WAVEFORMATEXTENSIBLE) ||
            format.cbSize < sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX)) {
            return SampleKind::Unsupported;
        }
        const GUID sub = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(&format)->SubFormat;
        if (sub == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT) {
            tag = WAVE_FORMAT_IEEE_FLOAT;
        } else if (sub == KSDATAFORMAT_SUBTYPE_PCM) {
            tag = WAVE_FORMAT_PCM;
        } else {
            return SampleKind::Unsupported;
        }
    }
    if (tag == WAVE_FORMAT_IEEE_FLOAT && format.wBitsPerSample == 32) {
        return SampleKind::Float32;
    }
    if (tag == WAVE_FORMAT_PCM) {
        switch (format.wBitsPerSample) {
            case 16:
                return SampleKind::Int16;
            case 24:
                return SampleKind::Int24;
            case 32:
                return SampleKind::Int32;
            default:
                break;
        }
    }
    return SampleKind::Unsupported;
}

namespace {

// Scales a float in [-1, 1] to a signed integer of `bits` bits, rounded and
// clipped. Full scale is 2^(bits-1); +1.0 clips to the largest value.
std::int64_t quantize(float sample, int bits) {
    // With bits 16 the scale is 32768, so 0.5 gives 16384, -1.0 gives -32768 and 1.0 clips to
    // 32767. Values beyond [-1, 1] clip the same way.
    const double scale = std::ldexp(1.0, bits - 1);
    double v = std::nearbyint(static_cast<double>(sample) * scale);
    v = std::clamp(v, -scale, scale - 1.0);
    return static_cast<std::int64_t>(v);
}

}  // namespace

// count is the number of samples, not frames. Float samples are copied as they are. Each integer
// is written little-endian at the container width: for width 3, -1.0 becomes -8388608, whose low
// three bytes are 00 00 80.
std::vector<BYTE> encodeSamples(const WAVEFORMATEX& format, std::size_t formatBytes,
                                const float* samples, std::size_t count) {
    const SampleKind kind = sampleKind(format, formatBytes);
    // Taken from the header even for an unsupported kind, whose output is then that many zero
    // bytes per sample.
    const std::size_t width = format.wBitsPerSample / 8;
    std::vector<BYTE> out(count * width, 0);
    for (std::size_t i = 0; i < count; ++i) {
        BYTE* p = out.data() + i * width;
        switch (kind) {
            case SampleKind::Float32:
                std::memcpy(p, &samples[i], 4);
                break;
            case SampleKind::Int16:
            case SampleKind::Int24:
            case SampleKind::Int32: {
                // When fewer bits are valid than the container holds, the
                // value sits in the high-order bits, so quantising at the
                // container width is what the device would deliver.
                const auto v =
                    static_cast<std::uint64_t>(quantize(samples[i], static_cast<int>(width * 8)));
                for (std::size_t b = 0; b < width; ++b) {
                    p[b] = static_cast<BYTE>(v >> (8 * b));
                }
                break;
            }
            case SampleKind::Unsupported:
                break;  // zeros: there is no encoding for it
        }
    }
    return out;
}

}  // namespace tavrel::platform::detail::audio

// ---------------------------------------------------------------------------
// Control API

namespace tavrel::platform::testing::audio {

using detail::audio::EndpointState;
using detail::audio::Notification;
using detail::audio::Packet;
using detail::audio::Simulation;

namespace {

Simulation& sim() {
    return Simulation::instance();
}

// Indexed by channel count; counts past the end of the table give no mask.
DWORD speakerMask(WORD channels) {
    // Front left/right, centre, LFE, back left/right, side left/right.
    static constexpr DWORD kMasks[] = {0x0, 0x4, 0x3, 0x7, 0x33, 0x37, 0x3F, 0x13F, 0x63F};
    return static_cast<std::size_t>(channels) < std::size(kMasks) ? kMasks[channels] : 0;
}

// For 2 channels at 48000 Hz and 32 bits, nBlockAlign is 8 and nAvgBytesPerSec is 384000.
void fillHeader(WAVEFORMATEX* f, WORD tag, WORD channels, DWORD rate, WORD bits, WORD cbSize) {
    f->wFormatTag = tag;
    f->nChannels = channels;
    f->nSamplesPerSec = rate;
    f->nBlockAlign = static_cast<WORD>(channels * (bits / 8));
    f->nAvgBytesPerSec = rate * f->nBlockAlign;
    f->wBitsPerSample = bits;
    f->cbSize = cbSize;
}

}  // namespace

// A bare WAVEFORMATEX with cbSize 0, so the returned bytes carry no extension.
std::vector<BYTE> waveFormat(WORD formatTag, WORD channels, DWORD sampleRate, WORD bitsPerSample) {
    WAVEFORMATEX f{};
    fillHeader(&f, formatTag, channels, sampleRate, bitsPerSample, 0);
    const auto* p = reinterpret_cast<const BYTE*>(&f);
    return std::vector<BYTE>(p, p + sizeof(f));
}

// A validBits of 0 means all container bits are valid. cbSize is set to the size of the extension,
// so the header covers the whole structure.
std::vector<BYTE> extensibleFormat(const GUID& subFormat, WORD channels, DWORD sampleRate,
                                   WORD containerBits, WORD validBits) {
    WAVEFORMATEXTENSIBLE f{};
    fillHeader(&f.Format, WAVE_FORMAT_EXTENSIBLE, channels, sampleRate, containerBits,
               sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX));
    f.Samples.wValidBitsPerSample = validBits == 0 ? containerBits : validBits;
    f.dwChannelMask = speakerMask(channels);
    f.SubFormat = subFormat;
    const auto* p = reinterpret_cast<const BYTE*>(&f);
    return std::vector<BYTE>(p, p + sizeof(f));
}

std::vector<BYTE> floatMixFormat(DWORD sampleRate, WORD channels) {
    return extensibleFormat(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, channels, sampleRate, 32);
}

// An empty mixFormat is replaced by floatMixFormat() called with its default arguments. The format
// is cut to its header plus cbSize extra bytes and refused if shorter; a WAVEFORMATEXTENSIBLE with
// cbSize 22 keeps 40 bytes. A duplicate id is refused. On success, an Added notification is posted
// after the lock is released.
bool addEndpoint(const Endpoint& endpoint) {
    std::vector<BYTE> format = endpoint.mixFormat.empty() ? floatMixFormat() : endpoint.mixFormat;
    if (endpoint.id.empty() || (endpoint.flow != eRender && endpoint.flow != eCapture) ||
        format.size() < sizeof(WAVEFORMATEX)) {
        return false;
    }
    WAVEFORMATEX header;
    std::memcpy(&header, format.data(), sizeof(header));
    const std::size_t size = sizeof(WAVEFORMATEX) + header.cbSize;
    if (format.size() < size) {
        return false;
    }
    format.resize(size);
    auto state = std::make_shared<EndpointState>();
    state->id = endpoint.id;
    state->friendlyName = endpoint.friendlyName;
    state->nameProperty = endpoint.nameProperty;
    state->mixFormat = std::move(format);
    state->state = endpoint.state;
    state->flow = endpoint.flow;
    {
        std::lock_guard lock(sim().mutex);
        if (sim().findLocked(endpoint.id)) {
            return false;
        }
        sim().endpoints.push_back(std::move(state));
    }
    sim().post({.kind = Notification::Kind::Added, .id = endpoint.id});
    return true;
}

// The endpoint's streams are invalidated, and any default that names it is cleared, before it
// leaves the table. The Removed notification is posted after the lock is released.
bool removeEndpoint(const std::wstring& id) {
    stopFilePump(id);
    {
        std::lock_guard lock(sim().mutex);
        auto it = std::find_if(sim().endpoints.begin(), sim().endpoints.end(),
                               [&](const auto& e) { return e->id == id; });
        if (it == sim().endpoints.end()) {
            return false;
        }
        EndpointState& e = **it;
        e.present = false;
        e.state = DEVICE_STATE_NOTPRESENT;
        sim().invalidateLocked(e);
        for (std::wstring& d : sim().defaults) {
            if (d == id) {
                d.clear();
            }
        }
        sim().endpoints.erase(it);
    }
    sim().post({.kind = Notification::Kind::Removed, .id = id});
    return true;
}

// Any state other than DEVICE_STATE_ACTIVE invalidates the endpoint's streams, and setting active
// again does not clear that flag. The notification is posted even when the state is unchanged.
bool setEndpointState(const std::wstring& id, DWORD state) {
    {
        std::lock_guard lock(sim().mutex);
        auto e = sim().findLocked(id);
        if (!e) {
            return false;
        }
        e->state = state;
        if (state != DEVICE_STATE_ACTIVE) {
            sim().invalidateLocked(*e);
        }
    }
    sim().post({.kind = Notification::Kind::StateChanged, .id = id, .state = state});
    return true;
}

bool unplugEndpoint(const std::wstring& id) {
    return setEndpointState(id, DEVICE_STATE_UNPLUGGED);
}

// An empty id clears the capture default, since flow keeps its initial eCapture, and the
// notifications then carry a null id. Each of the three roles gets its own DefaultChanged
// notification.
bool setDefaultEndpoint(const std::wstring& id) {
    EDataFlow flow = eCapture;
    {
        std::lock_guard lock(sim().mutex);
        if (!id.empty()) {
            auto e = sim().findLocked(id);
            if (!e) {
                return false;
            }
            flow = e->flow;
        }
        sim().defaults[flow] = id;
    }
    for (ERole role : {eConsole, eMultimedia, eCommunications}) {
        notifyDefaultDeviceChanged(flow, role, id);
    }
    return true;
}

// Streams are invalidated before the endpoints are dropped. Faults, hooks and call counts are
// cleared next, and the function ends by waiting for queued notifications. Registered clients are
// kept.
void reset() {
    detail::audio::stopAllPumps();
    {
        std::lock_guard lock(sim().mutex);
        for (const auto& e : sim().endpoints) {
            e->present = false;
            e->state = DEVICE_STATE_NOTPRESENT;
            sim().invalidateLocked(*e);
        }
        sim().endpoints.clear();
        for (std::wstring& d : sim().defaults) {
            d.clear();
        }
    }
    sim().clearFaults();
    sim().resetCallCounts();
    sim().waitForNotifications();
}

// data must hold exactly frames blocks: with a two-channel float format nBlockAlign is 8, so 480
// frames need 3840 bytes. A silent packet may come with no data at all instead. Zero frames and an
// unknown id are refused.
bool queuePacket(const std::wstring& id, std::vector<BYTE> data, UINT32 frames, DWORD flags,
                 bool signal) {
    std::lock_guard lock(sim().mutex);
    auto e = sim().findLocked(id);
    if (!e || frames == 0) {
        return false;
    }
    const std::size_t expected = static_cast<std::size_t>(frames) * e->format().nBlockAlign;
    const bool silentWithoutData = (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0 && data.empty();
    if (data.size() != expected && !silentWithoutData) {
        return false;
    }
    e->packets.push_back(Packet{std::move(data), frames, flags});
    if (signal) {
        sim().signalLocked(*e);
    }
    return true;
}

// The sample count must be a multiple of the channel count, so that it splits into whole frames.
// queuePacket takes the lock itself, so it is called after this block ends. If the endpoint is
// removed in between, queuePacket refuses the packet.
bool queueSamples(const std::wstring& id, const std::vector<float>& interleaved, DWORD flags,
                  bool signal) {
    std::vector<BYTE> bytes;
    UINT32 frames = 0;
    {
        std::lock_guard lock(sim().mutex);
        auto e = sim().findLocked(id);
        if (!e || e->format().nChannels == 0 || interleaved.size() % e->format().nChannels != 0) {
            return false;
        }
        frames = static_cast<UINT32>(interleaved.size() / e->format().nChannels);
        bytes = detail::audio::encodeSamples(e->format(), e->mixFormat.size(), interleaved.data(),
                                             interleaved.size());
    }
    return queuePacket(id, std::move(bytes), frames, flags, signal);
}

bool signalEndpoint(const std::wstring& id) {
    std::lock_guard lock(sim().mutex);
    auto e = sim().findLocked(id);
    if (!e) {
        return false;
    }
    sim().signalLocked(*e);
    return true;
}

// Zero for an unknown id as well as for an empty queue.
std::size_t pendingPackets(const std::wstring& id) {
    std::lock_guard lock(sim().mutex);
    auto e = sim().findLocked(id);
    return e ? e->packets.size() : 0;
}

bool isStreaming(const std::wstring& id) {
    std::lock_guard lock(sim().mutex);
    auto e = sim().findLocked(id);
    if (!e) {
        return false;
    }
    return std::any_of(e->streams.begin(), e->streams.end(),
                       [](const auto* s) { return s->started && !s->invalidated; });
}

// Unlike setEndpointState, this leaves the state alone and posts no notification.
bool invalidateEndpoint(const std::wstring& id) {
    std::lock_guard lock(sim().mutex);
    auto e = sim().findLocked(id);
    if (!e) {
        return false;
    }
    sim().invalidateLocked(*e);
    return true;
}

bool failNext(std::string_view method, HRESULT hr, int count, int skip,
              const std::wstring& endpointId) {
    return sim().failNext(method, hr, count, skip, endpointId);
}

bool setCallHook(std::string_view method, std::function<void()> hook) {
    return sim().setHook(method, std::move(hook));
}

void clearFaults() {
    sim().clearFaults();
}
int callCount(std::string_view method) {
    return sim().callCount(method);
}
void resetCallCounts() {
    sim().resetCallCounts();
}

// These notifiers post without touching the endpoint table, so a test can send notifications that
// disagree with it.
void notifyDeviceStateChanged(const std::wstring& id, DWORD newState) {
    sim().post({.kind = Notification::Kind::StateChanged, .id = id, .state = newState});
}

void notifyDeviceAdded(const std::wstring& id) {
    sim().post({.kind = Notification::Kind::Added, .id = id});
}

void notifyDeviceRemoved(const std::wstring& id) {
    sim().post({.kind = Notification::Kind::Removed, .id = id});
}

// An empty id is delivered as a null pointer, the form used when no default device remains.
void notifyDefaultDeviceChanged(EDataFlow flow, ERole role, const std::wstring& id) {
    sim().post({.kind = Notification::Kind::DefaultChanged,
                .id = id,
                .nullId = id.empty(),
                .flow = flow,
                .role = role});
}

void waitForNotifications() {
    sim().waitForNotifications();
}
std::size_t registeredNotificationClients() {
    return sim().clientCount();
}
long liveComObjects() {
    return detail::audio::liveObjectCount().load();
}

}  // namespace tavrel::platform::testing::audio
