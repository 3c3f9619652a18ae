"""Sizes at the edges of their types (counts of 2**31 and 2**63 - 1, numpy integers of every width,
NaN) given to the entry points: each is refused at once with an error that names it, or does the
work that the same Python int does. The usable memory is fixed, so that a refusal by size does not
depend on the machine."""

import numpy as np
import pandas as pd
import pytest

from varnex_ts_libs.bristel.gorvantel import BristelForecaster
from varnex_ts_libs.vesk.estimators.time_series.models.Fravlund import Fravlund
from varnex_ts_libs.vesk.estimators.time_series.models.dovremik import FlattenAutoEnsembler
from varnex_ts_libs.vesk.transformers.preprocessing import cadrimo

_ROWS = 40
_TABLE = np.column_stack([np.sin(np.arange(_ROWS) / 3.0), np.cos(np.arange(_ROWS) / 5.0)]) + 2.0
_I64_MAX = np.int64(2 ** 63 - 1)


@pytest.fixture(autouse=True)
def _one_gib(monkeypatch):
    monkeypatch.setattr("varnex_ts_libs.utils.capacity.usable_memory_bytes", lambda: 2 ** 30)


def _windows(cls, **params):
    base = dict(feature_col_index=[0, 1], target_col_index=[0], lookback_win=4, pred_win=2)
    if cls is cadrimo.SummaryStatistics:
        base["n_jobs"] = 1
    base.update(params)
    out = cls(**base).fit(_TABLE).transform(_TABLE)
    return [np.asarray(part) for part in out]


def _forecast(**params):
    series = 10 + 3 * np.sin(2 * np.pi * np.arange(60) / 12)
    model = BristelForecaster(algorithm="hw", samples_per_season=12, prediction_horizon=2).fit(series[:, None])
    return [model.predict(None, **params)]


def _ensembled(**params):
    model = FlattenAutoEnsembler([0, 1], [0], lookback_win=4, pred_win=1, n_jobs=1, dag_granularity="tiny",
                                 total_execution_time=1, execution_time_per_pipeline=1, **params)
    return [model.fit(_TABLE).predict(_TABLE)]


def _one_trend_residual(**params):
    model = Fravlund(feature_columns=[0, 1], target_columns=[0], prediction_win=3, **params)
    return [model.fit(_TABLE).predict()]


def _recurrent(**params):
    import torch

    from varnex_ts_libs.deps.tivra.ml.causal_modeling.algorithms.rulvane import Rulvane

    torch.manual_seed(0)  # the initial weights and the window offsets come from the global generators
    np.random.seed(0)
    frame = pd.DataFrame(_TABLE, columns=["a", "b"])
    settings = dict(dim_stats=3, batch_size=10, block_size=5, max_iters=1)
    settings.update(params)
    return [Rulvane(2, 1, **settings).fit(frame).compute_weighted_graph()]


def _catalogue_fill(name):
    def run(**params):
        from varnex_ts_libs.transforms import imputers

        table = _TABLE.copy()
        table[[5, 6, 21], 0] = np.nan
        return [getattr(imputers, name)(**params).fit(table).transform(table)]
    run.__name__ = name
    return run


_polynomial_fill = _catalogue_fill("polynomial")


def _trend_filter(name):
    def run(**params):
        from varnex_ts_libs.vesk.estimators.time_series.models import felvosk

        return [getattr(felvosk, name)(_TABLE[:, 0], **params)]
    run.__name__ = name
    return run


_spline_trend = _trend_filter("spline_filter")


def _regressor(target_columns, **params):
    from sklearn.impute import SimpleImputer
    from sklearn.linear_model import Ridge
    from sklearn.pipeline import make_pipeline
    from varnex_ts_libs.sklearn.jorvakel import VarnexWindowTransformedTargetRegressor
    from varnex_ts_libs.sklearn.kestrune import SmallDataWindowTransformer

    settings = dict(lookback_window=4, prediction_horizon=2)
    settings.update(params)
    pipeline = make_pipeline(SmallDataWindowTransformer(lookback_window=4), SimpleImputer(), Ridge())
    return VarnexWindowTransformedTargetRegressor(feature_columns=[0, 1], target_columns=target_columns,
                                                  regressor=pipeline, **settings)


def _windowed_regressor(**params):
    return [_regressor([0, 1], **params).fit(_TABLE, _TABLE).predict(_TABLE)]


def _holdout(**params):
    from varnex_ts_libs.utils.jindrelo import make_holdout_split

    return make_holdout_split(pd.DataFrame(_TABLE), target_columns=[0], test_size=8, warn_msg=[], **params)


def _exogenous_pipeline(**params):
    from varnex_ts_libs.utils.kepramo import TSPipeline

    model = TSPipeline([("est", _regressor([0]))], feature_columns=[0, 1], target_columns=[0], **params)
    return [model.fit(_TABLE, _TABLE).predict(_TABLE)]


def _event_windows(**params):
    from varnex_ts_libs.deps.tivra.ml.causal_modeling.algorithms.sentrava import timeEquidistantToWindowed

    return [timeEquidistantToWindowed(verbose=False, **params).fit(_TABLE)]


