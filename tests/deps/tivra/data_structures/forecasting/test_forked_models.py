"""Engine forecasters in a child forked while another thread of the parent changes them."""

import subprocess
import sys
import textwrap

import pytest

FORKED_WHILE_A_FORECASTER_LEARNS = """
    import os, signal, sys, threading
    import numpy as np
    from varnex_ts_libs.deps.tivra import forecasters

    sys.setswitchinterval(1000)  # the learning thread keeps the GIL until the engine call lets it go
    KIND = sys.argv[1]
    ticks = np.arange({"model": 400_000, "var": 8000, "arimax": 3000}[KIND], dtype=np.int64)
    values = np.sin(ticks / 10.0) + 0.01 * (ticks % 7)
    rows = np.column_stack([values, np.cos(ticks / 7.0)])

    def made():  # a forecaster, and the call that holds its lock a while (the GIL let go)
        if KIND == "model":
            model = forecasters.arima()
            model.update_model(ticks[:200], values[:200])
            return model, lambda: model.update_model(ticks[200:], values[200:])
        if KIND == "var":
            var = forecasters.var()
            var.updateModel(ticks, rows)
            return var, lambda: var.forecastAhead(3)  # fits the VAR to the rows first
        arimax = forecasters.arimax()
        arimax.update_model(values[:100].tolist())
        return arimax, lambda: arimax.update_model(values[100:].tolist())  # refits on the history

    def answers(forecaster):
        if KIND == "model":
            return forecaster.last_time_updated, forecaster.bounds_at(ticks.size, 0.95).value
        if KIND == "var":
            return tuple(forecaster.forecastAhead(3)), forecaster.getLagOrder()
        return forecaster.is_initialized(), forecaster.forecast_ahead(2)

    def finished():
        forecaster, learn = made()
        learn()
        return answers(forecaster)

    expected = {answers(made()[0]), finished()}  # before the call, after it
    for attempt in range(3):
        forecaster, learn = made()
        learning = threading.Event()
        worker = threading.Thread(target=lambda: (learning.set(), learn()))
        worker.start()
        learning.wait()  # the worker has let the GIL go in the engine call
        pid = os.fork()
        if pid == 0:
            signal.alarm(120)  # a child waiting for ever for the lock ends, and its exit code says so
            os._exit(0 if answers(forecaster) in expected and finished() in expected else 3)
        worker.join()
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status), answers(forecaster) in expected, flush=True)
        if status != 0:
            break
"""


@pytest.mark.parametrize("kind", ["model", "var", "arimax"])
def test_a_child_forked_while_another_thread_holds_a_forecasters_lock_uses_the_forecaster(kind):
    # The forecaster's lock, held by the parent's learning thread, stayed locked in the child, which
    # has no such thread: the child's first call on the forecaster waited for ever. The fork now waits
    # for the call under way, and the child's forecaster is the one that call left (or the one before).
    child = subprocess.run([sys.executable, "-c", textwrap.dedent(FORKED_WHILE_A_FORECASTER_LEARNS), kind],
                           capture_output=True, text=True, timeout=900)
    assert child.returncode == 0, child.stderr[-2000:]
    assert child.stdout.splitlines() == ["0 True"] * 3, child.stderr[-2000:]


FORKED_WHILE_A_DETECTOR_RUNS = """
    import os, signal, threading
    import numpy as np
    from varnex_ts_libs.deps.tivra import forecasters

    detector = forecasters.updatable_anomaly_detector(
        forecasters.hws(samples_per_season=12, initial_training_seasons=3), 0.95)
    for t in range(100):
        detector.is_anomaly(t, float(np.sin(t / 2)))
    stop = threading.Event()

    def judge():  # each call holds the detector's lock, the GIL let go
        t = 100
        while not stop.is_set():
            detector.is_anomaly(t, float(np.sin(t / 2)))
            t += 1

    worker = threading.Thread(target=judge)
    worker.start()
    codes = []
    for attempt in range(30):
        pid = os.fork()
        if pid == 0:
            signal.alarm(60)  # a child waiting for ever for the lock ends, and its exit code says so
            detector.reset_detector()
            os._exit(0 if detector.is_anomaly(0, 0.0) in (True, False) else 3)
        codes.append(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
        if codes[-1] != 0:
            break
    stop.set()
    worker.join()
    print(sorted(set(codes)), flush=True)
"""


def test_children_forked_while_another_thread_runs_a_detector_use_the_detector():
    # A detector's lock held at the fork by the parent's judging thread stayed held in the child: one
    # child in five waited for ever for it.
    child = subprocess.run([sys.executable, "-c", textwrap.dedent(FORKED_WHILE_A_DETECTOR_RUNS)],
                           capture_output=True, text=True, timeout=900)
    assert child.returncode == 0, child.stderr[-2000:]
    assert child.stdout.splitlines() == ["[0]"], child.stderr[-2000:]
