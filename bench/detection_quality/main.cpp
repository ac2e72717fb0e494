// Measures the driver's tap detection on a corpus of real percussive sounds,
// room noise and speech, next to aubio's onset detector. Run it through
// scripts/bench-detection, which prepares the material and builds this.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/detection_quality/audio_file.h"
#include "bench/detection_quality/corpus.h"

namespace {

namespace fs = std::filesystem;
using namespace tavrel::bench;

struct Options {
    fs::path sources;
    fs::path cache;
    fs::path host;
    bool heldOut = false;
    bool writeTracks = false;
};

[[noreturn]] void usage(const std::string& message) {
    if (!message.empty()) {
        std::fprintf(stderr, "detection_quality: %s\n", message.c_str());
    }
    std::fprintf(stderr,
                 "usage: detection_quality --sources DIR --cache DIR [options]\n"
                 "  --host PATH      the tavrel-host program, for the real-time runs\n"
                 "  --held-out       measure on the held-out material (other kits, voices,\n"
                 "                   noise colours and levels) instead of the tuning set\n"
                 "  --write-tracks   also write every test track as a sound file\n");
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage(flag + " needs a value");
            }
            return argv[++i];
        };
        if (flag == "--sources") {
            o.sources = value();
        } else if (flag == "--cache") {
            o.cache = value();
        } else if (flag == "--host") {
            o.host = value();
        } else if (flag == "--held-out") {
            o.heldOut = true;
        } else if (flag == "--write-tracks") {
            o.writeTracks = true;
        } else if (flag == "--help" || flag == "-h") {
            usage("");
        } else {
            usage("unknown argument '" + flag + "'");
        }
    }
    if (o.sources.empty() || o.cache.empty()) {
        usage("--sources and --cache are required");
    }
    return o;
}

std::string fileName(std::string name) {
    for (char& c : name) {
        if (c == ' ') {
            c = '_';
        }
    }
    return name;
}

// One line per track: its name, then the onset of every tap in seconds.
void writeManifestLine(std::ofstream& out, const Track& track) {
    out << track.name;
    for (const std::size_t onset : track.onsets) {
        out << '\t' << static_cast<double>(onset) / kBenchSampleRate;
    }
    out << '\n';
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    const CorpusPlan plan = options.heldOut ? heldOutPlan() : tuningPlan();
    std::string error;
    const std::optional<Material> material = loadMaterial(options.sources / plan.name, error);
    if (!material) {
        std::fprintf(stderr, "detection_quality: %s\n", error.c_str());
        return 2;
    }
    const fs::path corpusDir = options.cache / "corpus" / plan.name;
    fs::create_directories(corpusDir);
    std::ofstream manifest(corpusDir / "manifest.tsv");
    for (const TapKind& kind : material->tapKinds) {
        for (const Room& room : plan.rooms) {
            const fs::path training =
                corpusDir / "training" / fileName(kind.name + " " + room.name() + ".wav");
            writeMono(training, makeTrainingLoop(kind, room));
            for (const double level : plan.levelsDb) {
                for (const Material* speech : {static_cast<const Material*>(nullptr), &*material}) {
                    const Track track = makeTapTrack(kind, room, level, speech);
                    writeManifestLine(manifest, track);
                    if (options.writeTracks) {
                        writeMono(corpusDir / "tracks" / fileName(track.name + ".wav"),
                                  track.samples);
                    }
                }
            }
        }
    }
    for (const Room& room : plan.rooms) {
        for (const Track& track : {makeSpeechTrack(*material, room), makeNoiseTrack(room)}) {
            writeManifestLine(manifest, track);
            if (options.writeTracks) {
                writeMono(corpusDir / "tracks" / fileName(track.name + ".wav"), track.samples);
            }
        }
    }
    return 0;
}
