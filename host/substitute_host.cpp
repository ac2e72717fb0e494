/*
 * Stands in for the VR runtime's driver context so the driver can run with no runtime present.
 * GetGenericInterface hands out seven nested interface objects, each holding a reference back to
 * the host and locking its one mutex before touching shared state: a settings map keyed by section
 * and key, an event queue, the headset's property container, the live input handles, a record of
 * every create and update call, and the log. A test first sets settings, read errors, hidden
 * interfaces, forced input failures and observers, then lets the driver run, then reads back the
 * records and log lines. Observers are always copied under the lock and called after it is
 * released.
 */
#include "host/substitute_host.h"

#include <algorithm>
#include <type_traits>

namespace tavrel::host {
namespace {

// The name of this driver as the runtime knows it (its settings section is
// "driver_" followed by it).
constexpr const char* kDriverName = "tavrel";
// The handle GetDriverHandle returns; DriverManager::GetDriverHandle also returns it for
// kDriverName and k_ulInvalidDriverHandle for any other name.
constexpr vr::DriverHandle_t kDriverHandle = 1;

// Joins section and key with the byte 0x1f, so ("a", "bc") and ("ab", "c") become different keys
// unless a name holds that byte. All of a section's keys share the prefix "section\x1f", and
// removeSettings relies on that for its range erase.
std::string settingKey(std::string_view section, std::string_view key) {
    std::string k(section);
    k += '\x1f';
    k += key;
    return k;
}

// Copies `text` into a caller's buffer of `size` bytes, cut to fit and always
// terminated; returns the size the whole text needs, terminator included.
uint32_t copyText(std::string_view text, char* buffer, uint32_t size) {
    // A null buffer or zero size writes nothing but still reports the needed size. Example:
    // "tavrel" into 4 bytes gives n = min(6, 3) = 3, the buffer "tav" plus terminator, and a
    // return of 7.
    if (buffer != nullptr && size > 0) {
        const std::size_t n = std::min<std::size_t>(text.size(), size - 1);
        std::copy_n(text.data(), n, buffer);
        buffer[n] = '\0';
    }
    return static_cast<uint32_t>(text.size() + 1);
}

// Each listed code maps to its enumerator's name; any other value gets the fallback text. Every
// result is a string literal, so callers may keep the pointer.
const char* settingsErrorName(vr::EVRSettingsError error) {
    switch (error) {
        case vr::VRSettingsError_None:
            return "VRSettingsError_None";
        case vr::VRSettingsError_IPCFailed:
            return "VRSettingsError_IPCFailed";
        case vr::VRSettingsError_WriteFailed:
            return "VRSettingsError_WriteFailed";
        case vr::VRSettingsError_ReadFailed:
            return "VRSettingsError_ReadFailed";
        case vr::VRSettingsError_JsonParseFailed:
            return "VRSettingsError_JsonParseFailed";
        case vr::VRSettingsError_UnsetSettingHasNoDefault:
            return "VRSettingsError_UnsetSettingHasNoDefault";
        case vr::VRSettingsError_AccessDenied:
            return "VRSettingsError_AccessDenied";
    }
    return "Unknown settings error";
}

// Same scheme as settingsErrorName: listed codes get their names, anything else gets the fallback
// literal.
const char* propertyErrorName(vr::ETrackedPropertyError error) {
    switch (error) {
        case vr::TrackedProp_Success:
            return "TrackedProp_Success";
        case vr::TrackedProp_WrongDataType:
            return "TrackedProp_WrongDataType";
        case vr::TrackedProp_WrongDeviceClass:
            return "TrackedProp_WrongDeviceClass";
        case vr::TrackedProp_BufferTooSmall:
            return "TrackedProp_BufferTooSmall";
        case vr::TrackedProp_UnknownProperty:
            return "TrackedProp_UnknownProperty";
        case vr::TrackedProp_InvalidDevice:
            return "TrackedProp_InvalidDevice";
        case vr::TrackedProp_CouldNotContactServer:
            return "TrackedProp_CouldNotContactServer";
        case vr::TrackedProp_ValueNotProvidedByDevice:
            return "TrackedProp_ValueNotProvidedByDevice";
        case vr::TrackedProp_StringExceedsMaximumLength:
            return "TrackedProp_StringExceedsMaximumLength";
        case vr::TrackedProp_NotYetAvailable:
            return "TrackedProp_NotYetAvailable";
        case vr::TrackedProp_PermissionDenied:
            return "TrackedProp_PermissionDenied";
        case vr::TrackedProp_InvalidOperation:
            return "TrackedProp_InvalidOperation";
        case vr::TrackedProp_CannotWriteToWildcards:
            return "TrackedProp_CannotWriteToWildcards";
        case vr::TrackedProp_IPCReadFailure:
            return "TrackedProp_IPCReadFailure";
        case vr::TrackedProp_OutOfMemory:
            return "TrackedProp_OutOfMemory";
        case vr::TrackedProp_InvalidContainer:
            return "TrackedProp_InvalidContainer";
    }
    return "Unknown property error";
}

}  // namespace

class SubstituteHost::ServerDriverHost final : public vr::IVRServerDriverHost {
  public:
    explicit ServerDriverHost(SubstituteHost& host) : host_(host) {}

