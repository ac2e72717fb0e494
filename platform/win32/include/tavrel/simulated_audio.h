// Control of the simulated Core Audio endpoints that stand behind
// IMMDeviceEnumerator, IMMDevice, IPropertyStore, IAudioClient and
// IAudioCaptureClient on Linux. For tests and for the substitute host.
//
// With nothing configured there are no endpoints. Every function here is
// thread-safe. None of them may be called from inside an endpoint
// notification callback except the notify* functions (they only queue).
//
// Typical use:
//
//   namespace sa = tavrel::platform::testing::audio;
//   sa::addEndpoint({.id = L"mic-1", .friendlyName = L"Desk Mic",
//                    .mixFormat = sa::waveFormat(WAVE_FORMAT_PCM, 1, 48000, 16)});
//   sa::setDefaultEndpoint(L"mic-1");
//   ... create the capture, start it ...
//   sa::queuePacket(L"mic-1", bytes, 480);   // signals the stream's event
//   sa::invalidateEndpoint(L"mic-1");        // GetBuffer now fails
//   sa::reset();                             // back to no endpoints
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <audioclient.h>
#include <mmdeviceapi.h>

namespace tavrel::platform::testing::audio {

// ---------------------------------------------------------------------------
// Mix formats, as the raw bytes GetMixFormat hands out.

// A plain WAVEFORMATEX (cbSize 0), e.g. WAVE_FORMAT_PCM or WAVE_FORMAT_IEEE_FLOAT;
// block align and byte rate follow from channels and bits.
std::vector<BYTE> waveFormat(WORD formatTag, WORD channels, DWORD sampleRate, WORD bitsPerSample);
// A WAVEFORMATEXTENSIBLE (cbSize 22). `validBits` 0 means the container width.
// The channel mask is the usual speaker layout for 1 to 8 channels.
std::vector<BYTE> extensibleFormat(const GUID& subFormat, WORD channels, DWORD sampleRate,
                                   WORD containerBits, WORD validBits = 0);
// The shared-mode mix format Windows typically reports: extensible 32-bit float.
std::vector<BYTE> floatMixFormat(DWORD sampleRate = 48000, WORD channels = 2);

// ---------------------------------------------------------------------------
// Endpoints

// How the endpoint's PKEY_Device_FriendlyName reads.
enum class NameProperty {
    String,     // VT_LPWSTR holding friendlyName
    Missing,    // VT_EMPTY (the property is not set)
    NotAString  // VT_UI4
};

struct Endpoint {
    std::wstring id = {};  // non-empty, unique
    std::wstring friendlyName = {};
    NameProperty nameProperty = NameProperty::String;
    // WAVEFORMATEX bytes (18 + cbSize of them); empty means floatMixFormat().
    std::vector<BYTE> mixFormat = {};
    DWORD state = DEVICE_STATE_ACTIVE;
    EDataFlow flow = eCapture;  // eRender or eCapture
};

// Adds the endpoint after the existing ones (collections list them in this
// order) and fires OnDeviceAdded. False, changing nothing, for an empty or
// duplicate id, a flow other than eRender/eCapture, or a mix format shorter
// than 18 + cbSize bytes.
bool addEndpoint(const Endpoint& endpoint);
// Removes the endpoint: it is no longer listed or found by GetDevice,
// existing streams on it are invalidated (AUDCLNT_E_DEVICE_INVALIDATED),
// the default is cleared if it was this one, and OnDeviceRemoved fires.
bool removeEndpoint(const std::wstring& id);
// Sets the endpoint's DEVICE_STATE_* and fires OnDeviceStateChanged. Leaving
// DEVICE_STATE_ACTIVE invalidates existing streams; activation of a new
// audio client then fails with AUDCLNT_E_DEVICE_INVALIDATED until the
// endpoint is active again.
bool setEndpointState(const std::wstring& id, DWORD state);
// Makes the endpoint the default of its flow for every role (an empty id
// clears the capture default) and fires OnDefaultDeviceChanged per role.
bool setDefaultEndpoint(const std::wstring& id);
// Back to nothing configured: stops file pumps, removes every endpoint and
// default without notifications (live streams are invalidated), clears
// faults, hooks and call counts, and waits for pending notifications.
void reset();

// ---------------------------------------------------------------------------
// Captured packets

// Queues one packet on the endpoint: `frames` frames of raw bytes in its mix
// format (data.size() == frames * nBlockAlign; a packet flagged
// AUDCLNT_BUFFERFLAGS_SILENT may have empty data and then reads as zeros).
// With `signal`, the event of every running stream on the endpoint is set.
// Packets stay queued until a capture client reads them.
bool queuePacket(const std::wstring& id, std::vector<BYTE> data, UINT32 frames, DWORD flags = 0,
                 bool signal = true);
// Interleaved float samples encoded into the endpoint's mix format (PCM
// samples rounded and clipped) and queued as one packet.
bool queueSamples(const std::wstring& id, const std::vector<float>& interleaved, DWORD flags = 0,
                  bool signal = true);
// Sets the event of every running stream on the endpoint.
bool signalEndpoint(const std::wstring& id);
// Packets queued and not yet read.
std::size_t pendingPackets(const std::wstring& id);
// True while a started, valid stream exists on the endpoint.
bool isStreaming(const std::wstring& id);
// Every existing audio client and capture client of the endpoint fails with
// AUDCLNT_E_DEVICE_INVALIDATED from now on; running streams get one last
// signal so a waiting capture thread looks again. New clients work as long
// as the endpoint is active.
bool invalidateEndpoint(const std::wstring& id);
// What pulling the plug does: DEVICE_STATE_UNPLUGGED, streams invalidated,
// OnDeviceStateChanged fired.
bool unplugEndpoint(const std::wstring& id);

// ---------------------------------------------------------------------------
// Real-time source: a sound file read with libsndfile

struct SoundFileInfo {
    DWORD sampleRate = 0;
    WORD channels = 0;
    std::size_t frames = 0;
};
std::optional<SoundFileInfo> soundFileInfo(const std::filesystem::path& file);

struct FilePumpOptions {
    bool loop = false;              // start over at the end of the file
    double unplugAfterSeconds = 0;  // > 0: unplugEndpoint after this long
};

// Reads the whole file, converts it to the endpoint's mix format (linear
// resampling to its rate; channels averaged, then copied to every output
// channel unless the counts match) and from then on delivers one 10 ms
// packet (rate / 100 frames) per 10 ms of the steady clock while a stream on
// the endpoint runs; packets are dropped while none does, and at most one
// second is kept queued (the oldest dropped, the next one flagged
// AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY). Ends at the end of the file
// (unless looping), when stopped, or when the endpoint is removed.
// False when the endpoint is unknown, a pump already runs on it, or the file
// cannot be read.
bool startFilePump(const std::wstring& id, const std::filesystem::path& file,
                   FilePumpOptions options = {});
void stopFilePump(const std::wstring& id);
bool filePumpRunning(const std::wstring& id);

// ---------------------------------------------------------------------------
// Faults, hooks and call counts
//
// Method names are "Interface::Method" ("IAudioClient::Initialize",
// "IAudioCaptureClient::GetBuffer", "IMMDevice::Activate",
// "IPropertyStore::GetValue", "IMMDeviceEnumerator::GetDevice", ...) for
// every method of the simulated interfaces, plus "CoInitializeEx" and
// "CoCreateInstance". A failing call returns the HRESULT, leaves its outputs
// null or zero and changes nothing, except that a failing
// IAudioClient::Stop still stops the stream (its caller closes the event
// next).

// After `skip` matching calls, the next `count` calls of `method` fail with
// `hr`. With `endpointId`, only calls on that endpoint's objects match
// (GetDevice matches by the id asked for, IMMDeviceCollection::Item by the
// item's id). Replaces an earlier fault of the same method and endpoint.
// False for an unknown method name.
bool failNext(std::string_view method, HRESULT hr, int count = 1, int skip = 0,
              const std::wstring& endpointId = {});
// Runs `hook` at the start of every call of `method` (before any fault),
// on the calling thread, with no lock held. An empty hook removes it.
bool setCallHook(std::string_view method, std::function<void()> hook);
// Removes every fault and hook.
void clearFaults();
int callCount(std::string_view method);
void resetCallCounts();

// ---------------------------------------------------------------------------
// Endpoint notifications
//
// Delivered in order, to every registered IMMNotificationClient in
// registration order, on the simulation's own notification thread (which
// exists only while there is something to deliver). Fired while no client
// is registered, they are dropped.

void notifyDeviceStateChanged(const std::wstring& id, DWORD newState);
void notifyDeviceAdded(const std::wstring& id);
void notifyDeviceRemoved(const std::wstring& id);
// An empty id is passed as a null pointer (no default any more).
void notifyDefaultDeviceChanged(EDataFlow flow, ERole role, const std::wstring& id);
// Returns once every notification fired so far has been delivered.
void waitForNotifications();
std::size_t registeredNotificationClients();

// ---------------------------------------------------------------------------
// COM bookkeeping

// Simulated COM objects (enumerators, collections, devices, property stores,
// audio and capture clients) currently alive in the process.
long liveComObjects();
// Successful CoInitializeEx calls of the calling thread not yet balanced.
int comInitDepth();
// Threads currently in the multithreaded apartment.
int mtaThreadCount();

}  // namespace tavrel::platform::testing::audio
