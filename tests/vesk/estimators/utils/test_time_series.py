"""Window length, n_jobs resolution and estimator type tests."""

import numpy as np
import pytest
from sklearn.linear_model import LinearRegression

from varnex_ts_libs.vesk.estimators.utils import time_series as ts


@pytest.mark.parametrize("spec,expected", [
    (12, 12),
    ([4, 9, 2], 9),
    ([[1, 6], 3], 7),
    ([3, [0, 1, 4], 2], 5),
    ([[0]], 1),
    ([7], 7),
    ([], -1),
    ([2, 2.5], 2.5),
])
def test_get_max_lookback(spec, expected):
    assert ts.get_max_lookback(spec) == expected


def test_get_max_lookback_keeps_first_of_equal_values_and_passes_non_lists_through():
    result = ts.get_max_lookback([2, 2.0])
    assert result == 2 and type(result) is int
    for spec in [(3, 8), np.array([1, 5]), None, "auto"]:
        assert ts.get_max_lookback(spec) is spec


@pytest.mark.parametrize("spec,error", [([[], 3], ValueError), ([None], TypeError)])
def test_get_max_lookback_errors(spec, error):
    with pytest.raises(error):
        ts.get_max_lookback(spec)


@pytest.mark.parametrize("cpus,n_jobs,outputs,expected", [
    (8, -1, 1, 1),
    (8, -1, 10, 7),
    (8, -1, 3, 3),
    (1, -1, 10, 1),
    (8, 0, 5, 1),
    (8, -4, 5, 1),
    (8, 4, 4, 4),
    (8, 2, 6, 2),
    (8, 3, 0, 0),   # the cap comes after the raise to 1: no outputs give 0
    (8, -1, -2, -2),
])
def test_get_optimized_n_jobs(monkeypatch, cpus, n_jobs, outputs, expected):
    monkeypatch.setattr(ts, "cpu_count", lambda: cpus)
    assert ts.get_optimized_n_jobs(n_jobs, outputs) == expected


def test_get_optimized_n_jobs_default_and_none():
    assert ts.get_optimized_n_jobs() == 1
    with pytest.raises(TypeError):
        ts.get_optimized_n_jobs(None, 3)


def test_type_lists_and_tests():
    keras_reg = ts.KerasRegressor()
    assert ts.MODEL_TYPES_SUPPORTED_FOR_DEEP_LEARNING == [ts.KerasRegressor]
    assert ts.MODEL_TYPES_SUPPORTED_AS_ESTIMATOR[0] is ts.KerasRegressor
    assert ts.check_model_type_is_dl(keras_reg) is True
    assert ts.check_model_type_is_dl(LinearRegression()) is False
    assert ts.check_object_is_estimator(keras_reg) is True
    assert ts.check_object_is_estimator(LinearRegression()) is True
    for other in [object(), None, LinearRegression]:
        assert ts.check_object_is_estimator(other) is False


def test_type_lists_are_read_at_each_call(monkeypatch):
    class Custom:
        pass

    monkeypatch.setattr(ts, "MODEL_TYPES_SUPPORTED_FOR_DEEP_LEARNING",
                        ts.MODEL_TYPES_SUPPORTED_FOR_DEEP_LEARNING + [Custom])
    assert ts.check_model_type_is_dl(Custom()) is True


# ---------------------------------------------------------------- prepare_regressor

from varnex_ts_libs.utils.messages.messages import Messages  # noqa: E402
from varnex_ts_libs.vesk.estimators.regression.drisvane import EnsembleRegressor  # noqa: E402
from varnex_ts_libs.vesk.joint_optimizers.auto.dampelor import AutoRegression  # noqa: E402
from varnex_ts_libs.vesk.joint_optimizers.utils import fimbrolt  # noqa: E402

try:
    import lightgbm  # noqa: F401
    HAVE_LGBM = True
except ImportError:
    HAVE_LGBM = False

SHARED = {"tiny": "tiny_reg_dag", "regression_chain_flat": "regression_chain_flat_dag",
          "regression_chain_tiny": "regression_chain_tiny_dag", "MIMO_flat": "mimo_flat_dag",
          "MINO_complete_flat": "complete_mino_flat_dag", "xgboost": "xgb_dag", "lgbm": "lgbm_dag"}
FRESH = {"flat": "get_flat_dag", "multioutput_tiny": "get_multi_output_tiny_dag",
         "multioutput_flat": "get_multi_output_flat_dag", "multi_xgboost": "get_xgboost_multi_dag",
         "multi_lgbm": "get_lgbm_multi_dag"}


def test_prepare_default_auto_regressor():
    kind, est = ts.prepare_regressor("default", 3600, 60, "AutoRegressor")
    assert kind == "AutoRegressor" and type(est) is AutoRegression
    assert (est.total_execution_time, est.execution_time_per_pipeline, est.execution_platform,
            est.stages) == (3600, 60, "spark_node_random_search", None)


