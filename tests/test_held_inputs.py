"""Arrays of the caller that native work reads with the GIL given up, or after Python code that it
runs (a later argument's conversion): another thread, or that code, that resizes one meanwhile
(``refcheck=False``, which frees or moves its memory) is refused with numpy's ValueError, or does
not reach what the call reads, instead of leaving the work reading freed memory. Each case runs in
a child interpreter, so that a crash fails the test instead of the test run."""

import subprocess
import sys
import textwrap

import pytest

# name: (the caller's array, the call that reads it)
CASES = {
    "shift_stack": ("np.random.default_rng(0).random((3000, 300))", "k.shift_stack(x, [0, 1, 2, 3])"),
    "gather_windows": ("np.random.default_rng(0).random((3000, 300))",
                       "k.gather_windows(x, 10, 2900, list(range(300)) * 4, [0, -1, -5, -9] * 300)"),
    "fold_windows_mean": ("np.random.default_rng(0).random((3000, 300))", "k.fold_windows_mean(x, 3299, 1)"),
    "running_median": ("np.random.default_rng(0).random(100_000)", "k.running_median(x, 20)"),
    "build_history": ("np.sort(np.random.default_rng(0).random(200_000))",
                      "h.build_history(x, np.zeros(200_000, dtype=np.uint64), 8, -1)"),
    "partition_rows": ("np.random.default_rng(0).random(1_000_000)",
                       "e.partition_rows(np.zeros(1_000_000, dtype=np.int64), 1, [x])"),
    "group_order": ("np.zeros(1_000_000, dtype=np.int64)", "e.group_order(x, 1)"),
    # the native pass of the imputer's transform, over the caller's table
    "gap filling": ("np.where(np.arange(2_000_000).reshape(-1, 4) % 3 == 0, np.nan, 1.0)",
                    "BristelInterpolator('linear')._getTransform({'interpolator_type': 'linear'})"
                    ".fillColumns(x, [0, 1, 2, 3], np.empty(x.shape, order='F'), [0, 1, 2, 3])"),
}

SCRIPT = """
import threading
import numpy as np
from varnex_ts_libs import _engine as e, _hawkes as h, _kernels as k
from varnex_ts_libs.bristel.hostrabel import BristelInterpolator

x = {make}
shape, done = x.shape, threading.Event()
# Shrunk, the memory is freed; grown (of the same rank, which a call between two resizes still
# reads), it moves elsewhere.
sizes = [1, shape, (2 * shape[0],) + shape[1:], shape]

def resize_meanwhile():
    while not done.is_set():
        for size in sizes:
            try:
                x.resize(size, refcheck=False)
            except ValueError:  # refused while the work reads it
                pass

thread = threading.Thread(target=resize_meanwhile)
thread.start()
try:
    for _ in range(20):
        try:
            {call}
        except (ValueError, IndexError):  # a call between two resizes, on another shape
            pass
finally:
    done.set()
    thread.join()
print("survived")
"""


@pytest.mark.parametrize("case", list(CASES))
def test_resizing_an_input_while_native_work_reads_it_is_refused(case):
    make, call = CASES[case]
    script = textwrap.dedent(SCRIPT).format(make=make, call=call)
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.strip() == "survived"


RESIZED_BY_AN_ARGUMENT = """
import numpy as np
from varnex_ts_libs.bristel.hostrabel import BristelInterpolator

model = BristelInterpolator("linear")._getTransform({"interpolator_type": "linear"})
table = np.full((1000, 2), np.nan)
table[::3] = 1.0
out = np.empty((1000, 2), order="F")

def columns():  # read after the table's rows were checked against the output's
    table.resize((100_000, 2), refcheck=False)
    yield from (0, 1)

try:
    model.fillColumns(table, columns(), out, [0, 1])
except ValueError as error:
    print(type(error).__name__, table.shape)
"""


def test_an_argument_that_resizes_the_table_is_refused():
    # Grown by the iteration of `columns`, the table's 100000 rows were filled into the
    # output's 1000.
    run = subprocess.run([sys.executable, "-c", RESIZED_BY_AN_ARGUMENT], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.strip() == "ValueError (1000, 2)"


OFFSETS_RESIZED_BY_THE_VALUES = """
import numpy as np
from varnex_ts_libs.deps import tivra

offsets = np.array([0, 2, 4] + [4] * 200_000, dtype=np.int64)  # two groups, then empty ones

class Values:
    def __array__(self, dtype=None, copy=None):
        offsets.resize(3, refcheck=False)  # frees the memory that the offsets were read from
        [np.full(200_003, 10 ** 12, dtype=np.int64) for _ in range(4)]
        return np.arange(4.0)

TimeSeries = tivra._get_context().packages.time_series.core.timeseries.TimeSeries
series = TimeSeries.fromGroups(None, Values(), offsets, None)
print(len(series), [s.materialize().getValue(1) for s in series[:2]])
"""


def test_groups_are_cut_at_the_offsets_given_whatever_the_values_conversion_does():
    run = subprocess.run([sys.executable, "-c", OFFSETS_RESIZED_BY_THE_VALUES], capture_output=True, text=True,
                         timeout=300)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.strip() == "200002 [1.0, 3.0]"


OUTPUT_FREED_BY_AN_ARGUMENT = """
import numpy as np
from varnex_ts_libs import _hawkes as h

n, nh = 100_000, 2
raw = np.zeros(8 * n + 1, dtype=np.uint8)
qself = raw[1:].view(np.float64)  # at an odd address: the loops write an aligned copy, copied back after
qhist = np.zeros((n, nh))

class Mu:
    def __array__(self, dtype=None, copy=None):
        raw.resize(1, refcheck=False)  # would free the memory under qself
        return np.ones(1)

try:
    h.update_q(qself, qhist, np.zeros(n, dtype=np.uint64), Mu(), np.ones(1), np.ones((n, nh)), 1.0,
               np.ones((1, 1)), 0)
except ValueError:
    print("ValueError", raw.size)
"""


def test_an_argument_that_frees_an_unaligned_output_is_refused():
    # The aligned copy of qself was copied back into freed memory.
    run = subprocess.run([sys.executable, "-c", OUTPUT_FREED_BY_AN_ARGUMENT], capture_output=True, text=True,
                         timeout=300)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.strip() == "ValueError 800001"
