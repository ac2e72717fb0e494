// Declarations of the VR runtime's driver interface: the subset this driver
// uses, with the runtime's names, signatures, constants and version texts.
// The driver context and its accessors are inline, as in the runtime's own
// header, so the driver looks its host interfaces up once per Init.
#pragma once

#include <atomic>
#include <type_traits>
#include <cstddef>
#include <cstdint>

namespace vr {

typedef uint32_t TrackedDeviceIndex_t;
typedef uint64_t PropertyContainerHandle_t;
typedef uint64_t VRInputComponentHandle_t;
typedef uint64_t DriverHandle_t;

static const TrackedDeviceIndex_t k_unTrackedDeviceIndex_Hmd = 0;
static const PropertyContainerHandle_t k_ulInvalidPropertyContainer = 0;
static const VRInputComponentHandle_t k_ulInvalidInputComponentHandle = 0;

enum EVRInitError {
    VRInitError_None = 0,
    VRInitError_Unknown = 1,
    VRInitError_Init_InterfaceNotFound = 105,
    VRInitError_Init_InvalidInterface = 106,
    VRInitError_Driver_Failed = 200,
};

enum EVRSettingsError {
    VRSettingsError_None = 0,
    VRSettingsError_IPCFailed = 1,
    VRSettingsError_WriteFailed = 2,
    VRSettingsError_ReadFailed = 3,
    VRSettingsError_JsonParseFailed = 4,
    VRSettingsError_UnsetSettingHasNoDefault = 5,
};

enum EVRInputError {
    VRInputError_None = 0,
    VRInputError_NameNotFound = 1,
    VRInputError_WrongType = 2,
    VRInputError_InvalidHandle = 3,
    VRInputError_InvalidParam = 4,
    VRInputError_NoSteam = 5,
    VRInputError_MaxCapacityReached = 6,
    VRInputError_IPCError = 7,
    VRInputError_NoActiveActionSet = 8,
    VRInputError_InvalidDevice = 9,
    VRInputError_InvalidSkeleton = 10,
    VRInputError_InvalidBoneCount = 11,
    VRInputError_InvalidCompressedData = 12,
    VRInputError_NoData = 13,
    VRInputError_BufferTooSmall = 14,
    VRInputError_MismatchedActionManifest = 15,
    VRInputError_MissingSkeletonData = 16,
    VRInputError_InvalidBoneIndex = 17,
    VRInputError_InvalidPriority = 18,
    VRInputError_PermissionDenied = 19,
    VRInputError_InvalidRenderModel = 20,
};

enum EVREventType {
    VREvent_None = 0,
    VREvent_TrackedDeviceActivated = 100,
    VREvent_TrackedDeviceDeactivated = 101,
    VREvent_TrackedDeviceUpdated = 102,
};

#pragma pack(push, 4)
// Event payload; only its size matters to this driver.
union VREvent_Data_t {
    uint8_t reserved[52];
    struct {
        uint64_t ulUserValue;
    } user;
};

struct VREvent_t {
    uint32_t eventType;
    TrackedDeviceIndex_t trackedDeviceIndex;
    float eventAgeSeconds;
    VREvent_Data_t data;
};
#pragma pack(pop)
static_assert(sizeof(VREvent_t) == 64, "the host copies 64-byte event records");

class IVRDriverContext {
public:
    virtual void* GetGenericInterface(const char* pchInterfaceVersion,
                                      EVRInitError* peError = nullptr) = 0;
    virtual DriverHandle_t GetDriverHandle() = 0;
};

class IServerTrackedDeviceProvider {
public:
    virtual EVRInitError Init(IVRDriverContext* pDriverContext) = 0;
    virtual void Cleanup() = 0;
    virtual const char* const* GetInterfaceVersions() = 0;
    virtual void RunFrame() = 0;
    virtual bool ShouldBlockStandbyMode() = 0;
    virtual void EnterStandby() = 0;
    virtual void LeaveStandby() = 0;
};
static const char* const IServerTrackedDeviceProvider_Version = "IServerTrackedDeviceProvider_004";

class IVRServerDriverHost {
public:
    virtual bool PollNextEvent(VREvent_t* pEvent, uint32_t uncbVREvent) = 0;
};
static const char* const IVRServerDriverHost_Version = "IVRServerDriverHost_006";

class IVRSettings {
public:
    virtual bool GetBool(const char* pchSection, const char* pchSettingsKey,
                         EVRSettingsError* peError = nullptr) = 0;
    virtual int32_t GetInt32(const char* pchSection, const char* pchSettingsKey,
                             EVRSettingsError* peError = nullptr) = 0;
    virtual float GetFloat(const char* pchSection, const char* pchSettingsKey,
                           EVRSettingsError* peError = nullptr) = 0;
};
static const char* const IVRSettings_Version = "IVRSettings_003";

class IVRProperties {
public:
    virtual PropertyContainerHandle_t TrackedDeviceToPropertyContainer(
        TrackedDeviceIndex_t nDevice) = 0;
};
static const char* const IVRProperties_Version = "IVRProperties_001";

class IVRDriverLog {
public:
    virtual void Log(const char* pchLogMessage) = 0;
};
static const char* const IVRDriverLog_Version = "IVRDriverLog_001";

// Looked up at set-up; this driver calls nothing on it.
class IVRDriverManager {
public:
    virtual uint32_t GetDriverCount() const = 0;
};
static const char* const IVRDriverManager_Version = "IVRDriverManager_001";

// Looked up at set-up; this driver calls nothing on it.
class IVRResources {
public:
    virtual uint32_t LoadSharedResource(const char* pchResourceName, char* pchBuffer,
                                        uint32_t unBufferLen) = 0;
};
static const char* const IVRResources_Version = "IVRResources_001";

class IVRDriverInput {
public:
    virtual EVRInputError CreateBooleanComponent(PropertyContainerHandle_t ulContainer,
                                                 const char* pchName,
                                                 VRInputComponentHandle_t* pHandle) = 0;
    virtual EVRInputError UpdateBooleanComponent(VRInputComponentHandle_t ulComponent,
                                                 bool bNewValue, double fTimeOffset) = 0;
};
static const char* const IVRDriverInput_Version = "IVRDriverInput_003";

// The driver's record of its host: the context and the interfaces looked up
// through it. Threads other than the host's read it (the driver log above all),
// so every field is atomic.
class COpenVRDriverContext {
public:
    EVRInitError InitServer() {
        Clear();
        EVRInitError error = VRInitError_None;
        auto lookup = [&](auto& slot, const char* version) {
            using T = std::remove_pointer_t<typename std::decay_t<decltype(slot)>::value_type>;
            EVRInitError e = VRInitError_None;
            void* p = context_.load()->GetGenericInterface(version, &e);
            slot.store(static_cast<T*>(p));
            if (p == nullptr && error == VRInitError_None) {
                error = VRInitError_Init_InterfaceNotFound;
            }
        };
        lookup(serverDriverHost_, IVRServerDriverHost_Version);
        lookup(settings_, IVRSettings_Version);
        lookup(properties_, IVRProperties_Version);
        lookup(driverLog_, IVRDriverLog_Version);
        lookup(driverManager_, IVRDriverManager_Version);
        lookup(resources_, IVRResources_Version);
        return error;
    }

