// WASAPIAudioCapture and DeviceNotificationClient against the simulated
// Core Audio endpoints.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>
#include <audioclient.h>
#include <ksmedia.h>
#include <mmdeviceapi.h>

#include "audio/device_notification_client.h"
#include "audio/wasapi_audio_capture.h"
#include "common/logger.h"
#include "tavrel/platform_testing.h"
#include "tavrel/simulated_audio.h"
#include "tests/support/test_env.h"
#include "tests/support/wait.h"
#include "tests/support/log_capture.h"

namespace sa = tavrel::platform::testing::audio;
namespace pt = tavrel::platform::testing;
using tavrel::audio::AudioDeviceInfo;
using tavrel::audio::DeviceNotificationClient;
using tavrel::audio::IAudioCapture;
using tavrel::common::LogLevel;
using namespace std::chrono_literals;

namespace {

// Formats an HRESULT as a signed 32-bit decimal, the form in which the capture's log lines carry
// error codes, so failure codes read as negative numbers.
std::string hrText(HRESULT hr) {
    return std::to_string(static_cast<std::int32_t>(hr));
}

using tavrel::testing::CapturingLogger;
using tavrel::testing::waitFor;

// Collects the packets handed to the capture callback.
class Collector {
  public:
    // The lambda captures this, so the Collector must outlive any capture holding it. In the
    // fixture, collector_ is declared before capture_ and is therefore destroyed after it.
    tavrel::audio::AudioCallback callback() {
        return [this](const float* samples, std::size_t count) {
            std::lock_guard lock(mutex_);
            // Copies the samples during the call, keeping each packet as its own vector in arrival
            // order.
            packets_.emplace_back(samples, samples + count);
            cv_.notify_all();
        };
    }
    // Blocks until at least `packets` packets have arrived in total, or until 5 seconds pass;
    // false means the timeout was reached.
    bool waitFor(std::size_t packets) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, 5s, [&] { return packets_.size() >= packets; });
    }
    // Returns a copy taken under the lock, so callers can inspect it while the capture thread
    // keeps appending.
    std::vector<std::vector<float>> packets() {
        std::lock_guard lock(mutex_);
        return packets_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        packets_.clear();
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::vector<float>> packets_;
};

// Little-endian sample bytes.
struct Bytes {
    // Accumulated bytes. Each writer appends and returns *this so calls chain, and .b yields the
    // finished buffer.
    std::vector<BYTE> b;
    Bytes& i16(std::int16_t v) { return raw(&v, 2); }
    // Takes the three bytes lowest first, since there is no 24-bit integer type: 0xFF, 0xFF, 0x7F
    // is 8388607.
    Bytes& i24(BYTE b0, BYTE b1, BYTE b2) {
        b.insert(b.end(), {b0, b1, b2});
        return *this;
    }
    Bytes& i32(std::int32_t v) { return raw(&v, 4); }
    Bytes& f32(float v) { return raw(&v, 4); }
    Bytes& raw(const void* p, std::size_t n) {
        const auto* c = static_cast<const BYTE*>(p);
        b.insert(b.end(), c, c + n);
        return *this;
    }
};

class WasapiCapture : public ::testing::Test {
  protected:
    // Starts each test from an empty simulated audio system and routes all logging into logger_ so
    // tests can search the lines; the previous logger is kept for TearDown.
    void SetUp() override {
        sa::reset();
        previous_ = tavrel::common::getGlobalLogger();
        tavrel::common::setGlobalLogger(logger_);
    }
    void TearDown() override {
        // The capture is destroyed first, while the simulation and the capturing logger are still
        // in place, so its shutdown runs in the same environment as the test.
        capture_.reset();
        sa::reset();
        pt::clearFaults();
        tavrel::common::setGlobalLogger(previous_);
        // A clean shutdown leaves nothing behind.
        EXPECT_EQ(sa::liveComObjects(), 0);
        EXPECT_EQ(sa::registeredNotificationClients(), 0u);
        EXPECT_EQ(sa::comInitDepth(), 0);
        EXPECT_EQ(sa::mtaThreadCount(), 0);
    }

    // Adds an active capture endpoint with the given mix-format bytes. Because this is a helper,
    // its ASSERT ends only this function, not the calling test.
    static void addMic(const std::wstring& id, const std::wstring& name,
                       std::vector<BYTE> format = sa::floatMixFormat()) {
        ASSERT_TRUE(
            sa::addEndpoint({.id = id, .friendlyName = name, .mixFormat = std::move(format)}));
    }
    void create() { capture_ = tavrel::audio::createWASAPICapture(); }
    // A capture of `id` with the collector installed, started.
    void startOn(const std::wstring& id) {
        // Each call builds a new capture and drops any previous one.
        create();
        ASSERT_TRUE(capture_->selectDeviceById(id));
        capture_->setAudioCallback(collector_.callback());
        ASSERT_TRUE(capture_->startCapture());
        // Checks that the simulated endpoint really streams, not just that the call returned true.
        ASSERT_TRUE(sa::isStreaming(id));
    }

    tavrel::testing::TempEnv env_;
    std::shared_ptr<CapturingLogger> logger_ = std::make_shared<CapturingLogger>();
    std::shared_ptr<tavrel::common::ILogger> previous_;
    Collector collector_;
    // Declared last so it is destroyed first among the members, before the collector its callback
    // points into.
    std::unique_ptr<IAudioCapture> capture_;
};

// ---------------------------------------------------------------------------
// Enumeration and selection

