// Cost of a settings save (dump, temporary file, fsync, replace) and of the
// start-up load, in a private temporary per-user folder.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "common/logger.h"
#include "core/config_store.h"
#include "tests/support/discarding_logger.h"
#include "tests/support/temp_folders.h"

namespace {

namespace fs = std::filesystem;

// Keeps the store's per-call log lines out of the measurement.
[[maybe_unused]] const bool kQuiet = [] {
    tavrel::testing::discardLogs(tavrel::common::LogLevel::Fatal);
    return true;
}();

void BM_SaveConfig(benchmark::State& state) {
    const tavrel::testing::TempFolder folder("tavrel-bench");
    const fs::path path = folder.path() / "Tavrel" / "config.json";
    tavrel::core::AppConfig config;
    config.audio.deviceId = L"{0.0.1.00000000}.{0f5e2c7a-1b2c-4d5e-8f90-123456789abc}";
    for (auto _ : state) {
        config.audio.bufferSizeMs = 5 + static_cast<int>(state.iterations() % 90);
        if (!tavrel::core::saveConfigJson(path, config)) {
            state.SkipWithError("save failed");
            break;
        }
    }
}
BENCHMARK(BM_SaveConfig)->Unit(benchmark::kMicrosecond);

void BM_LoadConfig(benchmark::State& state) {
    const tavrel::testing::TempFolder folder("tavrel-bench");
    const fs::path path = folder.path() / "Tavrel" / "config.json";
    if (!tavrel::core::saveConfigJson(path, tavrel::core::AppConfig{})) {
        state.SkipWithError("save failed");
        return;
    }
    for (auto _ : state) {
        tavrel::core::AppConfig config;
        benchmark::DoNotOptimize(tavrel::core::loadConfigJson(path, config));
        benchmark::DoNotOptimize(config);
    }
}
BENCHMARK(BM_LoadConfig)->Unit(benchmark::kMicrosecond);

}  // namespace
