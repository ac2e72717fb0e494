#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <sndfile.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/path_text.h"
#include "detection/fft_noise_detector.h"
#include "detection/kiss_fft_analyzer.h"
#include "core/state_machine.h"
#include "driver/training_io.h"
#include "driver/training_session.h"
#include "tests/support/log_capture.h"
#include "tests/support/speech.h"
#include "tests/support/taps.h"
#include "tests/support/test_env.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavrel::common::LogLevel;
using tavrel::detection::createFFTDetector;
using tavrel::detection::createKissFFTAnalyzer;
using tavrel::detection::DetectionResult;
using tavrel::detection::INoiseDetector;
using tavrel::detection::NoiseProfile;
using ::testing::ElementsAre;

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kFft = 2048;
constexpr std::size_t kBins = kFft / 2 + 1;
constexpr std::size_t kBlock = 480;
constexpr double kPi = 3.14159265358979323846;

// A struck body made of partials 7 Hz apart from 100 Hz to 2.5 kHz, each
// at gainAt(its frequency) and a phase of its own, with a 2 ms attack and a
// 12 ms fall; 100 ms long and not yet scaled.
template <typename Gain>
std::vector<float> partialStrike(Gain&& gainAt, unsigned seed) {
    const auto n = static_cast<std::size_t>(0.1f * kRate);
    tavrel::testing::Lcg phases(seed);
    std::vector<float> out(n, 0.0f);
    for (double hz = 100.0; hz < 2500.0; hz += 7.0) {
        const double gain = gainAt(hz);
        const double phase = kPi * phases.next();
        for (std::size_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(i) / kRate;
            out[i] += static_cast<float>(gain * std::cos(2.0 * kPi * hz * t + phase));
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / kRate;
        out[i] *= static_cast<float>(t < 0.002 ? t / 0.002 : std::exp(-(t - 0.002) / 0.012));
    }
    return out;
}

// The sound scaled so its largest sample is `peak`.
std::vector<float> scaledToPeak(std::vector<float> sound, float peak) {
    float top = 0.0f;
    for (const float v : sound) {
        top = std::max(top, std::fabs(v));
    }
    for (float& v : sound) {
        v *= peak / top;
    }
    return sound;
}

// A tap-like block: two partials and a little noise, about -6 dB. Blocks of
// different seeds differ in phase and noise but share their spectral shape.
std::vector<float> tapBlock(unsigned seed, float gain = 1.0f) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> noise(-1.0, 1.0);
    const double phase = noise(gen) * kPi;
    std::vector<float> out(kBlock);
    for (std::size_t i = 0; i < kBlock; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double v = 0.6 * std::sin(2.0 * kPi * 1000.0 * t + phase) +
                         0.4 * std::sin(2.0 * kPi * 2500.0 * t + 2.0 * phase) + 0.05 * noise(gen);
        out[i] = static_cast<float>(gain * v);
    }
    return out;
}

const std::vector<float> kSilence(kBlock, 0.0f);

DetectionResult detect(INoiseDetector& d, const std::vector<float>& block) {
    return d.detect(block.data(), block.size());
}

// Starts a training and feeds it every block of `track`.
void trainOnTrack(INoiseDetector& d, const std::vector<float>& track) {
    d.startTraining();
    for (std::size_t p = 0; p + kBlock <= track.size(); p += kBlock) {
        d.addTrainingSample(track.data() + p, kBlock);
    }
}

// Trains on `count` taps of the given shape, 300 ms apart over room noise.
void trainOnTaps(INoiseDetector& d, unsigned count, tavrel::testing::TapShape shape = {}) {
    auto track = tavrel::testing::roomNoise((3 * count + 3) * kRate / 10);
    for (unsigned i = 0; i < count; ++i) {
        tavrel::testing::mixInto(track, tavrel::testing::tapBurst(shape), (1 + 3 * i) * kRate / 10);
        ++shape.seed;
    }
    trainOnTrack(d, track);
}

// A burst of steady level that stops dead, with a sharp attack.
tavrel::testing::TapShape steadyBurst() {
    tavrel::testing::TapShape shape;
    shape.decayMs = 1e6f;
    shape.attackMs = 0.05f;
    shape.lengthMs = 30.0f;
    shape.toneHz = 2000.0f;
    return shape;
}

void train(INoiseDetector& d, unsigned firstSeed, unsigned count) {
    tavrel::testing::TapShape shape;
    shape.seed = firstSeed + 1;
    trainOnTaps(d, count, shape);
    ASSERT_TRUE(d.finishTraining());
}

template <typename T>
std::string text(const T& v) {
    std::ostringstream oss;
    oss << v;
    return oss.str();
}

std::vector<unsigned char> readBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

void writeBytes(const fs::path& p, const std::vector<unsigned char>& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

std::uint32_t u32At(const std::vector<unsigned char>& b, std::size_t off) {
    return static_cast<std::uint32_t>(b[off]) | static_cast<std::uint32_t>(b[off + 1]) << 8 |
           static_cast<std::uint32_t>(b[off + 2]) << 16 |
           static_cast<std::uint32_t>(b[off + 3]) << 24;
}
std::int64_t i64At(const std::vector<unsigned char>& b, std::size_t off) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
        v = (v << 8) | b[off + static_cast<std::size_t>(i)];
    }
    return static_cast<std::int64_t>(v);
}
float f32At(const std::vector<unsigned char>& b, std::size_t off) {
    const std::uint32_t bits = u32At(b, off);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}
void putU32(std::vector<unsigned char>& b, std::size_t off, std::uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i) {
        b[off + i] = static_cast<unsigned char>(v >> (8 * i));
    }
}
void putI64(std::vector<unsigned char>& b, std::size_t off, std::int64_t value) {
    const auto v = static_cast<std::uint64_t>(value);
    for (std::size_t i = 0; i < 8; ++i) {
        b[off + i] = static_cast<unsigned char>(v >> (8 * i));
    }
}
void putF32(std::vector<unsigned char>& b, std::size_t off, float f) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    putU32(b, off, bits);
}

// A profile file built here byte by byte, independent of the detector's writer.
std::vector<unsigned char> profileBytes(const std::vector<float>& spectrum, float energyThreshold,
                                        float correlationThreshold = 0.5f,
                                        float flatnessThreshold = 0.25f,
                                        std::int64_t trainedAt = 1700000000,
                                        std::uint32_t sampleRate = kRate,
                                        std::uint32_t fftSize = kFft) {
    std::vector<unsigned char> b(56 + 4 * spectrum.size(), 0);
    std::memcpy(b.data(), "TVRL", 4);
    putU32(b, 4, 1);
    putU32(b, 8, sampleRate);
    putU32(b, 12, fftSize);
    putU32(b, 16, static_cast<std::uint32_t>(spectrum.size()));
    putF32(b, 20, energyThreshold);
    putF32(b, 24, correlationThreshold);
    putF32(b, 28, flatnessThreshold);
    putI64(b, 32, trainedAt);
    for (std::size_t i = 0; i < spectrum.size(); ++i) {
        putF32(b, 56 + 4 * i, spectrum[i]);
    }
    return b;
}

const fs::path kGolden = fs::path(TAVREL_TEST_DATA_DIR) / "training_data_2048.bin";

class FFTNoiseDetectorTest : public ::testing::Test {
  protected:
    tavrel::testing::TempEnv env_;
    tavrel::testing::LogCapture logs_;

    fs::path file(const char* name) const { return env_.root() / name; }

    // Finishes the training and writes the profile it learnt.
    fs::path profileOf(INoiseDetector& trainer, const char* name) const {
        EXPECT_TRUE(trainer.finishTraining());
        fs::path path = file(name);
        EXPECT_TRUE(trainer.saveTrainingData(path));
        return path;
    }

    // A profile trained on ten sounds made by `sound(i)`, 300 ms apart, over
    // the room's noise.
    fs::path profileOfSounds(const std::function<std::vector<float>(unsigned)>& sound,
                             const char* name,
                             std::vector<float> room = tavrel::testing::roomNoise(std::size_t{4} *
                                                                                  kRate)) const {
        for (unsigned i = 0; i < 10; ++i) {
            tavrel::testing::mixInto(room, sound(i), (1 + 3 * i) * kRate / 10);
        }
        auto trainer = createFFTDetector(kRate, kFft);
        trainOnTrack(*trainer, room);
        return profileOf(*trainer, name);
    }

    // Blocks of `track` that a detector with this profile takes for a tap.
    static int tapsDetected(const fs::path& profile, const std::vector<float>& track) {
        auto d = createFFTDetector(kRate, kFft);
        EXPECT_TRUE(d->loadTrainingData(profile));
        int taps = 0;
        for (std::size_t p = 0; p + kBlock <= track.size(); p += kBlock) {
            taps += d->detect(track.data() + p, kBlock).detected ? 1 : 0;
        }
        return taps;
    }

    // The same for one sound laid half a second into a second of the room's
    // noise.
    static int tapsDetectedInTheRoom(const fs::path& profile, const std::vector<float>& sound) {
        auto track = tavrel::testing::roomNoise(kRate);
        tavrel::testing::mixInto(track, sound, kRate / 2);
        return tapsDetected(profile, track);
    }

    // A sound, and how many presses it must make laid into the room.
    struct SoundCase {
        const char* what;
        std::vector<float> sound;
        int taps;
    };

    static void expectTapsInTheRoom(const fs::path& profile, std::span<const SoundCase> cases) {
        for (const SoundCase& c : cases) {
            SCOPED_TRACE(c.what);
            EXPECT_EQ(tapsDetectedInTheRoom(profile, c.sound), c.taps);
        }
    }
};

// ---- construction and settings ----

TEST_F(FFTNoiseDetectorTest, CreationLogsAfterTheAnalyzerAndPassesItsErrorsOn) {
    auto d = createFFTDetector(kRate, kFft);
    EXPECT_THAT(logs_.texts(LogLevel::Debug),
                ElementsAre("Created KissFFT spectral analyzer: 2048 point FFT at 48000 Hz",
                            "Frequency resolution: 23.4375 Hz/bin, 1025 bins",
                            "Created KissFFT spectral analyzer: 4096 point FFT at 48000 Hz",
                            "Frequency resolution: 11.7188 Hz/bin, 2049 bins",
                            "Created FFT noise detector: 2048 point FFT at 48000 Hz"));
    EXPECT_FALSE(d->hasTrainingData());
    EXPECT_FALSE(d->isTraining());
    EXPECT_FLOAT_EQ(d->getSensitivity(), 0.7f);
    EXPECT_EQ(d->getMinDetectionDuration(), 300);
    EXPECT_TRUE(d->getNoiseProfile().spectrum.empty());

    EXPECT_THROW((void)createFFTDetector(kRate, 1000), std::invalid_argument);
    EXPECT_THROW((void)createFFTDetector(kRate, 1), std::runtime_error);
}

TEST_F(FFTNoiseDetectorTest, SensitivityAndMinimumDurationAreClamped) {
    auto d = createFFTDetector(kRate, kFft);
    d->setSensitivity(1.5f);
    EXPECT_EQ(d->getSensitivity(), 1.0f);
    d->setSensitivity(-0.2f);
    EXPECT_EQ(d->getSensitivity(), 0.0f);
    // Untrained: only the value is stored.
    EXPECT_EQ(d->getNoiseProfile().correlationThreshold, 0.0f);

    d->setMinDetectionDuration(-50);
    EXPECT_EQ(d->getMinDetectionDuration(), 0);
    d->setMinDetectionDuration(120);
    EXPECT_EQ(d->getMinDetectionDuration(), 120);
    EXPECT_THAT(logs_.texts(LogLevel::Debug),
                ::testing::IsSupersetOf({"Set minimum detection duration to 0 ms",
                                         "Set minimum detection duration to 120 ms"}));
}

// ---- training ----

TEST_F(FFTNoiseDetectorTest, FinishWithoutStartReturnsFalseSilently) {
    auto d = createFFTDetector(kRate, kFft);
    logs_.clear();
    const auto b = tapBlock(1);
    d->addTrainingSample(b.data(), b.size());  // not training: ignored
    EXPECT_FALSE(d->finishTraining());
    EXPECT_TRUE(logs_.lines().empty());
}

TEST_F(FFTNoiseDetectorTest, SilentBlocksAreRejected) {
    auto d = createFFTDetector(kRate, kFft);
    d->startTraining();
    EXPECT_TRUE(d->isTraining());
    EXPECT_TRUE(logs_.contains(LogLevel::Info, "Started noise detection training"));
    const std::vector<float> faint(kBlock, 0.003f);  // energy 9e-6, not above 1e-5
    for (int i = 0; i < 10; ++i) {
        d->addTrainingSample(kSilence.data(), kSilence.size());
    }
    d->addTrainingSample(faint.data(), faint.size());
    d->addTrainingSample(nullptr, kBlock);
    d->addTrainingSample(faint.data(), 0);
    EXPECT_EQ(logs_.count("Rejected training sample (no signal): energy=0"), 10u);
    EXPECT_TRUE(
        logs_.contains(LogLevel::Debug, "Rejected training sample (no signal): energy=9e-06"));

    EXPECT_FALSE(d->finishTraining());
    EXPECT_TRUE(logs_.contains(LogLevel::Error, "No valid training samples collected"));
    EXPECT_FALSE(d->isTraining());
    EXPECT_FALSE(d->hasTrainingData());
}

TEST_F(FFTNoiseDetectorTest, FourTapsAreNotEnoughAndANewTrainingStartsOver) {
    auto d = createFFTDetector(kRate, kFft);
    trainOnTaps(*d, 4);
    EXPECT_FALSE(d->finishTraining());
    EXPECT_THAT(logs_.texts(LogLevel::Error), ElementsAre("Not enough training samples: 4 < 5"));
    EXPECT_FALSE(d->isTraining());
    EXPECT_FALSE(d->hasTrainingData());

    // A new training empties what was kept: four more taps are still too few.
    trainOnTaps(*d, 4);
    EXPECT_FALSE(d->finishTraining());
    train(*d, 20, 5);
    EXPECT_TRUE(d->hasTrainingData());
}

TEST_F(FFTNoiseDetectorTest, RoomNoiseAndSteadySoundTeachNothing) {
    // Only taps are learnt: however long the room's noise, a steady tone or
    // loud noise goes on, none of it is a tap.
    const std::vector<std::vector<float>> sounds = {
        tavrel::testing::roomNoise(std::size_t{3} * kRate),
        tavrel::testing::roomNoise(std::size_t{3} * kRate, 0.2f)};
    for (const auto& sound : sounds) {
        auto d = createFFTDetector(kRate, kFft);
        auto* fft = dynamic_cast<tavrel::detection::FFTNoiseDetector*>(d.get());
        ASSERT_NE(fft, nullptr);
        d->startTraining();
        for (std::size_t p = 0; p + kBlock <= sound.size(); p += kBlock) {
            d->addTrainingSample(sound.data() + p, kBlock);
        }
        for (unsigned s = 0; s < 100; ++s) {
            const auto b = tapBlock(s);
            d->addTrainingSample(b.data(), b.size());
        }
        EXPECT_EQ(fft->trainingTapBlocks(), 0u);
        EXPECT_FALSE(d->finishTraining());
        EXPECT_TRUE(logs_.contains(LogLevel::Error, "No valid training samples collected"));
    }
}

