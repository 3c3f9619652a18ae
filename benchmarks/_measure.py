"""Shared timing helper of the benchmark scripts."""

import time
import tracemalloc


def measure(fn, repeat=3):
    """Best-of-`repeat` time of `fn()`, the peak of its numpy/Python allocations, and its result."""
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    tracemalloc.start()
    fn()
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    return best, peak, result
