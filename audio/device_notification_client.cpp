/*
 * Implements the endpoint-notification object the capture registers with Windows. Reference
 * counting is done by hand on an atomic count. Of the notifications, only a removal or a change to
 * the disabled or unplugged state reaches the device-lost callback, through reportLost. Every
 * other notification is acknowledged with S_OK and otherwise ignored.
 */
#include "audio/device_notification_client.h"

#include <string>
#include <utility>

namespace tavrel::audio {

// The count starts at 1, and that reference belongs to the creator, so no AddRef follows the new;
// the creator must Release it itself.
DeviceNotificationClient::DeviceNotificationClient(DeviceLostCallback onDeviceLost)
    : refCount_(1), onDeviceLost_(std::move(onDeviceLost)) {}

HRESULT STDMETHODCALLTYPE DeviceNotificationClient::QueryInterface(REFIID riid, void** ppvObject) {
    if (ppvObject == nullptr) {
        return E_POINTER;
    }
    // Only IUnknown and IMMNotificationClient are answered, and each success adds a reference that
    // the caller must release.
    if (IsEqualIID(riid, __uuidof(IUnknown)) || IsEqualIID(riid, __uuidof(IMMNotificationClient))) {
        *ppvObject = static_cast<IMMNotificationClient*>(this);
        AddRef();
        return S_OK;
    }
    *ppvObject = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE DeviceNotificationClient::AddRef() {
    return static_cast<ULONG>(refCount_.fetch_add(1) + 1);
}

ULONG STDMETHODCALLTYPE DeviceNotificationClient::Release() {
    // fetch_sub returns the value before the decrement, so left is what remains: a count of 1
    // before gives 0 and deletes the object.
    const LONG left = refCount_.fetch_sub(1) - 1;
    if (left == 0) {
        delete this;
    }
    return static_cast<ULONG>(left);
}

HRESULT STDMETHODCALLTYPE DeviceNotificationClient::OnDeviceStateChanged(LPCWSTR pwstrDeviceId,
                                                                         DWORD dwNewState) {
    // NOTPRESENT is left out on purpose: an endpoint that merely disappears
    // from the list is reported through OnDeviceRemoved.
    if (dwNewState == DEVICE_STATE_DISABLED || dwNewState == DEVICE_STATE_UNPLUGGED) {
        reportLost(pwstrDeviceId);
    }
    return S_OK;
}

HRESULT STDMETHODCALLTYPE DeviceNotificationClient::OnDeviceAdded(LPCWSTR) {
    return S_OK;
}

HRESULT STDMETHODCALLTYPE DeviceNotificationClient::OnDeviceRemoved(LPCWSTR pwstrDeviceId) {
    reportLost(pwstrDeviceId);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE DeviceNotificationClient::OnDefaultDeviceChanged(EDataFlow, ERole,
                                                                           LPCWSTR) {
    return S_OK;
}

HRESULT STDMETHODCALLTYPE DeviceNotificationClient::OnPropertyValueChanged(LPCWSTR,
                                                                           const PROPERTYKEY) {
    return S_OK;
}

void DeviceNotificationClient::reportLost(LPCWSTR deviceId) {
    // With no callback installed or a null identifier, nothing is reported.
    if (!onDeviceLost_ || deviceId == nullptr) {
        return;
    }
    // This runs on the system's notification thread: nothing may escape.
    try {
        onDeviceLost_(std::wstring(deviceId));
    } catch (...) {
    }
}

}  // namespace tavrel::audio