TEST_F(FFTNoiseDetectorTest, TapsBuildTheProfileFromTheirLoudestBlocks) {
    auto d = createFFTDetector(kRate, kFft);
    auto* fft = dynamic_cast<tavrel::detection::FFTNoiseDetector*>(d.get());
    ASSERT_NE(fft, nullptr);
    tavrel::testing::TapShape shape;
    trainOnTaps(*d, 6, shape);
    // Each tap counts from its onset until it has died away, 20 blocks at
    // most: the count says how many taps were heard, not how long.
    EXPECT_GE(fft->trainingTapBlocks(), 6u * 5u);
    EXPECT_LE(fft->trainingTapBlocks(), 6u * 20u);
    logs_.clear();
    const auto before = std::chrono::system_clock::now();
    ASSERT_TRUE(d->finishTraining());
    const auto after = std::chrono::system_clock::now();

    const NoiseProfile& p = d->getNoiseProfile();
    ASSERT_EQ(p.spectrum.size(), kBins);
    double l2 = 0.0;
    for (float v : p.spectrum) {
        l2 += static_cast<double>(v) * v;
    }
    EXPECT_NEAR(l2, 1.0, 1e-5);
    // The reference level is the taps' loudest blocks, not the room: a
    // 0.8-peak burst with a 12 ms fall has a loudest 10 ms block of about
    // -17 dB, the room is at -45 dB.
    EXPECT_GT(p.energyThreshold, 0.01f);
    EXPECT_LT(p.energyThreshold, 0.2f);
    EXPECT_FLOAT_EQ(p.correlationThreshold, 0.49f);
    EXPECT_EQ(p.sampleRate, kRate);
    EXPECT_GE(p.trainedAt, before);
    EXPECT_LE(p.trainedAt, after);
    const auto infos = logs_.texts(LogLevel::Info);
    ASSERT_EQ(infos.size(), 6u);
    EXPECT_EQ(infos[2], "Training complete: 6 samples");
    EXPECT_EQ(infos[3], "  Energy threshold: " + text(p.energyThreshold));
    EXPECT_EQ(infos[4], "  Correlation threshold: 0.49");
    EXPECT_EQ(infos[5].rfind("  Flatness threshold: ", 0), 0u);

    // The collections were emptied: finishing again is not a training.
    EXPECT_FALSE(d->finishTraining());
}

TEST_F(FFTNoiseDetectorTest, TheProfileIsWhatTheTapsAddedNotTheRoom) {
    // The same taps learnt in a quiet room and in louder ones. The room's
    // noise fills the bands the taps hardly reach, and kept in the profile
    // it gave those bands a share no tap of this kind brings.
    const tavrel::testing::TapShape snap{
        .peak = 0.6f, .attackMs = 1.0f, .decayMs = 5.0f, .toneHz = 4500.0f, .seed = 300};
    // The profile's share of power above 13.5 kHz, far over the snap's
    // tone, where a white room's noise is widest.
    auto highShareIn = [&snap](float roomRms) {
        auto d = createFFTDetector(kRate, kFft);
        trainOnTrack(*d, tavrel::testing::tapTrack(6.0f, 500.0f, snap, 250.0f, roomRms));
        EXPECT_TRUE(d->finishTraining());
        const std::vector<float>& spectrum = d->getNoiseProfile().spectrum;
        const std::size_t highFrom = 13500 * kFft / kRate;
        double high = 0.0;
        double all = 0.0;
        for (std::size_t k = 1; k < spectrum.size(); ++k) {
            const double p = static_cast<double>(spectrum[k]) * spectrum[k];
            all += p;
            high += k >= highFrom ? p : 0.0;
        }
        return high / all;
    };
    const double quiet = highShareIn(0.0056f);
    for (float roomRms : {0.01f, 0.02f}) {
        // Kept with the room's noise, the loudest room's share was 2.4 times
        // the quiet one's.
        EXPECT_LT(highShareIn(roomRms), 1.75 * quiet) << roomRms;
    }
}

TEST_F(FFTNoiseDetectorTest, CorrelationThresholdFollowsTheSensitivity) {
    auto d = createFFTDetector(kRate, kFft);
    d->setSensitivity(0.0f);  // stored for the next training
    train(*d, 0, 5);
    EXPECT_FLOAT_EQ(d->getNoiseProfile().correlationThreshold, 0.7f);

    const struct {
        float sensitivity;
        float threshold;
    } cases[] = {{0.7f, 0.45f}, {1.0f, 0.3f}, {0.0f, 0.8f}, {2.0f, 0.3f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sensitivity);
        d->setSensitivity(c.sensitivity);
        EXPECT_FLOAT_EQ(d->getNoiseProfile().correlationThreshold, c.threshold);
    }

    d->setSensitivity(0.7f);
    train(*d, 0, 5);
    EXPECT_FLOAT_EQ(d->getNoiseProfile().correlationThreshold, 0.49f);
}

TEST_F(FFTNoiseDetectorTest, RetrainingForgetsTheEarlierProfile) {
    auto retrained = createFFTDetector(kRate, kFft);
    train(*retrained, 100, 8);
    const std::vector<float> first = retrained->getNoiseProfile().spectrum;
    // A failed training in between keeps the first profile in force.
    retrained->startTraining();
    EXPECT_EQ(retrained->getNoiseProfile().spectrum, first);
    EXPECT_FALSE(retrained->finishTraining());
    EXPECT_EQ(retrained->getNoiseProfile().spectrum, first);
    EXPECT_TRUE(retrained->hasTrainingData());

    tavrel::testing::TapShape low;
    low.toneHz = 500.0f;
    trainOnTaps(*retrained, 6, low);
    ASSERT_TRUE(retrained->finishTraining());

    auto fresh = createFFTDetector(kRate, kFft);
    trainOnTaps(*fresh, 6, low);
    ASSERT_TRUE(fresh->finishTraining());
    EXPECT_EQ(retrained->getNoiseProfile().spectrum, fresh->getNoiseProfile().spectrum);
    EXPECT_EQ(retrained->getNoiseProfile().energyThreshold,
              fresh->getNoiseProfile().energyThreshold);
    EXPECT_NE(retrained->getNoiseProfile().spectrum, first);
}

TEST_F(FFTNoiseDetectorTest, UntrainedDetectorReportsTheBlockButNoScore) {
    auto d = createFFTDetector(kRate, kFft);
    const auto track = tavrel::testing::tapTrack(1.0f, 300.0f, {});
    for (std::size_t p = 0; p + kBlock <= track.size(); p += kBlock) {
        const std::vector<float> b(track.begin() + static_cast<std::ptrdiff_t>(p),
                                   track.begin() + static_cast<std::ptrdiff_t>(p + kBlock));
        double sum = 0.0;
        for (float v : b) {
            sum += static_cast<double>(v) * v;
        }
        const DetectionResult r = detect(*d, b);
        ASSERT_EQ(r.confidence, 0.0f);
        ASSERT_EQ(r.spectralSimilarity, 0.0f);
        ASSERT_FALSE(r.detected);
        ASSERT_EQ(r.energy, static_cast<float>(sum / kBlock));
        ASSERT_GE(r.flatness, 0.0f);
        ASSERT_LE(r.flatness, 1.0f);
    }
    EXPECT_TRUE(logs_.texts(LogLevel::Info).empty());
}

// A voiced vowel: harmonics of its pitch (140 Hz unless given) up to `topHz`, falling by
// 1/k, with a 10 ms attack, at the given peak.
std::vector<float> vowel(float ms, float peak, float topHz = 2500.0f, float pitchHz = 140.0f) {
    const auto n = static_cast<std::size_t>(ms * kRate / 1000.0f);
    std::vector<float> out(n);
    float top = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / kRate;
        double v = 0.0;
        for (int k = 1; static_cast<float>(k) * pitchHz <= topHz; ++k) {
            v += std::sin(2.0 * 3.14159265358979323846 * pitchHz * k * t) / k;
        }
        const double attack = std::min(1.0, t / 0.010);
        out[i] = static_cast<float>(v * attack);
        top = std::max(top, std::fabs(out[i]));
    }
    for (float& s : out) {
        s *= peak / top;
    }
    return out;
}

// The detector and the state machine wired as the detection runner wires
// them, with the driver's default settings, on a profile trained through a
// training session and its file.
class TapPipeline : public FFTNoiseDetectorTest {
  protected:
    // Trains a session on taps of `shape` every 500 ms over room noise until
    // it is ready, and writes its profile the way finalize does.
    fs::path trainProfile(const tavrel::testing::TapShape& shape, const char* name) {
        return trainProfile(tavrel::testing::tapTrack(30.0f, 500.0f, shape), name);
    }

    // The same on a track of the caller's taps.
    fs::path trainProfile(const std::vector<float>& track, const char* name) {
        tavrel::driver::TrainingSession session(kRate, kFft);
        std::size_t p = 0;
        for (; p + kBlock <= track.size(); p += kBlock) {
            EXPECT_TRUE(session.addSamples(track.data() + p, kBlock));
            if (session.tryAutoCompute()) {
                break;
            }
        }
        EXPECT_EQ(session.state(), tavrel::driver::TrainingState::Ready);
        // A few seconds of tapping, not a single second of audio.
        EXPECT_GT(p, 2u * kRate);
        EXPECT_LT(p, 10u * kRate);
        fs::path path = file(name);
        EXPECT_TRUE(tavrel::driver::saveTrainingFile(path, *session.detector()));
        return path;
    }

    // Sample positions of the presses the track causes.
    std::vector<std::size_t> presses(const fs::path& profile, const std::vector<float>& track,
                                     float sensitivity = 0.7f) {
        auto d = createFFTDetector(kRate, kFft);
        EXPECT_TRUE(d->loadTrainingData(profile));
        d->setSensitivity(sensitivity);
        tavrel::core::StateMachineConfig config;
        config.threshold = 0.6f;
        config.minDuration = 200ms;
        config.cooldown = 1000ms;
        auto machine = tavrel::core::createStateMachine(config);
        std::vector<std::size_t> at;
        std::size_t now = 0;
        machine->setTriggerCallback([&] { at.push_back(now); });
        for (std::size_t p = 0; p + kBlock <= track.size(); p += kBlock) {
            now = p + kBlock;
            machine->update(d->detect(track.data() + p, kBlock).confidence, 10ms);
        }
        return at;
    }

    // Room noise with taps at irregular times; their onsets go to `onsets`.
    static std::vector<float> tapsAt(const tavrel::testing::TapShape& shape, float gain,
                                     std::vector<std::size_t>& onsets, float seconds = 24.0f,
                                     float noiseRms = 0.0056f) {
        auto track =
            tavrel::testing::roomNoise(static_cast<std::size_t>(seconds * kRate), noiseRms);
        tavrel::testing::TapShape each = shape;
        each.seed += 1000;
        const float gaps[] = {1.5f, 2.3f, 1.8f, 2.1f, 1.6f};
        std::size_t i = 0;
        for (float t = 1.0f; t < seconds - 1.0f; t += gaps[i++ % 5]) {
            const auto at = static_cast<std::size_t>(t * kRate);
            tavrel::testing::mixInto(track, tavrel::testing::tapBurst(each), at, gain);
            onsets.push_back(at);
            ++each.seed;
        }
        return track;
    }

    // Every press answers a tap, within 150 ms of its onset, no tap is
    // pressed twice, and at most one in twelve is missed.
    static void expectEachTapPressedOnce(const std::vector<std::size_t>& onsets,
                                         const std::vector<std::size_t>& pressed) {
        std::size_t hits = 0;
        for (std::size_t on : onsets) {
            const auto n = std::count_if(pressed.begin(), pressed.end(), [&](std::size_t p) {
                return p >= on && p <= on + 150 * kRate / 1000;
            });
            EXPECT_LE(n, 1) << on;
            hits += static_cast<std::size_t>(n);
        }
        EXPECT_EQ(hits, pressed.size()) << "a press that no tap explains";
        EXPECT_GE(hits * 12, onsets.size() * 11) << hits << " of " << onsets.size();
    }

    // The same for taps of `shape` at `gain` struck into `voice`, laid from
    // the track's start.
    void expectEachTapPressedInto(const fs::path& profile, const tavrel::testing::TapShape& shape,
                                  float gain, const std::vector<float>& voice) {
        std::vector<std::size_t> onsets;
        auto track = tapsAt(shape, gain, onsets);
        tavrel::testing::mixInto(track, voice, 0);
        expectEachTapPressedOnce(onsets, presses(profile, track));
    }

    // A vowel held over the whole track, and the gain of the taps struck
    // into it.
    struct VowelCase {
        float pitchHz;
        float topHz;
        float vowelPeak;
        float tapGain;
    };

    // The same for taps of `shape`, trained on, struck into each case's
    // vowel: held over the whole track, or, given `syllableMs`, a syllable
    // that long begun with each tap.
    void expectEachTapPressedIntoVowels(const tavrel::testing::TapShape& shape,
                                        std::span<const VowelCase> cases, float syllableMs = 0.0f) {
        const fs::path profile = trainProfile(shape, "taps.bin");
        for (const VowelCase& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.pitchHz << " Hz pitch, " << c.topHz
                                              << " Hz top, " << c.vowelPeak << " " << c.tapGain);
            if (syllableMs <= 0.0f) {
                expectEachTapPressedInto(profile, shape, c.tapGain,
                                         vowel(24000.0f, c.vowelPeak, c.topHz, c.pitchHz));
                continue;
            }
            std::vector<std::size_t> onsets;
            auto track = tapsAt(shape, c.tapGain, onsets);
            const auto syllable = vowel(syllableMs, c.vowelPeak, c.topHz, c.pitchHz);
            for (std::size_t on : onsets) {
                tavrel::testing::mixInto(track, syllable, on);
            }
            expectEachTapPressedOnce(onsets, presses(profile, track));
        }
    }
};

const tavrel::testing::TapShape kTapKinds[] = {
    {.peak = 0.8f, .attackMs = 2.0f, .decayMs = 12.0f, .toneHz = 1800.0f, .seed = 3},
    {.peak = 0.8f, .attackMs = 4.0f, .decayMs = 25.0f, .toneHz = 400.0f, .seed = 30},
    {.peak = 0.6f, .attackMs = 1.0f, .decayMs = 5.0f, .toneHz = 4500.0f, .seed = 300},
};

TEST_F(TapPipeline, TrainedTapsPressAtTheDefaults) {
    for (const auto& shape : kTapKinds) {
        SCOPED_TRACE(shape.toneHz);
        const fs::path profile = trainProfile(shape, "taps.bin");
        for (const float gain : {1.0f, 0.316f}) {  // as trained, and 10 dB softer
            SCOPED_TRACE(gain);
            std::vector<std::size_t> onsets;
            const auto track = tapsAt(shape, gain, onsets);
            expectEachTapPressedOnce(onsets, presses(profile, track));
        }
    }
}

