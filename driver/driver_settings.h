// The driver's own keys in the runtime's settings, read one at a time.
#pragma once

#include <cstdint>

namespace tavrel::driver {

// The runtime's settings section that holds the driver's keys.
inline constexpr const char* kSettingsSection = "driver_tavrel";

// Reads `key` from kSettingsSection and logs the value read; when the key is
// unset or the read fails, logs that and returns `fallback`. A value read is
// returned as it is: no range applies. Defined for bool, float and
// std::int32_t, the types the runtime's settings hold.
template <typename T>
T readDriverSetting(const char* key, T fallback);

extern template bool readDriverSetting<bool>(const char* key, bool fallback);
extern template float readDriverSetting<float>(const char* key, float fallback);
extern template std::int32_t readDriverSetting<std::int32_t>(const char* key,
                                                             std::int32_t fallback);

}  // namespace tavrel::driver
