"""Forecasting pipeline: the engine-backed interpolator before the statistical forecaster.

`ForecastingPipeline` keeps the construction parameters of its two components and builds both,
its step list and an inner scikit-learn ``Pipeline`` anew at every ``fit``; prediction and scoring
ask the forecaster alone, with the new rows as given (the interpolator fills the training rows).

Importing this module sets the level of the process's root logger to WARNING.
"""

import logging

from sklearn.base import BaseEstimator, clone
from sklearn.exceptions import NotFittedError
from sklearn.pipeline import Pipeline

from varnex_ts_libs.bristel.gorvantel import BristelForecaster
from varnex_ts_libs.bristel.hostrabel import BristelInterpolator

logger = logging.getLogger()
logger.setLevel("WARNING")

# Entries of `zorv_pipeline_args` that the components take from the pipeline's attributes.
_FROM_ATTRIBUTES = ("ts_icol_loc", "ts_ocol_loc", "debug")
# Entries that the constructor adds to `zorv_pipeline_args` from its own parameters; they are not
# reported as extra parameters.
_ADDED_ENTRIES = ("interpolator_type", "ts_icol_loc", "ts_ocol_loc", "debug")


class ForecastingPipeline(Pipeline):
    """Interpolator (optional) and statistical forecaster, built from the pipeline's parameters.

    The steps are made by ``fit``: [("interpolator", `BristelInterpolator`), ("forecaster",
    `BristelForecaster`)] when `fill_missing_vals` is true, else [("forecaster", ...)]. Both
    components are built from `zorv_pipeline_args` (the extra keywords, "interpolator_type",
    "ts_icol_loc", "ts_ocol_loc" and "debug"); `set_params` replaces that dictionary whole, and the
    next ``fit`` builds from it.

    Parameters
    ----------
    ts_icol_loc : -1 or list of int, default=-1
        Timestamp column of the table ([p]); -1: none. Also the interpolator's output position.
    fill_missing_vals : bool, default=False
        Whether the interpolator fills the gaps of the training rows before the forecaster
        trains; the rows given to ``predict`` and ``score`` reach the forecaster as given.
    interpolator_type : str, default="linear"
        Kind of interpolation ("linear", "cubic", "prev", "next", "nearest", "fill").
    optimize_interpolator : bool, default=False
        Whether `get_param_dist` includes the interpolator's search space.
    prediction_horizon, log_transform, lookback_win : default=1, True, 1
        Kept for parameter handling; they have no effect. The forecaster takes its horizon and
        log setting from the extra keywords (for example ``set_params(prediction_horizon=3)``).
    debug : bool, default=False
        Handed to both components; ``fit`` logs its input at debug level.
    **kwargs
        Parameters of the forecaster (and the interpolator), for example ``algorithm="arima"``.

    Attributes
    ----------
    zorv_pipeline_args : dict
        The keyword parameters from which ``fit`` builds the components.
    zorv_pipeline : Pipeline or None
        The inner pipeline of the last ``fit``.
    steps : list of (str, estimator)
        The steps of the last ``fit``.

    Examples
    --------
    Gaps filled by linear interpolation, then an ARIMA forecast of 3 steps:

    >>> import numpy as np
    >>> from varnex_ts_libs.bristel.galtrove import ForecastingPipeline
    >>> X = (50 + np.sin(np.arange(80.0) / 4)).reshape(-1, 1)
    >>> X[10] = np.nan
    >>> model = ForecastingPipeline(fill_missing_vals=True, algorithm="arima")
    >>> # set_params replaces the component keywords whole: the horizon with the others
    >>> model = model.set_params(algorithm="arima", interpolator_type="linear", prediction_horizon=3).fit(X)
    >>> model.predict(None).shape       # None: the 3 steps after the training rows
    (3, 1)
    """

    def __init__(self, ts_icol_loc=-1, fill_missing_vals=False, interpolator_type="linear",
                 optimize_interpolator=False, prediction_horizon=1, log_transform=True, lookback_win=1,
                 debug=False, **kwargs):
        self.ts_icol_loc = ts_icol_loc
        self.ts_ocol_loc = ts_icol_loc
        self.fill_missing_vals = fill_missing_vals
        self.interpolator_type = interpolator_type
        self.optimize_interpolator = optimize_interpolator
        self.prediction_horizon = prediction_horizon
        self.log_transform = log_transform
        self.lookback_win = lookback_win
        self.debug = debug
        self.zorv_pipeline_args = kwargs
        self.zorv_pipeline_args["interpolator_type"] = interpolator_type
        self.zorv_pipeline_args["ts_icol_loc"] = ts_icol_loc
        self.zorv_pipeline_args["ts_ocol_loc"] = ts_icol_loc
        self.zorv_pipeline_args["debug"] = debug
        self.zorv_pipeline = None
        self._estimator = None
        self._fitted = False

    def get_params(self, deep=True):
        """The constructor parameters and the extra keywords of `zorv_pipeline_args`."""
        params = BaseEstimator.get_params(self, deep=False)
        for key, value in self.zorv_pipeline_args.items():
            if key not in params and key not in _ADDED_ENTRIES:
                params[key] = value
        return params

    def set_params(self, **params):
        """Make `params` the new `zorv_pipeline_args` (nothing is merged, no attribute changes);
        the next ``fit`` builds the components from them. Returns the pipeline."""
        self.zorv_pipeline_args = dict(params)
        return self

    def __sklearn_clone__(self):
        """An unfitted copy that builds the same components: the constructor parameters as
        `get_params` reports them, and a clone of `zorv_pipeline_args` as it stands (``set_params``
        may have put entries there that share a name with a constructor parameter, such as
        ``prediction_horizon``, which the constructor would not carry into the components)."""
        twin = BaseEstimator.__sklearn_clone__(self)
        twin.zorv_pipeline_args = {key: clone(value, safe=False) for key, value in self.zorv_pipeline_args.items()}
        return twin

    def get_model_params(self):
        """The keyword parameters of the components (the very dictionary ``fit`` reads)."""
        return self.zorv_pipeline_args

    def get_param_dist(self, size=None):
        """The search space: the forecaster's, with the interpolator's when `optimize_interpolator`
        is true; `size` is not used."""
        param_dist = BristelForecaster.get_param_dist()
        if self.optimize_interpolator:
            param_dist.update(BristelInterpolator.get_param_dist())
        return param_dist

    def fit(self, X, y=None, **fit_params):
        """Build the components and train them on `X`.

        A training error, or a forecaster whose engine models could not be trained (too few or
        only non-finite values), is logged as a warning ("Model not Fitted!!,skipping") and leaves
        the pipeline not fitted: ``predict`` and ``score`` then raise ``NotFittedError``. Errors of
        the components' constructors propagate. `fit_params` are not used.

        Returns
        -------
        self
        """
        if self.debug:
            logger.debug("x==" + str(X))
        args = {key: value for key, value in self.zorv_pipeline_args.items() if key not in _FROM_ATTRIBUTES}
        # The forecaster keeps "ts_ocol_loc" among its extra parameters.
        forecaster_args = {key: value for key, value in self.zorv_pipeline_args.items()
                           if key not in ("ts_icol_loc", "debug")}
        self._fitted = False
        if self.fill_missing_vals:
            self._interpolator = BristelInterpolator(ts_icol_loc=self.ts_icol_loc, debug=self.debug,
                                                     ts_ocol_loc=self.ts_ocol_loc, **args)
            self._estimator = BristelForecaster(ts_icol_loc=self.ts_icol_loc, debug=self.debug, **forecaster_args)
            self.steps = [("interpolator", self._interpolator), ("forecaster", self._estimator)]
        else:
            self._estimator = BristelForecaster(ts_icol_loc=self.ts_icol_loc, debug=self.debug, **forecaster_args)
            self.steps = [("forecaster", self._estimator)]
        self.zorv_pipeline = Pipeline(steps=self.steps)
        try:
            self.zorv_pipeline.fit(X, y)
        except Exception:  # noqa: BLE001 - reported; the pipeline stays not fitted
            logger.warning("Model not Fitted!!,skipping")
            return self
        # The forecaster reports engine models that could not be trained by staying not fitted.
        if not getattr(self._estimator, "is_fitted_", False):
            logger.warning("Model not Fitted!!,skipping")
            return self
        self._fitted = True
        return self

    def __sklearn_tags__(self):
        """scikit-learn's tags of the pipeline; before the first ``fit`` has made the steps, those
        of a pipeline without steps (scikit-learn's model selection reads them before it fits)."""
        if not hasattr(self, "steps"):
            return super(Pipeline, self).__sklearn_tags__()
        return super().__sklearn_tags__()

    def __sklearn_is_fitted__(self):
        return bool(getattr(self, "_fitted", False))

    def _fitted_estimator(self):
        """The fitted forecaster; NotFittedError before a successful ``fit``."""
        if not self.__sklearn_is_fitted__():
            raise NotFittedError("This ForecastingPipeline is not fitted: call fit with data it can train on "
                                 "before predict or score.")
        return self._estimator

    def predict(self, X, **predict_params):
        """The forecaster's prediction for `X`; `predict_params` go to the forecaster's
        ``predict``. The interpolator fills gaps only in ``fit``: `X` reaches the forecaster as
        given."""
        return self._fitted_estimator().predict(X, **predict_params)

    def score(self, X, y, sample_weight=None):
        """The forecaster's score (R² of its forecast after `X` against `y`); `X` reaches the
        forecaster as given."""
        return self._fitted_estimator().score(X, y, sample_weight)