def _per_output(**params):
    from sklearn.linear_model import Ridge
    from varnex_ts_libs.sklearn.kavoru import VarnexWindowedWrappedRegressor

    return [VarnexWindowedWrappedRegressor(Ridge(), **params).fit(_TABLE, _TABLE).predict(_TABLE)]


def _plain(value):
    return int(value) if isinstance(value, np.integer) else value


# entry point, parameter, value, expected error and message (None: works as the Python int does;
# "shape": gives results of the Python int's shapes, where a time budget decides the values)
CASES = [
    (cadrimo.TimeTensorTransformer, "lookback_win", _I64_MAX, (Exception, "too short for a lookback window of 9223")),
    (cadrimo.TimeTensorTransformer, "pred_win", _I64_MAX, (Exception, "prediction horizon of 9223372036854775807")),
    (cadrimo.Flatten, "skip_observation", _I64_MAX, (Exception, "too short")),
    (cadrimo.Flatten, "pred_win", np.int64(2 ** 63 - 2), (Exception, "too short")),
    (cadrimo.SummaryStatistics, "lookback_win", _I64_MAX, (Exception, "too short")),
    (cadrimo.TimeTensorTransformer, "lookback_win", np.uint64(3), None),
    (cadrimo.Flatten, "pred_win", np.uint64(3), None),
    (cadrimo.Flatten, "skip_observation", np.uint64(2), None),
    (cadrimo.SummaryStatistics, "pred_win", np.uint64(3), None),
    (_forecast, "prediction_horizon", float("nan"), (TypeError, "prediction_horizon must be a whole number")),
    (_forecast, "prediction_horizon", np.float64("nan"), (TypeError, "prediction_horizon must be a whole number")),
    (_ensembled, "n_estimators_for_pred_interval", 0, (ValueError, "n_estimators_for_pred_interval must be at least 1")),
    (_ensembled, "n_estimators_for_pred_interval", 2.5, (TypeError, "n_estimators_for_pred_interval must be a whole")),
    (_ensembled, "n_estimators_for_pred_interval", 2 ** 31 - 1,
     (ValueError, "n_estimators_for_pred_interval=2147483647 asks for")),
    (_one_trend_residual, "lookback_win", np.uint32(5), None),
    (_polynomial_fill, "order", np.int64(3), None),
    (_polynomial_fill, "order", np.uint8(2), None),
    (_catalogue_fill("flatten_knn"), "order", np.uint64(3), None),
    (_catalogue_fill("kufranel"), "order", np.uint64(3), None),
    (_spline_trend, "nsegs", np.int32(4), None),
    (_spline_trend, "nsegs", np.uint64(4), None),
    (_trend_filter("median_filter"), "window", np.uint64(5), None),
    (_trend_filter("aglet"), "window", np.uint64(6), None),
    (_spline_trend, "nsegs", 2 ** 31, (ValueError, "nsegs=2147483648 asks for")),
    (_spline_trend, "nsegs", 2 ** 63 - 1, (ValueError, "nsegs=9223372036854775807 asks for")),
    (_windowed_regressor, "lookback_window", np.uint64(4), None),
    (_windowed_regressor, "prediction_horizon", np.uint64(3), None),
    (_holdout, "lookback_window", np.uint64(5), None),
    (_exogenous_pipeline, "prediction_horizon", np.uint64(2), None),
    (_ensembled, "n_estimators_for_pred_interval", np.uint64(2), "shape"),
    (_event_windows, "wlen", np.uint64(4), None),
    (_per_output, "n_jobs", 2 ** 31, (ValueError, "n_jobs must be at most 2147483647, got 2147483648")),
    (_per_output, "n_jobs", np.uint64(2 ** 64 - 1), (ValueError, "n_jobs must be at most 2147483647")),
    (_recurrent, "dim_stats", np.uint64(3), None),
    (_recurrent, "block_size", np.uint64(5), None),
    (_recurrent, "dim_stats", 2 ** 31 - 1, (ValueError, "dim_iid_stats=2147483647")),
    (_recurrent, "max_iters", 2 ** 31, (ValueError, "max_iter=2147483648 asks for")),
]


@pytest.mark.parametrize("entry, parameter, value, expected", CASES,
                         ids=["%s-%s-%r" % (getattr(c[0], "__name__", c[0]), c[1], c[2]) for c in CASES])
def test_size_is_refused_at_once_or_works_as_the_python_int(entry, parameter, value, expected):
    call = _windows if isinstance(entry, type) else None
    run = (lambda **p: call(entry, **p)) if call else entry
    if expected is None or expected == "shape":
        got = run(**{parameter: value})
        want = run(**{parameter: _plain(value)})
        assert len(got) == len(want)
        for a, b in zip(got, want):
            if expected is None:
                np.testing.assert_array_equal(a, b)
            assert np.shape(a) == np.shape(b)
        return
    error, message = expected
    with pytest.raises(error, match=message) as caught:
        run(**{parameter: value})
    assert not isinstance(caught.value, MemoryError)
