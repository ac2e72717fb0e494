/*
 * Captures one Windows capture endpoint. The constructor joins COM and registers for endpoint
 * notifications, and selectDevice or selectDeviceById fixes the endpoint. startCapture activates a
 * shared-mode, event-driven stream and runs captureLoop on a thread until stopCapture clears
 * capturing_ and joins it. That thread turns each packet into mono floats, appends them to a
 * buffer kept to the newest sampleRate_ samples, and hands them to the installed callback.
 * deviceLost_, set by the notification thread or by the stream on invalidation, ends the loop and
 * blocks starts until a new selection.
 */
#include "audio/wasapi_audio_capture.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <functiondiscoverykeys_devpkey.h>

#include "audio/device_notification_client.h"
#include "audio/sample_conversion.h"
#include "common/logger.h"

namespace tavrel::audio {

using common::logError;
using common::logInfo;
using common::logWarn;

namespace {

// Shared-mode stream buffer: one second, in 100-ns units.
constexpr REFERENCE_TIME kBufferDuration = 10000000;
// How long the capture thread sleeps on its event before it looks at the
// stop and lost flags again.
constexpr DWORD kWaitMilliseconds = 100;

// The friendly name for the log: each code unit keeps its low seven bits.
std::string narrowForLog(const std::wstring& name) {
    std::string out;
    out.reserve(name.size());
    for (const wchar_t c : name) {
        // Masking with 0x7F keeps ASCII characters as they are, but any other code unit becomes a
        // different character: U+00E9 (0xE9) becomes 0x69, an 'i'.
        out.push_back(static_cast<char>(static_cast<std::uint32_t>(c) & 0x7Fu));
    }
    return out;
}

}  // namespace

WASAPIAudioCapture::WASAPIAudioCapture() {
    // An already-joined apartment (S_FALSE) also counts as success and is balanced by the
    // destructor's CoUninitialize; a failure leaves comInitialized_ false and no enumerator.
    const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    comInitialized_ = SUCCEEDED(init);
    if (!comInitialized_) {
        return;
    }
    const HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                        __uuidof(IMMDeviceEnumerator), enumerator_.putVoid());
    // A null enumerator with a success code is treated as a failure too; every later method checks
    // enumerator_ before using it.
    if (FAILED(hr) || !enumerator_) {
        enumerator_.reset();
        logError("Failed to create device enumerator: ", hr);
        return;
    }
    // The lambda captures this, which stays valid because the destructor unregisters the client
    // before the object goes; notificationClient_ keeps the client's initial reference.
    notificationClient_ =
        new DeviceNotificationClient([this](const std::wstring& id) { onDeviceRemoved(id); });
    // Without the registration the capture still works; only losses go unnoticed
    // until the stream reports them.
    enumerator_->RegisterEndpointNotificationCallback(notificationClient_);
}

WASAPIAudioCapture::~WASAPIAudioCapture() {
    // Runs first so the capture thread is joined and the stream stopped before anything it uses is
    // released.
    stopCapture();
    if (enumerator_ && notificationClient_ != nullptr) {
        // Returns once a notification running on the system's thread is done,
        // so onDeviceRemoved never runs on a destroyed object.
        enumerator_->UnregisterEndpointNotificationCallback(notificationClient_);
        notificationClient_->Release();
        notificationClient_ = nullptr;
    }
    // Every COM reference goes before the apartment is left: releasing
    // objects after the last CoUninitialize of the process may call into an
    // unloaded component.
    captureClient_.reset();
    audioClient_.reset();
    device_.reset();
    enumerator_.reset();
    if (comInitialized_) {
        CoUninitialize();
    }
}