TEST_F(WasapiCapture, ListsActiveCaptureEndpointsWithNamesFormatsAndDefault) {
    // m1 reports a 16-bit mono PCM format at 44100 Hz. The others use the default float mix
    // format, expected below as 48000 Hz, 2 channels, 32 bits.
    addMic(L"m1", L"Desk Mic", sa::waveFormat(WAVE_FORMAT_PCM, 1, 44100, 16));
    addMic(L"m2", L"Headset", sa::floatMixFormat(48000, 2));
    // Its name property holds a non-string value.
    ASSERT_TRUE(sa::addEndpoint({.id = L"m3", .nameProperty = sa::NameProperty::NotAString}));
    addMic(L"m4", L"Broken Name");
    addMic(L"m5", L"No Client");
    addMic(L"m6", L"Unlisted Item");
    // Disabled and render endpoints must not be listed at all.
    ASSERT_TRUE(
        sa::addEndpoint({.id = L"off", .friendlyName = L"Off", .state = DEVICE_STATE_DISABLED}));
    ASSERT_TRUE(sa::addEndpoint({.id = L"spk", .friendlyName = L"Speaker", .flow = eRender}));
    ASSERT_TRUE(sa::setDefaultEndpoint(L"m2"));
    // Each fault is tied to one endpoint id: m4's name lookup fails, m5 cannot be activated, and
    // m6's collection item cannot be fetched.
    ASSERT_TRUE(sa::failNext("IPropertyStore::GetValue", E_FAIL, 1, 0, L"m4"));
    ASSERT_TRUE(sa::failNext("IMMDevice::Activate", E_OUTOFMEMORY, 1, 0, L"m5"));
    ASSERT_TRUE(sa::failNext("IMMDeviceCollection::Item", E_FAIL, 1, 0, L"m6"));

    create();
    const std::vector<AudioDeviceInfo> devices = capture_->enumerateDevices();
    struct Want {
        const wchar_t* id;
        const wchar_t* name;
        std::uint32_t rate;
        std::uint16_t channels;
        std::uint16_t bits;
        bool isDefault;
    };
    // Order follows the endpoints as added. m6 drops out because its item cannot be fetched; m3
    // and m4 keep their formats with empty names; m5 keeps its name while its format fields are
    // zero.
    const Want want[] = {
        {L"m1", L"Desk Mic", 44100, 1, 16, false}, {L"m2", L"Headset", 48000, 2, 32, true},
        {L"m3", L"", 48000, 2, 32, false},      // a name that is not a string
        {L"m4", L"", 48000, 2, 32, false},      // the name cannot be read
        {L"m5", L"No Client", 0, 0, 0, false},  // no audio client: no format
    };
    ASSERT_EQ(devices.size(), std::size(want));
    for (std::size_t i = 0; i < devices.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(devices[i].id, want[i].id);
        EXPECT_EQ(devices[i].name, want[i].name);
        EXPECT_EQ(devices[i].sampleRate, want[i].rate);
        EXPECT_EQ(devices[i].channels, want[i].channels);
        EXPECT_EQ(devices[i].bitsPerSample, want[i].bits);
        EXPECT_EQ(devices[i].isDefault, want[i].isDefault);
    }
    // Listing takes its own references only.
    EXPECT_EQ(sa::liveComObjects(), 1);
    // Failures while listing are skipped silently: nothing is logged.
    EXPECT_TRUE(logger_->lines().empty());
}

TEST_F(WasapiCapture, ListingFailuresGiveEmptyListsOrNoDefault) {
    addMic(L"a", L"A");
    addMic(L"b", L"B");
    ASSERT_TRUE(sa::setDefaultEndpoint(L"b"));
    create();
    // Baseline: with nothing failing, only endpoint b is flagged as default.
    for (const auto& d : capture_->enumerateDevices()) {
        EXPECT_EQ(d.isDefault, d.id == L"b");
    }
    const struct {
        const char* method;
        std::size_t count;
        bool defaultSeen;
    } cases[] = {
        {"IMMDeviceEnumerator::EnumAudioEndpoints", 0, false},
        {"IMMDeviceCollection::GetCount", 0, false},
        {"IMMDeviceEnumerator::GetDefaultAudioEndpoint", 2, false},
        {"IMMDevice::GetId", 2, false},  // the default's id (asked for first) is unreadable
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        // A one-off fault. Failing enumeration calls yield an empty list, while failing default
        // lookups yield both endpoints with none marked default.
        ASSERT_TRUE(sa::failNext(c.method, E_FAIL));
        const auto devices = capture_->enumerateDevices();
        ASSERT_EQ(devices.size(), c.count);
        for (const auto& d : devices) {
            EXPECT_EQ(d.isDefault, c.defaultSeen && d.id == L"b");
        }
    }
    // An empty id leaves the simulation with no default endpoint, so none is flagged.
    ASSERT_TRUE(sa::setDefaultEndpoint(L""));
    for (const auto& d : capture_->enumerateDevices()) {
        EXPECT_FALSE(d.isDefault);
    }
    EXPECT_TRUE(logger_->lines().empty());
}

// Matching is a case-sensitive substring test in listing order. The empty pattern is contained in
// every name and so picks the first endpoint.
TEST_F(WasapiCapture, SelectsTheFirstEndpointWhoseNameContainsThePattern) {
    addMic(L"id-usb", L"USB Mic");
    addMic(L"id-beyond", L"Beyond Mic Array");
    addMic(L"id-other", L"Other Mic");
    create();
    const struct {
        const wchar_t* pattern;
        const wchar_t* selected;  // null: no match
    } cases[] = {
        {L"", L"id-usb"},        {L"Mic", L"id-usb"},  {L"Beyond", L"id-beyond"},
        {L"Other", L"id-other"}, {L"beyond", nullptr},  // case-sensitive
        {L"Webcam", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.pattern)));
        // Cleared per case so the count below sees only this selection's lines.
        logger_->clear();
        const bool ok = capture_->selectDevice(c.pattern);
        EXPECT_EQ(ok, c.selected != nullptr);
        if (c.selected != nullptr) {
            EXPECT_EQ(capture_->getCurrentDevice().id, c.selected);
            // A successful selection logs exactly one line.
            EXPECT_EQ(logger_->lines().size(), 1u);
        } else {
            EXPECT_TRUE(logger_->has(LogLevel::Warn, "No device found matching pattern"));
        }
    }
    // The last successful selection, Other Mic, survives the two failing patterns after it, so a
    // failed pattern lookup keeps the current device.
    const AudioDeviceInfo current = capture_->getCurrentDevice();
    EXPECT_EQ(current.name, L"Other Mic");
    EXPECT_EQ(current.sampleRate, 48000u);
}

