// Prints the binary interface between this driver and the VR runtime as the
// openvr_driver.h on the include path defines it: the vtable slot of every
// method of the interfaces the driver and the substitute host use, the
// interface version texts, the enum values and constants, the size, alignment
// and field offsets of the records passed, and how the context accessors
// behave with a host, with missing interfaces and without a context.
// scripts/check-sdk builds it against the stand-in and a real SDK header and
// compares the two outputs line by line.
//
// Built with TAVREL_PROBE_LAYOUT_ONLY (for a target that cannot run here) it
// only embeds the compile-time part of the report, one "abi ..." line per
// fact, as text in the object file, where `strings` finds it.
#include <openvr_driver.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// Prints a report of the OpenVR driver binary interface as the included openvr_driver.h defines
// it, so reports from two builds can be compared. kFacts lists sizes, alignments, field offsets,
// enum values and constants as name and value pairs. renderReport turns these at compile time into
// kReport, which main prints first and which a layout-only build keeps in its object file as text.
// The full build then prints interface version texts and vtable slots read from member function
// pointers. It also traces the context accessors, in forked children with no context and with
// RecordingContext hosts that each lack one interface.
struct Fact {
    const char* name;
    long long value;
};

// The stringized expression becomes the name, so TAVREL_SIZE(HmdVector2_t) yields facts named
// sizeof(vr::HmdVector2_t) and alignof(vr::HmdVector2_t). An unsigned 64-bit value with its top
// bit set prints as negative after the cast to long long.
#define TAVREL_FACT(expr)                     \
    Fact {                                    \
#expr, static_cast < long long>(expr) \
    }
// Each type gives two facts, size first, then alignment.
#define TAVREL_SIZE(T) TAVREL_FACT(sizeof(vr::T)), TAVREL_FACT(alignof(vr::T))
// Byte offset of field f inside vr::T.
#define TAVREL_FIELD(T, f) TAVREL_FACT(offsetof(vr::T, f))

