#include "driver/host_log.h"

#include <cstdarg>
#include <cstdio>

#include <openvr_driver.h>

namespace tavrel::driver {

void LogToHost(const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);

    // The destination is chosen anew on every call: the context comes and goes.
    // Without one the log is not even asked for, as its accessor would look it
    // up through the missing context.
    vr::IVRDriverLog* log = vr::VRDriverContext() != nullptr ? vr::VRDriverLog() : nullptr;
    if (log != nullptr) {
        log->Log(buffer);
    } else {
        std::fprintf(stderr, "[Tavrel Driver] %s", buffer);
    }
}

}  // namespace tavrel::driver
