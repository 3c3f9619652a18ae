"""Main entry point for the creation of forecasting models (``ForecastingModel``).

Factories of the engine's forecasting models, exogenous forecasting algorithms, anomaly
detectors, season selectors and online interpolators.
"""

from varnex_ts_libs.deps.tivra import _get_context
from varnex_ts_libs.deps.tivra.data_structures.forecasting.Pelquine import Pelquine
from varnex_ts_libs.deps.tivra.data_structures.forecasting.ForecastingModel import ForecastingModel
from varnex_ts_libs.deps.tivra.data_structures.forecasting.Nirbesko import Nirbesko
from varnex_ts_libs.deps.tivra.functions import pemrodix as interpolators

_METRIC_CLASS = "com.norvell.research.time_series.forecasting.errors.ErrorMetricBuilder$ErrorMetric"
_METRICS = {"mae": "MAE", "mape": "MAPE", "mapes": "MAPES", "mase": "MASE", "mse": "MSE", "nrmse": "NRMSE",
            "rmse": "RMSE", "smape": "SMAPE"}


def load(path):
    """A forecasting model read from a file holding its engine text.

    Parameters
    ----------
    path : str
        The file; it holds the model's engine text (the text of its pickled state).
    """
    tsc = _get_context()
    j_fm = tsc.packages.time_series.transforms.forecastors.PythonConnector.readForecastingModel(path)
    return ForecastingModel(tsc, None, j_fm)


def bats(training_sample_size, box_cox_transform=False):
    """Build a BATS model

    Parameters
    ----------
    training_sample_size : int
        Number of values the model trains on (about twice the longest cycle is recommended).
    box_cox_transform : bool, optional
        Whether the model estimates a Box-Cox parameter (default False: no transform).

    Returns
    -------
    ForecastingModel
        A new, untrained BATS model.
    """
    tsc = _get_context()
    j_algorithm = tsc.packages.time_series.forecasting.algorithms.BATS.BATSAlgorithm(
        training_sample_size, box_cox_transform)
    return ForecastingModel(tsc, j_algorithm)


def _build_hws(is_multiplicative, error_history_length, use_full_error_history, num_held_out, season_selector,
               samples_per_season, initial_training_seasons, initial_training_samples, force_initialization,
               is_damp, variance_scale_optimization, training_error_metric, limit_parameter_search):
    """The engine Holt-Winters algorithm built from the given settings, in one engine call."""
    tsc = _get_context()
    builder = tsc.packages.time_series.forecasting.algorithms.HW.HWSAlgorithmBuilder
    unknown_metric = isinstance(training_error_metric, str) and training_error_metric not in _METRICS
    if isinstance(training_error_metric, str) and not unknown_metric:
        from varnex_ts_libs._engine import JClass

        training_error_metric = getattr(JClass(_METRIC_CLASS), _METRICS[training_error_metric])
    # Given an unknown name (a str), the engine checks the settings that come before the metric and
    # builds nothing, so that a bad setting among them is reported first, as by the builder's setters.
    algorithm = builder.buildFrom(error_history_length, use_full_error_history, num_held_out, season_selector,
                                  samples_per_season, is_multiplicative, initial_training_seasons,
                                  initial_training_samples, force_initialization, is_damp,
                                  variance_scale_optimization, training_error_metric, limit_parameter_search)
    if unknown_metric:
        from varnex_ts_libs.deps.tivra.exceptions import TSErrorWithMessage

        raise TSErrorWithMessage(
            "training error metric must be one of mae, mape, mapes, mase, mse, nrmse, rmse, or smape")
    return algorithm


def hws(**kwargs):
    """A Holt-Winters seasonal model.

    Give either ``samples_per_season`` and ``initial_training_seasons`` (optionally
    ``error_history_length``, ``use_full_error_history``, ``compute_seasonality``), or
    ``is_season_length`` and ``number_of_samples``. ``algorithm_type`` ("additive" or
    "multiplicative"), ``damp``, ``variance_scale_optimization``, ``training_error_metric`` and
    ``limit_parameter_search`` apply in both modes.
    """
    tsc = _get_context()
    return ForecastingModel(tsc, _hws_algorithm(tsc, kwargs))


# Types whose equal values are the same setting (their texts too); `object` for a marker.
_PLAIN_TYPES = frozenset((int, float, bool, str, type(None), object))


def _settings_key(names, values):
    """The settings `values` (a tuple) of `names` with the type of every value, as a key under which
    equal settings meet; None when a value is not of a plain type, or is a float zero (equal values
    of other types, or zeros of either sign, may read or print differently)."""
    types = tuple([type(value) for value in values])  # compiled, type(v) reads the type directly
    for kind in types:
        if kind not in _PLAIN_TYPES:
            return None
    if float in types:
        for value, kind in zip(values, types):
            if kind is float and value == 0:
                return None
    return names, values, types


