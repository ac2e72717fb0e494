// Access to the device provider's insides for tests and the substitute host
// (declared a friend there); not part of the driver.
#pragma once

#include <chrono>
#include <functional>
#include <utility>

#include "driver/device_provider.h"
#include "driver/http_server.h"

namespace tavrel::driver {

class DeviceProviderTestAccess {
  public:
    // Moves the control server's port search to [base, base + 10].
    static void setHttpPortBase(std::int32_t base) { DeviceProvider::httpPortBase_ = base; }
    static int httpPort(const DeviceProvider& p);
    static TapCommandQueue* queue(DeviceProvider& p) { return p.tapQueue_.get(); }
    static bool initialized(const DeviceProvider& p) { return p.initialized_; }
    static bool enableDriverAudio(const DeviceProvider& p) { return p.enableDriverAudio_; }
    static bool enableDriverDetection(const DeviceProvider& p) { return p.enableDriverDetection_; }
    static ClickState clickState(const DeviceProvider& p) { return p.clickState_; }
    static bool hasAudioWorker(const DeviceProvider& p) { return p.audioWorker_ != nullptr; }
    static bool hasDetectionRunner(const DeviceProvider& p) {
        return p.detectionRunner_ != nullptr;
    }
    // Replaces the frame loop's steady clock (call before the first RunFrame).
    static void setClock(DeviceProvider& p,
                         std::function<std::chrono::steady_clock::time_point()> now) {
        p.now_ = std::move(now);
    }
    // Runs before the audio worker or the detection runner is built, with its
    // class name; throwing from it stands in for a failing construction.
    static void setBeforeComponentBuild(DeviceProvider& p, std::function<void(const char*)> hook) {
        p.beforeComponentBuild_ = std::move(hook);
    }
};

inline int DeviceProviderTestAccess::httpPort(const DeviceProvider& p) {
    return p.httpServer_ ? static_cast<int>(p.httpServer_->GetPort()) : 0;
}

}  // namespace tavrel::driver