std::vector<AudioDeviceInfo> WASAPIAudioCapture::enumerateDevices() {
    std::vector<AudioDeviceInfo> devices;
    if (!enumerator_) {
        return devices;
    }
    ComPtr<IMMDeviceCollection> collection;
    if (FAILED(enumerator_->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE, collection.put())) ||
        !collection) {
        return devices;
    }
    UINT count = 0;
    // A failed count is treated as an empty collection.
    if (FAILED(collection->GetCount(&count))) {
        count = 0;
    }

    // The default endpoint's identifier is read once for comparison with each listed one; if it
    // cannot be read, no entry is marked default.
    std::wstring defaultId;
    ComPtr<IMMDevice> defaultDevice;
    if (SUCCEEDED(enumerator_->GetDefaultAudioEndpoint(eCapture, eConsole, defaultDevice.put())) &&
        defaultDevice) {
        LPWSTR id = nullptr;
        if (SUCCEEDED(defaultDevice->GetId(&id)) && id != nullptr) {
            defaultId = id;
        }
        // The COM-allocated string is freed whether or not GetId succeeded; CoTaskMemFree does
        // nothing on null.
        CoTaskMemFree(id);
    }

    for (UINT i = 0; i < count; ++i) {
        ComPtr<IMMDevice> device;
        // An endpoint that cannot be fetched is skipped, so the result can hold fewer than count
        // entries.
        if (FAILED(collection->Item(i, device.put())) || !device) {
            continue;
        }
        AudioDeviceInfo info = getDeviceInfo(device.get());
        info.isDefault = !defaultId.empty() && info.id == defaultId;
        devices.push_back(std::move(info));
    }
    return devices;
}

// Each part is read on its own: a failure leaves that field at its default (an empty id or name,
// zero format fields) while the others are still filled.
AudioDeviceInfo WASAPIAudioCapture::getDeviceInfo(IMMDevice* device) {
    AudioDeviceInfo info;
    if (device == nullptr) {
        return info;
    }
    LPWSTR id = nullptr;
    if (SUCCEEDED(device->GetId(&id)) && id != nullptr) {
        info.id = id;
    }
    CoTaskMemFree(id);

    ComPtr<IPropertyStore> store;
    if (SUCCEEDED(device->OpenPropertyStore(STGM_READ, store.put())) && store) {
        PROPVARIANT value;
        PropVariantInit(&value);
        if (SUCCEEDED(store->GetValue(PKEY_Device_FriendlyName, &value))) {
            if (value.vt == VT_LPWSTR && value.pwszVal != nullptr) {
                info.name = value.pwszVal;
            }
            // Frees the string the store allocated; it is only needed when GetValue succeeded,
            // since value was initialized empty.
            PropVariantClear(&value);
        }
    }

    // A client is activated only to read the mix format; it is never initialized and is released
    // when the method returns.
    ComPtr<IAudioClient> client;
    if (SUCCEEDED(
            device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client.putVoid())) &&
        client) {
        WAVEFORMATEX* format = nullptr;
        if (SUCCEEDED(client->GetMixFormat(&format)) && format != nullptr) {
            info.sampleRate = format->nSamplesPerSec;
            info.channels = format->nChannels;
            info.bitsPerSample = format->wBitsPerSample;
        }
        CoTaskMemFree(format);
    }
    return info;
}

bool WASAPIAudioCapture::selectDevice(const std::wstring& namePattern) {
    const std::vector<AudioDeviceInfo> devices = enumerateDevices();
    for (const AudioDeviceInfo& device : devices) {
        // find with an empty pattern returns 0, so the first listed endpoint matches. Only the
        // first match is tried: if selecting it fails, later matches are not.
        if (device.name.find(namePattern) != std::wstring::npos) {
            return selectDeviceById(device.id);
        }
    }
    logWarn("No device found matching pattern");
    return false;
}

bool WASAPIAudioCapture::selectDeviceById(const std::wstring& deviceId) {
    if (!enumerator_) {
        return false;
    }
    // The running stream belongs to the old endpoint, so it is stopped first. If the lookup below
    // fails, the capture stays stopped and device_ keeps the previous endpoint.
    stopCapture();
    ComPtr<IMMDevice> device;
    const HRESULT hr = enumerator_->GetDevice(deviceId.c_str(), device.put());
    if (FAILED(hr) || !device) {
        logError("Failed to get device: ", hr);
        return false;
    }
    AudioDeviceInfo info = getDeviceInfo(device.get());
    device_ = std::move(device);
    std::string nameForLog = narrowForLog(info.name);
    {
        // One step for the notification thread: it sees either the old
        // selection with its lost flag or the new one with a clear flag.
        std::lock_guard lock(currentDeviceMutex_);
        currentDevice_ = std::move(info);
        deviceLost_ = false;
    }
    logInfo("Selected audio device: ", nameForLog);
    return true;
}

