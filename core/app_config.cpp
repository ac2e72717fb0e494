#include "core/app_config.h"

#include <cfloat>
#include <cmath>

namespace tavrel::core {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::system_clock;

// Whole seconds the clock's time point can hold without its tick count
// overflowing (the clock counts nanoseconds on some platforms, 100 ns ticks on
// others).
constexpr std::int64_t kMaxTimestampSeconds =
    std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count();
constexpr std::int64_t kMinTimestampSeconds =
    std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::min()).count();

enum class Integral { Ok, NotANumber, Fraction, OutOfRange };

// The value as a whole number in [lo, hi]. The library keeps 10 as an integer
// and 10.0 or 1e1 as a floating number; both are the same whole number. A
// value outside [lo, hi] is refused rather than cut to fit: narrowing would
// keep its low bits and turn 4294967306 into 10.
Integral integralValue(const Json& v, std::int64_t lo, std::int64_t hi, std::int64_t& out) {
    if (v.is_number_unsigned()) {
        const std::uint64_t u = v.get<std::uint64_t>();
        if (hi < 0 || u > static_cast<std::uint64_t>(hi)) {
            return Integral::OutOfRange;
        }
        out = static_cast<std::int64_t>(u);
        return out < lo ? Integral::OutOfRange : Integral::Ok;
    }
    if (v.is_number_integer()) {
        const std::int64_t s = v.get<std::int64_t>();
        if (s < lo || s > hi) {
            return Integral::OutOfRange;
        }
        out = s;
        return Integral::Ok;
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (!std::isfinite(d) || d != std::trunc(d)) {
            return Integral::Fraction;
        }
        // Tested in double before any conversion: converting a double that
        // does not fit the integer type is undefined.
        if (d < static_cast<double>(lo) || d > static_cast<double>(hi)) {
            return Integral::OutOfRange;
        }
        out = static_cast<std::int64_t>(d);
        return Integral::Ok;
    }
    return Integral::NotANumber;
}

// Applies one document to a record, member by member. Every read goes through
// `member`: the key must be present, otherwise the member keeps its value. A
// present key whose value the member cannot take also keeps it, and is listed
// in `problems` when the caller asked for that.
class DocumentReader {
  public:
    explicit DocumentReader(std::vector<ValidationError>* problems) : problems_(problems) {}

    // `section` is the dotted prefix of the members read next ("" at the top).
    void enter(const char* section) { section_ = section; }

    const Json* member(const Json& j, const char* key) const {
        if (!j.is_object()) {
            return nullptr;
        }
        auto it = j.find(key);
        return it == j.end() ? nullptr : &*it;
    }

    void refuse(const char* key, const std::string& reason) {
        if (problems_ == nullptr) {
            return;
        }
        std::string field = section_;
        if (!field.empty()) {
            field += '.';
        }
        field += key;
        problems_->push_back(ValidationError{std::move(field), reason});
    }

    void readInt(const Json& j, const char* key, std::int32_t& out) {
        const Json* v = member(j, key);
        if (v == nullptr) {
            return;
        }
        std::int64_t value = 0;
        switch (integralValue(*v, INT32_MIN, INT32_MAX, value)) {
            case Integral::Ok:
                out = static_cast<std::int32_t>(value);
                return;
            case Integral::NotANumber:
                refuse(key, "must be an integer");
                return;
            case Integral::Fraction:
                refuse(key, "must be an integer; got " + v->dump());
                return;
            case Integral::OutOfRange:
                refuse(key, "must be a 32-bit integer; got " + v->dump());
                return;
        }
    }

    void readFloat(const Json& j, const char* key, float& out) {
        const Json* v = member(j, key);
        if (v == nullptr) {
            return;
        }
        if (!v->is_number()) {
            refuse(key, "must be a number");
            return;
        }
        const double d = v->get<double>();
        // Narrowing a double beyond float's range is undefined; such a value
        // is refused like any other the record cannot hold.
        if (!(std::fabs(d) <= static_cast<double>(FLT_MAX))) {
            refuse(key, "must be a number within float range; got " + v->dump());
            return;
        }
        out = static_cast<float>(d);
    }

    void readBool(const Json& j, const char* key, bool& out) {
        if (const Json* v = member(j, key); v != nullptr) {
            if (v->is_boolean()) {
                out = v->get<bool>();
            } else {
                refuse(key, "must be a boolean");
            }
        }
    }

    // A null leaves a nullable text as it was; only a string replaces it.
    void readString(const Json& j, const char* key, std::string& out, bool nullable) {
        if (const Json* v = member(j, key); v != nullptr) {
            if (v->is_string()) {
                out = v->get<std::string>();
            } else if (!(nullable && v->is_null())) {
                refuse(key, nullable ? "must be a string or null" : "must be a string");
            }
        }
    }

