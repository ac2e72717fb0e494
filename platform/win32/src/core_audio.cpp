// The simulated Core Audio objects: device enumerator, endpoint collection,
// endpoint, property store, audio client and capture client. Their state
// lives in the Simulation (audio_simulation.h); each method first passes
// through Simulation::enter so tests can count calls and inject failures.
#include <chrono>
#include <cstring>
#include <optional>

#include <audioclient.h>
#include <functiondiscoverykeys_devpkey.h>
#include <mmdeviceapi.h>
#include <windows.h>

#include "audio_simulation.h"

namespace tavrel::platform::detail::audio {
namespace {

// HRESULT_FROM_WIN32(ERROR_NOT_FOUND): what Windows reports for an unknown
// endpoint identifier or a missing default endpoint.
constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80070490u);
// Returned by OpenPropertyStore when write or read-write access is asked for.
constexpr HRESULT kAccessDenied = static_cast<HRESULT>(0x80070005u);
// Returned by the property store's SetValue and Commit, since every store handed out is read-only.
constexpr HRESULT kStgAccessDenied = static_cast<HRESULT>(0x80030005u);
constexpr REFERENCE_TIME kDevicePeriod = 100000;  // 10 ms
// Only GetDevicePeriod reports this value; stream sizing uses kDevicePeriod alone.
constexpr REFERENCE_TIME kMinimumPeriod = 30000;  // 3 ms

// Copies the text and its terminating NUL into task memory, which the caller frees with
// CoTaskMemFree. Returns null when the allocation fails.
LPWSTR coTaskString(const std::wstring& text) {
    auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
    if (out != nullptr) {
        std::wmemcpy(out, text.c_str(), text.size() + 1);
    }
    return out;
}

// Copies the whole stored mix format, extension bytes included, into task memory for the caller to
// free.
WAVEFORMATEX* coTaskFormat(const std::vector<BYTE>& bytes) {
    auto* out = static_cast<WAVEFORMATEX*>(CoTaskMemAlloc(bytes.size()));
    if (out != nullptr) {
        std::memcpy(out, bytes.data(), bytes.size());
    }
    return out;
}

// Formats match only byte for byte. The size comes from the caller's cbSize: a 22-byte extension
// gives 18 + 22 = 40 bytes. That size must equal the stored length before the bytes are compared.
bool sameFormat(const WAVEFORMATEX* format, const std::vector<BYTE>& mix) {
    const std::size_t size = sizeof(WAVEFORMATEX) + format->cbSize;
    return size == mix.size() && std::memcmp(format, mix.data(), size) == 0;
}

// Steady-clock time in 100-nanosecond units, used as the QPC position that GetBuffer reports.
UINT64 qpcNow() {
    using namespace std::chrono;
    return static_cast<UINT64>(
        duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count() / 100);
}

class SimDevice;

// Read-only property store of one endpoint, holding at most the friendly-name property. Its count,
// key and value all follow the endpoint's nameProperty setting.
class SimPropertyStore final : public ComObject<IPropertyStore> {
  public:
    explicit SimPropertyStore(std::shared_ptr<EndpointState> endpoint)
        : endpoint_(std::move(endpoint)) {}

