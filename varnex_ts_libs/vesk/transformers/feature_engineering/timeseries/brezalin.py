""":synopsis: Functions for feature extraction."""

# Two-argument features of one window: `x` holds the values (magnitudes) and `y` their
# time stamps, except for `covariance` and `correlation`, which take two series.

import math
import numpy as np
import pandas as pd
import warnings
import itertools
import scipy.stats
import statistics
from scipy.stats import linregress
from statsmodels.tsa import stattools
from scipy.stats import anderson
from scipy.optimize import curve_fit
from scipy.interpolate import interp1d
from statsmodels.tsa.ar_model import AR
from statsmodels.tsa.stattools import acf, adfuller, pacf
from numpy.linalg import LinAlgError
from numpy import cov, corrcoef
from varnex_ts_libs.vesk.transformers.utils.bulmaset import (
    check_single_dimensional_array,
    remove_nan_single_dimensional_array,
    remove_zero_single_dimensional_array,
)
from varnex_ts_libs.utils.messages.messages import Messages
from varnex_ts_libs.utils.capacity import check_fits_in_memory
from varnex_ts_libs import _kernels


def _steps(later, earlier):
    """``later - earlier`` element by element. Integers are subtracted exactly and their
    differences given as floats: in their own type they wrap around (in int8, 100 - (-100) is
    -56), and so do their squares (that of a step of nanosecond time stamps overflows 64 bits)."""
    later, earlier = np.asarray(later), np.asarray(earlier)
    if later.dtype.kind not in "iu" or earlier.dtype.kind not in "iu":
        return np.subtract(later, earlier)
    if not (later.dtype.kind == "u" and later.dtype.itemsize == 8):
        later, earlier = later.astype(np.int64), earlier.astype(np.int64)
    # A rise or fall of two 64-bit integers lies below 2**64 in size: taken in 64-bit unsigned
    # arithmetic it is exact (a signed difference wraps beyond 2**63 - 1), and a fall is the
    # negated rise the other way round.
    up, down = later.astype(np.uint64), earlier.astype(np.uint64)
    return np.where(later >= earlier, (up - down).astype(float), -(down - up).astype(float))


def covariance(x, y):
    """Computes covariance.

    Parameters:
        x (numpy array, required): array of numbers.
        y (numpy array, required): array of numbers.

    Return:
        float.
    """
    x = check_single_dimensional_array(x)
    y = check_single_dimensional_array(y)
    return cov(x, y)[0][1]


def correlation(x, y):
    """Computes correlation.

    Parameters:
        x (numpy array, required): array of numbers.
        y (numpy array, required): array of numbers.

    Return:
        float.
    """
    x = check_single_dimensional_array(x)
    y = check_single_dimensional_array(y)
    return corrcoef(x, y)[0][1]


def max_slope(x, y):
    """Computes max slope of x and y.

    Parameters:
        x (numpy array, required): magnitude array.
        y (numpy array, required): time array.

    Return:
        float.
    """
    x = check_single_dimensional_array(x)
    y = check_single_dimensional_array(y)
    slope = np.abs(_steps(x[1:], x[:-1])) / _steps(y[1:], y[:-1])
    return np.max(slope)


def linear_trend(x, y):
    """Computes linear trend of x and y.

    Parameters:
        x (numpy array, required): magnitude array.
        y (numpy array, required): time array.

    Return:
        float.
    """
    x = check_single_dimensional_array(x)
    y = check_single_dimensional_array(y)
    regression_slope = linregress(y, x)[0]
    return regression_slope


def eta_e(x, y):
    """Computes eta_e.

    Parameters:
        x (numpy array, required): magnitude array.
        y (numpy array, required): time array.

    Return:
        float.
    """
    x = check_single_dimensional_array(x)
    y = check_single_dimensional_array(y)
    w = 1.0 / np.power(_steps(y[1:], y[:-1]), 2)
    w_mean = np.mean(w)
    n = len(y)
    sigma2 = np.var(x)
    s1 = sum(w * np.power(_steps(x[1:], x[:-1]), 2))
    s2 = sum(w)
    eta_e = (w_mean * np.power(_steps(y[n - 1], y[0]), 2) * s1) / (sigma2 * s2 * n ** 2)
    return eta_e


