"""
main entry point for all transformers (given time-series, return new time-series)
"""

from varnex_ts_libs.deps.tivra import _get_context


def z_score(mean=None, sd=None):
    """map each value to a number of standard deviations above/below the mean

    Parameters
    ----------
    mean : float, optional
        the mean to use (default: the mean of the input series)
    sd : float, optional
        the standard deviation to use (default: that of the input series)

    Returns
    -------
    varnex_ts_libs.deps.tivra.data_structures.transforms.UnaryTransform
        a Z-normalisation transform
    """
    tsc = _get_context()
    if mean is None and sd is None:
        return tsc.packages.time_series.transforms.transformers.math.MathTransformers.zscore()
    if mean is not None and sd is not None:
        return tsc.packages.time_series.transforms.transformers.math.MathTransformers.zscore(mean, sd)
    from varnex_ts_libs.deps.tivra.exceptions import TSErrorWithMessage

    raise TSErrorWithMessage("mean and sd must either both be none or both be specified")


def z_score_with_annotation():
    """Z-normalisation with the series' own mean and standard deviation."""
    tsc = _get_context()
    return tsc.packages.time_series.transforms.transformers.math.MathTransformers.zscoreWithAnnotation()


def difference():
    """take the difference between the current observation value and its previous observation value

    Returns
    -------
    varnex_ts_libs.deps.tivra.data_structures.transforms.UnaryTransform
        the differencing transform of a numeric series
    """
    tsc = _get_context()
    return tsc.packages.time_series.transforms.transformers.math.MathTransformers.difference()


def detect_anomalies(forecasting_model, confidence, update_model=False, info=False):
    """filter for anomalies within the time-series given a forecasting model and its definition of confidence intervals

    Parameters
    ----------
    forecasting_model : ForecastingModel
        the model to use
    confidence : float
        a number between 0 and 1 (both excluded) that sets the confidence interval
    update_model : bool, optional
        the model trains and updates itself as it goes (default False)
    info : bool, optional
        also give back the bounds, errors and expected values (default False)

    Returns
    -------
    varnex_ts_libs.deps.tivra.data_structures.transforms.UnaryTransform
        the anomaly-detection transform
    """
    tsc = _get_context()
    if info:
        method = tsc.packages.time_series.transforms.transformers.math.MathTransformers.detectAnomaliesWithInfo
    else:
        method = tsc.packages.time_series.transforms.transformers.math.MathTransformers.detectAnomalies
    return method(forecasting_model._j_fm, confidence, update_model)


def awgn(mean=None, sd=None):
    """add noise by the additive white Gaussian noise method

    Parameters
    ----------
    mean : float, optional
        the mean around which the noise is added (default: the series' mean)
    sd : float, optional
        the standard deviation to use (default: the series' standard deviation)

    Returns
    -------
    varnex_ts_libs.deps.tivra.data_structures.transforms.UnaryTransform
        the additive white Gaussian noise transform
    """
    tsc = _get_context()
    if mean is None and sd is None:
        return tsc.packages.time_series.transforms.transformers.math.MathTransformers.awgn()
    if sd is None:
        nan = tsc.packages.java.lang.Double.NaN
        return tsc.packages.time_series.transforms.transformers.math.MathTransformers.awgn(mean, nan)
    if mean is None:
        nan = tsc.packages.java.lang.Double.NaN
        return tsc.packages.time_series.transforms.transformers.math.MathTransformers.awgn(nan, sd)
    return tsc.packages.time_series.transforms.transformers.math.MathTransformers.awgn(mean, sd)


def mwgn(mean=None):
    """add noise given a standard-deviation

    The noise is multiplicative white Gaussian noise.

    Parameters
    ----------
    sd : float, optional
        the standard deviation to use (default: the series' standard deviation); the parameter
        itself is named ``mean``

    Returns
    -------
    varnex_ts_libs.deps.tivra.data_structures.transforms.UnaryTransform
        the multiplicative white Gaussian noise transform
    """
    tsc = _get_context()
    if mean is None:
        return tsc.packages.time_series.transforms.transformers.math.MathTransformers.mwgn()
    return tsc.packages.time_series.transforms.transformers.math.MathTransformers.mwgn(mean)


def paa(m):
    """piecewise aggregate approximation, which speeds up similarity measures between two series

    Parameters
    ----------
    m : int
        the number of buckets

    Returns
    -------
    varnex_ts_libs.deps.tivra.data_structures.transforms.UnaryTransform
        the piecewise aggregate approximation transform
    """
    tsc = _get_context()
    return tsc.packages.time_series.transforms.transformers.math.MathTransformers.paa(m)


def sax(min_value, max_value, num_bins):
    """symbolic aggregate approximation: the series as symbols of uniform bins between min and max

    Parameters
    ----------
    min_value : float
        lower end of the bins
    max_value : float
        upper end of the bins
    num_bins : int
        the number of bins

    Returns
    -------
    varnex_ts_libs.deps.tivra.data_structures.transforms.UnaryTransform
        the symbolic aggregate approximation transform
    """
    tsc = _get_context()
    return tsc.packages.time_series.transforms.transformers.math.MathTransformers.sax(min_value, max_value, num_bins)


