#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/path_text.h"
#include "detection/fft_noise_detector.h"
#include "detection/kiss_fft_analyzer.h"
#include "tests/support/log_capture.h"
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

// Alternating runs of +a and -a: a mean square of exactly a * a when that is
// representable, and a spectrum that only scales with a.
std::vector<float> squareBlock(float amplitude) {
    std::vector<float> out(kBlock);
    for (std::size_t i = 0; i < kBlock; ++i) {
        out[i] = (i / 8) % 2 == 0 ? amplitude : -amplitude;
    }
    return out;
}

std::vector<float> noiseBlock(unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> out(kBlock);
    for (float& s : out) {
        s = dist(gen);
    }
    return out;
}

const std::vector<float> kSilence(kBlock, 0.0f);

DetectionResult detect(INoiseDetector& d, const std::vector<float>& block) {
    return d.detect(block.data(), block.size());
}

void train(INoiseDetector& d, unsigned firstSeed, unsigned count) {
    d.startTraining();
    for (unsigned s = firstSeed; s < firstSeed + count; ++s) {
        const std::vector<float> b = tapBlock(s);
        d.addTrainingSample(b.data(), b.size());
    }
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

    // A detector whose profile is exactly this block's magnitude spectrum and
    // whose energy reference is the given value: the block then scores a
    // similarity of 1 and an energy ratio of energy / energyThreshold.
    std::unique_ptr<INoiseDetector> detectorMatching(const std::vector<float>& block,
                                                     float energyThreshold) {
        auto analyzer = createKissFFTAnalyzer(kRate, kFft);
        const auto spectrum = analyzer->analyze(block.data(), block.size()).magnitudes;
        const fs::path p = file("matching.bin");
        writeBytes(p, profileBytes(spectrum, energyThreshold));
        auto d = createFFTDetector(kRate, kFft);
        EXPECT_TRUE(d->loadTrainingData(p));
        return d;
    }
};

// ---- construction and settings ----

