// The COM and Core Audio stand-in on its own: apartments, reference
// counting, the simulated endpoints, streams, faults, notifications and the
// file pump.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sndfile.h>
#include <windows.h>
#include <audioclient.h>
#include <functiondiscoverykeys_devpkey.h>
#include <ksmedia.h>
#include <mmdeviceapi.h>

#include "audio/com_ptr.h"
#include "tavrel/platform_testing.h"
#include "tavrel/simulated_audio.h"
#include "tests/support/test_env.h"
#include "tests/support/wait.h"

namespace sa = tavrel::platform::testing::audio;
using tavrel::audio::ComPtr;
using namespace std::chrono_literals;

namespace {

constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80070490u);

using tavrel::testing::waitFor;

// Reads the endpoint id through GetId and copies it into a std::wstring before freeing the
// CoTaskMem buffer. A null id, as left by a failed GetId, gives an empty string instead of a
// crash. EXPECT is used instead of ASSERT so the helper can still return a value.
std::wstring deviceId(IMMDevice* device) {
    LPWSTR id = nullptr;
    EXPECT_EQ(device->GetId(&id), S_OK);
    std::wstring out = id != nullptr ? id : L"";
    CoTaskMemFree(id);
    return out;
}

std::vector<std::wstring> listIds(IMMDeviceEnumerator* e, EDataFlow flow, DWORD mask) {
    ComPtr<IMMDeviceCollection> collection;
    EXPECT_EQ(e->EnumAudioEndpoints(flow, mask, collection.put()), S_OK);
    UINT count = 0;
    EXPECT_EQ(collection->GetCount(&count), S_OK);
    std::vector<std::wstring> ids;
    for (UINT i = 0; i < count; ++i) {
        ComPtr<IMMDevice> d;
        EXPECT_EQ(collection->Item(i, d.put()), S_OK);
        ids.push_back(deviceId(d.get()));
    }
    return ids;
}

// Records every notification with the thread it arrived on.
class RecordingClient final : public IMMNotificationClient {
  public:
    // Hands out the same IMMNotificationClient pointer for both IUnknown and
    // IMMNotificationClient, adding a reference on success. Any other interface gets a null
    // out-pointer and E_NOINTERFACE, as COM requires.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (riid == __uuidof(IUnknown) || riid == __uuidof(IMMNotificationClient)) {
            *ppv = static_cast<IMMNotificationClient*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The count starts at 1 for the test's own ownership. That lets the tests check that
    // registering raises it to 2 and unregistering drops it back to 1.
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    // Only decrements and never deletes, because the object lives on the test's stack.
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }  // owned by the test
    // The state is logged as a decimal number, so setting DEVICE_STATE_DISABLED shows up as "state
    // mic 2" and DEVICE_STATE_UNPLUGGED as "state mic 8" in the expectations.
    HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR id, DWORD state) override {
        record(L"state " + std::wstring(id) + L" " + std::to_wstring(state));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR id) override {
        record(L"added " + std::wstring(id));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR id) override {
        // The hook runs before the event is logged. A test that blocks inside it therefore sees
        // "removed" recorded only after the hook returns.
        if (onRemoved) {
            onRemoved();
        }
        record(L"removed " + std::wstring(id));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role,
                                                     LPCWSTR id) override {
        // Flow and role are logged as numbers, e.g. eCapture with eConsole gives "default 1 0". A
        // null id is logged as "(null)", which is how a notification sent with an empty id
        // arrives.
        record(L"default " + std::to_wstring(flow) + L" " + std::to_wstring(role) + L" " +
               (id ? std::wstring(id) : L"(null)"));
        return S_OK;
    }
    // Property changes are accepted but not logged, so they never appear in events().
    HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override {
        return S_OK;
    }

    std::vector<std::wstring> events() {
        std::lock_guard lock(mutex);
        return log;
    }

    // Atomic because AddRef and Release can run on the notification thread as well as on the test
    // thread.
    std::atomic<ULONG> refs{1};
    // Optional hook run at the start of OnDeviceRemoved, used to hold a callback open.
    std::function<void()> onRemoved;
    std::mutex mutex;
    std::vector<std::wstring> log;
    // Kept parallel to log: entry i is the thread that delivered log[i].
    std::vector<std::thread::id> threads;

  private:
    // Appends the event and the current thread id under one lock, so log and threads never differ
    // in length.
    void record(std::wstring e) {
        std::lock_guard lock(mutex);
        log.push_back(std::move(e));
        threads.push_back(std::this_thread::get_id());
    }
};