    HRESULT STDMETHODCALLTYPE GetCount(DWORD* cProps) override {
        if (cProps == nullptr) {
            return E_POINTER;
        }
        *cProps = 0;
        if (HRESULT hr = sim().enter("IPropertyStore::GetCount", endpoint_->id); FAILED(hr)) {
            return hr;
        }
        *cProps = endpoint_->nameProperty == sa::NameProperty::Missing ? 0 : 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetAt(DWORD iProp, PROPERTYKEY* pkey) override {
        if (pkey == nullptr) {
            return E_POINTER;
        }
        // The key is cleared before the fault check, so no failure path leaves stale contents in
        // it.
        std::memset(pkey, 0, sizeof(*pkey));
        if (HRESULT hr = sim().enter("IPropertyStore::GetAt", endpoint_->id); FAILED(hr)) {
            return hr;
        }
        if (iProp != 0 || endpoint_->nameProperty == sa::NameProperty::Missing) {
            return E_INVALIDARG;
        }
        *pkey = PKEY_Device_FriendlyName;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT* pv) override {
        if (pv == nullptr) {
            return E_POINTER;
        }
        // The variant starts empty, so each early return, whether a fault or an unknown key, hands
        // back VT_EMPTY with nothing to free.
        PropVariantInit(pv);
        if (HRESULT hr = sim().enter("IPropertyStore::GetValue", endpoint_->id); FAILED(hr)) {
            return hr;
        }
        if (!IsEqualPropertyKey(key, PKEY_Device_FriendlyName)) {
            return S_OK;  // a property the endpoint does not have reads as VT_EMPTY
        }
        switch (endpoint_->nameProperty) {
            case sa::NameProperty::String:
                // vt is set only after the allocation succeeds, so E_OUTOFMEMORY leaves an empty
                // variant that PropVariantClear accepts.
                pv->pwszVal = coTaskString(endpoint_->friendlyName);
                if (pv->pwszVal == nullptr) {
                    return E_OUTOFMEMORY;
                }
                pv->vt = VT_LPWSTR;
                break;
            case sa::NameProperty::NotAString:
                // NotAString yields a VT_UI4 value in place of the string name.
                pv->vt = VT_UI4;
                pv->ulVal = 14;
                break;
            // Missing leaves VT_EMPTY even though the friendly-name key was asked for.
            case sa::NameProperty::Missing:
                break;
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetValue(REFPROPERTYKEY, REFPROPVARIANT) override {
        return kStgAccessDenied;  // opened for reading only
    }
    HRESULT STDMETHODCALLTYPE Commit() override { return kStgAccessDenied; }

  private:
    static Simulation& sim() { return Simulation::instance(); }
    std::shared_ptr<EndpointState> endpoint_;
};

// One stream on an endpoint. Its StreamState is registered in the endpoint's list for the client's
// whole life, so signalLocked and invalidateLocked can reach it.
class SimAudioClient final : public ComObject<IAudioClient> {
  public:
    explicit SimAudioClient(std::shared_ptr<EndpointState> endpoint)
        : endpoint_(std::move(endpoint)) {
        // Registration and removal both happen under the simulation mutex, so the endpoint's list
        // never holds a pointer to a destroyed stream.
        std::lock_guard lock(sim().mutex);
        endpoint_->streams.push_back(&stream_);
    }
    ~SimAudioClient() override {
        std::lock_guard lock(sim().mutex);
        std::erase(endpoint_->streams, &stream_);
    }

    const std::shared_ptr<EndpointState>& endpoint() const { return endpoint_; }
    // Guarded by Simulation::mutex.
    StreamState& stream() { return stream_; }

    HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE shareMode, DWORD streamFlags,
                                         REFERENCE_TIME bufferDuration, REFERENCE_TIME periodicity,
                                         const WAVEFORMATEX* format, LPCGUID) override {
        if (HRESULT hr = sim().enter("IAudioClient::Initialize", endpoint_->id); FAILED(hr)) {
            return hr;
        }
        std::lock_guard lock(sim().mutex);
        // Invalidation is checked before the already-initialised state, so a lost device reports
        // AUDCLNT_E_DEVICE_INVALIDATED even on a second Initialize.
        if (stream_.invalidated) {
            return AUDCLNT_E_DEVICE_INVALIDATED;
        }
        if (stream_.initialized) {
            return AUDCLNT_E_ALREADY_INITIALIZED;
        }
        // Exclusive mode gets its own code before the general argument check. Only shared mode
        // with zero periodicity and a non-negative duration gets past these checks.
        if (shareMode == AUDCLNT_SHAREMODE_EXCLUSIVE) {
            return AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED;
        }
        if (shareMode != AUDCLNT_SHAREMODE_SHARED || periodicity != 0 || bufferDuration < 0) {
            return E_INVALIDARG;
        }
        if (format == nullptr) {
            return E_POINTER;
        }
        // Only the endpoint's own mix format is accepted. IsFormatSupported and GetMixFormat tell
        // callers what that format is.
        if (!sameFormat(format, endpoint_->mixFormat)) {
            return AUDCLNT_E_UNSUPPORTED_FORMAT;
        }
        // Durations under one device period are raised to it. Frames are duration × rate / 10^7,
        // so at 48000 Hz a request of 0 gives 100000 × 48000 / 10000000 = 480 frames, and 200000
        // gives 960.
        const REFERENCE_TIME duration =
            bufferDuration < kDevicePeriod ? kDevicePeriod : bufferDuration;
        stream_.bufferFrames = static_cast<UINT32>(
            duration * static_cast<REFERENCE_TIME>(endpoint_->format().nSamplesPerSec) / 10000000);
        // Start and SetEventHandle later check these flags for AUDCLNT_STREAMFLAGS_EVENTCALLBACK.
        stream_.streamFlags = streamFlags;
        stream_.initialized = true;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetBufferSize(UINT32* frames) override {
        return readStream("IAudioClient::GetBufferSize", frames,
                          [this] { return stream_.bufferFrames; });
    }
    HRESULT STDMETHODCALLTYPE GetStreamLatency(REFERENCE_TIME* latency) override {
        // The latency is always one device period, whatever the buffer size.
        return readStream("IAudioClient::GetStreamLatency", latency, [] { return kDevicePeriod; });
    }
    HRESULT STDMETHODCALLTYPE GetCurrentPadding(UINT32* frames) override {
        // Padding sums the frames of every packet queued on the endpoint, a queue shared by all
        // clients on it. Packets of 480 and 160 frames give 640.
        return readStream("IAudioClient::GetCurrentPadding", frames, [this] {
            UINT32 total = 0;
            for (const Packet& p : endpoint_->packets) {
                total += p.frames;
            }
            return total;
        });
    }
    HRESULT STDMETHODCALLTYPE IsFormatSupported(AUDCLNT_SHAREMODE shareMode,
                                                const WAVEFORMATEX* format,
                                                WAVEFORMATEX** closest) override {
        // closest is cleared first, so every failure path leaves it null.
        if (closest != nullptr) {
            *closest = nullptr;
        }
        if (HRESULT hr = sim().enter("IAudioClient::IsFormatSupported", endpoint_->id);
            FAILED(hr)) {
            return hr;
        }
        if (format == nullptr) {
            return E_POINTER;
        }
        // The format pointer is checked before the share mode, and closest only after. Any
        // non-shared mode is reported as an unsupported format, not as an invalid argument.
        if (shareMode != AUDCLNT_SHAREMODE_SHARED) {
            return AUDCLNT_E_UNSUPPORTED_FORMAT;
        }
        if (closest == nullptr) {
            return E_POINTER;
        }
        // An exact match returns S_OK with closest left null. Anything else returns S_FALSE with a
        // copy of the mix format, which the caller must free.
        if (sameFormat(format, endpoint_->mixFormat)) {
            return S_OK;
        }
        *closest = coTaskFormat(endpoint_->mixFormat);
        return *closest == nullptr ? E_OUTOFMEMORY : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX** format) override {
        if (format == nullptr) {
            return E_POINTER;
        }
        *format = nullptr;
        if (HRESULT hr = sim().enter("IAudioClient::GetMixFormat", endpoint_->id); FAILED(hr)) {
            return hr;
        }
        {
            std::lock_guard lock(sim().mutex);
            if (stream_.invalidated) {
                return AUDCLNT_E_DEVICE_INVALIDATED;
            }
        }
        *format = coTaskFormat(endpoint_->mixFormat);
        return *format == nullptr ? E_OUTOFMEMORY : S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDevicePeriod(REFERENCE_TIME* defaultPeriod,
                                              REFERENCE_TIME* minimumPeriod) override {
        // Either pointer may be null, but not both.
        if (defaultPeriod == nullptr && minimumPeriod == nullptr) {
            return E_POINTER;
        }
        if (HRESULT hr = sim().enter("IAudioClient::GetDevicePeriod", endpoint_->id); FAILED(hr)) {
            return hr;
        }
        if (defaultPeriod != nullptr) {
            *defaultPeriod = kDevicePeriod;
        }
        if (minimumPeriod != nullptr) {
            *minimumPeriod = kMinimumPeriod;
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Start() override {
        if (HRESULT hr = sim().enter("IAudioClient::Start", endpoint_->id); FAILED(hr)) {
            return hr;
        }
        std::lock_guard lock(sim().mutex);
        if (HRESULT hr = usable(); FAILED(hr)) {
            return hr;
        }
        if (stream_.started) {
            return AUDCLNT_E_NOT_STOPPED;
        }
        // An event-driven stream cannot start until SetEventHandle has given it an event.
        if ((stream_.streamFlags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) != 0 &&
            stream_.event == nullptr) {
            return AUDCLNT_E_EVENTHANDLE_NOT_SET;
        }
        stream_.started = true;
        // Packets already queued set the event at once, so a consumer waiting on it sees data that
        // arrived before Start.
        if (!endpoint_->packets.empty() && stream_.event != nullptr) {
            SetEvent(stream_.event);
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Stop() override {
        // The fault is taken before the lock, but it is returned only after the stream is marked
        // stopped.
        const HRESULT injected = sim().enter("IAudioClient::Stop", endpoint_->id);
        std::lock_guard lock(sim().mutex);
        // Stopped even when the call reports a failure: the caller closes its
        // event next, and a stopped stream is never signalled.
        const bool wasStarted = stream_.started;
        stream_.started = false;
        if (FAILED(injected)) {
            return injected;
        }
        if (HRESULT hr = usable(); FAILED(hr)) {
            return hr;
        }
        // Stopping a stream that was not running succeeds with S_FALSE.
        return wasStarted ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Reset() override {
        if (HRESULT hr = sim().enter("IAudioClient::Reset", endpoint_->id); FAILED(hr)) {
            return hr;
        }
        std::lock_guard lock(sim().mutex);
        if (HRESULT hr = usable(); FAILED(hr)) {
            return hr;
        }
        // Reset needs a stopped stream. It drops every packet queued on the endpoint, which
        // empties the queue for all clients on that endpoint.
        if (stream_.started) {
            return AUDCLNT_E_NOT_STOPPED;
        }
        endpoint_->packets.clear();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetEventHandle(HANDLE eventHandle) override {
        if (HRESULT hr = sim().enter("IAudioClient::SetEventHandle", endpoint_->id); FAILED(hr)) {
            return hr;
        }
        std::lock_guard lock(sim().mutex);
        if (HRESULT hr = usable(); FAILED(hr)) {
            return hr;
        }
        // Only a stream initialised with the event-callback flag accepts an event. The handle is
        // stored as given and never closed by the client.
        if ((stream_.streamFlags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) == 0) {
            return AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED;
        }
        if (eventHandle == nullptr || eventHandle == INVALID_HANDLE_VALUE) {
            return E_INVALIDARG;
        }
        stream_.event = eventHandle;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetService(REFIID riid, void** ppv) override;

  private:
    static Simulation& sim() { return Simulation::instance(); }

    // A reading of an initialised stream, as the real client gives it: a null
    // `out` is E_POINTER, and on any failure `out` is zeroed. `value` runs
    // under Simulation::mutex.
    template <typename T, typename Value>
    HRESULT readStream(const char* operation, T* out, Value value) {
        // The order is: null check, zero the output, fault, then usability under the lock. A fault
        // or an unusable stream therefore still leaves 0 in out.
        if (out == nullptr) {
            return E_POINTER;
        }
        *out = 0;
        if (HRESULT hr = sim().enter(operation, endpoint_->id); FAILED(hr)) {
            return hr;
        }
        std::lock_guard lock(sim().mutex);
        if (HRESULT hr = usable(); FAILED(hr)) {
            return hr;
        }
        *out = value();
        return S_OK;
    }

    // Under Simulation::mutex.
    HRESULT usable() const {
        if (stream_.invalidated) {
            return AUDCLNT_E_DEVICE_INVALIDATED;
        }
        if (!stream_.initialized) {
            return AUDCLNT_E_NOT_INITIALIZED;
        }
        return S_OK;
    }

    std::shared_ptr<EndpointState> endpoint_;
    // The stream lives inside the client. The endpoint holds only a raw pointer to it, which the
    // destructor removes.
    StreamState stream_;
};

// Hands out the endpoint's queued packets one at a time. GetBuffer takes the front packet;
// ReleaseBuffer then either consumes it or puts it back at the front.
class SimCaptureClient final : public ComObject<IAudioCaptureClient> {
  public:
    // Holds a reference to its audio client for as long as it lives.
    explicit SimCaptureClient(SimAudioClient* client) : client_(client) { client_->AddRef(); }
    // The reference taken in the constructor keeps the audio client, and so its stream and
    // endpoint, alive for this object's whole life.
    ~SimCaptureClient() override { client_->Release(); }

    HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** data, UINT32* frames, DWORD* flags,
                                        UINT64* devicePosition, UINT64* qpcPosition) override {
        if (data == nullptr || frames == nullptr || flags == nullptr) {
            return E_POINTER;
        }
        *data = nullptr;
        *frames = 0;
        *flags = 0;
        if (HRESULT hr = sim().enter("IAudioCaptureClient::GetBuffer", id()); FAILED(hr)) {
            return hr;
        }
        std::lock_guard lock(sim().mutex);
        if (client_->stream().invalidated) {
            return AUDCLNT_E_DEVICE_INVALIDATED;
        }
        // Only one packet may be held at a time, so a second GetBuffer before ReleaseBuffer is out
        // of order.
        if (held_) {
            return AUDCLNT_E_OUT_OF_ORDER;
        }
        EndpointState& endpoint = *client_->endpoint();
        // An empty queue is a success code, returned with null data and zero frames.
        if (endpoint.packets.empty()) {
            return AUDCLNT_S_BUFFER_EMPTY;
        }
        held_ = std::move(endpoint.packets.front());
        endpoint.packets.pop_front();
        // A packet queued without data is given silence of frames × nBlockAlign zero bytes, so 480
        // frames of 8-byte blocks give 3840 bytes.
        if (held_->data.empty()) {
            held_->data.assign(
                static_cast<std::size_t>(held_->frames) * endpoint.format().nBlockAlign, 0);
        }
        *data = held_->data.data();
        *frames = held_->frames;
        *flags = held_->flags;
        // devicePosition counts the frames this capture client has fully released, not counting
        // the packet now held.
        if (devicePosition != nullptr) {
            *devicePosition = position_;
        }
        if (qpcPosition != nullptr) {
            *qpcPosition = qpcNow();
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 framesRead) override {
        if (HRESULT hr = sim().enter("IAudioCaptureClient::ReleaseBuffer", id()); FAILED(hr)) {
            return hr;
        }
        std::lock_guard lock(sim().mutex);
        // Invalidation discards the held packet, so that packet is lost rather than put back.
        if (client_->stream().invalidated) {
            held_.reset();
            return AUDCLNT_E_DEVICE_INVALIDATED;
        }
        if (!held_) {
            return AUDCLNT_E_OUT_OF_ORDER;
        }
        // Only 0 or the whole packet is allowed. A partial read, such as 100 of 480 frames, fails
        // with the packet still held.
        if (framesRead == 0) {
            // Nothing consumed: the same packet comes back next time.
            client_->endpoint()->packets.push_front(std::move(*held_));
        } else if (framesRead == held_->frames) {
            // The position advances only when a whole packet is consumed.
            position_ += framesRead;
        } else {
            return AUDCLNT_E_INVALID_SIZE;
        }
        held_.reset();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetNextPacketSize(UINT32* framesInNextPacket) override {
        if (framesInNextPacket == nullptr) {
            return E_POINTER;
        }
        *framesInNextPacket = 0;
        if (HRESULT hr = sim().enter("IAudioCaptureClient::GetNextPacketSize", id()); FAILED(hr)) {
            return hr;
        }
        std::lock_guard lock(sim().mutex);
        if (client_->stream().invalidated) {
            return AUDCLNT_E_DEVICE_INVALIDATED;
        }
        // Peeks at the front packet without taking it; 0 means the queue is empty. Other clients
        // on the same endpoint draw from the same queue.
        const auto& packets = client_->endpoint()->packets;
        *framesInNextPacket = packets.empty() ? 0 : packets.front().frames;
        return S_OK;
    }

  private:
    static Simulation& sim() { return Simulation::instance(); }
    const std::wstring& id() const { return client_->endpoint()->id; }

    SimAudioClient* client_;
    std::optional<Packet> held_;  // guarded by Simulation::mutex
    UINT64 position_ = 0;         // guarded by Simulation::mutex
};

// The stream must be initialised and valid before any service is handed out. The capture client is
// the only service, and only on a capture endpoint.
HRESULT STDMETHODCALLTYPE SimAudioClient::GetService(REFIID riid, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    if (HRESULT hr = sim().enter("IAudioClient::GetService", endpoint_->id); FAILED(hr)) {
        return hr;
    }
    {
        std::lock_guard lock(sim().mutex);
        if (HRESULT hr = usable(); FAILED(hr)) {
            return hr;
        }
    }
    // The interface is checked before the flow, so a render endpoint asked for another interface
    // gets E_NOINTERFACE.
    if (riid != __uuidof(IAudioCaptureClient)) {
        return E_NOINTERFACE;
    }
    if (endpoint_->flow != eCapture) {
        return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
    }
    *ppv = static_cast<IAudioCaptureClient*>(new SimCaptureClient(this));
    return S_OK;
}

// An endpoint seen as an IMMDevice. Several devices can share one EndpointState, so changes made
// through the simulation show through all of them.
class SimDevice final : public ComObject<IMMDevice> {
  public:
    explicit SimDevice(std::shared_ptr<EndpointState> endpoint) : endpoint_(std::move(endpoint)) {}

    HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD clsCtx, PROPVARIANT*,
                                       void** ppInterface) override {
        if (ppInterface == nullptr) {
            return E_POINTER;
        }
        *ppInterface = nullptr;
        if (HRESULT hr = sim().enter("IMMDevice::Activate", endpoint_->id); FAILED(hr)) {
            return hr;
        }
        // The interface and context are checked before the endpoint's state, so a wrong request
        // fails the same way on a lost endpoint.
        if (iid != __uuidof(IAudioClient)) {
            return E_NOINTERFACE;
        }
        if ((clsCtx & CLSCTX_INPROC_SERVER) == 0) {
            return REGDB_E_CLASSNOTREG;
        }
        {
            std::lock_guard lock(sim().mutex);
            // Only a present, active endpoint can be activated; a removed or inactive one reads as
            // invalidated.
            if (!endpoint_->present || endpoint_->state != DEVICE_STATE_ACTIVE) {
                return AUDCLNT_E_DEVICE_INVALIDATED;
            }
        }
        *ppInterface = static_cast<IAudioClient*>(new SimAudioClient(endpoint_));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD stgmAccess,
                                                IPropertyStore** properties) override {
        if (properties == nullptr) {
            return E_POINTER;
        }
        *properties = nullptr;
        if (HRESULT hr = sim().enter("IMMDevice::OpenPropertyStore", endpoint_->id); FAILED(hr)) {
            return hr;
        }
        if ((stgmAccess & (STGM_WRITE | STGM_READWRITE)) != 0) {
            return kAccessDenied;  // writing endpoint properties needs an administrator
        }
        *properties = new SimPropertyStore(endpoint_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetId(LPWSTR* id) override {
        if (id == nullptr) {
            return E_POINTER;
        }
        *id = nullptr;
        if (HRESULT hr = sim().enter("IMMDevice::GetId", endpoint_->id); FAILED(hr)) {
            return hr;
        }
        *id = coTaskString(endpoint_->id);
        return *id == nullptr ? E_OUTOFMEMORY : S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetState(DWORD* state) override {
        if (state == nullptr) {
            return E_POINTER;
        }
        *state = 0;
        if (HRESULT hr = sim().enter("IMMDevice::GetState", endpoint_->id); FAILED(hr)) {
            return hr;
        }
        // A removed endpoint reports DEVICE_STATE_NOTPRESENT, whatever its stored state.
        std::lock_guard lock(sim().mutex);
        *state = endpoint_->present ? endpoint_->state : DEVICE_STATE_NOTPRESENT;
        return S_OK;
    }

  private:
    static Simulation& sim() { return Simulation::instance(); }
    std::shared_ptr<EndpointState> endpoint_;
};

// The endpoint list is fixed when the collection is made, so later additions and removals do not
// change it. Each endpoint's state is still shared.
class SimCollection final : public ComObject<IMMDeviceCollection> {
  public:
    explicit SimCollection(std::vector<std::shared_ptr<EndpointState>> items)
        : items_(std::move(items)) {}

    HRESULT STDMETHODCALLTYPE GetCount(UINT* count) override {
        if (count == nullptr) {
            return E_POINTER;
        }
        *count = 0;
        if (HRESULT hr = sim().enter("IMMDeviceCollection::GetCount"); FAILED(hr)) {
            return hr;
        }
        *count = static_cast<UINT>(items_.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Item(UINT index, IMMDevice** device) override {
        if (device == nullptr) {
            return E_POINTER;
        }
        *device = nullptr;
        // The id is looked up before the fault check, so a fault aimed at one endpoint can hit
        // this call; an out-of-range index passes an empty id.
        const std::wstring id = index < items_.size() ? items_[index]->id : std::wstring();
        if (HRESULT hr = sim().enter("IMMDeviceCollection::Item", id); FAILED(hr)) {
            return hr;
        }
        if (index >= items_.size()) {
            return E_INVALIDARG;
        }
        *device = new SimDevice(items_[index]);
        return S_OK;
    }

  private:
    static Simulation& sim() { return Simulation::instance(); }
    std::vector<std::shared_ptr<EndpointState>> items_;
};

class SimEnumerator final : public ComObject<IMMDeviceEnumerator> {
  public:
    HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow dataFlow, DWORD stateMask,
                                                 IMMDeviceCollection** devices) override {
        if (devices == nullptr) {
            return E_POINTER;
        }
        *devices = nullptr;
        if (HRESULT hr = sim().enter("IMMDeviceEnumerator::EnumAudioEndpoints"); FAILED(hr)) {
            return hr;
        }
        // eAll is accepted here. Any stateMask bit outside DEVICE_STATEMASK_ALL is refused.
        if (dataFlow < eRender || dataFlow > eAll || (stateMask & ~DEVICE_STATEMASK_ALL) != 0) {
            return E_INVALIDARG;
        }
        std::vector<std::shared_ptr<EndpointState>> items;
        {
            std::lock_guard lock(sim().mutex);
            for (const auto& e : sim().endpoints) {
                // An endpoint is listed when its flow matches and its state shares a bit with the
                // mask, so a mask of DEVICE_STATE_ACTIVE skips every other state.
                if ((dataFlow == eAll || e->flow == dataFlow) && (e->state & stateMask) != 0) {
                    items.push_back(e);
                }
            }
        }
        *devices = new SimCollection(std::move(items));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow dataFlow, ERole role,
                                                      IMMDevice** endpoint) override {
        if (endpoint == nullptr) {
            return E_POINTER;
        }
        *endpoint = nullptr;
        if (HRESULT hr = sim().enter("IMMDeviceEnumerator::GetDefaultAudioEndpoint"); FAILED(hr)) {
            return hr;
        }
        // Unlike EnumAudioEndpoints, eAll is refused here. The role only has to be in range; it
        // never picks a different endpoint.
        if ((dataFlow != eRender && dataFlow != eCapture) || role < eConsole ||
            role >= ERole_enum_count) {
            return E_INVALIDARG;
        }
        std::shared_ptr<EndpointState> found;
        {
            std::lock_guard lock(sim().mutex);
            // defaults is indexed by the flow value, giving eRender and eCapture one default id
            // each, shared by all roles. An empty id means there is no default.
            const std::wstring& id = sim().defaults[dataFlow];
            found = id.empty() ? nullptr : sim().findLocked(id);
            if (found && found->state != DEVICE_STATE_ACTIVE) {
                found.reset();  // only an active endpoint can be the default
            }
        }
        if (!found) {
            return kNotFound;
        }
        *endpoint = new SimDevice(std::move(found));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR id, IMMDevice** device) override {
        if (device == nullptr || id == nullptr) {
            return E_POINTER;
        }
        *device = nullptr;
        // The id is copied before the fault check, so faults aimed at that endpoint apply to this
        // call.
        const std::wstring wanted(id);
        if (HRESULT hr = sim().enter("IMMDeviceEnumerator::GetDevice", wanted); FAILED(hr)) {
            return hr;
        }
        std::shared_ptr<EndpointState> found;
        {
            std::lock_guard lock(sim().mutex);
            // Any endpoint in the table is found whatever its state, unlike the default lookup.
            found = sim().findLocked(wanted);
        }
        if (!found) {
            return kNotFound;
        }
        *device = new SimDevice(std::move(found));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    RegisterEndpointNotificationCallback(IMMNotificationClient* client) override {
        if (HRESULT hr = sim().enter("IMMDeviceEnumerator::RegisterEndpointNotificationCallback");
            FAILED(hr)) {
            return hr;
        }
        // The simulation keeps the registered client and holds one reference to it for its
        // notification thread.
        return sim().registerClient(client);
    }
    HRESULT STDMETHODCALLTYPE
    UnregisterEndpointNotificationCallback(IMMNotificationClient* client) override {
        if (HRESULT hr = sim().enter("IMMDeviceEnumerator::UnregisterEndpointNotificationCallback");
            FAILED(hr)) {
            return hr;
        }
        return sim().unregisterClient(client);
    }

  private:
    static Simulation& sim() { return Simulation::instance(); }
};

}  // namespace

// The caller owns the single starting reference and frees the enumerator with Release.
IMMDeviceEnumerator* createEnumerator() {
    return new SimEnumerator;
}

}  // namespace tavrel::platform::detail::audio