AudioDeviceInfo WASAPIAudioCapture::getCurrentDevice() const {
    std::lock_guard lock(currentDeviceMutex_);
    return currentDevice_;
}

void WASAPIAudioCapture::onDeviceRemoved(const std::wstring& deviceId) {
    {
        std::lock_guard lock(currentDeviceMutex_);
        // Only the selected endpoint's identifier sets the flag. An empty reported identifier is
        // ignored even when the current one is also empty. The capture loop notices the flag
        // within kWaitMilliseconds.
        if (deviceId.empty() || deviceId != currentDevice_.id) {
            return;
        }
        deviceLost_ = true;
    }
    logWarn("Audio device disconnected");
}

// Does not call Stop and leaves capturing_ and the thread alone; a caller whose client has already
// started stops it first.
void WASAPIAudioCapture::releaseStream() {
    if (captureEvent_ != nullptr) {
        CloseHandle(captureEvent_);
        captureEvent_ = nullptr;
    }
    captureClient_.reset();
    audioClient_.reset();
}

bool WASAPIAudioCapture::startCapture() {
    // Already capturing counts as success even if the endpoint has been lost since; isCapturing
    // tells the two apart.
    if (capturing_) {
        return true;
    }
    if (!device_) {
        logError("No device selected");
        return false;
    }
    if (deviceLost_) {
        logError("Device has been disconnected");
        return false;
    }
    HRESULT hr =
        device_->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, audioClient_.putVoid());
    if (FAILED(hr) || !audioClient_) {
        audioClient_.reset();
        logError("Failed to activate audio client: ", hr);
        return false;
    }

    WAVEFORMATEX* format = nullptr;
    hr = audioClient_->GetMixFormat(&format);
    if (FAILED(hr) || format == nullptr) {
        CoTaskMemFree(format);
        logError("Failed to get mix format: ", hr);
        releaseStream();
        return false;
    }
    // Taken before the layout check, so the log reports rate and channels even for an unsupported
    // format; sampleRate_ and channels_ keep these values after a failed start.
    takeMixFormat(format);
    // Copied out of the packed structure for the log's stream operators.
    const WORD bits = format->wBitsPerSample;
    logInfo("Audio format: ", static_cast<unsigned long>(sampleRate_), " Hz, ",
            static_cast<unsigned>(deviceChannels_), " channels, ", static_cast<unsigned>(bits),
            " bits");
    if (sampleFormat_ == SampleFormat::Unsupported) {
        logError("Unsupported audio format");
        CoTaskMemFree(format);
        releaseStream();
        return false;
    }

    // The stream is initialized with the mix format itself, so packets arrive in exactly the
    // layout sampleFormat_ describes. The buffer is one second (10,000,000 units of 100 ns).
    hr = audioClient_->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK,
                                  kBufferDuration, 0, format, nullptr);
    CoTaskMemFree(format);
    if (FAILED(hr)) {
        logError("Failed to initialize audio client: ", hr);
        releaseStream();
        return false;
    }

    // Auto-reset event (FALSE): each wait that returns signalled clears it, and one wake lets
    // processAvailablePackets drain every pending packet.
    captureEvent_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (captureEvent_ == nullptr) {
        logError("Failed to create capture event");
        releaseStream();
        return false;
    }
    hr = audioClient_->SetEventHandle(captureEvent_);
    if (FAILED(hr)) {
        logError("Failed to set event handle: ", hr);
        releaseStream();
        return false;
    }
    hr = audioClient_->GetService(__uuidof(IAudioCaptureClient), captureClient_.putVoid());
    if (FAILED(hr) || !captureClient_) {
        logError("Failed to get capture client: ", hr);
        releaseStream();
        return false;
    }
    hr = audioClient_->Start();
    if (FAILED(hr)) {
        logError("Failed to start audio client: ", hr);
        releaseStream();
        return false;
    }

    // A loss reported by the notification thread while the stream was being
    // set up is not forgotten: the endpoint is gone, so the start fails.
    if (deviceLost_) {
        audioClient_->Stop();
        releaseStream();
        logError("Device has been disconnected");
        return false;
    }
    // Set before the thread starts so captureLoop's first check sees true; if the thread cannot be
    // created, it is cleared again and the stream undone.
    capturing_ = true;
    try {
        captureThread_ = std::thread(&WASAPIAudioCapture::captureLoop, this);
    } catch (...) {
        capturing_ = false;
        audioClient_->Stop();
        releaseStream();
        logError("Failed to start capture thread");
        return false;
    }
    logInfo("Audio capture started (output: mono float32)");
    return true;
}

