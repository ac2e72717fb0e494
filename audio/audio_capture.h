// The capture interface the audio worker drives, and its records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tavrel::audio {

// One capture endpoint as the capture lists it.
struct AudioDeviceInfo {
    std::wstring id;               // the endpoint identifier Windows gives
    std::wstring name;             // friendly name; empty when unreadable
    std::uint32_t sampleRate = 0;  // of the shared-mode mix format; 0 when unknown
    std::uint16_t channels = 0;
    std::uint16_t bitsPerSample = 0;  // container size
    bool isDefault = false;           // default capture endpoint of the console role
};

// Receives each captured packet as mono float samples, on the capture
// thread. The pointer is valid only during the call.
using AudioCallback = std::function<void(const float* samples, std::size_t count)>;

// Receives the identifier of an endpoint that was removed, disabled or unplugged.
using DeviceLostCallback = std::function<void(const std::wstring& deviceId)>;

class IAudioCapture {
  public:
    virtual ~IAudioCapture() = default;

    // The active capture endpoints, in the system's order; empty when they
    // cannot be listed.
    virtual std::vector<AudioDeviceInfo> enumerateDevices() = 0;
    // Selects the first listed endpoint whose name contains `namePattern`
    // (case-sensitive; an empty pattern matches the first one).
    virtual bool selectDevice(const std::wstring& namePattern) = 0;
    // Stops a running capture, then makes the endpoint with this identifier
    // the current one (also clearing a lost state). The capture is not restarted.
    virtual bool selectDeviceById(const std::wstring& deviceId) = 0;
    // Starts capturing the current endpoint; true when capturing afterwards
    // (also when it already was).
    virtual bool startCapture() = 0;
    // Stops a running capture and joins its thread; nothing when not capturing.
    virtual void stopCapture() = 0;
    // Capturing and the endpoint not lost.
    virtual bool isCapturing() const = 0;
    // Moves the buffered mono samples (at most one second, oldest first) into
    // `out`; false, leaving `out` as it was, when there are none.
    virtual bool getAudioData(std::vector<float>& out) = 0;
    virtual AudioDeviceInfo getCurrentDevice() const = 0;
    // Installs the per-packet callback; an empty one removes it. Must not be
    // called from inside the callback.
    virtual void setAudioCallback(AudioCallback callback) = 0;
    // Of the mix format read by the last start; 0 before.
    virtual std::uint32_t getSampleRate() const = 0;
    // Output channels: 1 once a mix format has been read, 0 before.
    virtual std::uint16_t getChannels() const = 0;
};

}  // namespace tavrel::audio
