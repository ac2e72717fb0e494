// Declarations of the VR runtime's driver interface for the interfaces this
// driver and the substitute host touch, with the runtime's names, signatures,
// constants, version texts and struct layouts.
//
// The runtime calls a driver, and is called by it, through vtables: the slot
// of a method is its position in the class, so every interface below lists all
// of its methods in the runtime's order, including those nothing here calls.
// scripts/check-sdk compares slots, version texts, enum values and layouts
// with a real SDK header when one is at hand.
//
// The driver context and its accessors are inline, as in the runtime's own
// header, and behave as those do: an accessor whose interface is not cached
// yet asks the recorded context, so calling one before Init or after Cleanup
// is a fault. The runtime's version dereferences a null pointer; this one
// stops the process with a message instead, so the fault shows up here too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace vr {

#pragma pack(push, 8)

typedef uint32_t PropertyTypeTag_t;

struct HmdMatrix34_t {
    float m[3][4];
};

struct HmdVector3_t {
    float v[3];
};

struct HmdVector4_t {
    float v[4];
};

struct HmdVector2_t {
    float v[2];
};

struct HmdQuaternionf_t {
    float w, x, y, z;
};

struct HmdRect2_t {
    HmdVector2_t vTopLeft;
    HmdVector2_t vBottomRight;
};

struct VRBoneTransform_t {
    HmdVector4_t position;
    HmdQuaternionf_t orientation;
};

enum ETrackingResult {
    TrackingResult_Uninitialized = 1,
    TrackingResult_Calibrating_InProgress = 100,
    TrackingResult_Calibrating_OutOfRange = 101,
    TrackingResult_Running_OK = 200,
    TrackingResult_Running_OutOfRange = 201,
    TrackingResult_Fallback_RotationOnly = 300,
};

typedef uint32_t DriverId_t;
static const uint32_t k_nDriverNone = 0xFFFFFFFF;

typedef uint32_t TrackedDeviceIndex_t;
static const uint32_t k_unTrackedDeviceIndex_Hmd = 0;
static const uint32_t k_unMaxTrackedDeviceCount = 64;
static const uint32_t k_unTrackedDeviceIndexOther = 0xFFFFFFFE;
static const uint32_t k_unTrackedDeviceIndexInvalid = 0xFFFFFFFF;

enum ETrackedDeviceClass {
    TrackedDeviceClass_Invalid = 0,
    TrackedDeviceClass_HMD = 1,
    TrackedDeviceClass_Controller = 2,
    TrackedDeviceClass_GenericTracker = 3,
    TrackedDeviceClass_TrackingReference = 4,
    TrackedDeviceClass_DisplayRedirect = 5,
    TrackedDeviceClass_Max
};

struct TrackedDevicePose_t {
    HmdMatrix34_t mDeviceToAbsoluteTracking;
    HmdVector3_t vVelocity;
    HmdVector3_t vAngularVelocity;
    ETrackingResult eTrackingResult;
    bool bPoseIsValid;
    bool bDeviceIsConnected;
};

typedef uint64_t PropertyContainerHandle_t;
static const PropertyContainerHandle_t k_ulInvalidPropertyContainer = 0;
static const PropertyTypeTag_t k_unInvalidPropertyTag = 0;

typedef PropertyContainerHandle_t DriverHandle_t;
static const PropertyContainerHandle_t k_ulInvalidDriverHandle = 0;

static const PropertyTypeTag_t k_unFloatPropertyTag = 1;
static const PropertyTypeTag_t k_unInt32PropertyTag = 2;
static const PropertyTypeTag_t k_unUint64PropertyTag = 3;
static const PropertyTypeTag_t k_unBoolPropertyTag = 4;
static const PropertyTypeTag_t k_unStringPropertyTag = 5;
static const PropertyTypeTag_t k_unErrorPropertyTag = 6;
static const PropertyTypeTag_t k_unDoublePropertyTag = 7;

