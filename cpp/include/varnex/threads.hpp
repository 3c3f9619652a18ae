// How many threads a native kernel may start.
#pragma once

namespace varnex {

// Number of threads a kernel may run on: the CPUs this process may run on (its affinity
// mask, as `taskset` or a container sets it), lowered by the first of the environment
// variables VARNEX_NUM_THREADS and OMP_NUM_THREADS that holds a positive integer (joblib
// sets OMP_NUM_THREADS in its workers to share the cores among them), by `requested` when
// it is positive, and by `cap` when it is positive. At least 1.
unsigned thread_budget(unsigned requested = 0, unsigned cap = 0);

}  // namespace varnex