TEST_F(TapPipeline, TapsHeardInALoudRoomAreLearntAndPressed) {
    // A loud room's noise stands as high as a tap in the bands the tap
    // hardly reaches. Read over every band alike, these taps stood too
    // little over the room to be learnt and the training never got ready;
    // where they added their power they stand clear of it.
    struct Case {
        tavrel::testing::TapShape shape;
        float noiseRms;
    };
    const Case cases[] = {{kTapKinds[0], 0.08f}, {kTapKinds[2], 0.03f}, {kTapKinds[2], 0.05f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.shape.toneHz << " Hz taps, room " << c.noiseRms);
        const fs::path profile = trainProfile(
            tavrel::testing::tapTrack(30.0f, 500.0f, c.shape, 250.0f, c.noiseRms), "loud.bin");
        std::vector<std::size_t> onsets;
        const auto track = tapsAt(c.shape, 1.0f, onsets, 24.0f, c.noiseRms);
        expectEachTapPressedOnce(onsets, presses(profile, track));
    }
}

TEST_F(TapPipeline, AClapsLaterStrikeDoesNotUndoIt) {
    // Two strikes 20 ms apart: the second comes after the first has fallen
    // and rises again by less than an onset's jump, as a clap's often does.
    // It is still one tap, pressed once, not a sound that rose again.
    const tavrel::testing::TapShape clap = {.peak = 0.8f,
                                            .attackMs = 0.5f,
                                            .decayMs = 5.0f,
                                            .toneHz = 2500.0f,
                                            .seed = 3000,
                                            .strikes = 2,
                                            .strikeGapMs = 20.0f};
    const fs::path profile = trainProfile(clap, "claps.bin");
    // Onsets anywhere within a block, so the strikes fall on either side of
    // block boundaries.
    auto track = tavrel::testing::roomNoise(std::size_t{24} * kRate);
    std::vector<std::size_t> onsets;
    tavrel::testing::TapShape each = clap;
    each.seed += 1000;
    const float gaps[] = {1.53f, 2.31f, 1.807f, 2.1f, 1.6f};
    std::size_t i = 0;
    for (float t = 1.0f; t < 23.0f; t += gaps[i++ % 5]) {
        onsets.push_back(static_cast<std::size_t>(t * kRate));
        tavrel::testing::mixInto(track, tavrel::testing::tapBurst(each), onsets.back());
        ++each.seed;
    }
    expectEachTapPressedOnce(onsets, presses(profile, track));
}

TEST_F(TapPipeline, AClapsLateStrikeThatFallsAtOnceIsStillATap) {
    // In a loud room a clap's later strike leaps in edge energy by little
    // more than it stands out of the room's own edge energy, too little to
    // be taken for a strike. A second, louder strike 14 ms after the first,
    // whose first strike began in the last milliseconds of a block, is the
    // loudest block two blocks after the onset, later than a tap's rise;
    // it falls in the very next block, as a syllable that swells late does
    // not, and the clap is one tap.
    const tavrel::testing::TapShape strike = {
        .peak = 0.8f, .attackMs = 0.5f, .decayMs = 6.0f, .toneHz = 2500.0f, .seed = 3000};
    const fs::path profile = trainProfile(strike, "strikes.bin");
    for (const float roomRms : {0.035f, 0.05f}) {  // about -29 and -26 dBFS
        SCOPED_TRACE(roomRms);
        auto track = tavrel::testing::roomNoise(std::size_t{22} * kRate, roomRms);
        std::vector<std::size_t> onsets;
        for (std::uint32_t k = 0; k < 10; ++k) {
            // 3 ms before a block's end, the second strike 14 ms later.
            const std::size_t at = (2 * k + 1) * kRate - 3 * kRate / 1000;
            tavrel::testing::TapShape first = strike;
            first.attackMs = 2.0f;
            first.seed = 5000 + k;
            tavrel::testing::TapShape second = strike;
            second.decayMs = 3.0f;
            second.seed = 6000 + k;
            tavrel::testing::mixInto(track, tavrel::testing::tapBurst(first), at);
            tavrel::testing::mixInto(track, tavrel::testing::tapBurst(second),
                                     at + 14 * kRate / 1000, 1.5f);
            onsets.push_back(at);
        }
        expectEachTapPressedOnce(onsets, presses(profile, track));
    }
}

TEST_F(TapPipeline, AClapsStrikeThatRisesAgainAfterTheFallAndFallsAtOnceIsStillATap) {
    // Three strikes 16 ms apart, softer and louder by turns: the third
    // comes after the second has fallen and rises again by less than an
    // onset's jump, with too little a leap of edge energy over the ringing
    // before it to be taken for a strike, and falls again in the next block.
    // A consonant's burst gives way to its vowel the same way, but the
    // vowel holds. Onsets a few milliseconds before a block's end put the
    // third strike just after the second one's fall.
    tavrel::testing::TapShape clap = {.peak = 0.8f,
                                      .attackMs = 0.5f,
                                      .decayMs = 6.0f,
                                      .toneHz = 2500.0f,
                                      .seed = 3000,
                                      .strikes = 3,
                                      .strikeGapMs = 16.0f};
    const fs::path profile = trainProfile(clap, "claps.bin");
    for (const std::size_t msBeforeBlockEnd : {1u, 2u, 3u}) {
        SCOPED_TRACE(msBeforeBlockEnd);
        auto track = tavrel::testing::roomNoise(std::size_t{22} * kRate);
        std::vector<std::size_t> onsets;
        for (std::uint32_t k = 0; k < 10; ++k) {
            onsets.push_back(std::size_t{2 * k + 1} * kRate - msBeforeBlockEnd * kRate / 1000);
            clap.seed = 5000 + k;
            tavrel::testing::mixInto(track, tavrel::testing::tapBurst(clap), onsets.back());
        }
        expectEachTapPressedOnce(onsets, presses(profile, track));
    }
}

TEST_F(TapPipeline, SpeechAndNoiseAloneDoNotPress) {
    const fs::path profile = trainProfile(kTapKinds[0], "taps.bin");
    const fs::path lowProfile = trainProfile(kTapKinds[1], "low_taps.bin");
    const std::size_t seconds = 30;
    std::vector<float> room = tavrel::testing::roomNoise(seconds * kRate);
    EXPECT_TRUE(presses(profile, room).empty());

    // The room gets louder at a stroke (a fan is switched on) and stays so.
    std::vector<float> fan = room;
    const auto louder = tavrel::testing::roomNoise(seconds * kRate, 0.05f, 4);
    tavrel::testing::mixInto(
        fan, std::vector<float>(louder.begin() + std::ptrdiff_t{5} * kRate, louder.end()),
        std::size_t{5} * kRate);
    EXPECT_TRUE(presses(profile, fan).empty());

    // espeak-ng's formant voices, and flite's, made from recorded speech,
    // whose stops burst and whose vowels set in as abruptly as a person's.
    using tavrel::testing::Synth;
    const std::pair<const char*, Synth> voices[] = {
        {"en", Synth::EspeakNg}, {"de", Synth::EspeakNg}, {"awb", Synth::Flite},
        {"kal16", Synth::Flite}, {"rms", Synth::Flite},   {"slt", Synth::Flite}};
    for (const auto& [voice, synth] : voices) {
        SCOPED_TRACE(voice);
        const std::vector<float> words =
            tavrel::testing::speech(env_.root(), voice, 0.5f, tavrel::testing::kSpokenText, synth);
        ASSERT_GT(words.size(), 5u * kRate) << "the speech synthesizer did not speak";
        std::vector<float> talk = room;
        for (std::size_t at = 0; at < talk.size(); at += words.size()) {
            tavrel::testing::mixInto(talk, words, at);
        }
        EXPECT_TRUE(presses(profile, talk).empty());

        // A low, dull tap's profile: only the lowest voice's murmurs lie
        // where such a tap does.
        if (std::string_view(voice) != "kal16") {
            EXPECT_TRUE(presses(lowProfile, talk).empty());
        }

        // Taps while someone talks are still taps.
        std::vector<std::size_t> onsets;
        auto both = tapsAt(kTapKinds[0], 1.0f, onsets, static_cast<float>(seconds));
        for (std::size_t at = 0; at < both.size(); at += words.size()) {
            tavrel::testing::mixInto(both, words, at);
        }
        const auto pressed = presses(profile, both);
        std::size_t hits = 0;
        for (std::size_t on : onsets) {
            hits += std::count_if(pressed.begin(), pressed.end(), [&](std::size_t p) {
                return p >= on && p <= on + 150 * kRate / 1000;
            });
        }
        EXPECT_EQ(hits, pressed.size()) << "a press that no tap explains";
        EXPECT_GE(hits * 10, onsets.size() * 8) << hits << " of " << onsets.size();
    }
}

TEST_F(TapPipeline, ABrightBurstThatOpensASyllableIsNotPressed) {
    // A bright click matches a consonant's release (a t, a k) in length and
    // in band shape; what tells them apart is the vowel that follows the
    // consonant at once. The same bursts as the trained taps, each followed
    // by a vowel this long after its onset, or by none. A vowel carries more
    // than the release that opened it; a click that stands well above the
    // voice heard after it is a tap struck into the words. A release comes
    // out of its closure, the room's level; a click heard while the words
    // sound (here a hiss from 300 ms before it until the vowel) was struck
    // into them.
    struct Case {
        const char* what;
        int vowelAfterMs;  // < 0: no vowel
        float vowelPeak;
        float wordsBeforeRms;  // 0: the room's noise only
        bool pressed;
    };
    const Case cases[] = {
        {"alone", -1, 0.4f, 0.0f, true},
        {"vowel 30 ms after", 30, 0.4f, 0.0f, false},
        {"vowel 35 ms after", 35, 0.4f, 0.0f, false},
        {"vowel 400 ms after, a word of its own", 400, 0.4f, 0.0f, true},
        {"a voice far below it 30 ms after, words it was struck into", 30, 0.03f, 0.0f, true},
        {"vowel 30 ms after words heard before it", 30, 0.4f, 0.02f, true},
    };
    const fs::path profile = trainProfile(kTapKinds[2], "bright.bin");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto voiced = vowel(200.0f, c.vowelPeak);
        std::vector<std::size_t> onsets;
        auto track = tapsAt(kTapKinds[2], 1.0f, onsets);
        if (c.vowelAfterMs >= 0) {
            const std::size_t after = static_cast<std::size_t>(c.vowelAfterMs) * kRate / 1000;
            const auto words = tavrel::testing::roomNoise(kRate * 3 / 10 + after, c.wordsBeforeRms);
            for (std::size_t on : onsets) {
                tavrel::testing::mixInto(track, voiced, on + after);
                if (c.wordsBeforeRms > 0.0f) {
                    tavrel::testing::mixInto(track, words, on - kRate * 3 / 10);
                }
            }
        }
        const auto pressed = presses(profile, track);
        if (c.pressed) {
            expectEachTapPressedOnce(onsets, pressed);
        } else {
            EXPECT_LE(pressed.size() * 12, onsets.size()) << pressed.size() << " presses";
        }
    }
}

// Aspiration or frication: noise whose power rises with frequency (white
// noise differenced twice), steady for `ms` with 2 ms edges, at `rms`.
std::vector<float> hiss(float ms, float rms, std::uint32_t seed) {
    const auto n = static_cast<std::size_t>(ms * kRate / 1000.0f);
    const float edge = 0.002f * kRate;
    tavrel::testing::Lcg noise(seed);
    std::vector<float> out(n);
    float x1 = 0.0f, x2 = 0.0f;
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const float x = noise.next();
        const auto at = static_cast<float>(i);
        const float envelope = std::min({1.0f, at / edge, (static_cast<float>(n) - at) / edge});
        out[i] = envelope * (x - 2.0f * x1 + x2);
        x2 = x1;
        x1 = x;
        sum += static_cast<double>(out[i]) * out[i];
    }
    const auto scale = static_cast<float>(rms / std::sqrt(sum / static_cast<double>(n)));
    for (float& v : out) {
        v *= scale;
    }
    return out;
}

TEST_F(TapPipeline, ABurstWhoseHighsHoldIntoALouderSoundOpensASyllable) {
    // A consonant's release opens into aspiration or frication that keeps
    // its highs up after the burst, and then into a vowel louder than the
    // burst; a struck body's highs die at once. Taps with a quarter of
    // their added power above 2.7 kHz, too little for the wait for a
    // vowel, each with a hiss holding its highs from its peak on, a louder
    // vowel after that, both or neither.
    struct Case {
        const char* what;
        bool highsHold;
        int vowelAfterMs;  // < 0: no vowel
        bool pressed;
    };
    const Case cases[] = {
        {"alone", false, -1, true},
        {"highs held, then a louder vowel: a release", true, 40, false},
        {"highs held, nothing louder after: struck into a fricative", true, -1, true},
        {"highs died, a louder vowel after: struck before a word", false, 60, true},
    };
    const tavrel::testing::TapShape bright{
        .peak = 0.7f, .attackMs = 1.0f, .decayMs = 6.0f, .toneHz = 2400.0f, .seed = 40};
    const fs::path profile = trainProfile(bright, "bright.bin");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::size_t> onsets;
        auto track = tapsAt(bright, 1.0f, onsets);
        std::uint32_t seed = 500;
        for (std::size_t on : onsets) {
            if (c.highsHold) {
                tavrel::testing::mixInto(track, hiss(45.0f, 0.13f, ++seed), on + kRate / 200);
            }
            if (c.vowelAfterMs >= 0) {
                tavrel::testing::mixInto(
                    track, vowel(200.0f, 0.9f),
                    on + static_cast<std::size_t>(c.vowelAfterMs) * kRate / 1000);
            }
        }
        const auto pressed = presses(profile, track);
        if (c.pressed) {
            expectEachTapPressedOnce(onsets, pressed);
        } else {
            EXPECT_LE(pressed.size() * 12, onsets.size()) << pressed.size() << " presses";
        }
    }
}