// Only the properties named here; the runtime's list is much longer, and its
// largest value keeps the enum a 32-bit int as here.
enum ETrackedDeviceProperty {
    Prop_Invalid = 0,
    Prop_TrackingSystemName_String = 1000,
    Prop_ModelNumber_String = 1001,
    Prop_SerialNumber_String = 1002,
    Prop_ManufacturerName_String = 1005,
    Prop_VendorSpecific_Reserved_Start = 10000,
    Prop_VendorSpecific_Reserved_End = 10999,
    Prop_TrackedDeviceProperty_Max = 1000000,
};

static const uint32_t k_unMaxPropertyStringSize = 32 * 1024;

enum ETrackedPropertyError {
    TrackedProp_Success = 0,
    TrackedProp_WrongDataType = 1,
    TrackedProp_WrongDeviceClass = 2,
    TrackedProp_BufferTooSmall = 3,
    TrackedProp_UnknownProperty = 4,
    TrackedProp_InvalidDevice = 5,
    TrackedProp_CouldNotContactServer = 6,
    TrackedProp_ValueNotProvidedByDevice = 7,
    TrackedProp_StringExceedsMaximumLength = 8,
    TrackedProp_NotYetAvailable = 9,
    TrackedProp_PermissionDenied = 10,
    TrackedProp_InvalidOperation = 11,
    TrackedProp_CannotWriteToWildcards = 12,
    TrackedProp_IPCReadFailure = 13,
    TrackedProp_OutOfMemory = 14,
    TrackedProp_InvalidContainer = 15,
};

// Only the events named here; the runtime's largest keeps the enum a 32-bit int.
enum EVREventType {
    VREvent_None = 0,
    VREvent_TrackedDeviceActivated = 100,
    VREvent_TrackedDeviceDeactivated = 101,
    VREvent_TrackedDeviceUpdated = 102,
    VREvent_VendorSpecific_Reserved_Start = 10000,
    VREvent_VendorSpecific_Reserved_End = 19999,
};

struct VREvent_Controller_t {
    uint32_t button;
};

struct VREvent_Property_t {
    PropertyContainerHandle_t container;
    ETrackedDeviceProperty prop;
};

// The largest payload of the runtime's event union; it sets the union's size.
struct VREvent_Reserved_t {
    uint64_t reserved0;
    uint64_t reserved1;
    uint64_t reserved2;
    uint64_t reserved3;
    uint64_t reserved4;
    uint64_t reserved5;
};

// The runtime's union has many more members, none larger than `reserved`.
typedef union {
    VREvent_Reserved_t reserved;
    VREvent_Controller_t controller;
    VREvent_Property_t property;
} VREvent_Data_t;

// The record has always been packed to 4 bytes on Linux and macOS (60 bytes)
// and kept its natural 8-byte alignment on Windows (64 bytes); hosts compare
// the size they are handed with their own, so the difference matters.
#if defined(__linux__) || defined(__APPLE__)
#pragma pack(push, 4)
#endif
struct VREvent_t {
    uint32_t eventType;
    TrackedDeviceIndex_t trackedDeviceIndex;
    float eventAgeSeconds;
    VREvent_Data_t data;
};
#if defined(__linux__) || defined(__APPLE__)
#pragma pack(pop)
#endif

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

enum EVRSkeletalMotionRange {
    VRSkeletalMotionRange_WithController = 0,
    VRSkeletalMotionRange_WithoutController = 1,
};

enum EVRSkeletalTrackingLevel {
    VRSkeletalTracking_Estimated = 0,
    VRSkeletalTracking_Partial = 1,
    VRSkeletalTracking_Full = 2,
    VRSkeletalTrackingLevel_Count,
    VRSkeletalTrackingLevel_Max = VRSkeletalTrackingLevel_Count - 1
};

// Only the codes named here; the runtime's largest keeps the enum a 32-bit int.
enum EVRInitError {
    VRInitError_None = 0,
    VRInitError_Unknown = 1,
    VRInitError_Init_InterfaceNotFound = 105,
    VRInitError_Init_InvalidInterface = 106,
    VRInitError_Driver_Failed = 200,
};

#pragma pack(pop)

// Passed by reference or pointer only; nothing here looks inside them.
class ITrackedDeviceServerDriver;
struct DriverPose_t;
struct Compositor_FrameTiming;

