"""Customised scikit-learn pipeline that can generate predictions when there are no additional
observations (X is None) and impute future exogenous values with an imputer present in the
pipeline (the catalogue's previous-value imputer), so that its final estimator always receives a
complete block of future exogenous values."""

import logging
import numbers
import pprint
from typing import Any, Dict, List, Tuple

import numpy as np
from sklearn.exceptions import NotFittedError
from sklearn.pipeline import Pipeline
from sklearn.utils.validation import check_array

from varnex_ts_libs.transforms.imputers import VarnexTSImputer, previous  # noqa: F401
from varnex_ts_libs.utils.score import Score
from varnex_ts_libs.utils.messages.messages import Messages
from varnex_ts_libs.utils._pickled_state import fill_missing_attributes
from varnex_ts_libs.utils._row_width import check_row_width, columns_needed
from varnex_ts_libs.utils.capacity import check_fits_in_memory
from varnex_ts_libs.utils._plain_numbers import plain_numbers

logger = logging.getLogger(__name__)

# Bytes per cell of the future exogenous block while it is completed: the block, the stack of state,
# new rows and block that the imputer fills, the imputer's output (float64 each) and its gap mask.
_BLOCK_CELL_BYTES = 3 * 8 + 1


def _is_minus_one(value):
    """Whether `value` is a scalar equal to -1 (not a list or array of column positions)."""
    if isinstance(value, (list, tuple, np.ndarray)):
        return False
    try:
        return bool(value == -1)
    except (TypeError, ValueError):
        return False