TEST_F(WasapiCapture, SelectionByIdLogsTheNameMaskedToSevenBits) {
    // U+00E9 masked to its low seven bits is 0x69, the letter i, so the name logs as Cafi Mic.
    addMic(L"cafe", L"Caf\u00e9 Mic");
    create();
    ASSERT_TRUE(capture_->selectDeviceById(L"cafe"));
    EXPECT_TRUE(logger_->has(LogLevel::Info, "Selected audio device: Cafi Mic"));
    EXPECT_FALSE(capture_->getCurrentDevice().isDefault);

    // A failing lookup keeps the previous selection.
    EXPECT_FALSE(capture_->selectDeviceById(L"nope"));
    // The lookup error is logged as the signed decimal that hrText produces.
    EXPECT_TRUE(logger_->has(LogLevel::Error,
                             "Failed to get device: " + hrText(static_cast<HRESULT>(0x80070490u))));
    EXPECT_EQ(capture_->getCurrentDevice().id, L"cafe");
    capture_->setAudioCallback(collector_.callback());
    // Starting still works on the kept selection.
    EXPECT_TRUE(capture_->startCapture());
}

TEST_F(WasapiCapture, SelectingWhileCapturingStopsTheCaptureFirst) {
    addMic(L"a", L"A");
    addMic(L"b", L"B");
    startOn(L"a");
    logger_->clear();
    ASSERT_TRUE(capture_->selectDeviceById(L"b"));
    // Positions in the log prove the stop happened before the new selection was logged.
    const int stopped = logger_->indexOf("Audio capture stopped");
    const int selected = logger_->indexOf("Selected audio device: B");
    ASSERT_GE(stopped, 0);
    EXPECT_GT(selected, stopped);
    EXPECT_FALSE(capture_->isCapturing());
    // Neither endpoint streams afterwards, so reselecting does not restart the capture.
    EXPECT_FALSE(sa::isStreaming(L"a"));
    EXPECT_FALSE(sa::isStreaming(L"b"));

    // A failing selection after a running capture: stopped, old selection kept.
    ASSERT_TRUE(capture_->startCapture());
    // The lookup fails, yet the running capture is still stopped and the previous device stays
    // selected.
    ASSERT_TRUE(sa::failNext("IMMDeviceEnumerator::GetDevice", E_FAIL));
    EXPECT_FALSE(capture_->selectDeviceById(L"a"));
    EXPECT_FALSE(capture_->isCapturing());
    EXPECT_EQ(capture_->getCurrentDevice().id, L"b");
}

// ---------------------------------------------------------------------------
// Conversion

struct ConversionCase {
    // Each case holds mix-format bytes, one raw packet, its frame count, and the mono samples
    // expected after conversion.
    const char* name;
    std::vector<BYTE> format;
    std::vector<BYTE> packet;
    UINT32 frames;
    std::vector<float> expected;
};

void PrintTo(const ConversionCase& c, std::ostream* os) {
    *os << c.name;
}

// Worked values: the float stereo frames (0.5, -0.5) and (1.0, 0.0) average to 0.0 and 0.5. 16-bit
// values are divided by 32768, so -32768 gives -1.0 and 16384 gives 0.5. 24-bit triples are read
// lowest byte first and divided by 8388608, so FF FF FF is -1 and gives -1/8388608. 32-bit values
// are divided by 2^31 even when only 24 bits are valid, so 0x7FFFFF00 is not treated as a 24-bit
// number.
std::vector<ConversionCase> conversionCases() {
    using sa::extensibleFormat;
    using sa::waveFormat;
    const GUID pcm = KSDATAFORMAT_SUBTYPE_PCM;
    const GUID ieee = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    return {
        {"FloatStereo",
         waveFormat(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 32),
         Bytes().f32(0.5f).f32(-0.5f).f32(1.0f).f32(0.0f).b,
         2,
         {0.0f, 0.5f}},
        {"FloatStereoExtensible",
         extensibleFormat(ieee, 2, 48000, 32),
         Bytes().f32(0.5f).f32(-0.5f).f32(1.0f).f32(0.0f).b,
         2,
         {0.0f, 0.5f}},
        {"FloatThreeChannels",
         waveFormat(WAVE_FORMAT_IEEE_FLOAT, 3, 48000, 32),
         Bytes().f32(0.3f).f32(0.6f).f32(0.9f).b,
         1,
         {(0.3f + 0.6f + 0.9f) / 3.0f}},
        {"Int16Mono",
         waveFormat(WAVE_FORMAT_PCM, 1, 48000, 16),
         Bytes().i16(-32768).i16(16384).i16(32767).i16(0).b,
         4,
         {-1.0f, 0.5f, 32767.0f / 32768.0f, 0.0f}},
        {"Int16StereoExtensible",
         extensibleFormat(pcm, 2, 48000, 16),
         Bytes().i16(32767).i16(-32768).i16(-16384).i16(-16384).b,
         2,
         {(32767.0f / 32768.0f - 1.0f) / 2.0f, -0.5f}},
        {"Int24Mono",
         waveFormat(WAVE_FORMAT_PCM, 1, 48000, 24),
         Bytes()
             .i24(0xFF, 0xFF, 0x7F)
             .i24(0x00, 0x00, 0x80)
             .i24(0x00, 0x00, 0x40)
             .i24(0xFF, 0xFF, 0xFF)
             .b,
         4,
         {8388607.0f / 8388608.0f, -1.0f, 0.5f, -1.0f / 8388608.0f}},
        {"Int24StereoExtensible",
         extensibleFormat(pcm, 2, 48000, 24),
         Bytes()
             .i24(0x00, 0x00, 0x40)
             .i24(0x00, 0x00, 0xC0)
             .i24(0xFF, 0xFF, 0x7F)
             .i24(0xFF, 0xFF, 0x7F)
             .b,
         2,
         {0.0f, 8388607.0f / 8388608.0f}},
        {"Int32Mono",
         waveFormat(WAVE_FORMAT_PCM, 1, 48000, 32),
         Bytes().i32(INT32_MIN).i32(0x40000000).i32(INT32_MAX).b,
         3,
         {-1.0f, 0.5f, 1.0f}},
        {"Int32ContainerWith24ValidBits",
         extensibleFormat(pcm, 1, 48000, 32, 24),
         Bytes().i32(0x7FFFFF00).i32(INT32_MIN).b,
         2,
         {static_cast<float>(0x7FFFFF00) / 2147483648.0f, -1.0f}},
    };
}