// --- settings ---------------------------------------------------------------

enum EVRSettingsError {
    VRSettingsError_None = 0,
    VRSettingsError_IPCFailed = 1,
    VRSettingsError_WriteFailed = 2,
    VRSettingsError_ReadFailed = 3,
    VRSettingsError_JsonParseFailed = 4,
    VRSettingsError_UnsetSettingHasNoDefault = 5,
    VRSettingsError_AccessDenied = 6,
};

static const uint32_t k_unMaxSettingsKeyLength = 128;

class IVRSettings {
  public:
    virtual const char* GetSettingsErrorNameFromEnum(EVRSettingsError eError) = 0;

    virtual void SetBool(const char* pchSection, const char* pchSettingsKey, bool bValue,
                         EVRSettingsError* peError = nullptr) = 0;
    virtual void SetInt32(const char* pchSection, const char* pchSettingsKey, int32_t nValue,
                          EVRSettingsError* peError = nullptr) = 0;
    virtual void SetFloat(const char* pchSection, const char* pchSettingsKey, float flValue,
                          EVRSettingsError* peError = nullptr) = 0;
    virtual void SetString(const char* pchSection, const char* pchSettingsKey, const char* pchValue,
                           EVRSettingsError* peError = nullptr) = 0;

    virtual bool GetBool(const char* pchSection, const char* pchSettingsKey,
                         EVRSettingsError* peError = nullptr) = 0;
    virtual int32_t GetInt32(const char* pchSection, const char* pchSettingsKey,
                             EVRSettingsError* peError = nullptr) = 0;
    virtual float GetFloat(const char* pchSection, const char* pchSettingsKey,
                           EVRSettingsError* peError = nullptr) = 0;
    virtual void GetString(const char* pchSection, const char* pchSettingsKey, char* pchValue,
                           uint32_t unValueLen, EVRSettingsError* peError = nullptr) = 0;

    virtual void RemoveSection(const char* pchSection, EVRSettingsError* peError = nullptr) = 0;
    virtual void RemoveKeyInSection(const char* pchSection, const char* pchSettingsKey,
                                    EVRSettingsError* peError = nullptr) = 0;
};
static const char* const IVRSettings_Version = "IVRSettings_003";

// --- driver context and provider ---------------------------------------------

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

// --- properties --------------------------------------------------------------

enum EPropertyWriteType {
    PropertyWrite_Set = 0,
    PropertyWrite_Erase = 1,
    PropertyWrite_SetError = 2
};

struct PropertyWrite_t {
    ETrackedDeviceProperty prop;
    EPropertyWriteType writeType;
    ETrackedPropertyError eSetError;
    void* pvBuffer;
    uint32_t unBufferSize;
    PropertyTypeTag_t unTag;
    ETrackedPropertyError eError;
};

struct PropertyRead_t {
    ETrackedDeviceProperty prop;
    void* pvBuffer;
    uint32_t unBufferSize;
    PropertyTypeTag_t unTag;
    uint32_t unRequiredBufferSize;
    ETrackedPropertyError eError;
};

class IVRProperties {
  public:
    virtual ETrackedPropertyError ReadPropertyBatch(PropertyContainerHandle_t ulContainerHandle,
                                                    PropertyRead_t* pBatch,
                                                    uint32_t unBatchEntryCount) = 0;
    virtual ETrackedPropertyError WritePropertyBatch(PropertyContainerHandle_t ulContainerHandle,
                                                     PropertyWrite_t* pBatch,
                                                     uint32_t unBatchEntryCount) = 0;
    virtual const char* GetPropErrorNameFromEnum(ETrackedPropertyError error) = 0;
    virtual PropertyContainerHandle_t TrackedDeviceToPropertyContainer(
        TrackedDeviceIndex_t nDevice) = 0;
};
static const char* const IVRProperties_Version = "IVRProperties_001";

