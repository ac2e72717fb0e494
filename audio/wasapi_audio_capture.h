// Capture of one Windows capture endpoint through WASAPI in shared mode,
// event driven, converted to mono 32-bit float.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>
#include <mmdeviceapi.h>
#include <audioclient.h>

#include "audio/audio_capture.h"
#include "audio/com_ptr.h"

namespace tavrel::audio {

class DeviceNotificationClient;

// Final because the destructor stops a running capture through the virtual
// stopCapture(): in a derived class that call would reach this version, never
// the override, whose part of the object is already gone.
class WASAPIAudioCapture final : public IAudioCapture {
  public:
    // Layout of one sample of the mix format.
    enum class SampleFormat : std::int32_t {
        Unsupported = 0,
        Float32 = 1,
        Int16 = 2,
        Int24 = 3,  // packed in 3 bytes, little-endian
        Int32 = 4,
    };

    // Joins the multithreaded apartment, creates the endpoint enumerator and
    // registers for endpoint notifications. Failures leave an object without
    // an enumerator: nothing can be listed, selected or started.
    WASAPIAudioCapture();
    // Stops a running capture and leaves COM.
    ~WASAPIAudioCapture() override;
    WASAPIAudioCapture(const WASAPIAudioCapture&) = delete;
    WASAPIAudioCapture& operator=(const WASAPIAudioCapture&) = delete;

    std::vector<AudioDeviceInfo> enumerateDevices() override;
    bool selectDevice(const std::wstring& namePattern) override;
    bool selectDeviceById(const std::wstring& deviceId) override;
    bool startCapture() override;
    void stopCapture() override;
    bool isCapturing() const override;
    bool getAudioData(std::vector<float>& out) override;
    AudioDeviceInfo getCurrentDevice() const override;
    void setAudioCallback(AudioCallback callback) override;
    std::uint32_t getSampleRate() const override;
    std::uint16_t getChannels() const override;

  private:
    friend class WASAPIAudioCaptureTestPeer;  // tests/support/wasapi_capture_peer.h

    AudioDeviceInfo getDeviceInfo(IMMDevice* device);
    void onDeviceRemoved(const std::wstring& deviceId);

    void captureLoop();
    void processAvailablePackets();
    // The stream's rate, interleave width and sample layout from the mix
    // format (not null); an unconvertible layout leaves Unsupported.
    void takeMixFormat(const WAVEFORMATEX* format);
    void convertToMono(const BYTE* data, UINT32 frameCount, std::vector<float>& out) const;
    void convertFloat32ToMono(const float* data, UINT32 frameCount, std::vector<float>& out) const;
    void convertInt16ToMono(const std::int16_t* data, UINT32 frameCount,
                            std::vector<float>& out) const;
    void convertInt24ToMono(const BYTE* data, UINT32 frameCount, std::vector<float>& out) const;
    void convertInt32ToMono(const std::int32_t* data, UINT32 frameCount,
                            std::vector<float>& out) const;
    // Undoes what a failing startCapture acquired.
    void releaseStream();

    ComPtr<IMMDeviceEnumerator> enumerator_;
    ComPtr<IMMDevice> device_;
    ComPtr<IAudioClient> audioClient_;
    ComPtr<IAudioCaptureClient> captureClient_;
    DeviceNotificationClient* notificationClient_ = nullptr;  // owns one reference
    AudioDeviceInfo currentDevice_;
    // Guards currentDevice_ against the notification thread's identifier
    // comparison, and makes "replace the selection, clear the lost flag" and
    // "compare the identifier, set the lost flag" atomic with each other.
    mutable std::mutex currentDeviceMutex_;
    HANDLE captureEvent_ = nullptr;
    std::thread captureThread_;
    std::atomic<bool> capturing_{false};
    std::atomic<bool> deviceLost_{false};
    std::vector<float> buffer_;
    std::mutex bufferMutex_;
    AudioCallback audioCallback_;
    std::mutex callbackMutex_;
    std::uint32_t sampleRate_ = 0;
    std::uint16_t channels_ = 0;
    std::uint16_t deviceChannels_ = 0;
    SampleFormat sampleFormat_ = SampleFormat::Unsupported;
    bool comInitialized_ = false;
};

// A new WASAPI capture (never null). Create it on a thread that is in the
// multithreaded apartment or in no apartment yet.
std::unique_ptr<IAudioCapture> createWASAPICapture();

}  // namespace tavrel::audio
