"""Shared ground of the benchmark scripts: the peer data sets, the accuracy measure, timing and peak memory.

The scripts live in one folder per area (`benchmarks/<area>/bench_*.py`). Each makes this module
importable with one line ahead of its imports, so that it runs from any working directory:

    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # benchmarks/, for _common

Only the standard library is imported here at load time: a script may hold the numeric libraries to
one thread (`one_thread_per_numeric_library`) after importing this module and before numpy loads.
"""

import contextlib
import importlib.util
import io
import multiprocessing
import os
import pathlib
import resource
import time
import tracemalloc

REPOSITORY = pathlib.Path(__file__).resolve().parent.parent
MIB = 2 ** 20


# --- threads ---------------------------------------------------------------------------------------

def one_thread_per_numeric_library():
    """Hold OpenMP, OpenBLAS and MKL to one thread each (call before numpy is imported), so that
    both contenders run on one core and small matrix work does not oversubscribe a shared machine."""
    for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ.setdefault(var, "1")


# --- timing ----------------------------------------------------------------------------------------

def timed(fn, repeat=1, long_run=float("inf")):
    """(the shortest wall-clock time of `repeat` runs of `fn()` in seconds, the result of the last run);
    the runs stop early once the shortest so far took longer than `long_run` seconds."""
    best, result = float("inf"), None
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
        if best > long_run:
            break
    return best, result


def best_of(fn, repeat):
    """The shortest of `repeat` wall-clock times of `fn()`, in seconds."""
    return timed(fn, repeat)[0]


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


def quiet(fn):
    """`fn` with its standard output swallowed (progress lines of the code under test)."""
    def run():
        with contextlib.redirect_stdout(io.StringIO()):
            return fn()
    return run


# --- peak memory -----------------------------------------------------------------------------------

def traced_peak(fn):
    """(the peak of the numpy/Python allocations of one run of `fn()` in bytes, traced with
    tracemalloc; its result). Native allocations of the engine and the kernels are not seen."""
    tracemalloc.start()
    try:
        result = fn()
        return tracemalloc.get_traced_memory()[1], result
    finally:
        tracemalloc.stop()


def measure(fn, repeat=3, long_run=float("inf")):
    """Best-of-`repeat` time of `fn()` (see `timed`), the peak of its numpy/Python allocations in
    bytes (one more, traced run) and its result."""
    best, result = timed(fn, repeat, long_run)
    return best, traced_peak(fn)[0], result


def peak_rss_mib():
    """The process's peak resident memory so far, in MiB."""
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def peak_memory_text():
    """The process's peak resident memory so far, for the last line of a benchmark."""
    return f"peak memory: {peak_rss_mib():.0f} MiB"


def _measure_child(conn, fn, repeat, send_result):
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    best, result = timed(fn, repeat)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    conn.send((best, peak / 1024.0, result if send_result else None))
    conn.close()


def measure_forked(fn, repeat=5, send_result=True):
    """(best seconds, peak resident-memory growth in MiB, result of the last call) of `fn()` run in
    a forked child, so that the peak, native allocations included, is the contender's own. With
    `send_result=False` the result stays in the child (None is returned in its place)."""
    ctx = multiprocessing.get_context("fork")
    parent, child = ctx.Pipe(duplex=False)
    proc = ctx.Process(target=_measure_child, args=(child, fn, repeat, send_result))
    proc.start()
    child.close()
    while not parent.poll(1.0):
        if not proc.is_alive():
            proc.join()
            raise RuntimeError("the measured child process ended without a result (exit code %s)" % proc.exitcode)
    out = parent.recv()
    proc.join()
    return out


def forked_peak_mib(fn):
    """The peak resident-memory growth in MiB of one run of `fn()` in a forked child."""
    return measure_forked(fn, 1, send_result=False)[1]


# --- modules of the repository --------------------------------------------------------------------

def load_module(relative_path):
    """A Python file of the repository as a module, by its path below the repository's root: the
    numpy transcription under `tests/` that a test compares the native code with (timed here as the
    peer), or an example script."""
    path = REPOSITORY / relative_path
    spec = importlib.util.spec_from_file_location(path.stem, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# --- peer data sets (statsmodels' data sets) --------------------------------------------------------

def macrodata():
    """The quarterly US macroeconomic series (1959-2009, 203 rows) as a pandas data frame."""
    import statsmodels.api as sm

    return sm.datasets.macrodata.load_pandas().data


def co2_weekly():
    """Mauna Loa CO2 concentrations, weekly (2,284 values) as a pandas series on dates, the gaps
    filled linearly."""
    import statsmodels.api as sm

    return sm.datasets.co2.load_pandas().data["co2"].interpolate()


def co2_monthly():
    """The means per month of `co2_weekly()` (526 values)."""
    return co2_weekly().resample("MS").mean().to_numpy(dtype=float)


def elnino():
    """El Nino sea surface temperatures, one value per month (1950-2010) in time order."""
    import statsmodels.api as sm

    return sm.datasets.elnino.load_pandas().data.drop(columns="YEAR").to_numpy(dtype=float).ravel()


def sunspots():
    """The yearly sunspot numbers (1700-2008)."""
    import statsmodels.api as sm

    return sm.datasets.sunspots.load_pandas().data["SUNACTIVITY"].to_numpy(dtype=float)


def nile():
    """The yearly flow of the Nile at Aswan (1871-1970)."""
    import statsmodels.api as sm

    return sm.datasets.nile.load_pandas().data["volume"].to_numpy(dtype=float)


def seasonal_series():
    """The statsmodels series of the forecasting benchmarks with their seasons, name -> (values,
    season; 1 for none): co2 by month (12) and by week (52), El Nino (12), the sunspot numbers plus
    one (11; positive, for the multiplicative models) and the Nile flow (none)."""
    return {
        "co2-monthly": (co2_monthly(), 12),
        "co2-weekly": (co2_weekly().to_numpy(dtype=float), 52),
        "elnino": (elnino(), 12),
        "sunspots": (sunspots() + 1.0, 11),
        "nile": (nile(), 1),
    }


# --- accuracy --------------------------------------------------------------------------------------

def smape(actual, forecast):
    """The symmetric mean absolute percentage error of `forecast` in percent (a pair of zeros counts
    as no error); inf when the shapes differ or a forecast value is not finite."""
    import numpy as np

    actual, forecast = np.asarray(actual, dtype=float), np.asarray(forecast, dtype=float)
    if forecast.shape != actual.shape or not np.all(np.isfinite(forecast)):
        return float("inf")
    den = np.abs(actual) + np.abs(forecast)
    ratio = np.where(den > 0, 2 * np.abs(forecast - actual) / np.where(den > 0, den, 1), 0.0)
    return 100.0 * float(np.mean(ratio))
