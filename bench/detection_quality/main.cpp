// Measures the driver's tap detection on a corpus of real percussive sounds,
// room noise and speech, next to aubio's onset detector, and prints the table
// and the goals. Run it through scripts/bench-detection, which prepares the
// material and builds this program. It measures; it exits 0 whatever the
// figures are unless asked to fail on unmet goals.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <openvr_driver.h>

#include "bench/detection_quality/aubio_onsets.h"
#include "bench/detection_quality/audio_file.h"
#include "bench/detection_quality/corpus.h"
#include "bench/detection_quality/host_runs.h"
#include "bench/detection_quality/project_detector.h"
#include "bench/detection_quality/report.h"
#include "bench/detection_quality/scoring.h"
#include "common/logger.h"
#include "driver/device_provider.h"
#include "host/command_line.h"
#include "host/substitute_host.h"

namespace {

namespace fs = std::filesystem;
using namespace tavrel::bench;
using tavrel::driver::DetectionConfig;

// Command-line settings. Each flag sets one field, and a field left alone keeps the value shown
// here.
struct Options {
    fs::path sources;
    fs::path cache;
    fs::path host;
    bool heldOut = false;
    bool loudRooms = false;
    bool writeTracks = false;
    bool aubio = true;
    bool hostRuns = true;
    // Only with this set do unmet goals change the exit code.
    bool failOnGoals = false;
    bool perTrack = true;
    // Print the detector's DEBUG lines around every missed tap and false
    // press, and with explainHits around every hit as well.
    bool explain = false;
    bool explainHits = false;
    // On tracks without taps, the DEBUG lines around each sound whose
    // factors would have pressed but for the voicing.
    bool explainNear = false;
    std::vector<std::string> onlyKinds;
    std::vector<std::string> onlyRooms;
    // "KIND ROOM" of the real-time runs; the first pair measured when empty.
    std::string hostPair;
    // Starts from the driver's own defaults.
    DetectionConfig config;
    // Cleared by any detection-setting flag, and the goals are then printed as not at defaults.
    bool defaults = true;
};

// Prints the message, if any, and the flag summary to standard error, then exits with 2. It is
// also handed to CommandLine for that parser's own errors.
[[noreturn]] void usage(const std::string& message) {
    if (!message.empty()) {
        std::fprintf(stderr, "detection_quality: %s\n", message.c_str());
    }
    std::fprintf(stderr,
                 "usage: detection_quality --sources DIR --cache DIR [options]\n"
                 "  --host PATH          the tavrel-host program, for the real-time runs\n"
                 "  --held-out           measure on the held-out material (other kits, voices,\n"
                 "                       noise colours and levels) instead of the tuning set\n"
                 "  --loud-rooms         the same material in louder rooms (-30 to -35 dBFS)\n"
                 "  --kind NAME          only this tap kind (repeatable)\n"
                 "  --room NAME          only this room, e.g. pink-45 (repeatable)\n"
                 "  --sensitivity X, --threshold X, --min-duration-ms N, --cooldown-ms N\n"
                 "                       detection settings other than the defaults (the goals\n"
                 "                       are then marked as not at defaults)\n"
                 "  --no-aubio           skip aubio's columns\n"
                 "  --no-host            skip the real-time runs through tavrel-host\n"
                 "  --host-pair \"K R\"    tap kind and room of the real-time runs (default: the\n"
                 "                       first pair measured)\n"
                 "  --summary-only       leave out the per-track rows\n"
                 "  --explain            the detector's DEBUG lines around each missed tap\n"
                 "                       (with its velocity sample) and each false press\n"
                 "  --explain-hits       the same, and around each hit tap as well\n"
                 "  --explain-near       on tracks without taps, the same around each sound\n"
                 "                       whose factors would have pressed but for its voicing\n"
                 "  --write-tracks       also write every test track as a sound file\n"
                 "  --fail-on-goals      exit 1 when a goal is not met\n");
    std::exit(2);
}

double number(const std::string& flag, const std::string& text) {
    try {
        std::size_t used = 0;
        const double v = std::stod(text, &used);
        // The whole text must be the number: "1.5" passes, while "1.5x" leaves "x" unread and is
        // refused. Exceptions that stod throws on empty or out-of-range text end in the same
        // refusal.
        if (used == text.size()) {
            return v;
        }
    } catch (...) {
    }
    usage(flag + " needs a number, got '" + text + "'");
}

Options parse(int argc, char** argv) {
    Options o;
    // value() is called only for flags that take an argument.
    for (tavrel::host::CommandLine args(argc, argv, usage); args.next();) {
        const std::string& flag = args.flag();
        const auto value = [&args] { return args.value(); };
        if (flag == "--sources") {
            o.sources = value();
        } else if (flag == "--cache") {
            o.cache = value();
        } else if (flag == "--host") {
            o.host = value();
        } else if (flag == "--held-out") {
            o.heldOut = true;
        } else if (flag == "--loud-rooms") {
            o.loudRooms = true;
        } else if (flag == "--kind") {
            o.onlyKinds.push_back(value());
        } else if (flag == "--room") {
            o.onlyRooms.push_back(value());
        } else if (flag == "--sensitivity") {
            o.config.sensitivity = static_cast<float>(number(flag, value()));
            o.defaults = false;
        } else if (flag == "--threshold") {
            o.config.threshold = static_cast<float>(number(flag, value()));
            o.defaults = false;
        } else if (flag == "--min-duration-ms") {
            // Millisecond values go through the double parse and are then cut to int32_t, so
            // "20.7" runs as 20.
            o.config.minDurationMs = static_cast<std::int32_t>(number(flag, value()));
            o.defaults = false;
        } else if (flag == "--cooldown-ms") {
            o.config.cooldownMs = static_cast<std::int32_t>(number(flag, value()));
            o.defaults = false;
        } else if (flag == "--no-aubio") {
            o.aubio = false;
        } else if (flag == "--host-pair") {
            o.hostPair = value();
        } else if (flag == "--no-host") {
            o.hostRuns = false;
        } else if (flag == "--explain") {
            o.explain = true;
        } else if (flag == "--explain-hits") {
            // --explain-hits implies --explain.
            o.explain = o.explainHits = true;
        } else if (flag == "--explain-near") {
            o.explainNear = true;
        } else if (flag == "--summary-only") {
            o.perTrack = false;
        } else if (flag == "--write-tracks") {
            o.writeTracks = true;
        } else if (flag == "--fail-on-goals") {
            o.failOnGoals = true;
        } else if (flag == "--help" || flag == "-h") {
            usage("");
        } else {
            usage("unknown argument '" + flag + "'");
        }
    }
    // Checked after all flags, so the order of the flags does not matter.
    if (o.sources.empty() || o.cache.empty()) {
        usage("--sources and --cache are required");
    }
    return o;
}

// Replaces spaces with underscores; for example, "kit a pink-45.wav" becomes "kit_a_pink-45.wav".
// Used for every file named after a pair or a track.
std::string fileName(std::string name) {
    for (char& c : name) {
        if (c == ' ') {
            c = '_';
        }
    }
    return name;
}

bool selected(const std::vector<std::string>& only, const std::string& name) {
    // An empty filter selects every name.
    return only.empty() || std::find(only.begin(), only.end(), name) != only.end();
}

// One line per track: its name, then the onset of every tap in seconds.
void writeManifestLine(std::ofstream& out, const Track& track) {
    // The track name is followed by its tap onsets in seconds, separated by tabs.
    out << track.name;
    for (const std::size_t onset : track.onsets) {
        out << '\t' << static_cast<double>(onset) / kBenchSampleRate;
    }
    out << '\n';
}

// What the detector logged from `from` to `to` (sample indexes).
void printLines(const std::vector<DebugLine>& lines, std::size_t from, std::size_t to) {
    for (const DebugLine& line : lines) {
        // Both ends are inclusive, matched on the sample index where the logging block ended.
        if (line.blockEnd >= from && line.blockEnd <= to) {
            std::printf("      %8.3f s  %s\n",
                        static_cast<double>(line.blockEnd) / kBenchSampleRate, line.text.c_str());
        }
    }
}

// Each missed tap (with its velocity sample), each false press of a track
// and, with `hitsToo`, each hit tap, with what the detector logged around it;
// which were hits is the scoring's own pairing.
void explain(const Track& track, const std::vector<std::size_t>& presses, const Score& scored,
             const std::vector<DebugLine>& lines, bool hitsToo) {
    const auto window = static_cast<std::size_t>(kHitWindowMs / 1000.0 * kBenchSampleRate);
    // Lines are shown from 20 ms before a tap to the end of its hit window.
    const auto before = static_cast<std::size_t>(kBenchSampleRate / 50);  // 20 ms
    for (std::size_t t = 0; t < track.onsets.size(); ++t) {
        const bool hit = scored.tapHit[t];
        if (hit && !hitsToo) {
            continue;
        }
        const std::size_t onset = track.onsets[t];
        std::printf("    %s tap at %.3f s (%s):\n", hit ? "hit" : "missed",
                    static_cast<double>(onset) / kBenchSampleRate,
                    t < track.tapNames.size() ? track.tapNames[t].c_str() : "?");
        // Clamped at 0, so an onset in the first 20 ms does not wrap the unsigned index.
        printLines(lines, onset > before ? onset - before : 0, onset + window);
    }
    // A false press gets the 300 ms leading up to it.
    const auto back = static_cast<std::size_t>(kBenchSampleRate * 3 / 10);
    for (std::size_t p = 0; p < presses.size(); ++p) {
        if (!scored.pressHit[p]) {
            std::printf("    false press at %.3f s:\n",
                        static_cast<double>(presses[p]) / kBenchSampleRate);
            printLines(lines, presses[p] > back ? presses[p] - back : 0, presses[p]);
        }
    }
}

// Each sound of a track without taps that the detector's factors ("Tap
// factors" line) scored at `threshold` or more, whatever the voicing then
// made of it, with what was logged from 100 ms before to 40 ms after.
void explainNearPresses(const std::vector<DebugLine>& lines, float threshold) {
    // The shown span runs 100 ms back and 40 ms ahead of the factors line.
    const auto back = static_cast<std::size_t>(kBenchSampleRate / 10);
    const auto ahead = static_cast<std::size_t>(kBenchSampleRate / 25);
    for (const DebugLine& line : lines) {
        const std::string prefix = "Tap factors:";
        if (line.text.rfind(prefix, 0) != 0) {
            continue;
        }
        std::istringstream in(line.text.substr(prefix.size()));
        std::string name;
        float value = 0.0f;
        float product = 1.0f;
        // The line is read as name and value pairs with all values multiplied; for example, "match
        // 0.9 level 0.8" gives 0.72. Reading stops at the first name not followed by a number.
        while (in >> name >> value) {
            product *= value;
        }
        // The product is compared with the configured threshold, so each sound shown here is one
        // the factors alone would have let through.
        if (product >= threshold) {
            std::printf("    near press at %.3f s:\n",
                        static_cast<double>(line.blockEnd) / kBenchSampleRate);
            printLines(lines, line.blockEnd > back ? line.blockEnd - back : 0,
                       line.blockEnd + ahead);
        }
    }
}

// The runner reads the roaming folder's profile at start; the bench's runners
// must see none but the one each reloads, and nothing of the user's own.
void useOwnUserFolders(const fs::path& home) {
    // The folder is wiped at each start, so no profile from a previous bench run is found. The
    // environment is set for this process and for whatever it starts.
    fs::remove_all(home);
    fs::create_directories(home / "roaming");
    fs::create_directories(home / "local");
    ::setenv("APPDATA", (home / "roaming").c_str(), 1);
    ::setenv("LOCALAPPDATA", (home / "local").c_str(), 1);
}

// One measurement run: the rows so far, and the substitute driver context the
// runners log to (installed for the bench's lifetime, as the runtime's is for
// the driver's).
class Bench {
  public:
    // The folders exist before the manifest opens inside one. The driver context is given host_'s
    // address, which is why copying is deleted.
    Bench(const Options& options, const Material& material, const CorpusPlan& plan)
        : options_(options),
          material_(material),
          plan_(plan),
          corpusDir_(options.cache / "corpus" / plan.name),
          profileDir_(options.cache / "profiles" / plan.name) {
        fs::create_directories(corpusDir_);
        fs::create_directories(profileDir_);
        manifest_.open(corpusDir_ / "manifest.tsv");
        // Whether the context went in is kept, so main can check it and the destructor undoes only
        // what was done.
        contextInstalled_ = vr::InitServerDriverContext(&host_) == vr::VRInitError_None;
    }
    ~Bench() {
        if (contextInstalled_) {
            vr::CleanupDriverContext();
        }
    }
    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;

