"""Multi-target trend-to-residual forecaster.

``Dosparel`` keeps one ``Fravlund`` per target column of a series table, fits each on its target
followed by the exogenous columns, runs the per-target work one after another or as joblib tasks
and joins forecasts, prediction intervals and sliding-window predictions target by target.
"""

from multiprocessing import cpu_count

import numpy as np
import pandas as pd
from joblib import Parallel, delayed
from sklearn.base import BaseEstimator, clone
from sklearn.utils.validation import check_array

from varnex_ts_libs.utils.messages.messages import Messages
from varnex_ts_libs.utils._pickled_state import fill_missing_attributes
from varnex_ts_libs.utils._plain_numbers import column_positions
from varnex_ts_libs.utils._row_width import check_row_width, columns_needed
from varnex_ts_libs.utils.score import Score
from varnex_ts_libs.vesk.estimators.time_series.models.base import VESKTimeSeriesForecaster
from varnex_ts_libs.vesk.estimators.time_series.models.Fravlund import Fravlund
from varnex_ts_libs.utils._plain_numbers import plain_numbers


def _run_on_model(model, method, args, kwargs):
    """One per-target task: call ``method`` of one forecaster; a fit gives back the forecaster.

    A task carries only its own forecaster and its own columns of the data, not the whole
    multi-target estimator.
    """
    result = getattr(model, method)(*args, **kwargs)
    return model if method == "fit" else result


def _join_columns(preds, count):
    """Per-target forecasts side by side, one column per target; without a target (an empty
    `target_columns`) there is no column to join, which is refused with a ValueError."""
    if not preds:
        raise ValueError("Dosparel.predict: there is no target column to forecast")
    columns = [pred.reshape(-1, 1) if count > 1 else pred for pred in preds]
    result = columns[0] if len(columns) < 2 else np.hstack(columns)
    return result.flatten().reshape(-1, count)


def _check_selectable(X, method):
    """Refuse a table that is not a numpy array: every per-target task selects its columns by
    position for all rows (``X[:, columns]``), which a data frame, a list of rows or a sparse
    matrix does not offer (they failed inside that selection with an error about the index)."""
    if not isinstance(X, np.ndarray):
        raise TypeError("Dosparel.%s takes X as a numpy array (rows are time points, columns are picked by "
                        "position), not a %s: pass numpy.asarray(X)" % (method, type(X).__name__))


def _join_intervals(intervals):
    """Per-target (P, 2) intervals stacked along the second axis into (P, T, 2); without a
    target there is no block to stack, which is refused."""
    if not intervals:
        raise ValueError("Dosparel.predict_proba: there is no target column to give intervals for")
    blocks = [interval.reshape(-1, 1, 2) for interval in intervals]
    return blocks[0] if len(blocks) == 1 else np.hstack(blocks)


