#include "driver/driver_settings.h"

#include <cstdio>
#include <string>

#include <openvr_driver.h>

#include "driver/host_log.h"

namespace tavrel::driver {
namespace {

// How each type is read and written into the log lines.
template <typename T>
struct SettingType;

template <>
struct SettingType<bool> {
    static constexpr const char* getter = "GetBool";
    // "true" or "false" says enough; the error line leaves the default out.
    static constexpr bool errorNamesDefault = false;
    static bool read(const char* key, vr::EVRSettingsError* err) {
        return vr::VRSettings()->GetBool(kSettingsSection, key, err);
    }
    static std::string valueText(bool value) { return value ? "true" : "false"; }
    static std::string defaultText(bool value) { return valueText(value); }
};

template <>
struct SettingType<float> {
    static constexpr const char* getter = "GetFloat";
    static constexpr bool errorNamesDefault = true;
    static float read(const char* key, vr::EVRSettingsError* err) {
        return vr::VRSettings()->GetFloat(kSettingsSection, key, err);
    }
    static std::string valueText(float value) { return printed("%.3f", value); }
    // The default as it is written in the code ("0.7"), not as read values are.
    static std::string defaultText(float value) { return printed("%g", value); }

  private:
    static std::string printed(const char* format, float value) {
        char text[64];
        const int n = std::snprintf(text, sizeof text, format, static_cast<double>(value));
        return n > 0 ? std::string(text) : std::string();
    }
};

template <>
struct SettingType<std::int32_t> {
    static constexpr const char* getter = "GetInt32";
    static constexpr bool errorNamesDefault = true;
    static std::int32_t read(const char* key, vr::EVRSettingsError* err) {
        return vr::VRSettings()->GetInt32(kSettingsSection, key, err);
    }
    static std::string valueText(std::int32_t value) { return std::to_string(value); }
    static std::string defaultText(std::int32_t value) { return valueText(value); }
};

}  // namespace

template <typename T>
T readDriverSetting(const char* key, T fallback) {
    using Type = SettingType<T>;
    vr::EVRSettingsError err = vr::VRSettingsError_None;
    const T value = Type::read(key, &err);
    if (err == vr::VRSettingsError_None) {
        LogToHost("Tavrel: %s = %s\n", key, Type::valueText(value).c_str());
        return value;
    }
    const std::string fallbackText = Type::defaultText(fallback);
    if (err == vr::VRSettingsError_UnsetSettingHasNoDefault) {
        LogToHost("Tavrel: %s unset, defaulting to %s\n", key, fallbackText.c_str());
    } else if (Type::errorNamesDefault) {
        LogToHost("Tavrel: VRSettings %s(%s) error=%d, defaulting to %s\n", Type::getter, key,
                  static_cast<int>(err), fallbackText.c_str());
    } else {
        LogToHost("Tavrel: VRSettings %s(%s) error=%d\n", Type::getter, key, static_cast<int>(err));
    }
    return fallback;
}

template bool readDriverSetting<bool>(const char* key, bool fallback);
template float readDriverSetting<float>(const char* key, float fallback);
template std::int32_t readDriverSetting<std::int32_t>(const char* key, std::int32_t fallback);

}  // namespace tavrel::driver
