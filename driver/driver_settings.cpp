/*
 * Reads one of the driver's keys from the runtime's settings, logs the outcome and returns the
 * fallback on any error. A SettingType specialisation for each supported type supplies the
 * settings getter as a member pointer, the getter's name for error lines, and how read values and
 * defaults are printed. readDriverSetting picks these traits by T, and the three explicit
 * instantiations at the end are the only types callers can link against.
 */
#include "driver/driver_settings.h"

#include <cstdio>
#include <string>

#include <openvr_driver.h>

#include "driver/host_log.h"

namespace tavrel::driver {
namespace {

// A failed format (negative result) gives an empty string, and longer output is cut to 63
// characters.
std::string printedFloat(const char* format, float value) {
    char text[64];
    const int n = std::snprintf(text, sizeof text, format, static_cast<double>(value));
    return n > 0 ? std::string(text) : std::string();
}

// How each type is read (the settings interface's getter and its name in the
// error line) and how it is written into the log lines.
template <typename T>
struct SettingType;

template <>
struct SettingType<bool> {
    static constexpr auto get = &vr::IVRSettings::GetBool;
    static constexpr const char* getterName = "GetBool";
    // "true" or "false" says enough; the error line leaves the default out.
    static constexpr bool errorNamesDefault = false;
    static std::string valueText(bool value) { return value ? "true" : "false"; }
    static std::string defaultText(bool value) { return valueText(value); }
};

template <>
struct SettingType<float> {
    static constexpr auto get = &vr::IVRSettings::GetFloat;
    static constexpr const char* getterName = "GetFloat";
    static constexpr bool errorNamesDefault = true;
    // Read values get three decimals, so 0.7 read from the settings logs as 0.700.
    static std::string valueText(float value) { return printedFloat("%.3f", value); }
    // The default as it is written in the code ("0.7"), not as read values are.
    static std::string defaultText(float value) { return printedFloat("%g", value); }
};

template <>
struct SettingType<std::int32_t> {
    static constexpr auto get = &vr::IVRSettings::GetInt32;
    static constexpr const char* getterName = "GetInt32";
    static constexpr bool errorNamesDefault = true;
    static std::string valueText(std::int32_t value) { return std::to_string(value); }
    static std::string defaultText(std::int32_t value) { return valueText(value); }
};

}  // namespace

template <typename T>
T readDriverSetting(const char* key, T fallback) {
    using Type = SettingType<T>;
    vr::EVRSettingsError err = vr::VRSettingsError_None;
    // Calls the chosen getter through its member pointer on the host's settings interface; err
    // tells whether the key held a value.
    const T value = (vr::VRSettings()->*Type::get)(kSettingsSection, key, &err);
    if (err == vr::VRSettingsError_None) {
        LogToHost("Tavrel: %s = %s\n", key, Type::valueText(value).c_str());
        return value;
    }
    const std::string fallbackText = Type::defaultText(fallback);
    // An unset key is logged without an error code; any other error names the getter and the
    // numeric code, and also the default unless T is bool.
    if (err == vr::VRSettingsError_UnsetSettingHasNoDefault) {
        LogToHost("Tavrel: %s unset, defaulting to %s\n", key, fallbackText.c_str());
    } else if (Type::errorNamesDefault) {
        LogToHost("Tavrel: VRSettings %s(%s) error=%d, defaulting to %s\n", Type::getterName, key,
                  static_cast<int>(err), fallbackText.c_str());
    } else {
        LogToHost("Tavrel: VRSettings %s(%s) error=%d\n", Type::getterName, key,
                  static_cast<int>(err));
    }
    return fallback;
}

// These instantiations back the extern declarations in the header; a type outside these three has
// no definition to link.
template bool readDriverSetting<bool>(const char* key, bool fallback);
template float readDriverSetting<float>(const char* key, float fallback);
template std::int32_t readDriverSetting<std::int32_t>(const char* key, std::int32_t fallback);

}  // namespace tavrel::driver