// Facts are printed in this order, one line each.
constexpr Fact kFacts[] = {
    // Handles, indices and their constants.
    TAVREL_SIZE(TrackedDeviceIndex_t),
    TAVREL_SIZE(PropertyContainerHandle_t),
    TAVREL_SIZE(PropertyTypeTag_t),
    TAVREL_SIZE(DriverHandle_t),
    TAVREL_SIZE(DriverId_t),
    TAVREL_SIZE(VRInputComponentHandle_t),
    TAVREL_FACT(vr::k_unTrackedDeviceIndex_Hmd),
    TAVREL_FACT(vr::k_unMaxTrackedDeviceCount),
    TAVREL_FACT(vr::k_unTrackedDeviceIndexOther),
    TAVREL_FACT(vr::k_unTrackedDeviceIndexInvalid),
    TAVREL_FACT(vr::k_nDriverNone),
    TAVREL_FACT(vr::k_ulInvalidPropertyContainer),
    TAVREL_FACT(vr::k_unInvalidPropertyTag),
    TAVREL_FACT(vr::k_ulInvalidDriverHandle),
    TAVREL_FACT(vr::k_unFloatPropertyTag),
    TAVREL_FACT(vr::k_unInt32PropertyTag),
    TAVREL_FACT(vr::k_unUint64PropertyTag),
    TAVREL_FACT(vr::k_unBoolPropertyTag),
    TAVREL_FACT(vr::k_unStringPropertyTag),
    TAVREL_FACT(vr::k_unErrorPropertyTag),
    TAVREL_FACT(vr::k_unDoublePropertyTag),
    TAVREL_FACT(vr::k_unMaxPropertyStringSize),
    TAVREL_FACT(vr::k_unMaxSettingsKeyLength),
    TAVREL_FACT(vr::k_ulInvalidInputComponentHandle),

    // Records.
    TAVREL_SIZE(HmdMatrix34_t),
    TAVREL_SIZE(HmdVector2_t),
    TAVREL_SIZE(HmdVector3_t),
    TAVREL_SIZE(HmdVector4_t),
    TAVREL_SIZE(HmdQuaternionf_t),
    TAVREL_SIZE(HmdRect2_t),
    TAVREL_FIELD(HmdRect2_t, vBottomRight),
    TAVREL_SIZE(VRBoneTransform_t),
    TAVREL_FIELD(VRBoneTransform_t, orientation),
    TAVREL_SIZE(TrackedDevicePose_t),
    TAVREL_FIELD(TrackedDevicePose_t, vVelocity),
    TAVREL_FIELD(TrackedDevicePose_t, vAngularVelocity),
    TAVREL_FIELD(TrackedDevicePose_t, eTrackingResult),
    TAVREL_FIELD(TrackedDevicePose_t, bPoseIsValid),
    TAVREL_FIELD(TrackedDevicePose_t, bDeviceIsConnected),
    TAVREL_SIZE(VREvent_Controller_t),
    TAVREL_SIZE(VREvent_Property_t),
    TAVREL_FIELD(VREvent_Property_t, prop),
    TAVREL_SIZE(VREvent_Reserved_t),
    TAVREL_FIELD(VREvent_Reserved_t, reserved5),
    TAVREL_SIZE(VREvent_Data_t),
    TAVREL_SIZE(VREvent_t),
    TAVREL_FIELD(VREvent_t, eventType),
    TAVREL_FIELD(VREvent_t, trackedDeviceIndex),
    TAVREL_FIELD(VREvent_t, eventAgeSeconds),
    TAVREL_FIELD(VREvent_t, data),
    TAVREL_SIZE(PropertyRead_t),
    TAVREL_FIELD(PropertyRead_t, prop),
    TAVREL_FIELD(PropertyRead_t, pvBuffer),
    TAVREL_FIELD(PropertyRead_t, unBufferSize),
    TAVREL_FIELD(PropertyRead_t, unTag),
    TAVREL_FIELD(PropertyRead_t, unRequiredBufferSize),
    TAVREL_FIELD(PropertyRead_t, eError),
    TAVREL_SIZE(PropertyWrite_t),
    TAVREL_FIELD(PropertyWrite_t, prop),
    TAVREL_FIELD(PropertyWrite_t, writeType),
    TAVREL_FIELD(PropertyWrite_t, eSetError),
    TAVREL_FIELD(PropertyWrite_t, pvBuffer),
    TAVREL_FIELD(PropertyWrite_t, unBufferSize),
    TAVREL_FIELD(PropertyWrite_t, unTag),
    TAVREL_FIELD(PropertyWrite_t, eError),
    TAVREL_SIZE(CVRPropertyHelpers),

    // Enums: their size, then every value the stand-in names.
    TAVREL_SIZE(ETrackingResult),
    TAVREL_FACT(vr::TrackingResult_Uninitialized),
    TAVREL_FACT(vr::TrackingResult_Calibrating_InProgress),
    TAVREL_FACT(vr::TrackingResult_Calibrating_OutOfRange),
    TAVREL_FACT(vr::TrackingResult_Running_OK),
    TAVREL_FACT(vr::TrackingResult_Running_OutOfRange),
    TAVREL_FACT(vr::TrackingResult_Fallback_RotationOnly),
    TAVREL_SIZE(ETrackedDeviceClass),
    TAVREL_FACT(vr::TrackedDeviceClass_Invalid),
    TAVREL_FACT(vr::TrackedDeviceClass_HMD),
    TAVREL_FACT(vr::TrackedDeviceClass_Controller),
    TAVREL_FACT(vr::TrackedDeviceClass_GenericTracker),
    TAVREL_FACT(vr::TrackedDeviceClass_TrackingReference),
    TAVREL_FACT(vr::TrackedDeviceClass_DisplayRedirect),
    TAVREL_FACT(vr::TrackedDeviceClass_Max),
    TAVREL_SIZE(ETrackedDeviceProperty),
    TAVREL_FACT(vr::Prop_Invalid),
    TAVREL_FACT(vr::Prop_TrackingSystemName_String),
    TAVREL_FACT(vr::Prop_ModelNumber_String),
    TAVREL_FACT(vr::Prop_SerialNumber_String),
    TAVREL_FACT(vr::Prop_ManufacturerName_String),
    TAVREL_FACT(vr::Prop_VendorSpecific_Reserved_Start),
    TAVREL_FACT(vr::Prop_VendorSpecific_Reserved_End),
    TAVREL_FACT(vr::Prop_TrackedDeviceProperty_Max),
    TAVREL_SIZE(ETrackedPropertyError),
    TAVREL_FACT(vr::TrackedProp_Success),
    TAVREL_FACT(vr::TrackedProp_WrongDataType),
    TAVREL_FACT(vr::TrackedProp_WrongDeviceClass),
    TAVREL_FACT(vr::TrackedProp_BufferTooSmall),
    TAVREL_FACT(vr::TrackedProp_UnknownProperty),
    TAVREL_FACT(vr::TrackedProp_InvalidDevice),
    TAVREL_FACT(vr::TrackedProp_CouldNotContactServer),
    TAVREL_FACT(vr::TrackedProp_ValueNotProvidedByDevice),
    TAVREL_FACT(vr::TrackedProp_StringExceedsMaximumLength),
    TAVREL_FACT(vr::TrackedProp_NotYetAvailable),
    TAVREL_FACT(vr::TrackedProp_PermissionDenied),
    TAVREL_FACT(vr::TrackedProp_InvalidOperation),
    TAVREL_FACT(vr::TrackedProp_CannotWriteToWildcards),
    TAVREL_FACT(vr::TrackedProp_IPCReadFailure),
    TAVREL_FACT(vr::TrackedProp_OutOfMemory),
    TAVREL_FACT(vr::TrackedProp_InvalidContainer),
    TAVREL_SIZE(EVREventType),
    TAVREL_FACT(vr::VREvent_None),
    TAVREL_FACT(vr::VREvent_TrackedDeviceActivated),
    TAVREL_FACT(vr::VREvent_TrackedDeviceDeactivated),
    TAVREL_FACT(vr::VREvent_TrackedDeviceUpdated),
    TAVREL_FACT(vr::VREvent_VendorSpecific_Reserved_Start),
    TAVREL_FACT(vr::VREvent_VendorSpecific_Reserved_End),
    TAVREL_SIZE(EVRInputError),
    TAVREL_FACT(vr::VRInputError_None),
    TAVREL_FACT(vr::VRInputError_NameNotFound),
    TAVREL_FACT(vr::VRInputError_WrongType),
    TAVREL_FACT(vr::VRInputError_InvalidHandle),
    TAVREL_FACT(vr::VRInputError_InvalidParam),
    TAVREL_FACT(vr::VRInputError_NoSteam),
    TAVREL_FACT(vr::VRInputError_MaxCapacityReached),
    TAVREL_FACT(vr::VRInputError_IPCError),
    TAVREL_FACT(vr::VRInputError_NoActiveActionSet),
    TAVREL_FACT(vr::VRInputError_InvalidDevice),
    TAVREL_FACT(vr::VRInputError_InvalidSkeleton),
    TAVREL_FACT(vr::VRInputError_InvalidBoneCount),
    TAVREL_FACT(vr::VRInputError_InvalidCompressedData),
    TAVREL_FACT(vr::VRInputError_NoData),
    TAVREL_FACT(vr::VRInputError_BufferTooSmall),
    TAVREL_FACT(vr::VRInputError_MismatchedActionManifest),
    TAVREL_FACT(vr::VRInputError_MissingSkeletonData),
    TAVREL_FACT(vr::VRInputError_InvalidBoneIndex),
    TAVREL_FACT(vr::VRInputError_InvalidPriority),
    TAVREL_FACT(vr::VRInputError_PermissionDenied),
    TAVREL_FACT(vr::VRInputError_InvalidRenderModel),
    TAVREL_SIZE(EVRSkeletalMotionRange),
    TAVREL_FACT(vr::VRSkeletalMotionRange_WithController),
    TAVREL_FACT(vr::VRSkeletalMotionRange_WithoutController),
    TAVREL_SIZE(EVRSkeletalTrackingLevel),
    TAVREL_FACT(vr::VRSkeletalTracking_Estimated),
    TAVREL_FACT(vr::VRSkeletalTracking_Partial),
    TAVREL_FACT(vr::VRSkeletalTracking_Full),
    TAVREL_FACT(vr::VRSkeletalTrackingLevel_Count),
    TAVREL_FACT(vr::VRSkeletalTrackingLevel_Max),
    TAVREL_SIZE(EVRInitError),
    TAVREL_FACT(vr::VRInitError_None),
    TAVREL_FACT(vr::VRInitError_Unknown),
    TAVREL_FACT(vr::VRInitError_Init_InterfaceNotFound),
    TAVREL_FACT(vr::VRInitError_Init_InvalidInterface),
    TAVREL_FACT(vr::VRInitError_Driver_Failed),
    TAVREL_SIZE(EVRSettingsError),
    TAVREL_FACT(vr::VRSettingsError_None),
    TAVREL_FACT(vr::VRSettingsError_IPCFailed),
    TAVREL_FACT(vr::VRSettingsError_WriteFailed),
    TAVREL_FACT(vr::VRSettingsError_ReadFailed),
    TAVREL_FACT(vr::VRSettingsError_JsonParseFailed),
    TAVREL_FACT(vr::VRSettingsError_UnsetSettingHasNoDefault),
    TAVREL_FACT(vr::VRSettingsError_AccessDenied),
    TAVREL_SIZE(EPropertyWriteType),
    TAVREL_FACT(vr::PropertyWrite_Set),
    TAVREL_FACT(vr::PropertyWrite_Erase),
    TAVREL_FACT(vr::PropertyWrite_SetError),
    TAVREL_SIZE(EVRScalarType),
    TAVREL_FACT(vr::VRScalarType_Absolute),
    TAVREL_FACT(vr::VRScalarType_Relative),
    TAVREL_SIZE(EVRScalarUnits),
    TAVREL_FACT(vr::VRScalarUnits_NormalizedOneSided),
    TAVREL_FACT(vr::VRScalarUnits_NormalizedTwoSided),
};