def _hws_algorithm(tsc, kwargs):
    """The engine algorithm that ``hws(**kwargs)`` builds in the context `tsc` for its model."""
    hws_package = tsc.packages.time_series.forecasting.algorithms.HW.HWSAlgorithm
    algorithm_type = kwargs.get("algorithm_type", "additive")
    is_multiplicative = algorithm_type == "multiplicative"
    is_damp = kwargs.get("damp", hws_package.DEFAULT_IS_DAMPED)
    variance_scale_optimization = kwargs.get(
        "variance_scale_optimization", hws_package.DEFAULT_VARIANCE_SCALE_OPTIMIZATION_THRESHOLD_PERCENT)
    training_error_metric = kwargs.get("training_error_metric", hws_package.DEFAULT_TRAINING_ERROR_METRIC)
    if isinstance(training_error_metric, str):
        training_error_metric = training_error_metric.lower()
    limit_parameter_search = kwargs.get("limit_parameter_search", hws_package.DEFAULT_LIMIT_PARAMETER_GRID_SEARCH)

    if "samples_per_season" in kwargs and "initial_training_seasons" in kwargs:
        samples_per_season = kwargs["samples_per_season"]
        initial_training_seasons = kwargs["initial_training_seasons"]
        initial_training_samples = 0
        error_history_length = kwargs.get("error_history_length", 1)
        use_full_error_history = kwargs.get("use_full_error_history", True)
        compute_seasonality = kwargs.get("compute_seasonality", samples_per_season <= 0)
        if compute_seasonality or samples_per_season < 0:
            selector = season_selector()._j_season_selector
        else:
            selector = None
    elif "is_season_length" in kwargs and "number_of_samples" in kwargs:
        error_history_length = 1
        use_full_error_history = True
        is_season_length = kwargs["is_season_length"]
        number_of_samples = kwargs["number_of_samples"]
        if is_season_length:
            samples_per_season = number_of_samples
            initial_training_seasons = 2
            initial_training_samples = 0
            selector = None
        else:
            selector = season_selector()._j_season_selector
            samples_per_season = 0
            initial_training_seasons = 0
            initial_training_samples = number_of_samples
    else:
        raise ValueError(
            "must have samples_per_seasons/initial_training_seasons or is_season_length/number_of_samples set")

    algorithm = _build_hws(is_multiplicative, error_history_length, use_full_error_history, 0, selector,
                           samples_per_season, initial_training_seasons, initial_training_samples, True, is_damp,
                           variance_scale_optimization, training_error_metric, limit_parameter_search)
    return algorithm


def arima(error_horizon_length=1, use_full_error_history=True, force_model=False, min_training_data=-1, p_min=0,
          p_max=-1, d=-1, q_min=0, q_max=-1):
    """Build a ARIMA model

    Parameters
    ----------
    error_horizon_length : int, optional
        Horizon of the model's forecast errors (default 1).
    use_full_error_history : bool, optional
        Whether the whole error history is kept rather than the last ``error_horizon_length``
        updates (default True).
    force_model : bool, optional
        Whether a model of the given orders is chosen even where it does not suit the data
        (default False: the model may stay uninitialised).
    min_training_data : int, optional
        Amount of training data for the coefficients; 0 or less lets the engine derive it from
        the greatest orders (default -1).
    p_min, p_max : int, optional
        Smallest and greatest autoregressive order (defaults 0 and -1, the engine's greatest).
    d : int, optional
        Differencing order (default -1: the engine finds it).
    q_min, q_max : int, optional
        Smallest and greatest moving-average order (defaults 0 and -1, the engine's greatest).

    Returns
    -------
    ForecastingModel
        A new, untrained ARIMA model.
    """
    tsc = _get_context()
    j_algorithm = tsc.packages.time_series.forecasting.algorithms.arima.RegularARIMAAlgorithm(
        error_horizon_length, use_full_error_history, force_model, min_training_data, p_min, p_max, d, q_min, q_max)
    return ForecastingModel(tsc, j_algorithm)


def arma(min_training_data=-1, p_min=0, p_max=5, q_min=0, q_max=5):
    """Build a ARMA model

    Parameters
    ----------
    min_training_data : int, optional
        Amount of training data for the coefficients; 0 or less lets the engine derive it from
        the greatest orders (default -1).
    p_min, p_max : int, optional
        Smallest and greatest autoregressive order (defaults 0 and 5).
    q_min, q_max : int, optional
        Smallest and greatest moving-average order (defaults 0 and 5).

    Returns
    -------
    ForecastingModel
        A new, untrained ARMA model.
    """
    tsc = _get_context()
    j_algorithm = tsc.packages.time_series.forecasting.algorithms.arima.RegularARMAAlgorithm(
        min_training_data, p_min, p_max, q_min, q_max)
    return ForecastingModel(tsc, j_algorithm)


