#include "driver/click_input.h"

#include "common/logger.h"
#include "driver/host_log.h"
#include "driver/input_error_name.h"
#include "driver/tap_command_queue.h"

namespace tavrel::driver {

void ClickInput::pollHostEvents() {
    vr::IVRServerDriverHost* host = vr::VRServerDriverHost();
    if (host == nullptr) {
        return;
    }
    vr::VREvent_t event{};
    while (host->PollNextEvent(&event, sizeof(event))) {
        if (event.eventType == vr::VREvent_TrackedDeviceDeactivated &&
            event.trackedDeviceIndex == vr::k_unTrackedDeviceIndex_Hmd) {
            // The component is gone with the headset: no release is sent.
            forgetComponent();
            s_.releaseDeadline.reset();
            s_.heldSince.reset();
            s_.burstEnd.reset();
            LogToHost("Tavrel: HMD deactivated, handle invalidated\n");
        }
    }
}

void ClickInput::createComponent() {
    if (s_.clickState == ClickState::Valid) {
        return;
    }
    const vr::PropertyContainerHandle_t container =
        vr::VRProperties()->TrackedDeviceToPropertyContainer(vr::k_unTrackedDeviceIndex_Hmd);
    if (container == vr::k_ulInvalidPropertyContainer) {
        if (!s_.awaitingHmdLogged) {
            LogToHost("Tavrel: awaiting HMD container\n");
            s_.awaitingHmdLogged = true;
        }
        return;
    }
    vr::IVRDriverInput* input = vr::VRDriverInput();
    if (input == nullptr) {
        if (!s_.inputMissingLogged) {
            // Without it no component can be made and every tap is dropped;
            // say why once rather than leave only the per-tap lines.
            common::logWarn("DeviceProvider: the host offers no ", vr::IVRDriverInput_Version,
                            "; /input/system/click cannot be created and taps are dropped");
            s_.inputMissingLogged = true;
        }
        return;
    }
    const vr::EVRInputError err =
        input->CreateBooleanComponent(container, "/input/system/click", &s_.clickHandle);
    if (err != vr::VRInputError_None) {
        LogToHost("Tavrel: CreateBooleanComponent failed: %s (%d)\n", InputErrorName(err),
                  static_cast<int>(err));
        s_.clickHandle = 0;
        return;
    }
    LogToHost("Tavrel: /input/system/click created (handle=%llu)\n",
              static_cast<unsigned long long>(s_.clickHandle));
    s_.clickState = ClickState::Valid;
    s_.awaitingHmdLogged = false;
}

void ClickInput::pressQueuedTaps(TapCommandQueue& queue) {
    while (queue.tryPop()) {
        if (s_.clickState != ClickState::Valid) {
            LogToHost("Tavrel: dropped tap command (handle invalid)\n");
            continue;
        }
        const auto now = s_.now();
        if (s_.burstEnd && now < *s_.burstEnd) {
            // Still the burst whose press was cut short: pressing again at
            // once would hide the release from the host.
            s_.burstEnd = now + kTapPressDuration;
            continue;
        }
        s_.burstEnd.reset();
        s_.pressTime = now;
        update(true);
        s_.releaseDeadline = s_.pressTime + kTapPressDuration;
        if (s_.lastSentClick && !s_.heldSince) {
            s_.heldSince = s_.pressTime;
        }
    }
}

void ClickInput::releaseWhenDue() {
    if (!s_.releaseDeadline) {
        return;
    }
    const auto now = s_.now();
    if (now >= *s_.releaseDeadline) {
        update(false);
        s_.releaseDeadline.reset();
        s_.heldSince.reset();
    } else if (s_.heldSince && now - *s_.heldSince >= kTapHoldLimit) {
        LogToHost("Tavrel: press held 5000 ms, forcing release\n");
        update(false);
        s_.burstEnd = s_.releaseDeadline;
        s_.releaseDeadline.reset();
        s_.heldSince.reset();
    }
}

void ClickInput::update(bool down) {
    if (s_.clickState != ClickState::Valid || down == s_.lastSentClick) {
        return;
    }
    const char* direction = down ? "down" : "up";
    // Valid implies the input interface was found when the component was made.
    const vr::EVRInputError err =
        vr::VRDriverInput()->UpdateBooleanComponent(s_.clickHandle, down, 0.0);
    if (err != vr::VRInputError_None) {
        LogToHost("Tavrel: UpdateBooleanComponent(%s) failed: %s (%d)\n", direction,
                  InputErrorName(err), static_cast<int>(err));
        forgetComponent();
        return;
    }
    LogToHost("Tavrel: UpdateBooleanComponent(%s) OK (handle=%llu)\n", direction,
              static_cast<unsigned long long>(s_.clickHandle));
    s_.lastSentClick = down;
}

void ClickInput::reset() {
    s_.clickHandle = 0;
    s_.clickState = ClickState::NotCreated;
    s_.releaseDeadline.reset();
    s_.heldSince.reset();
    s_.burstEnd.reset();
    s_.lastSentClick = false;
    s_.awaitingHmdLogged = false;
    s_.inputMissingLogged = false;
}

void ClickInput::forgetComponent() {
    s_.clickHandle = 0;
    s_.clickState = ClickState::Invalidated;
    s_.lastSentClick = false;
}

}  // namespace tavrel::driver
