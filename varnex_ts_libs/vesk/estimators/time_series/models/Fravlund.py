"""Trend-to-residual forecaster and its component estimators.

``Fravlund`` fits a trend of the target against an artificial time axis (the row number) and a
regression of the trend residual on its own most recent values, optionally helped by the next
values of exogenous columns. A forecast rolls the residual model forward one step at a time and
adds the extrapolated trend. The component estimators (trend models, residual regressors and a
Fourier feature generator) follow one protocol: a constructor with the three column parameters
and one of its own, ``fit(x, y)`` returning the estimator and ``predict(x)``.
"""

import numbers

import numpy as np
import pandas as pd
import scipy.stats as st
from sklearn.base import BaseEstimator
from sklearn.linear_model import LinearRegression

from varnex_ts_libs.utils.capacity import check_fits_in_memory
from varnex_ts_libs.utils._dense_only import refuse_sparse
from varnex_ts_libs.utils._pickled_state import fill_missing_attributes
from varnex_ts_libs.utils._plain_numbers import column_positions, plain_numbers, positions_from_start
from varnex_ts_libs.utils._row_width import check_row_width, columns_needed
from varnex_ts_libs.utils.messages.messages import Messages
from varnex_ts_libs.vesk.estimators.time_series.models.base import VESKTimeSeriesForecaster

_SIGNAL = "Singal"
_RES = "Trend_Res"
_NEXT_RES = "Trend_Res_y"


class MeanEstimator(BaseEstimator):
    """Constant trend: the mean of the signal.

    Parameters
    ----------
    time_column, feature_columns, target_columns : lists of column positions, descriptive only.

    Attributes
    ----------
    z : float, the mean of the target values given to ``fit``.
    """

    def __init__(self, time_column=[0], feature_columns=[0], target_columns=[0]):
        self.time_column = time_column
        self.feature_columns = feature_columns
        self.target_columns = target_columns

    def fit(self, x, y=None):
        """Store the mean of ``y`` (of ``x`` when ``y`` is None) as the level."""
        self.z = float(np.mean(x if y is None else y))
        return self

    def predict(self, x):
        """One value ``z`` per row of ``x``."""
        return np.zeros(len(x)) + self.z


class PolyEstimator(BaseEstimator):
    """Least-squares polynomial trend of the signal in time.

    Parameters
    ----------
    time_column, feature_columns, target_columns : lists of column positions, descriptive only.
    degree : int, default 2, degree of the polynomial.

    Attributes
    ----------
    base_model : numpy ``poly1d`` of the fitted coefficients, highest power first.
    """

    def __init__(self, time_column=[0], feature_columns=[0], target_columns=[0], degree=2):
        self.time_column = time_column
        self.feature_columns = feature_columns
        self.target_columns = target_columns
        self.degree = degree

    def fit(self, x, y):
        """Fit the polynomial through the points (value of ``x``, ``y``)."""
        values = np.asarray(x).flatten().tolist()
        self.base_model = np.poly1d(np.polyfit(values, y, self.degree))
        return self

    def predict(self, x):
        """The polynomial at every element of ``x``, in row order."""
        return self.base_model(np.asarray(np.asarray(x).flatten().tolist(), dtype=float))


class TrendEstimator(BaseEstimator):
    """Trend given by a regression model of the signal on time.

    Parameters
    ----------
    time_column, feature_columns, target_columns : lists of column positions, descriptive only.
    base_model : regressor, default None meaning a new ``LinearRegression`` for this instance;
        fitted in place.

    Attributes
    ----------
    base_model : the regressor, fitted by ``fit``.
    """

    def __init__(self, time_column=[0], feature_columns=[0], target_columns=[0], base_model=None):
        self.time_column = time_column
        self.feature_columns = feature_columns
        self.target_columns = target_columns
        self.base_model = LinearRegression() if base_model is None else base_model

    def fit(self, x, y):
        """Fit the regressor of ``y`` on the times ``x``."""
        self.base_model.fit(x, y)
        return self

    def predict(self, x):
        """The regressor's predictions at the times ``x``."""
        return self.base_model.predict(x)


