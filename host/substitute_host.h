// A substitute for the VR runtime's side of the driver interface, for running
// the driver without the runtime: per-interface presence, a settings map,
// captured driver-log lines, a scripted event queue, the headset's property
// container and boolean input components that record every update. Each
// interface is implemented in full; what this driver never calls answers the
// way a runtime with no such thing would (no devices, no properties, no
// resources, boolean components only).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <openvr_driver.h>

namespace tavrel::host {

struct InputCreate {
    vr::PropertyContainerHandle_t container = 0;
    std::string path;
    vr::VRInputComponentHandle_t handle = 0;
    vr::EVRInputError result = vr::VRInputError_None;
    double seconds = 0.0;  // since the host was made
};

struct InputUpdate {
    vr::VRInputComponentHandle_t handle = 0;
    bool value = false;
    double seconds = 0.0;  // since the host was made
    vr::EVRInputError result = vr::VRInputError_None;
};

// A text value reads only as text, a number or flag only as one of those.
using SettingValue = std::variant<bool, std::int32_t, float, std::string>;

class SubstituteHost final : public vr::IVRDriverContext {
  public:
    SubstituteHost();
    ~SubstituteHost();
    SubstituteHost(const SubstituteHost&) = delete;
    SubstituteHost& operator=(const SubstituteHost&) = delete;

    // vr::IVRDriverContext
    void* GetGenericInterface(const char* pchInterfaceVersion,
                              vr::EVRInitError* peError = nullptr) override;
    vr::DriverHandle_t GetDriverHandle() override;

    // --- set-up (any thread) ---
    // Makes the lookup of one interface version fail (or succeed again).
    void setInterfaceMissing(std::string_view version, bool missing = true);
    void setSetting(std::string_view section, std::string_view key, SettingValue value);
    // The next reads of the key fail with `code` (5 = unset without default).
    void setSettingError(std::string_view section, std::string_view key, vr::EVRSettingsError code);
    void clearSetting(std::string_view section, std::string_view key);
    // 0 = the headset has no property container yet.
    void setHmdContainer(vr::PropertyContainerHandle_t container);
    void pushEvent(std::uint32_t eventType, vr::TrackedDeviceIndex_t device);
    // The next `count` creations / updates fail with `code`.
    void failCreates(vr::EVRInputError code, int count = 1);
    void failUpdates(vr::EVRInputError code, int count = 1);

    // Called for every host-log line (text as given) and input call, on the
    // calling thread, outside the host's own lock.
    void setLogObserver(std::function<void(const std::string&)> observer);
    void setCreateObserver(std::function<void(const InputCreate&)> observer);
    void setUpdateObserver(std::function<void(const InputUpdate&)> observer);

    // --- observations (any thread) ---
    std::vector<std::string> logLines() const;
    // The host log joined into one text.
    std::string logText() const;
    // Waits until a log line contains `needle`; false on timeout.
    bool waitForLog(std::string_view needle, std::chrono::milliseconds timeout) const;
    std::size_t countLog(std::string_view needle) const;
    void clearLog();
    std::vector<InputCreate> creates() const;
    std::vector<InputUpdate> updates() const;
    // Seconds since the host was made (the time base of the records).
    double now() const;

  private:
    class ServerDriverHost;
    class Settings;
    class Properties;
    class DriverLog;
    class DriverManager;
    class Resources;
    class DriverInput;

    struct SettingEntry {
        std::optional<SettingValue> value;
        vr::EVRSettingsError error = vr::VRSettingsError_None;
    };

    void addLog(const char* text);
    template <typename T>
    T readSetting(const char* section, const char* key, vr::EVRSettingsError* error);
    void writeSetting(const char* section, const char* key, SettingValue value,
                      vr::EVRSettingsError* error);
    void removeSettings(const char* section, const char* key, vr::EVRSettingsError* error);

    const std::chrono::steady_clock::time_point start_;
    mutable std::mutex mutex_;
    mutable std::condition_variable logCv_;
    std::set<std::string, std::less<>> missing_;
    std::map<std::string, SettingEntry, std::less<>> settings_;
    std::deque<vr::VREvent_t> events_;
    vr::PropertyContainerHandle_t hmdContainer_ = 0;
    std::vector<std::string> log_;
    std::vector<InputCreate> creates_;
    std::vector<InputUpdate> updates_;
    vr::VRInputComponentHandle_t nextHandle_ = 1;
    std::set<vr::VRInputComponentHandle_t> liveHandles_;
    int createFailures_ = 0;
    vr::EVRInputError createFailure_ = vr::VRInputError_None;
    int updateFailures_ = 0;
    vr::EVRInputError updateFailure_ = vr::VRInputError_None;
    std::function<void(const std::string&)> logObserver_;
    std::function<void(const InputCreate&)> createObserver_;
    std::function<void(const InputUpdate&)> updateObserver_;

    std::unique_ptr<ServerDriverHost> serverDriverHost_;
    std::unique_ptr<Settings> settingsIf_;
    std::unique_ptr<Properties> properties_;
    std::unique_ptr<DriverLog> driverLog_;
    std::unique_ptr<DriverManager> driverManager_;
    std::unique_ptr<Resources> resources_;
    std::unique_ptr<DriverInput> driverInput_;
};

}  // namespace tavrel::host
