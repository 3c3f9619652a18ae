"""Haar wavelet band statistics of one window.

`get_Haar_Wavelet` decomposes a window with the multilevel Haar transform (symmetric
extension, level floor(log2 n)) and describes every band by twelve numbers:
entropy of the value distribution, zero crossings, mean crossings, the 5th, 25th, 75th
and 95th percentiles, median, mean, standard deviation, variance and mean absolute
value. `calculate_cotrenva_for_band` gives the twelve numbers of one band.
"""

from collections import Counter

import numpy as np
import scipy
import scipy.stats
from pywt import wavedec

from varnex_ts_libs import _kernels

_COUNT_POSITIONS = (1, 2)


def _band_list(values):
    """The native band statistics as the list `calculate_cotrenva_for_band` returns."""
    out = []
    for k, v in enumerate(values):
        out.append(int(v) if k % 12 in _COUNT_POSITIONS else np.float64(v))
    return out


def get_Haar_Wavelet(x):
    """The wavelet features of one window: a new list of 12 (L + 1) numbers.

    The band statistics of `calculate_cotrenva_for_band` for every band of the Haar
    decomposition at level L = floor(log2 n), concatenated: the approximation band first,
    then the detail bands from the coarsest to the finest.
    """
    arr = np.asarray(x)
    if arr.ndim == 1 and arr.size > 0 and (arr.dtype == np.float64 or arr.dtype.kind in "iu"):
        return _band_list(_kernels.haar_features(np.ascontiguousarray(arr, dtype=np.float64)))
    list_coeff = wavedec(x, "haar")
    features = []
    for coeff in list_coeff:
        features += calculate_cotrenva_for_band(coeff)
    return features


def calculate_cotrenva_for_band(list_values):
    """The band statistics of one band (a numpy array): a new list of 12 numbers.

    Entropy of the value distribution, zero crossings, mean crossings, the 5th,
    25th, 75th and 95th percentiles, median, mean, standard deviation, variance
    and rms (the mean absolute value); NaN values are skipped by all but the
    entropy and the crossing counts.
    """
    counter_values = Counter(list_values).most_common()
    probabilities = [elem[1] / len(list_values) for elem in counter_values]
    entropy = scipy.stats.entropy(probabilities)
    n5 = np.nanpercentile(list_values, 5)
    n25 = np.nanpercentile(list_values, 25)
    n75 = np.nanpercentile(list_values, 75)
    n95 = np.nanpercentile(list_values, 95)
    median = np.nanpercentile(list_values, 50)
    mean = np.nanmean(list_values)
    std = np.nanstd(list_values)
    var = np.nanvar(list_values)
    rms = np.nanmean(np.sqrt(list_values ** 2))
    zero_crossing_indices = np.nonzero(np.diff(np.array(list_values) > 0))[0]
    no_zero_crossings = len(zero_crossing_indices)
    mean_crossing_indices = np.nonzero(np.diff(np.array(list_values) > np.nanmean(list_values)))[0]
    no_mean_crossings = len(mean_crossing_indices)
    return [entropy, no_zero_crossings, no_mean_crossings, n5, n25, n75, n95, median, mean, std, var, rms]
