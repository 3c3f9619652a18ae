"""Engine objects shared by Python threads: two updaters and two forecasters on one VAR forecaster,
one ARIMAX algorithm, one forecasting model and one windowed detector at the same time, and two
threads that grow engine lists, maps and sets while two others read them. The
threads run in a child interpreter, so that a crash fails the test instead of the test run."""

import subprocess
import sys
import textwrap

CHILD = textwrap.dedent("""
    import itertools, math, threading
    from varnex_ts_libs.deps.tivra import forecasters

    ROUNDS = 60
    errors = []


    def wave(i):
        return math.sin(0.3 * i) + 0.01 * (i % 7)


    def run(update, read):
        done = threading.Event()
        ticks = itertools.count()

        def updater():
            try:
                for _ in range(ROUNDS):
                    t = next(ticks)
                    try:
                        update(t)
                    except Exception as e:  # a tick that arrived after a later one is refused
                        if "increase" not in str(e) and "later" not in str(e):
                            raise
            except Exception as e:
                errors.append(repr(e))

        def reader():
            try:
                while not done.is_set():
                    read()
            except Exception as e:
                errors.append(repr(e))

        ups = [threading.Thread(target=updater) for _ in range(2)]
        rds = [threading.Thread(target=reader) for _ in range(2)]
        for th in ups + rds:
            th.start()
        for th in ups:
            th.join()
        done.set()
        for th in rds:
            th.join()


    var = forecasters.var(40)
    run(lambda t: var.updateModel(t, [wave(t), wave(t + 3)]),
        lambda: (var.forecastAhead(3), var.isInitialized(), var.getLagOrder(), str(var)))

    arimax = forecasters.arimax()
    run(lambda t: arimax.update_model([wave(t) + 0.5 * wave(t + 1)], [[wave(t + 1)]]),
        lambda: (arimax.forecast_ahead(2, [0.5]), arimax.is_initialized()))

    model = forecasters.arima()
    run(lambda t: model.update_model(t, wave(t)), lambda: (model.forecast_at(1000), model.is_initialized()))

    knn = forecasters.windowed_knn_anomaly_detector(0.9, 2, 4, 1, 3, 40)
    run(lambda t: knn.is_anomaly(t, wave(t)), lambda: str(knn._j_anomaly_detector))

    # engine containers that a series holds, grown by Python while the engine prints the series; the
    # keys run Python code while a map or set compares them under its lock
    import time

    import numpy as np
    import varnex_ts_libs.deps.tivra as tivra
    java = tivra._get_context().packages.java

    class Key:
        def __init__(self, k):
            self.k = k
        def __hash__(self):
            time.sleep(0)  # hands the GIL to the other threads
            return self.k % 7
        def __eq__(self, other):
            return isinstance(other, Key) and other.k == self.k

    lst, mp, st = java.util.ArrayList([0.0]), java.util.HashMap(), java.util.HashSet()
    values = np.empty(60, dtype=object)
    values[:] = [lst, mp, st] * 20
    held = tivra.observations(np.arange(60), values).to_time_series()
    run(lambda t: (lst.add(float(t)), mp.put(Key(t), t), st.add(Key(t))),
        lambda: (str(held), mp.get(Key(3)), st.contains(Key(5)), hash(lst)))
    if (lst.size(), mp.size(), st.size()) != (1 + 2 * ROUNDS, 2 * ROUNDS, 2 * ROUNDS):
        errors.append("containers lost items")

    print("errors:", errors)
    print("ok" if var.isInitialized() and arimax.is_initialized() and not errors else "not ok")
""")


def test_two_updaters_and_two_forecasters_share_engine_objects():
    run = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, f"child died ({run.returncode}): {run.stderr[-2000:]}"
    assert run.stdout.splitlines()[-1] == "ok", run.stdout[-2000:]