    // The devices are another driver's; this host takes none from the driver.
    bool TrackedDeviceAdded(const char*, vr::ETrackedDeviceClass,
                            vr::ITrackedDeviceServerDriver*) override {
        // The driver's own devices are never taken, so every call reports that the device was
        // refused.
        return false;
    }
    void TrackedDevicePoseUpdated(uint32_t, const vr::DriverPose_t&, uint32_t) override {}
    void VsyncEvent(double) override {}
    // Queued like any other event, for the next polls.
    void VendorSpecificEvent(uint32_t unWhichDevice, vr::EVREventType eventType,
                             const vr::VREvent_Data_t& eventData, double) override {
        // The event is zeroed first, so any field not set here reads as zero. The event's age
        // argument is ignored.
        vr::VREvent_t event{};
        event.eventType = static_cast<uint32_t>(eventType);
        event.trackedDeviceIndex = unWhichDevice;
        event.data = eventData;
        // Shares the queue with pushEvent under the same lock, so events from both sources come
        // out in the order they were queued.
        std::lock_guard lock(host_.mutex_);
        host_.events_.push_back(event);
    }
    bool IsExiting() override { return false; }
    bool PollNextEvent(vr::VREvent_t* pEvent, uint32_t uncbVREvent) override {
        std::lock_guard lock(host_.mutex_);
        // A wrong struct size or a null target makes the call report no event without consuming
        // one, so the event stays queued for a correct poll.
        if (host_.events_.empty() || pEvent == nullptr || uncbVREvent != sizeof(vr::VREvent_t)) {
            return false;
        }
        *pEvent = host_.events_.front();
        host_.events_.pop_front();
        return true;
    }
    // No device is tracked here: every pose is invalid and disconnected.
    void GetRawTrackedDevicePoses(float, vr::TrackedDevicePose_t* pTrackedDevicePoseArray,
                                  uint32_t unTrackedDevicePoseArrayCount) override {
        if (pTrackedDevicePoseArray == nullptr) {
            return;
        }
        // Value-initialised poses are all zero, so every pose reads as invalid and its device as
        // disconnected.
        std::fill_n(pTrackedDevicePoseArray, unTrackedDevicePoseArrayCount,
                    vr::TrackedDevicePose_t{});
    }
    void RequestRestart(const char*, const char*, const char*, const char*) override {}
    // No frame timing is ever filled in; the count returned is zero.
    uint32_t GetFrameTimings(vr::Compositor_FrameTiming*, uint32_t) override { return 0; }
    void SetDisplayEyeToHead(uint32_t, const vr::HmdMatrix34_t&,
                             const vr::HmdMatrix34_t&) override {}
    void SetDisplayProjectionRaw(uint32_t, const vr::HmdRect2_t&, const vr::HmdRect2_t&) override {}
    void SetRecommendedRenderTargetSize(uint32_t, uint32_t, uint32_t) override {}