    void SetContext(IVRDriverContext* context) { context_.store(context); }
    IVRDriverContext* Context() const { return context_.load(); }

    void Clear() {
        serverDriverHost_.store(nullptr);
        settings_.store(nullptr);
        properties_.store(nullptr);
        driverLog_.store(nullptr);
        driverManager_.store(nullptr);
        resources_.store(nullptr);
        driverInput_.store(nullptr);
    }

    void Cleanup() {
        Clear();
        context_.store(nullptr);
    }

    IVRServerDriverHost* ServerDriverHost() const { return serverDriverHost_.load(); }
    IVRSettings* Settings() const { return settings_.load(); }
    IVRProperties* Properties() const { return properties_.load(); }
    IVRDriverLog* DriverLog() const { return driverLog_.load(); }
    IVRDriverManager* DriverManager() const { return driverManager_.load(); }
    IVRResources* Resources() const { return resources_.load(); }

    // Looked up on first use and kept.
    IVRDriverInput* DriverInput() {
        IVRDriverInput* input = driverInput_.load();
        IVRDriverContext* context = context_.load();
        if (input == nullptr && context != nullptr) {
            input = static_cast<IVRDriverInput*>(
                context->GetGenericInterface(IVRDriverInput_Version, nullptr));
            driverInput_.store(input);
        }
        return input;
    }

private:
    std::atomic<IVRDriverContext*> context_{nullptr};
    std::atomic<IVRServerDriverHost*> serverDriverHost_{nullptr};
    std::atomic<IVRSettings*> settings_{nullptr};
    std::atomic<IVRProperties*> properties_{nullptr};
    std::atomic<IVRDriverLog*> driverLog_{nullptr};
    std::atomic<IVRDriverManager*> driverManager_{nullptr};
    std::atomic<IVRResources*> resources_{nullptr};
    std::atomic<IVRDriverInput*> driverInput_{nullptr};
};

inline COpenVRDriverContext& OpenVRInternal_ModuleServerDriverContext() {
    static COpenVRDriverContext context;
    return context;
}

inline IVRDriverContext* VRDriverContext() {
    return OpenVRInternal_ModuleServerDriverContext().Context();
}
inline IVRServerDriverHost* VRServerDriverHost() {
    return OpenVRInternal_ModuleServerDriverContext().ServerDriverHost();
}
inline IVRSettings* VRSettings() { return OpenVRInternal_ModuleServerDriverContext().Settings(); }
inline IVRProperties* VRProperties() {
    return OpenVRInternal_ModuleServerDriverContext().Properties();
}
inline IVRDriverLog* VRDriverLog() { return OpenVRInternal_ModuleServerDriverContext().DriverLog(); }
inline IVRDriverManager* VRDriverManager() {
    return OpenVRInternal_ModuleServerDriverContext().DriverManager();
}
inline IVRResources* VRResources() { return OpenVRInternal_ModuleServerDriverContext().Resources(); }
inline IVRDriverInput* VRDriverInput() {
    return OpenVRInternal_ModuleServerDriverContext().DriverInput();
}

// Records the context, then looks up the host interfaces; the context stays
// recorded even when a lookup fails.
inline EVRInitError InitServerDriverContext(IVRDriverContext* pContext) {
    COpenVRDriverContext& c = OpenVRInternal_ModuleServerDriverContext();
    c.SetContext(pContext);
    return c.InitServer();
}

inline void CleanupDriverContext() { OpenVRInternal_ModuleServerDriverContext().Cleanup(); }

}  // namespace vr

#define VR_INIT_SERVER_DRIVER_CONTEXT(pContext)                              \
    {                                                                        \
        vr::EVRInitError eError = vr::InitServerDriverContext(pContext);     \
        if (eError != vr::VRInitError_None) return eError;                   \
    }

#define VR_CLEANUP_SERVER_DRIVER_CONTEXT() vr::CleanupDriverContext();