class CoreAudioStandIn : public ::testing::Test {
  protected:
    void SetUp() override {
        sa::reset();
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                                   IID_IMMDeviceEnumerator, enumerator_.putVoid()),
                  S_OK);
    }
    // Order matters here. The enumerator is released first so that liveComObjects can reach 0, and
    // the apartment checks run only after CoUninitialize has balanced SetUp's CoInitializeEx.
    void TearDown() override {
        enumerator_.reset();
        sa::reset();
        tavrel::platform::testing::clearFaults();
        EXPECT_EQ(sa::liveComObjects(), 0);
        CoUninitialize();
        EXPECT_EQ(sa::comInitDepth(), 0);
        EXPECT_EQ(sa::mtaThreadCount(), 0);
    }

    // An active capture endpoint with a started, event-driven stream.
    struct Stream {
        // Declaration order is irrelevant, because the destructor releases the members explicitly:
        // it stops the stream, drops the capture client, then the audio client, and closes the
        // event last.
        ComPtr<IAudioClient> client;
        ComPtr<IAudioCaptureClient> capture;
        HANDLE event = nullptr;
        ~Stream() {
            // An ASSERT failure in openStream can leave members unset, so each step checks first.
            if (client) {
                client->Stop();
            }
            capture.reset();
            client.reset();
            if (event != nullptr) {
                CloseHandle(event);
            }
        }
    };
    // Follows the usual WASAPI order: GetDevice, Activate, GetMixFormat, Initialize,
    // SetEventHandle, GetService, Start. The buffer duration 10000000 is in 100 ns units, i.e. 1
    // s, which at 48000 Hz yields 48000 frames. The device ComPtr is local, so the device object
    // is released when this returns. ASSERT failures return only from this helper.
    void openStream(const std::wstring& id, Stream& s) {
        ComPtr<IMMDevice> device;
        ASSERT_EQ(enumerator_->GetDevice(id.c_str(), device.put()), S_OK);
        ASSERT_EQ(device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, s.client.putVoid()),
                  S_OK);
        WAVEFORMATEX* format = nullptr;
        ASSERT_EQ(s.client->GetMixFormat(&format), S_OK);
        const HRESULT init =
            s.client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK,
                                 10000000, 0, format, nullptr);
        // Freed before the result is checked, so a failing ASSERT on the next line does not leak
        // the format.
        CoTaskMemFree(format);
        ASSERT_EQ(init, S_OK);
        // Auto-reset (bManualReset FALSE): each successful zero-timeout WaitForSingleObject
        // consumes the signal. Tests rely on this to see exactly when a new signal arrives.
        s.event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        ASSERT_EQ(s.client->SetEventHandle(s.event), S_OK);
        ASSERT_EQ(s.client->GetService(__uuidof(IAudioCaptureClient), s.capture.putVoid()), S_OK);
        ASSERT_EQ(s.client->Start(), S_OK);
    }

    tavrel::testing::TempEnv env_;
    ComPtr<IMMDeviceEnumerator> enumerator_;
};

// Runs on a fresh thread without the fixture, so the apartment state starts empty. Repeating the
// same kind returns S_FALSE and deepens the count to 2. Asking for the other kind fails without
// changing the depth. mtaThreadCount counts threads, not calls, so it stays 1 until the depth
// returns to 0.
TEST(ComApartments, InitialisationIsCountedPerThreadAndKindsDoNotMix) {
    std::thread([] {
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
        EXPECT_EQ(sa::comInitDepth(), 2);
        EXPECT_EQ(sa::mtaThreadCount(), 1);
        std::thread([] {
            // Another thread has its own apartment state.
            EXPECT_EQ(sa::comInitDepth(), 0);
            // The inner thread may choose a single-threaded apartment even though its parent is
            // multithreaded. The MTA thread count stays 1 because only the outer thread is in the
            // MTA.
            EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
            EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
            EXPECT_EQ(sa::mtaThreadCount(), 1);
            CoUninitialize();
        }).join();
        CoUninitialize();
        // Depth went from 2 to 1, so the thread is still in the MTA.
        EXPECT_EQ(sa::mtaThreadCount(), 1);
        CoUninitialize();
        EXPECT_EQ(sa::mtaThreadCount(), 0);
        CoUninitialize();  // unbalanced: ignored
        EXPECT_EQ(sa::comInitDepth(), 0);
        // The reserved first argument must be null; the test passes 1 to check that it is
        // rejected.
        EXPECT_EQ(CoInitializeEx(reinterpret_cast<LPVOID>(1), COINIT_MULTITHREADED), E_INVALIDARG);
    }).join();
}

TEST(ComApartments, InjectedFailuresChangeNothing) {
    sa::resetCallCounts();
    ASSERT_TRUE(sa::failNext("CoInitializeEx", RPC_E_CHANGED_MODE));
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
    EXPECT_EQ(sa::comInitDepth(), 0);
    // The generic fault injection of the other stand-ins works here too.
    tavrel::platform::testing::failNext("CoInitializeEx", 1, static_cast<DWORD>(E_OUTOFMEMORY));
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), E_OUTOFMEMORY);
    EXPECT_EQ(sa::comInitDepth(), 0);
    EXPECT_EQ(sa::callCount("CoInitializeEx"), 2);
    sa::reset();
}

TEST(ComApartments, CreationNeedsAnApartmentAndTheEnumeratorClass) {
    // Preset to a non-null value to prove that a failed creation writes null to the out-pointer.
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                               IID_IMMDeviceEnumerator, &p),
              CO_E_NOTINITIALIZED);
    EXPECT_EQ(p, nullptr);

    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    // An unknown class id gives REGDB_E_CLASSNOTREG. The right class with an unsupported interface
    // gives E_NOINTERFACE and nulls p again.
    EXPECT_EQ(CoCreateInstance(IID_IAudioClient, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator, &p),
              REGDB_E_CLASSNOTREG);
    EXPECT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IAudioClient, &p),
              E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    // A thread outside any apartment uses the multithreaded one this thread keeps alive.
    std::thread([] {
        ComPtr<IMMDeviceEnumerator> e;
        EXPECT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                                   __uuidof(IMMDeviceEnumerator), e.putVoid()),
                  S_OK);
    }).join();
    EXPECT_EQ(sa::liveComObjects(), 0);
    CoUninitialize();
}

