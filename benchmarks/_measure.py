"""Timing helper of the benchmarks: best-of-N wall time and the peak memory a run adds.

Each contender runs in a forked child process, so its peak resident-set growth is its own.
Import this module before numpy: it holds the numeric libraries to one thread each, so that both
contenders run on one core and small matrix work does not oversubscribe a shared machine.
"""

import os

for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import multiprocessing  # noqa: E402
import resource  # noqa: E402
import time  # noqa: E402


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
