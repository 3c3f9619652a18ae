"""Stage graphs of the automated regression search.

A stage graph is a list of steps, each a list of alternative estimators; the search tries
every combination of one option per step (a path), the last step holding the regressors.
`NoOp` is the option that leaves the data unchanged. The regressors of a step are listed
from the cheapest to the most expensive, which is the order in which the search first scores
them. The factories build a new graph at every call; the module-level graphs are built once,
at import, and shared.

The gradient-boosting graphs use xgboost and lightgbm when they are installed. Without
xgboost the xgboost graphs fall back to scikit-learn's histogram gradient boosting; without
lightgbm the lightgbm factories raise ImportError and their module-level graphs are None.
"""

from sklearn.ensemble import (ExtraTreesRegressor, GradientBoostingRegressor,
                              HistGradientBoostingRegressor, RandomForestRegressor)
from sklearn.linear_model import Lasso, LinearRegression, Ridge
from sklearn.multioutput import MultiOutputRegressor, RegressorChain
from sklearn.neighbors import KNeighborsRegressor
from sklearn.preprocessing import MinMaxScaler, StandardScaler
from sklearn.svm import SVR

from varnex_ts_libs.vesk.joint_optimizers.utils.durnix import NoOp

# randomised regressors get a fixed seed, so that the search compares settings, not seeds; Lasso
# too, whose coordinate descent draws a seed at every fit (from numpy's process-wide generator
# when it has none of its own)
_SEED = 0


def _xgb_regressor(n_jobs=None):
    try:
        from xgboost import XGBRegressor
    except ImportError:
        return HistGradientBoostingRegressor(random_state=_SEED)
    return XGBRegressor(n_estimators=100, n_jobs=n_jobs, verbosity=0, random_state=_SEED)


def _lgbm_regressor(n_jobs=None):
    from lightgbm import LGBMRegressor
    return LGBMRegressor(n_estimators=100, n_jobs=n_jobs, verbose=-1, random_state=_SEED)


def _optional_boosters():
    boosters = []
    try:
        import xgboost  # noqa: F401
        boosters.append(_xgb_regressor())
    except ImportError:
        pass
    try:
        boosters.append(_lgbm_regressor())
    except ImportError:
        pass
    return boosters


def _scalers():
    return [StandardScaler(), NoOp(), MinMaxScaler()]


def _tiny_regressors():
    return [LinearRegression(), Ridge(), Lasso(random_state=_SEED), KNeighborsRegressor(),
            ExtraTreesRegressor(n_estimators=50, random_state=_SEED)]


def _flat_regressors():
    return ([LinearRegression(), Ridge(), Lasso(random_state=_SEED), KNeighborsRegressor(), SVR(),
             GradientBoostingRegressor(random_state=_SEED),
             RandomForestRegressor(random_state=_SEED), ExtraTreesRegressor(random_state=_SEED)]
            + _optional_boosters())


def _multi_output_regressors():
    """Regressors that predict several outputs with one model."""
    return [LinearRegression(), Ridge(), Lasso(random_state=_SEED), KNeighborsRegressor(),
            RandomForestRegressor(random_state=_SEED), ExtraTreesRegressor(random_state=_SEED)]


def _single_output_regressors():
    return [SVR(), GradientBoostingRegressor(random_state=_SEED)] + _optional_boosters()


def get_tiny_dag():
    """A new stage graph: standard scaling or none, then five quick regressors.

    The regressors: linear, ridge, lasso, k-nearest neighbours and 50 extra trees.
    """
    return [[StandardScaler(), NoOp()], _tiny_regressors()]


def get_flat_dag():
    """A new stage graph: standard, min-max or no scaling, then the whole set of regressors.

    Linear, ridge, lasso, k-nearest neighbours, SVR, gradient boosting, random forest and
    extra trees, then xgboost and lightgbm where they are installed.
    """
    return [_scalers(), _flat_regressors()]


