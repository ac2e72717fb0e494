/*
 * Loads the prepared tap and speech material and builds the bench's recordings from it: looping
 * training files and 60 s test tracks of taps, speech or noise over coloured room noise. Taps are
 * scaled to kTapPeak with their onset located, and speech is trimmed and scaled to kSpeechPeak;
 * the builders then mix both into noise with addAt. Each random choice comes from a Random seeded
 * by a string of kind and room names, and files are read in sorted order, so the tracks depend
 * only on the material and those names.
 */
#include "bench/detection_quality/corpus.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "bench/detection_quality/audio_file.h"

namespace tavrel::bench {

namespace {

namespace fs = std::filesystem;

// Pre-roll kept before a tap's onset: the attack itself must not be cut.
constexpr std::size_t kPreRoll = kBenchSampleRate / 1000;
// A tap's onset is where it first reaches a tenth of its peak (-20 dB): past
// the quiet lead-in of the recording, at the start of the attack.
constexpr float kOnsetFraction = 0.1f;
// Speech clips lose their lead-in and tail below this level, so the gaps
// between sentences are the ones chosen here.
constexpr float kSpeechSilence = 1e-3f;

// A missing or unreadable folder leaves the error code set and yields an empty list; sorting keeps
// the order, and so every index drawn into it, independent of directory iteration order.
std::vector<fs::path> sortedFiles(const fs::path& dir, const char* extension) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        if (entry.is_regular_file() && entry.path().extension() == extension) {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

void scaleToPeak(std::vector<float>& samples, double peak) {
    const float current = peakOf(samples);
    if (current <= 0.0f) {
        return;
    }
    // Example: a clip peaking at 0.4 scaled to 0.8 gets a gain of 2.
    const auto gain = static_cast<float>(peak / current);
    for (float& x : samples) {
        x *= gain;
    }
}

std::optional<TapSample> loadTap(const fs::path& file) {
    std::optional<std::vector<float>> samples = readMono(file);
    if (!samples || peakOf(*samples) <= 0.0f) {
        return std::nullopt;
    }
    scaleToPeak(*samples, kTapPeak);
    // The onset is searched for after scaling, so the threshold is a tenth of the same peak for
    // every velocity file.
    const auto first = std::find_if(samples->begin(), samples->end(), [](float x) {
        return std::fabs(x) >= kOnsetFraction * kTapPeak;
    });
    const auto onset = static_cast<std::size_t>(first - samples->begin());
    // Up to kPreRoll samples before the onset are kept: an onset at 200 with a pre-roll of 48
    // starts the clip at 152 and gives tap.onset 48; an onset at 30 keeps everything and stays 30.
    const std::size_t start = onset > kPreRoll ? onset - kPreRoll : 0;
    TapSample tap;
    tap.name = file.stem().string();
    tap.samples.assign(samples->begin() + static_cast<std::ptrdiff_t>(start), samples->end());
    tap.onset = onset - start;
    return tap;
}

std::optional<std::vector<float>> loadSpeech(const fs::path& file) {
    std::optional<std::vector<float>> samples = readMono(file);
    if (!samples || peakOf(*samples) <= 0.0f) {
        return std::nullopt;
    }
    auto loud = [](float x) { return std::fabs(x) >= kSpeechSilence; };
    const auto first = std::find_if(samples->begin(), samples->end(), loud);
    const auto last = std::find_if(samples->rbegin(), samples->rend(), loud).base();
    std::vector<float> clip(first, last);
    // Trimming comes before scaling, so the silence threshold applies to the recording's own
    // level.
    scaleToPeak(clip, kSpeechPeak);
    return clip;
}

std::size_t seconds(double s) {
    return static_cast<std::size_t>(std::llround(s * kBenchSampleRate));
}

void addAt(std::vector<float>& out, const std::vector<float>& sound, std::ptrdiff_t start,
           double gain, bool wrap) {
    const auto length = static_cast<std::ptrdiff_t>(out.size());
    for (std::size_t i = 0; i < sound.size(); ++i) {
        std::ptrdiff_t at = start + static_cast<std::ptrdiff_t>(i);
        if (wrap) {
            // Wrapping maps any index onto the buffer, negative ones too: in a 144000-sample
            // buffer, -48 becomes 143952.
            at = ((at % length) + length) % length;
        } else if (at < 0 || at >= length) {
            // Without wrapping, samples outside the buffer are dropped, so a sound can be cut at
            // either end.
            continue;
        }
        out[static_cast<std::size_t>(at)] += static_cast<float>(sound[i] * gain);
    }
}

// Continuous talk: sentences at random, back to back with short pauses.
void addSpeech(std::vector<float>& out, const Material& material, Random& random) {
    if (material.speech.empty()) {
        return;
    }
    // Talk starts within the first half second; clips follow with pauses of 0.15 to 0.5 s until
    // the next start falls past the end, and the last clip is cut at the track's end.
    std::size_t at = seconds(random.uniform(0.0, 0.5));
    while (at < out.size()) {
        const std::vector<float>& clip = material.speech[random.index(material.speech.size())];
        addAt(out, clip, static_cast<std::ptrdiff_t>(at), 1.0, false);
        at += clip.size() + seconds(random.uniform(0.15, 0.5));
    }
}

std::string levelText(double db) {
    char text[16];
    std::snprintf(text, sizeof text, "%+.0fdB", db);
    // The %+ format would print zero as +0dB, so zero gets its own text; other levels read like
    // -10dB.
    return db == 0.0 ? std::string("0dB") : std::string(text);
}

}  // namespace

std::optional<Material> loadMaterial(const fs::path& dir, std::string& error) {
    Material material;
    std::vector<fs::path> kindDirs;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir / "taps", ec)) {
        if (entry.is_directory()) {
            kindDirs.push_back(entry.path());
        }
    }
    std::sort(kindDirs.begin(), kindDirs.end());
    for (const fs::path& kindDir : kindDirs) {
        TapKind kind;
        kind.name = kindDir.filename().string();
        for (const fs::path& file : sortedFiles(kindDir, ".wav")) {
            std::optional<TapSample> tap = loadTap(file);
            // One unreadable sample fails the whole load, so material is never built from part of
            // a kind.
            if (!tap) {
                error = "cannot read tap sample " + file.string();
                return std::nullopt;
            }
            kind.velocities.push_back(std::move(*tap));
        }
        // Folders holding no .wav files are left out rather than kept as empty kinds, since the
        // track builders index into velocities.
        if (!kind.velocities.empty()) {
            material.tapKinds.push_back(std::move(kind));
        }
    }
    for (const fs::path& file : sortedFiles(dir / "speech", ".wav")) {
        std::optional<std::vector<float>> clip = loadSpeech(file);
        if (!clip) {
            error = "cannot read speech clip " + file.string();
            return std::nullopt;
        }
        material.speech.push_back(std::move(*clip));
    }
    if (material.tapKinds.empty() || material.speech.empty()) {
        error = "no tap samples or no speech under " + dir.string();
        return std::nullopt;
    }
    return material;
}