// Runs the conversion cases inside the capture fixture, so each case gets the same setup and
// teardown checks.
class WasapiConversion : public WasapiCapture,
                         public ::testing::WithParamInterface<ConversionCase> {};

TEST_P(WasapiConversion, PacketBecomesMonoFloatByChannelAveraging) {
    const ConversionCase& c = GetParam();
    addMic(L"mic", L"Mic", c.format);
    startOn(L"mic");
    // Reads the channel and bit counts back from the format's WAVEFORMATEX header to build the
    // expected format line.
    const auto* format = reinterpret_cast<const WAVEFORMATEX*>(c.format.data());
    EXPECT_TRUE(logger_->has(LogLevel::Info, "Audio format: 48000 Hz, " +
                                                 std::to_string(format->nChannels) + " channels, " +
                                                 std::to_string(format->wBitsPerSample) + " bits"));
    EXPECT_TRUE(logger_->has(LogLevel::Info, "Audio capture started (output: mono float32)"));
    // Whatever the device delivers, the capture reports 48000 Hz mono to its users.
    EXPECT_EQ(capture_->getSampleRate(), 48000u);
    EXPECT_EQ(capture_->getChannels(), 1);

    ASSERT_TRUE(sa::queuePacket(L"mic", c.packet, c.frames));
    // The packet is converted on the capture thread, so the test waits for the callback.
    ASSERT_TRUE(collector_.waitFor(1));
    const std::vector<float> got = collector_.packets().front();
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_FLOAT_EQ(got[i], c.expected[i]) << "sample " << i;
    }
    std::vector<float> buffered;
    ASSERT_TRUE(capture_->getAudioData(buffered));
    // The same samples also reach the capture's own buffer.
    EXPECT_EQ(buffered, got);
}

