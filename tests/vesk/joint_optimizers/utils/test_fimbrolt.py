"""Stage-graph factories."""

import importlib

import pytest
from sklearn.base import is_regressor

from varnex_ts_libs.vesk.joint_optimizers.utils import fimbrolt
from varnex_ts_libs.vesk.joint_optimizers.utils.durnix import NoOp

try:
    import lightgbm  # noqa: F401
    HAVE_LGBM = True
except ImportError:
    HAVE_LGBM = False

FACTORIES = [
    ("get_tiny_dag", "tiny_reg_dag", False),
    ("get_flat_dag", "flat_reg_dag", False),
    ("get_multi_output_flat_dag", "multi_output_flat_dag", True),
    ("get_multi_output_tiny_dag", "multi_output_tiny_dag", True),
    ("get_regression_chain_flat_dag", "regression_chain_flat_dag", False),
    ("get_regression_chain_tiny_dag", "regression_chain_tiny_dag", False),
    ("get_MIMO_flat_dag", "mimo_flat_dag", False),
    ("get_MIMO_complete_flat_dag", "complete_mino_flat_dag", False),
    ("get_xgboost_multi_dag", "xgboost_multi_dag", True),
    ("get_lgbm_multi_dag", "lgbm_multi_dag", True),
    ("get_xgb_dag", "xgb_dag", False),
    ("get_lgbm_dag", "lgbm_dag", False),
]


@pytest.mark.parametrize("factory,name,takes_jobs", FACTORIES, ids=[f[0] for f in FACTORIES])
def test_graphs(factory, name, takes_jobs):
    make = getattr(fimbrolt, factory)
    if "lgbm" in factory and not HAVE_LGBM:
        assert getattr(fimbrolt, name) is None
        with pytest.raises(ImportError):
            make()
        return
    first, second = make(), make()
    assert first is not second and first[-1][0] is not second[-1][0]
    assert getattr(fimbrolt, name) is not first
    assert isinstance(first, list) and all(isinstance(step, list) and step for step in first)
    assert all(is_regressor(option) for option in first[-1])
    assert all(hasattr(option, "transform") for step in first[:-1] for option in step)
    if takes_jobs:
        graph = make(n_jobs=3)
        assert all(option.n_jobs == 3 for option in graph[-1])
        with pytest.raises(TypeError):
            make(4, 1)
    else:
        with pytest.raises(TypeError):
            make(1)


def test_flat_graph_contents():
    names = {type(option).__name__ for option in fimbrolt.get_flat_dag()[-1]}
    assert {"LinearRegression", "Ridge", "Lasso", "KNeighborsRegressor", "SVR",
            "RandomForestRegressor", "ExtraTreesRegressor", "GradientBoostingRegressor"} <= names
    assert any(isinstance(option, NoOp) for option in fimbrolt.get_flat_dag()[0])


def test_module_graphs_are_shared_across_imports():
    again = importlib.import_module("varnex_ts_libs.vesk.joint_optimizers.utils.fimbrolt")
    assert again.tiny_reg_dag is fimbrolt.tiny_reg_dag


@pytest.mark.parametrize("factory,multi", [("get_xgb_dag", False), ("get_lgbm_dag", False),
                                           ("get_xgboost_multi_dag", True), ("get_lgbm_multi_dag", True)])
def test_booster_graphs_search_and_forecast(factory, multi):
    """The gradient-boosting graphs run a whole search: the boosters fit inside it with their
    jobs capped, and the best pipeline predicts."""
    import numpy as np

    from varnex_ts_libs.vesk.joint_optimizers.auto.dampelor import AutoRegression

    if "lgbm" in factory and not HAVE_LGBM:
        pytest.skip("lightgbm is not installed")
    rng = np.random.default_rng(3)
    X = rng.normal(size=(150, 4))
    y = X @ np.array([1.0, -0.5, 0.2, 0.0]) + 0.1 * rng.normal(size=150)
    if multi:
        y = np.column_stack((y, -y))
    search = AutoRegression(stages=getattr(fimbrolt, factory)(), cv=2, level="Early", total_execution_time=None,
                            execution_time_per_pipeline=None)
    search.fit(X, y)
    assert search.predict(X[:5]).shape == ((5, 2) if multi else (5,))
    assert np.isfinite(search.best_score_so_far) and len(search.explored_score) == 2  # both scalings
