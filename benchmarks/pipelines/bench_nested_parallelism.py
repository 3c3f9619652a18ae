"""Nested parallelism: common calls with their default job counts, with one job, and eight at once
inside a caller's pool of worker processes (joblib/loky) or of threads.

Cases (small, ordinary sizes, as a first hour of use meets them):
- ``stomp``: the engine's matrix profile of a 20,000-point random walk, m = 100 (the engine's threads);
- ``resample``: a keyed collection of 200 keys x 200 observations resampled with linear interpolation;
- ``custom1``: `customTimeSeriesFeatures` of one window (the transform at forecast time; joblib tasks);
- ``custom300``: `customTimeSeriesFeatures` of 290 windows;
- ``dosparel``: `Dosparel` fit and forecast of two seasonal targets of 300 points (a task per target);
- ``imputer``: `PredictiveImputer` fit and transform of a 300 x 4 table with 10 % gaps (its random
  forests on every processor; with one job, forests of n_jobs=1).

Every figure comes from a fresh child process, so that a pool of worker processes that an earlier
case started cannot serve a later one. Modes: ``default`` (the call's own default job count, engine
threads from the affinity mask), ``one`` (n_jobs=1 and ``VARNEX_NUM_THREADS=1``), ``seq8`` (eight
default calls one after another), ``loky8`` (eight default calls in a caller's joblib pool of eight
worker processes, started before timing) and ``thr8`` (eight default calls in a ThreadPoolExecutor of
eight threads). Printed per case and mode: wall and CPU seconds of the process, the ratio of the wall
time against ``one`` (single calls) or ``seq8`` (eight calls), the most threads one process held
(``/proc/self/task``, sampled every millisecond), the child processes it started and its peak
resident memory (MiB).

    python benchmarks/pipelines/bench_nested_parallelism.py [--cases stomp,custom1,...] [--modes ...]
"""

import argparse
import glob
import json
import os
import resource
import subprocess
import sys
import threading
import time

CASES = ("stomp", "resample", "custom1", "custom300", "dosparel", "imputer")
MODES = ("default", "one", "seq8", "loky8", "thr8")


def _threads():
    return len(os.listdir("/proc/self/task"))


def _children():
    """Processes whose parent is this process (one that ends while they are read counts none)."""
    count = 0
    for path in glob.glob("/proc/[0-9]*/stat"):
        try:
            with open(path) as stat:
                count += int(stat.read().rsplit(")", 1)[1].split()[1]) == os.getpid()
        except (OSError, IndexError, ValueError):
            pass
    return count


class _ThreadPeak:
    """The most threads of this process while the block runs."""

    def __enter__(self):
        self.peak, self._stop = _threads(), threading.Event()
        self._sampler = threading.Thread(target=self._sample, daemon=True)
        self._sampler.start()
        return self

    def _sample(self):
        while not self._stop.is_set():
            self.peak = max(self.peak, _threads() - 1)  # less the sampler
            time.sleep(0.001)

    def __exit__(self, *exc):
        self._stop.set()
        self._sampler.join()


def _case(name, one):
    """A call of the case `name`, with its data made ahead (a function of no arguments whose result
    is a float checksum)."""
    import numpy as np

    jobs = {"n_jobs": 1} if one else {}
    rng = np.random.default_rng(0)
    if name == "stomp":
        from varnex_ts_libs.deps import tivra
        from varnex_ts_libs.deps.tivra.ml import nebrusk
        x = rng.normal(size=20_000).cumsum()
        return lambda: float(np.sum(nebrusk.stomp(tivra.observations(np.arange(x.size), x).to_time_series(),
                                                  100)[0]))
    if name == "resample":
        from varnex_ts_libs.deps import tivra
        from varnex_ts_libs.deps.tivra.functions import interpolators
        ticks = np.sort(rng.integers(0, 600, size=(200, 200)), axis=1) + np.arange(200)
        values = rng.normal(size=(200, 200))

        def resample():
            keyed = tivra.lendrova({k: tivra.observations(ticks[k], values[k]) for k in range(200)})
            out = keyed.materialize().resample(2, interpolators.linear())
            return float(sum(np.nansum(out[k].to_numpy()[1]) for k in range(200)))
        return resample
    if name in ("custom1", "custom300"):
        from varnex_ts_libs.vesk.transformers.preprocessing.cadrimo import customTimeSeriesFeatures
        X = rng.normal(size=(11 if name == "custom1" else 300, 2)).cumsum(axis=0)
        model = customTimeSeriesFeatures([0, 1], [0], ["abs_energy"], ["mean", "std"], lookback_win=10, **jobs)
        model.fit(X)
        return lambda: float(np.sum(model.transform(X)[0]))
    if name == "dosparel":
        from varnex_ts_libs.vesk.estimators.time_series.models.Dosparel import Dosparel
        t = np.arange(300)
        X = np.column_stack([0.01 * t + np.sin(2 * np.pi * t / p) + rng.normal(0, 0.3, t.size) for p in (7, 12)])
        return lambda: float(np.sum(Dosparel(target_columns=[0, 1], **jobs).fit(X).predict()))
    if name == "imputer":
        from sklearn.ensemble import RandomForestRegressor
        from varnex_ts_libs.vesk.imputers.gunvelle import PredictiveImputer
        X = rng.normal(size=(300, 4)).cumsum(axis=0)
        X[rng.random(X.shape) < 0.1] = np.nan
        forest = {"base_model": RandomForestRegressor(n_estimators=10, n_jobs=1, random_state=33)} if one else {}
        return lambda: float(np.sum(PredictiveImputer(**forest).fit(X).transform(X)))
    raise ValueError(name)