class Dosparel(BaseEstimator, VESKTimeSeriesForecaster):
    """Trend-to-residual multi-step multivariate signal predictor.

    One ``Fravlund`` per target column forecasts that target from its own history and the
    exogenous columns (the feature columns that are not targets).

    Parameters
    ----------
    time_column : int, default -1, timestamp column position; stored only.
    feature_columns : list of int or None, default None, positions of the input series; None fits
        every target on its own column alone.
    target_columns : list of int, default [0], positions of the targets, in result order.
    trend : str, default "Linear", trend model of every target ("Linear", "Poly", "Mean").
    residual : str, default "Linear", residual model ("Linear", "Difference", "GeneralizedMean").
    lookback_win : "auto" or int, default "auto", look-back window of the per-target forecasters.
    prediction_win : int, default 12, prediction horizon.
    n_jobs : int, default -1, parallel tasks; -1 means the CPU count minus one, values below 1
        mean 1, and the count is capped at the number of targets. Resolved once, here.

    Attributes
    ----------
    trained_models : list of fitted ``Fravlund``, entry k for entry k of ``target_columns``.
    base_model : unfitted template ``Fravlund``, cloned per target without feature columns.
    ret_ans : list of the per-target results of the last sliding-window call.
    lookback_window_ : "auto" or int, the look-back window as given; ``lookback_window`` reads the
        window in force (after an "auto" fit, the largest per-target window).
    is_auto_lookback_win_ : bool, whether the look-back window given is "auto".

    Examples
    --------
    >>> import numpy as np
    >>> from varnex_ts_libs.vesk.estimators.time_series.models.Dosparel import Dosparel
    >>> t = np.arange(96.0)
    >>> X = np.column_stack([0.5 * t + np.sin(t / 2), 20 - 0.1 * t + np.cos(t / 3)])
    >>> model = Dosparel(target_columns=[0, 1], prediction_win=4, n_jobs=1).fit(X)
    >>> model.predict().shape          # 4 steps by 2 targets
    (4, 2)
    """

    def __init__(self, time_column=-1, feature_columns=None, target_columns=[0], trend="Linear",
                 residual="Linear", lookback_win="auto", prediction_win=12, n_jobs=-1):
        self.time_column = time_column
        self.feature_columns = feature_columns
        self.target_columns = target_columns
        self.trained_models = []
        self.trend = trend
        self.residual = residual
        if not ((isinstance(lookback_win, str) and lookback_win == "auto") or isinstance(lookback_win, int)):
            raise Exception(Messages.get_message(message_id="VARNEXTSLIBS0086E"))
        self.lookback_window = lookback_win
        self.prediction_win = prediction_win
        self.base_model = Fravlund(trend=self.trend, residual=self.residual, lookback_win=self.lookback_window,
                                   prediction_win=self.prediction_win)
        n = n_jobs
        if n == -1:
            n = cpu_count() - 1
        if n < 1:
            n = 1
        self.n_jobs = n if n < len(target_columns) else len(target_columns)

    def _adjust_indices(self, target_columns=[], feature_columns=[]):
        if self.is_exogenous_pipeline_:
            raise RuntimeError("Should not call adjust_indices on an exogenous pipeline")
        self.target_columns = target_columns
        self.feature_columns = feature_columns

    def __setstate__(self, state):
        super().__setstate__(state)
        fill_missing_attributes(self, feature_columns=None, time_column=-1)

    def _check_meta_data(self):
        if not set(self.target_columns).issubset(set(self.feature_columns)):
            raise Exception("1 or more `target_col_index` are not present in `feature_col_index`")

    @property
    def lookback_win(self):
        """The look-back window in force (read only); see ``lookback_window``."""
        return self.lookback_window

    @property
    def lookback_window(self):
        """The look-back window: "auto" before fitting, the largest per-target window after an
        automatic fit, or the integer given."""
        fill_missing_attributes(self, marker="lookback_window_", lookback_window_="auto", is_auto_lookback_win_=True)
        if self.is_auto_lookback_win_:
            if not self.trained_models:
                return self.lookback_window_
            return max(model.i_lookback_win for model in self.trained_models)
        if isinstance(self.lookback_window_, int):
            return self.lookback_window_
        raise Exception(Messages.get_message(message_id="VARNEXTSLIBS0086E"))

    @lookback_window.setter
    def lookback_window(self, value):
        self.is_auto_lookback_win_ = isinstance(value, str) and value == "auto"
        self.lookback_window_ = value

    def name(self):
        """The display name "Dosparel"."""
        return "Dosparel"

    def _get_exogenous_cols(self):
        return [c for c in self.feature_columns if c not in self.target_columns]

    def _exogenous_or_empty(self):
        return column_positions(self._get_exogenous_cols()) if self.feature_columns is not None else []

    def _check_row_width(self, X):
        """Refuse prediction rows without every target and exogenous column position."""
        return check_row_width(X, columns_needed(self.target_columns, self._exogenous_or_empty()),
                               type(self).__name__, "the target and exogenous column positions")

    def _check_sliding_rows(self, X):
        """Refuse rows too narrow for the targets' columns before any task runs, with the
        IndexError their column selection would raise (naming the columns needed)."""
        try:
            self._check_row_width(X)
        except ValueError as e:
            raise IndexError(str(e)) from e

    def _fit_single_model(self, X, idx, i):
        model = self.trained_models[idx]
        model.fit(X[:, i])
        return model

    def _parallel_fit(self, X, y=None):
        exogenous_cols = self._exogenous_or_empty()
        self.trained_models = Parallel(n_jobs=self.n_jobs)(
            delayed(_run_on_model)(self.trained_models[idx], "fit", (X[:, [t] + exogenous_cols],), {})
            for idx, t in enumerate(column_positions(self.target_columns)))

    def _sequential_fit(self, X, y=None):
        exogenous_cols = self._exogenous_or_empty()
        for idx, t in enumerate(column_positions(self.target_columns)):
            self.trained_models[idx].fit(X[:, [t] + exogenous_cols])

    def _model_settings(self):
        """What the per-target forecasters are built from: the targets, the exogenous columns
        and the trend, residual, lookback and horizon settings."""
        return (tuple(self.target_columns), None if self.feature_columns is None else tuple(self._get_exogenous_cols()),
                self.trend, self.residual, getattr(self, "lookback_window_", "auto"), self.prediction_win)

    def _refresh_template(self):
        """Build the template forecaster again when the trend, residual, lookback or horizon in
        force differ from those it was built with (set after construction, before a fit)."""
        template = self.base_model
        current = (self.trend, self.residual, self.lookback_win, self.prediction_win)
        if (template.trend, template.residual, template.lookback_win, template.prediction_win) != current:
            self.base_model = Fravlund(trend=self.trend, residual=self.residual, lookback_win=self.lookback_win,
                                       prediction_win=self.prediction_win)

    def fit(self, X, y=None):
        """Build (on the first fit, and again once the settings they are built from have changed)
        and fit one ``Fravlund`` per target; ``y`` is ignored."""
        _check_selectable(X, "fit")
        if self.feature_columns is not None:
            self._check_meta_data()
        settings = self._model_settings()
        built_from = getattr(self, "_models_built_from_", None)
        if self.trained_models and built_from is not None and built_from != settings:
            # A forecaster of other targets, columns or settings would be refitted as it was built.
            self.trained_models = []
            self.base_model = Fravlund(trend=self.trend, residual=self.residual, lookback_win=self.lookback_win,
                                       prediction_win=self.prediction_win)
        if self.feature_columns is not None:
            exogenous_cols = self._get_exogenous_cols()
            columns = list(range(len(exogenous_cols) + 1))
            if not self.trained_models:
                for _ in self.target_columns:
                    self.trained_models.append(Fravlund(
                        trend=self.trend, target_columns=[0], feature_columns=columns, residual=self.residual,
                        lookback_win=self.lookback_win, prediction_win=self.prediction_win))
        if self.feature_columns is None and not self.trained_models:
            self._refresh_template()
            for _ in self.target_columns:
                self.trained_models.append(clone(self.base_model))
        self._models_built_from_ = settings
        if self.n_jobs > 1:
            self._parallel_fit(X)
        else:
            self._sequential_fit(X)
        return self

    def _pred_args(self, supporting_features):
        return {"supporting_features": supporting_features} if self.feature_columns is not None else {}

    def _sequential_predict(self, X=None, supporting_features=None):
        exogenous_cols = self._exogenous_or_empty()
        pred_args = self._pred_args(supporting_features)
        preds = []
        for idx, t in enumerate(column_positions(self.target_columns)):
            if X is None:
                preds.append(self.trained_models[idx].predict(**pred_args))
                continue
            try:
                cols = [t] + exogenous_cols
                preds.append(self.trained_models[idx].predict(X=X[:, cols], **pred_args))
            except Exception as e:
                raise Exception(Messages.get_message(str(e), message_id="VARNEXTSLIBS0055E"))
        return _join_columns(preds, len(self.trained_models))

    def _predict(self, X, idx, index, supporting_features=None):
        pred_args = self._pred_args(supporting_features)
        if X is None:
            return self.trained_models[idx].predict(**pred_args)
        return self.trained_models[idx].predict(X=X[:, index], **pred_args)

    def _parallel_predict(self, X=None, supporting_features=None):
        exogenous_cols = self._exogenous_or_empty()
        pred_args = self._pred_args(supporting_features)
        ret_preds = Parallel(n_jobs=self.n_jobs)(
            delayed(_run_on_model)(self.trained_models[idx], "predict", (),
                                   pred_args if X is None else dict(pred_args, X=X[:, [t] + exogenous_cols]))
            for idx, t in enumerate(column_positions(self.target_columns)))
        return _join_columns(ret_preds, len(self.trained_models))

    def predict(self, X=None, supporting_features=None, prediction_type=None):
        """Forecast every target after the fitted history or after the history ``X``.

        ``prediction_type`` "forecast" (any letter case) or None gives a table of
        ``prediction_win`` rows and one column per target; "sliding_window" gives the
        sliding-window predictions along ``X``. A NaN in ``X`` is refused.
        """
        if X is not None:
            X = check_array(plain_numbers(X), dtype=np.float64, ensure_all_finite=False, ensure_2d=False, ensure_min_samples=0)
            if np.count_nonzero(np.isnan(X)) > 0:
                raise Exception(Messages.get_message(message_id="VARNEXTSLIBS0067E"))
        if prediction_type is not None:
            kind = prediction_type.lower()
            if kind == Score.PREDICT_SLIDING_WINDOW:
                if self.prediction_win == 1:
                    return self.predict_sliding_window(X)
                if self.prediction_win > 1:
                    return self.predict_multi_step_sliding_window(X, self.prediction_win)
                raise Exception(Messages.get_message(prediction_type, message_id="VARNEXTSLIBS0046E"))
            if kind != Score.PREDICT_FORECAST:
                raise Exception(Messages.get_message(prediction_type, message_id="VARNEXTSLIBS0046E"))
        if X is not None:
            try:
                self._check_row_width(X)
            except ValueError as e:
                # A forecast that cannot be made fails as the road would: the target loop reports
                # it as a failed prediction, the parallel tasks as the column selection's error.
                if self.n_jobs > 1:
                    raise IndexError(str(e)) from e
                raise Exception(Messages.get_message(str(e), message_id="VARNEXTSLIBS0055E")) from e
        pred_args = {"supporting_features": supporting_features}
        if self.n_jobs > 1:
            return self._parallel_predict(X, **pred_args)
        return self._sequential_predict(X, **pred_args)

    def _predict_single_model(self, X, idx, i):
        x = X[:, i].reshape(-1, len(i))
        return self.trained_models[idx].predict_sliding_window(x)

    def _parallel_predict_sliding_window(self, X):
        exogenous_cols = self._exogenous_or_empty()
        columns = [[c] + exogenous_cols for c in column_positions(self.target_columns)]
        # The call joins its own results: `ret_ans` may already hold another call's by then.
        answers = Parallel(n_jobs=self.n_jobs)(
            delayed(_run_on_model)(self.trained_models[idx], "predict_sliding_window",
                                   (X[:, cols].reshape(-1, len(cols)),), {})
            for idx, cols in enumerate(columns))
        self.ret_ans = answers
        return pd.DataFrame(answers).T.values

    def predict_sliding_window(self, X):
        """One-step predictions of every row of ``X``: n rows, one column per target."""
        _check_selectable(X, "predict_sliding_window")
        self._check_sliding_rows(X)
        return self._parallel_predict_sliding_window(X).reshape(-1, len(self.trained_models))

    def _predict_single_multi_step_model(self, X, idx, i, prediction_win):
        return self.trained_models[idx].predict_multi_step_sliding_window(X[:, i], prediction_win)

    def _parallel_predict_multi_step_sliding_window(self, X, prediction_win):
        exogenous_cols = self._exogenous_or_empty()
        answers = Parallel(n_jobs=self.n_jobs)(
            delayed(_run_on_model)(self.trained_models[idx], "predict_multi_step_sliding_window",
                                   (X[:, [c] + exogenous_cols], prediction_win), {})
            for idx, c in enumerate(column_positions(self.target_columns)))
        self.ret_ans = answers
        # (windows, steps) per target -> (windows, steps, targets): row r runs step by step, and
        # within a step target by target.
        return np.stack([np.asarray(r, dtype=np.float64)[:, :prediction_win] for r in answers], axis=-1)

    def predict_multi_step_sliding_window(self, X, prediction_win):
        """Predictions 1 .. ``prediction_win`` steps ahead from every window origin of ``X``.

        Returns windows * ``prediction_win`` rows and one column per target; row
        r * ``prediction_win`` + k holds the predictions made at origin r for k + 1 steps ahead.
        """
        _check_selectable(X, "predict_multi_step_sliding_window")
        self._check_sliding_rows(X)
        interleaved = self._parallel_predict_multi_step_sliding_window(X, prediction_win)
        return interleaved.reshape(-1, len(self.trained_models))

    def predict_proba(self, X=None):
        """Prediction intervals at 95 %: an array (prediction_win, targets, 2) of lower, upper."""
        if X is not None:
            _check_selectable(X, "predict_proba")
        if self.n_jobs > 1:
            return self._parallel_predict_proba(X)
        return self._sequential_predict_proba(X)

    def _sequential_predict_proba(self, X=None):
        return _join_intervals([self._predict_proba(X, idx, c) for idx, c in enumerate(column_positions(self.target_columns))])

    def _predict_proba(self, X, idx, index):
        if X is None:
            return self.trained_models[idx].predict_interval()
        return self.trained_models[idx].predict_interval(X[:, [index]])

    def _parallel_predict_proba(self, X=None):
        ret_preds = Parallel(n_jobs=self.n_jobs)(
            delayed(_run_on_model)(self.trained_models[idx], "predict_interval", () if X is None else (X[:, [c]],), {})
            for idx, c in enumerate(column_positions(self.target_columns)))
        return _join_intervals(ret_preds)

    @property
    def is_exogenous_pipeline_(self):
        """True when the targets are among more feature columns than targets."""
        if self.feature_columns is None:
            return False
        if len(self.feature_columns) == len(self.target_columns):
            return False
        return set(self.target_columns).issubset(set(self.feature_columns))

    @property
    def is_future_exogenous_pipeline_(self):
        """The same as ``is_exogenous_pipeline_``."""
        return self.is_exogenous_pipeline_
