"""Many short series fitted and forecast on Python threads: the speed-up over one thread, against 8 processes.

Every task takes one monthly series (144 values, a season of 12 with its own phase, level, trend
and noise), fits a model to it and asks for the 12 forecasts and their 95 % bounds after it. Roads:

  hw        BristelForecaster(algorithm="hw", samples_per_season=12): fit, predict(), predict_proba()
  hw-model  the engine Holt-Winters model itself (forecasters.hws): update_model with the history,
            then the batched forecasts and bounds at the 12 times after it
  arima     BristelForecaster(algorithm="arima") as in `hw`: the reference, whose fit is long
            enough for threads to scale (fewer series by default: one fit takes a tenth of a second)
  floor     no model: a few microseconds of Python, then a SHA-256 of 384 KiB (hashlib lets go of the
            GIL across it, about as long as a Holt-Winters fit): what the machine's hand-over of the
            GIL between threads allows a task of that shape, whatever the package does

Each road runs its series on 1 thread, on a pool of N Python threads (one series per task; and
again with the tasks in the chunks the processes get, so that the pool's own hand-overs per task
are the same on both sides) and on a pool of N processes (the named peer; forked workers, started
before timing). The runs of a road are
timed in turn, best of `--repeat`, so that a change of the machine's load reaches all of them alike;
the load average (as `uptime` gives it) is printed before and after: the speed-ups need N free
cores and are only comparable between runs under the same load (on a loaded machine a thread that
holds the GIL is also preempted, and the other threads wait for it). The time per series that holds
the GIL (one thread, the fits inside the engine taken out) bounds the speed-up of the threads and
hardly depends on the load. The script prints the time per
series, the speed-ups over one thread, threads against processes, whether every run gave the
forecasts of the single thread, and the peak memory of this process and of the worker processes.

    python benchmarks/forecasting/bench_many_series_threads.py [--series 1000] [--arima-series 200]
        [--workers 8] [--repeat 3] [--roads hw,hw-model,arima,floor]
"""

import argparse
import hashlib
import itertools
import multiprocessing
import os
import pathlib
import resource
import sys
import time
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # benchmarks/, for _common

from _common import best_of_interleaved, one_thread_per_numeric_library, peak_rss_mib  # noqa: E402

one_thread_per_numeric_library()

import numpy as np  # noqa: E402  (after the thread settings, which the BLAS reads when loaded)

from varnex_ts_libs.bristel.gorvantel import BristelForecaster  # noqa: E402
from varnex_ts_libs.deps.tivra import forecasters  # noqa: E402

LENGTH, SEASON, HORIZON = 144, 12, 12
SERIES = []  # the series of the current run; forked workers inherit them


def make_series(count, seed=0):
    """`count` positive monthly series of LENGTH values, one column each."""
    rng = np.random.default_rng(seed)
    t = np.arange(LENGTH)
    out = []
    for _ in range(count):
        level, slope, amplitude = rng.uniform(50, 500), rng.uniform(-0.1, 0.6), rng.uniform(3, 30)
        y = level + slope * t + amplitude * np.sin(2 * np.pi * t / SEASON + rng.uniform(0, 2 * np.pi))
        out.append((y + rng.normal(0, 0.05 * amplitude, LENGTH)).reshape(-1, 1))
    return out


def _forecaster_road(algorithm, x):
    model = BristelForecaster(algorithm=algorithm, prediction_horizon=HORIZON, samples_per_season=SEASON).fit(x)
    # Both results as they come: joining them in numpy would let go of the GIL once more per series.
    return model.predict(None), model.predict_proba(None)


# The ticks of the history and of the forecast steps, made once: numpy lets go of the GIL to fill
# an array, and remaking these in every task would measure numpy's hand-overs, not the model's.
HISTORY_TICKS, STEP_TIMES = np.arange(LENGTH), np.arange(LENGTH, LENGTH + HORIZON)