// The facts as text, one "abi <name> <value>\n" line each, built at compile
// time so that it sits in the object file of any target.
constexpr std::size_t lengthOf(const char* s) {
    // A constexpr strlen, usable on the string-literal names during constant evaluation.
    std::size_t n = 0;
    while (s[n] != '\0') {
        ++n;
    }
    return n;
}

// Characters needed to print v, a minus sign counting as one: 0 and 9 give 1, 10 gives 2, -10
// gives 3. Negation goes through unsigned, so the smallest long long does not overflow.
constexpr std::size_t digitsOf(long long v) {
    std::size_t n = v < 0 ? 2 : 1;
    for (unsigned long long u = v < 0 ? 0ull - static_cast<unsigned long long>(v)
                                      : static_cast<unsigned long long>(v);
         u >= 10; u /= 10) {
        ++n;
    }
    return n;
}

// Per fact: 4 for "abi ", the name, 1 space, the digits and 1 newline, plus 1 for the final NUL
// overall. A fact named x with value -5 takes 4+1+1+2+1 = 9.
constexpr std::size_t reportLength() {
    std::size_t n = 0;
    for (const Fact& f : kFacts) {
        n += 4 + lengthOf(f.name) + 1 + digitsOf(f.value) + 1;
    }
    return n + 1;
}

