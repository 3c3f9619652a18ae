"""Timing and memory helpers shared by the benchmark scripts."""

import resource
import time
import tracemalloc


def best_of(fn, repeat):
    """The shortest of `repeat` wall-clock times of `fn()`, in seconds."""
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def best_of_interleaved(fns, repeat):
    """The shortest wall-clock time of every function of `fns`, timed in turn `repeat` times,
    so that a change of the machine's load reaches all of them alike."""
    best = [float("inf")] * len(fns)
    for _ in range(repeat):
        for i, fn in enumerate(fns):
            t0 = time.perf_counter()
            fn()
            best[i] = min(best[i], time.perf_counter() - t0)
    return best


def peak_memory_text():
    """The process's peak resident memory so far, for the last line of a benchmark."""
    return f"peak memory: {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MiB"


def measure(fn, repeat=3):
    """Best-of-`repeat` time of `fn()`, the peak of its numpy/Python allocations, and its result."""
    best, result = float("inf"), None
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    tracemalloc.start()
    fn()
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    return best, peak, result
