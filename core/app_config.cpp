#include "core/app_config.h"

#include <climits>
#include <windows.h>

namespace tavrel::core {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::system_clock;

// Every read below goes through one of these: the key must be present and the
// value of the accepted type, otherwise the member keeps its value.
const Json* member(const Json& j, const char* key) {
    if (!j.is_object()) {
        return nullptr;
    }
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
}

void readInt(const Json& j, const char* key, std::int32_t& out) {
    if (const Json* v = member(j, key); v != nullptr && v->is_number_integer()) {
        // The library's plain conversion keeps the low 32 bits.
        out = v->get<std::int32_t>();
    }
}

void readBool(const Json& j, const char* key, bool& out) {
    if (const Json* v = member(j, key); v != nullptr && v->is_boolean()) {
        out = v->get<bool>();
    }
}

void readString(const Json& j, const char* key, std::string& out) {
    if (const Json* v = member(j, key); v != nullptr && v->is_string()) {
        out = v->get<std::string>();
    }
}

void readWide(const Json& j, const char* key, std::wstring& out) {
    if (const Json* v = member(j, key); v != nullptr && v->is_string()) {
        std::wstring decoded;
        if (utf8ToWide(v->get_ref<const std::string&>(), decoded)) {
            out = std::move(decoded);
        }
    }
}

template <typename Section>
void readSection(const Json& j, const char* key, Section& out) {
    if (const Json* v = member(j, key); v != nullptr && v->is_object()) {
        from_json(*v, out);
    }
}

// Whole seconds the clock's time point can hold without its tick count
// overflowing (the clock counts nanoseconds on some platforms, 100 ns ticks on
// others).
constexpr std::int64_t kMaxTimestampSeconds =
    std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count();
constexpr std::int64_t kMinTimestampSeconds =
    std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::min()).count();

// The time point `seconds` after the Unix epoch, or nothing when it lies
// outside the clock's range (such a value must never wrap into another time).
std::optional<Clock::time_point> timePointFromSeconds(const Json& v) {
    std::int64_t seconds = 0;
    if (v.is_number_unsigned()) {
        const std::uint64_t u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(kMaxTimestampSeconds)) {
            return std::nullopt;
        }
        seconds = static_cast<std::int64_t>(u);
    } else {
        seconds = v.get<std::int64_t>();
    }
    if (seconds < kMinTimestampSeconds || seconds > kMaxTimestampSeconds) {
        return std::nullopt;
    }
    return Clock::time_point(
        std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(seconds)));
}

}  // namespace

void to_json(nlohmann::json& j, const AudioSection& s) {
    j = Json::object();
    j["deviceNamePattern"] = wideToUtf8(s.deviceNamePattern);
    j["deviceId"] = s.deviceId.empty() ? Json(nullptr) : Json(wideToUtf8(s.deviceId));
    j["bufferSizeMs"] = s.bufferSizeMs;
}

void to_json(nlohmann::json& j, const DetectionSection& s) {
    j = Json::object();
    j["sensitivity"] = static_cast<double>(s.sensitivity);
    j["minDurationMs"] = s.minDurationMs;
    j["cooldownMs"] = s.cooldownMs;
    j["fftSize"] = s.fftSize;
}

void to_json(nlohmann::json& j, const SteamVrSection& s) {
    j = Json::object();
    j["dashboardClickEnabled"] = s.dashboardClickEnabled;
    j["customActionBinding"] =
        s.customActionBinding.empty() ? Json(nullptr) : Json(s.customActionBinding);
}

void to_json(nlohmann::json& j, const TrainingSection& s) {
    j = Json::object();
    j["dataFile"] = s.dataFile;
    if (s.lastTrainedTimestamp) {
        // to_time_t drops the fraction of a second.
        j["lastTrainedTimestamp"] =
            static_cast<std::int64_t>(Clock::to_time_t(*s.lastTrainedTimestamp));
    } else {
        j["lastTrainedTimestamp"] = nullptr;
    }
}

void to_json(nlohmann::json& j, const AppConfig& c) {
    j = Json::object();
    j["version"] = c.version;
    j["audio"] = c.audio;
    j["detection"] = c.detection;
    j["steamvr"] = c.steamvr;
    j["training"] = c.training;
    j["shownTrayNotification"] = c.shownTrayNotification;
}

void from_json(const nlohmann::json& j, AudioSection& s) {
    readWide(j, "deviceNamePattern", s.deviceNamePattern);
    readWide(j, "deviceId", s.deviceId);
    readInt(j, "bufferSizeMs", s.bufferSizeMs);
}

void from_json(const nlohmann::json& j, DetectionSection& s) {
    if (const Json* v = member(j, "sensitivity"); v != nullptr && v->is_number()) {
        s.sensitivity = static_cast<float>(v->get<double>());
    }
    readInt(j, "minDurationMs", s.minDurationMs);
    readInt(j, "cooldownMs", s.cooldownMs);
    readInt(j, "fftSize", s.fftSize);
}

void from_json(const nlohmann::json& j, SteamVrSection& s) {
    readBool(j, "dashboardClickEnabled", s.dashboardClickEnabled);
    // A null leaves the binding as it was; only a string replaces it.
    readString(j, "customActionBinding", s.customActionBinding);
}

void from_json(const nlohmann::json& j, TrainingSection& s) {
    readString(j, "dataFile", s.dataFile);
    if (const Json* v = member(j, "lastTrainedTimestamp"); v != nullptr) {
        if (v->is_null()) {
            s.lastTrainedTimestamp.reset();
        } else if (v->is_number_integer()) {
            // A count of seconds the clock cannot represent is ignored like a
            // value of the wrong type.
            if (auto tp = timePointFromSeconds(*v)) {
                s.lastTrainedTimestamp = *tp;
            }
        }
    }
}

void from_json(const nlohmann::json& j, AppConfig& c) {
    readInt(j, "version", c.version);
    readSection(j, "audio", c.audio);
    readSection(j, "detection", c.detection);
    readSection(j, "steamvr", c.steamvr);
    readSection(j, "training", c.training);
    readBool(j, "shownTrayNotification", c.shownTrayNotification);
}

std::string wideToUtf8(const std::wstring& wide) {
    if (wide.empty() || wide.size() > static_cast<std::size_t>(INT_MAX)) {
        return std::string();
    }
    const int inLength = static_cast<int>(wide.size());
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), inLength, nullptr, 0, nullptr, nullptr);
    if (length <= 0) {
        return std::string();
    }
    std::string out(static_cast<std::size_t>(length), '\0');
    const int written = WideCharToMultiByte(CP_UTF8, 0, wide.data(), inLength, out.data(), length,
                                            nullptr, nullptr);
    if (written != length) {
        return std::string();
    }
    return out;
}

bool utf8ToWide(const std::string& utf8, std::wstring& out) {
    out.clear();
    if (utf8.empty()) {
        return true;
    }
    if (utf8.size() > static_cast<std::size_t>(INT_MAX)) {
        return false;
    }
    const int inLength = static_cast<int>(utf8.size());
    const int length =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), inLength, nullptr, 0);
    if (length <= 0) {
        return false;
    }
    out.resize(static_cast<std::size_t>(length));
    const int written = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), inLength,
                                            out.data(), length);
    return written == length;
}

}  // namespace tavrel::core