// It must write exactly as many characters as reportLength counted; writing past the array would
// stop the constant evaluation with an error.
constexpr std::array<char, reportLength()> renderReport() {
    std::array<char, reportLength()> text{};
    std::size_t at = 0;
    auto put = [&](char c) { text[at++] = c; };
    for (const Fact& f : kFacts) {
        for (const char* p = "abi "; *p != '\0'; ++p) {
            put(*p);
        }
        for (const char* p = f.name; *p != '\0'; ++p) {
            put(*p);
        }
        put(' ');
        // The same unsigned negation as in digitsOf, so the most negative value prints correctly.
        unsigned long long u = static_cast<unsigned long long>(f.value);
        if (f.value < 0) {
            put('-');
            u = 0ull - u;
        }
        // Digits are gathered least significant first and then emitted in reverse; 24 places
        // exceed the 20 digits of any unsigned long long.
        char digits[24] = {};
        std::size_t count = 0;
        do {
            digits[count++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u != 0);
        while (count > 0) {
            put(digits[--count]);
        }
        put('\n');
    }
    put('\0');
    return text;
}

// gnu::used keeps the array in the object file even in the layout-only build, where main is left
// out and nothing refers to it.
[[gnu::used]] constexpr std::array<char, reportLength()> kReport = renderReport();

}  // namespace

