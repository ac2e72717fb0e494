// The records the HTTP control server exchanges with the driver runtime, and
// the types of the fifteen callbacks through which it reaches the runtime.
//
// Every callback may be called from any of the server's worker threads, several
// at a time, so what the runtime puts behind them must be thread-safe. None of
// them may throw: the server answers an escaping exception with a 500, but the
// runtime is expected to answer every refusal with a value.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app_config.h"
#include "core/validation.h"
#include "driver/driver_state.h"

namespace tavrel::driver {

// One capture device as GET /devices lists it. The member names are the JSON
// keys of the device objects.
struct DeviceInfo {
    // UTF-8 identifier of the capture endpoint.
    std::string id;
    // UTF-8 friendly name of the endpoint.
    std::string name;
    // The endpoint is the system's default capture device.
    bool isDefault = false;
};

// The answer of a training callback: the status is sent unchanged, the body
// (JSON, sent as it is) replaces the route's default body unless it is empty.
struct HttpResult {
    std::int32_t status = 200;
    std::string body;
};

// Summary of a trained spectrum.
struct SpectralProfileSummary {
    float mean = 0.0f;
    // Population standard deviation of the spectrum's entries.
    float stddev = 0.0f;
    std::uint64_t size = 0;
};

// A computed training result as the HTTP API shows it.
struct ThresholdsPreview {
    // The detector's sensitivity when the result was computed.
    float sensitivity = 0.0f;
    float energy_threshold = 0.0f;
    SpectralProfileSummary spectral_profile_summary;
};

// The current training session as GET /training/progress serves it. The member
// names are the JSON keys of the answer.
struct TrainingProgressView {
    // Audio blocks the session has accepted so far.
    std::uint64_t samples_collected = 0;
    // Blocks after which the session computes its profile by itself.
    std::uint64_t target = 100;
    // The result of the last successful computation.
    std::optional<ThresholdsPreview> thresholds_preview;
    std::string state;
    std::optional<std::string> last_error;
};

// Callback types, named after the callbacks that use them.
using FlagGetter = std::function<bool()>;
using ConfigGetter = std::function<std::shared_ptr<const core::AppConfig>()>;
// True when the settings were accepted, saved and published.
using ConfigMutator = std::function<bool(const core::AppConfig&)>;
using StateGetter = std::function<std::shared_ptr<const DriverState>()>;
using ErrorClearer = std::function<void()>;
// Normalized RMS level of the latest captured audio.
using RmsGetter = std::function<float()>;
using DeviceLister = std::function<std::vector<DeviceInfo>()>;
using TrainingStart = std::function<HttpResult()>;
using TrainingProgressGetter = std::function<TrainingProgressView()>;
using TrainingFinalize = std::function<HttpResult(const FinalizePayload&)>;
using TrainingCancel = std::function<HttpResult()>;
// Takes the requested sensitivity.
using TrainingRecompute = std::function<HttpResult(float)>;
using VersionGetter = std::function<std::string()>;

}  // namespace tavrel::driver