class TSPipeline(Pipeline):
    """Forecasting pipeline that knows its target and feature columns.

    It is exogenous when its feature columns are not the same set as its target columns; it then
    keeps, at ``fit``, the last values of the exogenous columns (the feature columns that are not
    targets) and hands its final estimator, at every ``predict``, a complete block of
    `prediction_horizon` rows of future exogenous values in ``supporting_features``: the values
    the caller gave, their gaps and missing rows filled with the last known value of each column.

    Parameters
    ----------
    steps : list of tuple, the (name, estimator) pairs of the pipeline; the last one forecasts.
    feature_columns : list of int, default=[], positions of the input series in the table; -1
        stands for the target columns.
    target_columns : list of int, default=[], positions of the series forecast.
    prediction_horizon : int, default=1, number of future steps forecast.
    exogenous_state_ : array or None, default=None, the saved last exogenous values.
    **kwargs : dict of str to any, ``memory`` and ``verbose`` of scikit-learn's Pipeline.

    Attributes
    ----------
    is_exogenous_pipeline_ : bool
        Whether the feature columns differ, as a set, from the target columns (fixed at
        construction).
    exogenous_state_ : ndarray of shape (n_exogenous,) or None
        The exogenous values of the last training row, gaps filled.
    future_exogenous_cache_ : ndarray of shape (prediction_horizon, n_exogenous) or None
        The block of future exogenous values of the last prediction.
    default_exogenous_model_ : previous
        The previous-value imputer that fills the exogenous values (default value 0).

    Examples
    --------
    >>> import numpy as np
    >>> from varnex_ts_libs.utils.kepramo import TSPipeline
    >>> from varnex_ts_libs.vesk.estimators.time_series.models.Fravlund import Fravlund
    >>> X = (0.5 * np.arange(60.0) + np.sin(np.arange(60.0))).reshape(-1, 1)
    >>> pipeline = TSPipeline([("forecaster", Fravlund(prediction_win=3))], feature_columns=[0],
    ...                       target_columns=[0], prediction_horizon=3).fit(X)
    >>> pipeline.predict().shape
    (3,)
    """

    def __init__(self, steps: List[Tuple], feature_columns: List[int] = [], target_columns: List[int] = [],
                 prediction_horizon: int = 1, exogenous_state_=None, **kwargs: Dict[str, Any]):
        self.target_columns = target_columns
        if _is_minus_one(feature_columns):
            self.feature_columns = self.target_columns
        else:
            self.feature_columns = feature_columns
        self.prediction_horizon = prediction_horizon
        self.is_exogenous_pipeline_ = set(self.target_columns) != set(self.feature_columns)
        self.future_exogenous_cache_ = None
        self.exogenous_state_ = exogenous_state_
        self.default_exogenous_model_ = previous(default_value=0)
        super().__init__(steps, **kwargs)

    def __setstate__(self, state):
        super().__setstate__(state)
        if not hasattr(self, "is_exogenous_pipeline_"):
            logger.info("Inferring parameters")
            try:
                targets = Score.get_target_columns(self)
                horizon = Score.get_prediction_win(self)
                inferred = {"is_exogenous_pipeline_": False, "feature_columns": targets, "target_columns": targets,
                            "prediction_horizon": horizon}
            except Exception:  # noqa: BLE001 - any failure falls back to empty column lists
                logger.warning("Encounter an issue inferring parameters")
                inferred = {"is_exogenous_pipeline_": False, "feature_columns": [], "target_columns": [],
                            "prediction_horizon": Score.get_prediction_win(self)}
            logger.info(pprint.pformat(inferred))
            fill_missing_attributes(self, **inferred)
        fill_missing_attributes(self, exogenous_state_=None)

    def _get_exogenous_indices(self):
        """The feature columns that are not target columns, in feature order, repetitions kept."""
        return [column for column in self.feature_columns if column not in self.target_columns]

    def _get_future_exogenous(self, X, supporting_features):
        """A block of `prediction_horizon` rows of future exogenous values, one column per
        exogenous column, every gap filled with the last known value of its column.

        Parameters
        ----------
        X : ndarray or None
            New observations, all columns as in ``fit``.
        supporting_features : array-like or None
            The caller's future exogenous values: rows are the steps after the data, columns the
            exogenous columns; rows beyond the horizon are dropped (with a warning), missing rows
            and gaps are filled. An empty block counts as None.

        Returns
        -------
        ndarray of shape (prediction_horizon, n_exogenous)
        """
        exogenous_indices = self._get_exogenous_indices()
        n_exog = len(exogenous_indices)
        h = self.prediction_horizon
        if isinstance(h, np.integer):
            h = int(h)  # an unsigned numpy horizon mixed with Python ints gives a float, which no slice takes
        if supporting_features is not None and 0 in np.shape(supporting_features):
            supporting_features = None
        if supporting_features is not None:
            supporting_features = check_array(plain_numbers(supporting_features), dtype=np.float64, ensure_all_finite=False)
            if supporting_features.shape[0] > h:
                logger.warning("Using the first " + str(h) + " rows of provided future exogenous.")
                supporting_features = supporting_features[:h]
            if supporting_features.shape[1] != n_exog:
                raise ValueError("Provided future exogenous value must be None or have " + str(n_exog)
                                 + " columns.")
        if self.exogenous_state_ is None:
            raise NotFittedError("This TSPipeline holds no exogenous state: fit it before predicting.")
        if n_exog == 0:
            fut_exog_out = np.empty((h, 0), dtype=np.float64)
            self.future_exogenous_cache_ = fut_exog_out
            return fut_exog_out
        if isinstance(h, numbers.Integral) and h > 0:
            check_fits_in_memory(int(h) * n_exog * _BLOCK_CELL_BYTES, "prediction_horizon=%d" % h)
        fut_exog_new = np.full((h, n_exog), np.nan, dtype=np.float64)
        if supporting_features is not None:
            fut_exog_new[:supporting_features.shape[0]] = supporting_features
        parts = [np.asarray(self.exogenous_state_, dtype=np.float64).reshape(1, -1)]
        if X is not None:
            check_row_width(X, columns_needed(self.target_columns, exogenous_indices), type(self).__name__,
                            "the target and exogenous column positions")
            parts.append(np.asarray(X)[:, exogenous_indices])
        parts.append(fut_exog_new)
        exog_input = np.vstack(parts)
        logger.info("Future exogenous in: {} dtype: {}".format(fut_exog_new, fut_exog_new.dtype))
        filled = self.default_exogenous_model_.transform(exog_input)
        fut_exog_out = filled[filled.shape[0] - h:, :]
        self.future_exogenous_cache_ = fut_exog_out
        logger.info("Future exogenous out: {} dtype: {}".format(fut_exog_out, fut_exog_out.dtype))
        return fut_exog_out

    def _save_exogenous_state(self, X):
        """Keep the exogenous values of the last row of `X`, a gap taking the last known value of
        its column; ValueError when a gap cannot be filled."""
        exogenous_indices = self._get_exogenous_indices()
        # As floats: a table of mixed column types (a frame with a bool column) is an object array.
        exogenous = check_array(np.asarray(plain_numbers(X))[:, exogenous_indices], dtype=np.float64, ensure_all_finite=False,
                                ensure_min_features=0)
        if np.count_nonzero(np.isnan(exogenous[-1])) > 0:
            filled = self.default_exogenous_model_.transform(exogenous)
            if np.isnan(filled[-1]).any():
                raise ValueError("Unable to properly save state for exogenous features")
        else:
            filled = exogenous
        self.exogenous_state_ = np.asarray(filled[-1], dtype=np.float64)

    def _adjust_indices(self, target_columns: List[int] = [], feature_columns: List[int] = []):
        """Re-index a pipeline that is not exogenous to the given column lists, and every step
        that can be re-indexed; RuntimeError for an exogenous pipeline."""
        if self.is_exogenous_pipeline_:
            raise RuntimeError("Should not call adjust_indices on an exogenous pipeline")
        self.target_columns = target_columns
        self.feature_columns = feature_columns
        for _, step in self.steps:
            adjust = getattr(step, "_adjust_indices", None)
            if callable(adjust):
                adjust(target_columns=target_columns, feature_columns=feature_columns)

    def fit(self, X=None, y=None, **fit_params):
        """Save the exogenous state (exogenous pipelines, from the untransformed `X`), then fit
        the steps; returns the pipeline.

        When fitting the steps fails (or is interrupted), the exogenous state saved before goes
        back: the steps that kept their earlier fit forecast from the state that came with it,
        not from the last row of the data they refused."""
        if not self.is_exogenous_pipeline_:
            return super().fit(X, y=y, **fit_params)
        kept = self.exogenous_state_
        self._save_exogenous_state(X)
        try:
            return super().fit(X, y=y, **fit_params)
        except BaseException:
            self.exogenous_state_ = kept
            raise

    def predict(self, X=None, **predict_params):
        """The final estimator's forecast after `X` (None: after the data seen in ``fit``).

        An exogenous pipeline completes the future exogenous values (``supporting_features``:
        none, some rows, rows with gaps) to `prediction_horizon` full rows before they reach the
        final estimator. Future values given to a pipeline that will not use them are reported
        with a warning.
        """
        if "supporting_features" in predict_params:
            if self.is_exogenous_pipeline_:
                final = self.steps[-1][1]
                if final and "Ensembler" in final.__class__.__name__ and not final.is_future_exogenous_pipeline_:
                    logger.warning(Messages.get_message(message_id="VARNEXTSLIBS0010W"))
            else:
                logger.warning(Messages.get_message(message_id="VARNEXTSLIBS0011W"))
        if self.is_exogenous_pipeline_:
            supporting_features = predict_params.pop("supporting_features", None)
            predict_params["supporting_features"] = self._get_future_exogenous(X, supporting_features)
        return super().predict(X, **predict_params)