def _warm(name):
    """Imports what the case needs (in a worker of the caller's pool, before timing)."""
    _case(name, one=False)


def _timed_in_worker(name):
    """(wall seconds, most threads, checksum) of one default call of the case, in a pool worker."""
    call = _case(name, one=False)
    with _ThreadPeak() as peak:
        start = time.perf_counter()
        value = call()
    return time.perf_counter() - start, peak.peak, value


def child(name, mode):
    """Runs one case in one mode in this process and prints its figures as JSON."""
    import numpy as np
    from concurrent.futures import ThreadPoolExecutor

    call = _case(name, one=(mode == "one"))
    worker_threads = 0
    if mode == "loky8":
        from joblib import Parallel, delayed
        Parallel(n_jobs=8)(delayed(_warm)(name) for _ in range(8))  # start the caller's workers
    with _ThreadPeak() as peak:
        wall, cpu = time.perf_counter(), time.process_time()
        if mode in ("default", "one"):
            values = [call()]
        elif mode == "seq8":
            values = [call() for _ in range(8)]
        elif mode == "thr8":
            with ThreadPoolExecutor(8) as pool:
                values = list(pool.map(lambda _: call(), range(8)))
        else:
            from joblib import Parallel, delayed
            results = Parallel(n_jobs=8)(delayed(_timed_in_worker)(name) for _ in range(8))
            worker_threads = max(r[1] for r in results)
            values = [r[2] for r in results]
        wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    print(json.dumps(dict(wall=wall, cpu=cpu, threads=max(peak.peak, worker_threads), children=_children(),
                          rss=resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024,
                          same=bool(np.allclose(values, values[0], rtol=0, atol=0, equal_nan=True)),
                          value=values[0])))


def run(name, mode, limit_gib=12, timeout=900):
    env = dict(os.environ)
    if mode == "one":
        env["VARNEX_NUM_THREADS"] = "1"
    # At most limit_gib of address space, and never more than the caller's own limit (a child may not raise it).
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    cap = limit_gib << 30 if hard == resource.RLIM_INFINITY else min(limit_gib << 30, hard)

    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (cap, cap))

    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", name, mode], capture_output=True,
                         text=True, env=env, timeout=timeout, cwd="/tmp", preexec_fn=limit)
    if out.returncode != 0:
        raise RuntimeError(f"{name} {mode} failed:\n{out.stderr[-2000:]}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cases", default=",".join(CASES))
    parser.add_argument("--modes", default=",".join(MODES))
    parser.add_argument("--child", nargs=2)
    args = parser.parse_args()
    if args.child:
        child(*args.child)
        return
    modes = args.modes.split(",")
    print(f"CPUs {os.cpu_count()}, affinity {len(os.sched_getaffinity(0))}, load average {os.getloadavg()[0]:.1f}")
    print(f"{'case':10} {'mode':8} {'wall [s]':>9} {'cpu [s]':>8} {'ratio':>6} {'threads':>7} {'children':>8} "
          f"{'peak [MiB]':>10} same")
    for name in args.cases.split(","):
        figures = {mode: run(name, mode) for mode in modes}
        for mode, f in figures.items():
            base = figures.get("seq8" if mode in ("seq8", "loky8", "thr8") else "one")
            ratio = f["wall"] / base["wall"] if base else float("nan")
            agree = f["same"] and (not base or f["value"] == base["value"] or abs(f["value"] - base["value"]) <= 1e-9
                                   * max(1.0, abs(base["value"])))
            print(f"{name:10} {mode:8} {f['wall']:9.3f} {f['cpu']:8.3f} {ratio:6.2f} {f['threads']:7d} "
                  f"{f['children']:8d} {f['rss']:10.0f} {agree}", flush=True)


if __name__ == "__main__":
    main()