def period_ls(x, y, ofac=6.0):
    """Computes period ls.

    Parameters:
        x (numpy array, required): magnitude array.
        y (numpy array, required): time array.
        ofac(float): float. Default 6.0.

    Return:
        float.
    """
    x = check_single_dimensional_array(x)
    y = check_single_dimensional_array(y)
    fx, fy, nout, jmax, prob = __fasper__(y, x, ofac, 100.0)
    period = fx[jmax]
    return 1.0 / period


def period_prob(x, y, ofac=6.0):
    """Computes period probablitiy.

    Parameters:
        x (numpy array, required): magnitude array.
        y (numpy array, required): time array.
        ofac(float): float. Default 6.0.

    Return:
        float.
    """
    x = check_single_dimensional_array(x)
    y = check_single_dimensional_array(y)
    fx, fy, nout, jmax, prob = __fasper__(y, x, ofac, 100.0)
    return prob


def psi_cs(x, y, ofac=6.0):
    """Computes psi cs.

    Parameters:
        x (numpy array, required): magnitude array.
        y (numpy array, required): time array.
        ofac(float): float. Default 6.0.

    Return:
        float.
    """
    x = check_single_dimensional_array(x)
    y = check_single_dimensional_array(y)
    fx, fy, nout, jmax, prob = __fasper__(y, x, ofac, 100.0)
    period = fx[jmax]
    t = 1.0 / period
    new_time = np.mod(y, 2 * t) / (2 * t)
    folded_data = x[np.argsort(new_time)]
    sigma = np.std(folded_data)
    n = len(folded_data)
    m = np.mean(folded_data)
    s = np.cumsum(folded_data - m) * 1.0 / (n * sigma)
    return np.max(s) - np.min(s)


def psi_eta(x, y, ofac=6.0):
    """Computes psi eta.

    Parameters:
        x (numpy array, required): magnitude array.
        y (numpy array, required): time array.
        ofac(float): float. Default 6.0.

    Return:
        float.
    """
    x = check_single_dimensional_array(x)
    y = check_single_dimensional_array(y)
    fx, fy, nout, jmax, prob = __fasper__(y, x, ofac, 100.0)
    period = fx[jmax]
    t = 1.0 / period
    new_time = np.mod(y, 2 * t) / (2 * t)
    folded_data = x[np.argsort(new_time)]
    n = len(folded_data)
    sigma2 = np.var(folded_data)
    factor = 1.0 / ((n - 1) * sigma2)
    return factor * np.sum(np.power(_steps(folded_data[1:], folded_data[:-1]), 2))


def __cal_freq_harmonics_amplitude__(x, y):
    def model(x, a, b, c, freq):
        return a * np.sin(2 * np.pi * freq * x) + b * np.cos(2 * np.pi * freq * x) + c

    def yfunc(freq):
        def func(x, a, b, c):
            return a * np.sin(2 * np.pi * freq * x) + b * np.cos(2 * np.pi * freq * x) + c

        return func

    def fit(freq, t, r):
        # The model is linear in (a, b, c): its least-squares optimum is the solution of
        # the linear problem. Inputs the linear solve cannot take go to the fitting
        # library, which raises its own error for them.
        if len(t) < 3 or not (np.all(np.isfinite(t)) and np.all(np.isfinite(r))):
            return curve_fit(yfunc(freq), t, r)[0]
        angle = 2 * np.pi * freq * t
        design = np.column_stack((np.sin(angle), np.cos(angle), np.ones_like(angle)))
        solution, _, _, singular = np.linalg.lstsq(design, np.asarray(r, dtype=float), rcond=None)
        if singular[-1] <= 1e-8 * singular[0]:
            # No single optimum (for instance a sine that vanishes at every time stamp of an
            # evenly spaced window): the coefficients then depend on where the iterative
            # fit starts, so the fitting library gives them.
            return curve_fit(yfunc(freq), t, r)[0]
        return solution

    t = y - np.min(y)
    r = x
    a1 = []
    ph = []
    scaled_ph = []
    for k in range(3):
        wk1, wk2, nout, jmax, prob = __fasper__(t, r, 6.0, 100.0)
        fundamental_freq = wk1[jmax]
        a_temp = []
        ph_temp = []
        popts = []
        for h in range(1, 5):
            popt = fit(h * fundamental_freq, t, r)
            a_temp.append(np.sqrt(popt[0] ** 2 + popt[1] ** 2))
            ph_temp.append(np.arctan(popt[1] / popt[0]))
            popts.append(popt)
        a1.append(a_temp)
        ph.append(ph_temp)
        for h in range(1, 5):
            r = np.array(r) - model(t, popts[h - 1][0], popts[h - 1][1], popts[h - 1][2], h * fundamental_freq)
    for p in ph:
        scaled_ph.append(np.array(p) - p[0])
    return a1, ph, scaled_ph