// What VRProperties() hands out: a plain wrapper around the properties
// interface, compiled into the driver. The runtime's has many typed readers
// and writers built on the batch calls; only the lookup this driver uses is
// declared. It does not check its interface: with none, the call faults.
class CVRPropertyHelpers {
  public:
    constexpr CVRPropertyHelpers(IVRProperties* pProperties) : properties_(pProperties) {}

    PropertyContainerHandle_t TrackedDeviceToPropertyContainer(TrackedDeviceIndex_t nDevice) {
        return properties_->TrackedDeviceToPropertyContainer(nDevice);
    }

  private:
    IVRProperties* properties_;
};

// --- input -------------------------------------------------------------------

typedef uint64_t VRInputComponentHandle_t;
static const VRInputComponentHandle_t k_ulInvalidInputComponentHandle = 0;

enum EVRScalarType {
    VRScalarType_Absolute = 0,
    VRScalarType_Relative = 1,
};

enum EVRScalarUnits {
    VRScalarUnits_NormalizedOneSided = 0,
    VRScalarUnits_NormalizedTwoSided = 1,
};

class IVRDriverInput {
  public:
    virtual EVRInputError CreateBooleanComponent(PropertyContainerHandle_t ulContainer,
                                                 const char* pchName,
                                                 VRInputComponentHandle_t* pHandle) = 0;
    virtual EVRInputError UpdateBooleanComponent(VRInputComponentHandle_t ulComponent,
                                                 bool bNewValue, double fTimeOffset) = 0;
    virtual EVRInputError CreateScalarComponent(PropertyContainerHandle_t ulContainer,
                                                const char* pchName,
                                                VRInputComponentHandle_t* pHandle,
                                                EVRScalarType eType, EVRScalarUnits eUnits) = 0;
    virtual EVRInputError UpdateScalarComponent(VRInputComponentHandle_t ulComponent,
                                                float fNewValue, double fTimeOffset) = 0;
    virtual EVRInputError CreateHapticComponent(PropertyContainerHandle_t ulContainer,
                                                const char* pchName,
                                                VRInputComponentHandle_t* pHandle) = 0;
    virtual EVRInputError CreateSkeletonComponent(PropertyContainerHandle_t ulContainer,
                                                  const char* pchName, const char* pchSkeletonPath,
                                                  const char* pchBasePosePath,
                                                  EVRSkeletalTrackingLevel eSkeletalTrackingLevel,
                                                  const VRBoneTransform_t* pGripLimitTransforms,
                                                  uint32_t unGripLimitTransformCount,
                                                  VRInputComponentHandle_t* pHandle) = 0;
    virtual EVRInputError UpdateSkeletonComponent(VRInputComponentHandle_t ulComponent,
                                                  EVRSkeletalMotionRange eMotionRange,
                                                  const VRBoneTransform_t* pTransforms,
                                                  uint32_t unTransformCount) = 0;
};
static const char* const IVRDriverInput_Version = "IVRDriverInput_003";

// --- driver log --------------------------------------------------------------

class IVRDriverLog {
  public:
    virtual void Log(const char* pchLogMessage) = 0;
};
static const char* const IVRDriverLog_Version = "IVRDriverLog_001";

// --- server driver host ------------------------------------------------------