void WASAPIAudioCapture::stopCapture() {
    // A capture whose loop ended because the endpoint was lost still has capturing_ set, so this
    // call still joins its thread and frees the stream.
    if (!capturing_) {
        return;
    }
    // Cleared before the event is signalled, so the woken thread sees false and leaves its loop at
    // once rather than after its timeout.
    capturing_ = false;
    if (captureEvent_ != nullptr) {
        SetEvent(captureEvent_);
    }
    // Joined before the clients are stopped and released, because the thread may still be inside
    // processAvailablePackets using captureClient_. device_ is kept, so a later start reuses the
    // selection.
    if (captureThread_.joinable()) {
        captureThread_.join();
    }
    if (audioClient_) {
        audioClient_->Stop();
    }
    if (captureEvent_ != nullptr) {
        CloseHandle(captureEvent_);
        captureEvent_ = nullptr;
    }
    captureClient_.reset();
    audioClient_.reset();
    logInfo("Audio capture stopped");
}

bool WASAPIAudioCapture::isCapturing() const {
    return capturing_ && !deviceLost_;
}

bool WASAPIAudioCapture::getAudioData(std::vector<float>& out) {
    std::lock_guard lock(bufferMutex_);
    if (buffer_.empty()) {
        return false;
    }
    // The whole buffer is handed over, replacing what out held; clear() then gives the moved-from
    // vector a defined empty state for the next appends.
    out = std::move(buffer_);
    buffer_.clear();
    return true;
}

void WASAPIAudioCapture::setAudioCallback(AudioCallback callback) {
    // Waits while the capture thread is inside the callback, since it holds callbackMutex_ for the
    // call; after this returns, the old callback is not called again.
    std::lock_guard lock(callbackMutex_);
    audioCallback_ = std::move(callback);
}

std::uint32_t WASAPIAudioCapture::getSampleRate() const {
    return sampleRate_;
}

std::uint16_t WASAPIAudioCapture::getChannels() const {
    return channels_;
}

void WASAPIAudioCapture::captureLoop() {
    // The capture thread joins the multithreaded apartment itself and leaves it only if joining
    // succeeded.
    const bool com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    // The 100 ms timeout bounds how late a flag is noticed when it is set without the event being
    // signalled, as a loss from the notification thread is.
    while (capturing_ && !deviceLost_) {
        const DWORD wait = WaitForSingleObject(captureEvent_, kWaitMilliseconds);
        if (wait == WAIT_OBJECT_0) {
            // Checked again after waking, because stopCapture signals the event only after
            // clearing capturing_.
            if (capturing_ && !deviceLost_) {
                processAvailablePackets();
            }
        } else if (wait == WAIT_FAILED) {
            // A failed wait returns at once; without this pause the loop
            // would spin a core until the capture is stopped.
            Sleep(kWaitMilliseconds);
        }
    }
    if (com) {
        CoUninitialize();
    }
}

