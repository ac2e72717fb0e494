// The detection bench's corpus: the prepared sound material (tap samples per
// kind, speech clips) and the recordings made from it with fixed seeds: the
// looping training files and the 60 s test tracks with their tap onsets.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench/detection_quality/signal.h"

namespace tavrel::bench {

inline constexpr double kTapPeak = 0.8;
inline constexpr double kSpeechPeak = 0.5;
inline constexpr double kTrainingSeconds = 3.0;
inline constexpr double kTrainingTapInterval = 0.5;
inline constexpr double kTrackSeconds = 60.0;
inline constexpr double kMinTapGap = 1.5;
inline constexpr double kMaxTapGap = 2.5;

struct TapSample {
    std::string name;
    // Starts shortly before the onset; peak kTapPeak.
    std::vector<float> samples;
    // Index of the onset within `samples`.
    std::size_t onset = 0;
};

// One instrument, played at its several velocities.
struct TapKind {
    std::string name;
    std::vector<TapSample> velocities;
};

struct Material {
    std::vector<TapKind> tapKinds;
    // Sentences, silence trimmed, peak kSpeechPeak.
    std::vector<std::vector<float>> speech;
};

// Reads <dir>/taps/<kind>/*.wav and <dir>/speech/*.wav (48 kHz mono), sorted
// by name. Empty, with the reason in `error`, when anything is missing.
std::optional<Material> loadMaterial(const std::filesystem::path& dir, std::string& error);

struct Room {
    NoiseColour colour = NoiseColour::White;
    double rmsDbfs = -45.0;
    // "pink-45"
    std::string name() const;
};

// Which rooms and tap levels a corpus set is measured at.
struct CorpusPlan {
    std::string name;
    // The material's own set, <sources>/<material>.
    std::string material;
    std::vector<Room> rooms;
    // Tap level of the test tracks relative to training.
    std::vector<double> levelsDb;
};

CorpusPlan tuningPlan();
// Other noise colours and levels than tuning's, for the held-out material.
CorpusPlan heldOutPlan();
// The same material in louder rooms (-30 to -35 dBFS, a fan or a busy
// street): `plan` under a name of its own, with rooms of its own.
CorpusPlan inLoudRooms(CorpusPlan plan);

enum class TrackKind {
    Taps,            // taps over room noise
    TapsWithSpeech,  // taps over continuous speech and room noise
    Speech,          // speech and room noise, no taps
    Noise,           // room noise alone
};

const char* trackKindName(TrackKind kind);

struct Track {
    // "HandClap pink-45 -10dB speech"
    std::string name;
    TrackKind kind = TrackKind::Taps;
    std::string tapKind;
    Room room;
    double levelDb = 0.0;
    std::vector<float> samples;
    // Sample index of every tap's onset, ascending.
    std::vector<std::size_t> onsets;
    // The velocity sample placed at each onset (its file name).
    std::vector<std::string> tapNames;
};

// kTrainingSeconds of the kind's taps every kTrainingTapInterval (cycling
// through its velocities) over the room's noise; meant to be played in a loop,
// so a tap's tail wraps round to the start.
std::vector<float> makeTrainingLoop(const TapKind& kind, const Room& room);

// kTrackSeconds with the kind's taps at random velocities, kMinTapGap to
// kMaxTapGap apart, at `levelDb` relative to training. The tap times and
// velocities depend only on the kind and the room, so the tracks of one pair
// differ only in level and speech.
Track makeTapTrack(const TapKind& kind, const Room& room, double levelDb,
                   const Material* withSpeech);
Track makeSpeechTrack(const Material& material, const Room& room);
Track makeNoiseTrack(const Room& room);

}  // namespace tavrel::bench