class IVRServerDriverHost {
  public:
    virtual bool TrackedDeviceAdded(const char* pchDeviceSerialNumber,
                                    ETrackedDeviceClass eDeviceClass,
                                    ITrackedDeviceServerDriver* pDriver) = 0;
    virtual void TrackedDevicePoseUpdated(uint32_t unWhichDevice, const DriverPose_t& newPose,
                                          uint32_t unPoseStructSize) = 0;
    virtual void VsyncEvent(double vsyncTimeOffsetSeconds) = 0;
    virtual void VendorSpecificEvent(uint32_t unWhichDevice, EVREventType eventType,
                                     const VREvent_Data_t& eventData, double eventTimeOffset) = 0;
    virtual bool IsExiting() = 0;
    // uncbVREvent is sizeof(VREvent_t) as the driver was compiled.
    virtual bool PollNextEvent(VREvent_t* pEvent, uint32_t uncbVREvent) = 0;
    virtual void GetRawTrackedDevicePoses(float fPredictedSecondsFromNow,
                                          TrackedDevicePose_t* pTrackedDevicePoseArray,
                                          uint32_t unTrackedDevicePoseArrayCount) = 0;
    virtual void RequestRestart(const char* pchLocalizedReason, const char* pchExecutableToStart,
                                const char* pchArguments, const char* pchWorkingDirectory) = 0;
    virtual uint32_t GetFrameTimings(Compositor_FrameTiming* pTiming, uint32_t nFrames) = 0;
    virtual void SetDisplayEyeToHead(uint32_t unWhichDevice, const HmdMatrix34_t& eyeToHeadLeft,
                                     const HmdMatrix34_t& eyeToHeadRight) = 0;
    virtual void SetDisplayProjectionRaw(uint32_t unWhichDevice, const HmdRect2_t& eyeLeft,
                                         const HmdRect2_t& eyeRight) = 0;
    virtual void SetRecommendedRenderTargetSize(uint32_t unWhichDevice, uint32_t nWidth,
                                                uint32_t nHeight) = 0;
};
static const char* const IVRServerDriverHost_Version = "IVRServerDriverHost_006";

// --- resources and driver manager ----------------------------------------------

class IVRResources {
  public:
    virtual uint32_t LoadSharedResource(const char* pchResourceName, char* pchBuffer,
                                        uint32_t unBufferLen) = 0;
    virtual uint32_t GetResourceFullPath(const char* pchResourceName,
                                         const char* pchResourceTypeDirectory, char* pchPathBuffer,
                                         uint32_t unBufferLen) = 0;
};
static const char* const IVRResources_Version = "IVRResources_001";

class IVRDriverManager {
  public:
    virtual uint32_t GetDriverCount() const = 0;
    virtual uint32_t GetDriverName(DriverId_t nDriver, char* pchValue, uint32_t unBufferSize) = 0;
    virtual DriverHandle_t GetDriverHandle(const char* pchDriverName) = 0;
    virtual bool IsEnabled(DriverId_t nDriver) const = 0;
};
static const char* const IVRDriverManager_Version = "IVRDriverManager_001";

// --- the driver's record of its host ------------------------------------------

// The context the host handed to Init; null before Init and after Cleanup.
inline IVRDriverContext*& VRDriverContext() {
    static IVRDriverContext* context = nullptr;
    return context;
}

// Where the runtime's accessors would dereference a null context.
inline IVRDriverContext& OpenVRInternal_RecordedContext(const char* version) {
    IVRDriverContext* context = VRDriverContext();
    if (context == nullptr) {
        std::fprintf(stderr, "openvr_driver.h: %s requested without a driver context\n", version);
        std::abort();
    }
    return *context;
}

// The interfaces looked up through the context. Each accessor asks the
// context while its interface is not cached (so a missing one is asked for
// again on every call) and keeps what it got. Plain data, like the runtime's:
// Init and Cleanup write it on the host's thread, other threads only read
// what Init cached.
class COpenVRDriverContext {
  public:
    constexpr COpenVRDriverContext() = default;

    void Clear() {
        settings_ = nullptr;
        properties_ = nullptr;
        serverDriverHost_ = nullptr;
        driverLog_ = nullptr;
        driverManager_ = nullptr;
        resources_ = nullptr;
        driverInput_ = nullptr;
    }

    // Looks the server interfaces up in the runtime's order and stops at the
    // first that is missing. The property helpers always exist, so a missing
    // properties interface is not an error here: VRPropertiesRaw() tells.
    EVRInitError InitServer() {
        Clear();
        if (VRServerDriverHost() == nullptr || VRSettings() == nullptr) {
            return VRInitError_Init_InterfaceNotFound;
        }
        VRPropertiesRaw();
        if (VRDriverLog() == nullptr || VRDriverManager() == nullptr || VRResources() == nullptr) {
            return VRInitError_Init_InterfaceNotFound;
        }
        return VRInitError_None;
    }

    IVRSettings* VRSettings() { return lookUp(settings_, IVRSettings_Version); }

