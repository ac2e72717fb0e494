// Endpoint notifications from Windows, turned into a device-lost callback.
#pragma once

#include <atomic>

#include <windows.h>
#include <mmdeviceapi.h>

#include "audio/audio_capture.h"

namespace tavrel::audio {

// Reports an endpoint that was removed, disabled or unplugged. Reference
// counted like any COM object: it starts with one reference and deletes
// itself when the last one is released.
class DeviceNotificationClient final : public IMMNotificationClient {
  public:
    explicit DeviceNotificationClient(DeviceLostCallback onDeviceLost);
    DeviceNotificationClient(const DeviceNotificationClient&) = delete;
    DeviceNotificationClient& operator=(const DeviceNotificationClient&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR pwstrDeviceId,
                                                   DWORD dwNewState) override;
    HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR pwstrDeviceId) override;
    HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR pwstrDeviceId) override;
    HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role,
                                                     LPCWSTR pwstrDefaultDeviceId) override;
    HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR pwstrDeviceId,
                                                     const PROPERTYKEY key) override;

  private:
    // Only Release deletes the object.
    ~DeviceNotificationClient() = default;
    void reportLost(LPCWSTR deviceId);

    std::atomic<LONG> refCount_;
    DeviceLostCallback onDeviceLost_;
};

}  // namespace tavrel::audio
