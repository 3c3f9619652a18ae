/*
 * Runs a body over the indices 0 to n - 1 on short-lived threads that draw the next index from a
 * shared counter, so uneven work balances itself. The caller works too, and returns only after all
 * threads have joined.
 */
#include "varnex/engine/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "varnex/threads.hpp"

namespace varnex::engine {

namespace {

std::atomic<std::size_t> g_threads{0};
thread_local bool t_in_pool = false;

// Marks the current thread as running pool work for the lifetime of the guard.
class InPool {
public:
    // Saves the earlier flag, so that a nested guard does not clear the mark of the outer one.
    InPool() : was_(t_in_pool) { t_in_pool = true; }
    ~InPool() { t_in_pool = was_; }
    InPool(const InPool&) = delete;
    InPool& operator=(const InPool&) = delete;

private:
    bool was_;
};

}  // namespace

void set_thread_count(std::size_t n) { g_threads = std::max<std::size_t>(1, n); }

std::size_t thread_count() {
    const std::size_t n = g_threads.load();
    return n ? n : static_cast<std::size_t>(varnex::thread_budget());
}

void parallel_for(std::size_t n, const std::function<void(std::size_t)>& body) {
    // A call from inside pool work runs serially, which keeps nested loops from multiplying
    // threads. Three indices with a count of 8 use 3 threads, two of them new.
    const std::size_t threads = t_in_pool ? 1 : std::min(n, thread_count());
    if (threads <= 1) {
        for (std::size_t i = 0; i < n; ++i) body(i);
        return;
    }
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr error;
    std::mutex m;
    auto worker = [&] {
        InPool guard;
        for (;;) {
            const std::size_t i = next.fetch_add(1);
            if (i >= n || failed.load()) return;
            try {
                body(i);
            } catch (...) {
                std::lock_guard<std::mutex> lock(m);
                // Only the first exception caught is kept; bodies already running still finish.
                if (!error) error = std::current_exception();
                failed = true;
            }
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(threads - 1);
    for (std::size_t k = 1; k < threads; ++k) pool.emplace_back(worker);
    worker();
    for (auto& th : pool) th.join();
    if (error) std::rethrow_exception(error);
}

}  // namespace varnex::engine