TEST(ComApartments, PropVariantClearFreesStringsAndRejectsUnknownTypes) {
    PROPVARIANT v;
    PropVariantInit(&v);
    v.vt = VT_LPWSTR;
    // Allocated with CoTaskMemAlloc because PropVariantClear frees VT_LPWSTR strings that way.
    v.pwszVal = static_cast<LPWSTR>(CoTaskMemAlloc(16));  // freed (LeakSanitizer checks)
    EXPECT_EQ(PropVariantClear(&v), S_OK);
    EXPECT_EQ(v.vt, VT_EMPTY);
    EXPECT_EQ(v.pwszVal, nullptr);
    // An unknown variant type is rejected with DISP_E_BADVARTYPE, and the variant is left
    // untouched, including vt.
    v.vt = 0x7777;
    EXPECT_EQ(PropVariantClear(&v), DISP_E_BADVARTYPE);
    EXPECT_EQ(v.vt, 0x7777);
}

TEST_F(CoreAudioStandIn, ReferenceCountsAreRealAndEveryObjectIsFreed) {
    // The single live object is the fixture's enumerator.
    EXPECT_EQ(sa::liveComObjects(), 1);
    IUnknown* unknown = nullptr;
    ASSERT_EQ(enumerator_->QueryInterface(__uuidof(IUnknown), reinterpret_cast<void**>(&unknown)),
              S_OK);
    // QueryInterface returned the same object with its own reference, so the count is 2 (ComPtr
    // plus QI) and AddRef returns an exact 3. The returned counts are exact values, not
    // approximations.
    EXPECT_EQ(unknown->AddRef(), 3u);
    EXPECT_EQ(unknown->Release(), 2u);
    EXPECT_EQ(unknown->Release(), 1u);
    void* none = reinterpret_cast<void*>(1);
    // A failed QueryInterface clears the out-pointer, which was preset to 1.
    EXPECT_EQ(enumerator_->QueryInterface(__uuidof(IAudioClient), &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);

    ASSERT_TRUE(sa::addEndpoint({.id = L"mic", .friendlyName = L"Mic"}));
    {
        Stream s;
        openStream(L"mic", s);
        // enumerator, audio client, capture client (the device is gone again)
        EXPECT_EQ(sa::liveComObjects(), 3);
        // The capture client keeps its audio client alive.
        IAudioCaptureClient* capture = s.capture.get();
        // The extra reference keeps the capture client alive after both ComPtrs are dropped.
        // Because it holds its audio client, the count stays at 3 until this reference is
        // released, and then both go at once, leaving 1.
        capture->AddRef();
        s.client->Stop();
        s.client.reset();
        s.capture.reset();
        EXPECT_EQ(sa::liveComObjects(), 3);
        EXPECT_EQ(capture->Release(), 0u);
        EXPECT_EQ(sa::liveComObjects(), 1);
    }
    // Device plus property store plus enumerator make 3. Releasing both returns the count to 1.
    ComPtr<IMMDevice> device;
    ASSERT_EQ(enumerator_->GetDevice(L"mic", device.put()), S_OK);
    ComPtr<IPropertyStore> store;
    ASSERT_EQ(device->OpenPropertyStore(STGM_READ, store.put()), S_OK);
    EXPECT_EQ(sa::liveComObjects(), 3);
    device.reset();
    store.reset();
    EXPECT_EQ(sa::liveComObjects(), 1);
}

TEST_F(CoreAudioStandIn, EndpointsAreListedInOrderByFlowAndState) {
    // With no endpoints the list is empty, and both the default lookup and an unknown id return
    // kNotFound.
    EXPECT_TRUE(listIds(enumerator_.get(), eCapture, DEVICE_STATEMASK_ALL).empty());
    ComPtr<IMMDevice> device;
    EXPECT_EQ(enumerator_->GetDefaultAudioEndpoint(eCapture, eConsole, device.put()), kNotFound);
    EXPECT_EQ(enumerator_->GetDevice(L"nope", device.put()), kNotFound);

    // Endpoints default to active capture devices, as the lists below show. They are listed in
    // insertion order, not sorted, so "b" precedes "a".
    ASSERT_TRUE(sa::addEndpoint({.id = L"b", .friendlyName = L"B"}));
    ASSERT_TRUE(sa::addEndpoint({.id = L"a", .friendlyName = L"A"}));
    ASSERT_TRUE(sa::addEndpoint({.id = L"off", .state = DEVICE_STATE_DISABLED}));
    ASSERT_TRUE(sa::addEndpoint({.id = L"spk", .flow = eRender}));
    // addEndpoint rejects a duplicate id, an empty id and a two-byte mixFormat too short to hold a
    // format header. None of these is added.
    EXPECT_FALSE(sa::addEndpoint({.id = L"a"}));                       // duplicate
    EXPECT_FALSE(sa::addEndpoint({.id = L""}));                        // no id
    EXPECT_FALSE(sa::addEndpoint({.id = L"x", .mixFormat = {1, 2}}));  // truncated format

    using Ids = std::vector<std::wstring>;
    // The ACTIVE mask hides the disabled endpoint, STATEMASK_ALL includes it, and eAll adds the
    // render endpoint after the capture ones.
    EXPECT_EQ(listIds(enumerator_.get(), eCapture, DEVICE_STATE_ACTIVE), (Ids{L"b", L"a"}));
    EXPECT_EQ(listIds(enumerator_.get(), eCapture, DEVICE_STATEMASK_ALL),
              (Ids{L"b", L"a", L"off"}));
    EXPECT_EQ(listIds(enumerator_.get(), eAll, DEVICE_STATE_ACTIVE), (Ids{L"b", L"a", L"spk"}));

    // No role is named, yet the eMultimedia lookup succeeds. The notification test shows that one
    // call sets the default for all three roles.
    ASSERT_TRUE(sa::setDefaultEndpoint(L"a"));
    ASSERT_EQ(enumerator_->GetDefaultAudioEndpoint(eCapture, eMultimedia, device.put()), S_OK);
    EXPECT_EQ(deviceId(device.get()), L"a");
    // A default that is no longer active is not returned, even though it stays the configured
    // default.
    ASSERT_TRUE(sa::setEndpointState(L"a", DEVICE_STATE_DISABLED));
    EXPECT_EQ(enumerator_->GetDefaultAudioEndpoint(eCapture, eConsole, device.put()), kNotFound);
    // Removal drops the endpoint from both GetDevice and enumeration, and the survivors keep their
    // relative order.
    ASSERT_TRUE(sa::removeEndpoint(L"b"));
    EXPECT_EQ(enumerator_->GetDevice(L"b", device.put()), kNotFound);
    EXPECT_EQ(listIds(enumerator_.get(), eCapture, DEVICE_STATEMASK_ALL), (Ids{L"a", L"off"}));
}

TEST_F(CoreAudioStandIn, PropertyStoreReadsTheFriendlyNameAsConfigured) {
    // Each endpoint configures the friendly-name property differently. The table maps each id to
    // the variant type GetValue must return: a string, an absent value, or a number.
    ASSERT_TRUE(sa::addEndpoint({.id = L"s", .friendlyName = L"Caf\u00e9 Mic"}));
    ASSERT_TRUE(sa::addEndpoint({.id = L"m", .nameProperty = sa::NameProperty::Missing}));
    ASSERT_TRUE(sa::addEndpoint({.id = L"n", .nameProperty = sa::NameProperty::NotAString}));
    const struct {
        const wchar_t* id;
        VARTYPE vt;
    } cases[] = {{L"s", VT_LPWSTR}, {L"m", VT_EMPTY}, {L"n", VT_UI4}};
    for (const auto& c : cases) {
        ComPtr<IMMDevice> device;
        ASSERT_EQ(enumerator_->GetDevice(c.id, device.put()), S_OK);
        ComPtr<IPropertyStore> store;
        // Only read access is granted; a write-access open returns this specific HRESULT.
        EXPECT_EQ(device->OpenPropertyStore(STGM_READWRITE, store.put()),
                  static_cast<HRESULT>(0x80070005u));
        ASSERT_EQ(device->OpenPropertyStore(STGM_READ, store.put()), S_OK);
        PROPVARIANT v;
        PropVariantInit(&v);
        ASSERT_EQ(store->GetValue(PKEY_Device_FriendlyName, &v), S_OK);
        EXPECT_EQ(v.vt, c.vt);
        if (v.vt == VT_LPWSTR) {
            EXPECT_STREQ(v.pwszVal, L"Caf\u00e9 Mic");
        }
        EXPECT_EQ(PropVariantClear(&v), S_OK);
        // Same format id but a different pid, i.e. a key the store does not hold. GetValue still
        // succeeds and returns VT_EMPTY. v was cleared above, so reusing it is fine.
        PROPERTYKEY other = PKEY_Device_FriendlyName;
        other.pid = 2;
        ASSERT_EQ(store->GetValue(other, &v), S_OK);
        EXPECT_EQ(v.vt, VT_EMPTY);
    }
}

TEST_F(CoreAudioStandIn, AudioClientFollowsTheWasapiCallOrder) {
    ASSERT_TRUE(sa::addEndpoint(
        {.id = L"mic", .mixFormat = sa::waveFormat(WAVE_FORMAT_PCM, 1, 48000, 16)}));
    ComPtr<IMMDevice> device;
    ASSERT_EQ(enumerator_->GetDevice(L"mic", device.put()), S_OK);
    ComPtr<IAudioClient> client;
    ASSERT_EQ(device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client.putVoid()),
              S_OK);
    void* p = nullptr;
    // Before Initialize, both GetService and Start fail with AUDCLNT_E_NOT_INITIALIZED.
    EXPECT_EQ(client->GetService(__uuidof(IAudioCaptureClient), &p), AUDCLNT_E_NOT_INITIALIZED);
    EXPECT_EQ(client->Start(), AUDCLNT_E_NOT_INITIALIZED);

    const std::vector<BYTE> other = sa::waveFormat(WAVE_FORMAT_PCM, 2, 44100, 16);
    const auto* otherFormat = reinterpret_cast<const WAVEFORMATEX*>(other.data());
    // A 2-channel 44.1 kHz format differs from the endpoint's mono 48 kHz mix format and is
    // refused.
    EXPECT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK,
                                 10000000, 0, otherFormat, nullptr),
              AUDCLNT_E_UNSUPPORTED_FORMAT);
    WAVEFORMATEX* mix = nullptr;
    ASSERT_EQ(client->GetMixFormat(&mix), S_OK);
    EXPECT_EQ(mix->nSamplesPerSec, 48000u);
    // Exclusive mode is refused even with the exact mix format. Only shared mode can initialise.
    EXPECT_EQ(client->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, 0, 10000000, 0, mix, nullptr),
              AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED);
    ASSERT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK,
                                 10000000, 0, mix, nullptr),
              S_OK);
    // A second Initialize on an already initialised client fails, and the first initialisation
    // stays in effect.
    EXPECT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK,
                                 10000000, 0, mix, nullptr),
              AUDCLNT_E_ALREADY_INITIALIZED);
    CoTaskMemFree(mix);
    UINT32 frames = 0;
    ASSERT_EQ(client->GetBufferSize(&frames), S_OK);
    // 1 s requested at 48000 Hz gives 48000 frames.
    EXPECT_EQ(frames, 48000u);
    // The client was initialised with EVENTCALLBACK but no handle was set, so Start is refused.
    // Stop on a stream that never started returns S_FALSE.
    EXPECT_EQ(client->Start(), AUDCLNT_E_EVENTHANDLE_NOT_SET);
    EXPECT_EQ(client->Stop(), S_FALSE);
}

