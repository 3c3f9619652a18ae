"""Display names of fitted estimators and the accuracy report of multi-step holdout forecasts."""

import pandas as pd
import numpy as np

from varnex_ts_libs.bristel.hembrisk import BristelUtils
from varnex_ts_libs.utils.messages.messages import Messages
from varnex_ts_libs._kernels import average_overlapping_forecasts


def _present(obj, name):
    try:
        getattr(obj, name)
    except Exception:
        return False
    return True


class Jelvanu:
    """Display names of fitted windowed estimators and the accuracy report of their multi-step
    holdout forecasts; every method is a class method.
    """

    @classmethod
    def get_names_from_varnex_estimator(cls, varnex_est):
        """(pipeline name, regressor short name) of a windowed regressor pipeline.

        Both are the empty text for a regressor that is neither a random forest nor a
        support-vector machine.
        """
        if _present(varnex_est, "named_steps"):
            windowed = varnex_est.named_steps["windowedttr"]
            est = windowed.regressor.named_steps["est"]
            if _present(est, "regressor"):
                regressor_name = est.regressor._name
            else:
                regressor_name = est._name
            is_exogenous = varnex_est.named_steps["windowedttr"].is_exogenous_pipeline_
        else:
            regressor_name = varnex_est.short_name
            is_exogenous = varnex_est.is_exogenous_pipeline_

        pipeline_name = ""
        short_name = ""
        if "RandomForest" in regressor_name:
            short_name = "RandomForest"
            pipeline_name = "ExogenousRandomForestRegressor" if is_exogenous else "RandomForestRegressor"
        elif "SVR" in regressor_name or "SVM" in regressor_name:
            short_name = "SVM"
            pipeline_name = "ExogenousSVM" if is_exogenous else "SVM"
        return pipeline_name, short_name

    @classmethod
    def get_names_from_vesk_estimator(cls, vesk_est):
        """Pipeline name of a flatten auto-ensembler or multi-target forecaster; empty when unknown."""
        pipeline_name = ""
        class_name = vesk_est.__class__.__name__
        is_exogenous = bool(vesk_est.is_exogenous_pipeline_)
        markers = (
            ("LocalizedFlatten", "ExogenousLocalizedFlattenEnsembler", "LocalizedFlattenEnsembler"),
            ("DifferenceFlatten", "ExogenousDifferenceFlattenEnsembler", "DifferenceFlattenEnsembler"),
            ("Flatten", "ExogenousFlattenEnsembler", "FlattenEnsembler"),
            ("Dosparel", "ExogenousDosparel", "Dosparel"),
        )
        for marker, exogenous_name, plain_name in markers:
            if marker in class_name:
                pipeline_name = exogenous_name if is_exogenous else plain_name
                break
        return pipeline_name

    @classmethod
    def get_names_from_bristel_estimator(cls, bristel_est):
        """Pipeline name of a statistical forecaster from its algorithm; empty when unknown."""
        pipeline_name = ""
        algorithm = bristel_est.algorithm
        algorithm_type = bristel_est.algorithm_type
        if algorithm == "hw" and algorithm_type == "additive":
            pipeline_name = "HoltWinterAdditive"
        elif algorithm == "hw" and algorithm_type == "multiplicative":
            pipeline_name = "HoltWinterMultiplicative"
        elif algorithm == "arima":
            pipeline_name = "ARIMA"
        elif algorithm == "bats":
            pipeline_name = "Bats"
        elif algorithm == "arimax_dmlr":
            pipeline_name = "ARIMAX_DMLR"
        elif algorithm == "arimax":
            pipeline_name = "ARIMAX"
        elif algorithm == "arimax_palr":
            pipeline_name = "ARIMAX_PALR"
        elif algorithm == "arimax_rsar":
            pipeline_name = "ARIMAX_RSAR"
        elif algorithm == "arimax_rar":
            pipeline_name = "ARIMAX_RAR"
        return pipeline_name

    @classmethod
    def get_ts_model_type(cls, pipeline_name):
        """Model type of a pipeline name: "exogenous" when it holds "Exogenous" or "ARIMAX"."""
        model_type = "non-exogenous"
        if "Exogenous" in pipeline_name or "ARIMAX" in pipeline_name:
            model_type = "exogenous"
        return model_type


def _positive_count(value, name):
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError("%s must be an integer, not %s" % (name, type(value).__name__))
    if value < 1:
        raise ValueError("%s must be at least 1, got %d" % (name, value))
    return int(value)


