#include "driver/audio_worker.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <new>
#include <system_error>
#include <utility>

#include <windows.h>
#include <objbase.h>

#include "audio/wasapi_audio_capture.h"
#include "driver/detection_runner.h"
#include "driver/host_log.h"
#include "driver/thread_stop.h"

namespace tavrel::driver {

namespace {

constexpr wchar_t kPreferredEndpointFragment[] = L"Beyond";

bool namesPreferredEndpoint(const audio::AudioDeviceInfo& device) {
    return device.name.find(kPreferredEndpointFragment) != std::wstring::npos;
}

struct ThreadStartFaults {
    std::mutex mutex;
    int skip = 0;
    int count = 0;
    ThreadStartFault fault = ThreadStartFault::SystemError;
};

ThreadStartFaults& threadStartFaults() {
    static ThreadStartFaults faults;
    return faults;
}

}  // namespace

void failWorkerThreadStarts(int count, ThreadStartFault fault, int skip) {
    ThreadStartFaults& f = threadStartFaults();
    std::lock_guard lock(f.mutex);
    f.skip = skip;
    f.count = count;
    f.fault = fault;
}

void throwPendingThreadStartFault() {
    ThreadStartFaults& f = threadStartFaults();
    ThreadStartFault fault;
    {
        std::lock_guard lock(f.mutex);
        if (f.count <= 0) {
            return;
        }
        if (f.skip > 0) {
            --f.skip;
            return;
        }
        --f.count;
        fault = f.fault;
    }
    if (fault == ThreadStartFault::OutOfMemory) {
        throw std::bad_alloc();
    }
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "thread creation refused");
}

std::size_t chooseCaptureEndpoint(const std::vector<audio::AudioDeviceInfo>& devices) {
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (namesPreferredEndpoint(devices[i])) {
            return i;
        }
    }
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (devices[i].isDefault) {
            return i;
        }
    }
    return 0;
}

AudioWorker::AudioWorker() : state_(std::make_shared<State>()) {
    LogToHost("Tavrel: AudioWorker created\n");
}

AudioWorker::~AudioWorker() {
    Stop();
}

bool AudioWorker::Start() {
    if (running_.load(std::memory_order_acquire)) {
        LogToHost("Tavrel: AudioWorker::Start called while already running\n");
        return thread_.joinable();
    }
    stopRequested_.store(false, std::memory_order_release);
    threadExited_.store(false, std::memory_order_release);
    state_->active.store(true, std::memory_order_release);
    state_->callbackCount.store(0, std::memory_order_release);
    state_->sampleRate.store(0, std::memory_order_release);
    state_->rms.store(0.0f, std::memory_order_release);

    running_.store(true, std::memory_order_release);
    // std::thread throws std::system_error when the system refuses a thread
    // and std::bad_alloc when its state cannot be allocated; both are a
    // failed start, never an exception out of the caller's Init.
    try {
        throwPendingThreadStartFault();
        thread_ = std::thread(&AudioWorker::ThreadEntry, this);
    } catch (const std::exception& e) {
        LogToHost("Tavrel: AudioWorker thread creation failed (%s)\n", e.what());
        state_->active.store(false, std::memory_order_release);
        running_.store(false, std::memory_order_release);
        return false;
    }
    LogToHost("Tavrel: AudioWorker thread spawned\n");
    return thread_.joinable();
}

void AudioWorker::ThreadEntry(AudioWorker* worker) {
    worker->ThreadMain();
}

void AudioWorker::ThreadMain() {
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    bool comEntered = false;
    bool reachedStop = false;
    if (hr == RPC_E_CHANGED_MODE) {
        LogToHost(
            "Tavrel: audio worker thread already in another COM apartment (RPC_E_CHANGED_MODE = "
            "0x80010106) — bailing out\n");
    } else if (FAILED(hr)) {
        LogToHost("Tavrel: audio worker CoInitializeEx failed hr=0x%08X\n",
                  static_cast<unsigned int>(hr));
    } else {
        comEntered = true;
        LogToHost("Tavrel: audio worker thread COM apartment = MTA (hr=0x%08X)\n",
                  static_cast<unsigned int>(hr));
        // Nothing may escape the thread (that would end the host's process);
        // a failure here is an early exit like the others.
        try {
            reachedStop = runCapture();
        } catch (const std::exception& e) {
            LogToHost("Tavrel: audio worker failed (%s) - bailing out\n", e.what());
        } catch (...) {
            LogToHost("Tavrel: audio worker failed (unknown exception) - bailing out\n");
        }
    }

    // One exit for every path: the capture goes first (it leaves COM itself),
    // then this thread's one successful CoInitializeEx is balanced exactly once.
    try {
        destroyCapture();
    } catch (...) {
        LogToHost("Tavrel: audio worker capture teardown failed\n");
    }
    if (comEntered) {
        CoUninitialize();
    }
    if (reachedStop) {
        LogToHost("Tavrel: audio worker thread exiting cleanly\n");
    }
    state_->active.store(false, std::memory_order_release);
    threadExited_.store(true, std::memory_order_release);
}