TEST_F(CoreAudioStandIn, PacketsAreDeliveredInOrderAndSignalRunningStreams) {
    ASSERT_TRUE(sa::addEndpoint(
        {.id = L"mic", .mixFormat = sa::waveFormat(WAVE_FORMAT_PCM, 2, 48000, 16)}));
    EXPECT_FALSE(sa::isStreaming(L"mic"));
    // The mix format is stereo 16-bit, i.e. 4 bytes per frame. queuePacket rejects a data size
    // that is not frames × 4, zero frames, and an unknown endpoint.
    EXPECT_FALSE(sa::queuePacket(L"mic", std::vector<BYTE>(3), 1));    // not frames * 4 bytes
    EXPECT_FALSE(sa::queuePacket(L"mic", {}, 0));                      // no frames
    EXPECT_FALSE(sa::queuePacket(L"ghost", std::vector<BYTE>(4), 1));  // no endpoint
    Stream s;
    openStream(L"mic", s);
    EXPECT_TRUE(sa::isStreaming(L"mic"));
    EXPECT_EQ(WaitForSingleObject(s.event, 0), WAIT_TIMEOUT);

    // Two frames with the fifth argument false: the packet is queued without signalling the event.
    // The following silent packet carries no data, uses the default, and does signal.
    ASSERT_TRUE(sa::queuePacket(L"mic", {1, 0, 2, 0, 3, 0, 4, 0}, 2, 0, false));
    EXPECT_EQ(WaitForSingleObject(s.event, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(sa::queuePacket(L"mic", {}, 3, AUDCLNT_BUFFERFLAGS_SILENT));
    EXPECT_EQ(WaitForSingleObject(s.event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(sa::pendingPackets(L"mic"), 2u);

    UINT32 next = 0;
    ASSERT_EQ(s.capture->GetNextPacketSize(&next), S_OK);
    // The next packet size is reported in frames (2), not bytes (8).
    EXPECT_EQ(next, 2u);
    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    UINT64 position = 99;
    ASSERT_EQ(s.capture->GetBuffer(&data, &frames, &flags, &position, nullptr), S_OK);
    EXPECT_EQ(frames, 2u);
    EXPECT_EQ(flags, 0u);
    // Position counts frames delivered before this packet: 0 here, and 2 for the following packet.
    // Byte 4 is the low byte of frame 1, i.e. 3.
    EXPECT_EQ(position, 0u);
    EXPECT_EQ(data[4], 3);
    // Only one packet may be held at a time; a second GetBuffer before ReleaseBuffer is out of
    // order.
    EXPECT_EQ(s.capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr),
              AUDCLNT_E_OUT_OF_ORDER);
    // The release must be either the whole packet (2) or nothing. 1 is an invalid size, and 0
    // leaves the packet at the head of the queue for the next GetBuffer.
    EXPECT_EQ(s.capture->ReleaseBuffer(1), AUDCLNT_E_INVALID_SIZE);
    ASSERT_EQ(s.capture->ReleaseBuffer(0), S_OK);  // read nothing: it comes back
    ASSERT_EQ(s.capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr), S_OK);
    EXPECT_EQ(frames, 2u);
    ASSERT_EQ(s.capture->ReleaseBuffer(2), S_OK);

    ASSERT_EQ(s.capture->GetBuffer(&data, &frames, &flags, &position, nullptr), S_OK);
    EXPECT_EQ(frames, 3u);
    EXPECT_EQ(flags, static_cast<DWORD>(AUDCLNT_BUFFERFLAGS_SILENT));
    EXPECT_EQ(position, 2u);
    ASSERT_NE(data, nullptr);  // a silent packet still has readable (zero) bytes
    // 3 frames × 4 bytes = 12 zero bytes, readable despite the packet having been queued without
    // data.
    EXPECT_EQ(std::vector<BYTE>(data, data + 12), std::vector<BYTE>(12, 0));
    ASSERT_EQ(s.capture->ReleaseBuffer(3), S_OK);
    // A second release with no packet held is out of order.
    EXPECT_EQ(s.capture->ReleaseBuffer(3), AUDCLNT_E_OUT_OF_ORDER);
    // With the queue empty, GetBuffer returns the success code AUDCLNT_S_BUFFER_EMPTY with 0
    // frames and a null pointer.
    EXPECT_EQ(s.capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr),
              AUDCLNT_S_BUFFER_EMPTY);
    EXPECT_EQ(frames, 0u);
    EXPECT_EQ(data, nullptr);

    // A stopped stream is not signalled.
    ASSERT_EQ(s.client->Stop(), S_OK);
    EXPECT_FALSE(sa::isStreaming(L"mic"));
    // The packet is still queued while stopped; only the signal is withheld.
    ASSERT_TRUE(sa::queuePacket(L"mic", std::vector<BYTE>(4), 1));
    EXPECT_EQ(WaitForSingleObject(s.event, 0), WAIT_TIMEOUT);
    // Starting again with packets pending signals at once.
    ASSERT_EQ(s.client->Start(), S_OK);
    EXPECT_EQ(WaitForSingleObject(s.event, 0), WAIT_OBJECT_0);
}

TEST_F(CoreAudioStandIn, SamplesAreEncodedInTheMixFormat) {
    ASSERT_TRUE(sa::addEndpoint(
        {.id = L"s24", .mixFormat = sa::extensibleFormat(KSDATAFORMAT_SUBTYPE_PCM, 1, 48000, 24)}));
    ASSERT_TRUE(sa::addEndpoint({.id = L"f", .mixFormat = sa::floatMixFormat(48000, 1)}));
    ASSERT_TRUE(sa::queueSamples(L"s24", {-1.0f, 0.5f, 1.0f}));
    ASSERT_TRUE(sa::queueSamples(L"f", {0.25f}));
    EXPECT_FALSE(sa::queueSamples(L"ghost", {0.0f}));

    for (const wchar_t* id : {L"s24", L"f"}) {
        Stream s;
        openStream(id, s);
        BYTE* data = nullptr;
        UINT32 frames = 0;
        DWORD flags = 0;
        ASSERT_EQ(s.capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr), S_OK);
        if (std::wstring(id) == L"s24") {
            ASSERT_EQ(frames, 3u);
            // 3 frames × 3 bytes = 9 bytes in the 24-bit layout.
            EXPECT_EQ(std::vector<BYTE>(data, data + 9),
                      (std::vector<BYTE>{0x00, 0x00, 0x80, 0x00, 0x00, 0x40, 0xFF, 0xFF, 0x7F}));
        } else {
            float v = 0;
            // Copied to avoid an unaligned float read. 0.25 is exactly representable, so equality
            // is safe.
            std::memcpy(&v, data, 4);
            EXPECT_EQ(v, 0.25f);
        }
        ASSERT_EQ(s.capture->ReleaseBuffer(frames), S_OK);
    }
}