def get_multi_output_flat_dag(n_jobs=-1):
    """The graph of `get_flat_dag`, each regressor fitted per target.

    Every regressor is wrapped in a MultiOutputRegressor that runs `n_jobs` jobs.
    """
    return [_scalers(), [MultiOutputRegressor(model, n_jobs=n_jobs) for model in _flat_regressors()]]


def get_multi_output_tiny_dag(n_jobs=-1):
    """The graph of `get_tiny_dag`, each regressor fitted per target.

    Every regressor is wrapped in a MultiOutputRegressor that runs `n_jobs` jobs.
    """
    return [[StandardScaler(), NoOp()],
            [MultiOutputRegressor(model, n_jobs=n_jobs) for model in _tiny_regressors()]]


def get_regression_chain_flat_dag():
    """The graph of `get_flat_dag`, each regressor wrapped in a RegressorChain."""
    return [_scalers(), [RegressorChain(model) for model in _flat_regressors()]]


def get_regression_chain_tiny_dag():
    """The graph of `get_tiny_dag`, each regressor wrapped in a RegressorChain."""
    return [[StandardScaler(), NoOp()], [RegressorChain(model) for model in _tiny_regressors()]]


def get_MIMO_flat_dag():
    """A new stage graph: scaling, then regressors that predict all targets with one model.

    Standard, min-max or no scaling; linear, ridge, lasso, k-nearest neighbours, random
    forest and extra trees.
    """
    return [_scalers(), _multi_output_regressors()]


def get_MIMO_complete_flat_dag():
    """The graph of `get_MIMO_flat_dag`, its last step extended by single-output models.

    SVR, gradient boosting and the installed xgboost and lightgbm regressors are
    added, each wrapped in a MultiOutputRegressor.
    """
    return [_scalers(), _multi_output_regressors()
            + [MultiOutputRegressor(model) for model in _single_output_regressors()]]


def get_xgboost_multi_dag(n_jobs=-1):
    """A new stage graph: no or standard scaling, then xgboost per target.

    An xgboost regressor limited to one thread, or scikit-learn's histogram gradient boosting
    without xgboost, in a MultiOutputRegressor that runs `n_jobs` jobs.
    """
    return [[NoOp(), StandardScaler()], [MultiOutputRegressor(_xgb_regressor(1), n_jobs=n_jobs)]]


def get_lgbm_multi_dag(n_jobs=-1):
    """A new stage graph: no or standard scaling, then lightgbm per target.

    One single-thread lightgbm regressor in a MultiOutputRegressor that runs `n_jobs`
    jobs; ImportError without lightgbm.
    """
    return [[NoOp(), StandardScaler()], [MultiOutputRegressor(_lgbm_regressor(1), n_jobs=n_jobs)]]


def get_xgb_dag():
    """A new stage graph: no or standard scaling, then an xgboost regressor.

    Without xgboost the regressor is scikit-learn's histogram gradient boosting.
    """
    return [[NoOp(), StandardScaler()], [_xgb_regressor()]]


def get_lgbm_dag():
    """A new stage graph: no or standard scaling, then a lightgbm regressor.

    ImportError without lightgbm.
    """
    return [[NoOp(), StandardScaler()], [_lgbm_regressor()]]


tiny_reg_dag = get_tiny_dag()
flat_reg_dag = get_flat_dag()
multi_output_flat_dag = get_multi_output_flat_dag()
multi_output_tiny_dag = get_multi_output_tiny_dag()
regression_chain_flat_dag = get_regression_chain_flat_dag()
regression_chain_tiny_dag = get_regression_chain_tiny_dag()
mimo_flat_dag = get_MIMO_flat_dag()
complete_mino_flat_dag = get_MIMO_complete_flat_dag()
xgb_dag = get_xgb_dag()
xgboost_multi_dag = get_xgboost_multi_dag()
try:
    lgbm_multi_dag = get_lgbm_multi_dag()
except Exception:
    lgbm_multi_dag = None
try:
    lgbm_dag = get_lgbm_dag()
except Exception:
    lgbm_dag = None
