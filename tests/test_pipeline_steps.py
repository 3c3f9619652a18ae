"""Estimators and transformers as the last step of a scikit-learn pipeline: a fitted pipeline
predicts or transforms as the step alone does, and an unfitted one says it is not fitted."""

import numpy as np
import pytest
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import Ridge
from sklearn.pipeline import Pipeline
from sklearn.utils.validation import check_is_fitted

from varnex_ts_libs.bristel.hostrabel import BristelInterpolator
from varnex_ts_libs.sklearn.kestrune import SmallDataWindowExogenousTransformer, SmallDataWindowTargetTransformer
from varnex_ts_libs.vesk.estimators.regression.foltrane import PredictiveUncertaintyEstimator
from varnex_ts_libs.vesk.imputers.base import DecompositionImputer
from varnex_ts_libs.vesk.imputers.harquend import PCAImputer
from varnex_ts_libs.vesk.imputers.interpolators import PreMLImputer


@pytest.fixture(scope="module")
def table():
    t = np.arange(48.0)
    X = np.column_stack([np.sin(t / 3) + 0.05 * t, np.cos(t / 4) + 10])
    X[[5, 17, 30], 0] = np.nan
    X[[9, 40], 1] = np.nan
    return X


# (step factory, whether a step that was never fitted can already do its work)
_STEPS = {
    "PredictiveUncertaintyEstimator": (lambda: PredictiveUncertaintyEstimator([Ridge()], n_estimators=2), False),
    "DecompositionImputer": (lambda: DecompositionImputer(max_iter=10, tol=0.001), False),
    "PCAImputer": (PCAImputer, False),
    "PreMLImputer": (PreMLImputer, True),
    "BristelInterpolator": (BristelInterpolator, True),
    "SmallDataWindowTargetTransformer": (lambda: SmallDataWindowTargetTransformer(2), True),
    "SmallDataWindowExogenousTransformer": (lambda: SmallDataWindowExogenousTransformer(3, [1]), True),
}


@pytest.mark.parametrize("name", list(_STEPS))
def test_a_fitted_pipeline_ending_in_the_step_gives_the_step_s_result(table, name):
    make, _ = _STEPS[name]
    if name == "PredictiveUncertaintyEstimator":
        X, y = np.nan_to_num(table), np.nan_to_num(table[:, 0])
        np.random.seed(3)
        alone = make().fit(X, y).predict(X)
        np.random.seed(3)
        piped = Pipeline([("step", make())]).fit(X, y).predict(X)
    else:
        alone = make().fit(table).transform(table)
        piped = Pipeline([("step", make())]).fit(table).transform(table)
    np.testing.assert_allclose(piped, alone)


@pytest.mark.parametrize("name", list(_STEPS))
def test_an_unfitted_step_is_reported_as_such(name):
    make, works_unfitted = _STEPS[name]
    pipeline = Pipeline([("step", make())])
    if works_unfitted:
        check_is_fitted(pipeline)
    else:
        with pytest.raises(NotFittedError):
            check_is_fitted(pipeline)


def test_an_exogenous_window_step_without_a_window_is_not_fitted_until_fit_picks_one(table):
    step = SmallDataWindowExogenousTransformer(lookahead_columns=[1])
    with pytest.raises(NotFittedError):
        check_is_fitted(step)
    check_is_fitted(step.fit(table))
