#include "host/substitute_host.h"

#include <algorithm>

namespace tavrel::host {
namespace {

std::string settingKey(std::string_view section, std::string_view key) {
    std::string k(section);
    k += '\x1f';
    k += key;
    return k;
}

template <typename T>
T convertSetting(const SettingValue& v) {
    return std::visit([](auto x) { return static_cast<T>(x); }, v);
}

}  // namespace

class SubstituteHost::ServerDriverHost final : public vr::IVRServerDriverHost {
public:
    explicit ServerDriverHost(SubstituteHost& host) : host_(host) {}
    bool PollNextEvent(vr::VREvent_t* pEvent, uint32_t uncbVREvent) override {
        std::lock_guard lock(host_.mutex_);
        if (host_.events_.empty() || pEvent == nullptr || uncbVREvent != sizeof(vr::VREvent_t)) {
            return false;
        }
        *pEvent = host_.events_.front();
        host_.events_.pop_front();
        return true;
    }

private:
    SubstituteHost& host_;
};

class SubstituteHost::Settings final : public vr::IVRSettings {
public:
    explicit Settings(SubstituteHost& host) : host_(host) {}
    bool GetBool(const char* section, const char* key, vr::EVRSettingsError* err) override {
        return host_.readSetting<bool>(section, key, err);
    }
    int32_t GetInt32(const char* section, const char* key, vr::EVRSettingsError* err) override {
        return host_.readSetting<std::int32_t>(section, key, err);
    }
    float GetFloat(const char* section, const char* key, vr::EVRSettingsError* err) override {
        return host_.readSetting<float>(section, key, err);
    }

private:
    SubstituteHost& host_;
};

class SubstituteHost::Properties final : public vr::IVRProperties {
public:
    explicit Properties(SubstituteHost& host) : host_(host) {}
    vr::PropertyContainerHandle_t TrackedDeviceToPropertyContainer(
        vr::TrackedDeviceIndex_t nDevice) override {
        std::lock_guard lock(host_.mutex_);
        return nDevice == vr::k_unTrackedDeviceIndex_Hmd ? host_.hmdContainer_ : 0;
    }

private:
    SubstituteHost& host_;
};

class SubstituteHost::DriverLog final : public vr::IVRDriverLog {
public:
    explicit DriverLog(SubstituteHost& host) : host_(host) {}
    void Log(const char* pchLogMessage) override { host_.addLog(pchLogMessage); }

private:
    SubstituteHost& host_;
};

class SubstituteHost::DriverManager final : public vr::IVRDriverManager {
public:
    uint32_t GetDriverCount() const override { return 1; }
};

class SubstituteHost::Resources final : public vr::IVRResources {
public:
    uint32_t LoadSharedResource(const char*, char*, uint32_t) override { return 0; }
};

class SubstituteHost::DriverInput final : public vr::IVRDriverInput {
public:
    explicit DriverInput(SubstituteHost& host) : host_(host) {}

