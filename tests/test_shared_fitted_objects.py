"""One fitted object answering eight threads at once: forecasts, transforms and an engine model's
forecasts and bounds equal bit for bit the same calls made one after another, while a ninth
thread pickles, clones and reads the parameters of the same object. The threads run in a child
interpreter, so that a crash fails the test instead of the test run."""

import subprocess
import sys
import textwrap

CHILD = textwrap.dedent("""
    import copy, pickle, sys, threading, traceback
    import numpy as np
    from sklearn.base import clone
    from sklearn.impute import SimpleImputer
    from sklearn.linear_model import LinearRegression, Ridge
    from sklearn.pipeline import make_pipeline

    from varnex_ts_libs.bristel.gorvantel import BristelForecaster
    from varnex_ts_libs.deps.tivra import forecasters
    from varnex_ts_libs.sklearn.jorvakel import VarnexWindowTransformedTargetRegressor
    from varnex_ts_libs.sklearn.kavoru import VarnexWindowedWrappedRegressor
    from varnex_ts_libs.sklearn.kestrune import SmallDataWindowExogenousTransformer, SmallDataWindowTransformer
    from varnex_ts_libs.vesk.estimators.time_series.models.Dosparel import Dosparel
    from varnex_ts_libs.vesk.estimators.time_series.models.Fravlund import Fravlund
    from varnex_ts_libs.vesk.imputers.harquend import PCAImputer

    sys.setswitchinterval(1e-6)  # the threads change hands as often as the interpreter allows
    THREADS, ROUNDS = 8, 5
    t = np.arange(120)
    X = np.column_stack([10 + np.sin(t / (4.0 + c)) + 0.01 * t + 0.1 * np.cos(t * (c + 1.3)) for c in range(2)])
    X1 = X[:, :1]
    windows = [X[i:i + 40] for i in range(0, 80, 10)]
    holes = []
    for s in range(6):
        table = np.column_stack([X, X[:, ::-1] * 0.5])[s * 10:s * 10 + 60].copy()
        table[np.random.default_rng(s).random(table.shape) < 0.15] = np.nan
        holes.append(table)


    def same(a, b):
        if isinstance(a, tuple):
            return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
        a, b = np.asarray(a), np.asarray(b)
        return a.shape == b.shape and a.dtype == b.dtype and a.tobytes() == b.tobytes()


    def shared(name, obj, call, inputs):
        expected = [call(obj, x) for x in inputs]
        problems = []
        for _ in range(ROUNDS):
            barrier = threading.Barrier(THREADS + 1)

            def caller(k):
                try:
                    barrier.wait()
                    for j in range(len(inputs)):
                        i = (j + k) % len(inputs)
                        if not same(call(obj, inputs[i]), expected[i]):
                            problems.append("%s: another result for input %d" % (name, i))
                except Exception:
                    problems.append(name + ": " + traceback.format_exc())

            def copier():
                try:
                    barrier.wait()
                    for _ in range(3):
                        pickle.loads(pickle.dumps(obj))
                        if hasattr(obj, "get_params"):
                            clone(obj)
                            obj.get_params(deep=True)
                        else:
                            copy.copy(obj)
                except Exception:
                    problems.append(name + " copier: " + traceback.format_exc())

            threads = [threading.Thread(target=caller, args=(k,)) for k in range(THREADS)]
            threads.append(threading.Thread(target=copier))
            for th in threads:
                th.start()
            for th in threads:
                th.join()
        return problems


    errors = []
    hw = BristelForecaster(algorithm="hw", prediction_horizon=3).fit(X1)
    errors += shared("hw forecaster", hw, lambda o, x: o.predict(x[:, :1]), windows)
    arima = BristelForecaster(algorithm="arima", prediction_horizon=3, target_column_indices=[0, 1]).fit(X)
    errors += shared("arima forecaster, sliding", arima, lambda o, x: o.predict(x, prediction_type="sliding_window"),
                     windows)
    windowed = VarnexWindowTransformedTargetRegressor(
        regressor=make_pipeline(SmallDataWindowTransformer(lookback_window=4), SimpleImputer(), LinearRegression()),
        lookback_window=4, prediction_horizon=3, feature_columns=[0, 1], target_columns=[0, 1]).fit(X, None)
    errors += shared("windowed regressor", windowed, lambda o, x: o.predict(x), windows)
    wrapped = VarnexWindowedWrappedRegressor(regressor=Ridge()).fit(X1, X)
    errors += shared("wrapped regressor", wrapped, lambda o, x: o.predict(x[:, :1]), windows)
    cutter = SmallDataWindowTransformer(lookback_window=4, cache_last_window_trainset=True).fit(X)
    errors += shared("window transformer", cutter, lambda o, x: o.transform(x), windows)
    exogenous = SmallDataWindowExogenousTransformer(lookback_window=4, lookahead_columns=[1]).fit(X)
    errors += shared("exogenous window transformer", exogenous, lambda o, x: o.transform(x), windows)
    trend = Fravlund(feature_columns=[0], target_columns=[0], prediction_win=3, lookback_win=5).fit(X1)
    errors += shared("trend and residual", trend, lambda o, x: o.predict(x[:, :1]), windows)
    per_target = Dosparel(feature_columns=[0, 1], target_columns=[0, 1], prediction_win=3, lookback_win=5,
                          n_jobs=1).fit(X)
    errors += shared("per-target trend and residual", per_target, lambda o, x: o.predict(x), windows)
    imputer = PCAImputer().fit(holes[0])
    errors += shared("decomposition imputer", imputer, lambda o, x: o.transform(x), holes)

    model = forecasters.hws(samples_per_season=12, initial_training_seasons=2)
    for tick, value in enumerate(X[:, 0]):
        model.update_model(tick, float(value))
    errors += shared("engine model", model, lambda o, k: (o.forecast_at(120 + k), o.bounds_at(120 + k, 0.9).value,
                                                         o.bounds_at(120 + k, 0.9).lower_bound), list(range(8)))
    print("errors:", errors[:3])
    print("ok" if not errors else "not ok")
""")


def test_one_fitted_object_answers_eight_threads_as_it_answers_one():
    run = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True, timeout=900)
    assert run.returncode == 0, f"child died ({run.returncode}): {run.stderr[-2000:]}"
    assert run.stdout.splitlines()[-1] == "ok", run.stdout[-3000:]
