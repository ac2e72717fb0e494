// tavrel-host: runs the real device provider inside the substitute host and
// prints what the host sees, one event per line, as it happens. The flags are
// in kUsage below (tavrel-host --help).
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/text_conversion.h"
#include "driver/device_provider.h"
#include "host/command_line.h"
#include "host/provider_access.h"
#include "host/substitute_host.h"
#include "tavrel/simulated_audio.h"

#include <ksmedia.h>
#include <windows.h>

namespace {

// Every setting, whether given by --set or by --setting-error, is stored under this one section.
constexpr const char* kSection = "driver_tavrel";
// Any nonzero handle will do, since the host treats 0 as the headset having no property container
// yet.
constexpr vr::PropertyContainerHandle_t kHmdContainer = 0x1000;

constexpr const char* kUsage = R"(usage: tavrel-host [FLAG]...
Runs the driver in a substitute for the VR runtime and prints each host log
line, input creation and input update as it happens.

  --set KEY=VALUE            a driver_tavrel setting (type follows the key)
  --setting-error KEY=CODE   reads of KEY fail with CODE
  --missing-interface VER    the lookup of interface VER fails
  --fps N                    frame rate of RunFrame (default 90)
  --duration SECONDS         run time after Init (default: until SIGINT/SIGTERM)
  --hmd-container-after S    the headset's property container appears at S (default 0)
  --deactivate-hmd-at S      the host reports the headset deactivated at S
  --standby-at S, --leave-standby-at S
  --mic FILE                 a simulated microphone fed from the sound file in
                             real time, looping
  --mic-name NAME            its friendly name (default "Simulated Microphone")
  --mic-format f32|s16|s24|s32, --mic-channels N, --mic-rate HZ
                             its mix format (default: 32-bit float with the
                             file's own channels and rate)
  --mic-lost-at SECONDS      the microphone is unplugged then
  --mic-once                 play the file once instead of looping
  --http-port N              first port of the control server's search (default 27015)
  --help, -h                 print this and exit
)";

// Set by the signal handler and by main when the run ends; the frame loop and both waiting loops
// in main poll it.
std::atomic<bool> g_stop{false};
// Serialises output from the driver thread and any observer thread so that whole lines never
// interleave.
std::mutex g_outMutex;

void onSignal(int) {
    // This only stores an atomic flag; the loops that poll it do the actual shutdown.
    g_stop = true;
}

void emit(const std::string& line) {
    std::lock_guard lock(g_outMutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    // The flush after each line lets a process reading the pipe see each event as soon as it
    // happens.
    std::fflush(stdout);
}

struct Options {
    std::vector<std::pair<std::string, std::string>> settings;
    std::vector<std::pair<std::string, int>> settingErrors;
    std::vector<std::string> missingInterfaces;
    double fps = 90.0;
    std::optional<double> duration;
    double hmdContainerAfter = 0.0;
    std::optional<double> deactivateAt;
    std::optional<double> standbyAt;
    std::optional<double> leaveStandbyAt;
    std::string micFile;
    std::string micName = "Simulated Microphone";
    std::string micFormat = "f32";
    std::optional<int> micChannels;
    std::optional<int> micRate;
    double micLostAt = 0.0;
    bool micLoop = true;
    std::optional<int> httpPort;
};

// Exits with status 2 for any argument or setup error, whereas --help exits with 0.
[[noreturn]] void usage(const std::string& message) {
    std::fprintf(stderr, "tavrel-host: %s\n", message.c_str());
    std::exit(2);
}

double parseNumber(const std::string& flag, const std::string& text) {
    try {
        std::size_t used = 0;
        const double v = std::stod(text, &used);
        // The whole text must be consumed and the result must not be negative, so "5s" and "-1"
        // both fail; "1e3" passes as 1000.
        if (used == text.size() && v >= 0.0) {
            return v;
        }
    } catch (...) {
    }
    // Also reached when stod throws for empty or non-numeric text.
    usage(flag + " needs a non-negative number, got '" + text + "'");
}

std::pair<std::string, std::string> splitPair(const std::string& flag, const std::string& text) {
    const auto eq = text.find('=');
    // An empty key ("=x") is rejected, but an empty value ("k=") passes here and is judged later
    // by its key.
    if (eq == std::string::npos || eq == 0) {
        usage(flag + " needs KEY=VALUE, got '" + text + "'");
    }
    return {text.substr(0, eq), text.substr(eq + 1)};
}

Options parse(int argc, char** argv) {
    Options o;
    // Each flag is handled as it is read, so a later repeat of a single-valued flag overwrites an
    // earlier one, while --set, --setting-error and --missing-interface accumulate.
    for (tavrel::host::CommandLine args(argc, argv, usage); args.next();) {
        const std::string& flag = args.flag();
        // The value is fetched only when a branch asks for it, so --help and --mic-once take no
        // value.
        const auto value = [&args] { return args.value(); };
        if (flag == "--help" || flag == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        }
        if (flag == "--set") {
            o.settings.push_back(splitPair(flag, value()));
        } else if (flag == "--setting-error") {
            auto [key, code] = splitPair(flag, value());
            // The code is parsed as a non-negative double and truncated, so "k=5" and "k=5.9" both
            // store 5.
            o.settingErrors.emplace_back(key, static_cast<int>(parseNumber(flag, code)));
        } else if (flag == "--missing-interface") {
            o.missingInterfaces.push_back(value());
        } else if (flag == "--fps") {
            o.fps = parseNumber(flag, value());
            // parseNumber already rejects negatives; this check also rejects 0, which would make
            // the frame period infinite.
            if (o.fps <= 0.0) {
                usage("--fps must be positive");
            }
        } else if (flag == "--duration") {
            o.duration = parseNumber(flag, value());
        } else if (flag == "--hmd-container-after") {
            o.hmdContainerAfter = parseNumber(flag, value());
        } else if (flag == "--deactivate-hmd-at") {
            o.deactivateAt = parseNumber(flag, value());
        } else if (flag == "--standby-at") {
            o.standbyAt = parseNumber(flag, value());
        } else if (flag == "--leave-standby-at") {
            o.leaveStandbyAt = parseNumber(flag, value());
        } else if (flag == "--mic") {
            o.micFile = value();
        } else if (flag == "--http-port") {
            const double port = parseNumber(flag, value());
            // The port must be a whole number from 1 to 65525; fractional values such as 80.5 fail
            // the int comparison.
            if (port < 1 || port > 65525 || port != static_cast<int>(port)) {
                usage("--http-port needs a port from 1 to 65525");
            }
            o.httpPort = static_cast<int>(port);
        } else if (flag == "--mic-name") {
            o.micName = value();
        } else if (flag == "--mic-format") {
            o.micFormat = value();
            if (o.micFormat != "f32" && o.micFormat != "s16" && o.micFormat != "s24" &&
                o.micFormat != "s32") {
                usage("--mic-format must be f32, s16, s24 or s32");
            }
        } else if (flag == "--mic-channels") {
            const double n = parseNumber(flag, value());
            if (n < 1 || n > 8 || n != static_cast<int>(n)) {
                usage("--mic-channels needs 1 to 8");
            }
            o.micChannels = static_cast<int>(n);
        } else if (flag == "--mic-rate") {
            const double hz = parseNumber(flag, value());
            if (hz < 8000 || hz > 384000 || hz != static_cast<int>(hz)) {
                usage("--mic-rate needs 8000 to 384000");
            }
            o.micRate = static_cast<int>(hz);
        } else if (flag == "--mic-lost-at") {
            o.micLostAt = parseNumber(flag, value());
        } else if (flag == "--mic-once") {
            o.micLoop = false;
        } else {
            usage("unknown argument '" + flag + "'");
        }
    }
    return o;
}

// The settings' types follow their keys.
tavrel::host::SettingValue settingValue(const std::string& key, const std::string& text) {
    // These two keys are booleans and accept only the exact words true and false.
    if (key == "enable_driver_audio" || key == "enable_driver_detection") {
        if (text == "true") {
            return true;
        }
        if (text == "false") {
            return false;
        }
        usage("--set " + key + " needs true or false");
    }
    try {
        std::size_t used = 0;
        // The two millisecond keys are integers; stol accepts a sign, so "-5" becomes -5.
        if (key == "detection_cooldown_ms" || key == "detection_min_duration_ms") {
            const long v = std::stol(text, &used);
            if (used == text.size()) {
                return static_cast<std::int32_t>(v);
            }
        } else {
            // Every other key is stored as a float, so an unknown key with a numeric value is
            // still accepted.
            const float v = std::stof(text, &used);
            if (used == text.size()) {
                return v;
            }
        }
    } catch (...) {
    }
    // Reached on trailing text (such as "10ms") or when stol or stof throws.
    usage("--set " + key + " has a malformed value '" + text + "'");
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    // The handlers are installed after parsing, so a bad flag still exits at once with status 2.
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    namespace sa = tavrel::platform::testing::audio;
    const std::wstring micId = L"{0.0.1.00000000}.{tavrel-simulated-mic}";
    if (!options.micFile.empty()) {
        const auto info = sa::soundFileInfo(options.micFile);
        if (!info) {
            usage("cannot read sound file '" + options.micFile + "'");
        }
        const DWORD rate =
            options.micRate ? static_cast<DWORD>(*options.micRate) : info->sampleRate;
        const WORD channels =
            options.micChannels ? static_cast<WORD>(*options.micChannels) : info->channels;
        std::vector<BYTE> format;
        // The f32 format is always 32-bit IEEE float, and the other names map to integer PCM at
        // 16, 24 or 32 bits.
        if (options.micFormat == "f32") {
            format = sa::extensibleFormat(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, channels, rate, 32);
        } else {
            const WORD bits = options.micFormat == "s16"   ? 16
                              : options.micFormat == "s24" ? 24
                                                           : 32;
            format = sa::extensibleFormat(KSDATAFORMAT_SUBTYPE_PCM, channels, rate, bits);
        }
        const std::wstring name = tavrel::common::utf8ToWideReplacing(options.micName);
        // The endpoint is added, made the default, then fed from the file; short-circuiting stops
        // at the first step that fails, and any failure exits with status 2.
        if (!sa::addEndpoint({.id = micId, .friendlyName = name, .mixFormat = format}) ||
            !sa::setDefaultEndpoint(micId) ||
            !sa::startFilePump(
                micId, options.micFile,
                {.loop = options.micLoop, .unplugAfterSeconds = options.micLostAt})) {
            usage("cannot set up the simulated microphone");
        }
    }

    if (options.httpPort) {
        // Set before the provider is constructed on the driver thread, so Init runs with this port
        // base.
        tavrel::driver::DeviceProviderTestAccess::setHttpPortBase(*options.httpPort);
    }
    // The host lives until main returns, and the driver thread is joined before that, so the
    // observers and the provider never outlive it.
    tavrel::host::SubstituteHost host;
    // Settings, errors and missing interfaces are all applied before the driver thread starts, so
    // Init already sees them.
    for (const auto& [key, text] : options.settings) {
        host.setSetting(kSection, key, settingValue(key, text));
    }
    for (const auto& [key, code] : options.settingErrors) {
        host.setSettingError(kSection, key, static_cast<vr::EVRSettingsError>(code));
    }
    for (const auto& version : options.missingInterfaces) {
        host.setInterfaceMissing(version);
    }
    // With a positive delay the container is installed later by the frame loop, once host.now()
    // reaches that time.
    if (options.hmdContainerAfter <= 0.0) {
        host.setHmdContainer(kHmdContainer);
    }
    // Each line is printed as it comes and nothing here reads the host's own
    // copy of the log, so that copy is emptied at once: a long run under
    // load would otherwise keep every line it ever printed.
    host.setLogObserver([&host](const std::string& text) {
        std::string line = text;
        // Only one trailing newline is removed, because emit adds its own.
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
        }
        emit("log " + line);
        // The host runs this observer outside its own lock, so clearLog can take that lock from
        // here.
        host.clearLog();
    });
    host.setCreateObserver([](const tavrel::host::InputCreate& c) {
        emit("input create " + c.path + " handle=" + std::to_string(c.handle) +
             " result=" + std::to_string(static_cast<int>(c.result)));
    });
    host.setUpdateObserver([](const tavrel::host::InputUpdate& u) {
        char t[32];
        // The time is in seconds since the host was made, printed with millisecond precision.
        std::snprintf(t, sizeof t, "%.3f", u.seconds);
        emit("input update handle=" + std::to_string(u.handle) +
             " value=" + (u.value ? "true" : "false") + " t=" + t +
             " result=" + std::to_string(static_cast<int>(u.result)));
    });

    // This holds -1 until Init returns; main reads it both to end the run early and to choose the
    // exit status.
    std::atomic<int> initResult{-1};
    std::atomic<bool> initDone{false};
    // Every provider call happens on this one thread, as the runtime's driver thread would.
    std::thread driverThread([&] {
        auto provider = std::make_unique<tavrel::driver::DeviceProvider>();
        const vr::EVRInitError rc = provider->Init(&host);
        emit("init " + std::to_string(static_cast<int>(rc)));
        initResult = static_cast<int>(rc);
        initDone = true;
        if (rc == vr::VRInitError_None) {
            // When no delay was given the container was already set before this thread started.
            bool containerSet = options.hmdContainerAfter <= 0.0;
            bool deactivated = false, standby = false, leftStandby = false;
            // At 90 fps the period is 1/90 s, about 11.1 ms, converted to the steady clock's tick.
            const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(1.0 / options.fps));
            auto next = std::chrono::steady_clock::now();
            while (!g_stop) {
                const double t = host.now();
                // Each scheduled action is checked before RunFrame and fires at most once because
                // of its flag; the times are measured on the host's clock, which starts when the
                // host is made, not when Init ends.
                if (!containerSet && t >= options.hmdContainerAfter) {
                    host.setHmdContainer(kHmdContainer);
                    containerSet = true;
                }
                if (options.deactivateAt && !deactivated && t >= *options.deactivateAt) {
                    host.pushEvent(vr::VREvent_TrackedDeviceDeactivated,
                                   vr::k_unTrackedDeviceIndex_Hmd);
                    deactivated = true;
                }
                if (options.standbyAt && !standby && t >= *options.standbyAt) {
                    provider->EnterStandby();
                    standby = true;
                }
                if (options.leaveStandbyAt && !leftStandby && t >= *options.leaveStandbyAt) {
                    provider->LeaveStandby();
                    leftStandby = true;
                }
                provider->RunFrame();
                // The next deadline advances from the previous one rather than from now, so a late
                // frame makes the following sleeps return at once until the schedule catches up,
                // which keeps the average rate.
                next += period;
                std::this_thread::sleep_until(next);
            }
            // Cleanup runs only after a successful Init, and the provider is destroyed in both
            // cases.
            provider->Cleanup();
            emit("cleanup");
        }
        provider.reset();
    });

    // The run time counts from the end of Init, however long Init takes.
    while (!g_stop && !initDone) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto start = std::chrono::steady_clock::now();
    while (!g_stop) {
        // A failed Init ends the run at once, without waiting for --duration or a signal.
        if (initDone && initResult != 0) {
            break;
        }
        if (options.duration && std::chrono::steady_clock::now() - start >=
                                    std::chrono::duration<double>(*options.duration)) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Setting the flag here also stops the frame loop when the run ends because of --duration or a
    // failed Init.
    g_stop = true;
    driverThread.join();
    if (!options.micFile.empty()) {
        // The file pump is stopped only after the driver thread has joined, so the provider never
        // sees the microphone go away during Cleanup.
        sa::stopFilePump(micId);
    }

    const int rc = initResult.load();
    if (rc == 0) {
        return 0;
    }
    // Only the low byte of a nonzero Init error survives as the exit status, so 108 exits with
    // 108, while 256, whose low byte is 0, exits with 1 so that failure never reads as success.
    const int low = rc & 0xFF;
    return low != 0 ? low : 1;
}