def _model_road(x):
    model = forecasters.hws(samples_per_season=SEASON, initial_training_seasons=LENGTH // SEASON)
    model.update_model(HISTORY_TICKS, x[:, 0])
    # Both results as they come, as in the forecaster road.
    return model._forecasts_at(STEP_TIMES), model._predictions_at(STEP_TIMES, 0.95)[:, 1:]


FLOOR_BYTES = bytes(3 << 17)


def _floor_road(x):
    total = 0.0
    for value in x[:32, 0].tolist():  # a little work holding the GIL
        total += value
    return total, hashlib.sha256(FLOOR_BYTES).digest()


ROADS = {
    "hw": lambda x: _forecaster_road("hw", x),
    "hw-model": _model_road,
    "arima": lambda x: _forecaster_road("arima", x),
    "floor": _floor_road,
}


def _task(road_and_index):
    road, i = road_and_index
    return ROADS[road](SERIES[i])


def gil_share(road, count):
    """(seconds per series on one thread, the part of it spent holding the GIL): one pass over the
    series with the time inside the engine's model updates (the calls that let go of the GIL while
    they fit; the floor road's hash) taken out. Unlike the speed-ups it hardly depends on the machine's load; N threads
    can be at most (time / time holding the GIL) times faster than one."""
    engine_class = type(forecasters.hws(samples_per_season=SEASON, initial_training_seasons=2)._j_fm)
    names = [name for name in ("updateModel", "updateModelSpan", "updateModelAhead") if hasattr(engine_class, name)]
    updates = {(engine_class, name): getattr(engine_class, name) for name in names}
    updates[hashlib, "sha256"] = hashlib.sha256  # the floor road's call that lets go of the GIL
    inside = [0.0]

    def timed(update):
        def timed_update(*args):
            start = time.perf_counter()
            try:
                return update(*args)
            finally:
                inside[0] += time.perf_counter() - start
        return timed_update

    for (owner, name), update in updates.items():
        setattr(owner, name, timed(update))
    try:
        start = time.perf_counter()
        for i in range(count):
            _task((road, i))
        total = time.perf_counter() - start
    finally:
        for (owner, name), update in updates.items():
            setattr(owner, name, update)
    return total / count, (total - inside[0]) / count


def _chunk_task(chunk):
    return [_task(task) for task in chunk]


def _same_results(ours, reference):
    """Whether two runs' lists of results (arrays, or tuples of arrays) hold the same values."""
    def flat(result):
        parts = result if isinstance(result, tuple) else (result,)
        return np.concatenate([np.ravel(np.frombuffer(part, np.uint8) if isinstance(part, bytes) else part)
                               for part in parts])
    return len(ours) == len(reference) and all(
        np.array_equal(flat(a), flat(b), equal_nan=True) for a, b in zip(ours, reference))


def load_text():
    return "load average %.1f %.1f %.1f" % os.getloadavg()


def run_road(road, count, workers, repeat):
    SERIES[:] = make_series(count)
    tasks = [(road, i) for i in range(count)]
    results = {}

    def keep(name, fn):
        def run():
            results[name] = fn()
        return run

    names = ["1 thread", f"{workers} threads", f"{workers} threads, chunks", f"{workers} processes"]
    chunk = max(1, count // (8 * workers))  # a few tasks per message, eight messages per worker
    chunks = [tasks[start:start + chunk] for start in range(0, count, chunk)]
    single = keep(names[0], lambda: [_task(task) for task in tasks])
    # The pool forks after the series are made: its workers inherit them.
    with ThreadPoolExecutor(workers) as threads, multiprocessing.get_context("fork").Pool(workers) as processes:
        threaded = keep(names[1], lambda: list(threads.map(_task, tasks)))
        chunked = keep(names[2], lambda: list(itertools.chain.from_iterable(threads.map(_chunk_task, chunks))))
        forked = keep(names[3], lambda: processes.map(_task, tasks, chunksize=chunk))
        forked()  # the workers import and warm up before timing
        times = best_of_interleaved([single, threaded, chunked, forked], repeat)
    same = all(_same_results(results[name], results[names[0]]) for name in names)
    base = times[0]
    per_series, holding = gil_share(road, count)
    print(f"{road} ({count} series): {holding * 1e3:.3f} of {per_series * 1e3:.3f} ms/series hold the GIL "
          f"(limit of the speed-up on {workers} threads: {min(workers, per_series / holding):.1f})")
    for name, seconds in zip(names, times):
        print(f"  {name:>17}: {seconds:8.3f} s  {seconds / count * 1e3:7.3f} ms/series  speed-up {base / seconds:5.2f}")
    print(f"  time of processes (peer) / threads: {times[3] / times[1]:.2f} (in chunks {times[3] / times[2]:.2f})   "
          f"same forecasts in every run: {same}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--series", type=int, default=1000)
    parser.add_argument("--arima-series", type=int, default=200)
    parser.add_argument("--workers", type=int, default=8)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--roads", default="hw,hw-model,arima,floor")
    args = parser.parse_args()
    roads = args.roads.split(",")
    print(f"{args.workers} workers, {len(os.sched_getaffinity(0))} usable cores; before: {load_text()}")
    started = time.perf_counter()
    for road in roads:
        run_road(road, args.arima_series if road == "arima" else args.series, args.workers, args.repeat)
    children = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
    print(f"after: {load_text()} ({time.perf_counter() - started:.0f} s)")
    print(f"peak memory: {peak_rss_mib():.0f} MiB in this process, {children:.0f} MiB in the largest worker")


if __name__ == "__main__":
    main()
