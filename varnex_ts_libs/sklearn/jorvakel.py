"""Windowed target-transformed regressor: a multi-step forecaster that rolls a
one-step regressor pipeline over lag windows."""

import logging

import numpy as np
from sklearn.compose import TransformedTargetRegressor
from sklearn.impute import SimpleImputer
from sklearn.utils import check_array

from varnex_ts_libs import _kernels
from varnex_ts_libs.sklearn.jurmexa import StandardRowMeanCenterMTS, WindowTransformerMTS
from varnex_ts_libs.sklearn.kestrune import (
    SmallDataWindowExogenousTransformer,
    SmallDataWindowTargetTransformer,
    SmallDataWindowTransformer,
)
from varnex_ts_libs.utils.messages.messages import Messages

LOGGER = logging.getLogger(__name__)

_LOOKAHEAD_TEXT = "Features based on lookahead greater than one is not supported for one step ahead models."
_SUPPORTING_SHAPE_TEXT = "supporting_features provided, but supporting_features.shape[1] is incorrect"


def get_future_exogenous_input(imputer, supporting_features, X, exogenous_indices, prediction_horizon):
    """Future values of the exogenous columns for the `prediction_horizon` steps after X.

    Row r holds the step r + 1 after the last row of X, one column per entry of
    `exogenous_indices`; every value not given becomes what `imputer` fills in.
    """
    n_exog = len(exogenous_indices)
    if supporting_features is None:
        fut_exog = np.full((prediction_horizon, n_exog), np.nan)
    else:
        if supporting_features.shape[1] != n_exog:
            raise AssertionError(_SUPPORTING_SHAPE_TEXT)
        pad_len = prediction_horizon - supporting_features.shape[0]
        if pad_len > 0:
            fut_exog = np.vstack((supporting_features, np.full((pad_len, n_exog), np.nan)))
        else:
            fut_exog = supporting_features[:prediction_horizon]
    stacked = np.vstack((X[:, exogenous_indices], fut_exog))
    filled = imputer.transform(stacked)
    return filled[filled.shape[0] - prediction_horizon:]


def _column_roles(feature_columns, target_columns):
    """Positions in `feature_columns` of target and of exogenous columns, and, for every
    target position, the output column of the regressor that predicts its series."""
    targets = list(target_columns)
    exog_columns = [c for c in feature_columns if c not in targets]
    target_indices = [i for i, c in enumerate(feature_columns) if c in targets]
    exogenous_indices = [i for i, c in enumerate(feature_columns) if c in exog_columns]
    feedback = [targets.index(feature_columns[i]) for i in target_indices]
    return target_indices, exogenous_indices, feedback