  private:
    SubstituteHost& host_;
};

// Every call forwards to the host's settings map; readSetting and writeSetting handle null section
// and key names.
class SubstituteHost::Settings final : public vr::IVRSettings {
  public:
    explicit Settings(SubstituteHost& host) : host_(host) {}
    const char* GetSettingsErrorNameFromEnum(vr::EVRSettingsError eError) override {
        return settingsErrorName(eError);
    }
    void SetBool(const char* section, const char* key, bool value,
                 vr::EVRSettingsError* err) override {
        host_.writeSetting(section, key, value, err);
    }
    void SetInt32(const char* section, const char* key, int32_t value,
                  vr::EVRSettingsError* err) override {
        host_.writeSetting(section, key, std::int32_t{value}, err);
    }
    void SetFloat(const char* section, const char* key, float value,
                  vr::EVRSettingsError* err) override {
        host_.writeSetting(section, key, value, err);
    }
    void SetString(const char* section, const char* key, const char* value,
                   vr::EVRSettingsError* err) override {
        if (value == nullptr) {
            // A null string is refused with WriteFailed before the map is touched, so any stored
            // value and error stay as they were.
            if (err != nullptr) {
                *err = vr::VRSettingsError_WriteFailed;
            }
            return;
        }
        host_.writeSetting(section, key, std::string(value), err);
    }
    bool GetBool(const char* section, const char* key, vr::EVRSettingsError* err) override {
        return host_.readSetting<bool>(section, key, err);
    }
    int32_t GetInt32(const char* section, const char* key, vr::EVRSettingsError* err) override {
        return host_.readSetting<std::int32_t>(section, key, err);
    }
    float GetFloat(const char* section, const char* key, vr::EVRSettingsError* err) override {
        return host_.readSetting<float>(section, key, err);
    }
    void GetString(const char* section, const char* key, char* value, uint32_t valueLen,
                   vr::EVRSettingsError* err) override {
        const std::string text = host_.readSetting<std::string>(section, key, err);
        // copyText's needed size is dropped and the error code comes only from the read. A buffer
        // that is too small therefore gets a shortened text and no error.
        copyText(text, value, valueLen);
    }
    void RemoveSection(const char* section, vr::EVRSettingsError* err) override {
        // A null key means the whole section in removeSettings.
        host_.removeSettings(section, nullptr, err);
    }
    void RemoveKeyInSection(const char* section, const char* key,
                            vr::EVRSettingsError* err) override {
        // A null key becomes the key "", so only that one entry goes, not the section.
        host_.removeSettings(section, key != nullptr ? key : "", err);
    }