void WASAPIAudioCapture::processAvailablePackets() {
    for (;;) {
        UINT32 pending = 0;
        // Packets are drained one after another until none is pending, so a single event signal
        // can deliver several.
        HRESULT hr = captureClient_->GetNextPacketSize(&pending);
        if (FAILED(hr) || pending == 0) {
            // An invalidated endpoint may already say so here; the stream is
            // dead then just as when GetBuffer reports it.
            if (hr == AUDCLNT_E_DEVICE_INVALIDATED) {
                deviceLost_ = true;
                logWarn("Audio device invalidated during capture");
            }
            return;
        }

        BYTE* data = nullptr;
        UINT32 frames = 0;
        DWORD flags = 0;
        hr = captureClient_->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
        if (FAILED(hr)) {
            if (hr == AUDCLNT_E_DEVICE_INVALIDATED) {
                deviceLost_ = true;
                logWarn("Audio device invalidated during capture");
            }
            return;
        }
        if (frames == 0) {
            // Nothing after all (AUDCLNT_S_BUFFER_EMPTY): wait for the next signal.
            captureClient_->ReleaseBuffer(0);
            return;
        }

        // A silent packet, or one without data, stays all zeros, so the buffer and the callback
        // still receive frames samples for it.
        std::vector<float> mono(frames, 0.0f);
        if ((flags & AUDCLNT_BUFFERFLAGS_SILENT) == 0 && data != nullptr) {
            convertToMono(data, frames, mono);
        }

        {
            std::lock_guard lock(bufferMutex_);
            buffer_.insert(buffer_.end(), mono.begin(), mono.end());
            // Keeps the newest sampleRate_ samples (one second). At 48000 Hz, a buffer of 47800
            // plus a 480-frame packet holds 48280, so the oldest 280 are erased.
            if (buffer_.size() > sampleRate_) {
                buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(
                                                                     buffer_.size() - sampleRate_));
            }
        }
        {
            // Runs with callbackMutex_ held and before ReleaseBuffer, so a slow callback delays
            // giving the packet back to the stream.
            std::lock_guard lock(callbackMutex_);
            if (audioCallback_) {
                // The capture thread must survive whatever the callback does.
                try {
                    audioCallback_(mono.data(), mono.size());
                } catch (...) {
                }
            }
        }
        // The whole packet is returned; data must not be read after this.
        captureClient_->ReleaseBuffer(frames);
    }
}

void WASAPIAudioCapture::takeMixFormat(const WAVEFORMATEX* format) {
    sampleRate_ = format->nSamplesPerSec;
    deviceChannels_ = format->nChannels;
    // Always 1 because the output is down-mixed; deviceChannels_ keeps the interleave width the
    // converters step by.
    channels_ = 1;
    sampleFormat_ = classifySampleFormat(format);
}

void WASAPIAudioCapture::convertToMono(const BYTE* data, UINT32 frameCount,
                                       std::vector<float>& out) const {
    // The packet bytes are read as the layout classified at start. Unsupported only fills zeros
    // here; startCapture refuses that layout, so a running stream never has it.
    switch (sampleFormat_) {
        case SampleFormat::Float32:
            convertFloat32ToMono(reinterpret_cast<const float*>(data), frameCount, out);
            return;
        case SampleFormat::Int16:
            convertInt16ToMono(reinterpret_cast<const std::int16_t*>(data), frameCount, out);
            return;
        case SampleFormat::Int24:
            convertInt24ToMono(data, frameCount, out);
            return;
        case SampleFormat::Int32:
            convertInt32ToMono(reinterpret_cast<const std::int32_t*>(data), frameCount, out);
            return;
        case SampleFormat::Unsupported:
            break;
    }
    std::fill(out.begin(), out.begin() + frameCount, 0.0f);
}

void WASAPIAudioCapture::convertFloat32ToMono(const float* data, UINT32 frameCount,
                                              std::vector<float>& out) const {
    downmixToMono<1>(data, frameCount, deviceChannels_, out, [](const float* s) { return *s; });
}

void WASAPIAudioCapture::convertInt16ToMono(const std::int16_t* data, UINT32 frameCount,
                                            std::vector<float>& out) const {
    downmixToMono<1>(data, frameCount, deviceChannels_, out,
                     [](const std::int16_t* s) { return int16ToFloat(*s); });
}

void WASAPIAudioCapture::convertInt24ToMono(const BYTE* data, UINT32 frameCount,
                                            std::vector<float>& out) const {
    // 24-bit samples are three bytes each, so the pointer stays a byte pointer and each sample
    // starts three elements further on.
    downmixToMono<3>(data, frameCount, deviceChannels_, out,
                     [](const BYTE* s) { return int24ToFloat(s); });
}

void WASAPIAudioCapture::convertInt32ToMono(const std::int32_t* data, UINT32 frameCount,
                                            std::vector<float>& out) const {
    downmixToMono<1>(data, frameCount, deviceChannels_, out,
                     [](const std::int32_t* s) { return int32ToFloat(*s); });
}

std::unique_ptr<IAudioCapture> createWASAPICapture() {
    return std::make_unique<WASAPIAudioCapture>();
}

}  // namespace tavrel::audio