std::string Room::name() const {
    char text[32];
    // The level's own minus sign joins the colour name: pink at -45 gives pink-45.
    std::snprintf(text, sizeof text, "%s%.0f", noiseColourName(colour), rmsDbfs);
    return text;
}

CorpusPlan tuningPlan() {
    // Taps are tested at training level and at 10 and 20 dB below it.
    return {"tuning",
            "tuning",
            {{NoiseColour::White, -45.0}, {NoiseColour::Pink, -45.0}, {NoiseColour::Brown, -45.0}},
            {0.0, -10.0, -20.0}};
}

CorpusPlan heldOutPlan() {
    return {"held-out",
            "held-out",
            {{NoiseColour::Pink, -38.0}, {NoiseColour::Blue, -45.0}, {NoiseColour::Hum, -50.0}},
            {0.0, -10.0, -20.0}};
}

CorpusPlan inLoudRooms(CorpusPlan plan) {
    // The material stays that of the plan passed in; only the name and the rooms change.
    plan.name += "-loud";
    plan.rooms = {{NoiseColour::White, -30.0},
                  {NoiseColour::Pink, -30.0},
                  {NoiseColour::Brown, -33.0},
                  {NoiseColour::Hum, -35.0}};
    return plan;
}

const char* trackKindName(TrackKind kind) {
    switch (kind) {
        case TrackKind::Taps:
            return "taps";
        case TrackKind::TapsWithSpeech:
            return "taps+speech";
        case TrackKind::Speech:
            return "speech";
        case TrackKind::Noise:
            return "noise";
    }
    return "unknown";
}