TEST_F(CoreAudioStandIn, InvalidationFailsExistingStreamsAndInactiveEndpointsCannotActivate) {
    ASSERT_TRUE(sa::addEndpoint({.id = L"mic"}));
    Stream s;
    openStream(L"mic", s);
    // One unsignalled 8-byte packet (stereo 16-bit default) is queued before invalidation.
    ASSERT_TRUE(sa::queuePacket(L"mic", std::vector<BYTE>(8), 1, 0, false));
    ASSERT_TRUE(sa::invalidateEndpoint(L"mic"));
    // Invalidation signals once so that a reader blocked on the event wakes and meets the error
    // instead of waiting forever.
    EXPECT_EQ(WaitForSingleObject(s.event, 0), WAIT_OBJECT_0);  // the last wake
    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    UINT32 next = 0;
    // The pending packet is not delivered; every capture call now returns
    // AUDCLNT_E_DEVICE_INVALIDATED.
    EXPECT_EQ(s.capture->GetNextPacketSize(&next), AUDCLNT_E_DEVICE_INVALIDATED);
    EXPECT_EQ(s.capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr),
              AUDCLNT_E_DEVICE_INVALIDATED);
    EXPECT_FALSE(sa::isStreaming(L"mic"));
    ASSERT_TRUE(sa::queuePacket(L"mic", std::vector<BYTE>(8), 1));
    EXPECT_EQ(WaitForSingleObject(s.event, 0), WAIT_TIMEOUT);  // dead streams are not signalled

    // A fresh stream on the still active endpoint works.
    {
        // Invalidation affects only existing streams, and the endpoint stays active. This stream
        // is destroyed before the unplug below.
        Stream again;
        openStream(L"mic", again);
        EXPECT_TRUE(sa::isStreaming(L"mic"));
    }
    // Unplugging changes the state but not the listing: GetDevice still finds the endpoint, while
    // Activate fails until the state is set active again.
    ASSERT_TRUE(sa::unplugEndpoint(L"mic"));
    ComPtr<IMMDevice> device;
    ASSERT_EQ(enumerator_->GetDevice(L"mic", device.put()), S_OK);
    ComPtr<IAudioClient> client;
    EXPECT_EQ(device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client.putVoid()),
              AUDCLNT_E_DEVICE_INVALIDATED);
    DWORD state = 0;
    ASSERT_EQ(device->GetState(&state), S_OK);
    EXPECT_EQ(state, static_cast<DWORD>(DEVICE_STATE_UNPLUGGED));
    ASSERT_TRUE(sa::setEndpointState(L"mic", DEVICE_STATE_ACTIVE));
    EXPECT_EQ(device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client.putVoid()),
              S_OK);
}