TEST_F(FFTNoiseDetectorTest, AVoicedSoundThatHoldsIsAVoiceEvenInsideWords) {
    // Trained on short vowels, so only the voicing tells them from taps. A
    // voiced sound whose own voicing was not there before its onset is a
    // voice; one struck into words that were voiced already keeps the
    // benefit of the doubt (a tap struck while someone talks) only while
    // the window the voicing is read in still reaches back into those
    // words. One that holds for 60 ms fills that window on its own. A deep
    // voice's harmonics (74 Hz apart) merge on the window's own bins, and
    // dying away it read 0.45 there, as unvoiced; between those bins its
    // comb shows (0.70).
    struct Case {
        const char* what;
        float ms;
        bool wordsBefore;
        bool tap;
        float pitchHz = 140.0f;
        // Dies away after it held, with this time constant (0: it stops).
        float fadeMs = 0.0f;
    };
    const Case cases[] = {
        {"60 ms after silence", 60.0f, false, false},
        {"60 ms inside softer words", 60.0f, true, false},
        {"20 ms inside softer words", 20.0f, true, true},
        {"a deep voice's, dying away after silence", 50.0f, false, false, 74.0f, 15.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path profile = profileOfSounds(
            [&c](unsigned) { return vowel(40.0f, 0.4f, 2500.0f, c.pitchHz); }, "vowels.bin");
        auto track = tavrel::testing::roomNoise(kRate);
        if (c.wordsBefore) {
            // 20 dB below, from 300 ms before the sound to 300 ms after.
            tavrel::testing::mixInto(track, vowel(600.0f, 0.04f, 2500.0f, c.pitchHz), kRate / 5);
        }
        auto sound = vowel(c.ms + 6.0f * c.fadeMs, 0.4f, 2500.0f, c.pitchHz);
        const auto held = static_cast<std::size_t>(c.ms * kRate / 1000.0f);
        for (std::size_t i = held; i < sound.size(); ++i) {
            sound[i] *= std::exp(-static_cast<float>(i - held) * 1000.0f / (c.fadeMs * kRate));
        }
        tavrel::testing::mixInto(track, sound, kRate / 2);
        EXPECT_EQ(tapsDetected(profile, track), c.tap ? 1 : 0);
    }
}

TEST_F(FFTNoiseDetectorTest, VoicingCountsOnlyAgainstASoundThatOutlastsATap) {
    // Trained on very short vowels, so again only the voicing tells them
    // from taps. One that is over within 20 ms of its onset block is too
    // brief to be a syllable's vowel: a tap struck as someone's syllable
    // begins leaves that much of itself in a window full of the voice, and
    // is not refused for it. Lasting 30 ms it falls 40 ms after its onset
    // block, as a syllable may, and its voicing counts against it. Both
    // start mid-block after silence and read as voiced (0.64 and 0.62).
    // Nor is a brief sound excused whose comb is its own and whose envelope
    // swelled to its top over several pitch periods, as a high voice's
    // clipped syllable does, though it reached halfway at once (11 ms to
    // its top, 7 ms halfway).
    struct Case {
        const char* what;
        float ms;
        // 0 for the vowel as it is.
        float swellMs;
        bool tap;
    };
    const Case cases[] = {
        {"over within 20 ms", 15.0f, 0.0f, true},
        {"falling 40 ms after its onset block", 30.0f, 0.0f, false},
        {"over within 20 ms, swelling to its top", 15.0f, 10.0f, false},
    };
    const fs::path profile =
        profileOfSounds([](unsigned) { return vowel(15.0f, 0.4f); }, "short_vowels.bin");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> sound = vowel(c.ms, 0.4f);
        if (c.swellMs > 0.0f) {
            // At a high voice's pitch, past its own attack: 5 ms at a third
            // of its top, then from 0.6 of it to the top over swellMs.
            sound = vowel(c.ms + 10.0f, 0.4f, 2500.0f, 280.0f);
            sound.erase(sound.begin(), sound.begin() + kRate / 100);
            for (std::size_t i = 0; i < sound.size(); ++i) {
                const float t = static_cast<float>(i) * 1000.0f / kRate - 5.0f;
                sound[i] *= t < 0.0f ? 0.35f : 0.6f + 0.4f * std::min(1.0f, t / c.swellMs);
            }
        }
        auto track = tavrel::testing::roomNoise(kRate);
        tavrel::testing::mixInto(track, sound, kRate / 2 + kBlock / 2);
        EXPECT_EQ(tapsDetected(profile, track), c.tap ? 1 : 0);
    }
}

TEST_F(FFTNoiseDetectorTest, ASyllableIsVoicedOverItsOwnVowelNotOverTheQuietAfterIt) {
    // Trained on very short vowels, so only the voicing tells them from
    // taps. A syllable that stops dead is confirmed a block or two after its
    // vowel stopped, and the window that ends there holds the quiet after
    // the vowel as much as the vowel: read there alone, vowels of 40 and
    // 55 ms were taken for taps. The window from the sound's onset holds
    // the vowel.
    const fs::path profile =
        profileOfSounds([](unsigned) { return vowel(15.0f, 0.4f); }, "short_vowels.bin");
    for (const float ms : {40.0f, 55.0f}) {
        SCOPED_TRACE(ms);
        auto track = tavrel::testing::roomNoise(kRate);
        tavrel::testing::mixInto(track, vowel(ms, 0.4f), kRate / 2 + kBlock / 2);
        EXPECT_EQ(tapsDetected(profile, track), 0);
    }
}

// A struck sound ringing at the given frequencies, equally loud, with a
// sharp attack and a fall of the given time constant.
std::vector<float> struckAt(std::initializer_list<double> hz, float peak = 0.6f,
                            double fallSeconds = 0.008) {
    const auto n = static_cast<std::size_t>(0.1f * kRate);
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / kRate;
        double v = 0.0;
        for (const double f : hz) {
            v += std::sin(2.0 * kPi * f * t);
        }
        out[i] = static_cast<float>(peak / static_cast<double>(hz.size()) * v *
                                    std::exp(-t / fallSeconds) * std::min(1.0, t / 0.0005));
    }
    return out;
}

TEST_F(FFTNoiseDetectorTest, AStrikeThatAVowelFollowsIsATapWhereItsNoiseIsEven) {
    // Strikes, each trained as the tap: noise made of partials 7 Hz apart
    // from 100 Hz to 2.5 kHz, with a sharp attack and a 12 ms fall.
    // A vowel whose harmonics span the same range begins 10 ms after the
    // strike and holds the level up for 60 ms, so each falls 50 to 80 ms
    // after its onset and the voicing read then is the vowel's (0.94). A
    // strike whose noise spreads evenly over that range (a clap, a stick) is
    // no voice's onset, and that voicing is not its own. One whose power
    // lies in a single formant-wide peak, as a syllable's onset puts it, is
    // refused as before.
    auto strike = [&](double peakHz, unsigned seed) {
        std::vector<float> out = partialStrike(
            [&](double hz) {
                return peakHz > 0.0 ? std::exp(-std::pow((hz - peakHz) / 80.0, 2.0)) : 1.0;
            },
            seed);
        double early = 0.0;
        for (std::size_t i = 0; i < out.size(); ++i) {
            const double t = static_cast<double>(i) / kRate;
            early += t < 0.01 ? static_cast<double>(out[i]) * out[i] : 0.0;
        }
        // The same power over their first 10 ms.
        const double scale = 0.2 / std::sqrt(early / (0.01 * kRate));
        for (float& v : out) {
            v = static_cast<float>(v * scale);
        }
        return out;
    };
    auto heldVowel = [&](float peak, float seconds) {
        const auto n = static_cast<std::size_t>(seconds * kRate);
        std::vector<float> out(n, 0.0f);
        float top = 0.0f;
        for (std::size_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(i) / kRate;
            for (double hz = 140.0; hz < 2500.0; hz += 140.0) {
                out[i] +=
                    static_cast<float>(std::sin(2.0 * kPi * hz * t) * std::min(1.0, t / 0.01));
            }
            top = std::max(top, std::fabs(out[i]));
        }
        for (float& v : out) {
            v *= peak / top;
        }
        return out;
    };
    // A body that rings in a few modes of its own spreads its power as
    // unevenly as a syllable's onset (0.18), but it is loudest within a few
    // milliseconds, its edge energy leaps as a strike's, and what it adds
    // lies on the trained bins, between the vowel's harmonics (0.99; the
    // formant-wide peak, whose vowel comes in over its loudest block, 0.83).
    // Its ring goes on under the vowel, which reads 0.66 through it. The
    // vowel is shorter, so that the fall is not a syllable's that stopped
    // dead (kStoppedBriskMs).
    auto modes = [](unsigned) { return struckAt({350.0, 630.0, 1190.0, 2170.0}, 1.0f, 0.025); };
    struct Case {
        const char* what;
        std::function<std::vector<float>(unsigned)> strike;
        int taps;
        float vowelSeconds = 0.06f;
    };
    const Case cases[] = {
        {"even noise", [&](unsigned i) { return strike(0.0, i); }, 1},
        {"a formant-wide peak", [&](unsigned i) { return strike(500.0, i); }, 0},
        {"a body ringing in its own modes", modes, 1, 0.04f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path profile =
            profileOfSounds([&](unsigned i) { return c.strike(i + 1); }, "strikes.bin");
        auto track = tavrel::testing::roomNoise(kRate);
        tavrel::testing::mixInto(track, c.strike(31), kRate / 2);
        tavrel::testing::mixInto(track, heldVowel(0.8f, c.vowelSeconds), kRate / 2 + kRate / 100);
        EXPECT_EQ(tapsDetected(profile, track), c.taps);
    }
}

TEST_F(FFTNoiseDetectorTest, ASyllableThatSwellsAndStopsDeadIsNotABriefTap) {
    // The same short vowels trained as taps. A vowel that swells for 50 ms
    // and stops dead peaks late and falls at once, as a clap's later strike
    // does, and is timed from that peak: 20 ms from it to its fall. It is
    // no brief sound all the same, and its voicing (0.64) counts against it.
    const fs::path profile =
        profileOfSounds([](unsigned) { return vowel(15.0f, 0.4f); }, "short_vowels.bin");
    std::vector<float> swell = vowel(50.0f, 0.4f);
    for (std::size_t i = 0; i < swell.size(); ++i) {
        const float done = static_cast<float>(i) / static_cast<float>(swell.size());
        swell[i] *= 0.5f + 0.5f * done * done;
    }
    EXPECT_EQ(tapsDetectedInTheRoom(profile, swell), 0);
}

// The resonant noise of a tap whose power rises evenly over `riseMs` from
// `fromShare` of its top (at once), holds there for `holdMs` and then dies
// away with the amplitude's time constant `fallMs`: a syllable ends by
// closure within a few milliseconds, a ringing body over tens.
struct Envelope {
    float riseMs = 1.0f;
    float fromShare = 0.0f;
    float holdMs = 0.0f;
    float fallMs = 6.0f;
};

std::vector<float> risingBurst(const Envelope& e, std::uint32_t seed) {
    tavrel::testing::TapShape steady{
        .peak = 0.6f, .attackMs = 0.05f, .decayMs = 1.0e6f, .toneHz = 400.0f, .seed = seed};
    steady.lengthMs = e.riseMs + e.holdMs + 80.0f;
    std::vector<float> out = tavrel::testing::tapBurst(steady);
    const float rise = e.riseMs * kRate / 1000.0f;
    const float top = rise + e.holdMs * kRate / 1000.0f;
    const float fall = e.fallMs * kRate / 1000.0f;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const float t = static_cast<float>(i);
        out[i] *= t < rise  ? std::sqrt(e.fromShare + (1.0f - e.fromShare) * t / rise)
                  : t < top ? 1.0f
                            : std::exp(-(t - top) / fall);
    }
    return out;
}

TEST_F(FFTNoiseDetectorTest, ASoundWhoseEnvelopeSwellsAsAVowelsDoesIsNoTap) {
    // Trained on the same noise struck at once, so neither its shape nor a
    // comb tells these sounds from the trained taps (a breathy or whispered
    // syllable has no comb to speak of). A struck body is at its loudest
    // within milliseconds, a low mode within about half its period; a
    // syllable's envelope swells over several pitch periods. Each swell
    // peaks within the block after its onset block, as a tap's may. A
    // syllable that starts at half its loudness and is still driven on to
    // its top as long after (a rough voice's) is no strike either once it
    // holds as long as a syllable, while a body that rings as long is at
    // its loudest at once.
    //
    // In a bright hiss whose edge energy hides its click, a body struck at
    // once still rings down from its top; a sound held flat there for 50 ms
    // and then cut off, with no click to say it was struck, is driven as a
    // voice's murmur is.
    struct Case {
        Envelope envelope;
        bool tap;
        float hiss = 0.0f;
    };
    const Case cases[] = {
        {{.riseMs = 1.0f}, true},
        {{.riseMs = 6.0f}, true},
        {{.riseMs = 10.0f}, true},
        {{.riseMs = 24.0f}, false},
        {{.riseMs = 26.0f}, false},
        {{.riseMs = 1.0f, .fallMs = 70.0f}, true},
        {{.riseMs = 30.0f, .fromShare = 0.5f, .holdMs = 40.0f}, false},
        {{.riseMs = 1.0f, .fallMs = 20.0f}, true, 0.3f},
        {{.riseMs = 1.0f, .holdMs = 50.0f, .fallMs = 1.0f}, false, 0.3f},
    };
    const fs::path profile =
        profileOfSounds([](unsigned i) { return risingBurst({}, 40 + i); }, "struck.bin");
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.envelope.riseMs << " ms from " << c.envelope.fromShare
                                        << ", held " << c.envelope.holdMs << " ms, falling "
                                        << c.envelope.fallMs << " ms, in a hiss of " << c.hiss);
        auto track = tavrel::testing::roomNoise(kRate);
        tavrel::testing::mixInto(track,
                                 tavrel::testing::tapBurst({.peak = c.hiss,
                                                            .attackMs = 0.05f,
                                                            .decayMs = 1.0e6f,
                                                            .lengthMs = 1000.0f,
                                                            .toneHz = 9000.0f,
                                                            .seed = 5}),
                                 0);
        tavrel::testing::mixInto(track, risingBurst(c.envelope, 77), kRate / 2);
        EXPECT_EQ(tapsDetected(profile, track), c.tap ? 1 : 0);
    }
}

TEST_F(FFTNoiseDetectorTest, ARingingTapAfterAGhostNoteOfItsOwnIsNoVoice) {
    // A drum or a block rings in a few modes that are no harmonics of one
    // pitch, so it reads as no voice. Struck twice, a soft ghost note and
    // then the tap, the ghost's ring before the tap's onset lies on the
    // same bins as the tap's own: the comb the tap shares with what came
    // before is its own, not a voice's going on, as no voice was heard.
    auto ringing = [](float peak, double decaySeconds) {
        const auto n = static_cast<std::size_t>(0.2f * kRate);
        std::vector<float> out(n);
        for (std::size_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(i) / kRate;
            double v = 0.0;
            for (const double hz : {310.0, 737.0, 1190.0, 2030.0}) {
                v += std::sin(2.0 * 3.14159265358979323846 * hz * t);
            }
            out[i] = static_cast<float>(peak / 4.0 * v * std::exp(-t / decaySeconds) *
                                        std::min(1.0, t / 0.0005));
        }
        return out;
    };
    const fs::path profile =
        profileOfSounds([&](unsigned) { return ringing(0.6f, 0.035); }, "ringing.bin",
                        tavrel::testing::roomNoise(std::size_t{4} * kRate, 0.001f));
    auto track = tavrel::testing::roomNoise(kRate, 0.001f);
    tavrel::testing::mixInto(track, ringing(0.3f, 0.008), kRate / 2 - 45 * kRate / 1000);
    tavrel::testing::mixInto(track, ringing(0.6f, 0.035), kRate / 2);
    EXPECT_EQ(tapsDetected(profile, track), 2);
}

