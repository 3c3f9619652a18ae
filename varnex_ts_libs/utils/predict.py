"""Holdout prediction in sliding-window mode and its scikit-learn scorer.

`Predict.predict_and_adjust_by_imputation_mask` asks a fitted model (a windowed regressor, a
windowed estimator, a trend-to-residual or statistical forecaster, or a scikit-learn or operator
pipeline ending in one) for the forecasts of every holdout origin, cuts them to the holdout and
averages the forecasts that overlapping origins make of the same time, so that they line up row by
row with the holdout truth. `_PredictScorer` applies a metric to that truth and those forecasts
through the scorer protocol of scikit-learn.
"""

import logging

logger = logging.getLogger(__name__)
logger.setLevel("WARNING")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402,F401
from sklearn.pipeline import Pipeline  # noqa: E402

from varnex_ts_libs.vesk.estimators.time_series.models.base import VESKTimeSeriesForecaster  # noqa: E402
from varnex_ts_libs.vesk.estimators.time_series.models.dovremik import VESKTimeSeriesEstimator  # noqa: E402
from varnex_ts_libs.bristel.gorvantel import BristelForecaster as tslibs_gorvantel  # noqa: E402
from varnex_ts_libs.sklearn.jorvakel import VarnexWindowTransformedTargetRegressor  # noqa: E402
from sklearn.metrics._scorer import _BaseScorer  # noqa: E402
from pellis.operators import TrainablePipeline  # noqa: E402
from pellis.operators import TrainedPipeline  # noqa: E402
from varnex_ts_libs.utils.score import Score  # noqa: E402
from varnex_ts_libs._kernels import average_overlapping_forecasts  # noqa: E402

_FORECASTER_NAMES = ("BristelForecaster", "BristelTimeSeriesJointOptimizer")


class _PredictScorer(_BaseScorer):
    def _score(self, method_caller, estimator, X, y_true, sample_weight=None):
        """Evaluate predicted target values for X relative to y_true.

        The holdout driver `Predict.predict_and_adjust_by_imputation_mask` forecasts every holdout
        origin and averages the overlapping forecasts; the metric compares them with the truth.

        Parameters
        ----------
        method_caller : callable
            Not used: the holdout driver makes the prediction calls.
        estimator : object
            Trained forecasting model or pipeline to score.
        X : array-like of shape (n_lookback + n_holdout, n_columns)
            One lookback window of history followed by the holdout rows.
        y_true : array-like of shape (n_holdout, n_targets)
            The holdout truth.
        sample_weight : array-like, default=None
            Not used.

        Returns
        -------
        score : float
            The metric of the truth and the averaged forecasts, times the scorer's sign.
        """
        y_true, y_pred = Predict.predict_and_adjust_by_imputation_mask(estimator, X, y_true)
        return self._sign * self._score_func(y_true, y_pred, **dict(self._kwargs))


def _operator_estimator(pipeline):
    """The model behind the last operator of an operator pipeline: the wrapped model of its
    implementation object when it has one, else the operator itself."""
    op = pipeline._final_estimator
    wrapped = getattr(getattr(op, "impl", None), "_wrapped_model", None)
    return op if wrapped is None else wrapped


def _is_forecaster(estimator):
    """Whether holdout prediction treats `estimator` as a forecaster that keeps its history."""
    if hasattr(estimator, "name") and estimator.name() == _FORECASTER_NAMES[0]:
        return True
    if hasattr(estimator, "name") and estimator.name() == _FORECASTER_NAMES[1]:
        return True
    return isinstance(estimator, tslibs_gorvantel) or isinstance(estimator, VESKTimeSeriesForecaster)


def _own_sliding_road(m):
    """(forecaster, transform of the steps before it) when `m` is, or ends in, a trend-to-residual
    forecaster that offers its own sliding-window methods; None otherwise.

    Such a forecaster answers those calls itself, since its `predict` need not know the
    sliding-window type; the steps before it (scikit-learn or operator pipelines, nested or not)
    transform the holdout rows first, as the pipeline's own `predict` would.
    """
    prefix = []
    node = m
    while isinstance(node, (Pipeline, TrainedPipeline)):
        if isinstance(node, Pipeline):
            prefix.extend(step for _, step in node.steps[:-1])
            node = node.steps[-1][1]
        else:
            prefix.extend(op.impl for op in node.steps[:-1])
            node = _operator_estimator(node)
    if not (isinstance(node, VESKTimeSeriesForecaster) and hasattr(node, "predict_sliding_window")
            and hasattr(node, "predict_multi_step_sliding_window")):
        return None

    def transform(X):
        for step in prefix:
            if step is not None and not isinstance(step, str):
                X = step.transform(X)
        return X

    return node, transform


def _flat(result):
    return np.asarray(result).flatten()