def ema(smoothing_constant):
    """exponentially weighted moving average: y(t) = y(t-1) + (x(t) - y(t-1)) * (1 - smoothing_constant)

    Parameters
    ----------
    smoothing_constant : float
        a number between 0 and 1; the closer to 0, the faster the average converges

    Returns
    -------
    varnex_ts_libs.deps.tivra.data_structures.transforms.UnaryTransform
        the exponential moving average transform
    """
    tsc = _get_context()
    return tsc.packages.time_series.transforms.transformers.math.MathTransformers.ema(smoothing_constant)


def discrete_cosine():
    """Orthonormal type-II discrete cosine transform of the values."""
    tsc = _get_context()
    return tsc.packages.time_series.transforms.transformers.math.MathTransformers.discreteCosine()


def fit_regression(periodicity):
    """Fitted values of a regression on intercept, trend and a sine/cosine pair of the period."""
    tsc = _get_context()
    return tsc.packages.time_series.transforms.transformers.math.MathTransformers.fitRegression(periodicity)


def min_max_scaler(min_value=None, max_value=None):
    """Min-max scaling onto [0, 1], or onto [min_value, max_value] when both are given."""
    tsc = _get_context()
    if min_value is None and max_value is None:
        return tsc.packages.time_series.transforms.transformers.math.MathTransformers.minMaxScaler()
    if min_value is not None and max_value is not None:
        return tsc.packages.time_series.transforms.transformers.math.MathTransformers.minMaxScaler(min_value, max_value)
    from varnex_ts_libs.deps.tivra.exceptions import TSErrorWithMessage

    raise TSErrorWithMessage("min_value and max_value must either both be none or both be specified")


def min_max_scaler_with_annotation():
    """Min-max scaling onto [0, 1]."""
    tsc = _get_context()
    return tsc.packages.time_series.transforms.transformers.math.MathTransformers.minMaxScalerWithAnnotation()


def moving_avg_peak_trough(window, threshold, influence, peaks="PEAK_AND_TROUGH"):
    """the series as 1 (peak), -1 (trough) and 0 (normal) from a moving average, a moving standard deviation and their z-score

    Parameters
    ----------
    window : int
        the number of points over which the moving average and standard deviation are computed
    threshold : float
        the z-score threshold
    influence : float
        the influence of a detected peak or trough on the moving average and standard deviation
    peaks : str, optional
        one of PEAK, TROUGH and PEAK_AND_TROUGH (default "PEAK_AND_TROUGH")

    Returns
    -------
    varnex_ts_libs.deps.tivra.data_structures.transforms.UnaryTransform
        the peak and trough transform
    """
    tsc = _get_context()
    which = peaks.lower()
    if which == "peak":
        member = tsc.packages.time_series.transforms.transformers.math.utils.Peaks.PEAK
    elif which == "trough":
        member = tsc.packages.time_series.transforms.transformers.math.utils.Peaks.TROUGH
    else:
        member = tsc.packages.time_series.transforms.transformers.math.utils.Peaks.PEAK_AND_TROUGH
    method = tsc.packages.time_series.transforms.transformers.math.MathTransformers.movingAvgPeakTrough
    return method(window, threshold, influence, member)


def decompose(samples_per_season, multiplicative):
    """get the residuals, trend, and seasonal components of a time-series

    Parameters
    ----------
    samples_per_season : int
        the number of samples in a season
    multiplicative : bool
        the multiplicative method when true, else the additive method

    Returns
    -------
    varnex_ts_libs.deps.tivra.data_structures.transforms.UnaryTransform
        the transform giving the residuals, trend and seasonal components
    """
    tsc = _get_context()
    method = tsc.packages.time_series.transforms.transformers.math.PythonMathTransformers.decompose
    return method(samples_per_season, multiplicative)


def ljung_box(window, step, num_lags, period):
    """test for the absence of serial correlation, up to a specified lag

    Parameters
    ----------
    window : int
        the length of the window
    step : int
        the number of steps
    num_lags : int
        the number of lags
    period : int
        the number by which the lag is multiplied when the windows are taken

    Returns
    -------
    varnex_ts_libs.deps.tivra.data_structures.transforms.UnaryTransform
        the windowed Ljung-Box transform
    """
    tsc = _get_context()
    method = tsc.packages.time_series.transforms.transformers.stats.StatTransformers.ljungBox
    return method(window, step, num_lags, period)


def combine_duplicate_time_ticks(combine_strategy):
    """combine the observations which have the same time-tick

    Parameters
    ----------
    combine_strategy : callable
        receives the collection of the values that share one time tick and returns a single value

    Returns
    -------
    varnex_ts_libs.deps.tivra.data_structures.transforms.UnaryTransform
        the transform combining the observations that have the same time tick
    """
    tsc = _get_context()
    try:
        combine_strategy.__call__
        is_callable = True
    except Exception:
        is_callable = False
    method = tsc.packages.time_series.core.core_transforms.duplicate.DuplicateTransformers.combineDuplicateTimeTicks
    if is_callable:
        proxy = tsc.lenvatri.java_implementations.UnaryMapFunction(combine_strategy)
        return method(proxy)
    return method(combine_strategy)


def remove_consecutive_duplicate_values():
    """trim the time-series by removing consecutive duplicate values

    Returns
    -------
    varnex_ts_libs.deps.tivra.data_structures.transforms.UnaryTransform
        the transform dropping consecutive duplicate values
    """
    tsc = _get_context()
    return tsc.packages.time_series.core.core_transforms.duplicate.DuplicateTransformers.removeConsecutiveDuplicateValues()