TEST_F(FFTNoiseDetectorTest, ASoundOffTheTrainedModesIsNoTapThoughItsBandsMatch) {
    // A block rings in the same few modes at every strike. A low syllable
    // that starts and stops as abruptly puts as much power in the same
    // bands (its band shape matched 0.99), but on a few harmonics of its
    // pitch under its formants (the 5th, 8th and 12th of 90 Hz), bins where
    // the block has none. Too brief for its voicing to count, it scored as
    // the block did; only the bins within the bands tell it from one. A
    // low comb that spreads its harmonics over the block's bands and the
    // ones below comes only near the block's band shape (0.92) and lies
    // near enough to its bins: a low body reproduces its own shape closer
    // than that. A profile trained at another FFT size is compared on the
    // same frequencies.
    const std::initializer_list<double> modes = {350.0, 590.0, 900.0};
    const SoundCase cases[] = {
        {"the block struck again", struckAt(modes), 1},
        {"the block struck softer", struckAt(modes, 0.3f), 1},
        {"harmonics of 90 Hz in the same bands", struckAt({450.0, 720.0, 1080.0}), 0},
        {"harmonics 1 to 7 of 130 Hz", struckAt({130.0, 260.0, 390.0, 520.0, 650.0, 780.0, 910.0}),
         0},
    };
    for (const std::size_t trainedFft : {kFft, kFft / 2}) {
        SCOPED_TRACE(trainedFft);
        auto room = tavrel::testing::roomNoise(std::size_t{4} * kRate);
        for (unsigned i = 0; i < 10; ++i) {
            tavrel::testing::mixInto(room, struckAt(modes), (1 + 3 * i) * kRate / 10);
        }
        auto trainer = createFFTDetector(kRate, trainedFft);
        trainOnTrack(*trainer, room);
        const fs::path profile = profileOf(*trainer, "block.bin");
        expectTapsInTheRoom(profile, cases);
    }
}

TEST_F(FFTNoiseDetectorTest, ALowSoundFarLessEvenThanTheTrainedBodyIsNoTap) {
    // A low body struck: noise of partials 7 Hz apart from 100 Hz to 2.5 kHz,
    // a tenth as strong in power above 1.2 kHz, with a sharp attack and a
    // 12 ms fall; what it adds lies about as evenly over the bins (0.29) as
    // the trained strikes' power (0.54). Four harmonics of 250 Hz set in as
    // abruptly from the room's quiet put their power in the same low bands
    // and near enough to the trained bins (0.78), but on a few of them
    // (0.12), as a voiced syllable's formant does.
    auto strike = [&](unsigned seed) {
        return scaledToPeak(partialStrike([](double hz) { return hz < 1200.0 ? 1.0 : 0.3; }, seed),
                            0.6f);
    };
    const SoundCase cases[] = {
        {"the body struck again", strike(31), 1},
        {"harmonics of 250 Hz", struckAt({250.0, 500.0, 750.0, 1000.0}), 0},
    };
    const fs::path profile = profileOfSounds([&](unsigned i) { return strike(i + 1); }, "body.bin");
    expectTapsInTheRoom(profile, cases);
}

TEST_F(FFTNoiseDetectorTest, ALowSoundWithoutTheHighsOfTheTrainedStrikeIsNoTap) {
    // A low body slapped: noise of partials 7 Hz apart from 100 Hz to
    // 2.5 kHz, a tenth as strong in power above 1.2 kHz, and the slap's own
    // noise from 3 to 6 kHz, about 4 per cent of the power, all with a sharp
    // attack and a 12 ms fall. The same low partials without the slap's
    // highs, set in as abruptly from the room's quiet, match its bands and
    // bins as well, as a voice's low murmur does, which radiates next to
    // nothing up there. Struck with half the slap's highs (a softer, duller
    // hit) it is still the body. A body trained without such highs (a
    // thump) is not judged by them.
    auto body = [&](unsigned seed, double highs) {
        std::vector<float> out =
            partialStrike([](double hz) { return hz < 1200.0 ? 1.0 : 0.3; }, seed);
        if (highs > 0.0) {
            tavrel::testing::Lcg phases(seed + 1000u);
            const std::size_t n = out.size();
            for (double hz = 3000.0; hz < 6000.0; hz += 7.0) {
                const double phase = kPi * phases.next();
                for (std::size_t i = 0; i < n; ++i) {
                    const double t = static_cast<double>(i) / kRate;
                    const double envelope = t < 0.002 ? t / 0.002 : std::exp(-(t - 0.002) / 0.012);
                    out[i] +=
                        static_cast<float>(highs * envelope * std::cos(2.0 * kPi * hz * t + phase));
                }
            }
        }
        return scaledToPeak(std::move(out), 0.6f);
    };
    constexpr double kSlapHighs = 0.13;
    struct Case {
        const char* what;
        double trainedHighs;
        double highs;
        int taps;
    };
    const Case cases[] = {
        {"the slapped body struck again", kSlapHighs, kSlapHighs, 1},
        {"the slapped body struck with half its highs", kSlapHighs, kSlapHighs * 0.7, 1},
        {"its low partials alone", kSlapHighs, 0.0, 0},
        {"a thump's low partials alone", 0.0, 0.0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path profile =
            profileOfSounds([&](unsigned i) { return body(i + 1, c.trainedHighs); },
                            c.trainedHighs > 0.0 ? "slap.bin" : "thump.bin");
        EXPECT_EQ(tapsDetectedInTheRoom(profile, body(31, c.highs)), c.taps);
    }
}

TEST_F(FFTNoiseDetectorTest, ABlastOfAirOnTheMicrophoneIsNoThump) {
    // A box thumped: its lowest mode, 90 Hz, ringing down over 20 ms. A
    // plosive spoken into the microphone blows a single swing of pressure
    // into it, without ringing: a puff of `ms` that the membrane's return
    // follows, at a third of its swing, over twice as long. What it has in
    // the bands is as low as the box's and matches it, but most of its power
    // (0.59 to 0.73 of it) lies below them, where the box leaks little of its
    // own (0.03).
    auto thump = [](unsigned seed) {
        return struckAt({90.0}, 0.5f + 0.01f * static_cast<float>(seed % 5), 0.02);
    };
    auto puff = [](double ms) {
        const auto n = static_cast<std::size_t>(3.0 * ms / 1000.0 * kRate);
        std::vector<float> out(n);
        for (std::size_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(i) / kRate * 1000.0;
            out[i] = static_cast<float>(t < ms ? 0.6 * std::sin(kPi * t / ms)
                                               : -0.2 * std::sin(kPi * (t - ms) / (2.0 * ms)));
        }
        return out;
    };
    const SoundCase cases[] = {
        {"the box thumped again", thump(31), 1},
        {"a puff of 8 ms", puff(8.0), 0},
        {"a puff of 10 ms", puff(10.0), 0},
        {"a puff of 16 ms", puff(16.0), 0},
    };
    const fs::path profile = profileOfSounds([&](unsigned i) { return thump(i + 1); }, "box.bin");
    expectTapsInTheRoom(profile, cases);
}

TEST_F(FFTNoiseDetectorTest, AHeldSoundOnTheCombOfTheWordsBeforeIsTheirVoice) {
    // A breathy vowel, its harmonics half drowned in its own breath, reads
    // too weakly voiced to be refused for its voicing (0.47 here, 0.33
    // inside words at another pitch), and is trained as the taps here, so it
    // matches their shape. Held inside words spoken at its own pitch, it
    // lies on their comb of harmonics: it is their next syllable. Inside
    // words at another pitch it shares nothing with them and stays what it
    // was trained as.
    struct Case {
        const char* what;
        float wordsPitchHz;
        bool tap;
    };
    const Case cases[] = {
        {"inside words at its own pitch", 140.0f, false},
        {"inside words at another pitch", 205.0f, true},
    };
    const auto breathy = [](std::uint32_t seed) {
        auto out = vowel(60.0f, 0.3f);
        std::mt19937 random(seed);
        std::normal_distribution<float> breath(0.0f, 0.4f);
        for (float& v : out) {
            v += breath(random);
        }
        return out;
    };
    const fs::path profile = profileOfSounds(breathy, "breathy.bin");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto track = tavrel::testing::roomNoise(kRate);
        // 20 dB below, from 300 ms before the sound to 300 ms after.
        tavrel::testing::mixInto(track, vowel(600.0f, 0.03f, 2500.0f, c.wordsPitchHz), kRate / 5);
        tavrel::testing::mixInto(track, breathy(99), kRate / 2);
        EXPECT_EQ(tapsDetected(profile, track), c.tap ? 1 : 0);
    }
}

// A low voice's murmur: harmonics of `pitchHz` up to 1.5 kHz with nearly all
// the power on the `strongest`, at its top in half a millisecond, held for
// `holdMs`, then fading within about 12 ms.
std::vector<float> murmur(float pitchHz, int strongest, float holdMs) {
    const auto n = static_cast<std::size_t>((holdMs + 120.0f) * kRate / 1000.0f);
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / kRate;
        double v = 0.0;
        for (int k = 1; static_cast<float>(k) * pitchHz <= 1500.0f; ++k) {
            const double a = k == strongest ? 1.0 : 0.2 / (1 + std::abs(k - strongest));
            v += a * std::sin(2.0 * kPi * pitchHz * k * t);
        }
        const double ms = t * 1000.0 - 0.5;
        const double envelope = ms < 0.0      ? 1.0 + ms / 0.5
                                : ms < holdMs ? 1.0
                                              : std::exp(-(ms - holdMs) / 12.0);
        out[i] = static_cast<float>(v * envelope);
    }
    return scaledToPeak(std::move(out), 0.5f);
}

TEST_F(FFTNoiseDetectorTest, AMurmurAmongTheTrainedModesShowsNoneOfAStrikesSigns) {
    // A low voice can put nearly all its power on one harmonic that lies
    // among a struck body's modes: its band shape matches the body's, and
    // its comb reads too weak for a voice's. But it brings no highs, adds
    // no even noise, lies off the body's bins, holds flat and fades late:
    // it shows next to none of a strike's signs (with that not read, each
    // murmur here was pressed). The body struck again still is a tap.
    auto modes = [](float peak) { return struckAt({300.0, 470.0, 610.0}, peak, 0.02); };
    const SoundCase cases[] = {
        {"the body struck again", modes(0.6f), 1},
        {"the body struck softer", modes(0.3f), 1},
        {"a 94 Hz murmur on its fifth harmonic, held 40 ms", murmur(94.0f, 5, 40.0f), 0},
        {"the same murmur held 60 ms", murmur(94.0f, 5, 60.0f), 0},
        {"a 115 Hz murmur on its fourth harmonic", murmur(115.0f, 4, 40.0f), 0},
    };
    expectTapsInTheRoom(profileOfSounds([&](unsigned) { return modes(0.6f); }, "modes.bin"), cases);
}

TEST_F(TapPipeline, ATapStruckIntoAHeldVowelStandsOutWhereItsOwnBandsLeap) {
    // A vowel fills the low and middle bands, where a tap has a small part
    // of its energy and cannot lift them much, so the tap's rise averaged
    // over all its bands by their shares came out as a syllable's, though
    // its own bands leapt far out of the voice: the tap scored as hardly
    // standing out. Its rise is taken where a sound of its shape shows.
    // The vowel's pitch period is one block, so every block hears it alike
    // and only the tap's prominence is at stake (with it measured by shares
    // alone, 10, 5 and 9 of the 12 taps were pressed).
    const float pitchHz = static_cast<float>(kRate) / static_cast<float>(kBlock);
    const VowelCase cases[] = {
        {pitchHz, 1200.0f, 0.2f, 0.316f},
        {pitchHz, 1200.0f, 0.3f, 0.4f},
        {pitchHz, 1200.0f, 0.4f, 0.6f},
    };
    expectEachTapPressedIntoVowels(kTapKinds[0], cases);
}

TEST_F(TapPipeline, ATapStruckIntoASyllableLongAfterItsOnsetIsASoundOfItsOwn) {
    // A syllable every 1.5 s, a tap struck into each once the syllable has
    // sounded for longer than a strike of the same sound comes after its
    // onset: while the syllable is still followed (85 ms), and after it was
    // given up as held (150 ms). The tap is a sound of its own, measured
    // against the syllable it rose from, and the syllable's comb going on
    // under it does not make it the voice going on (taken for that, 5 to 7
    // of the 15 taps at 85 ms were refused).
    struct Case {
        float tapAfterMs;
        float vowelPeak;
        float topHz;
    };
    const Case cases[] = {
        {85.0f, 0.2f, 2500.0f},
        {85.0f, 0.3f, 2500.0f},
        {85.0f, 0.2f, 6000.0f},
        {150.0f, 0.2f, 2500.0f},
    };
    const fs::path profile = trainProfile(kTapKinds[0], "taps.bin");
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.tapAfterMs << " ms " << c.vowelPeak << " " << c.topHz << " Hz");
        auto track = tavrel::testing::roomNoise(std::size_t{24} * kRate);
        tavrel::testing::TapShape each = kTapKinds[0];
        each.seed += 1000;
        std::vector<std::size_t> onsets;
        for (float t = 1.0f; t < 23.0f; t += 1.5f) {
            const auto at = static_cast<std::size_t>(t * kRate);
            tavrel::testing::mixInto(track, vowel(400.0f, c.vowelPeak, c.topHz, 130.0f), at);
            const auto tapAt = at + static_cast<std::size_t>(c.tapAfterMs * kRate / 1000.0f);
            tavrel::testing::mixInto(track, tavrel::testing::tapBurst(each), tapAt, 0.8f);
            onsets.push_back(tapAt);
            ++each.seed;
        }
        expectEachTapPressedOnce(onsets, presses(profile, track));
    }
}

TEST_F(TapPipeline, ATapStruckIntoAVowelStandsOutInTheGapsBetweenItsHarmonics) {
    // A vowel whose pitch period does not divide the block is heard at
    // another part of its period by every block, so its power per band
    // swings from block to block by more than a soft tap adds there, and
    // read over whole bands the tap's rise out of it was lost in that swing.
    // The vowel's energy lies on its harmonics, the tap's spreads over the
    // bins between them too, where the vowel hardly reaches: read there, the
    // tap stands out (read over the bands, 9, 9 and 7 of the 12 taps were
    // pressed).
    const VowelCase cases[] = {
        {110.0f, 1200.0f, 0.2f, 0.27f},
        {110.0f, 1200.0f, 0.3f, 0.41f},
        {130.0f, 1200.0f, 0.2f, 0.24f},
    };
    expectEachTapPressedIntoVowels(kTapKinds[0], cases);
}

TEST_F(TapPipeline, ATapThatBreaksTheCombOfTheWordsNeedNotStandFarOutOfThem) {
    // A voice's own swing keeps its comb of harmonics; a tap struck into
    // voiced words buries it under its noise, so the window read at the
    // tap's fall no longer sounds voiced though the words before did. Such
    // a tap is not the voice, and it counts as standing out of the words
    // from less than a sound that keeps their comb (with the same ramp for
    // both, 0, 0 and 7 of the 12 taps were pressed).
    const VowelCase cases[] = {
        {200.0f, 2500.0f, 0.1f, 0.25f},
        {200.0f, 2500.0f, 0.15f, 0.36f},
        {110.0f, 2500.0f, 0.15f, 0.36f},
    };
    expectEachTapPressedIntoVowels(kTapKinds[0], cases);
}

