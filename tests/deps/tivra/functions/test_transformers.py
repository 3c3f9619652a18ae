"""Transformer factories and the engine transforms they make, against public references."""

import numpy as np
import pandas as pd
import pytest
import scipy.fft
import scipy.stats
from sklearn.preprocessing import MinMaxScaler
from statsmodels.stats.diagnostic import acorr_ljungbox
from statsmodels.tsa.seasonal import seasonal_decompose
from statsmodels.tsa.stattools import acf

import varnex_ts_libs.deps.tivra as tivra
from varnex_ts_libs.deps.tivra import forecasters, lendrova
from varnex_ts_libs.deps.tivra.exceptions import TSErrorWithMessage
from varnex_ts_libs.deps.tivra.functions import transformers as tr

RNG = np.random.default_rng(7)
X = RNG.normal(size=200).cumsum() + 10.0
SEASONAL = 5 + np.sin(np.arange(96) * 2 * np.pi / 12) + 0.01 * np.arange(96) + RNG.normal(scale=0.1, size=96)
# From -1 to 1: times 2**1023 their sums, range and steps overflow; times 2**-1000 their squares
# underflow.
UNIT = RNG.normal(size=96)
UNIT = 2 * (UNIT - UNIT.min()) / np.ptp(UNIT) - 1
POSITIVE = SEASONAL / SEASONAL.max()


def _apply(t, x, ticks=None):
    """(ticks, values) of `t` applied to an engine series over `x`; vector values as rows."""
    ticks = np.arange(len(x)) * 3 + 100 if ticks is None else np.asarray(ticks)
    ts = tivra.observations(ticks, np.asarray(x)).to_time_series()._j_ts
    out = ts.transform(t).materialize()
    if not out.isDirectBuffer():
        return np.asarray(out.getTimeTickBuffer()), np.array([out.getValue(i) for i in range(out.size())])
    values = np.asarray(out.getValueBuffer())
    if out.getVectorLength():
        values = values.reshape(-1, out.getVectorLength())
    return np.asarray(out.getTimeTickBuffer()), values


@pytest.mark.parametrize("factory,reference", [
    (lambda: tr.z_score(), lambda x: scipy.stats.zscore(x)),
    (lambda: tr.z_score(2.0, 4.0), lambda x: (x - 2.0) / 4.0),
    (lambda: tr.z_score_with_annotation(), lambda x: scipy.stats.zscore(x)),
    (lambda: tr.min_max_scaler(), lambda x: MinMaxScaler().fit_transform(x[:, None])[:, 0]),
    (lambda: tr.min_max_scaler(-1, 3), lambda x: MinMaxScaler((-1, 3)).fit_transform(x[:, None])[:, 0]),
    (lambda: tr.ema(0.7), lambda x: pd.Series(x).ewm(alpha=0.3, adjust=False).mean().to_numpy()),
    (lambda: tr.ema(0.0), lambda x: x),
    (lambda: tr.discrete_cosine(), lambda x: scipy.fft.dct(x, norm="ortho")),
    (lambda: tr.sax(8.0, 12.0, 4), lambda x: np.clip(np.floor((x - 8.0) / 1.0), 0, 3)),
])
def test_transforms_at_the_input_ticks(factory, reference):
    ticks, got = _apply(factory(), X)
    np.testing.assert_array_equal(ticks, np.arange(X.size) * 3 + 100)
    np.testing.assert_allclose(got, reference(X), rtol=1e-10, atol=1e-10)


@pytest.mark.parametrize("n", [100003, 3 * 40009, 2 * 40009, 1009], ids=["prime", "odd", "even", "small-prime"])
def test_discrete_cosine_of_a_length_with_a_large_prime_factor(n):
    """The transform of the even extension was taken by an FFT whose work grows with the largest prime
    factor of the length: a prime length of 10^5 values took minutes, 10^6 hours."""
    x = np.random.default_rng(n).normal(size=n) + 3.0
    np.testing.assert_allclose(_apply(tr.discrete_cosine(), x)[1], scipy.fft.dct(x, norm="ortho"), rtol=0,
                               atol=1e-12 * np.linalg.norm(x))


