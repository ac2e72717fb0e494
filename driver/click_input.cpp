/*
 * Drives the system button once per frame: pollHostEvents forgets the component when the headset
 * deactivates, createComponent makes it again, pressQueuedTaps turns popped taps into a press, and
 * releaseWhenDue sends the matching release. Every change goes through the references in m_, so
 * the provider sees it at once, and all timing reads m_.now. update is the only sender and skips
 * repeated values, so a tap during a press only moves the deadline.
 */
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
    // Every pending event is consumed here; those of other devices or types are discarded.
    while (host->PollNextEvent(&event, sizeof(event))) {
        if (event.eventType == vr::VREvent_TrackedDeviceDeactivated &&
            event.trackedDeviceIndex == vr::k_unTrackedDeviceIndex_Hmd) {
            // The component is gone with the headset: no release is sent.
            forgetComponent();
            // Timers go too, so a later component starts with no pending release and no cut burst.
            m_.releaseDeadline.reset();
            m_.heldSince.reset();
            m_.burstEnd.reset();
            LogToHost("Tavrel: HMD deactivated, handle invalidated\n");
        }
    }
}

void ClickInput::createComponent() {
    // Invalidated falls through, so a forgotten component is created afresh.
    if (m_.clickState == ClickState::Valid) {
        return;
    }
    const vr::PropertyContainerHandle_t container =
        vr::VRProperties()->TrackedDeviceToPropertyContainer(vr::k_unTrackedDeviceIndex_Hmd);
    if (container == vr::k_ulInvalidPropertyContainer) {
        if (!m_.awaitingHmdLogged) {
            LogToHost("Tavrel: awaiting HMD container\n");
            m_.awaitingHmdLogged = true;
        }
        return;
    }
    vr::IVRDriverInput* input = vr::VRDriverInput();
    if (input == nullptr) {
        if (!m_.inputMissingLogged) {
            // Without it no component can be made and every tap is dropped;
            // say why once rather than leave only the per-tap lines.
            common::logWarn("DeviceProvider: the host offers no ", vr::IVRDriverInput_Version,
                            "; /input/system/click cannot be created and taps are dropped");
            m_.inputMissingLogged = true;
        }
        return;
    }
    const vr::EVRInputError err =
        input->CreateBooleanComponent(container, "/input/system/click", &m_.clickHandle);
    if (err != vr::VRInputError_None) {
        LogToHost("Tavrel: CreateBooleanComponent failed: %s (%d)\n", InputErrorName(err),
                  static_cast<int>(err));
        // State is left as it was, so the next call retries.
        m_.clickHandle = 0;
        return;
    }
    LogToHost("Tavrel: /input/system/click created (handle=%llu)\n",
              static_cast<unsigned long long>(m_.clickHandle));
    m_.clickState = ClickState::Valid;
    m_.awaitingHmdLogged = false;
}

void ClickInput::pressQueuedTaps(TapCommandQueue& queue) {
    while (queue.tryPop()) {
        if (m_.clickState != ClickState::Valid) {
            LogToHost("Tavrel: dropped tap command (handle invalid)\n");
            continue;
        }
        const auto now = m_.now();
        // burstEnd is only set by a forced release. Example: cut with deadline 5050 ms, a tap at
        // 5020 moves the end to 5170; a tap at 5200 presses again.
        if (m_.burstEnd && now < *m_.burstEnd) {
            // Still the burst whose press was cut short: pressing again at
            // once would hide the release from the host.
            m_.burstEnd = now + kTapPressDuration;
            continue;
        }
        m_.burstEnd.reset();
        m_.pressTime = now;
        update(true);
        m_.releaseDeadline = m_.pressTime + kTapPressDuration;
        // Set only if unset and only once the down was accepted, so it keeps the start of a
        // continuous press: taps at 0, 100 and 200 ms give heldSince 0 and deadline 350.
        if (m_.lastSentClick && !m_.heldSince) {
            m_.heldSince = m_.pressTime;
        }
    }
}

void ClickInput::releaseWhenDue() {
    if (!m_.releaseDeadline) {
        return;
    }
    const auto now = m_.now();
    if (now >= *m_.releaseDeadline) {
        update(false);
        m_.releaseDeadline.reset();
        m_.heldSince.reset();
    } else if (m_.heldSince && now - *m_.heldSince >= kTapHoldLimit) {
        LogToHost("Tavrel: press held 5000 ms, forcing release\n");
        update(false);
        m_.burstEnd = m_.releaseDeadline;
        m_.releaseDeadline.reset();
        m_.heldSince.reset();
    }
}

void ClickInput::update(bool down) {
    if (m_.clickState != ClickState::Valid || down == m_.lastSentClick) {
        return;
    }
    const char* direction = down ? "down" : "up";
    // Valid implies the input interface was found when the component was made.
    const vr::EVRInputError err =
        vr::VRDriverInput()->UpdateBooleanComponent(m_.clickHandle, down, 0.0);
    if (err != vr::VRInputError_None) {
        LogToHost("Tavrel: UpdateBooleanComponent(%s) failed: %s (%d)\n", direction,
                  InputErrorName(err), static_cast<int>(err));
        // A pending deadline stays; its release then does nothing here but clears the timers.
        forgetComponent();
        return;
    }
    LogToHost("Tavrel: UpdateBooleanComponent(%s) OK (handle=%llu)\n", direction,
              static_cast<unsigned long long>(m_.clickHandle));
    m_.lastSentClick = down;
}

void ClickInput::reset() {
    m_.clickHandle = 0;
    m_.clickState = ClickState::NotCreated;
    m_.releaseDeadline.reset();
    m_.heldSince.reset();
    m_.burstEnd.reset();
    m_.lastSentClick = false;
    // Unlike forgetComponent, the once-only log flags are cleared too, so a fresh start logs its
    // waits again.
    m_.awaitingHmdLogged = false;
    m_.inputMissingLogged = false;
}

void ClickInput::forgetComponent() {
    m_.clickHandle = 0;
    m_.clickState = ClickState::Invalidated;
    m_.lastSentClick = false;
}

}  // namespace tavrel::driver