    bool contextInstalled() const { return contextInstalled_; }

    // Trains one profile for the pair and measures each of its tracks.
    void measurePair(const TapKind& kind, const Room& room);
    // One training, one tap track and one speech track through tavrel-host
    // in real time, next to the replay of the same tracks with the profile
    // the host trained.
    void compareWithHost(const TapKind& kind, const Room& room);
    const std::vector<Row>& rows() const { return rows_; }

  private:
    void measureTrack(const std::string& pair, const fs::path& profile, const Track& track,
                      const std::string& trainingNote);
    // aubio's outcome does not depend on training: the negative tracks of a
    // room are run once and reused for every pair.
    std::optional<OnsetOutcome> aubioFor(const Track& track, const std::string& method);
    void emit(Row row);

    const Options& options_;
    const Material& material_;
    const CorpusPlan& plan_;
    fs::path corpusDir_;
    fs::path profileDir_;
    std::ofstream manifest_;
    // Tracks already in the manifest (speech and noise tracks are the same
    // for every pair of a room).
    std::set<std::string> manifestWritten_;
    std::vector<Row> rows_;
    // Keyed by track name and method. A failed aubio run is cached as empty too, so it is not
    // retried.
    std::map<std::pair<std::string, std::string>, std::optional<OnsetOutcome>> aubioCache_;
    tavrel::host::SubstituteHost host_;
    bool contextInstalled_ = false;
    bool headerPrinted_ = false;
    // Makes sure the runner log is printed only for the first track whose runner did not take the
    // profile.
    bool runnerLogShown_ = false;
};

void Bench::emit(Row row) {
    if (options_.perTrack) {
        // One header is printed per block of rows; measurePair resets the flag, so each pair's
        // rows get their own.
        if (!headerPrinted_) {
            printRowHeader(stdout);
            headerPrinted_ = true;
        }
        printRow(stdout, row);
        std::fflush(stdout);
    }
    rows_.push_back(std::move(row));
}

std::optional<OnsetOutcome> Bench::aubioFor(const Track& track, const std::string& method) {
    // Tap tracks are rebuilt for each pair and run every time. Speech and noise tracks keep their
    // name across the pairs of a room, so their results are looked up by name.
    const bool shared = track.kind == TrackKind::Speech || track.kind == TrackKind::Noise;
    if (!shared) {
        return aubioOnsets(track, method);
    }
    const auto key = std::make_pair(track.name, method);
    if (const auto it = aubioCache_.find(key); it != aubioCache_.end()) {
        return it->second;
    }
    // The assignment stores the result, empty or not, and returns it.
    return aubioCache_[key] = aubioOnsets(track, method);
}

void Bench::measureTrack(const std::string& pair, const fs::path& profile, const Track& track,
                         const std::string& trainingNote) {
    // insert reports whether the name is new, so each track enters the manifest, and with
    // --write-tracks the tracks folder, only once.
    if (manifestWritten_.insert(track.name).second) {
        writeManifestLine(manifest_, track);
        if (options_.writeTracks) {
            writeMono(corpusDir_ / "tracks" / fileName(track.name + ".wav"), track.samples);
        }
    }
    Row base;
    base.pair = pair;
    base.track = track.name;
    base.kind = track.kind;
    base.levelDb = track.levelDb;

    Row ours = base;
    ours.detector = kProjectDetector;
    ours.note = trainingNote;
    // An empty note means training succeeded. Otherwise the track is scored with no presses, so
    // every tap counts as missed.
    if (trainingNote.empty()) {
        // The score comes from the real runner's presses. The cost column times the detector wired
        // directly, and the presses of the two are compared below.
        const ReplayOutcome replay = replayThroughRunner(host_, profile, track, options_.config);
        const CostOutcome cost = timeDetection(profile, track, options_.config);
        ours.score = score(track.onsets, replay.presses, track.samples.size());
        ours.microsPerBlock = cost.microsPerBlock;
        if (options_.explain) {
            std::printf("  %s:\n", track.name.c_str());
            // debugLines replays the track again to collect the detector's lines, and the
            // near-press pass below replays it once more.
            explain(track, replay.presses, ours.score, debugLines(profile, track, options_.config),
                    options_.explainHits);
        }
        if (options_.explainNear && track.onsets.empty()) {
            std::printf("  %s (near presses):\n", track.name.c_str());
            explainNearPresses(debugLines(profile, track, options_.config),
                               options_.config.threshold);
        }
        // A runner that did not take the profile still gets a score, but its row carries the note.
        if (!replay.profileLoaded) {
            ours.note = "runner did not take the profile";
            // Once is enough to see why; every such row carries the note.
            if (!runnerLogShown_) {
                std::fprintf(stderr, "detection_quality: %s: runner log:\n%s\n", track.name.c_str(),
                             replay.log.c_str());
                runnerLogShown_ = true;
            }
        } else if (cost.presses != replay.presses) {
            // The direct wiring must be the runner's; if it is not, the cost
            // column times something else than the runner runs.
            ours.note = "direct wiring pressed " + std::to_string(cost.presses.size()) +
                        " times, the runner " + std::to_string(replay.presses.size());
        }
    } else {
        ours.score = score(track.onsets, {}, track.samples.size());
    }
    emit(ours);

    // Each of the two aubio methods gets its own row; a method aubio refuses leaves the row
    // unscored, with a note.
    if (options_.aubio && aubioAvailable()) {
        for (const char* method : {"hfc", "complex"}) {
            Row theirs = base;
            theirs.detector = std::string("aubio ") + method;
            if (const std::optional<OnsetOutcome> onsets = aubioFor(track, method)) {
                theirs.score = score(track.onsets, onsets->onsets, track.samples.size());
                theirs.microsPerBlock = onsets->microsPerBlock;
            } else {
                theirs.note = "aubio refused the method";
            }
            emit(theirs);
        }
    }
}

void Bench::measurePair(const TapKind& kind, const Room& room) {
    // The pair's name, "KIND ROOM", labels rows and files and is what --host-pair is compared
    // with.
    const std::string pair = kind.name + " " + room.name();
    const std::vector<float> loop = makeTrainingLoop(kind, room);
    // The loop is kept on disk because compareWithHost plays this same file as the host's
    // microphone.
    writeMono(corpusDir_ / "training" / fileName(pair + ".wav"), loop);
    const fs::path profile = profileDir_ / fileName(pair + ".bin");
    // Removing it first means a failed training does not leave an earlier run's profile at this
    // path.
    fs::remove(profile);
    const TrainingOutcome trained = trainProfile(loop, profile);

    std::string note;
    if (!trained.saved) {
        note = "training failed: " + trained.error;
    }
    // blocksFed × kReplayBlock ÷ rate gives the seconds of audio fed; for example, 300 blocks of
    // 480 samples at 48000 Hz is 3.00 s.
    std::printf("\n== %s: training %s after %llu blocks (%.2f s of audio)%s%s\n", pair.c_str(),
                trained.ready ? "ready" : "NOT ready",
                static_cast<unsigned long long>(trained.blocksFed),
                static_cast<double>(trained.blocksFed * kReplayBlock) / kBenchSampleRate,
                note.empty() ? "" : ", ", note.c_str());
    headerPrinted_ = false;

    // Each level runs twice: first with no material, then with material_ passed to the track
    // maker.
    for (const double level : plan_.levelsDb) {
        measureTrack(pair, profile, makeTapTrack(kind, room, level, nullptr), note);
    }
    for (const double level : plan_.levelsDb) {
        measureTrack(pair, profile, makeTapTrack(kind, room, level, &material_), note);
    }
    // Then comes one speech track and one noise track per pair.
    measureTrack(pair, profile, makeSpeechTrack(material_, room), note);
    measureTrack(pair, profile, makeNoiseTrack(room), note);
}

// Presses of `a` that have one of `b` within `toleranceMs` (the real-time
// path adds the packet's delivery and the wait for the next frame).
std::size_t matchedPresses(const std::vector<std::size_t>& a, const std::vector<std::size_t>& b,
                           double toleranceMs) {
    // For example, 40 ms at 48000 Hz is 1920 samples on either side. One press of b can match
    // several presses of a, so the count is not a one-to-one matching.
    const double tolerance = toleranceMs / 1000.0 * kBenchSampleRate;
    std::size_t matched = 0;
    for (const std::size_t press : a) {
        if (std::any_of(b.begin(), b.end(), [&](std::size_t other) {
                return std::fabs(static_cast<double>(other) - static_cast<double>(press)) <=
                       tolerance;
            })) {
            ++matched;
        }
    }
    return matched;
}

// How alike two profiles are: their energy references and the cosine of
// their spectra.
void printProfiles(const fs::path& benchProfile, const fs::path& hostProfile) {
    const std::optional<tavrel::detection::NoiseProfile> a = readProfile(benchProfile);
    const std::optional<tavrel::detection::NoiseProfile> b = readProfile(hostProfile);
    if (!a || !b) {
        std::printf("  profiles: %s\n",
                    !a ? "the bench's does not load" : "the host's does not load");
        return;
    }
    double dot = 0.0, na = 0.0, nb = 0.0;
    // Spectra are compared over the shorter one's length.
    for (std::size_t i = 0; i < std::min(a->spectrum.size(), b->spectrum.size()); ++i) {
        dot += static_cast<double>(a->spectrum[i]) * b->spectrum[i];
        na += static_cast<double>(a->spectrum[i]) * a->spectrum[i];
        nb += static_cast<double>(b->spectrum[i]) * b->spectrum[i];
    }
    // Zero when either spectrum is all zeros, which avoids a division by zero.
    const double cosine = na > 0.0 && nb > 0.0 ? dot / std::sqrt(na * nb) : 0.0;
    std::printf("  profiles: energy reference %.3g (bench) vs %.3g (host), spectra cosine %.3f\n",
                a->energyThreshold, b->energyThreshold, cosine);
}

}  // namespace

