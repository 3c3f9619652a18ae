"""Timing helper of the benchmarks: best-of-N wall time and the peak memory a run adds.

Each contender runs in a forked child process, so its peak resident-set growth is its own.
"""

import multiprocessing
import resource
import time


def _child(conn, fn, repeat):
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    best = float("inf")
    result = None
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    conn.send((best, peak / 1024.0, result))
    conn.close()


def measure(fn, repeat=5):
    """(best seconds, peak RSS growth in MiB, result of the last call) of ``fn()`` in a child."""
    ctx = multiprocessing.get_context("fork")
    parent, child = ctx.Pipe(duplex=False)
    proc = ctx.Process(target=_child, args=(child, fn, repeat))
    proc.start()
    out = parent.recv()
    proc.join()
    return out