TEST_F(TapPipeline, ATapWhoseClickLeapsNeedNotStandFarOutOfTheWords) {
    // A tap struck into a vowel louder than it, whose window still sounds
    // voiced: it stands only 9 to 12 dB out of the vowel, which a voice's
    // swing reaches too, but its edge energy leaps as a struck body's click
    // does and no voice's onset does. Such a tap counts as standing out from
    // less (with the plain ramp, 4, 2 and 3 of the 12 taps were pressed).
    const VowelCase cases[] = {
        {120.0f, 3000.0f, 0.35f, 0.8f},
        {120.0f, 3000.0f, 0.4f, 0.9f},
        {120.0f, 4000.0f, 0.4f, 0.9f},
    };
    expectEachTapPressedIntoVowels(kTapKinds[0], cases);
}

TEST_F(TapPipeline, ATapShowingAStrikesSignsTogetherIsNotTheSyllableAfterIt) {
    // A tap struck as a syllable begins: the vowel holds the level up, so
    // the tap falls late and the window read then hears the vowel's comb.
    // Its highs, its even noise, its match and its brief hold each fall
    // short of excusing that voicing; together they are a strike's (without
    // reading them together, 10 of the 12 taps were pressed in each case).
    const VowelCase cases[] = {
        {200.0f, 2500.0f, 0.3f, 0.5f},
        {200.0f, 2500.0f, 0.35f, 0.6f},
        {200.0f, 2500.0f, 0.4f, 0.7f},
        {200.0f, 3200.0f, 0.4f, 0.7f},
    };
    expectEachTapPressedIntoVowels(kTapKinds[0], cases, 250.0f);
}

TEST_F(TapPipeline, ATapShowingAStrikesSignsNeedNotStandFarOutOfTheWords) {
    // A soft tap struck into a low vowel stands only about 10 dB out of it,
    // which the vowel's own swing reaches too; its highs, its even noise and
    // its brief fall are a strike's, and it counts as standing out from less
    // (with the plain ramp, 9 or 10 of the 12 taps were pressed).
    const VowelCase cases[] = {
        {100.0f, 2500.0f, 0.26f, 0.4f}, {100.0f, 2500.0f, 0.34f, 0.5f},
        {100.0f, 3200.0f, 0.34f, 0.5f}, {100.0f, 4000.0f, 0.26f, 0.4f},
        {100.0f, 4000.0f, 0.34f, 0.5f},
    };
    expectEachTapPressedIntoVowels(kTapKinds[0], cases);
}

TEST_F(TapPipeline, ATapStruckIntoAVoiceKeepsItsShapeInTheGapsBetweenItsHarmonics) {
    // A bright click struck into a vowel: what the click's block added over
    // whole bands carries the vowel's own swing in the low and middle bands,
    // and that share of the vowel's shape made the click match its trained
    // shape poorly. What the block added in the gaps between the vowel's
    // harmonics is the click's own (matched over whole bands only, 9, 7 and
    // 8 of the 12 clicks were pressed).
    struct Case {
        float pitchHz;
        float topHz;
    };
    const Case cases[] = {
        {130.0f, 1200.0f},
        {190.0f, 1200.0f},
        {190.0f, 2500.0f},
    };
    const fs::path profile = trainProfile(kTapKinds[2], "clicks.bin");
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.pitchHz << " Hz up to " << c.topHz << " Hz");
        expectEachTapPressedInto(profile, kTapKinds[2], 0.2f,
                                 vowel(24000.0f, 0.2f, c.topHz, c.pitchHz));
    }
}

TEST_F(TapPipeline, ATapStruckAsAVowelBeginsIsMatchedWithoutWhatHoldsAfterIt) {
    // A vowel that begins in the very block a tap is struck in adds its own
    // rise to what that block added, in the low and middle bands where the
    // tap has next to nothing, and the tap matched its trained shape poorly.
    // The vowel holds after the tap has fallen; taken out where it holds
    // and the trained shape has no room for it, the tap's own shape is left
    // (matched whole, 7 and 10 of the 12 clicks below were pressed). That
    // reading is not trusted where the vowel brings more than the strike to
    // their block (a syllable's start carries small transients of its own)
    // unless the strike's edge energy leapt as only a struck body's does
    // (trusted by the share alone, none of the 12 strikes under a loud
    // vowel below was pressed), nor for a sound that holds as long as a
    // syllable, which has no part that fell to tell from the rest (without
    // these bounds, 11 and 9 of the 12 were pressed).
    struct Case {
        const char* what;
        float pitchHz;
        float vowelPeak;
        float tapGain;
        float decayMs;
        bool pressed;
    };
    const Case cases[] = {
        {"a click as a low vowel begins", 130.0f, 0.15f, 0.3f, 12.0f, true},
        {"a click as a higher vowel begins", 190.0f, 0.2f, 0.4f, 12.0f, true},
        {"a soft click under the vowel's start", 130.0f, 0.2f, 0.2f, 12.0f, false},
        {"a strike that leaps under a loud vowel's start", 130.0f, 0.6f, 0.6f, 12.0f, true},
        {"a ring that holds like a syllable", 130.0f, 0.2f, 0.3f, 40.0f, false},
    };
    const fs::path profile = trainProfile(kTapKinds[0], "taps.bin");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tavrel::testing::TapShape shape = kTapKinds[0];
        shape.decayMs = c.decayMs;
        std::vector<std::size_t> onsets;
        auto track = tapsAt(shape, c.tapGain, onsets);
        const auto voiced = vowel(250.0f, c.vowelPeak, 1200.0f, c.pitchHz);
        for (std::size_t on : onsets) {
            tavrel::testing::mixInto(track, voiced, on);
        }
        const auto pressed = presses(profile, track);
        if (c.pressed) {
            expectEachTapPressedOnce(onsets, pressed);
        } else {
            EXPECT_LE(pressed.size() * 12, onsets.size()) << pressed.size() << " presses";
        }
    }
}

TEST_F(TapPipeline, ABrightTapStruckIntoWordsIsMatchedAboveTheirFirstFormant) {
    // A bright click has next to nothing of its own below 1200 Hz, where a
    // voice's first formant lies. Struck into words (here a low vowel from
    // 300 ms before each click to 300 ms after it), its loudest block also
    // holds what the voice did meanwhile there: a swell of the formant's
    // harmonics that dies with the click, so nothing of it holds to be taken
    // out after the fall. Where the words already stood over the room, those
    // bands are left out of the click's shape (matched over every band, 0
    // and 4 of the 12 clicks 10 dB softer than trained were pressed). A
    // sound that added more there than the click is the voice's: what a
    // block added is never read from less than half of it (read from what
    // the click added alone, 5 of the 12 soft clicks under a louder swell
    // were pressed), and the formant's swell alone is no press.
    struct Case {
        const char* what;
        float swellPeak;
        float tapGain;
        bool pressed;
    };
    const Case cases[] = {
        {"a click as the formant swells", 0.05f, 0.316f, true},
        {"a click as the formant swells a little", 0.03f, 0.316f, true},
        {"a soft click under a louder swell", 0.1f, 0.2f, false},
        {"the formant's swell alone", 0.1f, 0.0f, false},
    };
    const fs::path profile = trainProfile(kTapKinds[2], "clicks.bin");
    const auto words = vowel(600.0f, 0.2f, 1200.0f, 130.0f);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto swell = vowel(20.0f, c.swellPeak, 800.0f, 260.0f);
        std::vector<std::size_t> onsets;
        auto track = tapsAt(kTapKinds[2], c.tapGain, onsets);
        for (std::size_t on : onsets) {
            tavrel::testing::mixInto(track, words, on - 3 * kRate / 10);
            tavrel::testing::mixInto(track, swell, on);
        }
        const auto pressed = presses(profile, track);
        if (c.pressed) {
            expectEachTapPressedOnce(onsets, pressed);
        } else {
            EXPECT_LE(pressed.size() * 12, onsets.size()) << pressed.size() << " presses";
        }
    }
}

TEST_F(TapPipeline, ProfileWrittenBeforeTheOnsetScoringStillPressesForItsTaps) {
    // Written by the driver before taps were scored as onsets: trained on
    // the default TapShape with seed 5, a tap every 300 ms, over room noise,
    // whose every block went into its spectrum and its energy.
    const fs::path old = fs::path(TAVREL_TEST_DATA_DIR) / "training_data_taps_2048.bin";
    ASSERT_EQ(fs::file_size(old), 4156u);
    std::vector<std::size_t> onsets;
    tavrel::testing::TapShape shape;
    shape.seed = 5;
    const auto track = tapsAt(shape, 1.0f, onsets);
    expectEachTapPressedOnce(onsets, presses(old, track));
    EXPECT_TRUE(presses(old, tavrel::testing::roomNoise(std::size_t{20} * kRate)).empty());
}

TEST_F(TapPipeline, RaisingTheSensitivityTurnsAQuieterTapIntoAPress) {
    const fs::path profile = trainProfile(kTapKinds[0], "taps.bin");
    std::vector<std::size_t> onsets;
    const auto quiet = tapsAt(kTapKinds[0], 0.1f, onsets);  // 20 dB below the trained taps
    std::size_t previous = 0;
    for (const float sensitivity : {0.0f, 0.35f, 0.7f, 0.85f, 1.0f}) {
        SCOPED_TRACE(sensitivity);
        const std::size_t n = presses(profile, quiet, sensitivity).size();
        EXPECT_GE(n, previous);
        previous = n;
        if (sensitivity <= 0.7f) {
            EXPECT_EQ(n, 0u);
        }
    }
    EXPECT_EQ(previous, onsets.size());
}

// The tap run through a one-pole low-pass (or what the low-pass leaves, a
// high-pass) at `cutoffHz`, peak as before: a tap struck softer (duller) or
// harder (brighter) than the trained ones.
std::vector<float> tiltedTap(const std::vector<float>& tap, float cutoffHz, bool brighter) {
    const float a = std::exp(-2.0f * 3.14159265f * cutoffHz / kRate);
    std::vector<float> out(tap.size());
    float low = 0.0f;
    float top = 0.0f;
    float peak = 0.0f;
    for (std::size_t i = 0; i < tap.size(); ++i) {
        low = (1.0f - a) * tap[i] + a * low;
        out[i] = brighter ? tap[i] - low : low;
        top = std::max(top, std::fabs(out[i]));
        peak = std::max(peak, std::fabs(tap[i]));
    }
    for (float& s : out) {
        s *= peak / top;
    }
    return out;
}

TEST_F(TapPipeline, ATapDullerOrBrighterThanTheTrainedOnesStillPresses) {
    // A hand or a stick never strikes twice alike: a softer hit is duller, a
    // harder one brighter, and the trained shape is their mean. In a quiet
    // room such taps are matched against the trained shape tilted either way
    // (the untilted shape alone missed a third to a half of these).
    struct Case {
        const char* what;
        float cutoffHz;
        bool brighter;
    };
    const Case cases[] = {
        {"duller", 1000.0f, false},
        {"brighter", 4000.0f, true},
    };
    const fs::path profile = trainProfile(kTapKinds[0], "taps.bin");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto track = tavrel::testing::roomNoise(std::size_t{24} * kRate);
        std::vector<std::size_t> onsets;
        tavrel::testing::TapShape each = kTapKinds[0];
        each.seed += 1000;
        const float gaps[] = {1.5f, 2.3f, 1.8f, 2.1f, 1.6f};
        std::size_t i = 0;
        for (float t = 1.0f; t < 23.0f; t += gaps[i++ % 5]) {
            onsets.push_back(static_cast<std::size_t>(t * kRate));
            tavrel::testing::mixInto(
                track, tiltedTap(tavrel::testing::tapBurst(each), c.cutoffHz, c.brighter),
                onsets.back());
            ++each.seed;
        }
        expectEachTapPressedOnce(onsets, presses(profile, track));
    }
}

// The room's noise of roomNoise (about -45 dBFS), and a soft thump's gain in it.
constexpr float kRoomRms = 0.0056f;
constexpr float kSoftThump = 0.1f;

// A hand on a box or a low drum: the slap of the hand (a short noisy burst)
// over the boom of the body, a low resonance that carries most of the power.
std::vector<float> thump(std::uint32_t seed) {
    std::vector<float> out = tavrel::testing::tapBurst(
        {.peak = 0.8f, .attackMs = 1.0f, .decayMs = 6.0f, .toneHz = 700.0f, .seed = seed});
    tavrel::testing::mixInto(out,
                             tavrel::testing::tapBurst({.peak = 0.8f,
                                                        .attackMs = 2.0f,
                                                        .decayMs = 20.0f,
                                                        .toneHz = 90.0f,
                                                        .seed = seed + 500}),
                             0, 16.0f);
    return scaledToPeak(std::move(out), 0.8f);
}

TEST_F(TapPipeline, AThumpLessFlatThanTrainedIsNotTakenForAVoice) {
    // Trained on soft thumps, whose quiet upper bins the room's noise fills,
    // a box struck hard in a quiet room is several times less flat than any
    // trained hit: its boom dominates a few low bins, as a voice's comb of
    // harmonics would. But it has no comb, and it is a tap (refused for its
    // flatness, some of these hard thumps were missed).
    struct Case {
        const char* what;
        float gain;
        float roomRms;
    };
    const Case cases[] = {
        {"as trained", kSoftThump, kRoomRms},
        {"harder, in a quiet room", 1.0f, kRoomRms / 10.0f},
    };
    auto training = tavrel::testing::roomNoise(std::size_t{30} * kRate);
    for (std::size_t at = kRate / 4, seed = 1; at + kRate / 2 < training.size();
         at += kRate / 2, ++seed) {
        tavrel::testing::mixInto(training, thump(static_cast<std::uint32_t>(seed)), at, kSoftThump);
    }
    const fs::path profile = trainProfile(training, "thump.bin");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto track = tavrel::testing::roomNoise(std::size_t{24} * kRate, c.roomRms);
        std::vector<std::size_t> onsets;
        std::uint32_t seed = 1000;
        for (std::size_t block = 100; block + 300 < track.size() / kBlock; block += 190) {
            onsets.push_back(block * kBlock);
            tavrel::testing::mixInto(track, thump(seed++), onsets.back(), c.gain);
        }
        const auto pressed = presses(profile, track);
        expectEachTapPressedOnce(onsets, pressed);
        // Thumps this clear of the room are every one of them taps.
        EXPECT_EQ(pressed.size(), onsets.size());
    }
}

// A stick's strike on a rim: a bright click of a millisecond or two over
// the duller ring of the shell.
std::vector<float> clickAndRing(std::uint32_t seed) {
    std::vector<float> tap = tavrel::testing::tapBurst(
        {.peak = 0.8f, .attackMs = 0.3f, .decayMs = 1.0f, .toneHz = 6000.0f, .seed = seed});
    tavrel::testing::mixInto(tap,
                             tavrel::testing::tapBurst({.peak = 0.4f,
                                                        .attackMs = 2.0f,
                                                        .decayMs = 10.0f,
                                                        .toneHz = 1500.0f,
                                                        .seed = seed + 500}),
                             0);
    return tap;
}

