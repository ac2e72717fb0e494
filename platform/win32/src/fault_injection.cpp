/*
 * Lets tests make named platform operations fail on demand and count how often each one is called.
 * failNext arms a fault for one operation name. consumeFault is asked on each call through
 * injectedFailure, which sets the armed error as the last error. callCount reads the tally, and
 * one mutex guards both maps.
 */
#include <map>
#include <mutex>
#include <string>

#include "internal.h"
#include "tavrel/platform_testing.h"

namespace tavrel::platform::testing {
namespace {

struct Fault {
    int skip = 0;
    int count = 0;
    DWORD error = 0;
};

struct Registry {
    std::mutex mutex;
    std::map<std::string, Fault, std::less<>> faults;
    std::map<std::string, int, std::less<>> calls;
};

Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: stand-ins run during static teardown
    return *r;
}

}  // namespace

void failNext(std::string_view operation, int count, DWORD error, int skip) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.faults[std::string(operation)] = Fault{skip, count, error};
}

void clearFaults() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.faults.clear();
}

int callCount(std::string_view operation) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.calls.find(operation);
    return it == r.calls.end() ? 0 : it->second;
}

void resetCallCounts() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.calls.clear();
}

bool consumeFault(std::string_view operation, DWORD* error) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // Every call is counted, whether a fault is armed or not, and clearFaults leaves these counts
    // alone.
    ++r.calls[std::string(operation)];
    auto it = r.faults.find(operation);
    if (it == r.faults.end()) {
        return false;
    }
    Fault& f = it->second;
    // For example, failNext("ReadFile", 2, e, 1) lets the first call pass and fails the second and
    // third with e. The third call also erases the entry, so the fourth passes. A count of zero or
    // less never fails but stays registered.
    if (f.skip > 0) {
        --f.skip;
        return false;
    }
    if (f.count <= 0) {
        return false;
    }
    if (--f.count == 0) {
        *error = f.error;
        r.faults.erase(it);
        return true;
    }
    *error = f.error;
    return true;
}

}  // namespace tavrel::platform::testing

namespace tavrel::platform::detail {

bool injectedFailure(const char* operation) {
    DWORD error = 0;
    if (testing::consumeFault(operation, &error)) {
        SetLastError(error);
        return true;
    }
    return false;
}

}  // namespace tavrel::platform::detail