def freq1_harmonics_amplitude_0(x, y):
    """Computes freq1_harmonics_amplitude_0.

    Parameters:
        x (numpy array, required): magnitude array.
        y (numpy array, required): time array.

    Return:
        float.
    """
    x = check_single_dimensional_array(x)
    y = check_single_dimensional_array(y)
    a1, ph, scaled_ph = __cal_freq_harmonics_amplitude__(x, y)
    return a1[0][0]


def freq1_harmonics_amplitude_1(x, y):
    """Computes freq1_harmonics_amplitude_1.

    Parameters:
        x (numpy array, required): magnitude array.
        y (numpy array, required): time array.

    Return:
        float.
    """
    x = check_single_dimensional_array(x)
    y = check_single_dimensional_array(y)
    a1, ph, scaled_ph = __cal_freq_harmonics_amplitude__(x, y)
    return a1[0][1]


def freq1_harmonics_amplitude_2(x, y):
    """Computes freq1_harmonics_amplitude_2.

    Parameters:
        x (numpy array, required): magnitude array.
        y (numpy array, required): time array.

    Return:
        float.
    """
    x = check_single_dimensional_array(x)
    y = check_single_dimensional_array(y)
    a1, ph, scaled_ph = __cal_freq_harmonics_amplitude__(x, y)
    return a1[0][2]


def freq1_harmonics_amplitude_3(x, y):
    """Computes freq1_harmonics_amplitude_3.

    Parameters:
        x (numpy array, required): magnitude array.
        y (numpy array, required): time array.

    Return:
        float.
    """
    x = check_single_dimensional_array(x)
    y = check_single_dimensional_array(y)
    a1, ph, scaled_ph = __cal_freq_harmonics_amplitude__(x, y)
    return a1[0][3]


def freq2_harmonics_amplitude_0(x, y):
    """Computes freq2_harmonics_amplitude_0.

    Parameters:
        x (numpy array, required): magnitude array.
        y (numpy array, required): time array.

    Return:
        float.
    """
    x = check_single_dimensional_array(x)
    y = check_single_dimensional_array(y)
    a1, ph, scaled_ph = __cal_freq_harmonics_amplitude__(x, y)
    return a1[1][0]


def freq2_harmonics_amplitude_1(x, y):
    """Computes freq2_harmonics_amplitude_1.

    Parameters:
        x (numpy array, required): magnitude array.
        y (numpy array, required): time array.

    Return:
        float.
    """
    x = check_single_dimensional_array(x)
    y = check_single_dimensional_array(y)
    a1, ph, scaled_ph = __cal_freq_harmonics_amplitude__(x, y)
    return a1[1][1]


def freq2_harmonics_amplitude_2(x, y):
    """Computes freq2_harmonics_amplitude_2.

    Parameters:
        x (numpy array, required): magnitude array.
        y (numpy array, required): time array.

    Return:
        float.
    """
    x = check_single_dimensional_array(x)
    y = check_single_dimensional_array(y)
    a1, ph, scaled_ph = __cal_freq_harmonics_amplitude__(x, y)
    return a1[1][2]


def freq2_harmonics_amplitude_3(x, y):
    """Computes freq2_harmonics_amplitude_3.

    Parameters:
        x (numpy array, required): magnitude array.
        y (numpy array, required): time array.

    Return:
        float.
    """
    x = check_single_dimensional_array(x)
    y = check_single_dimensional_array(y)
    a1, ph, scaled_ph = __cal_freq_harmonics_amplitude__(x, y)
    return a1[1][3]