def test_prepare_ensemble_options():
    r_type = "AutoEnsemble"
    kind, est = ts.prepare_regressor("tiny", 30, 5, r_type, execution_platform="celery")
    assert kind is r_type and type(est) is EnsembleRegressor
    assert est.stages is fimbrolt.tiny_reg_dag and est.dampelor.stages is fimbrolt.tiny_reg_dag
    assert (est.n_leaders_for_ensemble, est.n_estimators_for_pred_interval,
            est.max_samples_for_pred_interval, est.ensemble_type) == (1, 5, 1.0, "voting")
    assert est.execution_platform == "celery"
    _, est = ts.prepare_regressor("default", 30, 5, "AutoEnsemble", "spark", 3, 7, 0.5, "stacked")
    assert (est.n_leaders_for_ensemble, est.n_estimators_for_pred_interval,
            est.max_samples_for_pred_interval, est.ensemble_type) == (3, 7, 0.5, "stacked")


@pytest.mark.parametrize("granularity", sorted(SHARED) + sorted(FRESH))
def test_prepare_stage_graphs(granularity):
    if "lgbm" in granularity and not HAVE_LGBM:
        if granularity in FRESH:
            with pytest.raises(ImportError):
                ts.prepare_regressor(granularity, 10, 2, "AutoRegressor")
        else:
            assert ts.prepare_regressor(granularity, 10, 2, "AutoRegressor")[1].stages is None
        return
    first = ts.prepare_regressor(granularity, 10, 2, "AutoRegressor")[1].stages
    second = ts.prepare_regressor(granularity, 10, 2, "AutoEnsemble")[1].stages
    assert isinstance(first, list) and first
    if granularity in SHARED:
        assert first is second is getattr(fimbrolt, SHARED[granularity])
    else:
        assert first is not second


@pytest.mark.parametrize("n_jobs,passed", [(0, 1), (-1, -1), (3, 3)])
def test_prepare_passes_jobs_to_factories(monkeypatch, n_jobs, passed):
    seen = []
    monkeypatch.setattr(fimbrolt, "get_xgboost_multi_dag", lambda jobs: seen.append(jobs) or [])
    ts.prepare_regressor("multi_xgboost", 10, 2, "AutoRegressor", n_jobs=n_jobs)
    assert seen == [passed]


def test_ensemble_keywords_never_reach_the_auto_regressor():
    _, est = ts.prepare_regressor("default", 10, 2, "AutoRegressor", n_leaders_for_ensemble=4)
    assert type(est) is AutoRegression and not hasattr(est, "n_leaders_for_ensemble")


class _NoText:
    def __str__(self):
        raise RuntimeError("no text")


@pytest.mark.parametrize("granularity,r_type,message_id,args", [
    ("tiny", "autoensemble", "VARNEXTSLIBS0036E", ("autoensemble",)),
    ("tiny", "AutoEnsemble ", "VARNEXTSLIBS0036E", ("AutoEnsemble ",)),
    ("nonsense", "Nope", "VARNEXTSLIBS0036E", ("Nope",)),
    # Named as text: the catalogue drops None, and its text then failed to format (IndexError).
    ("tiny", None, "VARNEXTSLIBS0036E", ("None",)),
    ("tiny", "Auto\x00Regressor", "VARNEXTSLIBS0036E", ("Auto\x00Regressor",)),
    ("tiny", "AutoRégresseur-中文\ud800", "VARNEXTSLIBS0036E", ("AutoRégresseur-中文\ud800",)),
    # A name whose text cannot be made: the failure of its __str__ took the place of this error.
    ("tiny", _NoText(), "VARNEXTSLIBS0036E", ("<unprintable _NoText object>",)),
    ("Tiny", "AutoRegressor", "VARNEXTSLIBS0037E", ()),
    ("multioutput-flat", "AutoEnsemble", "VARNEXTSLIBS0037E", ()),
    (None, "AutoEnsemble", "VARNEXTSLIBS0037E", ()),
])
def test_prepare_rejects_unknown_names(granularity, r_type, message_id, args):
    with pytest.raises(Exception) as info:
        ts.prepare_regressor(granularity, 10, 2, r_type)
    assert str(info.value) == Messages.get_message(*args, message_id=message_id)
    with pytest.raises(TypeError):
        ts.prepare_regressor("tiny", 10, 2, ["AutoRegressor"])


def test_keras_regressor_wrapper_trains_a_keras_model():
    tf = pytest.importorskip("tensorflow")

    def build():
        model = tf.keras.Sequential([tf.keras.Input(shape=(2,)), tf.keras.layers.Dense(1)])
        model.compile(optimizer=tf.keras.optimizers.Adam(0.1), loss="mse")
        return model

    X = np.random.default_rng(0).normal(size=(64, 2)).astype("float32")
    y = X @ np.array([1.0, -1.0], dtype="float32")
    reg = ts.KerasRegressor(build, epochs=60, batch_size=64, verbose=0)
    pred = reg.fit(X, y).predict(X)
    assert pred.shape == (64,)
    assert np.mean((pred - y) ** 2) < 0.5 * np.var(y)
    assert ts.check_model_type_is_dl(reg) and ts.check_object_is_estimator(reg)