#ifndef TAVREL_PROBE_LAYOUT_ONLY

#include <csignal>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A virtual member function pointer in the Itanium C++ ABI (g++ and clang, on
// Linux and on mingw-w64 alike) holds 1 + the method's byte offset in the vtable.
template <typename Method>
long slotOf(Method method) {
    // The pointer-to-member layout under that ABI: the function field first, then the
    // this-adjustment.
    struct Representation {
        std::uintptr_t ptr;
        std::ptrdiff_t adj;
    };
    // Stops the build on a target where a member function pointer does not have this two-word
    // form.
    static_assert(sizeof(Method) == sizeof(Representation));
    Representation r;
    std::memcpy(&r, &method, sizeof r);
    // An even value is a plain function address, which marks a non-virtual method; it is reported
    // as -1.
    if ((r.ptr & 1) == 0) {
        return -1;  // not virtual
    }
    // With 8-byte pointers, ptr 25 means byte offset 24, which is slot 3 counted from the vtable's
    // address point.
    return static_cast<long>((r.ptr - 1) / sizeof(void*));
}

// Prints one "slot vr::I::m N" line.
#define TAVREL_SLOT(I, m) std::printf("slot vr::" #I "::" #m " %ld\n", slotOf(&vr::I::m))

// Only the methods listed here are checked by name; a method added to an interface shows up only
// through the shifted slots of the methods after it.
void printSlots() {
    TAVREL_SLOT(IVRSettings, GetSettingsErrorNameFromEnum);
    TAVREL_SLOT(IVRSettings, SetBool);
    TAVREL_SLOT(IVRSettings, SetInt32);
    TAVREL_SLOT(IVRSettings, SetFloat);
    TAVREL_SLOT(IVRSettings, SetString);
    TAVREL_SLOT(IVRSettings, GetBool);
    TAVREL_SLOT(IVRSettings, GetInt32);
    TAVREL_SLOT(IVRSettings, GetFloat);
    TAVREL_SLOT(IVRSettings, GetString);
    TAVREL_SLOT(IVRSettings, RemoveSection);
    TAVREL_SLOT(IVRSettings, RemoveKeyInSection);

    TAVREL_SLOT(IVRDriverContext, GetGenericInterface);
    TAVREL_SLOT(IVRDriverContext, GetDriverHandle);

    TAVREL_SLOT(IServerTrackedDeviceProvider, Init);
    TAVREL_SLOT(IServerTrackedDeviceProvider, Cleanup);
    TAVREL_SLOT(IServerTrackedDeviceProvider, GetInterfaceVersions);
    TAVREL_SLOT(IServerTrackedDeviceProvider, RunFrame);
    TAVREL_SLOT(IServerTrackedDeviceProvider, ShouldBlockStandbyMode);
    TAVREL_SLOT(IServerTrackedDeviceProvider, EnterStandby);
    TAVREL_SLOT(IServerTrackedDeviceProvider, LeaveStandby);

    TAVREL_SLOT(IVRProperties, ReadPropertyBatch);
    TAVREL_SLOT(IVRProperties, WritePropertyBatch);
    TAVREL_SLOT(IVRProperties, GetPropErrorNameFromEnum);
    TAVREL_SLOT(IVRProperties, TrackedDeviceToPropertyContainer);

    TAVREL_SLOT(IVRDriverInput, CreateBooleanComponent);
    TAVREL_SLOT(IVRDriverInput, UpdateBooleanComponent);
    TAVREL_SLOT(IVRDriverInput, CreateScalarComponent);
    TAVREL_SLOT(IVRDriverInput, UpdateScalarComponent);
    TAVREL_SLOT(IVRDriverInput, CreateHapticComponent);
    TAVREL_SLOT(IVRDriverInput, CreateSkeletonComponent);
    TAVREL_SLOT(IVRDriverInput, UpdateSkeletonComponent);

    TAVREL_SLOT(IVRDriverLog, Log);

    TAVREL_SLOT(IVRServerDriverHost, TrackedDeviceAdded);
    TAVREL_SLOT(IVRServerDriverHost, TrackedDevicePoseUpdated);
    TAVREL_SLOT(IVRServerDriverHost, VsyncEvent);
    TAVREL_SLOT(IVRServerDriverHost, VendorSpecificEvent);
    TAVREL_SLOT(IVRServerDriverHost, IsExiting);
    TAVREL_SLOT(IVRServerDriverHost, PollNextEvent);
    TAVREL_SLOT(IVRServerDriverHost, GetRawTrackedDevicePoses);
    TAVREL_SLOT(IVRServerDriverHost, RequestRestart);
    TAVREL_SLOT(IVRServerDriverHost, GetFrameTimings);
    TAVREL_SLOT(IVRServerDriverHost, SetDisplayEyeToHead);
    TAVREL_SLOT(IVRServerDriverHost, SetDisplayProjectionRaw);
    TAVREL_SLOT(IVRServerDriverHost, SetRecommendedRenderTargetSize);

    TAVREL_SLOT(IVRResources, LoadSharedResource);
    TAVREL_SLOT(IVRResources, GetResourceFullPath);

    TAVREL_SLOT(IVRDriverManager, GetDriverCount);
    TAVREL_SLOT(IVRDriverManager, GetDriverName);
    TAVREL_SLOT(IVRDriverManager, GetDriverHandle);
    TAVREL_SLOT(IVRDriverManager, IsEnabled);
}