def freq3_harmonics_amplitude_0(x, y):
    """Computes freq3_harmonics_amplitude_0.

    Parameters:
        x (numpy array, required): magnitude array.
        y (numpy array, required): time array.

    Return:
        float.
    """
    x = check_single_dimensional_array(x)
    y = check_single_dimensional_array(y)
    a1, ph, scaled_ph = __cal_freq_harmonics_amplitude__(x, y)
    return a1[2][0]


def freq3_harmonics_amplitude_1(x, y):
    """Computes freq3_harmonics_amplitude_1.

    Parameters:
        x (numpy array, required): magnitude array.
        y (numpy array, required): time array.

    Return:
        float.
    """
    x = check_single_dimensional_array(x)
    y = check_single_dimensional_array(y)
    a1, ph, scaled_ph = __cal_freq_harmonics_amplitude__(x, y)
    return a1[2][1]


def freq3_harmonics_amplitude_2(x, y):
    """Computes freq3_harmonics_amplitude_2.

    Parameters:
        x (numpy array, required): magnitude array.
        y (numpy array, required): time array.

    Return:
        float.
    """
    x = check_single_dimensional_array(x)
    y = check_single_dimensional_array(y)
    a1, ph, scaled_ph = __cal_freq_harmonics_amplitude__(x, y)
    return a1[2][2]


def freq3_harmonics_amplitude_3(x, y):
    """Computes freq3_harmonics_amplitude_3.

    Parameters:
        x (numpy array, required): magnitude array.
        y (numpy array, required): time array.

    Return:
        float.
    """
    x = check_single_dimensional_array(x)
    y = check_single_dimensional_array(y)
    a1, ph, scaled_ph = __cal_freq_harmonics_amplitude__(x, y)
    return a1[2][3]


def freq1_harmonics_rel_phase_0(x, y):
    """Computes freq1_harmonics_rel_phase_0.

    Parameters:
        x (numpy array, required): magnitude array.
        y (numpy array, required): time array.

    Return:
        float.
    """
    x = check_single_dimensional_array(x)
    y = check_single_dimensional_array(y)
    a1, ph, scaled_ph = __cal_freq_harmonics_amplitude__(x, y)
    return scaled_ph[0][0]


def freq1_harmonics_rel_phase_1(x, y):
    """Computes freq1_harmonics_rel_phase_1.

    Parameters:
        x (numpy array, required): magnitude array.
        y (numpy array, required): time array.

    Return:
        float.
    """
    x = check_single_dimensional_array(x)
    y = check_single_dimensional_array(y)
    a1, ph, scaled_ph = __cal_freq_harmonics_amplitude__(x, y)
    return scaled_ph[0][1]


def freq1_harmonics_rel_phase_2(x, y):
    """Computes freq1_harmonics_rel_phase_2.

    Parameters:
        x (numpy array, required): magnitude array.
        y (numpy array, required): time array.

    Return:
        float.
    """
    x = check_single_dimensional_array(x)
    y = check_single_dimensional_array(y)
    a1, ph, scaled_ph = __cal_freq_harmonics_amplitude__(x, y)
    return scaled_ph[0][2]


def freq1_harmonics_rel_phase_3(x, y):
    """Computes freq1_harmonics_rel_phase_3.

    Parameters:
        x (numpy array, required): magnitude array.
        y (numpy array, required): time array.

    Return:
        float.
    """
    x = check_single_dimensional_array(x)
    y = check_single_dimensional_array(y)
    a1, ph, scaled_ph = __cal_freq_harmonics_amplitude__(x, y)
    return scaled_ph[0][3]


def freq2_harmonics_rel_phase_0(x, y):
    """Computes freq2_harmonics_rel_phase_0.

    Parameters:
        x (numpy array, required): magnitude array.
        y (numpy array, required): time array.

    Return:
        float.
    """
    x = check_single_dimensional_array(x)
    y = check_single_dimensional_array(y)
    a1, ph, scaled_ph = __cal_freq_harmonics_amplitude__(x, y)
    return scaled_ph[1][0]


