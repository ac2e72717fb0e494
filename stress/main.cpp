// test_device_provider_lifecycle_stress: 50 construct / Init / destroy cycles
// of the device provider without a host, then a handle-count comparison.
#include <iostream>

#include "stress/lifecycle_stress.h"

int main() {
    return tavrel::stress::runLifecycleStress({}, std::cout, std::cerr);
}