    void readWide(const Json& j, const char* key, std::wstring& out, bool nullable) {
        if (const Json* v = member(j, key); v != nullptr) {
            if (v->is_string()) {
                std::wstring decoded;
                if (utf8ToWide(v->get_ref<const std::string&>(), decoded)) {
                    out = std::move(decoded);
                } else {
                    refuse(key, "must be valid UTF-8");
                }
            } else if (!(nullable && v->is_null())) {
                refuse(key, nullable ? "must be a string or null" : "must be a string");
            }
        }
    }

    void readTimestamp(const Json& j, const char* key, std::optional<Clock::time_point>& out) {
        const Json* v = member(j, key);
        if (v == nullptr) {
            return;
        }
        if (v->is_null()) {
            out.reset();
            return;
        }
        std::int64_t seconds = 0;
        switch (integralValue(*v, kMinTimestampSeconds, kMaxTimestampSeconds, seconds)) {
            case Integral::Ok:
                out = Clock::time_point(
                    std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(seconds)));
                return;
            case Integral::NotANumber:
                refuse(key, "must be an integer or null");
                return;
            case Integral::Fraction:
                refuse(key, "must be an integer or null; got " + v->dump());
                return;
            case Integral::OutOfRange:
                // A count the clock cannot represent must never wrap into another time.
                refuse(key, "must be a time the clock can hold; got " + v->dump());
                return;
        }
    }

    // The section's object, or null when the key is missing or holds
    // something else (then the whole section keeps its values).
    const Json* section(const Json& j, const char* key) {
        const Json* v = member(j, key);
        if (v != nullptr && !v->is_object()) {
            refuse(key, "must be an object");
            return nullptr;
        }
        return v;
    }

  private:
    std::vector<ValidationError>* problems_;
    const char* section_ = "";
};

void read(DocumentReader& r, const Json& j, AudioSection& s) {
    r.readWide(j, "deviceNamePattern", s.deviceNamePattern, /*nullable=*/false);
    r.readWide(j, "deviceId", s.deviceId, /*nullable=*/true);
    r.readInt(j, "bufferSizeMs", s.bufferSizeMs);
}

void read(DocumentReader& r, const Json& j, DetectionSection& s) {
    r.readFloat(j, "sensitivity", s.sensitivity);
    r.readInt(j, "minDurationMs", s.minDurationMs);
    r.readInt(j, "cooldownMs", s.cooldownMs);
    r.readInt(j, "fftSize", s.fftSize);
}

void read(DocumentReader& r, const Json& j, SteamVrSection& s) {
    r.readBool(j, "dashboardClickEnabled", s.dashboardClickEnabled);
    r.readString(j, "customActionBinding", s.customActionBinding, /*nullable=*/true);
}

void read(DocumentReader& r, const Json& j, TrainingSection& s) {
    r.readString(j, "dataFile", s.dataFile, /*nullable=*/false);
    r.readTimestamp(j, "lastTrainedTimestamp", s.lastTrainedTimestamp);
}

template <typename Section>
void readSection(DocumentReader& r, const Json& j, const char* key, Section& out) {
    if (const Json* v = r.section(j, key)) {
        r.enter(key);
        read(r, *v, out);
        r.enter("");
    }
}

void read(DocumentReader& r, const Json& j, AppConfig& c) {
    if (!j.is_object()) {
        return;
    }
    r.readInt(j, "version", c.version);
    readSection(r, j, "audio", c.audio);
    readSection(r, j, "detection", c.detection);
    readSection(r, j, "steamvr", c.steamvr);
    readSection(r, j, "training", c.training);
    r.readBool(j, "shownTrayNotification", c.shownTrayNotification);
}

// from_json itself reports nothing.
template <typename Record>
void readQuietly(const Json& j, Record& out) {
    DocumentReader reader(nullptr);
    read(reader, j, out);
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
    readQuietly(j, s);
}

void from_json(const nlohmann::json& j, DetectionSection& s) {
    readQuietly(j, s);
}

void from_json(const nlohmann::json& j, SteamVrSection& s) {
    readQuietly(j, s);
}

void from_json(const nlohmann::json& j, TrainingSection& s) {
    readQuietly(j, s);
}

void from_json(const nlohmann::json& j, AppConfig& c) {
    readQuietly(j, c);
}

std::vector<ValidationError> applyJsonChecked(const nlohmann::json& j, AppConfig& c) {
    std::vector<ValidationError> problems;
    DocumentReader reader(&problems);
    read(reader, j, c);
    return problems;
}

}  // namespace tavrel::core
