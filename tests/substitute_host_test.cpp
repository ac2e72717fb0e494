// The substitute host's side of the driver interface beyond what the driver
// calls: settings written and removed through the interface, events queued
// by the host, the headset's property container, the driver manager, poses
// and the component kinds it refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host/substitute_host.h"

namespace {

using tavrel::host::SubstituteHost;

// Handle registered as the headset's container in tests that call setHmdContainer; kHmdContainer +
// 1 is then a container the host doesn't know.
constexpr vr::PropertyContainerHandle_t kHmdContainer = 0x77;

// Looks up an interface by version string; the error is preset to a value other than None so the
// check proves the host wrote it, and EXPECT is used because ASSERT can't appear in a function
// returning a value.
template <typename Interface>
Interface* lookUp(SubstituteHost& host, const char* version) {
    vr::EVRInitError error = vr::VRInitError_Unknown;
    auto* found = static_cast<Interface*>(host.GetGenericInterface(version, &error));
    EXPECT_NE(found, nullptr) << version;
    EXPECT_EQ(error, vr::VRInitError_None) << version;
    return found;
}

// settings_ is declared after host_, so host_ is already built when the initialiser looks the
// interface up.
class SubstituteHostTest : public ::testing::Test {
  protected:
    SubstituteHost host_;
    vr::IVRSettings* settings_ = lookUp<vr::IVRSettings>(host_, vr::IVRSettings_Version);
};

// What a read of each kind returns for a value written as one kind.
struct SettingCase {
    const char* name;
    // The write under test; the codes and values below are what each kind of read returns
    // afterwards, the values counting only when that read succeeds.
    void (*write)(vr::IVRSettings*, vr::EVRSettingsError*);
    vr::EVRSettingsError boolCode, intCode, floatCode, stringCode;
    bool boolValue;
    int32_t intValue;
    float floatValue;
    const char* stringValue;
};

// Numeric kinds read as one another: true reads as 1, -7 as true, 2.5 as integer 2; none reads as
// a string, and a string reads as nothing else.
TEST_F(SubstituteHostTest, SettingsWrittenThroughTheInterfaceReadBackAsTheirKind) {
    constexpr auto ok = vr::VRSettingsError_None;
    constexpr auto wrong = vr::VRSettingsError_ReadFailed;
    const SettingCase cases[] = {
        {"bool",
         [](vr::IVRSettings* s, vr::EVRSettingsError* e) { s->SetBool("sec", "k", true, e); }, ok,
         ok, ok, wrong, true, 1, 1.0f, ""},
        {"int32",
         [](vr::IVRSettings* s, vr::EVRSettingsError* e) { s->SetInt32("sec", "k", -7, e); }, ok,
         ok, ok, wrong, true, -7, -7.0f, ""},
        {"float",
         [](vr::IVRSettings* s, vr::EVRSettingsError* e) { s->SetFloat("sec", "k", 2.5f, e); }, ok,
         ok, ok, wrong, true, 2, 2.5f, ""},
        {"string",
         [](vr::IVRSettings* s, vr::EVRSettingsError* e) { s->SetString("sec", "k", "on", e); },
         wrong, wrong, wrong, ok, false, 0, 0.0f, "on"},
    };
    // Every case writes the same key, so each write must replace the kind left by the case before.
    for (const SettingCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Preset to a code no call here returns, so each check shows the call set it.
        vr::EVRSettingsError code = vr::VRSettingsError_IPCFailed;
        c.write(settings_, &code);
        EXPECT_EQ(code, ok);

        // Bool reads that fail are expected to return false, so the expected value is true only
        // when the read succeeds.
        EXPECT_EQ(settings_->GetBool("sec", "k", &code), c.boolValue && c.boolCode == ok);
        EXPECT_EQ(code, c.boolCode);
        const int32_t i = settings_->GetInt32("sec", "k", &code);
        EXPECT_EQ(code, c.intCode);
        if (code == ok) {
            EXPECT_EQ(i, c.intValue);
        }
        const float f = settings_->GetFloat("sec", "k", &code);
        EXPECT_EQ(code, c.floatCode);
        if (code == ok) {
            EXPECT_FLOAT_EQ(f, c.floatValue);
        }
        // A failed string read must still overwrite the preset text: the numeric cases expect an
        // empty string there.
        char text[16] = "untouched";
        settings_->GetString("sec", "k", text, sizeof text, &code);
        EXPECT_EQ(code, c.stringCode);
        EXPECT_STREQ(text, c.stringValue);
    }
}

// Text reads keep at most size - 1 characters plus the terminator, write nothing when the size is
// 0, and a null value is refused.
TEST_F(SubstituteHostTest, TextReadsAreCutToTheBufferAndAlwaysTerminated) {
    settings_->SetString("sec", "k", "abcdef");
    char text[4] = {'x', 'x', 'x', 'x'};
    vr::EVRSettingsError code = vr::VRSettingsError_IPCFailed;
    settings_->GetString("sec", "k", text, sizeof text, &code);
    EXPECT_EQ(code, vr::VRSettingsError_None);
    EXPECT_STREQ(text, "abc");

    settings_->GetString("sec", "k", text, 0, &code);  // no room at all: nothing written
    EXPECT_STREQ(text, "abc");
    settings_->SetString("sec", "k", nullptr, &code);
    EXPECT_EQ(code, vr::VRSettingsError_WriteFailed);
}

// RemoveSection matches the section name exactly, so a section whose name merely starts with it
// survives; removed keys read as unset with no default.
TEST_F(SubstituteHostTest, RemovingASectionTakesOnlyItsOwnKeys) {
    host_.setSetting("a", "x", 1);
    host_.setSetting("a", "y", true);
    host_.setSetting("ab", "x", 2);
    host_.setSetting("b", "x", 3);
    vr::EVRSettingsError code = vr::VRSettingsError_IPCFailed;
    settings_->RemoveSection("a", &code);
    EXPECT_EQ(code, vr::VRSettingsError_None);
    settings_->RemoveKeyInSection("b", "x", &code);
    EXPECT_EQ(code, vr::VRSettingsError_None);

    const struct {
        const char* section;
        const char* key;
        vr::EVRSettingsError code;
    } expected[] = {
        {"a", "x", vr::VRSettingsError_UnsetSettingHasNoDefault},
        {"a", "y", vr::VRSettingsError_UnsetSettingHasNoDefault},
        {"ab", "x", vr::VRSettingsError_None},
        {"b", "x", vr::VRSettingsError_UnsetSettingHasNoDefault},
    };
    for (const auto& e : expected) {
        settings_->GetInt32(e.section, e.key, &code);
        EXPECT_EQ(code, e.code) << e.section << "/" << e.key;
    }
}

// Events pushed by the test and events sent through the interface share one queue, read in order;
// a poll one byte short of the record size takes nothing.
TEST_F(SubstituteHostTest, VendorEventsQueueBehindPushedOnesAndPollOnlyAtTheRecordSize) {
    auto* events = lookUp<vr::IVRServerDriverHost>(host_, vr::IVRServerDriverHost_Version);
    host_.pushEvent(vr::VREvent_TrackedDeviceDeactivated, vr::k_unTrackedDeviceIndex_Hmd);
    vr::VREvent_Data_t data{};
    data.reserved.reserved0 = 42;
    // Device index 3 and the data payload must come back unchanged.
    events->VendorSpecificEvent(3, vr::VREvent_VendorSpecific_Reserved_Start, data, 0.0);

    vr::VREvent_t event{};
    EXPECT_FALSE(events->PollNextEvent(&event, sizeof event - 1));  // refused, nothing taken
    ASSERT_TRUE(events->PollNextEvent(&event, sizeof event));
    EXPECT_EQ(event.eventType, static_cast<uint32_t>(vr::VREvent_TrackedDeviceDeactivated));
    ASSERT_TRUE(events->PollNextEvent(&event, sizeof event));
    EXPECT_EQ(event.eventType, static_cast<uint32_t>(vr::VREvent_VendorSpecific_Reserved_Start));
    EXPECT_EQ(event.trackedDeviceIndex, 3u);
    // On Linux the record is packed to 4 bytes: copy the 8-byte field out
    // rather than bind a reference to it.
    const uint64_t payload = event.data.reserved.reserved0;
    EXPECT_EQ(payload, 42u);
    // With both events taken, the queue is empty.
    EXPECT_FALSE(events->PollNextEvent(&event, sizeof event));
}

// Only the registered headset container is known: its batch read succeeds while each entry reports
// an unknown property, and writes are denied; other containers, including the invalid handle, are
// refused for the batch and every entry.
TEST_F(SubstituteHostTest, PropertiesKnowOnlyTheHeadsetContainerAndRefuseWrites) {
    auto* properties = lookUp<vr::IVRProperties>(host_, vr::IVRProperties_Version);
    host_.setHmdContainer(kHmdContainer);
    const struct {
        vr::PropertyContainerHandle_t container;
        vr::ETrackedPropertyError read, readEntry, write;
    } cases[] = {
        {kHmdContainer, vr::TrackedProp_Success, vr::TrackedProp_UnknownProperty,
         vr::TrackedProp_PermissionDenied},
        {kHmdContainer + 1, vr::TrackedProp_InvalidContainer, vr::TrackedProp_InvalidContainer,
         vr::TrackedProp_InvalidContainer},
        {vr::k_ulInvalidPropertyContainer, vr::TrackedProp_InvalidContainer,
         vr::TrackedProp_InvalidContainer, vr::TrackedProp_InvalidContainer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.container);
        vr::PropertyRead_t reads[2] = {};
        reads[0].prop = vr::Prop_SerialNumber_String;
        reads[1].prop = vr::Prop_ModelNumber_String;
        // Preset to a nonzero size so the check shows each read resets it to 0.
        reads[0].unRequiredBufferSize = reads[1].unRequiredBufferSize = 99;
        EXPECT_EQ(properties->ReadPropertyBatch(c.container, reads, 2), c.read);
        for (const auto& r : reads) {
            EXPECT_EQ(r.eError, c.readEntry);
            EXPECT_EQ(r.unRequiredBufferSize, 0u);
        }
        vr::PropertyWrite_t write{};
        write.prop = vr::Prop_SerialNumber_String;
        EXPECT_EQ(properties->WritePropertyBatch(c.container, &write, 1), c.write);
        EXPECT_EQ(write.eError, c.write);
    }
    EXPECT_STREQ(properties->GetPropErrorNameFromEnum(vr::TrackedProp_InvalidContainer),
                 "TrackedProp_InvalidContainer");
}

// The manager reports one driver; a name read returns the size it needs counting the terminator,
// cuts the text to fit the buffer, and an unknown index gives 0 and an empty string.
TEST_F(SubstituteHostTest, TheDriverManagerKnowsThisDriverAlone) {
    auto* manager = lookUp<vr::IVRDriverManager>(host_, vr::IVRDriverManager_Version);
    EXPECT_EQ(manager->GetDriverCount(), 1u);
    char name[16] = {};
    // Seven is the six letters plus the terminator.
    EXPECT_EQ(manager->GetDriverName(0, name, sizeof name), 7u);
    EXPECT_STREQ(name, "tavrel");
    EXPECT_EQ(manager->GetDriverName(0, name, 3), 7u);  // the size it needs, text cut
    EXPECT_STREQ(name, "ta");
    EXPECT_EQ(manager->GetDriverName(1, name, sizeof name), 0u);
    EXPECT_STREQ(name, "");
    EXPECT_EQ(manager->GetDriverHandle("tavrel"), host_.GetDriverHandle());
    EXPECT_EQ(manager->GetDriverHandle("other"), vr::k_ulInvalidDriverHandle);
    EXPECT_TRUE(manager->IsEnabled(0));
    EXPECT_FALSE(manager->IsEnabled(1));
}

// No device has a pose, no device can be added, and component kinds other than boolean are refused
// without touching the handle or the host's records.
TEST_F(SubstituteHostTest, NoDeviceIsTrackedAndOnlyBooleanComponentsAreOffered) {
    auto* driverHost = lookUp<vr::IVRServerDriverHost>(host_, vr::IVRServerDriverHost_Version);
    vr::TrackedDevicePose_t poses[2];
    // Poses start filled with set bytes and flagged valid and connected, so clearing both flags
    // can only come from the call.
    std::memset(poses, 0xff, sizeof poses);
    poses[0].bPoseIsValid = poses[1].bPoseIsValid = true;
    poses[0].bDeviceIsConnected = poses[1].bDeviceIsConnected = true;
    driverHost->GetRawTrackedDevicePoses(0.0f, poses, 2);
    for (const auto& pose : poses) {
        EXPECT_FALSE(pose.bPoseIsValid);
        EXPECT_FALSE(pose.bDeviceIsConnected);
    }
    EXPECT_FALSE(driverHost->TrackedDeviceAdded("serial", vr::TrackedDeviceClass_HMD, nullptr));
    EXPECT_FALSE(driverHost->IsExiting());

    auto* input = lookUp<vr::IVRDriverInput>(host_, vr::IVRDriverInput_Version);
    host_.setHmdContainer(kHmdContainer);
    // Preset handle that must survive the refused creates; it is then used as an unknown handle
    // for the updates.
    vr::VRInputComponentHandle_t handle = 5;
    EXPECT_EQ(input->CreateScalarComponent(kHmdContainer, "/input/trigger/value", &handle,
                                           vr::VRScalarType_Absolute,
                                           vr::VRScalarUnits_NormalizedOneSided),
              vr::VRInputError_WrongType);
    EXPECT_EQ(input->CreateHapticComponent(kHmdContainer, "/output/haptic", &handle),
              vr::VRInputError_WrongType);
    EXPECT_EQ(input->CreateSkeletonComponent(kHmdContainer, "/input/skeleton/left", "", "",
                                             vr::VRSkeletalTracking_Partial, nullptr, 0, &handle),
              vr::VRInputError_WrongType);
    EXPECT_EQ(handle, 5u);
    EXPECT_EQ(input->UpdateScalarComponent(handle, 0.5f, 0.0), vr::VRInputError_InvalidHandle);
    EXPECT_EQ(input->UpdateSkeletonComponent(handle, vr::VRSkeletalMotionRange_WithController,
                                             nullptr, 0),
              vr::VRInputError_InvalidHandle);
    // None of these are the boolean components the host records.
    EXPECT_TRUE(host_.creates().empty());
    EXPECT_TRUE(host_.updates().empty());
}

}  // namespace
