// The engine's threads: how many there are and how work is spread over them.
#pragma once

#include <cstddef>
#include <functional>

namespace varnex::engine {

// Number of engine threads (at least 1). Until `set_thread_count` is called it is what
// `varnex::thread_budget()` allows: the CPUs of the process's affinity mask, lowered by
// VARNEX_NUM_THREADS or OMP_NUM_THREADS.
void set_thread_count(std::size_t n);
std::size_t thread_count();

// Runs body(i) for every i in [0, n) on engine threads. The first exception stops the work that has
// not started and is rethrown in the calling thread. Called from inside such a body it runs on the
// calling thread alone (no nested pools).
void parallel_for(std::size_t n, const std::function<void(std::size_t)>& body);

}  // namespace varnex::engine