TEST_F(FFTNoiseDetectorTest, CreationLogsAfterTheAnalyzerAndPassesItsErrorsOn) {
    auto d = createFFTDetector(kRate, kFft);
    EXPECT_THAT(logs_.texts(LogLevel::Debug),
                ElementsAre("Created KissFFT spectral analyzer: 2048 point FFT at 48000 Hz",
                            "Frequency resolution: 23.4375 Hz/bin, 1025 bins",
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

TEST_F(FFTNoiseDetectorTest, FourBlocksAreNotEnoughAndANewTrainingStartsOver) {
    auto d = createFFTDetector(kRate, kFft);
    d->startTraining();
    for (unsigned s = 0; s < 4; ++s) {
        const auto b = tapBlock(s);
        d->addTrainingSample(b.data(), b.size());
    }
    EXPECT_FALSE(d->finishTraining());
    EXPECT_THAT(logs_.texts(LogLevel::Error), ElementsAre("Not enough training samples: 4 < 5"));
    EXPECT_FALSE(d->isTraining());
    EXPECT_FALSE(d->hasTrainingData());

    // A new training empties what was kept: four more blocks are still too few.
    d->startTraining();
    for (unsigned s = 10; s < 14; ++s) {
        const auto b = tapBlock(s);
        d->addTrainingSample(b.data(), b.size());
    }
    EXPECT_FALSE(d->finishTraining());
    train(*d, 20, 5);
    EXPECT_TRUE(d->hasTrainingData());
}

TEST_F(FFTNoiseDetectorTest, FiveBlocksBuildTheProfileFromTheFormulas) {
    auto d = createFFTDetector(kRate, kFft);
    auto reference = createKissFFTAnalyzer(kRate, kFft);

    std::vector<std::vector<float>> spectra;
    std::vector<float> energies, flatness;
    d->startTraining();
    for (unsigned s = 0; s < 5; ++s) {
        const auto b = tapBlock(s, 0.5f + 0.25f * static_cast<float>(s));
        const auto r = reference->analyze(b.data(), b.size());
        spectra.push_back(r.magnitudes);
        energies.push_back(r.energy);
        flatness.push_back(r.flatness);
        d->addTrainingSample(b.data(), b.size());
    }
    logs_.clear();
    const auto before = std::chrono::system_clock::now();
    ASSERT_TRUE(d->finishTraining());
    const auto after = std::chrono::system_clock::now();

    // Expected values, in the same single-precision steps.
    std::vector<float> mean(kBins, 0.0f);
    for (const auto& s : spectra) {
        for (std::size_t i = 0; i < kBins; ++i) {
            mean[i] += s[i];
        }
    }
    float sumSq = 0.0f;
    for (float& v : mean) {
        v /= 5.0f;
        sumSq += v * v;
    }
    const float norm = std::sqrt(sumSq);
    float eSum = 0.0f, fSum = 0.0f, eMin = energies[0];
    for (std::size_t i = 0; i < 5; ++i) {
        eSum += energies[i];
        fSum += flatness[i];
        eMin = std::min(eMin, energies[i]);
    }
    const float eMean = eSum / 5.0f;
    float dev = 0.0f;
    for (float e : energies) {
        dev += (e - eMean) * (e - eMean);
    }
    const float eSd = std::sqrt(dev / 5.0f);

    const NoiseProfile& p = d->getNoiseProfile();
    ASSERT_EQ(p.spectrum.size(), kBins);
    double l2 = 0.0;
    for (std::size_t i = 0; i < kBins; ++i) {
        ASSERT_FLOAT_EQ(p.spectrum[i], mean[i] / norm) << i;
        l2 += static_cast<double>(p.spectrum[i]) * p.spectrum[i];
    }
    EXPECT_NEAR(l2, 1.0, 1e-5);
    EXPECT_FLOAT_EQ(p.energyThreshold, eMean);
    EXPECT_FLOAT_EQ(p.correlationThreshold, 0.49f);
    EXPECT_EQ(p.sampleRate, kRate);
    EXPECT_GE(p.trainedAt, before);
    EXPECT_LE(p.trainedAt, after);
    EXPECT_TRUE(d->hasTrainingData());
    EXPECT_FALSE(d->isTraining());

    EXPECT_THAT(
        logs_.texts(LogLevel::Info),
        ElementsAre("  Energy min threshold: " + text(0.3f * eMin),
                    "  Energy CV threshold: " + text(eSd / eMean), "Training complete: 5 samples",
                    "  Energy threshold: " + text(eMean), "  Correlation threshold: 0.49",
                    "  Flatness threshold: " + text(fSum / 5.0f)));

    // The collections were emptied: finishing again is not a training.
    EXPECT_FALSE(d->finishTraining());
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

    std::vector<float> loud;
    retrained->startTraining();
    for (unsigned s = 0; s < 6; ++s) {
        const auto b = noiseBlock(s);
        retrained->addTrainingSample(b.data(), b.size());
    }
    ASSERT_TRUE(retrained->finishTraining());

    auto fresh = createFFTDetector(kRate, kFft);
    fresh->startTraining();
    for (unsigned s = 0; s < 6; ++s) {
        const auto b = noiseBlock(s);
        fresh->addTrainingSample(b.data(), b.size());
    }
    ASSERT_TRUE(fresh->finishTraining());
    EXPECT_EQ(retrained->getNoiseProfile().spectrum, fresh->getNoiseProfile().spectrum);
    EXPECT_EQ(retrained->getNoiseProfile().energyThreshold,
              fresh->getNoiseProfile().energyThreshold);
    EXPECT_NE(retrained->getNoiseProfile().spectrum, first);
}

// ---- detection ----

TEST_F(FFTNoiseDetectorTest, UntrainedDetectorReportsTheBlockButNoScore) {
    auto d = createFFTDetector(kRate, kFft);
    auto reference = createKissFFTAnalyzer(kRate, kFft);
    for (unsigned s = 0; s < 20; ++s) {
        const auto b = tapBlock(s);
        const auto expected = reference->analyze(b.data(), b.size());
        const DetectionResult r = detect(*d, b);
        ASSERT_EQ(r.confidence, 0.0f);
        ASSERT_EQ(r.spectralSimilarity, 0.0f);
        ASSERT_FALSE(r.detected);
        ASSERT_EQ(r.energy, expected.energy);
        ASSERT_EQ(r.flatness, expected.flatness);
    }
    EXPECT_EQ(logs_.count("Detection lost"), 0u);
    for (const auto& line : logs_.allTexts()) {
        EXPECT_THAT(line, ::testing::Not(::testing::StartsWith("SPIKE")));
    }
}

TEST_F(FFTNoiseDetectorTest, ConfidenceBlendsEnergyStabilityAndSimilarity) {
    // Each case: blocks fed to a fresh detector whose profile matches their
    // spectrum exactly; the last block's confidence is checked.
    ASSERT_EQ(0.25f / 0.05f, 5.0f);
    const struct {
        const char* name;
        std::vector<float> amplitudes;
        float energyThreshold;
        float energyScore;
        float stability;
    } cases[] = {
        {"r 0.29", {0.5f}, 0.25f / 0.29f, 0.0f, 0.5f},
        {"r 0.65", {0.5f}, 0.25f / 0.65f, 0.5f, 0.5f},
        {"r 1", {0.5f}, 0.25f, 0.84f, 0.5f},
        {"r 2", {0.5f}, 0.125f, 0.88f, 0.5f},
        {"r 5", {0.5f}, 0.05f, 1.0f, 0.5f},
        {"r 5.5", {0.5f}, 0.25f / 5.5f, 0.0f, 0.5f},
        {"two energies", {0.5f, 0.5f}, 0.25f, 0.84f, 0.5f},
        {"three equal energies", {0.5f, 0.5f, 0.5f}, 0.25f, 0.84f, 1.0f},
        {"energies 0.5 1.5 1.0",
         {std::sqrt(0.5f), std::sqrt(1.5f), 1.0f},
         1.0f,
         0.84f,
         1.0f - std::sqrt(1.0f / 6.0f)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = detectorMatching(squareBlock(c.amplitudes.front()), c.energyThreshold);
        DetectionResult r;
        for (float a : c.amplitudes) {
            r = detect(*d, squareBlock(a));
        }
        EXPECT_NEAR(r.spectralSimilarity, 1.0f, 1e-4);
        EXPECT_NEAR(r.confidence, 0.35f * c.energyScore + 0.35f * c.stability + 0.3f, 1e-4);
        EXPECT_FLOAT_EQ(r.energy, c.amplitudes.back() * c.amplitudes.back());
    }
}

TEST_F(FFTNoiseDetectorTest, SilenceAgainstAProfileScoresNoSimilarity) {
    auto d = detectorMatching(squareBlock(0.5f), 0.25f);
    DetectionResult r = detect(*d, kSilence);
    EXPECT_EQ(r.spectralSimilarity, 0.0f);
    EXPECT_NEAR(r.confidence, 0.35f * 0.5f, 1e-6);  // fewer than three energies
    detect(*d, kSilence);
    r = detect(*d, kSilence);
    EXPECT_EQ(r.confidence, 0.0f);  // three zero energies: no stability either
}

TEST_F(FFTNoiseDetectorTest, SpikeNeedsALevelAboveMinusTenDecibels) {
    {
        auto d = detectorMatching(squareBlock(0.1f), 0.01f);  // -20 dB
        logs_.clear();
        detect(*d, squareBlock(0.1f));
        EXPECT_TRUE(logs_.lines().empty());
    }
    {
        auto d = detectorMatching(squareBlock(std::sqrt(0.5f)), 0.5f);  // about -3 dB
        logs_.clear();
        detect(*d, squareBlock(std::sqrt(0.5f)));
        detect(*d, squareBlock(std::sqrt(0.5f)));  // the open window is not restarted
        EXPECT_THAT(logs_.allTexts(), ElementsAre("SPIKE detected! Energy: -3.0103 dB"));
    }
}

TEST_F(FFTNoiseDetectorTest, VotesStartAndHoldADetection) {
    const auto loud = squareBlock(0.5f);
    auto d = detectorMatching(loud, 0.25f);
    d->setMinDetectionDuration(0);
    for (int i = 0; i < 3; ++i) {
        const DetectionResult r = detect(*d, loud);
        ASSERT_GE(r.confidence, 0.6f);
        ASSERT_FALSE(r.detected) << i;
    }
    EXPECT_EQ(logs_.count("Detection started"), 0u);
    EXPECT_TRUE(detect(*d, loud).detected);  // fourth vote, minimum 0: at once
    EXPECT_EQ(logs_.count("Detection started"), 1u);

    // Silence votes no; the four yes votes leave the 12-block ring one by one
    // once it is full, and two of them still hold the detection.
    for (int i = 1; i <= 10; ++i) {
        const DetectionResult r = detect(*d, kSilence);
        ASSERT_LT(r.confidence, 0.6f);
        ASSERT_TRUE(r.detected) << "silent block " << i;
    }
    EXPECT_FALSE(detect(*d, kSilence).detected);
    EXPECT_EQ(logs_.count("Detection lost"), 1u);
    EXPECT_EQ(logs_.count("Detection started"), 1u);
}

TEST_F(FFTNoiseDetectorTest, EmptyBlockEndsADetection) {
    const auto loud = squareBlock(0.5f);
    auto d = detectorMatching(loud, 0.25f);
    d->setMinDetectionDuration(0);
    for (int i = 0; i < 4; ++i) {
        detect(*d, loud);
    }
    ASSERT_EQ(logs_.count("Detection started"), 1u);
    const DetectionResult r = d->detect(nullptr, 0);
    EXPECT_EQ(r.confidence, 0.0f);
    EXPECT_EQ(r.energy, 0.0f);
    EXPECT_EQ(r.flatness, 0.0f);
    EXPECT_EQ(r.spectralSimilarity, 0.0f);
    EXPECT_FALSE(r.detected);
    EXPECT_EQ(logs_.count("Detection lost"), 1u);
    EXPECT_FALSE(d->detect(loud.data(), 0).detected);
    EXPECT_EQ(logs_.count("Detection lost"), 1u);
}

TEST_F(FFTNoiseDetectorTest, TrainedDetectorTraceTapsVersusSilenceAndALoneTransient) {
    auto trained = createFFTDetector(kRate, kFft);
    train(*trained, 0, 20);
    const fs::path profile = file("profile.bin");
    ASSERT_TRUE(trained->saveTrainingData(profile));

    // A sustained run of blocks like the training blocks.
    {
        auto d = createFFTDetector(kRate, kFft);
        ASSERT_TRUE(d->loadTrainingData(profile));
        logs_.clear();
        for (unsigned s = 100; s < 108; ++s) {
            const DetectionResult r = detect(*d, tapBlock(s));
            EXPECT_GE(r.confidence, 0.6f) << s;
            EXPECT_GT(r.spectralSimilarity, 0.9f) << s;
            // A burst is much faster than the 300 ms minimum.
            EXPECT_FALSE(r.detected) << s;
        }
        EXPECT_EQ(logs_.count("Detection started"), 1u);
        EXPECT_EQ(logs_.texts(LogLevel::Debug).front().rfind("SPIKE detected! Energy: ", 0), 0u);
        std::this_thread::sleep_for(320ms);
        EXPECT_TRUE(detect(*d, tapBlock(200)).detected);
    }
    // Silence.
    {
        auto d = createFFTDetector(kRate, kFft);
        ASSERT_TRUE(d->loadTrainingData(profile));
        logs_.clear();
        for (int i = 0; i < 30; ++i) {
            const DetectionResult r = detect(*d, kSilence);
            EXPECT_LT(r.confidence, 0.2f);
            EXPECT_EQ(r.spectralSimilarity, 0.0f);
            EXPECT_FALSE(r.detected);
        }
        EXPECT_TRUE(logs_.lines().empty());
    }
    // One tap-like block, then one burst of noise, each between silences.
    {
        auto d = createFFTDetector(kRate, kFft);
        ASSERT_TRUE(d->loadTrainingData(profile));
        d->setMinDetectionDuration(0);
        logs_.clear();
        std::vector<std::vector<float>> blocks(6, kSilence);
        blocks.push_back(tapBlock(300));
        blocks.insert(blocks.end(), 10, kSilence);
        blocks.push_back(noiseBlock(7));
        blocks.insert(blocks.end(), 10, kSilence);
        // The lone tap may cast a single vote (its energy matches, though the
        // silence around it leaves no stability); four are needed.
        int votes = 0;
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            const DetectionResult r = detect(*d, blocks[i]);
            votes += r.confidence >= 0.6f ? 1 : 0;
            if (i != 6) {
                EXPECT_LT(r.confidence, 0.6f) << i;
            }
            EXPECT_FALSE(r.detected) << i;
        }
        EXPECT_LE(votes, 1);
        EXPECT_EQ(logs_.count("Detection started"), 0u);
        EXPECT_EQ(logs_.texts(LogLevel::Debug).front().rfind("SPIKE detected! Energy: ", 0), 0u);
    }
}

TEST_F(FFTNoiseDetectorTest, DetectionOutlastingItsWindowClosesItOnTheNextBlock) {
    const auto loud = squareBlock(0.5f);
    auto d = detectorMatching(loud, 0.25f);
    d->setMinDetectionDuration(0);
    for (int i = 0; i < 4; ++i) {
        detect(*d, loud);
    }
    ASSERT_EQ(logs_.count("Detection started"), 1u);
    std::this_thread::sleep_for(520ms);
    for (int i = 0; i < 11; ++i) {
        detect(*d, kSilence);
    }
    ASSERT_EQ(logs_.count("Detection lost"), 1u);
    EXPECT_EQ(logs_.count("Spike expired"), 0u);  // kept open while the detection ran

    detect(*d, loud);  // loud, yet it only closes the old window
    EXPECT_EQ(logs_.count("Spike expired"), 1u);
    EXPECT_EQ(logs_.count("SPIKE detected! Energy: -6.0206 dB"), 1u);
    detect(*d, loud);
    EXPECT_EQ(logs_.count("SPIKE detected! Energy: -6.0206 dB"), 2u);
}

TEST_F(FFTNoiseDetectorTest, SimilarityFollowsEachNewProfile) {
    // The similarity depends on the block and the installed profile only, so
    // a detector that changed its profile must score like a fresh one.
    const fs::path first = file("first.bin");
    const fs::path second = file("second.bin");
    {
        auto a = createFFTDetector(kRate, kFft);
        train(*a, 0, 6);
        ASSERT_TRUE(a->saveTrainingData(first));
        a->startTraining();
        for (unsigned s = 0; s < 6; ++s) {
            const auto b = noiseBlock(s);
            a->addTrainingSample(b.data(), b.size());
        }
        ASSERT_TRUE(a->finishTraining());
        ASSERT_TRUE(a->saveTrainingData(second));
    }
    auto changing = createFFTDetector(kRate, kFft);
    auto expectSameAsFresh = [&](const fs::path& profile) {
        auto fresh = createFFTDetector(kRate, kFft);
        ASSERT_TRUE(fresh->loadTrainingData(profile));
        for (unsigned s = 50; s < 53; ++s) {
            EXPECT_EQ(detect(*changing, tapBlock(s)).spectralSimilarity,
                      detect(*fresh, tapBlock(s)).spectralSimilarity);
        }
    };
    ASSERT_TRUE(changing->loadTrainingData(first));
    expectSameAsFresh(first);
    ASSERT_TRUE(changing->loadTrainingData(second));
    expectSameAsFresh(second);
    train(*changing, 0, 6);  // the same blocks as the first profile
    expectSameAsFresh(first);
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
    EXPECT_EQ(0, std::memcmp(a.spectrum.data(), b.spectrum.data(), 4 * kBins));
    ASSERT_EQ(b.spectrum.size(), kBins);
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

// Run by hand (--gtest_also_run_disabled_tests) to rewrite the golden file
// after a deliberate change of the format.
TEST_F(FFTNoiseDetectorTest, DISABLED_WriteGoldenProfileFile) {
    auto d = createFFTDetector(kRate, kFft);
    train(*d, 0, 20);
    ASSERT_TRUE(d->saveTrainingData(kGolden));
}

TEST_F(FFTNoiseDetectorTest, CorruptFilesAreRejectedAndChangeNothing) {
    const std::vector<unsigned char> golden = readBytes(kGolden);
    ASSERT_EQ(golden.size(), 4156u);
    auto truncated = [&](std::size_t n) {
        return std::vector<unsigned char>(golden.begin(), golden.begin() + n);
    };
    auto withU32 = [&](std::size_t off, std::uint32_t v) {
        auto b = golden;
        putU32(b, off, v);
        return b;
    };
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
    // /dev/full accepts the open and the buffered writes; the bytes fail only
    // when the stream is flushed at close.
    const fs::path full = "/dev/full";
    if (!fs::exists(full)) {
        GTEST_SKIP() << "no /dev/full";
    }
    auto d = createFFTDetector(kRate, kFft);
    ASSERT_TRUE(d->loadTrainingData(kGolden));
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
    std::vector<float> block(262144);
    for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<float>(0.5 * std::sin(0.01 * static_cast<double>(i)));
    }
    d->startTraining();
    for (int i = 0; i < 5; ++i) {
        d->addTrainingSample(block.data(), block.size());
    }
    ASSERT_TRUE(d->finishTraining());
    const fs::path p = file("huge.bin");
    logs_.clear();
    EXPECT_FALSE(d->saveTrainingData(p));
    EXPECT_THAT(logs_.texts(LogLevel::Error), ElementsAre("Invalid profile size: 131073"));
    EXPECT_FALSE(fs::exists(p));
}

}  // namespace