bool AudioWorker::runCapture() {
    {
        // Held from creation to a running stream: ListDevices never sees the
        // capture half-made, nor calls it while it is being set up.
        std::lock_guard captureLock(captureMutex_);
        std::unique_ptr<audio::IAudioCapture> capture = audio::createWASAPICapture();
        if (!capture) {
            LogToHost("Tavrel: audio worker createWASAPICapture returned null - bailing out\n");
            return false;
        }
        capture_ = std::move(capture);

        const std::vector<audio::AudioDeviceInfo> devices = capture_->enumerateDevices();
        if (devices.empty()) {
            LogToHost(
                "Tavrel: audio worker enumerateDevices returned 0 capture endpoints - bailing "
                "out\n");
            return false;
        }
        const std::size_t index = chooseCaptureEndpoint(devices);
        const audio::AudioDeviceInfo& chosen = devices[index];
        if (!capture_->selectDeviceById(chosen.id)) {
            LogToHost(
                "Tavrel: audio worker selectDeviceById failed for device index %zu - bailing "
                "out\n",
                index);
            return false;
        }
        LogToHost(
            "Tavrel: audio worker selected device index=%zu of %zu (isDefault=%d, beyond=%d)\n",
            index, devices.size(), chosen.isDefault ? 1 : 0,
            namesPreferredEndpoint(chosen) ? 1 : 0);

        capture_->setAudioCallback([weak = std::weak_ptr<State>(state_), ringPtr = &ring_](
                                       const float* samples, std::size_t count) {
            onAudioBlock(weak, ringPtr, samples, count);
        });
        if (!capture_->startCapture()) {
            LogToHost("Tavrel: audio worker capture_->startCapture() failed - bailing out\n");
            return false;
        }
        const std::uint32_t rate = capture_->getSampleRate();
        state_->sampleRate.store(rate, std::memory_order_release);
        LogToHost("Tavrel: audio worker capture started (sampleRate=%u, channels=%u)\n",
                  static_cast<unsigned int>(rate),
                  static_cast<unsigned int>(capture_->getChannels()));
    }

    {
        std::unique_lock lk(mutex_);
        cv_.wait(lk, [this] { return stopRequested_.load(std::memory_order_acquire); });
    }

    std::lock_guard captureLock(captureMutex_);
    capture_->stopCapture();
    capture_.reset();
    return true;
}

void AudioWorker::destroyCapture() {
    std::lock_guard captureLock(captureMutex_);
    capture_.reset();
}

void AudioWorker::onAudioBlock(const std::weak_ptr<State>& weak, AudioRing* ring,
                               const float* samples, std::size_t count) {
    const std::shared_ptr<State> sp = weak.lock();
    if (!sp || !sp->active.load(std::memory_order_acquire)) {
        return;
    }
    sp->callbackCount.fetch_add(1, std::memory_order_relaxed);
    if (samples == nullptr) {
        count = 0;
    }

    // A packet longer than one block (a mix format above 48 kHz delivers 960
    // frames per 10 ms) goes in as consecutive blocks rather than being cut,
    // so no audio is lost and each block's duration stays true.
    std::size_t offset = 0;
    do {
        const std::size_t n = std::min(count - offset, kBlockSamples);
        if (ring->tryPush(samples + offset, n)) {
            const std::uint32_t drops = ring->drops();
            if (drops != 0 && drops % 100 == 0) {
                LogToHost("Tavrel detection: ring overflow drops=%u\n",
                          static_cast<unsigned int>(drops));
            }
        }
        offset += n;
    } while (offset < count);

    // Announce the use of the runner before loading it (sequentially
    // consistent, paired with SetDetectionRunner's store and wait).
    sp->runnerUsers.fetch_add(1, std::memory_order_seq_cst);
    if (DetectionRunner* runner = sp->runner.load(std::memory_order_seq_cst)) {
        runner->NotifyAudio();
    }
    sp->runnerUsers.fetch_sub(1, std::memory_order_release);

    double sum = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const double s = static_cast<double>(samples[i]);
        sum += s * s;
    }
    const double mean = sum / static_cast<double>(std::max<std::size_t>(count, 1));
    sp->rms.store(static_cast<float>(std::sqrt(mean)), std::memory_order_release);
}

void AudioWorker::Stop() {
    if (thread_.joinable()) {
        state_->active.store(false, std::memory_order_release);
        // The callback holds a raw pointer to the ring inside this object,
        // so the thread is joined even when the watchdog passes.
        if (stopWithWatchdog({thread_, mutex_, cv_, stopRequested_, threadExited_},
                             kAudioStopWatchdog, kAudioStopPoll,
                             "Tavrel: WARNING - AudioWorker thread did not exit within 2 s "
                             "watchdog; joining anyway\n")) {
            LogToHost("Tavrel: AudioWorker thread joined cleanly\n");
        }
    }
    running_.store(false, std::memory_order_release);
}

void AudioWorker::SetDetectionRunner(DetectionRunner* runner) {
    state_->runner.store(runner, std::memory_order_seq_cst);
    // A callback that loaded the previous runner announced itself before its
    // load, so it is counted here until it is done with that runner. The
    // window is one condition-variable notification long.
    while (state_->runnerUsers.load(std::memory_order_seq_cst) != 0) {
        std::this_thread::yield();
    }
    LogToHost("Tavrel: AudioWorker SetDetectionRunner=%p\n", static_cast<void*>(runner));
}

std::uint32_t AudioWorker::GetSampleRate() const {
    return state_->sampleRate.load(std::memory_order_acquire);
}

float AudioWorker::GetRms() const {
    return state_->rms.load(std::memory_order_acquire);
}

std::vector<audio::AudioDeviceInfo> AudioWorker::ListDevices() {
    try {
        // Held for the whole enumeration: the worker thread cannot destroy
        // the capture under it.
        std::lock_guard captureLock(captureMutex_);
        if (capture_) {
            return capture_->enumerateDevices();
        }
    } catch (const std::exception& e) {
        LogToHost("Tavrel: AudioWorker ListDevices failed (%s)\n", e.what());
    }
    return {};
}

}  // namespace tavrel::driver
