// Member-wise equality of two settings records, the float compared bit for
// bit: the settings fuzz targets check that a record comes back exactly, and
// -0 coming back as 0 is a change.
#pragma once

#include <bit>
#include <cstdint>

#include "core/app_config.h"

namespace tavrel::fuzzing {

inline bool sameRecord(const core::AppConfig& a, const core::AppConfig& b) {
    return a.version == b.version && a.audio.deviceNamePattern == b.audio.deviceNamePattern &&
           a.audio.deviceId == b.audio.deviceId && a.audio.bufferSizeMs == b.audio.bufferSizeMs &&
           std::bit_cast<std::uint32_t>(a.detection.sensitivity) ==
               std::bit_cast<std::uint32_t>(b.detection.sensitivity) &&
           a.detection.minDurationMs == b.detection.minDurationMs &&
           a.detection.cooldownMs == b.detection.cooldownMs &&
           a.detection.fftSize == b.detection.fftSize &&
           a.steamvr.dashboardClickEnabled == b.steamvr.dashboardClickEnabled &&
           a.steamvr.customActionBinding == b.steamvr.customActionBinding &&
           a.training.dataFile == b.training.dataFile &&
           a.training.lastTrainedTimestamp == b.training.lastTrainedTimestamp &&
           a.shownTrayNotification == b.shownTrayNotification;
}

}  // namespace tavrel::fuzzing
