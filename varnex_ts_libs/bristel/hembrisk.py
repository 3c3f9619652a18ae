"""Forecast accuracy metrics and train/test splits for the statistical forecasters."""

import logging
import math
import numbers
import os

from sklearn.model_selection import TimeSeriesSplit, train_test_split
from sklearn.metrics import mean_squared_error, mean_absolute_error, r2_score
import pandas as pd
import numpy as np

logger = logging.getLogger(__name__)
logger.setLevel("WARNING")


def _flat_pair(y_true, y_pred):
    """Both arguments as flat arrays; integer and boolean values as float64, so that the sums and
    differences of the metrics cannot wrap around (or be refused, for booleans), and so are numbers
    held as objects (the number columns of a table that also holds text), which the NaN test of
    `compute_metrics` would refuse. Objects that are not real numbers (text, None) stay as they are."""
    return _as_flat_values(y_true), _as_flat_values(y_pred)


def _as_flat_values(values):
    flat = np.array(values).ravel()
    if flat.dtype.kind in "biu":
        flat = flat.astype(np.float64)
    elif flat.dtype.kind == "O" and all(isinstance(value, numbers.Real) for value in flat):
        try:
            flat = flat.astype(np.float64)
        except OverflowError:  # an integer beyond float64 stays a Python integer
            pass
    return flat


def _broadcast_pair(y_true, y_pred):
    """The flat pair with an input of one value repeated for every value of the other, as the
    percentage errors score it; ValueError for lengths that are neither equal nor one."""
    if y_true.shape != y_pred.shape and y_true.size != 1 and y_pred.size != 1:
        raise ValueError("y_true and y_pred differ in length")
    return np.broadcast_arrays(y_true, y_pred)


# The metrics divide by values that may be zero or infinite on purpose, and their means and squares
# of extreme values may leave the range of floats: numpy's error settings of the caller
# (np.seterr(all="raise")) must not turn those results into exceptions.
def _quiet_floats():
    """A new (not shared) numpy error-state block that lets divisions give infinity or NaN and
    results beyond the range of floats give infinity or go to zero."""
    return np.errstate(divide="ignore", invalid="ignore", over="ignore", under="ignore")


def _finite_sums(y_true, y_pred):
    """The pairs of float arrays with each pair whose larger magnitude exceeds a quarter of the
    largest float of their type scaled by 1/4 (exactly), so that the doubled differences and the
    sums of sMAPE stay finite: near the largest float they overflowed to infinity and a large error
    scored 0. sMAPE is a ratio of the two, which the scaling leaves unchanged; such pairs are far
    above the 1e-12 floor of the adjusted sMAPE. Other pairs and other types are left as they are."""
    if y_true.dtype.kind != "f" or y_pred.dtype.kind != "f" or y_true.shape != y_pred.shape:
        return y_true, y_pred
    kind = np.result_type(y_true, y_pred)
    larger = np.maximum(np.abs(y_true), np.abs(y_pred))
    scale = np.where(np.isfinite(larger) & (larger > np.finfo(kind).max / 4), 0.25, 1.0).astype(kind)
    return y_true * scale, y_pred * scale


def _rows(data, start, stop):
    """The rows `start` to `stop` (excluded) of `data` by position: pandas objects through ``iloc``,
    since their own slicing goes by label for an index of floats; others by their own slicing."""
    if isinstance(data, (pd.Series, pd.DataFrame)):
        return data.iloc[start:stop]
    return data[start:stop]