INSTANTIATE_TEST_SUITE_P(Formats, WasapiConversion, ::testing::ValuesIn(conversionCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WasapiCapture, UnconvertibleFormatsAreRefusedAfterTheFormatLine) {
    const GUID adpcm = {
        0x00000002, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
    const struct {
        const char* name;
        std::vector<BYTE> format;
        const char* line;
    } cases[] = {
        {"8-bit PCM", sa::waveFormat(WAVE_FORMAT_PCM, 1, 48000, 8),
         "Audio format: 48000 Hz, 1 channels, 8 bits"},
        {"other sub-format", sa::extensibleFormat(adpcm, 2, 44100, 16),
         "Audio format: 44100 Hz, 2 channels, 16 bits"},
        {"extensible tag without its extension",
         sa::waveFormat(WAVE_FORMAT_EXTENSIBLE, 2, 48000, 32),
         "Audio format: 48000 Hz, 2 channels, 32 bits"},
        {"other tag", sa::waveFormat(0x0002, 1, 22050, 4),
         "Audio format: 22050 Hz, 1 channels, 4 bits"},
        {"extensible PCM with 20-bit containers",
         sa::extensibleFormat(KSDATAFORMAT_SUBTYPE_PCM, 1, 48000, 20),
         "Audio format: 48000 Hz, 1 channels, 20 bits"},
        // Floats are read as 4-byte values: any other width would be garbage.
        {"64-bit float", sa::waveFormat(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 64),
         "Audio format: 48000 Hz, 2 channels, 64 bits"},
        {"extensible 64-bit float",
         sa::extensibleFormat(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 1, 96000, 64),
         "Audio format: 96000 Hz, 1 channels, 64 bits"},
        {"16-bit float", sa::waveFormat(WAVE_FORMAT_IEEE_FLOAT, 1, 48000, 16),
         "Audio format: 48000 Hz, 1 channels, 16 bits"},
    };
    // Endpoints are not removed between cases, so each case adds its own under a fresh id.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring id = L"mic" + std::to_wstring(n++);
        addMic(id, L"Mic", c.format);
        create();
        ASSERT_TRUE(capture_->selectDeviceById(id));
        // Objects held after selection; a refused start must release everything it took and bring
        // the count back to this value.
        const long objects = sa::liveComObjects();
        logger_->clear();
        EXPECT_FALSE(capture_->startCapture());
        const int formatLine = logger_->indexOf(c.line);
        ASSERT_GE(formatLine, 0);
        // The refusal is logged after the format line, so the format is read before it is judged.
        EXPECT_GT(logger_->indexOf("Unsupported audio format"), formatLine);
        EXPECT_EQ(sa::liveComObjects(), objects);
        EXPECT_FALSE(capture_->isCapturing());
        EXPECT_EQ(capture_->getChannels(), 1);  // the format fields stay set
        capture_.reset();
    }
}

// ---------------------------------------------------------------------------
// The stream

TEST_F(WasapiCapture, SilentPacketsAreZerosWhateverTheirBytes) {
    // Float stereo with non-zero sample bytes, which the silent flag must override.
    addMic(L"mic", L"Mic", sa::waveFormat(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 32));
    startOn(L"mic");
    ASSERT_TRUE(
        sa::queuePacket(L"mic", Bytes().f32(0.7f).f32(0.7f).f32(-0.2f).f32(0.9f).b, 2,
                        AUDCLNT_BUFFERFLAGS_SILENT | AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY));
    // The discontinuity flag set alongside does not drop the packet: one packet of two zero
    // samples arrives.
    ASSERT_TRUE(collector_.waitFor(1));
    EXPECT_EQ(collector_.packets().front(), (std::vector<float>{0.0f, 0.0f}));
    std::vector<float> buffered;
    ASSERT_TRUE(capture_->getAudioData(buffered));
    EXPECT_EQ(buffered, (std::vector<float>{0.0f, 0.0f}));
}

TEST_F(WasapiCapture, OneSignalDrainsEveryPendingPacket) {
    addMic(L"mic", L"Mic", sa::waveFormat(WAVE_FORMAT_PCM, 1, 48000, 16));
    startOn(L"mic");
    for (const std::int16_t v : std::initializer_list<std::int16_t>{1000, 2000, 3000}) {
        // Passing false as the last argument queues without signalling, as the empty collector
        // after the wait below shows.
        ASSERT_TRUE(sa::queuePacket(L"mic", Bytes().i16(v).i16(v).b, 2, 0, false));
    }
    // Waits that time out do not drain.
    std::this_thread::sleep_for(150ms);
    EXPECT_TRUE(collector_.packets().empty());
    // A single signal must drain all three packets, not just one.
    ASSERT_TRUE(sa::signalEndpoint(L"mic"));
    ASSERT_TRUE(collector_.waitFor(3));
    const auto packets = collector_.packets();
    ASSERT_EQ(packets.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        // Packet i holds two frames of (i + 1) * 1000, so packet 0 gives 1000 / 32768.
        EXPECT_EQ(packets[i], std::vector<float>(2, static_cast<float>((i + 1) * 1000) / 32768.0f));
    }
    // Nothing is left queued once the three callbacks have run.
    EXPECT_EQ(sa::pendingPackets(L"mic"), 0u);
    // Each packet is released after its callback has returned.
    EXPECT_TRUE(waitFor([] { return sa::callCount("IAudioCaptureClient::ReleaseBuffer") == 3; }));
}

TEST_F(WasapiCapture, BufferKeepsTheNewestSecond) {
    addMic(L"mic", L"Mic", sa::waveFormat(WAVE_FORMAT_PCM, 1, 48000, 16));
    startOn(L"mic");
    std::vector<float> out = {42.0f};
    // An empty buffer yields false and leaves the caller's vector untouched.
    EXPECT_FALSE(capture_->getAudioData(out));
    EXPECT_EQ(out, std::vector<float>{42.0f});

    for (int k = 0; k <= 100; ++k) {  // 101 packets of 480 frames, packet k holds k * 100
        Bytes b;
        for (int i = 0; i < 480; ++i) {
            b.i16(static_cast<std::int16_t>(k * 100));
        }
        ASSERT_TRUE(sa::queuePacket(L"mic", b.b, 480, 0, false));
    }
    ASSERT_TRUE(sa::signalEndpoint(L"mic"));
    ASSERT_TRUE(collector_.waitFor(101));
    ASSERT_TRUE(capture_->getAudioData(out));
    // 101 packets of 480 frames make 48480 samples. The buffer holds the newest 48000, one second
    // at 48 kHz, so the 480 samples of packet 0 are dropped and the front is packet 1's value of
    // 100.
    ASSERT_EQ(out.size(), 48000u);
    EXPECT_EQ(out.front(), 100.0f / 32768.0f);  // packet 0 was dropped
    EXPECT_EQ(out.back(), 10000.0f / 32768.0f);
    // Reading empties the buffer: the next read returns false and leaves out as it was.
    EXPECT_FALSE(capture_->getAudioData(out));
    EXPECT_EQ(out.size(), 48000u);
}

TEST_F(WasapiCapture, StartAndStopAreIdempotentAndLogOnce) {
    addMic(L"mic", L"Mic");
    create();
    // Before a device is selected, the format fields are zero.
    EXPECT_EQ(capture_->getSampleRate(), 0u);
    EXPECT_EQ(capture_->getChannels(), 0);
    EXPECT_FALSE(capture_->startCapture());
    EXPECT_TRUE(logger_->has(LogLevel::Error, "No device selected"));
    capture_->stopCapture();
    // Stopping a capture that never started logs nothing.
    EXPECT_EQ(logger_->count("Audio capture stopped"), 0u);

    ASSERT_TRUE(capture_->selectDeviceById(L"mic"));
    ASSERT_TRUE(capture_->startCapture());
    EXPECT_TRUE(capture_->isCapturing());
    const std::size_t lines = logger_->lines().size();
    EXPECT_TRUE(capture_->startCapture());
    EXPECT_EQ(logger_->lines().size(), lines);
    // The second start returned true without logging or starting the client again.
    EXPECT_EQ(sa::callCount("IAudioClient::Start"), 1);

    capture_->stopCapture();
    capture_->stopCapture();
    EXPECT_EQ(logger_->count("Audio capture stopped"), 1u);
    EXPECT_FALSE(capture_->isCapturing());
    EXPECT_FALSE(sa::isStreaming(L"mic"));
    EXPECT_EQ(sa::liveComObjects(), 2);  // enumerator and selected endpoint only
    EXPECT_EQ(capture_->getSampleRate(), 48000u);

    // Packets queued while stopped reach the next stream; the callback can be removed.
    ASSERT_TRUE(sa::queuePacket(L"mic", Bytes().f32(0.25f).f32(0.25f).b, 1));
    capture_->setAudioCallback(collector_.callback());
    ASSERT_TRUE(capture_->startCapture());
    ASSERT_TRUE(collector_.waitFor(1));
    // An empty callback detaches the collector. The next packet is still drained and buffered, but
    // no further callback reaches it.
    capture_->setAudioCallback({});
    ASSERT_TRUE(sa::queuePacket(L"mic", Bytes().f32(0.5f).f32(0.5f).b, 1));
    ASSERT_TRUE(waitFor([] { return sa::pendingPackets(L"mic") == 0; }));
    std::vector<float> out;
    ASSERT_TRUE(waitFor([&] { return capture_->getAudioData(out); }));
    EXPECT_EQ(collector_.packets().size(), 1u);
}

struct StartFailure {
    const char* method;  // empty: CreateEventA
    // Expected error line; a line ending in a space gets hrText of the injected error appended.
    std::string error;
    // Whether the format line is logged before the failing step; only Activate and GetMixFormat
    // fail before the format is known.
    bool formatLogged;
};

void PrintTo(const StartFailure& f, std::ostream* os) {
    *os << f.error;
}

class WasapiStartFailure : public WasapiCapture,
                           public ::testing::WithParamInterface<StartFailure> {};

TEST_P(WasapiStartFailure, FailingStepLeavesNothingBehind) {
    const StartFailure& f = GetParam();
    const HRESULT hr = AUDCLNT_E_DEVICE_IN_USE;
    addMic(L"mic", L"Mic");
    create();
    ASSERT_TRUE(capture_->selectDeviceById(L"mic"));
    // Count after selection; a failed start must return to it.
    const long objects = sa::liveComObjects();
    if (std::string(f.method).empty()) {
        // Event creation is failed through the platform fault layer rather than the simulated
        // audio.
        pt::failNext("CreateEventA", 1, ERROR_NOT_ENOUGH_MEMORY);
    } else {
        ASSERT_TRUE(sa::failNext(f.method, hr));
    }
    logger_->clear();
    EXPECT_FALSE(capture_->startCapture());
    // For Activate, the expected line becomes the message followed by
    // hrText(AUDCLNT_E_DEVICE_IN_USE).
    const std::string expected = f.error.back() == ' ' ? f.error + hrText(hr) : f.error;
    EXPECT_TRUE(logger_->has(LogLevel::Error, expected)) << expected;
    EXPECT_EQ(logger_->indexOf("Audio format: 48000 Hz, 2 channels, 32 bits") >= 0, f.formatLogged);
    EXPECT_FALSE(capture_->isCapturing());
    EXPECT_FALSE(sa::isStreaming(L"mic"));
    EXPECT_EQ(sa::liveComObjects(), objects);

    // The next start begins from scratch and works.
    capture_->setAudioCallback(collector_.callback());
    // The fault fired once, so the next start succeeds and the stream carries a packet.
    ASSERT_TRUE(capture_->startCapture());
    ASSERT_TRUE(sa::queuePacket(L"mic", Bytes().f32(0.5f).f32(0.5f).b, 1));
    ASSERT_TRUE(collector_.waitFor(1));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, WasapiStartFailure,
    ::testing::Values(
        StartFailure{"IMMDevice::Activate", "Failed to activate audio client: ", false},
        StartFailure{"IAudioClient::GetMixFormat", "Failed to get mix format: ", false},
        StartFailure{"IAudioClient::Initialize", "Failed to initialize audio client: ", true},
        StartFailure{"", "Failed to create capture event", true},
        StartFailure{"IAudioClient::SetEventHandle", "Failed to set event handle: ", true},
        StartFailure{"IAudioClient::GetService", "Failed to get capture client: ", true},
        StartFailure{"IAudioClient::Start", "Failed to start audio client: ", true}),
    [](const auto& info) {
        // A test's name is the method part after the last colon, such as GetMixFormat from
        // IAudioClient::GetMixFormat, or CreateEventA for the empty method.
        std::string name = info.param.method[0] == '\0' ? "CreateEventA" : info.param.method;
        return name.substr(name.find(':') == std::string::npos ? 0 : name.rfind(':') + 1);
    });

// ---------------------------------------------------------------------------
// Losing the endpoint

TEST_F(WasapiCapture, InvalidatedStreamEndsOnceAndStaysEndedUntilReselected) {
    const struct {
        const char* name;
        bool throughGetBuffer;  // else the endpoint itself is invalidated
    } cases[] = {{"GetBuffer reports it", true}, {"the endpoint is invalidated", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each iteration adds the endpoint again, since the previous iteration ends with
        // sa::reset.
        addMic(L"mic", L"Mic");
        startOn(L"mic");
        logger_->clear();
        if (c.throughGetBuffer) {
            ASSERT_TRUE(
                sa::failNext("IAudioCaptureClient::GetBuffer", AUDCLNT_E_DEVICE_INVALIDATED));
            ASSERT_TRUE(sa::queuePacket(L"mic", Bytes().f32(0.5f).f32(0.5f).b, 1));
        } else {
            ASSERT_TRUE(sa::invalidateEndpoint(L"mic"));
        }
        // The capture thread ends on its own; nothing here stops it.
        ASSERT_TRUE(waitFor([&] { return !capture_->isCapturing(); }));
        ASSERT_TRUE(sa::queuePacket(L"mic", Bytes().f32(0.5f).f32(0.5f).b, 1));
        const std::size_t pending = sa::pendingPackets(L"mic");
        std::this_thread::sleep_for(150ms);  // a running thread would have drained it
        EXPECT_EQ(sa::pendingPackets(L"mic"), pending);
        // However the loss arrives, it is logged exactly once.
        EXPECT_EQ(logger_->count("Audio device invalidated during capture"), 1u);
        EXPECT_TRUE(collector_.packets().empty());

        // Ended: start still answers true, without doing anything.
        EXPECT_TRUE(capture_->startCapture());
        EXPECT_FALSE(capture_->isCapturing());
        capture_->stopCapture();
        // The stop after the loss logs its line once.
        EXPECT_EQ(logger_->count("Audio capture stopped"), 1u);
        // Once stopped, the loss remains in force: start now fails and logs that the device is
        // gone.
        EXPECT_FALSE(capture_->startCapture());
        EXPECT_TRUE(logger_->has(LogLevel::Error, "Device has been disconnected"));

        // Selecting the same endpoint again clears the loss.
        ASSERT_TRUE(capture_->selectDeviceById(L"mic"));
        ASSERT_TRUE(capture_->startCapture());
        EXPECT_TRUE(capture_->isCapturing());
        ASSERT_TRUE(collector_.waitFor(1));  // the packet left behind
        // The capture is destroyed before the simulation is reset, in the same order TearDown
        // uses.
        capture_.reset();
        sa::reset();
        collector_.clear();
    }
}

TEST_F(WasapiCapture, NotificationsMarkOnlyTheCurrentEndpointLost) {
    const struct {
        const char* name;
        // Captureless lambdas, so each converts to a plain function pointer.
        void (*fire)();
        bool lost;
    } cases[] = {
        {"removed", [] { sa::notifyDeviceRemoved(L"mic"); }, true},
        {"disabled", [] { sa::notifyDeviceStateChanged(L"mic", DEVICE_STATE_DISABLED); }, true},
        {"unplugged", [] { sa::notifyDeviceStateChanged(L"mic", DEVICE_STATE_UNPLUGGED); }, true},
        {"not present", [] { sa::notifyDeviceStateChanged(L"mic", DEVICE_STATE_NOTPRESENT); },
         false},
        {"active", [] { sa::notifyDeviceStateChanged(L"mic", DEVICE_STATE_ACTIVE); }, false},
        {"another endpoint removed", [] { sa::notifyDeviceRemoved(L"other"); }, false},
        {"added", [] { sa::notifyDeviceAdded(L"mic"); }, false},
        {"default changed", [] { sa::notifyDefaultDeviceChanged(eCapture, eConsole, L"mic"); },
         false},
    };
    // Both endpoints exist, so removing other affects a real but unrelated endpoint.
    addMic(L"mic", L"Mic");
    addMic(L"other", L"Other");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture on mic for each case; the previous one was destroyed at the end of the
        // last iteration.
        startOn(L"mic");
        logger_->clear();
        c.fire();
        // Lets the simulated notifications be delivered before the log and the state are checked.
        sa::waitForNotifications();
        EXPECT_EQ(logger_->count("Audio device disconnected"), c.lost ? 1u : 0u);
        if (c.lost) {
            EXPECT_TRUE(logger_->has(LogLevel::Warn, "Audio device disconnected"));
            EXPECT_FALSE(capture_->isCapturing());
        } else {
            EXPECT_TRUE(capture_->isCapturing());
            // Ignored notifications produce no log lines at all.
            EXPECT_EQ(logger_->lines().size(), 0u);
        }
        capture_.reset();
    }
}

TEST_F(WasapiCapture, RemovingTheEndpointEndsTheCaptureThread) {
    addMic(L"mic", L"Mic");
    startOn(L"mic");
    ASSERT_TRUE(sa::removeEndpoint(L"mic"));
    // Lets the removal reach the capture before the checks.
    sa::waitForNotifications();
    EXPECT_FALSE(capture_->isCapturing());
    // The thread is gone: stopping does not wait for anything and logs once.
    capture_->stopCapture();
    EXPECT_EQ(logger_->count("Audio capture stopped"), 1u);
    // The endpoint no longer exists, so reselecting it fails and the loss stays in force.
    EXPECT_FALSE(capture_->selectDeviceById(L"mic"));
    EXPECT_FALSE(capture_->startCapture());
    EXPECT_TRUE(logger_->has(LogLevel::Error, "Device has been disconnected"));
}

TEST_F(WasapiCapture, LossReportedDuringStartIsNotForgotten) {
    addMic(L"mic", L"Mic");
    create();
    ASSERT_TRUE(capture_->selectDeviceById(L"mic"));
    const long objects = sa::liveComObjects();
    // The hook runs inside IAudioClient::Start and delivers a removal there, so the loss lands in
    // the middle of starting.
    ASSERT_TRUE(sa::setCallHook("IAudioClient::Start", [] {
        sa::notifyDeviceRemoved(L"mic");
        sa::waitForNotifications();
    }));
    // The start must fail, undo everything it set up, and never log the started line.
    EXPECT_FALSE(capture_->startCapture());
    EXPECT_TRUE(logger_->has(LogLevel::Warn, "Audio device disconnected"));
    EXPECT_TRUE(logger_->has(LogLevel::Error, "Device has been disconnected"));
    EXPECT_FALSE(capture_->isCapturing());
    EXPECT_FALSE(sa::isStreaming(L"mic"));
    EXPECT_EQ(sa::liveComObjects(), objects);
    EXPECT_EQ(logger_->count("Audio capture started (output: mono float32)"), 0u);
}

TEST_F(WasapiCapture, FailedWaitsDoNotSpin) {
    addMic(L"mic", L"Mic");
    startOn(L"mic");
    pt::resetCallCounts();
    // From here on every wait on the capture thread fails, which would make a loop without a pause
    // spin.
    pt::failNext("WaitForSingleObject", 1000000, ERROR_INVALID_HANDLE);
    std::this_thread::sleep_for(300ms);
    // About three failed waits in 300 ms; a spinning loop makes many thousands.
    EXPECT_LT(pt::callCount("WaitForSingleObject"), 100);
    // Faults are cleared before TearDown destroys the capture, since TearDown clears them only
    // afterwards.
    pt::clearFaults();
}

// ---------------------------------------------------------------------------
// Construction

TEST_F(WasapiCapture, WithoutComOrEnumeratorNothingWorksButNothingBreaks) {
    addMic(L"mic", L"Mic");
    // A failing COM initialisation logs nothing; a failing enumerator logs the REGDB_E_CLASSNOTREG
    // code in hrText's signed form.
    const struct {
        const char* name;
        void (*arrange)();
        const char* log;
    } cases[] = {
        {"CoInitializeEx fails", [] { sa::failNext("CoInitializeEx", RPC_E_CHANGED_MODE); },
         nullptr},
        {"enumerator fails", [] { sa::failNext("CoCreateInstance", REGDB_E_CLASSNOTREG); },
         "Failed to create device enumerator: -2147221164"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logger_->clear();
        c.arrange();
        create();
        if (c.log != nullptr) {
            EXPECT_TRUE(logger_->has(LogLevel::Error, c.log));
        } else {
            EXPECT_TRUE(logger_->lines().empty());
        }
        // Every operation still answers, with empty results and failures.
        EXPECT_TRUE(capture_->enumerateDevices().empty());
        EXPECT_FALSE(capture_->selectDeviceById(L"mic"));
        EXPECT_FALSE(capture_->selectDevice(L"Mic"));
        EXPECT_TRUE(logger_->has(LogLevel::Warn, "No device found matching pattern"));
        EXPECT_FALSE(capture_->startCapture());
        EXPECT_TRUE(logger_->has(LogLevel::Error, "No device selected"));
        capture_.reset();
        // Whatever failed, the capture leaves COM initialisation balanced.
        EXPECT_EQ(sa::comInitDepth(), 0);
    }
}

TEST_F(WasapiCapture, ThreadInASingleThreadedApartmentGetsNoEnumerator) {
    addMic(L"mic", L"Mic");
    // The calling thread takes a single-threaded apartment first.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    create();
    // In that apartment the capture ends up with no enumerator, so nothing is listed.
    EXPECT_TRUE(capture_->enumerateDevices().empty());
    capture_.reset();
    // Only the caller's own initialisation remains after the capture is gone.
    EXPECT_EQ(sa::comInitDepth(), 1);
    CoUninitialize();
}

TEST_F(WasapiCapture, CaptureInsideTheCallersApartmentBalancesItsOwnInit) {
    addMic(L"mic", L"Mic");
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    startOn(L"mic");
    // One level comes from this thread and one is added by the capture.
    EXPECT_EQ(sa::comInitDepth(), 2);
    // This thread and the capture thread.
    EXPECT_TRUE(waitFor([] { return sa::mtaThreadCount() == 2; }));
    // One notification client is registered while capturing.
    EXPECT_EQ(sa::registeredNotificationClients(), 1u);
    capture_.reset();
    // Destroying the capture removes its own initialisation and its thread, leaving the caller's.
    EXPECT_EQ(sa::comInitDepth(), 1);
    EXPECT_EQ(sa::mtaThreadCount(), 1);
    CoUninitialize();
}

// ---------------------------------------------------------------------------
// DeviceNotificationClient

TEST(DeviceNotificationClientTest, ReportsRemovedDisabledAndUnpluggedEndpointsOnly) {
    std::vector<std::wstring> lost;
    // Created with new and freed through Release, as a COM object.
    auto* client =
        new DeviceNotificationClient([&](const std::wstring& id) { lost.push_back(id); });
    EXPECT_EQ(client->OnDeviceStateChanged(L"a", DEVICE_STATE_DISABLED), S_OK);
    EXPECT_EQ(client->OnDeviceStateChanged(L"b", DEVICE_STATE_UNPLUGGED), S_OK);
    EXPECT_EQ(client->OnDeviceStateChanged(L"c", DEVICE_STATE_NOTPRESENT), S_OK);
    EXPECT_EQ(client->OnDeviceStateChanged(L"d", DEVICE_STATE_ACTIVE), S_OK);
    EXPECT_EQ(client->OnDeviceRemoved(L"e"), S_OK);
    EXPECT_EQ(client->OnDeviceAdded(L"f"), S_OK);
    EXPECT_EQ(client->OnDefaultDeviceChanged(eCapture, eConsole, L"g"), S_OK);
    EXPECT_EQ(client->OnPropertyValueChanged(L"h", PROPERTYKEY{}), S_OK);
    // A null id is answered with S_OK and is not reported.
    EXPECT_EQ(client->OnDeviceRemoved(nullptr), S_OK);
    // Only disabled, unplugged and removed endpoints reach the callback, in call order.
    EXPECT_EQ(lost, (std::vector<std::wstring>{L"a", L"b", L"e"}));
    client->Release();

    // Without a callback nothing is reported, and nothing breaks.
    auto* silent = new DeviceNotificationClient({});
    EXPECT_EQ(silent->OnDeviceRemoved(L"x"), S_OK);
    silent->Release();
}

TEST(DeviceNotificationClientTest, QueryInterfaceAndDeletionAtTheLastRelease) {
    // Once token is reset, the callback's capture owns the only strong reference, so alive expires
    // exactly when the callback is destroyed.
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> alive = token;
    auto* client = new DeviceNotificationClient([token](const std::wstring&) {});
    token.reset();

    void* p = nullptr;
    ASSERT_EQ(client->QueryInterface(__uuidof(IMMNotificationClient), &p), S_OK);
    EXPECT_EQ(p, static_cast<IMMNotificationClient*>(client));
    ASSERT_EQ(client->QueryInterface(__uuidof(IUnknown), &p), S_OK);
    EXPECT_EQ(p, static_cast<IMMNotificationClient*>(client));
    // A non-null marker, so the failing query can be seen to clear it.
    p = reinterpret_cast<void*>(1);
    EXPECT_EQ(client->QueryInterface(__uuidof(IAudioClient), &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    // A null out-pointer is refused with E_POINTER.
    EXPECT_EQ(client->QueryInterface(__uuidof(IUnknown), nullptr), E_POINTER);

    // Each successful QueryInterface adds a reference: 1 from construction plus 2 from the queries
    // makes 3, so AddRef returns 4.
    EXPECT_EQ(client->AddRef(), 4u);
    EXPECT_EQ(client->Release(), 3u);
    EXPECT_EQ(client->Release(), 2u);
    EXPECT_EQ(client->Release(), 1u);
    EXPECT_FALSE(alive.expired());
    EXPECT_EQ(client->Release(), 0u);
    EXPECT_TRUE(alive.expired());  // deleted together with its callback
}

}  // namespace