  private:
    SubstituteHost& host_;
};

// The headset's container holds no property this host knows of, and it is
// another driver's device, so writes to it are refused.
class SubstituteHost::Properties final : public vr::IVRProperties {
  public:
    explicit Properties(SubstituteHost& host) : host_(host) {}
    vr::ETrackedPropertyError ReadPropertyBatch(vr::PropertyContainerHandle_t ulContainerHandle,
                                                vr::PropertyRead_t* pBatch,
                                                uint32_t unBatchEntryCount) override {
        // Every entry fails. With the headset's container the error is UnknownProperty; otherwise
        // it is the container's error, which is also what the call returns.
        const vr::ETrackedPropertyError result = containerError(ulContainerHandle);
        // A null batch is skipped, but the container's result is still returned.
        for (uint32_t i = 0; pBatch != nullptr && i < unBatchEntryCount; ++i) {
            pBatch[i].unTag = vr::k_unInvalidPropertyTag;
            pBatch[i].unRequiredBufferSize = 0;
            pBatch[i].eError =
                result == vr::TrackedProp_Success ? vr::TrackedProp_UnknownProperty : result;
        }
        return result;
    }
    vr::ETrackedPropertyError WritePropertyBatch(vr::PropertyContainerHandle_t ulContainerHandle,
                                                 vr::PropertyWrite_t* pBatch,
                                                 uint32_t unBatchEntryCount) override {
        vr::ETrackedPropertyError result = containerError(ulContainerHandle);
        if (result == vr::TrackedProp_Success) {
            // A valid container still refuses the write: it belongs to another driver's device.
            result = vr::TrackedProp_PermissionDenied;
        }
        for (uint32_t i = 0; pBatch != nullptr && i < unBatchEntryCount; ++i) {
            pBatch[i].eError = result;
        }
        return result;
    }
    const char* GetPropErrorNameFromEnum(vr::ETrackedPropertyError error) override {
        return propertyErrorName(error);
    }
    vr::PropertyContainerHandle_t TrackedDeviceToPropertyContainer(
        vr::TrackedDeviceIndex_t nDevice) override {
        std::lock_guard lock(host_.mutex_);
        // Only the headset's index maps to a container; any other device gets 0.
        return nDevice == vr::k_unTrackedDeviceIndex_Hmd ? host_.hmdContainer_ : 0;
    }

  private:
    vr::ETrackedPropertyError containerError(vr::PropertyContainerHandle_t container) {
        std::lock_guard lock(host_.mutex_);
        // Even if hmdContainer_ holds k_ulInvalidPropertyContainer, that handle never counts as
        // valid.
        return container != vr::k_ulInvalidPropertyContainer && container == host_.hmdContainer_
                   ? vr::TrackedProp_Success
                   : vr::TrackedProp_InvalidContainer;
    }

    SubstituteHost& host_;
};

class SubstituteHost::DriverLog final : public vr::IVRDriverLog {
  public:
    explicit DriverLog(SubstituteHost& host) : host_(host) {}
    // Lines go to addLog, which stores them, wakes waitForLog and calls the log observer.
    void Log(const char* pchLogMessage) override { host_.addLog(pchLogMessage); }

  private:
    SubstituteHost& host_;
};

// One driver, this one, always enabled.
class SubstituteHost::DriverManager final : public vr::IVRDriverManager {
  public:
    uint32_t GetDriverCount() const override { return 1; }
    uint32_t GetDriverName(vr::DriverId_t nDriver, char* pchValue, uint32_t unBufferSize) override {
        if (nDriver != 0) {
            // Only driver index 0 exists. Any other index gets an empty string, when a buffer is
            // given, and a length of 0 rather than copyText's 1.
            copyText("", pchValue, unBufferSize);
            return 0;
        }
        return copyText(kDriverName, pchValue, unBufferSize);
    }
    vr::DriverHandle_t GetDriverHandle(const char* pchDriverName) override {
        return pchDriverName != nullptr && std::string_view(pchDriverName) == kDriverName
                   ? kDriverHandle
                   : vr::k_ulInvalidDriverHandle;
    }
    bool IsEnabled(vr::DriverId_t nDriver) const override { return nDriver == 0; }
};

// No shared resources: nothing loads and no path resolves.
class SubstituteHost::Resources final : public vr::IVRResources {
  public:
    // Nothing loads, so the result is zero bytes and the buffer is left untouched.
    uint32_t LoadSharedResource(const char*, char*, uint32_t) override { return 0; }
    uint32_t GetResourceFullPath(const char*, const char*, char* pchPathBuffer,
                                 uint32_t unBufferLen) override {
        // The path buffer gets an empty string and the result is 0, not the 1 that copyText
        // returns for an empty text.
        copyText("", pchPathBuffer, unBufferLen);
        return 0;
    }
};

class SubstituteHost::DriverInput final : public vr::IVRDriverInput {
  public:
    explicit DriverInput(SubstituteHost& host) : host_(host) {}

