"""Forecast accuracy metrics and train/test splits for the statistical forecasters."""

import logging
import math
import os

from sklearn.model_selection import TimeSeriesSplit, train_test_split
from sklearn.metrics import mean_squared_error, mean_absolute_error, r2_score
import pandas as pd
import numpy as np

logger = logging.getLogger(__name__)
logger.setLevel("WARNING")


def _flat_pair(y_true, y_pred):
    return np.array(y_true).ravel(), np.array(y_pred).ravel()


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
            y_true, y_pred = _flat_pair(y_true, y_pred)
            if y_true.shape != y_pred.shape:
                raise ValueError("y_true and y_pred differ in length")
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
        pred_diff = 2.0 * np.abs(y_true - y_pred)
        divide = np.abs(y_true) + np.abs(y_pred)
        divide[divide < 1e-12] = 1.0
        scores = np.asarray(pred_diff / divide, dtype=np.float64)
        return np.nanmean(scores) * 100.0

    @classmethod
    def smape(cls, y_true, y_pred):
        try:
            y_true, y_pred = _flat_pair(y_true, y_pred)
            if y_true.shape != y_pred.shape:
                raise ValueError("y_true and y_pred differ in length")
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
            X_train = X[train_index[0]:train_stop]
            X_test = X[test_index[0]:test_stop]
            y_train = y[train_index[0]:train_stop]
            y_test = y[test_index[0]:test_stop]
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
