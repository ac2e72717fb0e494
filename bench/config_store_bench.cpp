// Cost of a settings save (dump, temporary file, fsync, replace) and of the
// start-up load, in a private temporary per-user folder.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "common/logger.h"
#include "core/config_store.h"
#include "tests/support/discarding_logger.h"

namespace {

namespace fs = std::filesystem;

// Keeps the store's per-call log lines out of the measurement.
[[maybe_unused]] const bool kQuiet = [] {
    tavrel::testing::discardLogs(tavrel::common::LogLevel::Fatal);
    return true;
}();

class TempFolder {
  public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "tavrel-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            root_ = pattern;
        }
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    const fs::path& root() const { return root_; }

  private:
    fs::path root_;
};

void BM_SaveConfig(benchmark::State& state) {
    TempFolder folder;
    const fs::path path = folder.root() / "Tavrel" / "config.json";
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
    TempFolder folder;
    const fs::path path = folder.root() / "Tavrel" / "config.json";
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