def test_z_scores_of_a_series_far_from_zero_are_those_of_its_variation():
    """The values less 1e12 are exact (each lies within a factor of two of it), and scipy takes them
    without loss; on the values themselves a mean rounded to 1e12's last place, a tenth of their
    spread, shifted every z-score."""
    x = 1e12 + 1e-3 * np.random.default_rng(19).normal(size=200)
    np.testing.assert_allclose(_apply(tr.z_score(), x)[1], scipy.stats.zscore(x - 1e12), rtol=0, atol=1e-12)


def test_sax_clamps_extreme_values():
    x = np.array([-np.inf, -1e308, 0.5, 1e308, np.inf])
    assert _apply(tr.sax(-1e308, 1e308, 4), x)[1].tolist() == [0, 0, 2, 3, 3]
    assert _apply(tr.sax(0.0, 1.0, 4), x)[1].tolist() == [0, 0, 2, 3, 3]


def test_constant_series_scales_like_scikit_learn():
    x = np.full(5, 4.0)
    np.testing.assert_array_equal(_apply(tr.min_max_scaler(2, 3), x)[1], MinMaxScaler((2, 3)).fit_transform(x[:, None])[:, 0])


def test_difference_drops_the_first_observation():
    ticks, got = _apply(tr.difference(), X)
    expected = pd.Series(X).diff().to_numpy()[1:]
    np.testing.assert_allclose(got, expected)
    np.testing.assert_array_equal(ticks, (np.arange(X.size) * 3 + 100)[1:])
    assert _apply(tr.difference(), X[:1])[1].size == 0


@pytest.mark.parametrize("x", [
    1_700_000_000 * 10**9 + np.array([0, 1, 3, 6, 5]),  # instants in nanoseconds
    np.array([2**53 + 1, 2**53 + 2, -(2**63), 2**63 - 1, -(2**63)]),
])
def test_difference_of_integers_beyond_2_to_the_53_is_exact(x):
    values = [int(v) for v in x]
    np.testing.assert_array_equal(_apply(tr.difference(), x)[1], [float(b - a) for a, b in zip(values, values[1:])])


