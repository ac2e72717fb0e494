#include "driver/training_io.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

#include "common/logger.h"
#include "common/path_text.h"
#include "detection/fft_noise_detector.h"
#include "core/file_swap.h"
#include "driver/training_session.h"
#include "tests/support/folder_env.h"
#include "tests/support/held_file.h"
#include "tests/support/log_capture.h"
#include "tests/support/os.h"
#include "tests/support/platform_faults.h"
#include "tests/support/taps.h"

namespace {

namespace fs = std::filesystem;
namespace pt = tavrel::platform::testing;
using tavrel::common::LogLevel;
using tavrel::common::pathText;
using tavrel::detection::INoiseDetector;
using tavrel::driver::defaultTrainingDataPath;
using tavrel::driver::saveTrainingFile;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kFft = 2048;
constexpr std::uintmax_t kFileSize = 56 + 4 * 1025;

std::string readBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeBytes(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

// A detector trained on taps coloured by a resonance at `hz`, over room
// noise: each `hz` gives a profile of its own.
std::unique_ptr<INoiseDetector> trainedDetector(float hz) {
    auto detector = tavrel::detection::createFFTDetector(kRate, kFft);
    detector->startTraining();
    tavrel::testing::forEachBlock(
        tavrel::testing::tapTrack(3.0f, 300.0f, {.toneHz = hz}),
        [&](const float* block, std::size_t count) { detector->addTrainingSample(block, count); });
    EXPECT_TRUE(detector->finishTraining());
    return detector;
}

class TrainingIoTest : public ::testing::Test {
  protected:
    void SetUp() override {
        pt::clearFaults();
        pt::resetCallCounts();
    }
    void TearDown() override { pt::clearFaults(); }

    fs::path target() const { return env_.appData() / "Tavrel" / "training_data.bin"; }
    fs::path tmp() const { return env_.appData() / "Tavrel" / "training_data.bin.tmp"; }

    // The bytes the detector writes for its profile, without the writer.
    std::string profileBytes(INoiseDetector& detector) {
        const fs::path ref = env_.root() / "reference.bin";
        EXPECT_TRUE(detector.saveTrainingData(ref));
        return readBytes(ref);
    }

    // Puts a first profile in place and returns its bytes.
    std::string existingTarget(INoiseDetector& detector) {
        EXPECT_TRUE(saveTrainingFile(target(), detector));
        pt::resetCallCounts();
        logs_.clear();
        return readBytes(target());
    }

    std::vector<std::string> errors() const { return logs_.texts(LogLevel::Error); }

    tavrel::testing::FolderEnv env_;
    tavrel::testing::LogCapture logs_;
};

TEST_F(TrainingIoTest, DefaultPathIsInThePerUserFolder) {
    TAVREL_SKIP_ON_WINDOWS(tavrel::testing::kStandInFolders);
    EXPECT_EQ(defaultTrainingDataPath(), target());
}

TEST_F(TrainingIoTest, FirstSaveCreatesTheFolderAndMovesIntoPlace) {
    auto detector = trainedDetector(1000.0f);
    ASSERT_FALSE(fs::exists(target().parent_path()));

    // Windows takes the per-user folder from the user's profile rather than
    // from APPDATA (kStandInFolders): there the save names the test's own.
    const fs::path path = tavrel::testing::kStandIn ? defaultTrainingDataPath() : target();
    ASSERT_TRUE(saveTrainingFile(path, *detector));
    EXPECT_EQ(fs::file_size(target()), kFileSize);
    EXPECT_EQ(readBytes(target()), profileBytes(*detector));
    EXPECT_FALSE(fs::exists(tmp()));
    if (tavrel::testing::kStandIn) {
        EXPECT_EQ(pt::callCount("ReplaceFileW"), 0);
        EXPECT_EQ(pt::callCount("MoveFileExW"), 1);
    }

    // The detector's own line names the temporary file, then ours the target.
    const auto infos = logs_.texts(LogLevel::Info);
    const std::string saved = "Saved training data to: " + pathText(tmp());
    const std::string wrote = "training_io: wrote training_data.bin to " + pathText(target());
    const auto savedAt = std::find(infos.begin(), infos.end(), saved);
    const auto wroteAt = std::find(infos.begin(), infos.end(), wrote);
    ASSERT_NE(savedAt, infos.end());
    ASSERT_NE(wroteAt, infos.end());
    EXPECT_LT(savedAt, wroteAt);
    EXPECT_TRUE(errors().empty());
}

TEST_F(TrainingIoTest, SecondSaveReplacesTheTarget) {
    auto first = trainedDetector(1000.0f);
    auto second = trainedDetector(3000.0f);
    const std::string before = existingTarget(*first);

    ASSERT_TRUE(saveTrainingFile(target(), *second));
    const std::string after = readBytes(target());
    EXPECT_NE(after, before);
    EXPECT_EQ(after, profileBytes(*second));
    EXPECT_FALSE(fs::exists(tmp()));
    // Call counts exist in the stand-in only (kNeedsFaultInjection); the
    // Windows build checks the files alone.
    if (tavrel::testing::kStandIn) {
        EXPECT_EQ(pt::callCount("ReplaceFileW"), 1);
        EXPECT_EQ(pt::callCount("MoveFileExW"), 0);
    }

    // What was written loads back into a fresh detector.
    auto loader = tavrel::detection::createFFTDetector(kRate, kFft);
    ASSERT_TRUE(loader->loadTrainingData(target()));
    EXPECT_EQ(loader->getNoiseProfile().spectrum, second->getNoiseProfile().spectrum);
}

TEST_F(TrainingIoTest, UntrainedDetectorLeavesTargetAlone) {
    auto trained = trainedDetector(1000.0f);
    const std::string before = existingTarget(*trained);
    auto untrained = tavrel::detection::createFFTDetector(kRate, kFft);

    EXPECT_FALSE(saveTrainingFile(target(), *untrained));
    EXPECT_TRUE(logs_.contains(LogLevel::Error, "No training data to save"));
    EXPECT_TRUE(logs_.contains(
        LogLevel::Error,
        "training_io: detector.saveTrainingData(tmp) failed for " + pathText(tmp())));
    EXPECT_FALSE(fs::exists(tmp()));
    EXPECT_EQ(readBytes(target()), before);
    if (tavrel::testing::kStandIn) {
        EXPECT_EQ(pt::callCount("ReplaceFileW") + pt::callCount("MoveFileExW"), 0);
    }
}

TEST_F(TrainingIoTest, LeftoverTemporaryFileIsOverwritten) {
    auto detector = trainedDetector(1000.0f);
    fs::create_directories(tmp().parent_path());
    // Longer than a profile, so a write that did not truncate would show.
    writeBytes(tmp(), std::string(10000, 'x'));

    ASSERT_TRUE(saveTrainingFile(target(), *detector));
    EXPECT_EQ(readBytes(target()), profileBytes(*detector));
    EXPECT_FALSE(fs::exists(tmp()));
}

TEST_F(TrainingIoTest, UncreatableFolderWritesNothing) {
    auto detector = trainedDetector(1000.0f);
    // A file where the per-user folder should be.
    writeBytes(target().parent_path(), "not a folder");
    const struct {
        fs::path target;
        const char* what;
    } cases[] = {
        {target(), "a file in the folder's place"},
        {target() / "deeper" / "training_data.bin", "a file among the parents"},
        {fs::path("training_data.bin"), "no folder part"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        logs_.clear();
        pt::resetCallCounts();
        EXPECT_FALSE(saveTrainingFile(c.target, *detector));
        const auto errs = errors();
        ASSERT_EQ(errs.size(), 1u);
        const std::string prefix = "training_io: could not create training data directory: ";
        EXPECT_EQ(errs[0].compare(0, prefix.size(), prefix), 0) << errs[0];
        EXPECT_GT(errs[0].size(), prefix.size()) << "the system's message is missing";
        if (tavrel::testing::kStandIn) {
            EXPECT_EQ(pt::callCount("ReplaceFileW") + pt::callCount("MoveFileExW"), 0);
        }
    }
    EXPECT_EQ(readBytes(target().parent_path()), "not a folder");
    EXPECT_FALSE(fs::exists("training_data.bin.tmp"));
    EXPECT_FALSE(fs::exists("training_data.bin"));
}

TEST_F(TrainingIoTest, PathWithoutFileNameIsRefused) {
    auto detector = trainedDetector(1000.0f);
    const fs::path folderOnly = env_.appData() / "Elsewhere" / "";
    EXPECT_FALSE(saveTrainingFile(folderOnly, *detector));
    EXPECT_FALSE(saveTrainingFile(fs::path(), *detector));
    EXPECT_FALSE(fs::exists(env_.appData() / "Elsewhere"));
    EXPECT_EQ(errors().size(), 2u);
}

// Failures of the swap into place, with and without a previous profile.
struct SwapCase {
    const char* name;
    bool targetExists;
    DWORD replaceError;  // 0: ReplaceFileW not made to fail
    DWORD moveError;     // 0: MoveFileExW not made to fail
    bool ok;
    std::vector<std::string> errorLines;
};

TEST_F(TrainingIoTest, SwapFailures) {
    TAVREL_SKIP_ON_WINDOWS(tavrel::testing::kNeedsFaultInjection);
    const SwapCase cases[] = {
        {"replace fails, fallback move succeeds",
         true,
         ERROR_UNABLE_TO_MOVE_REPLACEMENT,
         0,
         true,
         {"training_io: ReplaceFileW failed (GetLastError=1176)"}},
        {"replace and fallback move fail",
         true,
         ERROR_UNABLE_TO_MOVE_REPLACEMENT,
         ERROR_ACCESS_DENIED,
         false,
         {"training_io: ReplaceFileW failed (GetLastError=1176)",
          "training_io: MoveFileExW fallback also failed (GetLastError=5)"}},
        {"replace fails with a sharing violation, move too",
         true,
         ERROR_SHARING_VIOLATION,
         ERROR_SHARING_VIOLATION,
         false,
         {"training_io: ReplaceFileW failed (GetLastError=32)",
          "training_io: MoveFileExW fallback also failed (GetLastError=32)"}},
        {"first move fails",
         false,
         0,
         ERROR_DISK_FULL,
         false,
         {"training_io: MoveFileExW (fresh) failed (GetLastError=112)"}},
    };
    auto old = trainedDetector(1000.0f);
    auto fresh = trainedDetector(3000.0f);
    const std::string freshBytes = profileBytes(*fresh);
    for (const SwapCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove(target(), ec);
        const std::string before = c.targetExists ? existingTarget(*old) : std::string();
        logs_.clear();
        if (c.replaceError != 0) {
            // A sharing violation is tried again: it has to meet every attempt.
            pt::failNext(
                "ReplaceFileW",
                c.replaceError == ERROR_SHARING_VIOLATION ? tavrel::core::kReplaceAttempts : 1,
                c.replaceError);
        }
        if (c.moveError != 0) {
            pt::failNext("MoveFileExW", 1, c.moveError);
        }

        EXPECT_EQ(saveTrainingFile(target(), *fresh), c.ok);
        pt::clearFaults();
        EXPECT_EQ(errors(), c.errorLines);
        EXPECT_FALSE(fs::exists(tmp()));
        if (c.ok) {
            EXPECT_EQ(readBytes(target()), freshBytes);
        } else if (c.targetExists) {
            EXPECT_EQ(readBytes(target()), before);
        } else {
            EXPECT_FALSE(fs::exists(target()));
        }
    }
}

// Another program reading training_data.bin while a new profile is saved
// (a backup tool, or a second driver loading it): one that shares delete
// keeps the old profile through its handle while the new one takes the
// name; one that does not refuses the replacement and the fallback move
// alike, and the old profile stays, with no temporary file left behind.
TEST_F(TrainingIoTest, AReaderOfTheProfileFailsTheSaveUnlessItSharesDelete) {
    using tavrel::testing::HeldFile;
    auto old = trainedDetector(1000.0f);
    auto fresh = trainedDetector(3000.0f);
    const std::string freshBytes = profileBytes(*fresh);
    for (const DWORD share : {tavrel::testing::kShareReadWrite, tavrel::testing::kShareAll}) {
        SCOPED_TRACE(share);
        const std::string before = existingTarget(*old);
        HeldFile reader(target(), share);
        ASSERT_TRUE(reader.ok());
        const bool sharesDelete = (share & FILE_SHARE_DELETE) != 0;
        EXPECT_EQ(saveTrainingFile(target(), *fresh), sharesDelete);
        EXPECT_FALSE(fs::exists(tmp()));
        std::string seen(before.size(), '\0');
        DWORD got = 0;
        ASSERT_TRUE(
            ReadFile(reader.handle(), seen.data(), static_cast<DWORD>(seen.size()), &got, nullptr));
        EXPECT_EQ(seen.substr(0, got), before);
        reader.release();
        if (sharesDelete) {
            EXPECT_TRUE(errors().empty());
            EXPECT_EQ(readBytes(target()), freshBytes);
        } else {
            EXPECT_EQ(errors(), (std::vector<std::string>{
                                    "training_io: ReplaceFileW failed (GetLastError=32)",
                                    "training_io: MoveFileExW fallback also failed "
                                    "(GetLastError=5)"}));
            EXPECT_EQ(readBytes(target()), before);
        }
    }
}

// Some replacement failures remove the old file before giving up. When the
// fallback move fails as well, the temporary file is then the only profile
// left and must not be deleted.
TEST_F(TrainingIoTest, FailedSwapKeepsTheOnlyCopy) {
    TAVREL_SKIP_ON_WINDOWS(tavrel::testing::kNeedsFaultInjection);
    auto old = trainedDetector(1000.0f);
    auto fresh = trainedDetector(3000.0f);
    existingTarget(*old);
    const fs::path doomed = target();
    logs_.logger().setObserver([doomed](const tavrel::testing::LoggedLine& line) {
        if (line.text.rfind("training_io: ReplaceFileW failed", 0) == 0) {
            std::error_code ec;
            fs::remove(doomed, ec);
        }
    });
    pt::failNext("ReplaceFileW", 1, ERROR_UNABLE_TO_MOVE_REPLACEMENT);
    pt::failNext("MoveFileExW", 1, ERROR_ACCESS_DENIED);

    EXPECT_FALSE(saveTrainingFile(target(), *fresh));
    logs_.logger().setObserver(nullptr);
    EXPECT_FALSE(fs::exists(target()));
    ASSERT_TRUE(fs::exists(tmp()));
    EXPECT_EQ(readBytes(tmp()), profileBytes(*fresh));
    EXPECT_TRUE(logs_.contains(LogLevel::Error, "training_io: kept " + pathText(tmp()) +
                                                    " since the previous training data is gone"));
}

// The provider saves a Ready session's detector on an HTTP thread while
// another may change the sensitivity; neither may see the other half done.
TEST_F(TrainingIoTest, SaveWhileRecomputing) {
    tavrel::driver::TrainingSession session(kRate, kFft);
    // Taps until the session has heard enough of them and computes.
    tavrel::testing::forEachBlock(tavrel::testing::tapTrack(20.0f, 300.0f, {}),
                                  [&](const float* block, std::size_t count) {
                                      session.addSamples(block, count);
                                      session.tryAutoCompute();
                                  });
    ASSERT_EQ(session.state(), tavrel::driver::TrainingState::Ready);
    INoiseDetector* detector = session.detector();
    ASSERT_NE(detector, nullptr);

    std::atomic<bool> done{false};
    std::thread tuner([&] {
        for (int i = 0; !done.load(); ++i) {
            session.recompute(static_cast<float>(i % 11) / 10.0f);
            (void)session.progress();
        }
    });
    int saved = 0;
    for (int i = 0; i < 20; ++i) {
        saved += saveTrainingFile(target(), *detector) ? 1 : 0;
    }
    done.store(true);
    tuner.join();
    EXPECT_EQ(saved, 20);
    EXPECT_EQ(fs::file_size(target()), kFileSize);
    EXPECT_FALSE(fs::exists(tmp()));
}

}  // namespace
