/*
 * Counts the CPUs in the calling thread's affinity mask on Linux, falling back to the hardware
 * thread count and finally to 1.
 */
#include "src/cpu_count.h"

#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace hostweave {

unsigned usable_cpu_count() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
#endif
    const unsigned hw = std::thread::hardware_concurrency();
    return hw > 0 ? hw : 1u;
}

}  // namespace hostweave