    vr::EVRInputError CreateBooleanComponent(vr::PropertyContainerHandle_t ulContainer,
                                             const char* pchName,
                                             vr::VRInputComponentHandle_t* pHandle) override {
        InputCreate record;
        std::function<void(const InputCreate&)> observer;
        {
            std::lock_guard lock(host_.mutex_);
            record.container = ulContainer;
            record.path = pchName != nullptr ? pchName : "";
            record.seconds = host_.now();
            if (host_.createFailures_ > 0) {
                --host_.createFailures_;
                record.result = host_.createFailure_;
            } else if (ulContainer == 0 || ulContainer != host_.hmdContainer_) {
                record.result = vr::VRInputError_InvalidDevice;
            } else if (pHandle == nullptr || pchName == nullptr) {
                record.result = vr::VRInputError_InvalidParam;
            } else {
                record.handle = host_.nextHandle_++;
                host_.liveHandles_.insert(record.handle);
                *pHandle = record.handle;
            }
            host_.creates_.push_back(record);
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

private:
    SubstituteHost& host_;
};

SubstituteHost::SubstituteHost()
    : start_(std::chrono::steady_clock::now()),
      serverDriverHost_(std::make_unique<ServerDriverHost>(*this)),
      settingsIf_(std::make_unique<Settings>(*this)),
      properties_(std::make_unique<Properties>(*this)),
      driverLog_(std::make_unique<DriverLog>(*this)),
      driverManager_(std::make_unique<DriverManager>()),
      resources_(std::make_unique<Resources>()),
      driverInput_(std::make_unique<DriverInput>(*this)) {}

SubstituteHost::~SubstituteHost() = default;

void* SubstituteHost::GetGenericInterface(const char* version, vr::EVRInitError* peError) {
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
        if (missing_.count(std::string_view(version)) != 0) {
            return fail();
        }
    }
    const std::string_view v(version);
    void* found = nullptr;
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

void SubstituteHost::setInterfaceMissing(std::string_view version, bool missing) {
    std::lock_guard lock(mutex_);
    if (missing) {
        missing_.emplace(version);
    } else if (auto it = missing_.find(version); it != missing_.end()) {
        missing_.erase(it);
    }
}

void SubstituteHost::setSetting(std::string_view section, std::string_view key, SettingValue value) {
    std::lock_guard lock(mutex_);
    settings_[settingKey(section, key)] = SettingEntry{value, vr::VRSettingsError_None};
}

void SubstituteHost::setSettingError(std::string_view section, std::string_view key,
                                     vr::EVRSettingsError code) {
    std::lock_guard lock(mutex_);
    settings_[settingKey(section, key)].error = code;
}

void SubstituteHost::clearSetting(std::string_view section, std::string_view key) {
    std::lock_guard lock(mutex_);
    settings_.erase(settingKey(section, key));
}

template <typename T>
T SubstituteHost::readSetting(const char* section, const char* key, vr::EVRSettingsError* error) {
    vr::EVRSettingsError code = vr::VRSettingsError_UnsetSettingHasNoDefault;
    T value{};
    {
        std::lock_guard lock(mutex_);
        auto it = settings_.find(settingKey(section ? section : "", key ? key : ""));
        if (it != settings_.end()) {
            if (it->second.error != vr::VRSettingsError_None) {
                code = it->second.error;
                // A failing read hands back garbage; the driver must ignore it.
                value = static_cast<T>(-12345);
            } else if (it->second.value) {
                code = vr::VRSettingsError_None;
                value = convertSetting<T>(*it->second.value);
            }
        }
    }
    if (error != nullptr) {
        *error = code;
    }
    return value;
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
    if (eventType == vr::VREvent_TrackedDeviceDeactivated &&
        device == vr::k_unTrackedDeviceIndex_Hmd) {
        liveHandles_.clear();  // the headset's components go with it
    }
}

void SubstituteHost::failCreates(vr::EVRInputError code, int count) {
    std::lock_guard lock(mutex_);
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
    std::string line = text != nullptr ? text : "";
    std::function<void(const std::string&)> observer;
    {
        std::lock_guard lock(mutex_);
        log_.push_back(line);
        observer = logObserver_;
    }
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
    for (const auto& line : log_) {
        all += line;
    }
    return all;
}

bool SubstituteHost::waitForLog(std::string_view needle, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return logCv_.wait_for(lock, timeout, [&] {
        return std::any_of(log_.begin(), log_.end(), [&](const std::string& line) {
            return line.find(needle) != std::string::npos;
        });
    });
}

std::size_t SubstituteHost::countLog(std::string_view needle) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(log_.begin(), log_.end(), [&](const std::string& line) {
            return line.find(needle) != std::string::npos;
        }));
}

void SubstituteHost::clearLog() {
    std::lock_guard lock(mutex_);
    log_.clear();
}

std::vector<InputCreate> SubstituteHost::creates() const {
    std::lock_guard lock(mutex_);
    return creates_;
}

std::vector<InputUpdate> SubstituteHost::updates() const {
    std::lock_guard lock(mutex_);
    return updates_;
}

double SubstituteHost::now() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

}  // namespace tavrel::host