class FourierTermEstimator(BaseEstimator):
    """Sine and cosine features of the harmonics of a season length.

    Parameters
    ----------
    period : number, season length in time steps.
    time_column, feature_columns, target_columns : lists of column positions, descriptive only.
    terms : int, default 3, number of harmonics; ``fit`` caps it at ``period``.

    Attributes
    ----------
    p_ : float64 array of the frequencies k / period, k = 1 .. terms.
    total_dims_ : int, the number of features, twice the number of frequencies.
    feature_names_ : list of str, the feature names in column order.
    """

    def __init__(self, period, time_column=[0], feature_columns=[0], target_columns=[0], terms=3):
        self.period = period
        self.time_column = time_column
        self.feature_columns = feature_columns
        self.target_columns = target_columns
        self.terms = terms

    def fit(self, x=None, y=None):
        """Set the harmonic frequencies; ``x`` and ``y`` are ignored."""
        if self.terms > self.period:
            self.terms = self.period
        self.p_ = ((np.arange(self.terms) + 1) / self.period).astype(np.float64)
        self.total_dims_ = 2 * len(self.p_)
        self.feature_names_ = self._get_feature_names()
        return self

    def _get_feature_names(self):
        return ["Four_" + ("S" if i % 2 == 0 else "C") + str(self.period) + "-" + str(i // 2)
                for i in range(self.total_dims_)]

    def predict(self, x):
        """Sine and cosine of each harmonic at the time values ``x``, one row per value."""
        features = []
        for f in self.p_:
            angle = np.pi * 2 * f * x
            features.append(np.sin(angle))
            features.append(np.cos(angle))
        return np.asarray(features).T


def _row_regressor_init(self, time_column=[0], feature_columns=[0], target_columns=[0], model=None):
    """Store the column parameters and the inner model (a new ``LinearRegression`` when None)."""
    self.time_column = time_column
    self.feature_columns = feature_columns
    self.target_columns = target_columns
    self.model = LinearRegression() if model is None else model


def _adjacent_differences(x):
    """The differences c_k - c_(k+1) of adjacent columns of ``x``, and its first column."""
    x = np.asarray(x, dtype=float)
    return x[:, :-1] - x[:, 1:], x[:, 0]


def _widened_by_row_means(x):
    """``x`` with the mean of each row appended as one more column."""
    x = np.asarray(x, dtype=float)
    return np.hstack((x, x.mean(axis=1, keepdims=True)))


class GeneralizedDifferenceRegressor(BaseEstimator):
    """Regress the change from the row's first column to the target on adjacent differences.

    Parameters
    ----------
    time_column, feature_columns, target_columns : lists of column positions, descriptive only.
    model : regressor, default None meaning a new ``LinearRegression`` for this instance;
        fitted in place on the m-1 differences of an m-column row.

    Attributes
    ----------
    model : the regressor, fitted by ``fit``.
    """

    __init__ = _row_regressor_init

    def fit(self, x, y):
        """Fit the inner model of the change ``y`` - first column on the adjacent differences."""
        differences, first = _adjacent_differences(x)
        self.model.fit(differences, np.asarray(y, dtype=float) - first)
        return self

    def predict(self, x):
        """The first column of each row plus the inner model's predicted change."""
        differences, first = _adjacent_differences(x)
        return self.model.predict(differences) + first


class GeneralizedMeanRegressor(BaseEstimator):
    """Regress the target on the row widened by its mean.

    Parameters
    ----------
    time_column, feature_columns, target_columns : lists of column positions, descriptive only.
    model : regressor, default None meaning a new ``LinearRegression`` for this instance;
        fitted in place on the m+1 columns of the widened row.

    Attributes
    ----------
    model : the regressor, fitted by ``fit``.
    """

    __init__ = _row_regressor_init

    def fit(self, x, y):
        """Fit the inner model of ``y`` on the rows widened by their means."""
        self.model.fit(_widened_by_row_means(x), np.asarray(y, dtype=float))
        return self

    def predict(self, x):
        """The inner model's predictions on the rows widened by their means, one per row."""
        return self.model.predict(_widened_by_row_means(x))


def _lag_label(j):
    return _RES + "_" + str(j)


def _lag_columns(residual, L):
    """"Trend_Res" and its copies moved down 1 .. L-1 rows (NaN where they reach before row 0)."""
    residual = np.asarray(residual, dtype=float)
    columns = {_RES: residual}
    for j in range(1, L):
        lagged = np.full(len(residual), np.nan)
        if j < len(residual):
            lagged[j:] = residual[:-j]
        columns[_lag_label(j)] = lagged
    return columns


def _stack(table, labels):
    return np.column_stack([table[label] for label in labels])


def _predict_step(model, row):
    """Prediction of a component model for one forecast step.

    A fitted plain linear regression (also inside a linear trend) is evaluated as sklearn does,
    row @ coef_ + intercept_, without its per-call input validation; a row that the validation
    would reject (missing or infinite values, another width) goes through ``predict`` and fails
    there.
    """
    if type(model) is TrendEstimator:
        model = model.base_model
    if type(model) is LinearRegression and getattr(model, "coef_", None) is not None and model.coef_.ndim == 1:
        if row.shape[1] == model.coef_.shape[0] and np.isfinite(row).all():
            return row @ model.coef_ + model.intercept_
    return model.predict(row)


def _predict_complete_rows(model, rows):
    """Model predictions for the rows without NaN; NaN for the others, with one model call."""
    rows = np.asarray(rows, dtype=float)
    complete = ~np.isnan(rows).any(axis=1)
    if complete.all():
        return np.asarray(model.predict(rows), dtype=float)
    out = np.full(len(rows), np.nan)
    if complete.any():
        out[complete] = model.predict(rows[complete])
    return out


def _unit_below_one(signal):
    """The largest magnitude of the finite values of ``signal`` when it is below 1 and above 0,
    else 1.0."""
    finite = np.abs(signal[np.isfinite(signal)])
    largest = float(finite.max()) if finite.size else 0.0
    return largest if 0.0 < largest < 1.0 else 1.0


class Fravlund(BaseEstimator, VESKTimeSeriesForecaster):
    """
    Trend-to-Residual Multi-Step Singal Predictor.

    Parameters
    ----------
    trend : (string, default = Linear) It can be Linear, Mean, Poly.
    residual : (string, default = Linear) It can be Linear, Difference.
    lookback_win : (int or string, default = auto) Look-back window for the model.
    prediction_win : (int, optional, default = 12) Look-ahead window for the model.

    time_column : int, default -1, position of a timestamp column; stored only, the time axis is
        always the row number.
    feature_columns : list of int or None, default [0], positions of the target and the
        exogenous columns; None selects the plain mode, in which the input is the target alone.
    target_columns : list of int, default [0], position of the target column.

    Attributes
    ----------
    i_lookback_win : "auto" before the first fit with ``lookback_win`` "auto", else the whole
        number L of residual lags used (a guessed 0 becomes 5); derived anew at every fit.
    trend_model, residual_model : the fitted trend and residual components.
    X : data frame, the target history in the column "Singal".
    predict_lookup : list of the L most recent trend residuals, newest first.
    maxT, minT, deltaT : last time, first time and step of the artificial time axis.
    trend_res_stdev, res_res_stdev : in-sample spreads of the trend residuals and of the residual
        model's errors.
    X_col : labels of the residual lags.
    exo_cols, eX_idx_, eX_name_, eX_, mdl_eX_name_, jointX_eX, exo_mean : exogenous-mode state.
    data_shape : (n, 1), the shape of the working frame.

    Examples
    --------
    A 6-step forecast of a trending seasonal series, with 95 % intervals:

    >>> import numpy as np
    >>> from varnex_ts_libs.vesk.estimators.time_series.models.Fravlund import Fravlund
    >>> t = np.arange(96.0)
    >>> X = (0.5 * t + 3 * np.sin(2 * np.pi * t / 12)).reshape(-1, 1)
    >>> model = Fravlund(prediction_win=6).fit(X)
    >>> model.predict().shape, model.predict_interval().shape     # 6 values; 6 (lower, upper) pairs
    ((6,), (6, 2))
    """

    def __init__(self, time_column=-1, feature_columns=[0], target_columns=[0], trend="Linear",
                 residual="Linear", lookback_win="auto", prediction_win=12):
        self.time_column = time_column
        self.feature_columns = feature_columns
        self.target_columns = target_columns
        self.trend = trend
        self.residual = residual
        self.lookback_win = lookback_win
        self.prediction_win = prediction_win
        self.i_lookback_win = "auto" if _is_auto(lookback_win) else lookback_win

    def _pre_fit_initialize(self):
        if self.trend == "Linear":
            self.trend_model = TrendEstimator(base_model=LinearRegression())
        elif self.trend == "Poly":
            self.trend_model = PolyEstimator(degree=2)
        elif self.trend == "Mean":
            self.trend_model = MeanEstimator()
        else:
            raise Exception(Messages.get_message(message_id="VARNEXTSLIBS0038E"))
        if self.residual == "Linear":
            self.residual_model = LinearRegression()
        elif self.residual == "Difference":
            self.residual_model = GeneralizedDifferenceRegressor()
        elif self.residual == "GeneralizedMean":
            self.residual_model = GeneralizedMeanRegressor()
        else:
            raise Exception(Messages.get_message(message_id="VARNEXTSLIBS0039E"))
        # The working window follows the current parameter at every fit; a numpy integer is taken
        # as the Python int of its value (an unsigned one wrapped around where the window's rows
        # are counted back from the end, -5 becoming 65531 for a uint16).
        lookback = self.lookback_win
        self.i_lookback_win = "auto" if _is_auto(lookback) else int(lookback) if isinstance(lookback, np.integer) \
            else lookback

    def __setstate__(self, state):
        super().__setstate__(state)
        fill_missing_attributes(self, feature_columns=None, target_columns=None, time_column=-1)

    def _add_artifical_time_column(self):
        row_number = np.arange(0, self.X.shape[0])
        self.X = self.X.assign(row_number=row_number, time=row_number.copy())
        self.maxT = self.X["time"].max()
        self.minT = self.X["time"].min()
        self.deltaT = 1

    def _exogenous_mode(self):
        return self.feature_columns is not None

    def _target_frame(self, X):
        """The target of ``X`` as a one-column frame "Singal"."""
        X = plain_numbers(X)
        if self._exogenous_mode():
            return pd.DataFrame(np.asarray(X)[:, column_positions(self.target_columns)], columns=[_SIGNAL])
        return pd.DataFrame(np.asarray(X), columns=[_SIGNAL])

    def _lag_count(self):
        return max(int(self.i_lookback_win), 1)

    def fit(self, X, y=None):
        """Fit the trend against the row number and the residual model on the lagged residuals.

        With ``lookback_win`` "auto" the window is the season length that ``guess_period``
        finds on the target (5 when it finds none). The spread of the trend residuals divides
        by the rows less 2, so a history of 2 rows raises ZeroDivisionError there. Raises
        ValueError when the history holds fewer than L + 2 rows, or when fewer than 2 rows
        without missing values remain for the residual model; with exactly 2 such rows (a
        history of L + 2 rows) the residual model is fitted and its error spread, which divides
        by the rows less 2, raises ZeroDivisionError. A table of residual lags (rows times
        lookback) that cannot fit in memory is refused with ValueError before it is built.
        A sparse matrix is refused with scikit-learn's TypeError. Returns the estimator.
        """
        X = plain_numbers(refuse_sparse(X))
        self._check_settings(X)
        self._pre_fit_initialize()
        exogenous = self._exogenous_mode()
        if _is_auto(self.i_lookback_win):
            from varnex_ts_libs.vesk.estimators.time_series.models import felvosk

            if exogenous:
                target = np.asarray(X)[:, column_positions(self.target_columns)].flatten()
            else:
                target = np.asarray(X).flatten()
            self.i_lookback_win = felvosk.guess_period(target)
            if self.i_lookback_win == 0:
                self.i_lookback_win = 5
        L = self.i_lookback_win
        n = len(X)
        if exogenous:
            # -1 and the last position name one column: counted from the start, a target given at
            # -1 is not also taken for an exogenous column at the last position
            width = np.shape(X)[1] if np.ndim(X) == 2 else 1
            features = positions_from_start(self.feature_columns, width)
            targets = positions_from_start(self.target_columns, width)
            self.exo_cols = column_positions(sorted(set(features) - set(targets)))
            if self.exo_cols:
                self._store_exogenous_mean(np.asarray(X), exogenous_cols=self.exo_cols)
        self.X = self._target_frame(X)
        self.data_shape = self.X.shape
        self._add_artifical_time_column()
        if exogenous:
            self.eX_idx_ = list(self.exo_cols)
            self.eX_name_ = ["e_" + str(j) for j in self.eX_idx_]
            self.eX_ = pd.DataFrame(np.asarray(X)[:, self.eX_idx_], columns=self.eX_name_)

        time = self.X["time"].values.reshape(-1, 1)
        self.trend_model.fit(time, self.X[_SIGNAL])
        trend = np.asarray(self.trend_model.predict(time), dtype=float)
        residual = self.X[_SIGNAL].values - trend
        # Over n - 2 degrees of freedom: a history of 2 rows divides by zero here.
        self.trend_res_stdev = _spread(1.0 / (n - 2), residual)
        lags = max(L, 1) if isinstance(L, numbers.Integral) else 1
        if n < lags + 2:
            raise ValueError(f"Fravlund.fit: the history has {n} rows; a lookback window of {L} "
                             f"needs at least {lags + 3} rows")
        _check_lag_table(n, L, _FIT_LAG_COPIES)

        lagged = _lag_columns(residual, L)
        self.X_col = list(lagged)
        lagged[_NEXT_RES] = np.r_[residual[1:], np.nan]
        self.X = pd.concat([self.X, pd.DataFrame({"Trend": trend, **lagged}, index=self.X.index)], axis=1)

        if exogenous:
            self.mdl_eX_name_ = [name + "_xy" for name in self.eX_name_]
            self.eX_ = self.eX_.assign(**{name + "_xy": self.eX_[name].shift(-1) for name in self.eX_name_})
            self.jointX_eX = pd.concat([self.X, self.eX_], axis=1)
            table = self.jointX_eX[self.X_col + self.mdl_eX_name_ + [_NEXT_RES]]
        else:
            table = self.X[self.X_col + [_NEXT_RES]]
        table = table.to_numpy(dtype=float, copy=True)
        table = table[~np.isnan(table).any(axis=1)]
        m = table.shape[0]
        if m < 2:
            raise ValueError(f"Fravlund.fit: only {m} rows without missing values remain for the residual "
                             f"model; it needs at least 3 (a history of at least {lags + 3} complete rows)")
        # Guards against an all-zero or all-negligible table, on the table only. Negligible is
        # 1e-10 in the units of a target of magnitude 1 or more, and as many times smaller as a
        # target whose largest magnitude is below 1: the values of a series measured in small
        # units (1e-12) are not negligible, nor replaced by a constant many times their size.
        negligible = 1e-10 * _unit_below_one(self.X[_SIGNAL].to_numpy(dtype=float))
        if table.sum(axis=0).sum() == 0.0:
            table[table == 0.0] = negligible
        tiny = np.abs(table) < negligible
        if tiny.all():
            table[tiny] = negligible

        design = table[:, :-1]
        target = table[:, -1]
        self.residual_model.fit(design, target)
        ypred = self.residual_model.predict(design)
        self.res_res_stdev = _spread(1.0 / (m - 2), target - ypred)
        self.predict_lookup = self.X.loc[n - 1, self.X_col].tolist()
        self.X = self.X[[_SIGNAL]].copy()
        return self

    def _check_settings(self, X):
        """Refuse, before any work, a negative lookback window and a horizon whose forecast cannot
        fit in memory. ``time_column`` is stored only (the time axis is the row number), so no
        value of it is refused."""
        if isinstance(self.lookback_win, numbers.Integral) and self.lookback_win < 0:
            raise ValueError(f"Fravlund.fit: lookback_win must be 'auto' or a whole number of rows (0 or more), "
                             f"got {self.lookback_win}")
        width = np.shape(X)[1] if np.ndim(X) == 2 else 1
        _check_steps(self.prediction_win, "prediction_win", width)

    def _store_exogenous_mean(self, X, exogenous_cols):
        rows = np.asarray(X)[-self.i_lookback_win:] if self.i_lookback_win else np.asarray(X)
        means = np.nanmean(rows[:, exogenous_cols].astype(float), axis=0).reshape(1, -1)
        self.exo_mean = np.repeat(means, self.prediction_win, axis=0)

    def _extended_frame(self, newX):
        """History and the new target values on one time axis, with trend and residual."""
        refuse_sparse(newX)
        if np.iscomplexobj(newX):
            # as fit refuses them: the conversion to floats below would drop the imaginary parts
            raise ValueError("Complex data not supported")
        if self._exogenous_mode():
            check_row_width(newX, columns_needed(self.target_columns), type(self).__name__,
                            "the target column positions")
        signal = np.concatenate([np.asarray(self.X[_SIGNAL].values, dtype=float),
                                 np.asarray(self._target_frame(newX)[_SIGNAL].values, dtype=float)])
        row_number = np.arange(0, len(signal))
        trend = np.asarray(self.trend_model.predict(row_number.reshape(-1, 1)), dtype=float)
        return {_SIGNAL: signal, "row_number": row_number, "time": row_number.copy(), "Trend": trend,
                _RES: signal - trend}

    def update_multiple_observations(self, newX, pred_horizon=1):
        """Forecasts from every window of the history followed by ``newX``.

        Row t of the result forecasts the values at t, t+1, ..., t+h-1 from the data before t,
        for the windows whose first forecast falls on a new value. h = 1 gives a one-dimensional
        array of one forecast per new value; h >= 2 a two-dimensional array of m - h + 1 rows and
        h columns; h below 1 is refused with ValueError. With exogenous columns every row needs
        the next exogenous values, which the last new row lacks, so the windows start one step
        earlier: at the last history value, none forecasting the last new value. Neither model
        is refitted and the forecaster is not changed. A sparse matrix is refused with
        scikit-learn's TypeError.
        """
        newX = plain_numbers(refuse_sparse(newX))
        if isinstance(pred_horizon, numbers.Integral) and pred_horizon < 1:
            # The steps below would still give the one-step forecasts, as if h were 1.
            raise ValueError(f"Fravlund: the sliding-window forecasts need pred_horizon of at least 1, "
                             f"got {pred_horizon}")
        exogenous = self._exogenous_mode()
        if exogenous:
            check_row_width(newX, columns_needed(self.target_columns, self.eX_idx_), type(self).__name__,
                            "the target and exogenous column positions")
        rows = len(self.X) + (len(newX) if hasattr(newX, "__len__") else 0)
        _check_steps(pred_horizon, "pred_horizon", 2 * rows)
        L = self.i_lookback_win
        _check_lag_table(rows, L, _SLIDING_LAG_COPIES)
        frame = self._extended_frame(newX)
        frame.update(_lag_columns(frame[_RES], L))
        inputs = list(self.X_col)
        keep = ~np.isnan(np.column_stack([frame[c] for c in self.X_col + ["Trend", "time"]])).any(axis=1)
        if exogenous:
            history = self.eX_[self.eX_name_].values.astype(float)
            new = np.asarray(np.asarray(newX)[:, self.eX_idx_], dtype=float)
            exo = np.vstack([history, new])
            # Row t holds the exogenous values of row t + 1, matched by row position as the frames
            # are joined: values added by update_single_observation have no exogenous row, so the
            # exogenous rows end before the frame's and its last rows have no next values (with no
            # exogenous column, nothing is missing and every row stays).
            following = np.full((len(frame[_SIGNAL]), exo.shape[1]), np.nan)
            following[:len(exo) - 1] = exo[1:]
            frame.update(zip(self.mdl_eX_name_, following.T))
            inputs = inputs + self.mdl_eX_name_
            # A missing next exogenous value drops its row; the final row has none, so with
            # exogenous columns the table ends one row earlier and the result selects the
            # forecasts of the last history value and of every new value but the last.
            keep &= ~np.isnan(following).any(axis=1)
        else:
            keep &= ~np.isnan(frame[_SIGNAL])
        table = {label: np.asarray(values)[keep] for label, values in frame.items()}
        pred_residual = _predict_complete_rows(self.residual_model, _stack(table, inputs))
        # The forecast made at the previous row of the table, for this row.
        forecast = np.r_[np.nan, pred_residual[:-1]] + table["Trend"]
        usable = ~np.isnan(forecast)
        table = {label: values[usable] for label, values in table.items()}
        forecast = forecast[usable]
        results = [forecast]
        for _ in range(1, pred_horizon):
            table["time"] = table["time"] + 1
            table[_RES] = forecast - table["Trend"]
            pred_residual = _predict_complete_rows(self.residual_model, _stack(table, inputs))
            table["Trend"] = np.asarray(self.trend_model.predict(table["time"].reshape(-1, 1)), dtype=float)
            forecast = pred_residual + table["Trend"]
            results.append(forecast)
            for j in range(L - 1, 1, -1):
                table[_lag_label(j)] = table[_lag_label(j - 1)]
            if L > 1:
                table[_lag_label(1)] = table[_RES]
        m = len(newX)
        if pred_horizon == 1:
            return results[0][-m:] if m else np.array([], dtype=float)
        rows = np.column_stack(results)
        rows = rows[-m:] if m else rows[:0]
        return rows[:len(rows) - (pred_horizon - 1)] if len(rows) >= pred_horizon - 1 else rows[:0]

    def update_single_observation(self, newX):
        """Append one new target value to the stored history.

        The new value's residual leads the stored lag row and the time axis advances by one, so
        that ``predict()`` afterwards forecasts as ``predict(newX)`` did before. A complex value
        is refused with ValueError, as ``fit`` and ``predict`` refuse it, before anything changes;
        a sparse matrix with scikit-learn's TypeError.
        """
        newX = plain_numbers(refuse_sparse(newX))
        if np.iscomplexobj(newX):
            # its imaginary part would be dropped from the lag row and kept in the history
            raise ValueError("Complex data not supported")
        new = pd.DataFrame(newX, columns=[_SIGNAL])
        if new.shape[1] != self.data_shape[1]:
            raise Exception(Messages.get_message(message_id="VARNEXTSLIBS0040E"))
        if new.shape[0] != 1:
            raise Exception(Messages.get_message(message_id="VARNEXTSLIBS0041E"))
        time = self.X.shape[0]
        trend = self.trend_model.predict(np.array(time).reshape(1, -1))
        residual = float(np.asarray(new[_SIGNAL].values - trend).ravel()[0])
        lookup = [residual] + list(self.predict_lookup)
        self.predict_lookup = lookup[:len(self.predict_lookup)]
        self.X = pd.concat([self.X[[_SIGNAL]], new])
        self.X.reset_index(inplace=True, drop=True)
        self.maxT = time

    def _prepare_predict_X(self, newX):
        """This is the internal method for predict."""
        frame = self._extended_frame(newX)
        lags = frame[_RES].tolist()[-self._lag_count():]
        lags.reverse()
        return frame["time"].max(), lags

    def _starting_point(self, X):
        if X is None:
            # the lag row first: an unfitted forecaster reports the missing predict_lookup
            start_v = list(self.predict_lookup)
            return self.maxT, start_v
        return self._prepare_predict_X(X)

    def _residual_row(self, start_v, exogenous, step, supporting_features):
        if exogenous and self.exo_cols:
            return start_v + list(supporting_features[step, :])
        return start_v

    def predict(self, X=None, supporting_features=None, prediction_win=None, prediction_type="forecast"):
        """
        This method  is used for predicting future.

        Parameters
        ----------
        X : None.
            Or new observations continuing the history, laid out like the input of ``fit``.
        supporting_features : future values of the exogenous columns, one row per step; None
            takes the means of their last L training values.
        prediction_win : (int, default=12) look ahead to be used for prediction.
        prediction_type : "sliding" hands over to the sliding-window forecasts in exogenous mode.

        Returns
        -------
        numpy array.
        """
        exogenous = self.feature_columns is not None
        if prediction_win is None:
            prediction_win = self.prediction_win
        _check_steps(prediction_win, "prediction_win", len(getattr(self, "exo_cols", ())))
        if exogenous and prediction_type == "sliding":
            return self.update_multiple_observations(X, pred_horizon=prediction_win)
        T, start_v = self._starting_point(X)
        if exogenous and self.exo_cols and supporting_features is None:
            supporting_features = self.exo_mean
        pred = []
        for s in range(prediction_win):
            row = self._residual_row(start_v, exogenous, s, supporting_features)
            ans = _predict_step(self.residual_model, np.array(row, dtype=float).reshape(1, -1))
            ans_1 = _predict_step(self.trend_model, np.array((T + s) + 1, dtype=float).reshape(1, -1))
            pred.append((ans + ans_1)[0])
            start_v.pop()
            start_v.insert(0, ans[0])
        return np.array(pred)

    def predict_sliding_window(self, X):
        """One-step forecasts of every value of ``X`` from the data before it."""
        return self.update_multiple_observations(X, pred_horizon=1)

    def predict_multi_step_sliding_window(self, X, prediction_win):
        """Forecasts 1 .. ``prediction_win`` steps ahead from every window of ``X``."""
        return self.update_multiple_observations(X, pred_horizon=prediction_win)

    def predict_interval(self, X=None, prediction_win=None, percentile=95):
        """Lower and upper bounds of a normal-quantile band around each step's forecast.

        The half-width is z * (res_res_stdev + trend_res_stdev) with z the standard normal
        quantile of the two-sided coverage ``percentile``: any real number, with NaN bounds above
        100, infinite ones at 100 and a lower bound above the upper one below 0. In
        exogenous mode the residual model's rows are completed with the stored exogenous means,
        as ``predict`` does without future values. Returns an array of ``prediction_win`` rows
        (lower, upper).
        """
        if prediction_win is None:
            prediction_win = self.prediction_win
        _check_steps(prediction_win, "prediction_win", 2)
        zval = st.norm.ppf(1 - (100 - percentile) * 0.01 / 2)
        ans_interval = zval * self.res_res_stdev
        ans_1_interval = zval * self.trend_res_stdev
        T, start_v = self._starting_point(X)
        exogenous = self.feature_columns is not None
        supporting_features = self.exo_mean if exogenous and self.exo_cols else None
        rows = []
        for s in range(prediction_win):
            row = self._residual_row(start_v, exogenous, s, supporting_features)
            ans = _predict_step(self.residual_model, np.array(row, dtype=float).reshape(1, -1))
            ans_1 = _predict_step(self.trend_model, np.array(T + s + 1, dtype=float).reshape(1, -1))
            lower = ((ans - ans_interval) + (ans_1 - ans_1_interval))[0]
            upper = ((ans + ans_interval) + (ans_1 + ans_1_interval))[0]
            rows.append([lower, upper])
            start_v.pop()
            start_v.insert(0, ans[0])
        return np.array(rows)


def _check_steps(steps, setting, columns):
    """Refuse a horizon of `steps` forecasts (each with `columns` further values) that cannot
    fit in memory, before any step is taken; a value that is no whole number is left to fail
    where the steps are counted."""
    if isinstance(steps, numbers.Integral) and steps > 0:
        check_fits_in_memory(int(steps) * (32 + 8 * max(int(columns), 0)), f"{setting}={steps}")


# Copies of the table of residual lags (rows x lookback floats) that are alive at once at the peak
# of a fit, and of a sliding-window forecast.
_FIT_LAG_COPIES = 5
_SLIDING_LAG_COPIES = 3


def _check_lag_table(rows, lookback, copies):
    """Refuse, before it is built, a table of residual lags (`rows` rows, one column per lag of a
    whole-number `lookback`) whose `copies` cannot fit in memory: built lag by lag, it would fill
    the machine's memory before failing."""
    if isinstance(lookback, numbers.Integral) and lookback > 1:
        check_fits_in_memory(copies * 8 * int(rows) * int(lookback), f"lookback_win={lookback} over {rows} rows")


def _spread(factor, residual):
    """The spread sqrt(factor * sum of the squared `residual`); residuals whose squares overflow
    (beyond about 1e154) or vanish (below about 1e-154) are summed in the unit of their largest
    magnitude, a power of two, so that a finite spread is not given as infinite or zero."""
    residual = np.asarray(residual, dtype=float)
    with np.errstate(over="ignore"):  # an overflow is caught below: numpy's warning of it is not the caller's
        spread = np.sqrt(factor * np.sum(residual ** 2))
    if (np.isinf(spread) or spread == 0.0) and np.all(np.isfinite(residual)) and np.any(residual != 0.0):
        unit = 2.0 ** np.frexp(np.max(np.abs(residual)))[1]
        spread = unit * np.sqrt(factor * np.sum((residual / unit) ** 2))
    return spread


def _is_auto(value):
    return isinstance(value, str) and value == "auto"
