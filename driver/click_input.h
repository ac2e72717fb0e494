// The headset's system button as the frame loop drives it: the boolean input
// component /input/system/click, created on the headset once the headset has a
// property container and forgotten when the headset goes, and the press each
// detected tap makes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include <openvr_driver.h>

namespace tavrel::driver {

class TapCommandQueue;

// State of the click input component.
enum class ClickState : std::int32_t {
    NotCreated = 0,
    Valid = 1,
    Invalidated = 2,
};

inline constexpr std::chrono::milliseconds kTapPressDuration{150};
// Longest the button stays down: taps closer together than kTapPressDuration
// keep extending a press, and without a limit a steady stream of them (a
// rattle, a short cooldown) would hold it down for good.
inline constexpr std::chrono::milliseconds kTapHoldLimit{5000};

// The state it works on is the provider's own members (tests and the
// substitute host read it there); this object holds references to them and
// is their only writer. Everything here runs on the host's driver thread, so
// nothing is locked.
class ClickInput {
  public:
    using SteadyTime = std::chrono::steady_clock::time_point;

    // The provider's click members; what each holds is said where the
    // provider declares them.
    struct Members {
        vr::VRInputComponentHandle_t& clickHandle;
        ClickState& clickState;
        SteadyTime& pressTime;
        std::optional<SteadyTime>& releaseDeadline;
        std::optional<SteadyTime>& heldSince;
        std::optional<SteadyTime>& burstEnd;
        bool& lastSentClick;
        bool& awaitingHmdLogged;
        bool& inputMissingLogged;
        // The clock presses and releases are timed by.
        std::function<SteadyTime()>& now;
    };

    explicit ClickInput(Members members) : m_(members) {}
    ClickInput(const ClickInput&) = delete;
    ClickInput& operator=(const ClickInput&) = delete;

    // Drains the host's events; a deactivated headset takes the component with
    // it, so it is forgotten without a release.
    void pollHostEvents();
    // Unless the component is valid: creates it once the headset has a
    // property container (tried again on every call while it fails).
    void createComponent();
    // Turns each queued tap into a press (or into an extension of the press
    // down already). Taps while the component is not valid are dropped.
    void pressQueuedTaps(TapCommandQueue& queue);
    // Releases the press at its deadline, or once it has been held
    // kTapHoldLimit; after that cut, taps of the same burst press no more until
    // the burst pauses, so the host sees the release.
    void releaseWhenDue();
    // Sends `down` unless the component is not valid or `down` was the last
    // value sent. A failed update forgets the component.
    void update(bool down);
    // Back to no component and no press, as after construction.
    void reset();

  private:
    // The component is gone (headset deactivated, update failed): no handle,
    // nothing down as far as the host is concerned.
    void forgetComponent();

    Members m_;
};

}  // namespace tavrel::driver