TEST_F(TapPipeline, AStrikeSplitOverTwoBlocksMatchesOverBoth) {
    // Trained with every click at the start of a block, so the trained shape
    // is click and ring together. Heard with the click in the last samples
    // of a block, one block holds the click and the next the ring, and
    // neither alone has the trained shape; the two together do (a third of
    // these taps or more were missed on the loudest block's shape alone).
    const std::size_t leads[] = {48, 96, 144};
    auto training = tavrel::testing::roomNoise(std::size_t{30} * kRate);
    for (std::size_t at = kRate / 4, seed = 1; at + kRate / 2 < training.size();
         at += kRate / 2, ++seed) {
        tavrel::testing::mixInto(training, clickAndRing(static_cast<std::uint32_t>(seed)), at);
    }
    const fs::path profile = trainProfile(training, "click.bin");
    for (const std::size_t lead : leads) {
        SCOPED_TRACE(lead);
        auto track = tavrel::testing::roomNoise(std::size_t{24} * kRate);
        std::vector<std::size_t> onsets;
        std::uint32_t seed = 1000;
        for (std::size_t block = 100; block + 300 < track.size() / kBlock; block += 190) {
            onsets.push_back(block * kBlock - lead);
            tavrel::testing::mixInto(track, clickAndRing(seed++), onsets.back());
        }
        expectEachTapPressedOnce(onsets, presses(profile, track));
    }
}

TEST_F(TapPipeline, AStrikeSplitOverTwoBlocksMatchesOverBothWhileSomeoneTalks) {
    // The same split strikes struck while a vowel is held: the voice is
    // heard before the tap and in it, and the two blocks still belong to
    // the tap (on the trained shape alone, the loudest block missed most of
    // these taps).
    struct Case {
        std::size_t lead;
        float vowelPeak;
    };
    const Case cases[] = {{96, 0.1f}, {144, 0.1f}, {96, 0.2f}, {144, 0.2f}};
    auto training = tavrel::testing::roomNoise(std::size_t{30} * kRate);
    for (std::size_t at = kRate / 4, seed = 1; at + kRate / 2 < training.size();
         at += kRate / 2, ++seed) {
        tavrel::testing::mixInto(training, clickAndRing(static_cast<std::uint32_t>(seed)), at);
    }
    const fs::path profile = trainProfile(training, "click.bin");
    const float pitchHz = static_cast<float>(kRate) / static_cast<float>(kBlock);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.lead << " " << c.vowelPeak);
        auto track = tavrel::testing::roomNoise(std::size_t{24} * kRate);
        tavrel::testing::mixInto(track, vowel(24000.0f, c.vowelPeak, 2500.0f, pitchHz), 0);
        std::vector<std::size_t> onsets;
        std::uint32_t seed = 1000;
        for (std::size_t block = 100; block + 300 < track.size() / kBlock; block += 190) {
            onsets.push_back(block * kBlock - c.lead);
            tavrel::testing::mixInto(track, clickAndRing(seed++), onsets.back());
        }
        expectEachTapPressedOnce(onsets, presses(profile, track));
    }
}

TEST_F(TapPipeline, AStrikeSplitOverTwoBlocksMatchesOverBothAsTheWordsBreakOff) {
    // The same split strikes, each struck as a word breaks off: the voice is
    // heard before the onset, which keeps the two-block match out of a
    // voice's own sounds. A strike that stands far out of the words, falls as
    // fast as a tap and brings no voicing of its own is not the voice's, and
    // is matched over both its blocks all the same (without that, most of
    // these taps were missed).
    struct Case {
        std::size_t lead;
        float vowelPeak;
    };
    const Case cases[] = {{48, 0.1f}, {96, 0.05f}, {96, 0.1f}};
    auto training = tavrel::testing::roomNoise(std::size_t{30} * kRate);
    for (std::size_t at = kRate / 4, seed = 1; at + kRate / 2 < training.size();
         at += kRate / 2, ++seed) {
        tavrel::testing::mixInto(training, clickAndRing(static_cast<std::uint32_t>(seed)), at);
    }
    const fs::path profile = trainProfile(training, "click.bin");
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.lead << " " << c.vowelPeak);
        const auto voiced = vowel(300.0f, c.vowelPeak);
        auto track = tavrel::testing::roomNoise(std::size_t{24} * kRate);
        std::vector<std::size_t> onsets;
        std::uint32_t seed = 1000;
        for (std::size_t block = 100; block + 300 < track.size() / kBlock; block += 190) {
            onsets.push_back(block * kBlock - c.lead);
            tavrel::testing::mixInto(track, voiced, onsets.back() - voiced.size());
            tavrel::testing::mixInto(track, clickAndRing(seed++), onsets.back());
        }
        expectEachTapPressedOnce(onsets, presses(profile, track));
    }
}

TEST_F(TapPipeline, ATapWhoseTouchEndsTheBlockBeforeStandsOutFromBeforeTheTouch) {
    // A stick or a finger often touches a moment before it strikes: a short
    // burst of noise in the last milliseconds of one block, too little for
    // an onset, then the strike in the next. The tap stands out of the room
    // as far as the strike rises above what was heard before the touch;
    // measured from the touch's block it looked half as prominent as it is,
    // in a loud room, and half of these taps or more were missed. The last
    // two touches stand only 10 to 12 dB above the room, so their edge
    // energy can leap no further than that, and they still count (nine in
    // ten of those taps were missed while only a 14 dB leap did).
    struct Case {
        float touchRms;
        std::size_t touchSamples;
        float tapGain;
    };
    const Case cases[] = {
        {0.24f, 36, 0.316f},  {0.30f, 24, 0.316f},  {0.30f, 36, 0.4f},
        {0.12f, 120, 0.316f}, {0.10f, 144, 0.316f},
    };
    const fs::path profile = trainProfile(kTapKinds[0], "taps.bin");
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.touchRms << " " << c.touchSamples);
        // About -30 dBFS: a loud room, so the strike rises some 20 dB.
        auto track = tavrel::testing::roomNoise(std::size_t{24} * kRate, 0.03f);
        std::vector<std::size_t> onsets;
        tavrel::testing::TapShape each = kTapKinds[0];
        each.seed += 1000;
        for (std::size_t block = 100; block + 300 < track.size() / kBlock; block += 190) {
            const std::size_t strike = block * kBlock;
            onsets.push_back(strike - c.touchSamples);
            tavrel::testing::mixInto(
                track, tavrel::testing::roomNoise(c.touchSamples, c.touchRms, each.seed + 50),
                onsets.back());
            tavrel::testing::mixInto(track, tavrel::testing::tapBurst(each), strike, c.tapGain);
            ++each.seed;
        }
        expectEachTapPressedOnce(onsets, presses(profile, track));
    }
}

TEST_F(FFTNoiseDetectorTest, ASoundMustFallWithinAHundredMillisecondsOfItsOnset) {
    // Bursts of steady level that stop dead, starting on a block boundary:
    // one counts as a tap only if its fall is heard by the end of the tenth
    // block from its onset (100 ms of audio), so nine blocks of sound pass
    // and ten do not, however fast the blocks arrive.
    tavrel::testing::TapShape shape = steadyBurst();
    auto trainer = createFFTDetector(kRate, kFft);
    trainOnTaps(*trainer, 10, shape);
    const fs::path profile = profileOf(*trainer, "bursts.bin");
    for (unsigned blocks = 2; blocks <= 12; ++blocks) {
        SCOPED_TRACE(blocks);
        auto track = tavrel::testing::roomNoise(kRate);
        shape.lengthMs = 10.0f * static_cast<float>(blocks);
        ++shape.seed;
        tavrel::testing::mixInto(track, tavrel::testing::tapBurst(shape), kRate / 2);
        EXPECT_EQ(tapsDetected(profile, track), blocks <= 9 ? 1 : 0);
    }
}

TEST_F(FFTNoiseDetectorTest, ALateFallThatLeavesTheSoundStandingIsNotATap) {
    // The same steady bursts, but each falls by only 8 dB when it ends and
    // goes on sounding at that level for 200 ms, as a syllable fades into
    // the next: a fall heard later than 80 ms after the onset then counts
    // for less and less until 100 ms, whereas a burst that stops dead (the
    // test above) counts until its deadline.
    tavrel::testing::TapShape shape = steadyBurst();
    auto trainer = createFFTDetector(kRate, kFft);
    trainOnTaps(*trainer, 10, shape);
    const fs::path profile = profileOf(*trainer, "bursts.bin");
    for (unsigned blocks = 3; blocks <= 9; ++blocks) {
        SCOPED_TRACE(blocks);
        auto track = tavrel::testing::roomNoise(kRate);
        shape.lengthMs = 10.0f * static_cast<float>(blocks) + 200.0f;
        ++shape.seed;
        std::vector<float> burst = tavrel::testing::tapBurst(shape);
        for (std::size_t i = static_cast<std::size_t>(blocks) * kBlock; i < burst.size(); ++i) {
            burst[i] *= 0.4f;  // 8 dB down
        }
        tavrel::testing::mixInto(track, burst, kRate / 2);
        EXPECT_EQ(tapsDetected(profile, track), blocks <= 7 ? 1 : 0);
    }
}

TEST_F(FFTNoiseDetectorTest, AStruckBodyRingingDownMayFallLateButAHeldSoundMayNot) {
    // A body that rings: a strike's noise that dies within 15 ms over a
    // ring that falls evenly, 0.25 dB a block, so that its level is 3.5 dB
    // down 30 ms after its loudest block and the 6 dB of its fall are heard
    // only about 120 ms after its onset. A syllable of the same spectrum:
    // the same strike, but what follows it holds its level and stops dead
    // after 120 ms. Trained on the strikes alone, the ringing body presses
    // and the held sound does not.
    const auto sound = [](const std::function<double(double)>& level, std::uint32_t seed) {
        tavrel::testing::Lcg noise(seed);
        std::vector<float> out(static_cast<std::size_t>(0.25 * kRate));
        for (std::size_t i = 0; i < out.size(); ++i) {
            const double t = static_cast<double>(i) / kRate;
            out[i] = static_cast<float>(noise.next() * std::min(1.0, t / 0.002) * level(t));
        }
        return scaledToPeak(std::move(out), 0.5f);
    };
    const auto strike = [](double t) { return 0.8 * std::exp(-t / 0.015); };
    struct Case {
        const char* name;
        std::function<double(double)> level;
        bool tap;
    };
    const Case cases[] = {
        {"rings down", [&](double t) { return strike(t) + std::exp(-t / 0.35); }, true},
        {"holds", [&](double t) { return strike(t) + (t < 0.12 ? 1.0 : 0.0); }, false},
    };
    const fs::path profile =
        profileOfSounds([&](unsigned i) { return sound(strike, 20 + i); }, "strikes.bin");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tapsDetectedInTheRoom(profile, sound(c.level, 1)), c.tap ? 1 : 0);
    }
}

TEST_F(FFTNoiseDetectorTest, ASoundOfUnevenPowerThatHoldsAndStopsDeadDidNotRing) {
    // Steady sounds of a few partials, as uneven as a voice's power, with a
    // sharp attack, each starting on a block boundary and stopping dead, so
    // each has settled when it falls. Trained as the tap at 30 ms, one that
    // held 60 ms is still one (it falls 70 ms after its onset), but one
    // that held 70 ms and then stopped did not ring as a struck body does,
    // though an even noise burst of that length still counts (the deadline
    // test above).
    constexpr double kPi = 3.14159265358979323846;
    auto partials = [&](float ms) {
        const auto n = static_cast<std::size_t>(ms * kRate / 1000.0f);
        std::vector<float> out(n, 0.0f);
        for (std::size_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(i) / kRate;
            for (const double hz : {610.0, 1330.0, 2170.0}) {
                out[i] += static_cast<float>(0.2 * std::sin(2.0 * kPi * hz * t) *
                                             std::min(1.0, t / 0.0005));
            }
        }
        return out;
    };
    struct Case {
        float ms;
        bool tap;
    };
    const Case cases[] = {{60.0f, true}, {70.0f, false}};
    const fs::path profile =
        profileOfSounds([&](unsigned) { return partials(30.0f); }, "partials.bin");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ms);
        EXPECT_EQ(tapsDetectedInTheRoom(profile, partials(c.ms)), c.tap ? 1 : 0);
    }
}

TEST_F(FFTNoiseDetectorTest, ASoundThatSwellsAfterItsRiseIsNotATapHoweverSmallItsSteps) {
    // Steady bursts that stop dead after 70 ms, whose level grows by the
    // same step from each block to the next for their first six blocks. A
    // tap has its loudest block within a block of its onset and may grow
    // by 3 dB after that in all: a syllable that swells by 1.5 dB a block
    // grows by little at each step, but by 6 dB after its rise.
    struct Case {
        float stepDb;
        bool tap;
    };
    const Case cases[] = {{0.0f, true}, {1.5f, false}, {4.0f, false}};
    constexpr std::size_t kSwellSteps = 5;
    tavrel::testing::TapShape shape = steadyBurst();
    auto trainer = createFFTDetector(kRate, kFft);
    trainOnTaps(*trainer, 10, shape);
    const fs::path profile = profileOf(*trainer, "bursts.bin");
    shape.lengthMs = 70.0f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stepDb);
        ++shape.seed;
        std::vector<float> burst = tavrel::testing::tapBurst(shape);
        for (std::size_t i = 0; i < burst.size(); ++i) {
            // Its loudest blocks at the trained level.
            const float steps = static_cast<float>(std::min(i / kBlock, kSwellSteps)) -
                                static_cast<float>(kSwellSteps);
            burst[i] *= std::pow(10.0f, c.stepDb * steps / 20.0f);
        }
        EXPECT_EQ(tapsDetectedInTheRoom(profile, burst), c.tap ? 1 : 0);
    }
}

TEST_F(FFTNoiseDetectorTest, EmptyBlockAbandonsTheSoundInProgress) {
    auto d = createFFTDetector(kRate, kFft);
    ASSERT_TRUE(d->loadTrainingData(kGolden));
    auto track = tavrel::testing::roomNoise(kRate);
    tavrel::testing::TapShape shape;
    shape.toneHz = 1000.0f;
    tavrel::testing::mixInto(track, tavrel::testing::tapBurst(shape), kRate / 2);
    float withGap = 0.0f;
    float without = 0.0f;
    for (std::size_t p = 0; p + kBlock <= track.size(); p += kBlock) {
        without = std::max(
            without,
            detect(*d, std::vector<float>(track.begin() + static_cast<std::ptrdiff_t>(p),
                                          track.begin() + static_cast<std::ptrdiff_t>(p + kBlock)))
                .confidence);
    }
    auto gapped = createFFTDetector(kRate, kFft);
    ASSERT_TRUE(gapped->loadTrainingData(kGolden));
    for (std::size_t p = 0; p + kBlock <= track.size(); p += kBlock) {
        if (p == kRate / 2 + kBlock) {
            const DetectionResult r = gapped->detect(nullptr, 0);
            EXPECT_EQ(r.confidence, 0.0f);
            EXPECT_EQ(r.energy, 0.0f);
            EXPECT_EQ(r.flatness, 0.0f);
            EXPECT_EQ(r.spectralSimilarity, 0.0f);
            EXPECT_FALSE(r.detected);
        }
        withGap = std::max(withGap, gapped->detect(track.data() + p, kBlock).confidence);
    }
    EXPECT_GT(without, 0.0f);
    EXPECT_EQ(withGap, 0.0f);
}

// ---- profile file ----