@pytest.mark.parametrize("n,m", [(10, 3), (7, 7), (3, 5), (200, 16)])
def test_paa_buckets(n, m):
    x = X[:n]
    bounds = [(i * n) // m for i in range(m + 1)]
    pairs = [(bounds[i], bounds[i + 1]) for i in range(m) if bounds[i + 1] > bounds[i]]
    ticks, got = _apply(tr.paa(m), x, ticks=np.arange(n) * 10)
    np.testing.assert_allclose(got, [x[a:b].mean() for a, b in pairs])
    np.testing.assert_array_equal(ticks, [a * 10 for a, _ in pairs])


@pytest.mark.parametrize("period", [12, 7])
def test_fit_regression_is_least_squares_on_trend_and_season(period):
    t = (np.arange(X.size) * 3).astype(float)
    design = np.column_stack([np.ones_like(t), t, np.sin(2 * np.pi * t / period), np.cos(2 * np.pi * t / period)])
    coef = np.linalg.lstsq(design, X, rcond=None)[0]
    np.testing.assert_allclose(_apply(tr.fit_regression(period), X)[1], design @ coef, rtol=1e-8)


@pytest.mark.parametrize("ticks,period", [
    (np.arange(X.size), 1),  # sine 0 and cosine 1 at every tick: a straight line
    (np.arange(X.size), 2),  # sine 0 at every tick
    (np.arange(X.size) * 3, 3),
    (np.arange(X.size) * 10**13, 7),  # phases of distances far beyond 2**53 / (2 pi)
])
def test_fit_regression_at_whole_and_half_periods(ticks, period):
    # The season columns at the exact phases (t mod period) of the ticks; where the period puts every
    # tick on a quarter, sine and cosine are exactly 0 or +-1 and the regression drops what is constant.
    t = ticks - ticks[0]
    phase = 2 * np.pi * (t % period) / period
    season = np.column_stack([np.sin(phase), np.cos(phase)])
    season[(4 * (t % period)) % period == 0] = np.round(season[(4 * (t % period)) % period == 0])
    design = np.column_stack([np.ones(t.size), t / t[-1], season])
    expected = design @ np.linalg.lstsq(design, X, rcond=None)[0]
    np.testing.assert_allclose(_apply(tr.fit_regression(period), X, ticks=ticks)[1], expected, rtol=1e-9, atol=1e-9)


@pytest.mark.parametrize("period,multiplicative", [(12, False), (12, True), (7, False), (7, True)])
def test_decompose_matches_statsmodels(period, multiplicative):
    ticks, got = _apply(tr.decompose(period, multiplicative), SEASONAL)
    ref = seasonal_decompose(SEASONAL, model="multiplicative" if multiplicative else "additive", period=period)
    ok = ~np.isnan(ref.trend)
    np.testing.assert_array_equal(ticks, (np.arange(SEASONAL.size) * 3 + 100)[ok])
    np.testing.assert_allclose(got, np.column_stack([ref.resid[ok], ref.trend[ok], ref.seasonal[ok]]), rtol=1e-9)


@pytest.mark.parametrize("values", [
    np.zeros(48),  # a trend of 0: every ratio was 0 / 0
    SEASONAL[:48] - SEASONAL[:48].mean(),  # values of both signs around a trend near 0
    -SEASONAL[:48],
    np.where(np.arange(48) == 20, 0.0, SEASONAL[:48]),
], ids=["zeros", "both-signs", "negative", "one-zero"])
def test_multiplicative_decompose_refuses_values_that_are_not_positive(values):
    """As statsmodels does: such components were NaN (or ratios of no meaning) without an error."""
    with pytest.raises(ValueError, match="zero and negative"):
        seasonal_decompose(values, model="multiplicative", period=12)
    with pytest.raises(ValueError, match="multiplicative decompose needs positive values"):
        _apply(tr.decompose(12, True), values)
    assert np.isfinite(_apply(tr.decompose(12, False), values)[1]).all()


@pytest.mark.parametrize("value", [np.nan, 1e20])
@pytest.mark.parametrize("period", [12, 7])
def test_decompose_trend_of_a_gap_or_a_spike_stays_in_the_windows_holding_it(period, value):
    x = SEASONAL.copy()
    x[3] = value
    weights = np.ones(period) if period % 2 else np.r_[0.5, np.ones(period - 1), 0.5]
    got = _apply(tr.decompose(period, False), x)[1]
    np.testing.assert_allclose(got[:, 1], np.convolve(x, weights / period, "valid"), rtol=1e-12)
    assert np.isfinite(got[:, 2]).all()


@pytest.mark.parametrize("factory,unit,factor,power", [
    (lambda: tr.z_score(), UNIT, 2.0 ** 1023, 0),
    (lambda: tr.z_score(), UNIT, 2.0 ** -1000, 0),
    (lambda: tr.min_max_scaler(), UNIT, 2.0 ** 1023, 0),
    (lambda: tr.ljung_box(48, 24, 4, 1), UNIT, 2.0 ** 1000, 0),
    (lambda: tr.ljung_box(48, 24, 4, 1), UNIT, 2.0 ** -1000, 0),
    (lambda: tr.moving_avg_peak_trough(6, 1.5, 0.5), UNIT, 2.0 ** 1000, 0),
    (lambda: tr.moving_avg_peak_trough(6, 1.5, 0.5), UNIT, 2.0 ** -1000, 0),
    (lambda: tr.paa(8), POSITIVE, 2.0 ** 1023, 1),
    (lambda: tr.ema(0.5), np.array([-1.0, 1.0, -1.0, 0.5]), 2.0 ** 1023, 1),
    (lambda: tr.discrete_cosine(), np.full(2, 0.5), 2.0 ** 1023, 1),
    (lambda: tr.decompose(12, False), POSITIVE, 2.0 ** 1023, 1),
    (lambda: tr.decompose(12, True), POSITIVE, 2.0 ** 1023, np.array([0, 1, 0])),
], ids=["zscore-huge", "zscore-tiny", "minmax", "ljungbox-huge", "ljungbox-tiny", "peaks-huge", "peaks-tiny",
        "paa", "ema", "dct", "decompose", "decompose-multiplicative"])
def test_huge_and_tiny_values_transform_as_values_of_unit_magnitude(factory, unit, factor, power):
    """Scaling by a power of two is exact: a scale-free result (power 0) is that of the unit values,
    a linear one (power 1) that of the unit values times the factor."""
    ticks, expected = _apply(factory(), unit)
    got_ticks, got = _apply(factory(), unit * factor)
    np.testing.assert_array_equal(got_ticks, ticks)
    np.testing.assert_allclose(got, expected * factor ** power, rtol=1e-12)


@pytest.mark.parametrize("window,step,lags,period", [(30, 7, 5, 1), (40, 40, 3, 1), (60, 10, 4, 3)])
def test_ljung_box_per_window(window, step, lags, period):
    ticks, got = _apply(tr.ljung_box(window, step, lags, period), X)
    starts = list(range(0, X.size - window + 1, step))
    np.testing.assert_array_equal(ticks, [(s + window - 1) * 3 + 100 for s in starts])
    for (q, p), s in zip(got, starts):
        w = X[s:s + window]
        if period == 1:
            ref = acorr_ljungbox(w, lags=[lags])
            exp_q, exp_p = ref["lb_stat"].iloc[0], ref["lb_pvalue"].iloc[0]
        else:
            r = acf(w, nlags=lags * period, fft=False)
            ks = np.arange(1, lags + 1) * period
            exp_q = window * (window + 2) * np.sum(r[ks] ** 2 / (window - ks))
            exp_p = scipy.stats.chi2.sf(exp_q, lags)
        assert q == pytest.approx(exp_q, rel=1e-9) and p == pytest.approx(exp_p, rel=1e-7, abs=1e-300)


@pytest.mark.parametrize("offset,scale", [(1e12, 1e-3), (1e8, 1.0), (2.0 ** 53, 2.0)],
                         ids=["1e12", "1e8", "2**53"])
def test_ljung_box_of_a_window_far_from_zero_is_that_of_its_variation(offset, scale):
    """The statistic does not depend on an offset of the window. The values less the offset are exact
    (small variations beside the offset), and statsmodels takes them without loss; on the values with
    the offset statsmodels' own error is a few percent at 1e12."""
    steps = np.random.default_rng(11).normal(size=240)
    steps = np.round(steps * 4) if scale == 2.0 else steps
    x = offset + scale * steps
    small = x - offset  # exact: each value lies within a factor of two of the offset
    got = _apply(tr.ljung_box(60, 60, 5, 1), x)[1]
    for (q, p), s in zip(got, range(0, 181, 60)):
        ref = acorr_ljungbox(small[s:s + 60], lags=[5])
        assert q == pytest.approx(ref["lb_stat"].iloc[0], rel=1e-9)
        assert p == pytest.approx(ref["lb_pvalue"].iloc[0], rel=1e-7)


def test_peaks_and_troughs():
    x = np.array([1.0, 1.1, 0.9, 1.0, 1.05, 5.0, 1.0, 0.95, -3.0, 1.0, 0.98])
    codes = _apply(tr.moving_avg_peak_trough(4, 3.0, 0.0), x)[1]
    np.testing.assert_array_equal(codes, [0, 0, 0, 0, 0, 1, 0, 0, -1, 0, 0])
    for peaks, kept in (("Peak", [5]), ("TROUGH", [8]), ("both", [5, 8]), ("", [5, 8])):
        codes = _apply(tr.moving_avg_peak_trough(4, 3.0, 0.0, peaks), x)[1]
        assert np.flatnonzero(codes).tolist() == kept
    with pytest.raises(AttributeError):
        tr.moving_avg_peak_trough(4, 3.0, 0.0, None)


@pytest.mark.parametrize("scale", [1.0, 1e-3])
def test_peaks_of_a_series_far_from_zero_are_those_of_its_variation(scale):
    """The lag windows are judged by their deviations from their mean: a series near 1e12 marks the
    peaks and troughs of the same series less 1e12 (exact: each value lies within a factor of two of
    the offset), where a mean rounded to the offset's last place marked others."""
    x = 1e12 + scale * np.random.default_rng(15).normal(size=3000)
    make = lambda: tr.moving_avg_peak_trough(30, 2.5, 0.0)  # noqa: E731
    np.testing.assert_array_equal(_apply(make(), x)[1], _apply(make(), x - 1e12)[1])


def test_noise_is_seeded_per_transform():
    x = np.zeros(20_000) + 3.0
    t = tr.awgn(0.0, 2.0)
    first, again = _apply(t, x)[1], _apply(t, x)[1]
    np.testing.assert_array_equal(first, again)
    assert not np.array_equal(first, _apply(tr.awgn(0.0, 2.0), x)[1])
    noise = first - 3.0
    assert abs(noise.mean()) < 0.1 and abs(noise.std() - 2.0) < 0.1
    # a missing sd is the series' own (0 here), a missing mean the series' mean
    np.testing.assert_array_equal(_apply(tr.awgn(mean=1.0), x)[1], x + 1.0)
    np.testing.assert_array_equal(_apply(tr.awgn(sd=0.0), x)[1], x + 3.0)
    factor = _apply(tr.mwgn(mean=0.5), x)[1] / 3.0
    assert abs(factor.mean() - 1.0) < 0.05 and abs(factor.std() - 0.5) < 0.05
    with pytest.raises(TypeError):
        tr.mwgn(sd=0.5)


def test_duplicate_transforms(tsc):
    ticks = [1, 1, 2, 3, 3, 3, 5]
    values = [1.0, 2.0, 2.0, 4.0, 4.0, 1.0, 1.0]
    frame = pd.DataFrame({"t": ticks, "v": values})
    t, got = _apply(tr.combine_duplicate_time_ticks(lambda vs: sum(vs)), values, ticks)
    ref = frame.groupby("t")["v"].sum()
    np.testing.assert_array_equal(t, ref.index) and np.testing.assert_allclose(got, ref.to_numpy())
    t, got = _apply(tr.combine_duplicate_time_ticks(None), values, ticks)
    np.testing.assert_allclose(got, frame.groupby("t")["v"].last().to_numpy())
    from varnex_ts_libs.deps.tivra.functions import expressions as e

    _, got = _apply(tr.combine_duplicate_time_ticks(e.avg(e.id())), values, ticks)
    np.testing.assert_allclose(got, frame.groupby("t")["v"].mean().to_numpy())
    t, got = _apply(tr.remove_consecutive_duplicate_values(), values, ticks)
    assert t.tolist() == [1, 1, 3, 3] and got.tolist() == [1.0, 2.0, 4.0, 1.0]


@pytest.mark.parametrize("make", [
    lambda: tr.paa(0), lambda: tr.sax(1, 1, 3), lambda: tr.sax(0, np.inf, 3), lambda: tr.sax(0, 1, 0), lambda: tr.ema(1.5), lambda: tr.ema(-0.1),
    lambda: tr.fit_regression(0), lambda: tr.min_max_scaler(2, 1), lambda: tr.decompose(1, False),
    lambda: tr.moving_avg_peak_trough(0, 1.0, 0.5), lambda: tr.ljung_box(0, 1, 1, 1), lambda: tr.ljung_box(10, 1, 0, 1),
    lambda: tr.ljung_box(10, 1, 5, 2), lambda: tr.ljung_box(10, 0, 2, 1), lambda: tr.ljung_box(10, 1, 2, 0),
    lambda: tr.z_score(0, 0), lambda: tr.z_score(1.0, -2.0), lambda: tr.z_score(0.0, float("nan")),
    lambda: tr.z_score(float("inf"), 1.0),
])
def test_factories_refuse_bad_parameters(make):
    with pytest.raises(ValueError):
        make()


def test_own_errors_and_argument_kinds():
    with pytest.raises(TSErrorWithMessage, match="mean and sd must either both be none or both be specified"):
        tr.z_score(mean=1.0)
    with pytest.raises(TSErrorWithMessage, match="min_value and max_value must either both"):
        tr.min_max_scaler(max_value=1.0)
    with pytest.raises(TypeError):
        tr.paa(2.5)
    with pytest.raises(TypeError):
        tr.difference(1)
    assert _apply(tr.paa(2.0), X[:4])[1].size == 2  # integral floats are integers
    with pytest.raises(TypeError):
        _apply(tr.z_score(), ["a", "b"])  # not numbers
    with pytest.raises(ValueError, match="two seasons"):
        _apply(tr.decompose(12, False), X[:20])


def test_multi_series_transform_chains_difference_and_zscore():
    mts = lendrova({"a": tivra.time_series(X), 7: tivra.time_series(X[::-1].copy())})
    out = mts.transform(tr.difference()).transform(tr.z_score()).materialize()
    for key, x in (("a", X), (7, X[::-1])):
        np.testing.assert_allclose(out[key].to_numpy()[1], scipy.stats.zscore(np.diff(x)))
    assert mts.transform(tr.difference()).keys == ["a", 7]


def test_nullify_and_detect_anomalies_shell(tsc):
    assert tsc.packages.time_series.core.core_transforms.general.GenericInterpolators.nullify() is not None

    class Model:
        _j_fm = object()

    with pytest.raises(TypeError, match="forecasting model"):
        tr.detect_anomalies(Model(), 0.9)


def test_detect_anomalies_judges_values_by_the_forecasting_models_interval():
    y = 5 + np.sin(np.arange(144) * 2 * np.pi / 12) + np.random.default_rng(11).normal(scale=0.05, size=144)
    model = forecasters.hws(samples_per_season=12, initial_training_seasons=8)
    model.update_model(np.arange(96), y[:96])
    ticks = np.arange(96, 144)
    values = y[96:].copy()
    values[[5, 30]] += 3.0
    expected = [model.bounds_at(float(t), 0.99) for t in ticks]

    # Every value outside the model's interval, the two raised ones among them, and no other.
    outside = [i for i, b in enumerate(expected) if not b.lower_bound <= values[i] <= b.upper_bound]
    assert {5, 30} <= set(outside) and len(outside) <= 4

    found_ticks, found = _apply(tr.detect_anomalies(model, 0.99), values, ticks)
    np.testing.assert_array_equal(found_ticks, ticks[outside])
    np.testing.assert_array_equal(found, values[outside])
    assert model.last_time_updated == 95  # judged, not trained

    _, info = _apply(tr.detect_anomalies(model, 0.99, info=True), values, ticks)
    np.testing.assert_allclose(info[:, 1], [expected[i].lower_bound for i in outside])
    np.testing.assert_allclose(info[:, 2], [expected[i].upper_bound for i in outside])
    np.testing.assert_allclose(info[:, 4], [expected[i].value for i in outside])

    _apply(tr.detect_anomalies(model, 0.99, update_model=True), values, ticks)
    assert model.last_time_updated == 143


@pytest.mark.parametrize("kind, known, spoil, at", [
    ("additive", 96, "infinite value", 20), ("additive", 96, "repeated tick", 20),
    ("multiplicative", 90, "zero", 3),  # refused while the model still collects its training values
])
def test_detect_anomalies_that_fails_part_way_leaves_the_model_as_it_was(kind, known, spoil, at):
    # The model kept the values learned before the one refused.
    y = 5 + np.sin(np.arange(144) * 2 * np.pi / 12) + np.random.default_rng(11).normal(scale=0.05, size=144)

    def trained():
        model = forecasters.hws(samples_per_season=12, initial_training_seasons=8, algorithm_type=kind)
        model.update_model(np.arange(known), y[:known])
        return model

    model = trained()
    before = model.__getstate__()
    ticks, values = np.arange(known, 144), y[known:].copy()
    if spoil == "repeated tick":
        ticks[at:] -= 1
    else:
        values[at] = np.inf if spoil == "infinite value" else 0.0
    with pytest.raises(ValueError):
        _apply(tr.detect_anomalies(model, 0.99, update_model=True), values, ticks)
    assert model.__getstate__() == before and model.last_time_updated == known - 1
    reference = trained()
    found = _apply(tr.detect_anomalies(model, 0.99, update_model=True), y[known:120], np.arange(known, 120))
    expected = _apply(tr.detect_anomalies(reference, 0.99, update_model=True), y[known:120], np.arange(known, 120))
    np.testing.assert_array_equal(found[0], expected[0])
    assert model.__getstate__() == reference.__getstate__()
