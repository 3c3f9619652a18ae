"""Timing and memory helpers shared by the benchmark scripts."""

import multiprocessing
import os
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


def one_thread_per_numeric_library():
    """Hold OpenMP, OpenBLAS and MKL to one thread each (call before numpy is imported), so that
    both contenders run on one core and small matrix work does not oversubscribe a shared machine."""
    for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ.setdefault(var, "1")


def _measure_child(conn, fn, repeat):
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    best, result = float("inf"), None
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    conn.send((best, peak / 1024.0, result))
    conn.close()


def measure_forked(fn, repeat=5):
    """(best seconds, peak resident-memory growth in MiB, result of the last call) of `fn()` run in
    a forked child, so that the peak, native allocations included, is the contender's own."""
    ctx = multiprocessing.get_context("fork")
    parent, child = ctx.Pipe(duplex=False)
    proc = ctx.Process(target=_measure_child, args=(child, fn, repeat))
    proc.start()
    child.close()  # so that a child that dies before sending ends recv() with EOFError instead of a hang
    out = parent.recv()
    proc.join()
    return out