// Prints the version constant's text as it stands.
#define TAVREL_VERSION(name) std::printf("version vr::" #name " %s\n", vr::name)

void printVersions() {
    TAVREL_VERSION(IVRSettings_Version);
    TAVREL_VERSION(IServerTrackedDeviceProvider_Version);
    TAVREL_VERSION(IVRProperties_Version);
    TAVREL_VERSION(IVRDriverInput_Version);
    TAVREL_VERSION(IVRDriverLog_Version);
    TAVREL_VERSION(IVRServerDriverHost_Version);
    TAVREL_VERSION(IVRResources_Version);
    TAVREL_VERSION(IVRDriverManager_Version);
}

// A host that hands out a distinct dummy address per interface (never called
// through) and records every question it is asked.
class RecordingContext final : public vr::IVRDriverContext {
  public:
    // Each requested version is appended to the record, comma separated, in call order. A missing
    // version gives null and InterfaceNotFound. Any other gets a non-null address inside dummies_,
    // picked from the length of the record so far.
    void* GetGenericInterface(const char* version, vr::EVRInitError* error) override {
        asked_ += asked_.empty() ? "" : ",";
        asked_ += version;
        const bool missing = missing_.count(version) != 0;
        if (error != nullptr) {
            *error = missing ? vr::VRInitError_Init_InterfaceNotFound : vr::VRInitError_None;
        }
        return missing ? nullptr : &dummies_[asked_.size() % sizeof dummies_];
    }
    // Recorded as "handle"; 7 is the value the handle accessor receives.
    vr::DriverHandle_t GetDriverHandle() override {
        asked_ += asked_.empty() ? "handle" : ",handle";
        return 7;
    }

    // Replaces the whole set, so a context lacks at most one version.
    void setMissing(std::string version) { missing_ = {std::move(version)}; }
    // What was asked since the last call.
    std::string takeAsked() {
        // "-" marks a call that asked nothing, so each printed asked= field is never empty.
        std::string a = asked_.empty() ? "-" : asked_;
        asked_.clear();
        return a;
    }

  private:
    std::set<std::string> missing_;
    std::string asked_;
    char dummies_[64] = {};
};

