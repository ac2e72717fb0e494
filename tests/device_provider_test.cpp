/*
 * Tests the driver's device provider against a substitute host. They cover Init with a null or
 * incomplete context, how each detection setting is read, defaulted or reported on a read error,
 * Cleanup and a second Init, standby logging, and the interface version list. They also cover the
 * host log helper's 1023-byte cut and its fallback to stderr when no driver context is set. Later
 * groups check that Init publishes config and state snapshots, that applyValidatedConfig saves
 * before it publishes, and that Init installs the log chain and runs the bindings patch. Each
 * fixture test gets a fresh TempEnv and SubstituteHost, and DeviceProviderTestAccess reads the
 * provider's private state.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "driver/device_provider.h"
#include "driver/host_log.h"
#include "host/substitute_host.h"
#include "tests/support/capture_stderr.h"
#include "host/provider_access.h"
#include "tests/support/test_env.h"
#include "tests/support/provider_fixture.h"

namespace {

using tavrel::driver::DeviceProvider;
using tavrel::driver::DeviceProviderTestAccess;
using tavrel::host::SubstituteHost;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

using tavrel::testing::kSection;

// Keeps only the per-setting report lines, in the order Init logged them. rfind(prefix, 0) == 0 is
// a starts-with test, and any line containing "requires" is dropped even when it has one of the
// prefixes.
std::vector<std::string> settingLines(const SubstituteHost& host) {
    std::vector<std::string> lines;
    for (const auto& line : host.logLines()) {
        if ((line.rfind("Tavrel: enable_driver", 0) == 0 ||
             line.rfind("Tavrel: detection_", 0) == 0 ||
             line.rfind("Tavrel: VRSettings", 0) == 0) &&
            line.find("requires") == std::string::npos) {
            lines.push_back(line);
        }
    }
    return lines;
}

// Members are built in declaration order, so env_ exists before host_ and outlives it; tests that
// write config files use env_.userDir().
class DeviceProviderTest : public ::testing::Test {
  protected:
    tavrel::testing::TempEnv env_;
    SubstituteHost host_;
};

// With no host context the only output is stderr, prefixed "[Tavrel Driver] ". The inner scope
// destroys the provider before the capture stops, so the expectation also proves the destructor
// prints nothing.
TEST_F(DeviceProviderTest, NullContextBailsOutWithOneLineOnStderr) {
    tavrel::testing::CaptureStderr capture;
    {
        DeviceProvider provider;
        EXPECT_EQ(provider.Init(nullptr), vr::VRInitError_Init_InvalidInterface);
        EXPECT_FALSE(DeviceProviderTestAccess::initialized(provider));
    }  // destruction logs nothing
    EXPECT_EQ(capture.stop(),
              "[Tavrel Driver] Tavrel: DeviceProvider::Init called with null IVRDriverContext — "
              "bailing out (headless test path)\n");
}

// Each of the six interfaces is made missing in turn, with a new host, capture and provider per
// round so earlier rounds cannot leak into the next. Init must fail with InterfaceNotFound and
// write nothing to either the host log or stderr.
TEST_F(DeviceProviderTest, MissingInterfaceFailsWithoutALine) {
    for (const char* version :
         {vr::IVRServerDriverHost_Version, vr::IVRSettings_Version, vr::IVRProperties_Version,
          vr::IVRDriverLog_Version, vr::IVRDriverManager_Version, vr::IVRResources_Version}) {
        SubstituteHost host;
        host.setInterfaceMissing(version);
        tavrel::testing::CaptureStderr capture;
        DeviceProvider provider;
        EXPECT_EQ(provider.Init(&host), vr::VRInitError_Init_InterfaceNotFound) << version;
        EXPECT_TRUE(host.logLines().empty()) << version;
        EXPECT_EQ(capture.stop(), "") << version;
        EXPECT_FALSE(DeviceProviderTestAccess::initialized(provider));
    }
}

// front() is the first host line, the init banner. The defaults 0.7, 0.6, 1000 and 200 must both
// be logged and land in detectionConfig.
TEST_F(DeviceProviderTest, UnsetSettingsLogTheirDefaults) {
    DeviceProvider provider;
    ASSERT_EQ(provider.Init(&host_), vr::VRInitError_None);
    EXPECT_THAT(host_.logLines().front(), "Tavrel driver initializing (sidecar mode)\n");
    EXPECT_THAT(settingLines(host_),
                ElementsAre("Tavrel: enable_driver_audio unset, defaulting to false\n",
                            "Tavrel: enable_driver_detection unset, defaulting to false\n",
                            "Tavrel: detection_sensitivity unset, defaulting to 0.7\n",
                            "Tavrel: detection_threshold unset, defaulting to 0.6\n",
                            "Tavrel: detection_cooldown_ms unset, defaulting to 1000\n",
                            "Tavrel: detection_min_duration_ms unset, defaulting to 200\n"));
    const auto cfg = provider.detectionConfig();
    EXPECT_FLOAT_EQ(cfg.sensitivity, 0.7f);
    EXPECT_FLOAT_EQ(cfg.threshold, 0.6f);
    EXPECT_EQ(cfg.cooldownMs, 1000);
    EXPECT_EQ(cfg.minDurationMs, 200);
}

// Values are stored exactly as read, with no range check: sensitivity 5.0 and cooldown -40
// survive. Floats are logged with three decimals, so 0.25 appears as "0.250".
TEST_F(DeviceProviderTest, ReadValuesAreTakenUncheckedAndInOrder) {
    host_.setSetting(kSection, "enable_driver_audio", false);
    host_.setSetting(kSection, "enable_driver_detection", true);
    host_.setSetting(kSection, "detection_sensitivity", 5.0f);
    host_.setSetting(kSection, "detection_threshold", 0.25f);
    host_.setSetting(kSection, "detection_cooldown_ms", -40);
    host_.setSetting(kSection, "detection_min_duration_ms", 75);
    DeviceProvider provider;
    ASSERT_EQ(provider.Init(&host_), vr::VRInitError_None);
    EXPECT_THAT(settingLines(host_), ElementsAre("Tavrel: enable_driver_audio = false\n",
                                                 "Tavrel: enable_driver_detection = true\n",
                                                 "Tavrel: detection_sensitivity = 5.000\n",
                                                 "Tavrel: detection_threshold = 0.250\n",
                                                 "Tavrel: detection_cooldown_ms = -40\n",
                                                 "Tavrel: detection_min_duration_ms = 75\n"));
    const auto cfg = provider.detectionConfig();
    EXPECT_FLOAT_EQ(cfg.sensitivity, 5.0f);
    EXPECT_EQ(cfg.cooldownMs, -40);
    EXPECT_TRUE(DeviceProviderTestAccess::enableDriverDetection(provider));
}

// The error is printed as the integer of the VRSettingsError code. Failed bool reads name no
// default, while failed numeric reads also log the default they fall back to.
TEST_F(DeviceProviderTest, FailingReadsKeepDefaultsAndNameTheCode) {
    host_.setSettingError(kSection, "enable_driver_audio", vr::VRSettingsError_ReadFailed);
    host_.setSettingError(kSection, "enable_driver_detection", vr::VRSettingsError_IPCFailed);
    host_.setSettingError(kSection, "detection_sensitivity", vr::VRSettingsError_JsonParseFailed);
    host_.setSettingError(kSection, "detection_threshold", vr::VRSettingsError_ReadFailed);
    host_.setSettingError(kSection, "detection_cooldown_ms", vr::VRSettingsError_WriteFailed);
    host_.setSettingError(kSection, "detection_min_duration_ms", vr::VRSettingsError_ReadFailed);
    DeviceProvider provider;
    ASSERT_EQ(provider.Init(&host_), vr::VRInitError_None);
    EXPECT_THAT(
        settingLines(host_),
        ElementsAre(
            "Tavrel: VRSettings GetBool(enable_driver_audio) error=3\n",
            "Tavrel: VRSettings GetBool(enable_driver_detection) error=1\n",
            "Tavrel: VRSettings GetFloat(detection_sensitivity) error=4, defaulting to 0.7\n",
            "Tavrel: VRSettings GetFloat(detection_threshold) error=3, defaulting to 0.6\n",
            "Tavrel: VRSettings GetInt32(detection_cooldown_ms) error=2, defaulting to 1000\n",
            "Tavrel: VRSettings GetInt32(detection_min_duration_ms) error=3, defaulting to 200\n"));
    const auto cfg = provider.detectionConfig();
    EXPECT_FLOAT_EQ(cfg.sensitivity, 0.7f);
    EXPECT_FLOAT_EQ(cfg.threshold, 0.6f);
    EXPECT_EQ(cfg.cooldownMs, 1000);
    EXPECT_EQ(cfg.minDurationMs, 200);
    EXPECT_FALSE(DeviceProviderTestAccess::enableDriverAudio(provider));
}

TEST_F(DeviceProviderTest, CleanupResetsStateAndASecondCleanupDoesNothing) {
    host_.setSetting(kSection, "enable_driver_audio", true);
    host_.setSetting(kSection, "detection_threshold", 0.1f);
    DeviceProvider provider;
    ASSERT_EQ(provider.Init(&host_), vr::VRInitError_None);
    ASSERT_NE(DeviceProviderTestAccess::queue(provider), nullptr);

    tavrel::testing::CaptureStderr capture;
    provider.Cleanup();
    EXPECT_EQ(host_.countLog("Tavrel driver cleaning up...\n"), 1u);
    EXPECT_FALSE(DeviceProviderTestAccess::initialized(provider));
    EXPECT_FALSE(DeviceProviderTestAccess::enableDriverAudio(provider));
    EXPECT_EQ(DeviceProviderTestAccess::queue(provider), nullptr);
    EXPECT_FLOAT_EQ(provider.detectionConfig().threshold, 0.6f);
    // Cleanup also tears down the global driver context. Because of that, the log lines Cleanup
    // writes afterwards can only reach stderr.
    EXPECT_EQ(vr::VRDriverContext(), nullptr);

    // A second Cleanup must add no host line and no stderr output, so it has to notice the
    // provider is already cleaned up.
    const std::size_t lines = host_.logLines().size();
    provider.Cleanup();
    EXPECT_EQ(host_.logLines().size(), lines);
    // Only the last line of the first Cleanup went to stderr (the context was gone).
    EXPECT_EQ(capture.stop(), "[Tavrel Driver] Tavrel driver cleanup complete\n");
}

// The log is cleared between the two Inits so that the count of 1 proves the second Init ran its
// full startup rather than finding the banner from the first.
TEST_F(DeviceProviderTest, ProviderCanBeInitialisedAgainAfterCleanup) {
    DeviceProvider provider;
    ASSERT_EQ(provider.Init(&host_), vr::VRInitError_None);
    provider.Cleanup();
    host_.clearLog();
    ASSERT_EQ(provider.Init(&host_), vr::VRInitError_None);
    EXPECT_EQ(host_.countLog("Tavrel driver initializing (sidecar mode)"), 1u);
    EXPECT_NE(DeviceProviderTestAccess::queue(provider), nullptr);
}

// With no detection runner, entering and leaving standby only log, giving exactly these two lines
// after the cleared log.
TEST_F(DeviceProviderTest, StandbyOnlyLogsWithoutARunner) {
    DeviceProvider provider;
    ASSERT_EQ(provider.Init(&host_), vr::VRInitError_None);
    host_.clearLog();
    provider.EnterStandby();
    provider.LeaveStandby();
    EXPECT_THAT(host_.logLines(),
                ElementsAre("Tavrel driver entering standby\n", "Tavrel driver leaving standby\n"));
}

// No Init is needed here. The version list is a null-terminated array holding a single entry.
TEST_F(DeviceProviderTest, InterfaceVersionsAndStandbyBlocking) {
    DeviceProvider provider;
    const char* const* versions = provider.GetInterfaceVersions();
    ASSERT_NE(versions, nullptr);
    EXPECT_STREQ(versions[0], "IServerTrackedDeviceProvider_004");
    EXPECT_EQ(versions[1], nullptr);
    EXPECT_FALSE(provider.ShouldBlockStandbyMode());
}

// No context is set, so output goes to stderr. The 1500-character line is cut to 1023 bytes, which
// drops its newline, so the next prefix follows directly on the same line. The second call passes
// its text through "%s", so "100%" and "%d" print verbatim.
TEST(HostLog, CutsAt1023BytesAndPrintsPercentSignsVerbatim) {
    tavrel::testing::CaptureStderr capture;
    const std::string longText(1500, 'x');
    tavrel::driver::LogToHost("%s\n", longText.c_str());
    tavrel::driver::LogToHost("%s", "100% sure %d\n");
    const std::string text = capture.stop();
    EXPECT_EQ(text, "[Tavrel Driver] " + std::string(1023, 'x') + "[Tavrel Driver] 100% sure %d\n");
}

// While a context exists, both helpers write to the host log without the stderr prefix.
// driverLogLine passes "50%" through unformatted.
TEST(HostLog, GoesToTheHostWhileAContextIsSet) {
    SubstituteHost host;
    ASSERT_EQ(vr::InitServerDriverContext(&host), vr::VRInitError_None);
    tavrel::driver::LogToHost("hello %d\n", 7);
    tavrel::driver::driverLogLine("Tavrel[patch]: 50% done\n");
    vr::CleanupDriverContext();
    EXPECT_THAT(host.logLines(), ElementsAre("hello 7\n", "Tavrel[patch]: 50% done\n"));
}

}  // namespace

namespace {

// Reuses the provider fixture's temp environment and host for the snapshot tests.
class ProviderSnapshots : public DeviceProviderTest {};

// The file's version 5 is refused and falls back to 1, while its fftSize of 1024 is still taken,
// so fields are judged one by one rather than the whole file being rejected. There is no snapshot
// before Init. The state snapshot starts idle, with the audio device ok and no trigger or error.
TEST_F(ProviderSnapshots, InitPublishesTheLoadedConfigAndTheDefaultState) {
    std::filesystem::create_directories(env_.userDir());
    std::ofstream(env_.userDir() / "config.json")
        << R"({"version": 5, "detection": {"fftSize": 1024}})";
    DeviceProvider provider;
    EXPECT_EQ(provider.configSnapshot(), nullptr);
    ASSERT_EQ(provider.Init(&host_), vr::VRInitError_None);
    ASSERT_NE(provider.configSnapshot(), nullptr);
    EXPECT_EQ(provider.configSnapshot()->version, 1);  // refused by its rule: the default
    EXPECT_EQ(provider.configSnapshot()->detection.fftSize, 1024);
    EXPECT_EQ(host_.countLog("Tavrel: config snapshot published from " +
                             (env_.userDir() / "config.json").string() + "\n"),
              1u);
    const auto state = provider.stateSnapshot();
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->detection_state, "idle");
    EXPECT_EQ(state->audio_device_state, "ok");
    EXPECT_FALSE(state->last_trigger_at.has_value());
    EXPECT_FALSE(state->last_error.has_value());

    // Cleanup keeps both snapshots.
    provider.Cleanup();
    EXPECT_NE(provider.configSnapshot(), nullptr);
    EXPECT_NE(provider.stateSnapshot(), nullptr);
}

// applyValidatedConfig writes config.json first and publishes only if that succeeds. A failed save
// returns false and leaves the earlier snapshot's 0.25 in place.
TEST_F(ProviderSnapshots, AppliedConfigIsSavedBeforeItIsPublished) {
    DeviceProvider provider;
    ASSERT_EQ(provider.Init(&host_), vr::VRInitError_None);
    tavrel::core::AppConfig changed;
    changed.detection.sensitivity = 0.25f;
    ASSERT_TRUE(provider.applyValidatedConfig(changed));
    EXPECT_FLOAT_EQ(provider.configSnapshot()->detection.sensitivity, 0.25f);
    EXPECT_TRUE(std::filesystem::exists(env_.userDir() / "config.json"));

    // A save that cannot happen leaves the snapshot as it was.
    std::filesystem::remove_all(env_.userDir());
    // Puts a regular file where the user directory was, so the config file inside it cannot be
    // created.
    std::ofstream(env_.userDir()) << "a file where the folder should be";
    changed.detection.sensitivity = 0.9f;
    EXPECT_FALSE(provider.applyValidatedConfig(changed));
    EXPECT_FLOAT_EQ(provider.configSnapshot()->detection.sensitivity, 0.25f);
}

}  // namespace

namespace {

// Messages logged by the front end (the "[INFO]" line) go through the driver sink to the host log
// and also to tavrel-driver.log. Lines Init writes straight to the host log, such as the banner,
// appear only in the host log.
TEST_F(DeviceProviderTest, InitInstallsTheLogChainAndRunsTheBindingsPatch) {
    DeviceProvider provider;
    ASSERT_EQ(provider.Init(&host_), vr::VRInitError_None);
    // Front-end messages reach the host log through the driver sink and the log file.
    EXPECT_GE(host_.countLog("[INFO] No config file at "), 1u);
    std::ifstream file(env_.userDir() / "tavrel-driver.log");
    // Reads the whole log file into one string so substrings can be searched.
    const std::string text((std::istreambuf_iterator<char>(file)), {});
    EXPECT_THAT(text, HasSubstr("[INFO] No config file at "));
    // Direct host-log lines never reach the file.
    EXPECT_THAT(text, Not(HasSubstr("sidecar mode")));
    // No runtime folder here: the patcher says so and Init goes on.
    EXPECT_EQ(host_.countLog("Tavrel[patch]: openvrpaths.vrpath not found at "), 1u);
}

}  // namespace