std::vector<float> makeTrainingLoop(const TapKind& kind, const Room& room) {
    const std::size_t length = seconds(kTrainingSeconds);
    std::vector<float> out = makeNoise(room.colour, room.rmsDbfs, length,
                                       seedFrom("training " + kind.name + " " + room.name()), true);
    // 3 s at one tap per 0.5 s gives 6 taps, with onsets at 0.25, 0.75, ... 2.75 s, each in the
    // middle of its interval.
    const auto taps = static_cast<std::size_t>(kTrainingSeconds / kTrainingTapInterval);
    for (std::size_t i = 0; i < taps; ++i) {
        const TapSample& tap = kind.velocities[i % kind.velocities.size()];
        const std::size_t onset = seconds(kTrainingTapInterval * (static_cast<double>(i) + 0.5));
        // Subtracting tap.onset puts the attack, not the pre-roll, at the planned time; wrapping
        // carries a tail past the end round to the loop's start.
        addAt(out, tap.samples,
              static_cast<std::ptrdiff_t>(onset) - static_cast<std::ptrdiff_t>(tap.onset), 1.0,
              true);
    }
    return out;
}

Track makeTapTrack(const TapKind& kind, const Room& room, double levelDb,
                   const Material* withSpeech) {
    const std::string pair = kind.name + " " + room.name();
    Track track;
    track.name = pair + " " + levelText(levelDb) + (withSpeech != nullptr ? " speech" : "");
    track.kind = withSpeech != nullptr ? TrackKind::TapsWithSpeech : TrackKind::Taps;
    track.tapKind = kind.name;
    track.room = room;
    track.levelDb = levelDb;
    // Noise, speech and tap placement each use their own seed built from the kind and room only,
    // so level and speech do not move the tap times or velocities.
    track.samples =
        makeNoise(room.colour, room.rmsDbfs, seconds(kTrackSeconds), seedFrom("noise " + pair));
    if (withSpeech != nullptr) {
        Random speechRandom(seedFrom("speech " + pair));
        addSpeech(track.samples, *withSpeech, speechRandom);
    }
    Random random(seedFrom("taps " + pair));
    const double gain = dbToGain(levelDb);
    // The last tap leaves its whole press window inside the track.
    for (double t = random.uniform(kMinTapGap, kMaxTapGap); t < kTrackSeconds - 1.0;
         t += random.uniform(kMinTapGap, kMaxTapGap)) {
        // Taps start 1.5 to 2.5 s in and stop before 59 s; each tap draws its velocity before the
        // next gap is drawn.
        const TapSample& tap = kind.velocities[random.index(kind.velocities.size())];
        const std::size_t onset = seconds(t);
        addAt(track.samples, tap.samples,
              static_cast<std::ptrdiff_t>(onset) - static_cast<std::ptrdiff_t>(tap.onset), gain,
              false);
        // The recorded onset is the attack's time, not where the sample's pre-roll begins.
        track.onsets.push_back(onset);
        track.tapNames.push_back(tap.name);
    }
    return track;
}

Track makeSpeechTrack(const Material& material, const Room& room) {
    Track track;
    track.name = "speech " + room.name();
    track.kind = TrackKind::Speech;
    track.room = room;
    track.samples = makeNoise(room.colour, room.rmsDbfs, seconds(kTrackSeconds),
                              seedFrom("noise speech " + room.name()));
    Random random(seedFrom("speech " + room.name()));
    addSpeech(track.samples, material, random);
    return track;
}

Track makeNoiseTrack(const Room& room) {
    Track track;
    track.name = "noise " + room.name();
    track.kind = TrackKind::Noise;
    track.room = room;
    track.samples = makeNoise(room.colour, room.rmsDbfs, seconds(kTrackSeconds),
                              seedFrom("noise alone " + room.name()));
    return track;
}

}  // namespace tavrel::bench