void Bench::compareWithHost(const TapKind& kind, const Room& room) {
    const std::string pair = kind.name + " " + room.name();
    std::printf(
        "\nreal-time path: %s through %s --mic (training over HTTP: start, progress "
        "until ready, finalize with confirm)\n",
        pair.c_str(), options_.host.c_str());
    std::fflush(stdout);
    // The host gets a home of its own, apart from the folders set for this process, and its
    // profile is copied out under profiles/host.
    HostRunner runner(options_.host, options_.cache / "host-home", options_.config);
    const fs::path loop = corpusDir_ / "training" / fileName(pair + ".wav");
    const HostTrainingOutcome trained =
        runner.train(loop, profileDir_ / "host" / fileName(pair + ".bin"));
    if (!trained.ok) {
        std::printf("  training through the host failed: %s\n", trained.error.c_str());
        return;
    }
    std::printf("  host training ready: %s\n", trained.readyProgress.c_str());
    // The bench's own profile for this pair, trained in measurePair, is set against the host's.
    printProfiles(profileDir_ / fileName(pair + ".bin"), trained.profile);

    printRowHeader(stdout);
    for (const Track& track :
         {makeTapTrack(kind, room, 0.0, nullptr), makeSpeechTrack(material_, room)}) {
        const fs::path file = corpusDir_ / "host" / fileName(track.name + ".wav");
        writeMono(file, track.samples);
        // The replay uses the profile the host trained, so the two rows differ only in the path
        // the audio takes.
        const ReplayOutcome replay =
            replayThroughRunner(host_, trained.profile, track, options_.config);
        const HostReplayOutcome live = runner.replay(file, kTrackSeconds);
        Row row;
        row.pair = pair;
        row.track = track.name;
        row.kind = track.kind;
        row.levelDb = track.levelDb;
        row.detector = "tavrel replay";
        row.score = score(track.onsets, replay.presses, track.samples.size());
        printRow(stdout, row);
        row.detector = "tavrel host";
        if (!live.ok) {
            // A failed host run scores as no presses, so every tap counts as missed.
            row.score = score(track.onsets, {}, track.samples.size());
            row.note = live.error;
        } else {
            row.score = score(track.onsets, live.presses, track.samples.size());
            if (!live.profileLoaded) {
                row.note = "the driver did not load the profile";
            }
        }
        printRow(stdout, row);
        // Agreement is counted in both directions, within 40 ms.
        std::printf(
            "  agreement: %zu of %zu replay presses have a host press within 40 ms, "
            "%zu of %zu host presses a replay press\n",
            matchedPresses(replay.presses, live.presses, 40.0), replay.presses.size(),
            matchedPresses(live.presses, replay.presses, 40.0), live.presses.size());
        std::fflush(stdout);
    }
}

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    // --held-out swaps the tuning plan for the held-out one, and --loud-rooms then applies to
    // either plan.
    CorpusPlan plan = options.heldOut ? heldOutPlan() : tuningPlan();
    if (options.loudRooms) {
        plan = inLoudRooms(std::move(plan));
    }
    std::string error;
    const std::optional<Material> material = loadMaterial(options.sources / plan.material, error);
    if (!material) {
        std::fprintf(stderr, "detection_quality: %s\n", error.c_str());
        return 2;
    }
    // This is done before the Bench exists, so its runners read and write profiles only under the
    // cache's own home.
    useOwnUserFolders(options.cache / "home");
    // The components' progress lines would bury the table; warnings stay.
    tavrel::common::getGlobalLogger()->setLevel(tavrel::common::LogLevel::Warn);

    Bench bench(options, *material, plan);
    // The runners log through the substitute driver context, so without it the bench stops with
    // status 2.
    if (!bench.contextInstalled()) {
        std::fprintf(stderr, "detection_quality: cannot install the driver context\n");
        return 2;
    }
    const DetectionConfig& c = options.config;
    std::printf(
        "detection bench, %s set: sensitivity %.2f, threshold %.2f, min duration %d ms, "
        "cooldown %d ms; aubio %s (window %zu, hop %zu)\n",
        plan.name.c_str(), c.sensitivity, c.threshold, c.minDurationMs, c.cooldownMs,
        options.aubio && aubioAvailable() ? "hfc and complex" : "not measured", kAubioWindow,
        kAubioHop);
    // The pair of the real-time runs.
    const TapKind* hostKind = nullptr;
    const Room* hostRoom = nullptr;
    for (const TapKind& kind : material->tapKinds) {
        if (!selected(options.onlyKinds, kind.name)) {
            continue;
        }
        for (const Room& room : plan.rooms) {
            if (selected(options.onlyRooms, room.name())) {
                bench.measurePair(kind, room);
                // The first measured pair is taken, then replaced by a pair whose "KIND ROOM"
                // equals --host-pair. A name that matches nothing leaves the first pair.
                if (hostKind == nullptr || options.hostPair == kind.name + " " + room.name()) {
                    // These pointers into material and plan stay valid, since neither changes
                    // after this loop.
                    hostKind = &kind;
                    hostRoom = &room;
                }
            }
        }
    }
    if (options.hostRuns && hostKind != nullptr) {
        // A missing or nonexistent --host path skips the real-time runs with a notice rather than
        // an error.
        if (options.host.empty() || !fs::exists(options.host)) {
            std::printf("\nreal-time path skipped: no tavrel-host given (--host)\n");
        } else {
            bench.compareWithHost(*hostKind, *hostRoom);
        }
    }

    const std::vector<Row>& rows = bench.rows();
    const fs::path results = options.cache / ("results-" + plan.name + ".tsv");
    // Every row goes to results-PLAN.tsv in the cache, and the summary below pools them.
    writeRows(results.string(), rows);
    std::printf("\nsummary (%s set, pooled over the pairs; every row in %s):\n", plan.name.c_str(),
                results.c_str());
    printSummary(stdout, rows);
    std::printf("(start: presses in the first %.1f s of a track, counted as false like the rest)\n",
                kStartWindowMs / 1000.0);
    std::printf("\n");
    const std::vector<GoalResult> goals = checkGoals(rows);
    printGoals(stdout, goals, options.defaults);
    const bool allMet =
        std::all_of(goals.begin(), goals.end(), [](const GoalResult& g) { return g.met; });
    // Exits with 1 only when --fail-on-goals is given and some goal is unmet; otherwise 0,
    // whatever the figures.
    return options.failOnGoals && !allMet ? 1 : 0;
}