class VarnexWindowTransformedTargetRegressor(TransformedTargetRegressor):
    def __init__(
        self,
        feature_columns=None,
        target_columns=None,
        regressor=None,
        lookback_window=10,
        prediction_horizon=1,
        scaling_func=None,
        inverse_scaling_func=None,
        check_inverse=False,
        short_name="",
        one_shot=False,
        row_mean_center=False,
        estimator_prediction_type="forecast",
        time_column=-1,
        random_state=42,
    ):
        self.prediction_horizon = prediction_horizon
        self.lookback_window = lookback_window
        self.one_shot = one_shot
        self.row_mean_center = row_mean_center
        self.estimator_prediction_type = estimator_prediction_type
        self.cached_last_window_train_set_ = None
        self.scaling_func = scaling_func
        self.inverse_scaling_func = inverse_scaling_func
        self.short_name = short_name
        self.forecasts_ = None
        self.feature_columns = feature_columns
        self.target_columns = target_columns
        self.time_column = time_column
        self.random_state = random_state
        if feature_columns and target_columns:
            self.is_exogenous_pipeline_ = set(feature_columns) != set(target_columns)
        else:
            self.is_exogenous_pipeline_ = False
        self.debug = False
        self.exogenous_imputer = None
        self.use_target_columns_ = True
        TransformedTargetRegressor.__init__(
            self,
            regressor=regressor,
            transformer=None,
            func=self.function,
            inverse_func=self.inverse_function,
            check_inverse=check_inverse,
        )
        self._check_args()

    def _check_args(self):
        if self.time_column != -1:
            raise Exception(Messages.get_message(message_id="VARNEXTSLIBS0058E"))
        if self.row_mean_center and self.is_exogenous_pipeline_:
            raise RuntimeError("Row mean center is not supported for exogenous use cases.")

    def __repr__(self):
        return str(self.regressor)

    def function(self, y):
        if self.row_mean_center:
            return y
        y1 = SmallDataWindowTargetTransformer(prediction_horizon=1).transform(X=y)
        return SimpleImputer().fit_transform(y1)

    def inverse_function(self, y):
        return y

    def _input_data_transformation(self, X):
        if getattr(self, "feature_columns", None):
            return X[:, self.feature_columns]
        return X

    def _output_data_transformation(self, X):
        if getattr(self, "target_columns", None):
            return X[:, self.target_columns]
        return X

    def _adjust_indices(self, target_columns=[], feature_columns=[]):
        self.target_columns = target_columns
        self.feature_columns = feature_columns

    def _check_features_targets(self, X):
        has_features = bool(self.feature_columns)
        has_targets = bool(self.target_columns)
        if has_features != has_targets:
            raise ValueError("If one of feature or target columns is specified, they must both be specified.")
        if has_features:
            return
        columns = [i for i in range(X.shape[1]) if i != self.time_column]
        self.feature_columns = columns
        self.target_columns = columns

    def _check_future_exogenous(self, Z):
        if not isinstance(Z, np.ndarray):
            raise ValueError(Messages.get_message(message_id="VARNEXTSLIBS0090E"))
        exo = set(self.feature_columns or []) - set(self.target_columns or [])
        if Z.ndim != 2 or Z.shape[0] != self.prediction_horizon or Z.shape[1] != len(exo):
            LOGGER.warning(
                Messages.get_message(self.prediction_horizon, len(exo), message_id="VARNEXTSLIBS0008W")
            )
            return False
        return True

    # ------------------------------------------------------------------ training

    def _block_targets(self):
        """For row centring: the target column (index into `target_columns`) of every
        feature block, so that each series' window is paired with its own next value.
        None when the blocks cannot be paired by column (the caller's own targets, or
        a feature that is not a target); they are then paired by position."""
        if not getattr(self, "use_target_columns_", True):
            return None
        features = list(self.feature_columns or [])
        targets = list(self.target_columns or [])
        if not features or any(c not in targets for c in features):
            return None
        return [targets.index(c) for c in features]

    def fit(self, X, y):
        self._check_features_targets(X)
        if not hasattr(self, "random_state"):
            # Stored before the seed was a parameter: no seed. The base training step
            # reads every parameter, so the attribute must exist from here on.
            self.random_state = None
        random_state = self.random_state
        num_time_series = len(self.target_columns)
        L = self.lookback_window
        if X.shape[0] > L:
            self.cached_last_window_train_set_ = X[X.shape[0] - L:]
        else:
            self.cached_last_window_train_set_ = X
        if getattr(self, "use_target_columns_", True):
            y = self._output_data_transformation(X)
        X = self._input_data_transformation(X)
        if self.row_mean_center:
            window_transformer = WindowTransformerMTS(lookback_window=L)
            rowmean_transformer = StandardRowMeanCenterMTS(lookback_window=L, random_state=random_state)
            blocks = self._block_targets()
            y_blocks = y if blocks is None else np.asarray(y)[:, blocks]
            Xw, yw = window_transformer.fit_transform(X, y_blocks)
            X, y = rowmean_transformer.fit_transform(Xw, yw)
        TransformedTargetRegressor.fit(self, X, y)
        fut_exog = None
        exogenous_indices = [i for i, c in enumerate(self.feature_columns) if c not in self.target_columns]
        is_exogenous = getattr(self, "is_exogenous_pipeline_", False)
        # Column lists laid out anew after construction can hold exogenous columns
        # without the flag; the plain road then needs the imputer as well.
        if is_exogenous or (exogenous_indices and not self.row_mean_center):
            self.exogenous_imputer = SimpleImputer()
            self.exogenous_imputer.fit(X[:, exogenous_indices])
        if is_exogenous:
            fut_exog = get_future_exogenous_input(
                self.exogenous_imputer, None, X, exogenous_indices, self.prediction_horizon
            )
        forecasts = self.predict_rowwise_2d(X=self.cached_last_window_train_set_, supporting_features=fut_exog)
        self.forecasts_ = forecasts[-1:].reshape(-1, num_time_series)
        return self

    # ---------------------------------------------------------------- prediction

    def predict(self, X=None, prediction_type=None, supporting_features=None):
        if not hasattr(self, "debug"):
            self.debug = False
        has_future = False
        if supporting_features is not None:
            has_future = self._check_future_exogenous(supporting_features)
        if X is not None:
            X = check_array(
                X, dtype=np.float64, ensure_all_finite=False, ensure_2d=False, ensure_min_samples=0
            )
            if np.count_nonzero(np.isnan(X)) > 0:
                raise Exception(Messages.get_message(message_id="VARNEXTSLIBS0067E"))
        if prediction_type is None:
            prediction_type = self.estimator_prediction_type
        method = getattr(self, "predict_{}".format(prediction_type), None)
        if not method:
            raise ValueError(Messages.get_message({prediction_type}, message_id="VARNEXTSLIBS0011E"))
        if has_future:
            return method(X=X, supporting_features=supporting_features)
        return method(X=X)

    def predict_forecast(self, X=None, supporting_features=None):
        has_future = False
        if supporting_features is not None:
            has_future = self._check_future_exogenous(supporting_features)
        if X is None and (supporting_features is None or not getattr(self, "is_exogenous_pipeline_", False)):
            return self.forecasts_
        try:
            if hasattr(self, "target_columns"):
                num_time_series = len(self.target_columns)
            else:
                num_time_series = X.shape[1]
            if X is None:
                Xnew = self.cached_last_window_train_set_
            else:
                Xnew = np.concatenate((self.cached_last_window_train_set_, X), axis=0)
        except Exception as ex:
            raise Exception(Messages.get_message(str(ex), message_id="VARNEXTSLIBS0055E"))
        L = self.lookback_window
        Xnew = Xnew[max(Xnew.shape[0] - L, 0):]
        if has_future:
            y_pred = self.predict_rowwise_2d(X=Xnew, supporting_features=supporting_features)
        else:
            y_pred = self.predict_rowwise_2d(X=Xnew)
        return y_pred[-1:].reshape(-1, num_time_series)

    def predict_rowwise(self, X, supporting_features=None):
        has_future = False
        if supporting_features is not None:
            has_future = self._check_future_exogenous(supporting_features)
        if X is None:
            raise ValueError(Messages.get_message(message_id="VARNEXTSLIBS0012E"))
        if hasattr(self, "target_columns"):
            num_time_series = len(self.target_columns)
        else:
            num_time_series = X.shape[1]
        Xnew = np.concatenate((self.cached_last_window_train_set_, X), axis=0)
        if has_future:
            y_pred = self.predict_rowwise_2d(X=Xnew, supporting_features=supporting_features)
        else:
            y_pred = self.predict_rowwise_2d(X=Xnew)
        y_pred = y_pred[self.cached_last_window_train_set_.shape[0]:]
        return y_pred.reshape(y_pred.shape[0], -1, num_time_series)

    def predict_rowwise_2d(self, X, supporting_features=None):
        has_future = False
        if supporting_features is not None:
            has_future = self._check_future_exogenous(supporting_features)
        X = self._input_data_transformation(X)
        if self.row_mean_center:
            pipeline = self.regressor_
            if len(pipeline.steps) != 1:
                raise ValueError(Messages.get_message(message_id="VARNEXTSLIBS0013E"))
            transformer = WindowTransformerMTS(lookback_window=self.lookback_window)
            Xw, _ = transformer.fit_transform(X)
            estimator = pipeline.steps[-1][-1]
            y_pred = self._predict_rolling_recursive(
                X=Xw, model=estimator, remaining_prediction_horizon=self.prediction_horizon
            )
            return self._blocks_to_targets(y_pred)
        if getattr(self, "is_exogenous_pipeline_", False):
            if has_future:
                return self._predict_rolling_exog(X, supporting_features=supporting_features)
            return self._predict_rolling_exog(X)
        return self._predict_rolling(X)

    def _blocks_to_targets(self, y_pred):
        """Reorders row-centred forecasts (one column per feature block and step) into
        the forecast layout (one column per target and step, in `target_columns` order)."""
        blocks = self._block_targets()
        if blocks is None:
            return y_pred
        features = list(self.feature_columns)
        order = [features.index(c) for c in self.target_columns]
        if order == list(range(len(blocks))):
            return y_pred
        n = y_pred.shape[0]
        return y_pred.reshape(n, -1, len(blocks))[:, :, order].reshape(n, -1)

    def _predict_rolling_recursive(self, X, model=None, remaining_prediction_horizon=0):
        random_state = getattr(self, "random_state", None)
        L = self.lookback_window
        X = np.array(X, dtype=np.float64)
        parts = []
        for _ in range(max(remaining_prediction_horizon, 1)):
            rowmean_transformer = StandardRowMeanCenterMTS(lookback_window=L, random_state=random_state)
            Xt, _ = rowmean_transformer.fit_transform(X=X)
            yt = model.predict(Xt)
            if yt.ndim == 1:
                yt = yt.reshape(X.shape[0], 1)
            y_pred = rowmean_transformer.inverse_transform(yt)
            parts.append(y_pred)
            # Every series block drops its oldest value and takes its own prediction as
            # newest: prediction s goes to the first column of block s + 1, which the shift
            # by one column makes the last column of block s.
            for i in range(1, y_pred.shape[1]):
                X[:, i * L] = y_pred[:, i - 1]
            X = np.concatenate((X[:, 1:], y_pred[:, -1:]), axis=1)
        return np.concatenate(parts, axis=1)

    def _rolling_roles(self, X, supporting_features):
        """Column roles of a rolling forecast and the future exogenous block (imputed), or None
        when there are no exogenous columns; prints the roles in debug mode."""
        feature_columns = list(self.feature_columns)
        target_indices, exogenous_indices, feedback = _column_roles(feature_columns, self.target_columns)
        if exogenous_indices:
            supporting_features = get_future_exogenous_input(
                self.exogenous_imputer, supporting_features, X, exogenous_indices, self.prediction_horizon
            )
        else:
            supporting_features = None
        debug = getattr(self, "debug", False)
        if debug:
            print("targets:", target_indices)
            print("exogenous:", exogenous_indices)
        return feature_columns, target_indices, exogenous_indices, feedback, supporting_features, debug

    def _predict_rolling(self, X, supporting_features=None):
        feature_columns, target_indices, exogenous_indices, feedback, supporting_features, debug = \
            self._rolling_roles(X, supporting_features)
        num_features = len(feature_columns)
        H = self.prediction_horizon
        pipeline = self.regressor_
        window_transformer = pipeline.steps[0][1]
        estimator = pipeline.steps[-1][-1]
        use_scaler = "SVR" in self.short_name
        Xt = window_transformer.transform(X)
        Xt = pipeline.steps[1][1].transform(Xt)
        X4_svr = Xt
        y_pred = None
        n = Xt.shape[0]
        for k in range(H):
            if use_scaler:
                X4_svr = pipeline.steps[2][1].transform(Xt)
            yt = estimator.predict(X4_svr)
            if yt.ndim == 1:
                yt = yt.reshape(n, 1)
            if debug:
                print("Xt:", X4_svr.shape)
                print("Xt:", X4_svr)
                print("yt", yt.shape)
            y_pred = yt if y_pred is None else np.concatenate((y_pred, yt), axis=1)
            Xtmp = Xt if use_scaler else X4_svr
            Xnext = np.ones((n, num_features)) * np.nan
            if target_indices:
                Xnext[:, target_indices] = yt[:, feedback]
            if exogenous_indices:
                Xnext[:-1, exogenous_indices] = Xtmp[1:, Xtmp.shape[1] - num_features:][:, exogenous_indices]
                Xnext[n - 1, exogenous_indices] = supporting_features[k, :]
            rolled = np.concatenate((Xtmp[:, num_features:], Xnext), axis=1)
            if use_scaler:
                Xt = rolled
            else:
                X4_svr = rolled
        return y_pred

    # ------------------------------------------------------- exogenous rolling

    def _predict_rolling_exog(self, X, supporting_features=None):
        return self._roll_segments(X, supporting_features, batched=True)

    def _roll_segments(self, X, supporting_features, batched):
        """Rolls the one-step pipeline from every row of X as an origin, each origin
        carrying a short segment of the series around it.

        The origin windows of a step are built either for all segments at once
        (`batched`, one imputer and scaler call per step) or segment by segment
        through the pipeline's own steps; both give the same windows whenever the
        batched builder applies (see `_batched_window_layout`)."""
        feature_columns, target_indices, exogenous_indices, feedback, supporting_features, debug = \
            self._rolling_roles(X, supporting_features)
        H = self.prediction_horizon
        L = self.lookback_window
        pipeline = self.regressor_
        window_transformer = pipeline.steps[0][1]
        estimator = pipeline.steps[-1][-1]
        imputer = pipeline.steps[1][1]
        Xt = imputer.transform(window_transformer.transform(X))
        scaler = None
        if "SVR" in self.short_name:
            scaler = pipeline.steps[2][1]
            Xt = scaler.transform(Xt)
        lookahead = getattr(window_transformer, "lookahead_window", 0)
        if lookahead > 1:
            raise ValueError(_LOOKAHEAD_TEXT)
        maxwin = L + 1 + lookahead
        origin = maxwin - 1 - lookahead
        X = np.asarray(X, dtype=np.float64)
        n, m = X.shape
        # Segment l covers the time points l + lookahead - maxwin + 1 ... l + lookahead;
        # time points outside X are NaN.
        shifts = [maxwin - 1 - q - lookahead for q in range(maxwin)]
        Xseg = _kernels.shift_stack(X, shifts).reshape(n, maxwin, m)
        if exogenous_indices and lookahead > 0 and n > 0 and H > 0:
            Xseg[n - 1, maxwin - 1, exogenous_indices] = supporting_features[0]

        layout = self._batched_window_layout(window_transformer, origin) if batched else None

        def make_Xt_from_Xseg(Xseg):
            if layout is not None:
                windows = _kernels.segment_windows(Xseg, origin, layout[0], layout[1])
                windows = imputer.transform(windows)
                if scaler is not None:
                    windows = scaler.transform(windows)
                Xt[:] = windows
                return Xt
            for j in range(n):
                window = imputer.transform(window_transformer.transform(Xseg[j]))
                if scaler is not None:
                    window = scaler.transform(window)
                Xt[j] = window[window.shape[0] - 1 - lookahead]
            return Xt

        Xt = make_Xt_from_Xseg(Xseg)
        y_pred = None
        for k in range(H):
            yt = estimator.predict(Xt)
            if yt.ndim == 1:
                yt = yt.reshape(n, 1)
            if debug:
                print("Xt:", Xt.shape)
                print("Xt:", Xt)
                print("yt", yt.shape)
                print("yt:", yt)
            y_pred = yt if y_pred is None else np.concatenate((y_pred, yt), axis=1)
            if k == H - 1:
                break
            last_exog = Xseg[:, maxwin - 1, exogenous_indices] if exogenous_indices else None
            Xseg[:, : maxwin - 1] = Xseg[:, 1:]
            if target_indices:
                Xseg[:, origin, target_indices] = yt[:, feedback]
            if exogenous_indices:
                Xseg[: n - 1, maxwin - 1, exogenous_indices] = last_exog[1:]
                Xseg[n - 1, maxwin - 1, exogenous_indices] = supporting_features[k + lookahead]
            Xt = make_Xt_from_Xseg(Xseg)
        return y_pred

    @staticmethod
    def _batched_window_layout(window_transformer, origin):
        """Shifts and look-ahead columns with which the segment-window kernel reproduces
        the origin-row window that `window_transformer.transform` gives for one segment,
        or None when that cannot be guaranteed (the per-segment path is used then)."""
        ahead_columns = []
        inner = window_transformer
        if type(window_transformer) is SmallDataWindowExogenousTransformer:
            if getattr(window_transformer, "lookahead_window", None) != 1:
                return None
            ahead_columns = window_transformer.lookahead_columns
            if not isinstance(ahead_columns, (list, tuple)):
                return None
            if not all(isinstance(c, (int, np.integer)) and not isinstance(c, bool) for c in ahead_columns):
                return None
            ahead_columns = [int(c) for c in ahead_columns]
            inner = window_transformer.window_transformer
        if type(inner) is not SmallDataWindowTransformer:
            return None
        L = inner.lookback_window
        if not isinstance(L, (int, np.integer)) or isinstance(L, bool):
            return None
        L = int(L)
        # A kept training tail only changes windows that reach before the segment.
        if inner.cache_last_window_trainset and L > origin + 1:
            return None
        shifts = list(range(L - 1, 0, -1)) + [0]
        return shifts, ahead_columns

    @property
    def get_estimators(self):
        return [getattr(self, "regressor", None)]
