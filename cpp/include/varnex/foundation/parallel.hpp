// The library's threads: how many it may run on, and the one pool that spreads a loop over them.
// The engine, the kernels and the bindings all count processors and start threads through here.
#pragma once

#include <cstddef>
#include <functional>

namespace varnex {

// Number of threads the library may run on: the CPUs this process may run on (its affinity
// mask, as `taskset` or a container sets it), lowered by the first of the environment
// variables VARNEX_NUM_THREADS and OMP_NUM_THREADS that holds a positive integer (joblib
// sets OMP_NUM_THREADS in its workers to share the cores among them), by `requested` when
// it is positive, and by `cap` when it is positive. At least 1.
unsigned thread_budget(unsigned requested = 0, unsigned cap = 0);

// Number of threads of parallel_for(n, body) (at least 1). Until `set_thread_count` is called it is
// thread_budget().
void set_thread_count(std::size_t n);
std::size_t thread_count();

// Runs body(worker, i) for every i in [0, n) on up to `threads` threads (never more than n), the
// calling thread among them. Items are handed out one at a time; `worker` in [0, threads) names the
// thread that runs the item (for per-thread scratch), the calling thread being worker 0. The first
// exception stops the items not yet started and is rethrown in the calling thread once every worker
// has stopped. A thread that cannot be started leaves its items to those that did (the calling
// thread at least). Called from inside the body of a loop that runs on several threads, it runs on
// the calling thread alone, as worker 0 (no pool inside a pool).
void parallel_for(std::size_t n, unsigned threads, const std::function<void(unsigned, std::size_t)>& body);

// Runs body(i) for every i in [0, n) on thread_count() threads, as above.
void parallel_for(std::size_t n, const std::function<void(std::size_t)>& body);

// Runs `body` on a thread of its own that goes on after the call returns (for long-lived workers
// that are not a loop). Throws std::system_error when no thread can be started.
void start_thread(std::function<void()> body);

}  // namespace varnex