TEST_F(CoreAudioStandIn, FaultsHonourSkipCountAndEndpoint) {
    // Unknown method names are rejected by both failNext and setCallHook.
    EXPECT_FALSE(sa::failNext("IAudioClient::Frobnicate", E_FAIL));
    EXPECT_FALSE(sa::setCallHook("Nope", [] {}));
    ASSERT_TRUE(sa::addEndpoint({.id = L"a"}));
    ASSERT_TRUE(sa::addEndpoint({.id = L"b"}));
    // The sequence below shows the meaning of the trailing numbers: one call passes, the next two
    // fail, then calls pass again.
    ASSERT_TRUE(sa::failNext("IMMDevice::GetId", E_OUTOFMEMORY, 2, 1));
    // Fails once and only for calls concerning endpoint "b", which is index 1 given the insertion
    // order a, b.
    ASSERT_TRUE(sa::failNext("IMMDeviceCollection::Item", E_FAIL, 1, 0, L"b"));
    int hookCalls = 0;
    ASSERT_TRUE(sa::setCallHook("IMMDevice::GetId", [&] { ++hookCalls; }));

    ComPtr<IMMDeviceCollection> collection;
    ASSERT_EQ(enumerator_->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE, collection.put()),
              S_OK);
    ComPtr<IMMDevice> a;
    ComPtr<IMMDevice> b;
    // The failed call leaves b null, and the fault is spent, so the retry succeeds.
    EXPECT_EQ(collection->Item(1, b.put()), E_FAIL);  // only "b" is affected
    EXPECT_EQ(b.get(), nullptr);
    ASSERT_EQ(collection->Item(1, b.put()), S_OK);
    ASSERT_EQ(collection->Item(0, a.put()), S_OK);
    const HRESULT expected[] = {S_OK, E_OUTOFMEMORY, E_OUTOFMEMORY, S_OK};
    for (HRESULT want : expected) {
        // Preset to a non-null value to check that a failed GetId writes null. CoTaskMemFree then
        // frees a real id or does nothing for null.
        LPWSTR id = reinterpret_cast<LPWSTR>(1);
        EXPECT_EQ(a->GetId(&id), want);
        if (FAILED(want)) {
            EXPECT_EQ(id, nullptr);
        }
        CoTaskMemFree(id);
    }
    // The hook runs on every call, failed ones included: 4 GetId calls. Item was called 3 times:
    // twice at index 1 and once at index 0.
    EXPECT_EQ(hookCalls, 4);
    EXPECT_EQ(sa::callCount("IMMDevice::GetId"), 4);
    EXPECT_EQ(sa::callCount("IMMDeviceCollection::Item"), 3);
    sa::clearFaults();
}