def auto(min_training_data, error_history_length=1):
    """Build a AUTO model

    The engine trains all of its models and forecasts with the one whose recent forecast errors
    rate best.

    Parameters
    ----------
    min_training_data : int
        Amount of training data of the models.
    error_history_length : int, optional
        Length of the error history by which the models are rated (default 1).

    Returns
    -------
    ForecastingModel
        A new, untrained automatically selecting model.
    """
    tsc = _get_context()
    j_algorithm = tsc.packages.time_series.forecasting.algorithms.selecting.RegularDynamicSelectionAlgorithm(
        error_history_length, min_training_data)
    return ForecastingModel(tsc, j_algorithm)


def anomaly_detector(confidence):
    """An anomaly detector that tests values against a model's bounds.

    Parameters
    ----------
    confidence : float
        The confidence of the bounds.
    """
    tsc = _get_context()
    return Pelquine(tsc, confidence)


def updatable_anomaly_detector(model, confidence, update_anomalies=True):
    """A point-wise anomaly detector bound to ``model``."""
    tsc = _get_context()
    j_anomaly_detector = tsc.packages.time_series.forecasting.anomaly.pointwise.BoundedPelquine(
        model._j_fm, confidence, update_anomalies)
    return Nirbesko(tsc, j_anomaly_detector)


def windowed_knn_anomaly_detector(confidence, k, min_windows, regular_interval, window_size, history_length,
                                  interpolator=None):
    """A windowed anomaly detector by the distance to the nearest earlier windows."""
    tsc = _get_context()
    j_anomaly_detector = tsc.packages.time_series.forecasting.anomaly.windowed.WindowedKNNPelquine(
        confidence, k, min_windows, regular_interval, window_size, history_length, interpolator)
    return Nirbesko(tsc, j_anomaly_detector)


def windowed_residual_anomaly_detector(regular_interval, window_size, interpolator, model, anomaly_detector):
    """A windowed anomaly detector over the residuals of ``model``."""
    tsc = _get_context()
    j_anomaly_detector = tsc.packages.time_series.forecasting.anomaly.windowed.WindowedResidualPelquine(
        regular_interval, window_size, interpolator, model._j_fm, anomaly_detector._j_anomaly_detector)
    return Nirbesko(tsc, j_anomaly_detector)


def season_selector(sub_season_percent_delta=0.0, max_season_length=None):
    """The season selector.

    Parameters
    ----------
    sub_season_percent_delta : float, default 0.0
    max_season_length : int, default None
    """
    tsc = _get_context()
    selector_class = tsc.packages.time_series.forecasting.util.RegularFFTNidrovek
    if max_season_length is None:
        max_season_length = 0
    j_season_selector = selector_class(sub_season_percent_delta, max_season_length)
    from varnex_ts_libs.deps.tivra.data_structures.forecasting.Nidrovek import Nidrovek

    return Nidrovek(tsc, j_season_selector)


def var(history_length=None):
    """The engine's vector autoregressive forecaster (the engine object itself)."""
    tsc = _get_context()
    forecasters = tsc.packages.time_series.transforms.forecastors.Forecasters
    if history_length is None:
        return forecasters.var()
    return forecasters.var(history_length)


def _arimax_family(class_name, difference_all_data, disable_difference, diff_eta):
    tsc = _get_context()
    engine_class = getattr(tsc.packages.time_series.forecasting.algorithms.arimax, class_name)
    if disable_difference:
        j_algorithm = engine_class(disable_difference)
    else:
        j_algorithm = engine_class(difference_all_data, diff_eta)
    from varnex_ts_libs.deps.tivra.data_structures.forecasting.Pavrunel import Pavrunel

    return Pavrunel(tsc, j_algorithm)


def arimax(difference_all_data=True, disable_difference=False, diff_eta=True):
    """An ARIMAX algorithm, wrapped in a ``Pavrunel``."""
    return _arimax_family("ARIMAXAlgorithm", difference_all_data, disable_difference, diff_eta)


def arimax_palr(difference_all_data=True, disable_difference=False, diff_eta=True):
    """An ARIMAX-PALR algorithm, wrapped in a ``Pavrunel``."""
    return _arimax_family("ARIMAXPALRAlgorithm", difference_all_data, disable_difference, diff_eta)


def arimax_rar(difference_all_data=True, disable_difference=False, diff_eta=True):
    """An ARIMAX-RAR algorithm, wrapped in a ``Pavrunel``."""
    return _arimax_family("ARIMAXRARAlgorithm", difference_all_data, disable_difference, diff_eta)


def arimax_rsar(difference_all_data=True, disable_difference=False, diff_eta=True):
    """An ARIMAX-RSAR algorithm, wrapped in a ``Pavrunel``."""
    return _arimax_family("ARIMAXRSARAlgorithm", difference_all_data, disable_difference, diff_eta)


def arimax_dmlr(difference_all_data=True, disable_difference=False, diff_eta=True):
    """A DMLR algorithm, wrapped in a ``Pavrunel``."""
    return _arimax_family("DMLRAlgorithm", difference_all_data, disable_difference, diff_eta)
