// Shared state of the simulated Core Audio endpoints: the endpoint table,
// faults and hooks, the notification thread, and the COM object base. The
// COM objects live in core_audio.cpp, the control API in
// simulated_endpoints.cpp, the file pump in simulated_file_pump.cpp.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <audioclient.h>
#include <mmdeviceapi.h>

#include "tavrel/simulated_audio.h"

namespace tavrel::platform::detail::audio {

namespace sa = tavrel::platform::testing::audio;

// Counts the simulated COM objects alive in the process.
std::atomic<long>& liveObjectCount();

// Reference counting and QueryInterface for an object implementing one
// interface. Objects start with one reference, owned by whoever made them.
template <typename Interface>
class ComObject : public Interface {
  public:
    ComObject() { liveObjectCount().fetch_add(1); }
    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;
    virtual ~ComObject() { liveObjectCount().fetch_sub(1); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        if (riid == __uuidof(IUnknown) || riid == __uuidof(Interface)) {
            *ppv = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return refs_.fetch_add(1) + 1; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = refs_.fetch_sub(1) - 1;
        if (left == 0) {
            delete this;
        }
        return left;
    }

  private:
    std::atomic<ULONG> refs_{1};
};

struct Packet {
    std::vector<BYTE> data;
    UINT32 frames = 0;
    DWORD flags = 0;
};

// Stream state of one audio client, guarded by Simulation::mutex.
struct StreamState {
    bool initialized = false;
    bool started = false;
    bool invalidated = false;
    DWORD streamFlags = 0;
    HANDLE event = nullptr;
    UINT32 bufferFrames = 0;
};

// One endpoint, shared by the table and by every object made for it. All
// mutable fields are guarded by Simulation::mutex.
struct EndpointState {
    std::wstring id;
    std::wstring friendlyName;
    sa::NameProperty nameProperty = sa::NameProperty::String;
    std::vector<BYTE> mixFormat;  // exactly 18 + cbSize bytes
    DWORD state = DEVICE_STATE_ACTIVE;
    EDataFlow flow = eCapture;
    bool present = true;
    bool dropNextDiscontinuity = false;  // a pumped packet was dropped
    std::deque<Packet> packets;
    std::vector<StreamState*> streams;  // of every live audio client on it

    const WAVEFORMATEX& format() const {
        return *reinterpret_cast<const WAVEFORMATEX*>(mixFormat.data());
    }
};

struct Notification {
    enum class Kind { StateChanged, Added, Removed, DefaultChanged };
    Kind kind = Kind::Added;
    std::wstring id;
    bool nullId = false;
    DWORD state = 0;
    EDataFlow flow = eCapture;
    ERole role = eConsole;
};

class Simulation {
  public:
    static Simulation& instance();

    // Guards the endpoint table, every EndpointState and StreamState.
    std::mutex mutex;
    std::vector<std::shared_ptr<EndpointState>> endpoints;
    std::wstring defaults[2];  // per flow: eRender, eCapture

    std::shared_ptr<EndpointState> findLocked(const std::wstring& id) const;
    // Sets the event of every started, valid stream of the endpoint.
    void signalLocked(EndpointState& endpoint);
    // Invalidates every stream of the endpoint, waking running ones once.
    void invalidateLocked(EndpointState& endpoint);

    // Counts the call, runs its hook and returns the due fault or S_OK.
    HRESULT enter(std::string_view method, const std::wstring& endpointId = {});
    bool failNext(std::string_view method, HRESULT hr, int count, int skip,
                  const std::wstring& endpointId);
    bool setHook(std::string_view method, std::function<void()> hook);
    void clearFaults();
    int callCount(std::string_view method);
    void resetCallCounts();

    // Notification thread.
    void post(Notification n);
    void waitForNotifications();
    HRESULT registerClient(IMMNotificationClient* client);
    HRESULT unregisterClient(IMMNotificationClient* client);
    std::size_t clientCount();

  private:
    Simulation() = default;
    void dispatchLoop();

    struct Fault {
        std::string method;
        std::wstring endpointId;
        HRESULT hr = S_OK;
        int count = 0;
        int skip = 0;
    };
    std::mutex faultMutex_;
    std::vector<Fault> faults_;
    std::map<std::string, int, std::less<>> calls_;
    std::map<std::string, std::function<void()>, std::less<>> hooks_;

    std::mutex notifyMutex_;
    std::condition_variable notifyCv_;
    std::deque<Notification> queue_;
    std::vector<IMMNotificationClient*> clients_;  // each holds one reference
    IMMNotificationClient* delivering_ = nullptr;
    bool workerRunning_ = false;
    std::thread worker_;
    std::thread::id workerId_;
};

// True for a method name the simulation knows.
bool knownMethod(std::string_view method);

// Mix-format helpers shared by the control API and the file pump.
enum class SampleKind { Unsupported, Float32, Int16, Int24, Int32 };
SampleKind sampleKind(const WAVEFORMATEX& format, std::size_t formatBytes);
// Encodes interleaved float samples (channels of the format) into its bytes.
std::vector<BYTE> encodeSamples(const WAVEFORMATEX& format, std::size_t formatBytes,
                                const float* samples, std::size_t count);

// Creates an enumerator (one reference, owned by the caller).
IMMDeviceEnumerator* createEnumerator();

// Stops every file pump (reset()).
void stopAllPumps();

}  // namespace tavrel::platform::detail::audio