struct Accessor {
    const char* name;
    bool (*call)();  // true when the accessor returned null
};

// VRDriverHandle returns no pointer; it counts as null when it returns k_ulInvalidDriverHandle.
const Accessor kAccessors[] = {
    {"VRServerDriverHost", [] { return vr::VRServerDriverHost() == nullptr; }},
    {"VRSettings", [] { return vr::VRSettings() == nullptr; }},
    {"VRPropertiesRaw", [] { return vr::VRPropertiesRaw() == nullptr; }},
    {"VRProperties", [] { return vr::VRProperties() == nullptr; }},
    {"VRDriverLog", [] { return vr::VRDriverLog() == nullptr; }},
    {"VRDriverManager", [] { return vr::VRDriverManager() == nullptr; }},
    {"VRResources", [] { return vr::VRResources() == nullptr; }},
    {"VRDriverInput", [] { return vr::VRDriverInput() == nullptr; }},
    {"VRDriverHandle", [] { return vr::VRDriverHandle() == vr::k_ulInvalidDriverHandle; }},
};

// Calls every accessor twice, telling what each call returned and asked.
void traceAccessors(const char* phase, RecordingContext& context) {
    for (const Accessor& a : kAccessors) {
        for (int round = 1; round <= 2; ++round) {
            const bool null = a.call();
            std::printf("accessor %s %s#%d %s asked=%s\n", phase, a.name, round,
                        null ? "null" : "set", context.takeAsked().c_str());
        }
    }
}

// Calls each accessor in a child process: without a context it must not return.
void traceWithoutContext(const char* phase) {
    // Prints whether VRDriverContext() is null, then forks once per accessor. A child ended by a
    // signal is reported as "faults", and any other end as "returns".
    std::printf("accessor %s VRDriverContext %s\n", phase,
                vr::VRDriverContext() == nullptr ? "null" : "set");
    for (const Accessor& a : kAccessors) {
        // Flushed before each fork so the parent's pending output is not copied into the child.
        std::fflush(stdout);
        const pid_t child = fork();
        if (child == 0) {
            // The child's stderr goes to /dev/null so messages from a failing accessor do not mix
            // into the report.
            const int devNull = open("/dev/null", O_WRONLY);
            dup2(devNull, STDERR_FILENO);
            a.call();
            _exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        std::printf("accessor %s %s %s\n", phase, a.name,
                    WIFSIGNALED(status) ? "faults" : "returns");
    }
}

void traceContext() {
    traceWithoutContext("before-init");

    // Each entry names the one version its context lacks; the phase label reads none for the first
    // entry.
    const char* const versions[] = {
        "",  // nothing missing
        vr::IVRServerDriverHost_Version,
        vr::IVRSettings_Version,
        vr::IVRProperties_Version,
        vr::IVRDriverLog_Version,
        vr::IVRDriverManager_Version,
        vr::IVRResources_Version,
        vr::IVRDriverInput_Version,
    };
    for (const char* missing : versions) {
        // A fresh context per run, so the record and the missing set start empty;
        // CleanupDriverContext ends each run before the next init.
        RecordingContext context;
        context.setMissing(missing);
        // The init result is printed as an int together with every interface the init asked for.
        const vr::EVRInitError result = vr::InitServerDriverContext(&context);
        const std::string phase = std::string("missing=") + (*missing ? missing : "none");
        std::printf("init %s result=%d asked=%s\n", phase.c_str(), static_cast<int>(result),
                    context.takeAsked().c_str());
        traceAccessors(phase.c_str(), context);
        vr::CleanupDriverContext();
        std::printf("cleanup %s asked=%s\n", phase.c_str(), context.takeAsked().c_str());
    }

    // Shows whether cleanup leaves the accessors as they were before any init.
    traceWithoutContext("after-cleanup");
}

}  // namespace

// Output order: compile-time facts, then versions, slots and finally the context traces.
int main() {
    std::fputs(kReport.data(), stdout);
    printVersions();
    printSlots();
    traceContext();
    return 0;
}

#endif  // TAVREL_PROBE_LAYOUT_ONLY