class Predict:
    """Holdout prediction: forecasts of every holdout origin, cut to the holdout and averaged
    where origins overlap (class methods only, no state)."""

    @classmethod
    def predict_and_adjust_by_imputation_mask(cls, m, X_test, y_test):
        """The holdout truth and the averaged forecasts of `m` for it.

        Parameters
        ----------
        m : estimator or pipeline
            A fitted windowed regressor, windowed estimator, trend-to-residual or statistical
            forecaster, or a scikit-learn or operator pipeline that ends in one. The forecasters
            (bare or in a pipeline) take the holdout rows as the observations that follow their
            fitted history; a trend-to-residual forecaster answers its own sliding-window methods
            (after the pipeline's steps before it), since its `predict` need not know that type.
        X_test : ndarray of shape (n_lookback + n_holdout, n_columns)
            One lookback window of history followed by the holdout rows, all columns.
        y_test : ndarray or DataFrame of shape (n_holdout, n_targets)
            The holdout truth, one column per target (a DataFrame's index and labels are not read).

        Returns
        -------
        y_test : ndarray
            The argument itself.
        y_pred : ndarray of shape (n_holdout, n_targets)
            For each holdout time and target, the mean of the forecasts made of it.

        Raises
        ------
        ValueError
            For a model of no known kind (after printing "Unknown Pipeline Type" and the model),
            a horizon below 1, or an `X_test` with fewer rows than `y_test` (with no more rows
            for the windowed regressor, which needs the history row before the holdout).
        """
        ho_size, dDim = y_test.shape
        estimator = Score.get_estimator(m)
        if isinstance(estimator, (TrainablePipeline, TrainedPipeline)):
            estimator = _operator_estimator(estimator)
            prediction_horizon = Score.get_prediction_win(estimator)
        else:
            prediction_horizon = Score.get_prediction_win(m)
        if prediction_horizon < 1:
            raise ValueError(f"holdout prediction needs a horizon of at least 1; the model's is {prediction_horizon}")
        lookback_window = X_test.shape[0] - ho_size
        if lookback_window < 0:
            raise ValueError(f"X_test has {X_test.shape[0]} rows, fewer than the {ho_size} holdout rows of y_test: "
                             "it must hold the history window followed by the holdout rows")
        non_varnex_core_pl = _is_forecaster(estimator)
        rowwise = isinstance(estimator, VarnexWindowTransformedTargetRegressor) or isinstance(m, Pipeline)
        if rowwise and not non_varnex_core_pl and not isinstance(estimator, VESKTimeSeriesEstimator) \
                and lookback_window < 1:
            raise ValueError(f"X_test has {X_test.shape[0]} rows and y_test {ho_size}: the row-wise forecasts need "
                             "at least one history row before the holdout rows")
        holdout_rows = X_test[lookback_window:]
        own_road = _own_sliding_road(m) if non_varnex_core_pl else None
        y_pred = None
        if own_road is not None:
            forecaster, transform = own_road
            if ho_size < prediction_horizon:
                # One origin, at the end of the fitted history.
                y_pred = _flat(forecaster.predict(None))
            elif prediction_horizon == 1:
                y_pred = forecaster.predict_sliding_window(transform(holdout_rows))
            else:
                y_pred = _flat(forecaster.predict_multi_step_sliding_window(transform(holdout_rows),
                                                                            prediction_horizon))
        elif prediction_horizon == 1:
            if non_varnex_core_pl:
                y_pred = m.predict(holdout_rows, prediction_type=Score.PREDICT_SLIDING_WINDOW)
            elif isinstance(estimator, VESKTimeSeriesEstimator):
                y_pred = m.predict(X_test, prediction_type=Score.PREDICT_SLIDING_WINDOW)[lookback_window:]
            elif rowwise:
                result = m.predict(X=X_test, prediction_type="rowwise_2d")
                y_pred = result[lookback_window - 1:len(result) - prediction_horizon]
        else:
            short = ho_size < prediction_horizon
            if non_varnex_core_pl and isinstance(estimator, VESKTimeSeriesForecaster):
                if short:
                    # One origin, at the end of the fitted history.
                    y_pred = _flat(m.predict(None))
                else:
                    y_pred = _flat(m.predict(holdout_rows, prediction_type=Score.PREDICT_SLIDING_WINDOW))
            elif non_varnex_core_pl:
                y_pred = _flat(m.predict(holdout_rows, prediction_horizon=prediction_horizon,
                                         prediction_type=Score.PREDICT_SLIDING_WINDOW))
            elif isinstance(estimator, VESKTimeSeriesEstimator):
                if short:
                    # One origin, after the history window.
                    y_pred = _flat(m.predict(X_test[:lookback_window]))
                else:
                    y_pred = _flat(m.predict(X_test, prediction_type=Score.PREDICT_SLIDING_WINDOW))
            elif rowwise:
                result = m.predict(X=X_test, prediction_type="rowwise_2d")
                if short:
                    y_pred = _flat(result[lookback_window - 1])
                else:
                    y_pred = _flat(result[lookback_window - 1:len(result) - prediction_horizon])
            elif isinstance(m, VESKTimeSeriesEstimator):
                if short:
                    y_pred = _flat(m.predict(X_test[:lookback_window]))
                else:
                    y_pred = _flat(m.predict_multi_step_sliding_window(X_test))
        if y_pred is None:
            print("Unknown Pipeline Type" + str(m))
            raise ValueError(f"holdout prediction does not know models of type {type(estimator).__name__}")
        if ho_size < prediction_horizon:
            y_pred_score = cls._trim_pred_vals(y_pred, ho_size, prediction_horizon, dDim)
        else:
            y_pred_score = y_pred
        if isinstance(y_pred_score, list):
            y_pred_score = np.array(y_pred_score)
        y_pred_score = np.asarray(y_pred_score)
        # Only the truth's shape is read: as an array, so that a DataFrame's labels play no part.
        return y_test, cls.adjust_prediction(np.asarray(y_test), y_pred_score.reshape(-1, y_test.shape[1]),
                                             ph=prediction_horizon)

    @classmethod
    def adjust_prediction(cls, y, y_pred, ph):
        """Average, target by target, the forecasts that successive origins make of each time.

        Parameters
        ----------
        y : ndarray of shape (n_times, n_targets), or list of one array per target
            The holdout truth; only its shape is read.
        y_pred : ndarray or list
            Column i (element i for a list truth) holds target i's forecasts, origin after origin,
            `ph` steps each.
        ph : int
            The prediction horizon; a target with fewer truth values is averaged with that many.

        Returns
        -------
        ndarray of shape (n_origins + ph - 1, n_targets), a list of one-column arrays for a list
        truth, or None when there is no target.
        """
        if isinstance(y, list):
            number_targets = len(y)
            column_is_target = False
        else:
            number_targets = y.shape[1]
            column_is_target = True
        y_pred_avg = None
        for i in range(number_targets):
            if column_is_target:
                y1D = y[:, i].reshape(-1, 1)
                y_pred1D = y_pred[:, i].reshape(-1, 1)
            else:
                y1D = y[i].reshape(-1, 1)
                y_pred1D = y_pred[i].reshape(-1, 1)
            update_ph = ph
            if ph > y1D.shape[0]:
                update_ph = y1D.shape[0]
            averaged = cls._Predict__compute_on_one_series(y_pred1D, update_ph)
            if i == 0:
                y_pred_avg = averaged if column_is_target else [averaged]
            elif column_is_target:
                y_pred_avg = np.column_stack((y_pred_avg, averaged))
            else:
                y_pred_avg.append(averaged)
        return y_pred_avg

    @classmethod
    def __compute_on_one_series(cls, y_pred1D, ph):
        """The mean of the non-missing forecasts of each time, as one column: `y_pred1D` holds
        n origins of `ph` steps, origin k's step s + 1 forecasting time k + s."""
        rows = np.asarray(y_pred1D, dtype=np.float64).reshape(-1, ph)
        return average_overlapping_forecasts(rows).reshape(-1, 1)

    @classmethod
    def _trim_pred_vals(cls, predicted_vals, holdout_size, prediction_horizon, num_dims):
        """Forecasts cut to the holdout: with a horizon longer than the holdout, the first
        `holdout_size` steps of the first origin, step after step with the `num_dims` targets of
        each step side by side (the layout the holdout driver reads); otherwise `predicted_vals`
        itself."""
        if prediction_horizon <= holdout_size:
            return predicted_vals
        steps = np.asarray(predicted_vals).reshape(-1, num_dims)
        return np.array(steps[:holdout_size]).reshape(-1)

    @classmethod
    def _adjust_y_test_y_pred_by_imputation_mask(cls, y_test, y_predict):
        """Truth and forecasts of the times whose truth is known, target by target.

        Returns a pair of lists with one array per target: (n, 1) arrays for one target, (n,)
        arrays for several; (None, None) when the lengths differ or a target has no known truth.
        A flat `y_predict` of several targets is read as rows of the targets side by side.
        """
        imputation_mask = np.isnan(y_test)
        number_targets = imputation_mask.shape[1]
        y_test_list = []
        y_predict_list = []
        if number_targets == 1:
            imputed_value_index = np.where(imputation_mask == 0)
            if y_test.shape[0] != y_predict.shape[0] or len(imputed_value_index[0]) == 0:
                return None, None
            y_test_list.append(y_test[imputed_value_index].reshape(-1, 1))
            y_predict_list.append(y_predict[imputed_value_index[0], 0].reshape(-1, 1))
            return y_test_list, y_predict_list
        if len(y_predict) != len(y_test):
            y_predict = y_predict.reshape(-1, number_targets)
        for i in range(number_targets):
            imputed_value_index = np.where(imputation_mask[:, i] == 0)
            current_y_test = y_test[:, i]
            current_y_predict = y_predict[:, i]
            if len(current_y_test) != len(current_y_predict) or len(imputed_value_index[0]) == 0:
                return None, None
            y_test_list.append(current_y_test[imputed_value_index])
            y_predict_list.append(current_y_predict[imputed_value_index])
        return y_test_list, y_predict_list