    IVRProperties* VRPropertiesRaw() {
        if (properties_ == nullptr) {
            lookUp(properties_, IVRProperties_Version);
            propertyHelpers_ = CVRPropertyHelpers(properties_);
        }
        return properties_;
    }

    CVRPropertyHelpers* VRProperties() {
        VRPropertiesRaw();
        return &propertyHelpers_;
    }

    IVRServerDriverHost* VRServerDriverHost() {
        return lookUp(serverDriverHost_, IVRServerDriverHost_Version);
    }
    IVRDriverLog* VRDriverLog() { return lookUp(driverLog_, IVRDriverLog_Version); }
    DriverHandle_t VRDriverHandle() {
        return OpenVRInternal_RecordedContext("the driver handle").GetDriverHandle();
    }
    IVRDriverManager* VRDriverManager() { return lookUp(driverManager_, IVRDriverManager_Version); }
    IVRResources* VRResources() { return lookUp(resources_, IVRResources_Version); }
    IVRDriverInput* VRDriverInput() { return lookUp(driverInput_, IVRDriverInput_Version); }

  private:
    template <typename Interface>
    static Interface* lookUp(Interface*& slot, const char* version) {
        if (slot == nullptr) {
            EVRInitError error = VRInitError_None;
            slot = static_cast<Interface*>(
                OpenVRInternal_RecordedContext(version).GetGenericInterface(version, &error));
        }
        return slot;
    }

    CVRPropertyHelpers propertyHelpers_{nullptr};
    IVRSettings* settings_ = nullptr;
    IVRProperties* properties_ = nullptr;
    IVRServerDriverHost* serverDriverHost_ = nullptr;
    IVRDriverLog* driverLog_ = nullptr;
    IVRDriverManager* driverManager_ = nullptr;
    IVRResources* resources_ = nullptr;
    IVRDriverInput* driverInput_ = nullptr;
};

inline COpenVRDriverContext& OpenVRInternal_ModuleServerDriverContext() {
    static constinit COpenVRDriverContext context;
    return context;
}

inline IVRSettings* VRSettings() {
    return OpenVRInternal_ModuleServerDriverContext().VRSettings();
}
inline IVRProperties* VRPropertiesRaw() {
    return OpenVRInternal_ModuleServerDriverContext().VRPropertiesRaw();
}
inline CVRPropertyHelpers* VRProperties() {
    return OpenVRInternal_ModuleServerDriverContext().VRProperties();
}
inline IVRDriverLog* VRDriverLog() {
    return OpenVRInternal_ModuleServerDriverContext().VRDriverLog();
}
inline IVRServerDriverHost* VRServerDriverHost() {
    return OpenVRInternal_ModuleServerDriverContext().VRServerDriverHost();
}
inline DriverHandle_t VRDriverHandle() {
    return OpenVRInternal_ModuleServerDriverContext().VRDriverHandle();
}
inline IVRDriverManager* VRDriverManager() {
    return OpenVRInternal_ModuleServerDriverContext().VRDriverManager();
}
inline IVRResources* VRResources() {
    return OpenVRInternal_ModuleServerDriverContext().VRResources();
}
inline IVRDriverInput* VRDriverInput() {
    return OpenVRInternal_ModuleServerDriverContext().VRDriverInput();
}

// Records the context, then looks up the server interfaces; the context stays
// recorded even when a lookup fails.
inline EVRInitError InitServerDriverContext(IVRDriverContext* pContext) {
    VRDriverContext() = pContext;
    return OpenVRInternal_ModuleServerDriverContext().InitServer();
}

inline void CleanupDriverContext() {
    VRDriverContext() = nullptr;
    OpenVRInternal_ModuleServerDriverContext().Clear();
}

}  // namespace vr

#define VR_INIT_SERVER_DRIVER_CONTEXT(pContext)                          \
    {                                                                    \
        vr::EVRInitError eError = vr::InitServerDriverContext(pContext); \
        if (eError != vr::VRInitError_None)                              \
            return eError;                                               \
    }

#define VR_CLEANUP_SERVER_DRIVER_CONTEXT() vr::CleanupDriverContext();
