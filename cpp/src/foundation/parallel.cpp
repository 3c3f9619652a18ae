/*
 * Runs the items of a loop over several threads and works out how many threads to use. Both
 * parallel_for overloads end in run_pool, where the calling thread is worker 0 and the workers
 * draw item numbers from one shared counter. The first exception is kept and raises a failure
 * flag, which PoolStop makes visible to poll_interrupt; the caller gets that exception once the
 * started threads have joined. A loop begun inside a threaded loop's item runs serially on its own
 * thread.
 */
#include "varnex/foundation/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

#include "pool_stop.hpp"

namespace varnex {

namespace {

unsigned affinity_cpus() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
#endif
    // hardware_concurrency may return 0 when the count is unknown, so the result is raised to at
    // least 1.
    return std::max(1u, std::thread::hardware_concurrency());
}

// A positive integer held by the environment variable, or 0.
unsigned environment_limit(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return 0;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    // The whole text must be one number: "8" gives 8, while "8,4", "0" and "-2" give 0, which
    // thread_budget takes as no limit.
    if (errno != 0 || end == text || *end != '\0' || value < 1) return 0;
    return static_cast<unsigned>(std::min<long>(value, 1 << 16));
}

// Most threads one loop starts (a bound on what set_thread_count may ask for).
constexpr std::size_t kMostThreads = std::size_t{1} << 16;

// Zero means that no count was set; set_thread_count stores at least 1, so thread_count falls back
// on the budget only before the first set.
std::atomic<std::size_t> g_threads{0};
thread_local bool t_in_pool = false;

// Marks the current thread as running pool work for the lifetime of the guard.
class InPool {
public:
    InPool() : was_(t_in_pool) { t_in_pool = true; }
    ~InPool() { t_in_pool = was_; }
    InPool(const InPool&) = delete;
    InPool& operator=(const InPool&) = delete;

private:
    bool was_;
};

// The pool behind both parallel_for: `run(worker, i)` for every i in [0, n).
template <class Run>
void run_pool(std::size_t n, std::size_t threads, const Run& run) {
    // With 3 items and 8 threads asked for, 3 workers run.
    const auto t =
        static_cast<unsigned>(t_in_pool ? 1 : std::min({n, std::max<std::size_t>(1, threads), kMostThreads}));
    if (t <= 1) {
        for (std::size_t i = 0; i < n; ++i) run(0u, i);
        return;
    }
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr error;
    std::mutex m;
    auto worker = [&](unsigned w) {
        InPool guard;
        detail::PoolStop stop(&failed);
        for (;;) {
            // Each index is handed out once. The flag is read after the draw, so a drawn item may
            // be dropped once another has failed.
            const std::size_t i = next.fetch_add(1);
            if (i >= n || failed.load()) return;
            try {
                run(w, i);
            } catch (...) {
                std::lock_guard<std::mutex> lock(m);
                if (!error) error = std::current_exception();
                failed = true;
            }
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(t - 1);
    try {
        for (unsigned w = 1; w < t; ++w) pool.emplace_back(worker, w);
    } catch (const std::system_error&) {
        // No more threads to be had: the ones started and this one share the items.
    }
    worker(0);
    // The workers hold references to the locals above, so all must end before this function
    // returns. After the joins, error can be read without the lock.
    for (auto& th : pool) th.join();
    if (error) std::rethrow_exception(error);
}

}  // namespace

// The smallest bound wins: 16 usable CPUs, a variable of 8, a request of 12 and a cap of 4 give 4.
// A zero argument sets no bound.
unsigned thread_budget(unsigned requested, unsigned cap) {
    unsigned budget = affinity_cpus();
    unsigned limit = environment_limit("VARNEX_NUM_THREADS");
    if (limit == 0) limit = environment_limit("OMP_NUM_THREADS");
    if (limit > 0) budget = std::min(budget, limit);
    if (requested > 0) budget = std::min(budget, requested);
    if (cap > 0) budget = std::min(budget, cap);
    return std::max(1u, budget);
}

void set_thread_count(std::size_t n) { g_threads = std::max<std::size_t>(1, n); }

std::size_t thread_count() {
    const std::size_t n = g_threads.load();
    return n ? n : static_cast<std::size_t>(thread_budget());
}

void parallel_for(std::size_t n, unsigned threads, const std::function<void(unsigned, std::size_t)>& body) {
    run_pool(n, threads, body);
}

void parallel_for(std::size_t n, const std::function<void(std::size_t)>& body) {
    run_pool(n, thread_count(), [&body](unsigned, std::size_t i) { body(i); });
}

void start_thread(std::function<void()> body) { std::thread(std::move(body)).detach(); }

}  // namespace varnex