TEST_F(CoreAudioStandIn, NotificationsArriveInOrderOnTheirOwnThread) {
    RecordingClient client;
    ASSERT_EQ(enumerator_->RegisterEndpointNotificationCallback(&client), S_OK);
    // The registration holds one reference on top of the test's, and a second registration of the
    // same client is refused, leaving one client.
    EXPECT_EQ(client.refs.load(), 2u);  // the registration holds a reference
    EXPECT_EQ(enumerator_->RegisterEndpointNotificationCallback(&client), E_INVALIDARG);
    EXPECT_EQ(sa::registeredNotificationClients(), 1u);

    ASSERT_TRUE(sa::addEndpoint({.id = L"mic"}));
    ASSERT_TRUE(sa::setDefaultEndpoint(L"mic"));
    ASSERT_TRUE(sa::setEndpointState(L"mic", DEVICE_STATE_DISABLED));
    ASSERT_TRUE(sa::removeEndpoint(L"mic"));
    // An empty id is delivered to the client as null.
    sa::notifyDefaultDeviceChanged(eCapture, eConsole, L"");
    // Blocks until queued notifications have been delivered, so events() is complete when read.
    sa::waitForNotifications();
    // Adding logs "added". setDefaultEndpoint sends one change per role (console, multimedia,
    // communications = 0, 1, 2). Disabling logs state 2 before the removal.
    const std::vector<std::wstring> want = {
        L"added mic",   L"default 1 0 mic", L"default 1 1 mic",   L"default 1 2 mic",
        L"state mic 2", L"removed mic",     L"default 1 0 (null)"};
    EXPECT_EQ(client.events(), want);
    // Every callback ran on a thread other than the test thread.
    for (const auto& id : client.threads) {
        EXPECT_NE(id, std::this_thread::get_id());
    }

    ASSERT_EQ(enumerator_->UnregisterEndpointNotificationCallback(&client), S_OK);
    EXPECT_EQ(client.refs.load(), 1u);
    // Once unregistered, a second unregister gives kNotFound, and later notifications no longer
    // reach the client.
    EXPECT_EQ(enumerator_->UnregisterEndpointNotificationCallback(&client), kNotFound);
    sa::notifyDeviceAdded(L"late");
    sa::waitForNotifications();
    EXPECT_EQ(client.events().size(), want.size());
}

TEST_F(CoreAudioStandIn, UnregisteringWaitsForARunningCallback) {
    RecordingClient client;
    std::mutex m;
    std::condition_variable cv;
    bool inside = false;
    bool release = false;
    client.onRemoved = [&] {
        std::unique_lock lock(m);
        inside = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
    };
    ASSERT_EQ(enumerator_->RegisterEndpointNotificationCallback(&client), S_OK);
    sa::notifyDeviceRemoved(L"x");
    {
        std::unique_lock lock(m);
        // Waits up to 5 s for the callback to be running before unregistering.
        ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return inside; }));
    }
    std::atomic<bool> unregistered{false};
    std::thread t([&] {
        EXPECT_EQ(enumerator_->UnregisterEndpointNotificationCallback(&client), S_OK);
        unregistered = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(unregistered.load());  // still inside the callback
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    t.join();
    EXPECT_TRUE(unregistered.load());
    // The callback finished after being released, so its single event was recorded.
    EXPECT_EQ(client.events(), std::vector<std::wstring>{L"removed x"});
}

class FilePump : public CoreAudioStandIn {
  protected:
    // A mono 16-bit file whose frame i holds the value i (in 16-bit units).
    std::filesystem::path writeRamp(int rate, int frames) {
        // Written into the test's temporary directory, so each test gets its own file.
        auto path = env_.root() / "ramp.wav";
        SF_INFO info{};
        info.samplerate = rate;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
        EXPECT_NE(f, nullptr);
        std::vector<short> samples(static_cast<std::size_t>(frames));
        // Values are cast to short, so frame counts up to 32767 keep frame i equal to i. The tests
        // use at most 8000.
        for (int i = 0; i < frames; ++i) {
            samples[static_cast<std::size_t>(i)] = static_cast<short>(i);
        }
        sf_writef_short(f, samples.data(), frames);
        sf_close(f);
        return path;
    }

    // Drains the stream until `total` frames have arrived; returns the
    // samples of channel 0 and the packet sizes.
    void drain(Stream& s, std::size_t total, std::vector<short>& samples,
               std::vector<UINT32>& sizes) {
        // Waits up to 100 ms per signal with a 10 s overall deadline. It can return early with
        // fewer samples, so callers check the size.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (samples.size() < total && std::chrono::steady_clock::now() < deadline) {
            if (WaitForSingleObject(s.event, 100) != WAIT_OBJECT_0) {
                continue;
            }
            BYTE* data = nullptr;
            UINT32 frames = 0;
            DWORD flags = 0;
            // Drains every packet available per signal. It stops on the first result that is not
            // S_OK, such as AUDCLNT_S_BUFFER_EMPTY. Whole packets are taken, so the total can
            // exceed the target.
            while (s.capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr) == S_OK) {
                sizes.push_back(frames);
                for (UINT32 i = 0; i < frames; ++i) {
                    short v = 0;
                    // Each stereo 16-bit frame is 4 bytes, and only the first 2 (the left channel)
                    // are kept.
                    std::memcpy(&v, data + static_cast<std::size_t>(i) * 4, 2);  // channel 0 of two
                    samples.push_back(v);
                }
                s.capture->ReleaseBuffer(frames);
            }
        }
    }
};