    // Each call is recorded, failures included. A forced failure wins over every other check and
    // is used up even when the arguments are bad. After that come the container check and then the
    // null checks. Success keeps InputCreate's default result.
    vr::EVRInputError CreateBooleanComponent(vr::PropertyContainerHandle_t ulContainer,
                                             const char* pchName,
                                             vr::VRInputComponentHandle_t* pHandle) override {
        InputCreate record;
        std::function<void(const InputCreate&)> observer;
        {
            std::lock_guard lock(host_.mutex_);
            record.container = ulContainer;
            record.path = pchName != nullptr ? pchName : "";
            // The time is in seconds since the host was built, from now().
            record.seconds = host_.now();
            if (host_.createFailures_ > 0) {
                --host_.createFailures_;
                record.result = host_.createFailure_;
            } else if (ulContainer == 0 || ulContainer != host_.hmdContainer_) {
                record.result = vr::VRInputError_InvalidDevice;
            } else if (pHandle == nullptr || pchName == nullptr) {
                record.result = vr::VRInputError_InvalidParam;
            } else {
                // Handles come from a counter that only rises, so handles are never reused.
                // Putting the handle in liveHandles_ is what lets UpdateBooleanComponent accept
                // it.
                record.handle = host_.nextHandle_++;
                host_.liveHandles_.insert(record.handle);
                *pHandle = record.handle;
            }
            host_.creates_.push_back(record);
            // The observer is copied under the lock and called after it is released, so the record
            // is already in creates_ and the observer may call back into the host.
            observer = host_.createObserver_;
        }
        if (observer) {
            observer(record);
        }
        return record.result;
    }

    vr::EVRInputError UpdateBooleanComponent(vr::VRInputComponentHandle_t ulComponent,
                                             bool bNewValue, double) override {
        InputUpdate record;
        std::function<void(const InputUpdate&)> observer;
        {
            std::lock_guard lock(host_.mutex_);
            record.handle = ulComponent;
            record.value = bNewValue;
            record.seconds = host_.now();
            // A forced failure is used up even for a live handle. Otherwise only a handle that is
            // not live fails. The new value goes nowhere except into the record.
            if (host_.updateFailures_ > 0) {
                --host_.updateFailures_;
                record.result = host_.updateFailure_;
            } else if (host_.liveHandles_.count(ulComponent) == 0) {
                record.result = vr::VRInputError_InvalidHandle;
            }
            host_.updates_.push_back(record);
            observer = host_.updateObserver_;
        }
        if (observer) {
            observer(record);
        }
        return record.result;
    }

    // Boolean components are all this host offers: the other kinds are
    // refused, so no handle of theirs can be updated either.
    vr::EVRInputError CreateScalarComponent(vr::PropertyContainerHandle_t, const char*,
                                            vr::VRInputComponentHandle_t*, vr::EVRScalarType,
                                            vr::EVRScalarUnits) override {
        // Each of the other create calls fails with WrongType and each update with InvalidHandle,
        // since only boolean handles are ever live.
        return vr::VRInputError_WrongType;
    }
    vr::EVRInputError UpdateScalarComponent(vr::VRInputComponentHandle_t, float, double) override {
        return vr::VRInputError_InvalidHandle;
    }
    vr::EVRInputError CreateHapticComponent(vr::PropertyContainerHandle_t, const char*,
                                            vr::VRInputComponentHandle_t*) override {
        return vr::VRInputError_WrongType;
    }
    vr::EVRInputError CreateSkeletonComponent(vr::PropertyContainerHandle_t, const char*,
                                              const char*, const char*,
                                              vr::EVRSkeletalTrackingLevel,
                                              const vr::VRBoneTransform_t*, uint32_t,
                                              vr::VRInputComponentHandle_t*) override {
        return vr::VRInputError_WrongType;
    }
    vr::EVRInputError UpdateSkeletonComponent(vr::VRInputComponentHandle_t,
                                              vr::EVRSkeletalMotionRange,
                                              const vr::VRBoneTransform_t*, uint32_t) override {
        return vr::VRInputError_InvalidHandle;
    }

