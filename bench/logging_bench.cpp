// Per-message cost of the logging chain: a Debug message that the loggers drop
// (it is formatted in full first), an accepted message through the fan-out
// logger with the file sink, and the file sink on its own.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include <benchmark/benchmark.h>
#include <openvr_driver.h>

#include "common/file_log_sink.h"
#include "common/logger.h"
#include "common/multi_sink_logger.h"
#include "driver/driver_log_sink.h"
#include "tests/support/temp_folders.h"

namespace {

using namespace tavrel::common;

// The host's log as SteamVR would take it, minus the cost of SteamVR itself.
class NullDriverLog : public vr::IVRDriverLog {
  public:
    void Log(const char* message) override { benchmark::DoNotOptimize(message); }
};

class LogOnlyContext : public vr::IVRDriverContext {
  public:
    void* GetGenericInterface(const char* version, vr::EVRInitError*) override {
        return std::string(version) == vr::IVRDriverLog_Version ? &log_ : nullptr;
    }
    vr::DriverHandle_t GetDriverHandle() override { return 1; }

  private:
    NullDriverLog log_;
};

void BM_DroppedDebugThroughFrontEnd(benchmark::State& state) {
    auto previous = getGlobalLogger();
    setGlobalLogger(createMultiSinkLogger({}));
    float confidence = 0.4375f;
    std::uint64_t block = 0;
    for (auto _ : state) {
        logDebug("Detection: confidence=", confidence, " threshold=", 0.6f, " block=", ++block, "");
    }
    setGlobalLogger(previous);
}
BENCHMARK(BM_DroppedDebugThroughFrontEnd)->ThreadRange(1, 4);

// The chain the provider installs: driver log sink, then the rotating file.
void BM_AcceptedInfoThroughProviderChain(benchmark::State& state) {
    const tavrel::testing::TempFolder folder("tavrel-bench");
    LogOnlyContext context;
    vr::InitServerDriverContext(&context);
    auto previous = getGlobalLogger();
    setGlobalLogger(
        createMultiSinkLogger({tavrel::driver::createDriverLogSink(),
                               createFileLogSink(folder.path() / "tavrel-driver.log")}));
    std::uint64_t n = 0;
    for (auto _ : state) {
        logInfo("Trigger processed: count=", ++n, " confidence=", 0.91f, "");
    }
    setGlobalLogger(previous);
    vr::CleanupDriverContext();
}
BENCHMARK(BM_AcceptedInfoThroughProviderChain);

void BM_FileSinkWrite(benchmark::State& state) {
    const tavrel::testing::TempFolder folder("tavrel-bench");
    auto sink = createFileLogSink(folder.path() / "tavrel-driver.log");
    const std::string message(static_cast<std::size_t>(state.range(0)), 'm');
    for (auto _ : state) {
        sink->write(LogLevel::Info, message);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_FileSinkWrite)->Arg(64)->Arg(512);

}  // namespace