TEST_F(FilePump, DeliversTenMillisecondPacketsConvertedToTheMixFormat) {
    // 400 frames at 8000 Hz is 50 ms of audio.
    const auto file = writeRamp(8000, 400);  // 50 ms
    const auto info = sa::soundFileInfo(file);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->sampleRate, 8000u);
    EXPECT_EQ(info->channels, 1);
    EXPECT_EQ(info->frames, 400u);
    EXPECT_FALSE(sa::soundFileInfo(env_.root() / "missing.wav"));

    ASSERT_TRUE(
        sa::addEndpoint({.id = L"mic", .mixFormat = sa::waveFormat(WAVE_FORMAT_PCM, 2, 8000, 16)}));
    // startFilePump rejects an unknown endpoint, a missing file, and a second pump on an endpoint
    // that already has one.
    EXPECT_FALSE(sa::startFilePump(L"ghost", file));
    EXPECT_FALSE(sa::startFilePump(L"mic", env_.root() / "missing.wav"));
    Stream s;
    openStream(L"mic", s);
    ASSERT_TRUE(sa::startFilePump(L"mic", file));
    EXPECT_FALSE(sa::startFilePump(L"mic", file));  // one pump per endpoint
    std::vector<short> samples;
    std::vector<UINT32> sizes;
    drain(s, 400, samples, sizes);
    ASSERT_EQ(samples.size(), 400u);
    // Same rate, mono to stereo: channel 0 of every output frame equals the input frame, so frame
    // i holds i.
    for (std::size_t i = 0; i < samples.size(); ++i) {
        ASSERT_EQ(samples[i], static_cast<short>(i)) << i;
    }
    for (UINT32 size : sizes) {
        // 10 ms at 8000 Hz is 80 frames, so the 400 frames arrive as 5 packets of 80.
        EXPECT_EQ(size, 80u);
    }
    // Without looping, the pump stops on its own once the file has been delivered.
    EXPECT_TRUE(waitFor([] { return !sa::filePumpRunning(L"mic"); }));
}

TEST_F(FilePump, ResamplesToTheEndpointRateAndCanUnplugIt) {
    const auto file = writeRamp(8000, 8000);  // 1 s
    ASSERT_TRUE(sa::addEndpoint(
        {.id = L"mic", .mixFormat = sa::waveFormat(WAVE_FORMAT_PCM, 2, 16000, 16)}));
    RecordingClient client;
    ASSERT_EQ(enumerator_->RegisterEndpointNotificationCallback(&client), S_OK);
    Stream s;
    openStream(L"mic", s);
    // Looping is enabled, and the endpoint is unplugged after 0.2 s, which is what ends the pump
    // here.
    ASSERT_TRUE(sa::startFilePump(L"mic", file, {.loop = true, .unplugAfterSeconds = 0.2}));
    std::vector<short> samples;
    std::vector<UINT32> sizes;
    drain(s, 320, samples, sizes);
    ASSERT_GE(samples.size(), 320u);
    // 10 ms at 16000 Hz is 160 frames per packet. 320 output frames cover input frames 0 to 160.
    EXPECT_EQ(sizes.front(), 160u);
    // Twice the rate: even output frames are the input frames, odd ones lie
    // halfway between two of them.
    for (std::size_t k = 0; k < 160; ++k) {
        ASSERT_EQ(samples[2 * k], static_cast<short>(k)) << k;
        // Inclusive bounds accept any interpolated value from k to k + 1, whatever the rounding.
        ASSERT_GE(samples[2 * k + 1], static_cast<short>(k)) << k;
        ASSERT_LE(samples[2 * k + 1], static_cast<short>(k + 1)) << k;
    }
    EXPECT_TRUE(waitFor([] { return !sa::filePumpRunning(L"mic"); }));
    sa::waitForNotifications();
    // The unplug arrives as a state change to DEVICE_STATE_UNPLUGGED (8) and also ends the stream.
    EXPECT_EQ(client.events().back(), L"state mic 8");
    EXPECT_FALSE(sa::isStreaming(L"mic"));
    ASSERT_EQ(enumerator_->UnregisterEndpointNotificationCallback(&client), S_OK);
}

}  // namespace