TEST_F(FFTNoiseDetectorTest, SaveAndLoadRoundTrip) {
    auto d = createFFTDetector(kRate, kFft);
    train(*d, 0, 12);
    const fs::path p = file("training_data.bin");
    logs_.clear();
    ASSERT_TRUE(d->saveTrainingData(p));
    EXPECT_THAT(logs_.allTexts(), ElementsAre("Saved training data to: " + p.string()));
    EXPECT_EQ(fs::file_size(p), 4156u);

    auto loaded = createFFTDetector(kRate, kFft);
    loaded->setSensitivity(0.2f);
    logs_.clear();
    ASSERT_TRUE(loaded->loadTrainingData(p));
    const NoiseProfile& a = d->getNoiseProfile();
    const NoiseProfile& b = loaded->getNoiseProfile();
    ASSERT_EQ(b.spectrum.size(), kBins);
    EXPECT_EQ(a.spectrum, b.spectrum);
    EXPECT_EQ(a.energyThreshold, b.energyThreshold);
    EXPECT_EQ(b.correlationThreshold, 0.49f);  // the file's value, not the sensitivity's
    EXPECT_EQ(loaded->getSensitivity(), 0.2f);
    EXPECT_EQ(b.sampleRate, kRate);
    EXPECT_EQ(b.trainedAt, std::chrono::time_point_cast<std::chrono::seconds>(a.trainedAt));
    EXPECT_TRUE(loaded->hasTrainingData());
    EXPECT_THAT(
        logs_.allTexts(),
        ElementsAre("Loaded training data from: " + p.string(), "  Sample rate: 48000 Hz",
                    "  Profile size: 1025 bins", "  Energy threshold: " + text(a.energyThreshold),
                    "  Correlation threshold: 0.49"));

    // Saving the loaded profile reproduces the file byte for byte, flatness
    // threshold included.
    const fs::path again = file("again.bin");
    ASSERT_TRUE(loaded->saveTrainingData(again));
    EXPECT_EQ(readBytes(again), readBytes(p));

    loaded->setSensitivity(0.2f);
    EXPECT_FLOAT_EQ(loaded->getNoiseProfile().correlationThreshold, 0.3f + 0.8f * 0.5f);
}

TEST_F(FFTNoiseDetectorTest, GoldenProfileFile) {
    const std::vector<unsigned char> golden = readBytes(kGolden);
    ASSERT_EQ(golden.size(), 4156u);
    EXPECT_EQ(std::string(golden.begin(), golden.begin() + 4), "TVRL");
    EXPECT_EQ(u32At(golden, 4), 1u);
    EXPECT_EQ(u32At(golden, 8), 48000u);
    EXPECT_EQ(u32At(golden, 12), 2048u);
    EXPECT_EQ(u32At(golden, 16), 1025u);
    EXPECT_EQ(u32At(golden, 20), 0x3E856FB4u);  // energy threshold
    EXPECT_EQ(f32At(golden, 24), 0.4f + (1.0f - 0.7f) * 0.3f);
    EXPECT_EQ(u32At(golden, 28), 0x3E9F395Fu);  // flatness threshold
    EXPECT_EQ(i64At(golden, 32), 1797331187);
    for (std::size_t i = 40; i < 56; ++i) {
        EXPECT_EQ(golden[i], 0) << i;
    }
    double l2 = 0.0;
    for (std::size_t i = 0; i < 1025; ++i) {
        const double v = f32At(golden, 56 + 4 * i);
        l2 += v * v;
    }
    EXPECT_NEAR(l2, 1.0, 1e-5);

    auto d = createFFTDetector(kRate, kFft);
    ASSERT_TRUE(d->loadTrainingData(kGolden));
    const NoiseProfile& p = d->getNoiseProfile();
    ASSERT_EQ(p.spectrum.size(), 1025u);
    for (std::size_t i = 0; i < 1025; ++i) {
        ASSERT_EQ(p.spectrum[i], f32At(golden, 56 + 4 * i)) << i;
    }
    EXPECT_EQ(p.energyThreshold, f32At(golden, 20));
    EXPECT_EQ(p.correlationThreshold, f32At(golden, 24));
    EXPECT_EQ(p.sampleRate, 48000u);
    EXPECT_EQ(p.trainedAt.time_since_epoch(), std::chrono::seconds(1797331187));

    const fs::path out = file("rewritten.bin");
    ASSERT_TRUE(d->saveTrainingData(out));
    EXPECT_EQ(readBytes(out), golden);
}

TEST_F(FFTNoiseDetectorTest, CorruptFilesAreRejectedAndChangeNothing) {
    const std::vector<unsigned char> golden = readBytes(kGolden);
    ASSERT_EQ(golden.size(), 4156u);
    auto truncated = [&](std::size_t n) {
        return std::vector<unsigned char>(golden.begin(),
                                          golden.begin() + static_cast<std::ptrdiff_t>(n));
    };
    auto withU32 = [&](std::size_t off, std::uint32_t v) {
        auto b = golden;
        putU32(b, off, v);
        return b;
    };
    auto withF32 = [&](std::size_t off, float v) {
        auto b = golden;
        putF32(b, off, v);
        return b;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::string notFinite = "Invalid training data values (not finite) in: ";
    auto badMagic = golden;
    badMagic[3] = 'X';
    const std::string readFailure = "Failed to read training data from: ";

    const struct {
        const char* name;
        std::vector<unsigned char> bytes;
        std::string error;  // without the path
        bool withPath;
    } cases[] = {
        {"empty file", {}, "Invalid training data file format (bad magic)", false},
        {"three bytes", truncated(3), "Invalid training data file format (bad magic)", false},
        {"wrong magic", badMagic, "Invalid training data file format (bad magic)", false},
        {"magic only", truncated(4), "Unsupported training data version: 0", false},
        {"version 2", withU32(4, 2), "Unsupported training data version: 2", false},
        {"version 0", withU32(4, 0), "Unsupported training data version: 0", false},
        {"ends before the bin count", truncated(12), "Invalid profile size: 0", false},
        {"bin count 0", withU32(16, 0), "Invalid profile size: 0", false},
        {"bin count 100001", withU32(16, 100001), "Invalid profile size: 100001", false},
        {"bin count max", withU32(16, 0xFFFFFFFFu), "Invalid profile size: 4294967295", false},
        {"ends inside the header", truncated(20), readFailure, true},
        {"header short by one byte", truncated(55), readFailure, true},
        {"header only", truncated(56), readFailure, true},
        {"spectrum short by one byte", truncated(4155), readFailure, true},
        {"bin count larger than the file", withU32(16, 1026), readFailure, true},
        {"energy threshold NaN", withF32(20, nan), notFinite, true},
        {"correlation threshold infinite", withF32(24, inf), notFinite, true},
        {"flatness threshold minus infinity", withF32(28, -inf), notFinite, true},
        {"a spectrum value NaN", withF32(56 + 4 * 100, nan), notFinite, true},
        {"the last spectrum value infinite", withF32(56 + 4 * 1024, inf), notFinite, true},
    };

    const fs::path bad = file("bad.bin");
    auto good = createFFTDetector(kRate, kFft);
    ASSERT_TRUE(good->loadTrainingData(kGolden));
    const NoiseProfile before = good->getNoiseProfile();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeBytes(bad, c.bytes);
        const std::string expected = c.withPath ? c.error + bad.string() : c.error;

        auto untrained = createFFTDetector(kRate, kFft);
        logs_.clear();
        EXPECT_FALSE(untrained->loadTrainingData(bad));
        EXPECT_THAT(logs_.lines(), ::testing::SizeIs(1));
        EXPECT_TRUE(logs_.contains(LogLevel::Error, expected));
        EXPECT_FALSE(untrained->hasTrainingData());
        EXPECT_TRUE(untrained->getNoiseProfile().spectrum.empty());

        EXPECT_FALSE(good->loadTrainingData(bad));
        EXPECT_TRUE(good->hasTrainingData());
        const NoiseProfile& now = good->getNoiseProfile();
        EXPECT_EQ(now.spectrum, before.spectrum);
        EXPECT_EQ(now.energyThreshold, before.energyThreshold);
        EXPECT_EQ(now.correlationThreshold, before.correlationThreshold);
        EXPECT_EQ(now.sampleRate, before.sampleRate);
        EXPECT_EQ(now.trainedAt, before.trainedAt);
    }
    // The flatness threshold is not visible except through a save.
    const fs::path out = file("after.bin");
    ASSERT_TRUE(good->saveTrainingData(out));
    EXPECT_EQ(readBytes(out), golden);
}

TEST_F(FFTNoiseDetectorTest, UnusualButValidFilesLoad) {
    auto d = createFFTDetector(kRate, kFft);
    const fs::path p = file("unusual.bin");

    // The largest profile, sample rate and FFT size taken as they are.
    std::vector<float> big(100000, 0.001f);
    big[7] = 0.5f;
    writeBytes(p, profileBytes(big, 0.2f, 0.6f, 0.1f, 12, 44100, 123));
    ASSERT_TRUE(d->loadTrainingData(p));
    EXPECT_EQ(d->getNoiseProfile().spectrum, big);
    EXPECT_EQ(d->getNoiseProfile().sampleRate, 44100u);
    EXPECT_EQ(d->getNoiseProfile().trainedAt.time_since_epoch(), std::chrono::seconds(12));
    EXPECT_TRUE(logs_.contains(LogLevel::Info, "  Profile size: 100000 bins"));
    EXPECT_TRUE(logs_.contains(LogLevel::Info, "  Sample rate: 44100 Hz"));

    // Extra bytes after the spectrum are ignored.
    auto extra = readBytes(kGolden);
    extra.insert(extra.end(), {1, 2, 3, 4, 5});
    writeBytes(p, extra);
    ASSERT_TRUE(d->loadTrainingData(p));
    EXPECT_EQ(d->getNoiseProfile().spectrum.size(), 1025u);

    // Time stamps the clock cannot hold load as the epoch rather than wrapping.
    const struct {
        std::int64_t seconds;
        std::chrono::system_clock::duration expected;
    } stamps[] = {
        {-1, std::chrono::seconds(-1)},
        {std::numeric_limits<std::int64_t>::max(), {}},
        {std::numeric_limits<std::int64_t>::min(), {}},
        {std::int64_t{1} << 40, {}},
    };
    for (const auto& s : stamps) {
        SCOPED_TRACE(s.seconds);
        writeBytes(p, profileBytes({0.1f, 0.2f}, 0.2f, 0.6f, 0.1f, s.seconds));
        ASSERT_TRUE(d->loadTrainingData(p));
        EXPECT_EQ(d->getNoiseProfile().trainedAt.time_since_epoch(), s.expected);
    }
}

TEST_F(FFTNoiseDetectorTest, ProfileOfAnotherFftSizeIsComparedOnItsCommonBins) {
    auto small = createFFTDetector(kRate, 1024);
    train(*small, 0, 6);
    const fs::path p = file("small.bin");
    ASSERT_TRUE(small->saveTrainingData(p));
    EXPECT_EQ(fs::file_size(p), 56u + 4u * 513u);

    auto d = createFFTDetector(kRate, kFft);
    ASSERT_TRUE(d->loadTrainingData(p));
    EXPECT_EQ(d->getNoiseProfile().spectrum.size(), 513u);
    for (unsigned s = 0; s < 5; ++s) {
        const DetectionResult r = detect(*d, tapBlock(s));
        EXPECT_GE(r.confidence, 0.0f);
        EXPECT_LE(r.confidence, 1.0f);
        EXPECT_GE(r.spectralSimilarity, 0.0f);
        EXPECT_LE(r.spectralSimilarity, 1.0f);
    }
}

TEST_F(FFTNoiseDetectorTest, SensitivityChangeDuringASaveIsSerialised) {
    // A recompute on one thread may change the sensitivity while another
    // thread saves the same detector's profile.
    auto d = createFFTDetector(kRate, kFft);
    ASSERT_TRUE(d->loadTrainingData(kGolden));
    const fs::path p = file("concurrent.bin");
    std::thread changer([&] {
        for (int i = 0; i < 2000; ++i) {
            d->setSensitivity(i % 2 == 0 ? 0.0f : 1.0f);
        }
    });
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(d->saveTrainingData(p));
        const float saved = f32At(readBytes(p), 24);
        EXPECT_TRUE(saved == 0.8f || saved == 0.3f || saved == f32At(readBytes(kGolden), 24))
            << saved;
    }
    changer.join();
}

TEST_F(FFTNoiseDetectorTest, SaveFailures) {
    const fs::path p = file("training_data.bin");
    auto untrained = createFFTDetector(kRate, kFft);
    EXPECT_FALSE(untrained->saveTrainingData(p));
    EXPECT_THAT(logs_.texts(LogLevel::Error), ElementsAre("No training data to save"));
    EXPECT_FALSE(fs::exists(p));

    auto d = createFFTDetector(kRate, kFft);
    ASSERT_TRUE(d->loadTrainingData(kGolden));
    logs_.clear();
    const fs::path noDir = file("missing") / "training_data.bin";
    EXPECT_FALSE(d->saveTrainingData(noDir));
    EXPECT_THAT(logs_.texts(LogLevel::Error),
                ElementsAre("Failed to open file for writing: " + noDir.string()));

    auto unreadable = createFFTDetector(kRate, kFft);
    logs_.clear();
    EXPECT_FALSE(unreadable->loadTrainingData(noDir));
    EXPECT_THAT(logs_.texts(LogLevel::Error),
                ElementsAre("Failed to open file for reading: " + noDir.string()));
}

TEST_F(FFTNoiseDetectorTest, SaveFailsWhenTheDataCannotReachTheDisk) {
    // /dev/full accepts the open and the buffered writes; a file this small
    // (56 + 4 * 64 bytes) stays in the stream's buffer until the close,
    // where the write fails. Only a save that checks the close reports it.
    const fs::path full = "/dev/full";
    if (!fs::exists(full)) {
        GTEST_SKIP() << "no /dev/full";
    }
    std::vector<float> spectrum(64, 0.125f);
    const fs::path small = file("small.bin");
    writeBytes(small, profileBytes(spectrum, 0.02f));
    ASSERT_LT(fs::file_size(small), 1024u);
    auto d = createFFTDetector(kRate, kFft);
    ASSERT_TRUE(d->loadTrainingData(small));
    logs_.clear();
    EXPECT_FALSE(d->saveTrainingData(full));
    EXPECT_THAT(logs_.texts(LogLevel::Error),
                ElementsAre("Failed to write training data to: /dev/full"));
    EXPECT_FALSE(logs_.contains(LogLevel::Info, "Saved training data to: /dev/full"));
}

TEST_F(FFTNoiseDetectorTest, ProfileTooLargeForTheFileIsNotSaved) {
    // 262144 points give 131073 bins, more than a profile file may hold: the
    // loader would refuse the file, so the save must not claim success.
    auto d = createFFTDetector(kRate, 262144);
    trainOnTaps(*d, 5);
    ASSERT_TRUE(d->finishTraining());
    const fs::path p = file("huge.bin");
    logs_.clear();
    EXPECT_FALSE(d->saveTrainingData(p));
    EXPECT_THAT(logs_.texts(LogLevel::Error), ElementsAre("Invalid profile size: 131073"));
    EXPECT_FALSE(fs::exists(p));
}

}  // namespace