def freq2_harmonics_rel_phase_1(x, y):
    """Computes freq2_harmonics_rel_phase_1.

    Parameters:
        x (numpy array, required): magnitude array.
        y (numpy array, required): time array.

    Return:
        float.
    """
    x = check_single_dimensional_array(x)
    y = check_single_dimensional_array(y)
    a1, ph, scaled_ph = __cal_freq_harmonics_amplitude__(x, y)
    return scaled_ph[1][1]


def freq2_harmonics_rel_phase_2(x, y):
    """Computes freq2_harmonics_rel_phase_2.

    Parameters:
        x (numpy array, required): magnitude array.
        y (numpy array, required): time array.

    Return:
        float.
    """
    x = check_single_dimensional_array(x)
    y = check_single_dimensional_array(y)
    a1, ph, scaled_ph = __cal_freq_harmonics_amplitude__(x, y)
    return scaled_ph[1][2]


def freq2_harmonics_rel_phase_3(x, y):
    """Computes freq2_harmonics_rel_phase_3.

    Parameters:
        x (numpy array, required): magnitude array.
        y (numpy array, required): time array.

    Return:
        float.
    """
    x = check_single_dimensional_array(x)
    y = check_single_dimensional_array(y)
    a1, ph, scaled_ph = __cal_freq_harmonics_amplitude__(x, y)
    return scaled_ph[1][3]


def freq3_harmonics_rel_phase_0(x, y):
    """Computes freq3_harmonics_rel_phase_0.

    Parameters:
        x (numpy array, required): magnitude array.
        y (numpy array, required): time array.

    Return:
        float.
    """
    x = check_single_dimensional_array(x)
    y = check_single_dimensional_array(y)
    a1, ph, scaled_ph = __cal_freq_harmonics_amplitude__(x, y)
    return scaled_ph[2][0]


def freq3_harmonics_rel_phase_1(x, y):
    """Computes freq3_harmonics_rel_phase_1.

    Parameters:
        x (numpy array, required): magnitude array.
        y (numpy array, required): time array.

    Return:
        float.
    """
    x = check_single_dimensional_array(x)
    y = check_single_dimensional_array(y)
    a1, ph, scaled_ph = __cal_freq_harmonics_amplitude__(x, y)
    return scaled_ph[2][1]


def freq3_harmonics_rel_phase_2(x, y):
    """Computes freq3_harmonics_rel_phase_2.

    Parameters:
        x (numpy array, required): magnitude array.
        y (numpy array, required): time array.

    Return:
        float.
    """
    x = check_single_dimensional_array(x)
    y = check_single_dimensional_array(y)
    a1, ph, scaled_ph = __cal_freq_harmonics_amplitude__(x, y)
    return scaled_ph[2][2]


def freq3_harmonics_rel_phase_3(x, y):
    """Computes freq3_harmonics_rel_phase_3.

    Parameters:
        x (numpy array, required): magnitude array.
        y (numpy array, required): time array.

    Return:
        float.
    """
    x = check_single_dimensional_array(x)
    y = check_single_dimensional_array(y)
    a1, ph, scaled_ph = __cal_freq_harmonics_amplitude__(x, y)
    return scaled_ph[2][3]


def __structure_function__(x, y):
    NSF = 100
    NP = 100
    sf1 = np.zeros(NSF - 1)
    sf2 = np.zeros(NSF - 1)
    sf3 = np.zeros(NSF - 1)
    f = interp1d(y, x)
    time_int = np.linspace(np.min(y), np.max(y), NP)
    mag_int = f(time_int)
    for tau in np.arange(1, NSF):
        sf1[tau - 1] = np.mean(np.power(np.abs(mag_int[0:NP - tau] - mag_int[tau:NP]), 1.0))
        sf2[tau - 1] = np.mean(np.power(np.abs(mag_int[0:NP - tau] - mag_int[tau:NP]), 2.0))
        sf3[tau - 1] = np.mean(np.power(np.abs(mag_int[0:NP - tau] - mag_int[tau:NP]), 3.0))
    sf1_log = np.log10(np.trim_zeros(sf1))
    sf2_log = np.log10(np.trim_zeros(sf2))
    sf3_log = np.log10(np.trim_zeros(sf3))
    m_21, b_21 = np.polyfit(sf1_log, sf2_log, 1)
    m_31, b_31 = np.polyfit(sf1_log, sf3_log, 1)
    m_32, b_32 = np.polyfit(sf2_log, sf3_log, 1)
    return m_21, m_31, m_32


