#include "bench/detection_quality/project_detector.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "common/logger.h"
#include "core/state_machine.h"
#include "detection/fft_noise_detector.h"
#include "driver/audio_ring.h"
#include "driver/detection_runner.h"
#include "driver/training_io.h"
#include "driver/training_session.h"

namespace tavrel::bench {

namespace {

static_assert(kReplayBlock == driver::kBlockSamples);

// The runner's own log line for a profile it took on reload.
constexpr const char* kReloadedLine = "reloaded training profile";

// Keeps every message, tagged with the block being scored.
class CapturingLogger final : public common::ILogger {
  public:
    explicit CapturingLogger(const std::size_t& blockEnd) : blockEnd_(blockEnd) {}
    void log(common::LogLevel level, std::string_view message) override {
        if (level >= common::LogLevel::Debug) {
            lines.push_back({blockEnd_, std::string(message)});
        }
    }
    void setLevel(common::LogLevel) override {}
    common::LogLevel getLevel() const override { return common::LogLevel::Debug; }
    std::vector<DebugLine> lines;

  private:
    const std::size_t& blockEnd_;
};

}  // namespace

TrainingOutcome trainProfile(const std::vector<float>& loop, const std::filesystem::path& profile) {
    TrainingOutcome outcome;
    driver::TrainingSession session(kBenchSampleRate, driver::kTrainingFftSize);
    const auto giveUp = static_cast<std::uint64_t>(kTrainingGiveUpSeconds * kBenchSampleRate /
                                                   static_cast<double>(kReplayBlock));
    std::vector<float> block(kReplayBlock);
    std::size_t at = 0;
    while (outcome.blocksFed < giveUp) {
        for (float& x : block) {
            x = loop[at];
            at = (at + 1) % loop.size();
        }
        // What the detection thread does with each block while training runs.
        (void)session.addSamples(block.data(), block.size());
        (void)session.tryAutoCompute();
        ++outcome.blocksFed;
        if (session.state() == driver::TrainingState::Ready) {
            outcome.ready = true;
            break;
        }
    }
    if (!outcome.ready && session.state() == driver::TrainingState::Collecting) {
        // The user's confirm: finalize computes from what was collected.
        if (const std::optional<std::string> error = session.compute()) {
            outcome.error = *error;
        }
    }
    detection::INoiseDetector* detector = session.detector();
    if (session.state() != driver::TrainingState::Ready || detector == nullptr) {
        if (outcome.error.empty()) {
            outcome.error = session.lastError().value_or("training produced no profile");
        }
        return outcome;
    }
    outcome.saved = driver::saveTrainingFile(profile, *detector);
    if (!outcome.saved) {
        outcome.error = "saveTrainingFile failed";
        return outcome;
    }
    session.finalize();
    return outcome;
}

ReplayOutcome replayThroughRunner(host::SubstituteHost& host, const std::filesystem::path& profile,
                                  const Track& track, const driver::DetectionConfig& config) {
    ReplayOutcome outcome;
    host.clearLog();
    auto ring = std::make_unique<driver::AudioRing>();
    driver::DetectionRunner runner(
        ring.get(), nullptr, kBenchSampleRate, config,
        [&](const std::string&, std::optional<std::chrono::system_clock::time_point> triggeredAt) {
            if (!triggeredAt) {
                return;  // a state change, not a press
            }
            // Called on the detection thread while it scores the block it
            // popped last, so the ring's read index is one past that block.
            const std::uint64_t popped = ring->readIndex.load(std::memory_order_acquire);
            outcome.presses.push_back(static_cast<std::size_t>(popped) * kReplayBlock);
        },
        nullptr);

    // Queued before the thread exists, so its first pass takes it up before
    // it scores any block.
    runner.reloadTrainingDataAsync(profile);
    if (!runner.Start()) {
        outcome.log = "DetectionRunner::Start failed";
        return outcome;
    }
    const std::size_t blocks = track.samples.size() / kReplayBlock;
    for (std::size_t b = 0; b < blocks; ++b) {
        while (ring->writeIndex.load(std::memory_order_relaxed) -
                   ring->readIndex.load(std::memory_order_acquire) ==
               driver::kRingBlocks) {
            std::this_thread::yield();
        }
        (void)ring->tryPush(track.samples.data() + b * kReplayBlock, kReplayBlock);
        runner.NotifyAudio();
    }
    while (ring->hasData()) {
        std::this_thread::yield();
    }
    // The thread finishes the pass it is in (the last block) before it sees
    // the stop; joining makes its presses visible here.
    runner.Stop();
    outcome.log = host.logText();
    outcome.profileLoaded = outcome.log.find(kReloadedLine) != std::string::npos;
    return outcome;
}

std::optional<detection::NoiseProfile> readProfile(const std::filesystem::path& profile) {
    std::unique_ptr<detection::INoiseDetector> detector =
        detection::createFFTDetector(kBenchSampleRate, driver::kDetectionFftSize);
    if (!detector->loadTrainingData(profile)) {
        return std::nullopt;
    }
    return detector->getNoiseProfile();
}

namespace {

// The detector and the state machine wired as the runner wires them (its
// settings applied at start, the profile coming later with the reload) and
// fed the track block by block. `blockEnd` holds the end of the block being
// scored, `onPress` is called at each press. Returns the microseconds spent
// per block in the two, timed per block as aubio's hops are, so the two
// costs compare.
double replayDirect(const std::filesystem::path& profile, const Track& track,
                    const driver::DetectionConfig& config, std::size_t& blockEnd,
                    const std::function<void()>& onPress) {
    std::unique_ptr<detection::INoiseDetector> detector =
        detection::createFFTDetector(kBenchSampleRate, driver::kDetectionFftSize);
    detector->setSensitivity(config.sensitivity);
    (void)detector->loadTrainingData(profile);
    std::unique_ptr<core::IStateMachine> machine =
        core::createStateMachine(driver::stateMachineConfigFrom(config));
    machine->setTriggerCallback(onPress);

    const auto dt = std::chrono::milliseconds(static_cast<std::int64_t>(kReplayBlock) * 1000 /
                                              kBenchSampleRate);
    const std::size_t blocks = track.samples.size() / kReplayBlock;
    std::chrono::steady_clock::duration spent{};
    for (std::size_t b = 0; b < blocks; ++b) {
        blockEnd = (b + 1) * kReplayBlock;
        const auto start = std::chrono::steady_clock::now();
        const detection::DetectionResult result =
            detector->detect(track.samples.data() + b * kReplayBlock, kReplayBlock);
        machine->update(result.confidence, dt);
        spent += std::chrono::steady_clock::now() - start;
    }
    return blocks > 0 ? std::chrono::duration<double, std::micro>(spent).count() /
                            static_cast<double>(blocks)
                      : 0.0;
}

}  // namespace

CostOutcome timeDetection(const std::filesystem::path& profile, const Track& track,
                          const driver::DetectionConfig& config) {
    CostOutcome outcome;
    std::size_t blockEnd = 0;
    outcome.microsPerBlock = replayDirect(profile, track, config, blockEnd,
                                          [&] { outcome.presses.push_back(blockEnd); });
    return outcome;
}

std::vector<DebugLine> debugLines(const std::filesystem::path& profile, const Track& track,
                                  const driver::DetectionConfig& config) {
    std::size_t blockEnd = 0;
    auto capture = std::make_shared<CapturingLogger>(blockEnd);
    const std::shared_ptr<common::ILogger> previous = common::getGlobalLogger();
    common::setGlobalLogger(capture);
    (void)replayDirect(profile, track, config, blockEnd,
                       [&] { capture->log(common::LogLevel::Info, "PRESS"); });
    common::setGlobalLogger(previous);
    return std::move(capture->lines);
}

}  // namespace tavrel::bench
