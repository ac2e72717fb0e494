// How a level of the room follows what each block heard. The tap detector
// follows its background per band and the room's edge energy
// (attack_meter.h) this way.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace tavrel::detection {

// A power (a band's, the edge energy) below this counts as this (digital
// silence has no level).
inline constexpr float kPowerFloor = 1e-12f;

// How a level of the room (a band's power, the edge energy) follows what a
// block of `count` samples heard: a falling level at once, the ordinary ups
// and downs of the room's noise slowly (so it settles near their mean), and
// a much louder sound only very slowly, so a tap or a word hardly lifts it
// while a new steady noise is taken up in a few seconds.
class RoomFollower {
  public:
    // The background follows a falling level at once (a fifth of the gap per
    // block) and a rising one only slowly, so a sound cannot lift it much
    // while it lasts, while the room's own level is back within a few blocks.
    static constexpr float kBackgroundFall = 0.2f;
    static constexpr float kBackgroundFollowSeconds = 0.5f;
    static constexpr float kBackgroundAdmit = 10.0f;
    static constexpr float kBackgroundRiseDbPerSecond = 3.0f;

    // A `rate` of 0 counts as 1 Hz.
    RoomFollower(std::size_t count, std::uint32_t rate)
        : seconds_(static_cast<float>(count) / static_cast<float>(std::max(rate, 1u))),
          rise_(std::pow(10.0f, kBackgroundRiseDbPerSecond * seconds_ / 10.0f)),
          share_(std::min(1.0f, seconds_ / kBackgroundFollowSeconds)) {}

    // Moves `level` towards `heard`, never below kPowerFloor.
    void follow(float& level, float heard) const {
        if (heard < level) {
            level += kBackgroundFall * (heard - level);
        } else if (heard < level * kBackgroundAdmit) {
            level += share_ * (heard - level);
        } else {
            level *= rise_;
        }
        level = std::max(level, kPowerFloor);
    }

  private:
    float seconds_;
    float rise_;
    float share_;
};

}  // namespace tavrel::detection