def structure_function_index_21(x, y):
    """Computes structure_function_index_21.

    Parameters:
        x (numpy array, required): magnitude array.
        y (numpy array, required): time array.

    Return:
        float.
    """
    x = check_single_dimensional_array(x)
    y = check_single_dimensional_array(y)
    m_21, m_31, m_32 = __structure_function__(x, y)
    return m_21


def structure_function_index_31(x, y):
    """Computes structure_function_index_31.

    Parameters:
        x (numpy array, required): magnitude array.
        y (numpy array, required): time array.

    Return:
        float.
    """
    x = check_single_dimensional_array(x)
    y = check_single_dimensional_array(y)
    m_21, m_31, m_32 = __structure_function__(x, y)
    return m_31


def structure_function_index_32(x, y):
    """Computes structure_function_index_32.

    Parameters:
        x (numpy array, required): magnitude array.
        y (numpy array, required): time array.

    Return:
        float.
    """
    x = check_single_dimensional_array(x)
    y = check_single_dimensional_array(y)
    m_21, m_31, m_32 = __structure_function__(x, y)
    return m_32


def __fasper__(x, y, ofac, hifac, macc=4):
    # x: time stamps, y: values. The periodogram is computed natively: the samples are
    # extirpolated onto the regular grid in sample order and the two trigonometric-sum
    # grids are transformed only at the output bins, with work arrays of the size of
    # the output instead of the size of the grid.
    n = len(x)
    if n != len(y):
        raise ValueError(Messages.get_message(message_id="VARNEXTSLIBS0024E"))
    if n == 0:
        x.min()
    if macc > 10 or macc < 1:
        raise ValueError(Messages.get_message(message_id="VARNEXTSLIBS0025E"))
    t = np.asarray(x)
    if t.dtype.kind in "iu" and int(t.max()) - int(t.min()) <= np.iinfo(np.int64).max:
        # Integer time stamps as their distances from the earliest one, taken exactly in
        # integers: large stamps (nanoseconds since 1970, say) lose their last digits as
        # doubles, their distances do not. They are taken in 64 bits, which hold every distance
        # of a narrower integer type.
        t = t.astype(np.uint64 if t.dtype.kind == "u" else np.int64)
        t = t - t.min()
    t = np.ascontiguousarray(t, dtype=float)
    v = np.ascontiguousarray(y, dtype=float)
    # Every output bin holds two complex transform values and its frequency and power: a large
    # oversampling of a short series is refused before the kernel allocates them.
    with np.errstate(all="ignore"):
        bins = 0.5 * float(ofac) * float(hifac) * n
    if math.isfinite(bins) and bins >= 1:
        check_fits_in_memory(48 * int(bins), "ofac=%g, hifac=%g on %d values" % (ofac, hifac, n))
    wk1, wk2, nout, jmax, prob, work_bytes = _kernels.fast_periodogram(t, v, float(ofac), float(hifac), int(macc))
    return wk1, wk2, nout, np.int64(jmax), np.float64(prob)


def __spread__(y, yy, n, x, m):
    nfac = [0, 1, 1, 2, 6, 24, 120, 720, 5040, 40320, 362880]
    if m > 10.0:
        raise ValueError(Messages.get_message(message_id="VARNEXTSLIBS0025E"))
    ix = int(x)
    if x == float(ix):
        yy[ix] = yy[ix] + y
    else:
        ilo = min(max(int(x - 0.5 * float(m) + 1.0), 0), n - m)
        ihi = ilo + m - 1
        nden = nfac[m]
        fac = x - ilo
        for j in range(ilo + 1, ihi + 1):
            fac = fac * (x - j)
        yy[ihi] = yy[ihi] + y * fac / (nden * (x - ihi))
        for j in range(ihi - 1, ilo - 1, -1):
            nden = (nden / (j + 1 - ilo)) * (j - ihi)
            yy[j] = yy[j] + y * fac / (nden * (x - j))
