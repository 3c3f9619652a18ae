/*
 * Settles how many threads to use by starting from the CPUs open to the process and lowering that
 * by an environment limit, the request and the cap.
 */
#include "varnex/threads.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace varnex {

namespace {

unsigned affinity_cpus() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    // Pid 0 means the calling thread; if the call fails, the hardware count below is used.
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

// A positive integer held by the environment variable, or 0.
unsigned environment_limit(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return 0;
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success.
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    // The whole text must be a number: "8" gives 8, while "4,2", "0" and "-3" give 0.
    if (errno != 0 || end == text || *end != '\0' || value < 1) return 0;
    return static_cast<unsigned>(std::min<long>(value, 1 << 16));
}

}  // namespace

unsigned thread_budget(unsigned requested, unsigned cap) {
    unsigned budget = affinity_cpus();
    unsigned limit = environment_limit("VARNEX_NUM_THREADS");
    if (limit == 0) limit = environment_limit("OMP_NUM_THREADS");
    if (limit > 0) budget = std::min(budget, limit);
    if (requested > 0) budget = std::min(budget, requested);
    if (cap > 0) budget = std::min(budget, cap);
    // With 16 CPUs, a limit of 8, a request of 12 and a cap of 4, the result is 4.
    return std::max(1u, budget);
}

}  // namespace varnex