def prepare_ground_truth(a, stepsize=1, prediction_horizon=1):
    """Overlapping windows of `prediction_horizon` rows, one row per window start, `stepsize` apart.

    Both must be positive integers and the horizon at most the number of rows (so that at least
    one window exists); anything else is refused before any work.
    """
    n_rows = a.shape[0]
    stepsize = _positive_count(stepsize, "stepsize")
    prediction_horizon = _positive_count(prediction_horizon, "prediction_horizon")
    if prediction_horizon > n_rows:
        raise ValueError("a prediction_horizon of %d leaves no window in %d rows" % (prediction_horizon, n_rows))
    slices = []
    for k in range(prediction_horizon):
        slices.append(a[k:n_rows - prediction_horizon + k + 1:stepsize])
    return np.hstack(slices)


def compute_prediction_accuracy(y, y_pred, ph, ppy="average", verbose=False):
    """Per-target MAE, MSE, R2 and SMAPE of multi-step holdout forecasts.

    Parameters
    ----------
    y : 2-D array (one column per target) or list of arrays (one per target)
        The holdout truth, oldest first.
    y_pred : 2-D array or list of arrays, in the form of `y`
        Per target, the forecasts of successive origins: origin r forecasts truth positions
        r, ..., r + ph - 1, and its ph values follow those of origin r - 1.
    ph : int
        The prediction horizon; a target with fewer truth values is scored with that many.
    ppy : str
        "average" scores the mean of all forecasts of each truth position; "original" scores every
        forecast against its own truth value.
    verbose : bool
        Print shapes and the forecast rows.

    Returns
    -------
    mae, mse, r2, smape, y_pred_avg, mts
        Values for one target, lists for several; `y_pred_avg` holds the scored forecasts, `mts` a
        summary dictionary when there are several targets (else empty).
    """
    column_is_target = not isinstance(y, list)
    if column_is_target:
        number_targets = y.shape[1]
    else:
        number_targets = len(y)

    if verbose:
        if column_is_target:
            print("\n== y.shape, y_pred.shape: ", y.shape, y_pred.shape)
        else:
            print("\n== len(y), len(y_pred): ", len(y), len(y_pred))
        print("\n== ppy: ", ppy)

    if number_targets == 0:
        raise Exception(Messages.get_message(message_id="VARNEXTSLIBS0028E"))

    def __compute_on_one_series(y1D, y_pred1D, ph, verbose):
        if verbose:
            print("\n== y1D.shape, y_pred1D.shape: ", y1D.shape, y_pred1D.shape)
        rows = y_pred1D.reshape(-1, ph)
        if verbose:
            for r in range(rows.shape[0]):
                print(r, [np.nan] * r + rows[r].tolist())
        means = average_overlapping_forecasts(np.asarray(rows, dtype=np.float64))
        y_pred1D_avg = means.reshape(-1, 1)
        mae1D, mse1D, r21D, smape1D = BristelUtils.compute_metrics(y1D, y_pred1D_avg)
        return mae1D, mse1D, r21D, smape1D, y_pred1D_avg

    mae = []
    mse = []
    r2 = []
    smape = []
    y_pred_avg = None
    mts = {}
    for i in range(number_targets):
        if column_is_target:
            y1D = y[:, i].reshape(-1, 1)
            y_pred1D = y_pred[:, i].reshape(-1, 1)
        else:
            y1D = y[i].reshape(-1, 1)
            y_pred1D = y_pred[i].reshape(-1, 1)

        n_truth = y1D.shape[0]
        update_ph = n_truth if ph > n_truth else ph

        if ppy == "average":
            mae1D, mse1D, r21D, smape1D, y_pred1D_avg = __compute_on_one_series(
                y1D, y_pred1D, update_ph, verbose
            )
        elif ppy == "original":
            y_pred1D_avg = y_pred1D
            expanded = prepare_ground_truth(y1D, stepsize=1, prediction_horizon=update_ph).reshape(-1, 1)
            mae1D, mse1D, r21D, smape1D, _ = __compute_on_one_series(expanded, y_pred1D, 1, verbose)
        else:
            raise Exception(Messages.get_message(message_id="VARNEXTS0072E"))

        if i == 0:
            mae = [mae1D]
            mse = [mse1D]
            r2 = [r21D]
            smape = [smape1D]
            y_pred_avg = y_pred1D_avg if column_is_target else [y_pred1D_avg]
        else:
            mae.append(mae1D)
            mse.append(mse1D)
            r2.append(r21D)
            smape.append(smape1D)
            if column_is_target:
                y_pred_avg = np.column_stack((y_pred_avg, y_pred1D_avg))
            else:
                y_pred_avg.append(y_pred1D_avg)

        if number_targets > 1:
            mts = {
                "maes": mae,
                "mses": mse,
                "r2s": r2,
                "smapes": smape,
                "y_truth": y,
                "y_pred": y_pred_avg,
                "prediction_horizon": ph,
                "stepsize": 1,
            }
        else:
            mts = {}
            mae = mae[0]
            mse = mse[0]
            r2 = r2[0]
            smape = smape[0]

    return mae, mse, r2, smape, y_pred_avg, mts