  private:
    SubstituteHost& host_;
};

// start_ is set before anything else, so now() has its base from construction on. Each interface
// object keeps a reference to this host and is owned by it.
SubstituteHost::SubstituteHost()
    : start_(std::chrono::steady_clock::now()),
      serverDriverHost_(std::make_unique<ServerDriverHost>(*this)),
      settingsIf_(std::make_unique<Settings>(*this)),
      properties_(std::make_unique<Properties>(*this)),
      driverLog_(std::make_unique<DriverLog>(*this)),
      driverManager_(std::make_unique<DriverManager>()),
      resources_(std::make_unique<Resources>()),
      driverInput_(std::make_unique<DriverInput>(*this)) {}

// Defined here, where the nested classes are complete, so std::unique_ptr can destroy them.
SubstituteHost::~SubstituteHost() = default;

void* SubstituteHost::GetGenericInterface(const char* version, vr::EVRInitError* peError) {
    // Each failure sets InterfaceNotFound, when the caller asked for the error, and returns null.
    auto fail = [&]() -> void* {
        if (peError != nullptr) {
            *peError = vr::VRInitError_Init_InterfaceNotFound;
        }
        return nullptr;
    };
    if (version == nullptr) {
        return fail();
    }
    {
        std::lock_guard lock(mutex_);
        // The hidden set is checked before the version names, so a test can hide any interface,
        // even one this host provides.
        if (missing_.count(std::string_view(version)) != 0) {
            return fail();
        }
    }
    const std::string_view v(version);
    void* found = nullptr;
    // The pointer is cast to the exact interface type before it becomes void*, so a caller casting
    // it back to that interface gets a valid pointer.
    if (v == vr::IVRServerDriverHost_Version) {
        found = static_cast<vr::IVRServerDriverHost*>(serverDriverHost_.get());
    } else if (v == vr::IVRSettings_Version) {
        found = static_cast<vr::IVRSettings*>(settingsIf_.get());
    } else if (v == vr::IVRProperties_Version) {
        found = static_cast<vr::IVRProperties*>(properties_.get());
    } else if (v == vr::IVRDriverLog_Version) {
        found = static_cast<vr::IVRDriverLog*>(driverLog_.get());
    } else if (v == vr::IVRDriverManager_Version) {
        found = static_cast<vr::IVRDriverManager*>(driverManager_.get());
    } else if (v == vr::IVRResources_Version) {
        found = static_cast<vr::IVRResources*>(resources_.get());
    } else if (v == vr::IVRDriverInput_Version) {
        found = static_cast<vr::IVRDriverInput*>(driverInput_.get());
    }
    if (found == nullptr) {
        return fail();
    }
    if (peError != nullptr) {
        *peError = vr::VRInitError_None;
    }
    return found;
}

vr::DriverHandle_t SubstituteHost::GetDriverHandle() {
    return kDriverHandle;
}

void SubstituteHost::setInterfaceMissing(std::string_view version, bool missing) {
    std::lock_guard lock(mutex_);
    if (missing) {
        // Hiding the same version twice needs only one call to show it again.
        missing_.emplace(version);
    } else if (auto it = missing_.find(version); it != missing_.end()) {
        missing_.erase(it);
    }
}

void SubstituteHost::setSetting(std::string_view section, std::string_view key,
                                SettingValue value) {
    std::lock_guard lock(mutex_);
    // Replaces the value and clears any read error set for the key.
    settings_[settingKey(section, key)] = SettingEntry{value, vr::VRSettingsError_None};
}

void SubstituteHost::setSettingError(std::string_view section, std::string_view key,
                                     vr::EVRSettingsError code) {
    std::lock_guard lock(mutex_);
    // On an absent key this makes an entry with no value. Reads then return this error; with code
    // None they report UnsetSettingHasNoDefault.
    settings_[settingKey(section, key)].error = code;
}

void SubstituteHost::clearSetting(std::string_view section, std::string_view key) {
    std::lock_guard lock(mutex_);
    // Removes the value and any read error together.
    settings_.erase(settingKey(section, key));
}

// Outcomes in order: no entry gives UnsetSettingHasNoDefault and T{}; a set error gives that
// error; a stored text read as a number, or a number as text, gives ReadFailed and T{}; an entry
// with no value keeps UnsetSettingHasNoDefault. Numbers and bools convert through static_cast, so
// a stored 2.7f read as int32 gives 2.
template <typename T>
T SubstituteHost::readSetting(const char* section, const char* key, vr::EVRSettingsError* error) {
    vr::EVRSettingsError code = vr::VRSettingsError_UnsetSettingHasNoDefault;
    T value{};
    {
        std::lock_guard lock(mutex_);
        auto it = settings_.find(settingKey(section ? section : "", key ? key : ""));
        if (it != settings_.end()) {
            const bool wantText = std::is_same_v<T, std::string>;
            if (it->second.error != vr::VRSettingsError_None) {
                code = it->second.error;
                // A failing read hands back garbage; the driver must ignore it.
                if constexpr (!std::is_same_v<T, std::string>) {
                    // As a bool this value reads as true.
                    value = static_cast<T>(-12345);
                }
            } else if (it->second.value &&
                       std::holds_alternative<std::string>(*it->second.value) != wantText) {
                code = vr::VRSettingsError_ReadFailed;
            } else if (it->second.value) {
                code = vr::VRSettingsError_None;
                value = std::visit(
                    [](const auto& x) -> T {
                        using X = std::decay_t<decltype(x)>;
                        if constexpr (std::is_same_v<T, std::string> ==
                                      std::is_same_v<X, std::string>) {
                            return static_cast<T>(x);
                        } else {
                            // The type check above has already sent mismatched kinds to
                            // ReadFailed, so this branch is never taken.
                            return T{};  // ruled out above
                        }
                    },
                    *it->second.value);
            }
        }
    }
    if (error != nullptr) {
        *error = code;
    }
    return value;
}

void SubstituteHost::writeSetting(const char* section, const char* key, SettingValue value,
                                  vr::EVRSettingsError* error) {
    vr::EVRSettingsError code = vr::VRSettingsError_None;
    // A null section or key stores nothing and reports WriteFailed.
    if (section == nullptr || key == nullptr) {
        code = vr::VRSettingsError_WriteFailed;
    } else {
        // A failure set for the key's reads stays: it belongs to the test.
        std::lock_guard lock(mutex_);
        // Only the value is replaced, so a read error set by the test still fails the reads that
        // follow the write.
        settings_[settingKey(section, key)].value = std::move(value);
    }
    if (error != nullptr) {
        *error = code;
    }
}

void SubstituteHost::removeSettings(const char* section, const char* key,
                                    vr::EVRSettingsError* error) {
    if (section != nullptr) {
        std::lock_guard lock(mutex_);
        if (key != nullptr) {
            // The entry goes with its read error; later reads report UnsetSettingHasNoDefault.
            settings_.erase(settingKey(section, key));
        } else {
            // Every key of the section sorts right after "section\x1f".
            const std::string prefix = settingKey(section, "");
            auto it = settings_.lower_bound(prefix);
            // Example: for section "a" the prefix is "a\x1f", so the key "ab\x1fk" does not match
            // it and stays.
            while (it != settings_.end() && it->first.compare(0, prefix.size(), prefix) == 0) {
                it = settings_.erase(it);
            }
        }
    }
    if (error != nullptr) {
        *error = section != nullptr ? vr::VRSettingsError_None : vr::VRSettingsError_WriteFailed;
    }
}

void SubstituteHost::setHmdContainer(vr::PropertyContainerHandle_t container) {
    std::lock_guard lock(mutex_);
    hmdContainer_ = container;
}

void SubstituteHost::pushEvent(std::uint32_t eventType, vr::TrackedDeviceIndex_t device) {
    std::lock_guard lock(mutex_);
    vr::VREvent_t event{};
    event.eventType = eventType;
    event.trackedDeviceIndex = device;
    events_.push_back(event);
    // Deactivating the headset makes every handle stale, so later updates get InvalidHandle. The
    // create records are kept.
    if (eventType == vr::VREvent_TrackedDeviceDeactivated &&
        device == vr::k_unTrackedDeviceIndex_Hmd) {
        liveHandles_.clear();  // the headset's components go with it
    }
}

void SubstituteHost::failCreates(vr::EVRInputError code, int count) {
    std::lock_guard lock(mutex_);
    // A new call replaces the count left from an earlier one. A count of zero or less forces no
    // failures, since creates check for more than zero.
    createFailure_ = code;
    createFailures_ = count;
}

void SubstituteHost::failUpdates(vr::EVRInputError code, int count) {
    std::lock_guard lock(mutex_);
    updateFailure_ = code;
    updateFailures_ = count;
}

void SubstituteHost::setLogObserver(std::function<void(const std::string&)> observer) {
    std::lock_guard lock(mutex_);
    logObserver_ = std::move(observer);
}

void SubstituteHost::setCreateObserver(std::function<void(const InputCreate&)> observer) {
    std::lock_guard lock(mutex_);
    createObserver_ = std::move(observer);
}

void SubstituteHost::setUpdateObserver(std::function<void(const InputUpdate&)> observer) {
    std::lock_guard lock(mutex_);
    updateObserver_ = std::move(observer);
}

void SubstituteHost::addLog(const char* text) {
    // A null message is logged as an empty line, so lines stay one per call.
    std::string line = text != nullptr ? text : "";
    std::function<void(const std::string&)> observer;
    {
        std::lock_guard lock(mutex_);
        log_.push_back(line);
        observer = logObserver_;
    }
    // Waiters are notified after the lock is released, and the observer is called outside it, so
    // either may lock the host again.
    logCv_.notify_all();
    if (observer) {
        observer(line);
    }
}

std::vector<std::string> SubstituteHost::logLines() const {
    std::lock_guard lock(mutex_);
    return log_;
}

std::string SubstituteHost::logText() const {
    std::lock_guard lock(mutex_);
    std::string all;
    // Lines are joined with no separator, so any line breaks come only from the messages
    // themselves.
    for (const auto& line : log_) {
        all += line;
    }
    return all;
}

bool SubstituteHost::waitForLog(std::string_view needle, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The predicate is checked before waiting, so a line already logged, even before the call,
    // returns true at once. A timeout returns false. A needle split across two lines is never
    // found.
    return logCv_.wait_for(lock, timeout, [&] {
        return std::any_of(log_.begin(), log_.end(), [&](const std::string& line) {
            return line.find(needle) != std::string::npos;
        });
    });
}

std::size_t SubstituteHost::countLog(std::string_view needle) const {
    std::lock_guard lock(mutex_);
    // Counts lines that contain the needle, not occurrences: a line holding it twice counts once.
    return static_cast<std::size_t>(std::count_if(
        log_.begin(), log_.end(),
        [&](const std::string& line) { return line.find(needle) != std::string::npos; }));
}

void SubstituteHost::clearLog() {
    std::lock_guard lock(mutex_);
    // Clears the stored lines, so a later waitForLog or countLog sees only new ones.
    log_.clear();
}

std::vector<InputCreate> SubstituteHost::creates() const {
    std::lock_guard lock(mutex_);
    // Returns a copy taken under the lock, so the caller can read it while the driver keeps
    // calling.
    return creates_;
}

std::vector<InputUpdate> SubstituteHost::updates() const {
    std::lock_guard lock(mutex_);
    return updates_;
}

double SubstituteHost::now() const {
    // Steady-clock seconds since construction, as a fraction, so records from a run share one base
    // that does not jump.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

}  // namespace tavrel::host