class BristelUtils:
    """Forecast accuracy metrics (MAPE, sMAPE, adjusted sMAPE, MSE, MAE, R2) and chronological
    train/test splits for the statistical forecasters; every method is a class method.
    """

    debug = False

    @classmethod
    def ts_train_test_split(cls, X, y, ts_icol_loc=-1, test_size=0.2, random_state=None):
        """Chronological holdout split of `X`; the test inputs are the time stamps or row positions."""
        y = X
        X_train, X_test, y_train, y_test = train_test_split(
            X, y, test_size=test_size, shuffle=False, random_state=random_state
        )
        if ts_icol_loc == -1:
            n_train = len(X_train)
            n_test = len(X_test)
            X_test = [[position] for position in range(n_train, n_train + n_test)]
        else:
            ts_loc = ts_icol_loc[0]
            test_rows = np.asarray(X_test)
            X_test = [[value] for value in test_rows[:, ts_loc]]
            y_test = np.delete(y_test, ts_loc, axis=1)
        return X_train, X_test, y_train, y_test

    @classmethod
    def mean_absolute_percentage_error(cls, y_true, y_pred):
        try:
            y_true, y_pred = _broadcast_pair(*_flat_pair(y_true, y_pred))
            with _quiet_floats():  # a zero truth gives infinity, whatever the caller's numpy error settings
                return np.mean(np.abs((y_true - y_pred) / y_true)) * 100
        except Exception:
            logger.debug("== Error in computing mean_absolute_percentage_error")
            return None

    @classmethod
    def adjusted_smape(cls, y_true, y_pred):
        """SMAPE"""
        y_true, y_pred = _flat_pair(y_true, y_pred)
        if len(y_true) != len(y_pred):
            logger.error("adjusted_smape computation error")
            logger.error("Size of Ground Truth and Predicted Values do not match!, returning None.")
            return None
        y_true, y_pred = _finite_sums(y_true, y_pred)
        with _quiet_floats():  # infinite or missing values give NaN, whatever the caller's numpy error settings
            pred_diff = 2.0 * np.abs(y_true - y_pred)
            divide = np.abs(y_true) + np.abs(y_pred)
            divide[divide < 1e-12] = 1.0
            scores = np.asarray(pred_diff / divide, dtype=np.float64)
            return np.nanmean(scores) * 100.0

    @classmethod
    def smape(cls, y_true, y_pred):
        try:
            y_true, y_pred = _broadcast_pair(*_flat_pair(y_true, y_pred))
            y_true, y_pred = _finite_sums(y_true, y_pred)
            with _quiet_floats():
                ratio = np.abs(y_true - y_pred) / (np.abs(y_true) + np.abs(y_pred))
            return np.mean(ratio) * 2 * 100
        except Exception:
            logger.debug("== Error in computing smape")
            return None

    @classmethod
    def ts_train_test_splits(cls, X, y=None, ts_icol_loc=-1, n_splits=2):
        """Expanding-window time-series folds of `X` (and `y`), every fold returned."""
        if y is None:
            y = X
        X_train_ary = []
        y_train_ary = []
        X_test_ary = []
        y_test_ary = []
        splitter = TimeSeriesSplit(n_splits=n_splits)
        for train_index, test_index in splitter.split(X):
            if cls.debug:
                line = "TRAIN: " + str(train_index) + " TEST: " + str(np.ravel(test_index))
                print(line)
                logger.debug(line)
            train_stop = train_index[-1] + 1
            test_stop = test_index[-1] + 1
            X_train = _rows(X, train_index[0], train_stop)
            X_test = _rows(X, test_index[0], test_stop)
            y_train = _rows(y, train_index[0], train_stop)
            y_test = _rows(y, test_index[0], test_stop)
            if ts_icol_loc == -1:
                X_test = [[position] for position in test_index]
                y_test_ary.append(y_test)
            else:
                ts_loc = ts_icol_loc[0]
                X_test = np.asarray(X_test)
                X_test = [[value] for value in X_test[:, ts_loc]]
                y_test = np.delete(y_test, ts_loc, axis=1)
                y_test_ary.append(y_test.tolist())
            X_train_ary.append(X_train)
            y_train_ary.append(y_train)
            X_test_ary.append(X_test)
        return X_train_ary, X_test_ary, y_train_ary, y_test_ary

    @classmethod
    def compute_metrics(cls, y_true, y_pred, verbose=False):
        """Score predictions against the truth.

        Parameters
        ----------
        y_true : list of float
            The true values.
        y_pred : list of float
            The predicted values.

        Returns
        -------
        mae, mse, r2, smape
            Pairs holding a NaN are left out; smape is the adjusted SMAPE in percent.
        """
        if y_pred is None or y_true is None:
            logger.warning("== Error in computing metrics, y_pred or y_true is None")
            return None, None, None, None
        y_true, y_pred = _flat_pair(y_true, y_pred)
        if y_true.shape != y_pred.shape:
            logger.warning("== Error in computing metrics, y_pred and y_true are not in the same dimension")
            return None, None, None, None
        keep = ~np.isnan(y_true)
        y_true = y_true[keep]
        y_pred = y_pred[keep]
        keep = ~np.isnan(y_pred)
        y_true = y_true[keep]
        y_pred = y_pred[keep]
        try:
            with _quiet_floats():  # as under numpy's default error settings, whatever the caller's
                mae = mean_absolute_error(y_true, y_pred)
                mse = mean_squared_error(y_true, y_pred)
                r2 = r2_score(y_true, y_pred)
                if np.max(np.abs(y_pred - y_true)) < 1e-12:
                    r2 = 1.0
            smape = BristelUtils.adjusted_smape(y_true, y_pred)
        except Exception as exc:
            print("== Error in computing metrics: ", exc)
            return None, None, None, None
        if verbose:
            print("\n=== Evaluation metrics:")
            for label, value in (("MAE", mae), ("MSE", mse), ("R2", r2), ("SMAPE", smape)):
                print(" " + format(label, "20") + " : " + format(value, "10.2f"))
        return mae, mse, r2, smape

    @classmethod
    def get_regular_season_periodicity(cls, X, wf_context=None, sub_season_percent_delta=0.0, max_num_seasons=2):
        """The longest season length of `X` found by the engine's season selector.

        Returns
        -------
        per, multi_season_len
            The longest season and the ascending list of season lengths; (-1, the list as it
            stood or None) when no season can be found.
        """
        per = -1
        multi_season_len = None
        try:
            if wf_context is None:
                wf_context = _import_tivra()
            season_selector = wf_context.forecasters.season_selector(sub_season_percent_delta)
            multi_season_len = season_selector.get_multi_season_length(max_num_seasons, X)
            multi_season_len.sort()
            per = multi_season_len[-1]
        except Exception:
            logger.warning("Cannot find seasons")
            return -1, multi_season_len
        return per, multi_season_len

    @classmethod
    def get_init_samples(cls, X, wf_context=None, init_perc=0.25, upper_limit=300, lower_limit=10):
        """Initial sample counts of the statistical forecaster's engine models.

        Returns
        -------
        samples, n_samples, bats_samps, per
            The training count (twice the longest season, or a fraction of the data when there
            is none), its half, the BATS training size and the longest season (-1 for none).
        """
        l = len(X)
        per, all_seasons_lens = cls.get_regular_season_periodicity(X=X, wf_context=wf_context)
        bats_samps = cls.get_bats_init_samples(l, all_seasons_lens)
        if bats_samps < 8:
            bats_samps = 8
        if per != -1:
            samples = 2 * int(per)
            if lower_limit > samples:
                samples = lower_limit
        else:
            samples = int(len(X) * init_perc)
            if lower_limit > samples:
                samples = lower_limit
            if samples > upper_limit:
                samples = upper_limit
        n_samples = int(samples / 2)
        return samples, n_samples, bats_samps, per

    @classmethod
    def get_bats_init_samples(cls, num_data_samples, all_seasson_lens):
        """The BATS training size for `num_data_samples` values with the given season lengths.

        The caller's list of season lengths is sorted in place; an empty list counts as no seasons.
        """
        base_samples = 1000
        up_base_limit = 2200
        MAX_CAP = 300000
        n = num_data_samples
        if all_seasson_lens is None or len(all_seasson_lens) == 0:
            return n if n <= base_samples else base_samples
        all_seasson_lens.sort()
        if len(all_seasson_lens) < 2:
            base_samples = up_base_limit
        if n <= base_samples:
            return n
        s = all_seasson_lens[-1]
        seas = int(2 * s) if int(2 * s) < n else s
        log_inc_samples = base_samples + int(n / np.log(n))
        init_samps = max(min(seas, min(n, log_inc_samples)), base_samples)
        if len(all_seasson_lens) >= 2 and n > up_base_limit and init_samps > up_base_limit:
            init_samps = up_base_limit
        return min(init_samps, MAX_CAP)

    @classmethod
    def get_arima_init_size(cls, trial_ind, data_len):
        """The ARIMA initial size of attempt `trial_ind` (0 to 3: all, three quarters, half, a
        quarter of the data, capped at 300000 values; -1 at attempt 4)."""
        data_len_cap = min(data_len, 300000)
        if trial_ind == 4:
            return -1
        return data_len_cap - int(trial_ind * data_len_cap / 4)


def _import_tivra():
    """The time-series library package (its import retried once)."""
    try:
        os.environ["TIVRA_LAZY_JVM"] = "true"
        import varnex_ts_libs.deps.tivra as tivra
    except Exception:
        print("Exception importing tivra")
        try:
            os.environ["TIVRA_LAZY_JVM"] = "true"
            import varnex_ts_libs.deps.tivra as tivra
        except Exception:
            print("Exception importing tivra twice")
            raise
    return tivra
