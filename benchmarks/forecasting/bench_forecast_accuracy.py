"""Forecast accuracy of the engine's statistical models against statsmodels and statsforecast.

Rolling-origin protocol: for every series the model is refitted at each of the last N origins
(default 10, one value apart) on all values before the origin and forecasts one season ahead
(10 values for series without a season). A row is one series and one model variant; its error is
the mean over the origins of the sMAPE (percent) of the forecast. For every family the script
prints the geometric mean over its rows of ours / the best peer's error (below 1: we are more
accurate; the best peer is chosen row by row, the strictest reading), the worst rows, and the
fit + forecast time of the peers over ours (above 1: we are faster), with the process's peak
memory; below it, the geometric mean against each peer alone.

Series: those statsmodels ships (co2 as monthly means, season 12, and weekly, season 52, gaps
filled linearly; El Nino by month, 12; yearly sunspots + 1, 11; the Nile flow, none; the quarterly
macrodata columns, 4) and synthetic series with known seasons 4, 7, 12, 24 and 52 (a random
three-harmonic shape of standard deviation ~1.6, a slow trend, a small random-walk level) at
noise standard deviations 0.5, 1 and 2.
Kinds the models were not tuned on, synthetic with known seasons: short series (36 monthly
values, 32 quarterly, at the first origin), a day inside a week (hourly 24 + 168, half-hourly
48 + 336; the families run at the day, the selector is asked for both), intermittent Poisson counts
(season 12, about two in five values zero), a season on a trend that turns, quarters on a smooth
S-shaped trend, and a seasonal series with one value a hundred times too large.

Families and peers (statsforecast 2.x; statsmodels' searches are slow and run on fewer origins,
`--slow-origins`, where ours is compared on the same origins):
  hw        Holt-Winters additive, additive damped, multiplicative (positive series only), at the
            known season: statsmodels ExponentialSmoothing and statsforecast AutoETS of the same
            kind ("AAA", "AAdA", "MAM"; no season: "AAN", "AAdN")
  arma      ARMA over the full grid p, q <= 5 with a mean: statsforecast AutoARIMA(d=0,
            stepwise=False) and statsmodels ARIMA over the same grid (AICc). ARMA is d = 0 by
            definition, and the peers get the same d = 0; the family's figure is taken on the series
            whose first training set KPSS finds level-stationary (d = 0 at 5 %; those of the full set,
            also under --quick). On trending series the peers' admissible regions stop short of a
            unit root (statsforecast keeps every inverse root below 1/1.01) while ours and
            statsmodels' reach up to it, so their mean-reverting forecasts are not like with like:
            those rows are printed on their own line ("arma-trend") and left out of the figure
  arima     ARIMA by the stepwise search, non-seasonal: statsforecast AutoARIMA(seasonal=False) and
            statsmodels ARIMA over the same stepwise search (KPSS for d, AICc)
  bats      BATS without and with Box-Cox (positive series only): statsforecast AutoTBATS at the
            known season, with the same Box-Cox setting
  auto      dynamic selection (members trained on all but the last max(season, 12) values, which
            rate them): the better of statsforecast AutoETS and seasonal AutoARIMA at the known season
            (the seasonal AutoARIMA search is slow at season 52: it runs on the slow origins)
  selector  the FFT season selector on every training set: the share of origins where it returns the
            known season (no peer; not on the macrodata columns, which are seasonally adjusted)

    python benchmarks/forecasting/bench_forecast_accuracy.py --quick          # fewer series (ARMA: 7-8 minutes alone)
    python benchmarks/forecasting/bench_forecast_accuracy.py                  # every series, every family
    python benchmarks/forecasting/bench_forecast_accuracy.py --families hw,bats --series co2-weekly --detail
"""

import argparse
import json
import math
import pathlib
import sys
import time
import warnings

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # benchmarks/, for _common

from _common import macrodata, one_thread_per_numeric_library, peak_memory_text, seasonal_series, smape  # noqa: E402

one_thread_per_numeric_library()

import numpy as np  # noqa: E402

from _statsmodels_arima import grid, kpss_d, stepwise  # noqa: E402
from varnex_ts_libs.deps.tivra import forecasters  # noqa: E402

FAMILIES = ("selector", "hw", "arma", "arima", "bats", "auto")
MACRO = ("realgdp", "realcons", "realinv", "realgovt", "realdpi", "cpi", "m1", "tbilrate", "unemp", "pop",
         "infl", "realint")
QUICK_SERIES = ("co2-monthly", "co2-weekly", "elnino", "sunspots", "nile", "realgdp", "realinv", "cpi", "unemp",
                "syn-m4-n1", "syn-m7-n1", "syn-m12-n1", "syn-m24-n1", "syn-m52-n1")


# --- series ---------------------------------------------------------------------------------------

def synthetic(m, noise, seed):
    """Known season m: a random three-harmonic shape, slow trend, small random-walk level, noise."""
    rng = np.random.default_rng(seed)
    n = max(8 * m, 120) + m + 9
    t = np.arange(n)
    shape = np.zeros(n)
    for k, amp in zip((1, 2, 3), (2.0, 1.0, 0.5)):
        if k <= m // 2:
            shape += amp * np.sin(2 * np.pi * k * t / m + rng.uniform(0, 2 * np.pi))
    level = 30 + 0.02 * t + np.cumsum(rng.normal(0, 0.1, n))
    return level + shape + rng.normal(0, noise, n)


def short_seasonal(m, seasons, noise, seed):
    """Known season m on few values: `seasons` whole seasons of training at the first origin (with
    the default 10 origins), a two-harmonic shape on a slow trend, noise."""
    rng = np.random.default_rng(seed)
    t = np.arange(seasons * m + 9 + m)
    shape = 2 * np.sin(2 * np.pi * t / m + rng.uniform(0, 2 * np.pi))
    if m >= 4:
        shape += np.sin(4 * np.pi * t / m + rng.uniform(0, 2 * np.pi))
    return 20 + 0.05 * t + shape + rng.normal(0, noise, t.size)


def double_seasonal(day, weeks, seed):
    """A day of `day` values inside a week (seasons day and 7·day): a daily profile of two peaks,
    lower at the weekend, on a level near 10, noise 0.2."""
    rng = np.random.default_rng(seed)
    t = np.arange(7 * day * weeks + 9 + day)
    hour = (t % day) / day
    daily = 3 * np.exp(-((hour - 0.75) ** 2) / 0.01) + 2 * np.exp(-((hour - 0.35) ** 2) / 0.02)
    weekly = np.where((t // day) % 7 >= 5, 0.6, 1.0)
    return 10 + daily * weekly + rng.normal(0, 0.2, t.size)


def intermittent(m, n, seed):
    """Counts of a Poisson law whose rate follows a season m (about two in five values zero)."""
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    return rng.poisson(0.9 * np.exp(1.2 * np.sin(2 * np.pi * t / m))).astype(float)


def trend_change(m, n, seed):
    """Known season m on a trend whose slope turns at two thirds of the series, noise 0.5."""
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    turn = 2 * n // 3
    trend = 50 + 0.3 * t - 0.6 * np.maximum(t - turn, 0)
    return trend + 4 * np.sin(2 * np.pi * t / m) + 1.5 * np.cos(4 * np.pi * t / m) + rng.normal(0, 0.5, n)


def logistic_quarterly(n, seed):
    """Quarters (season 4) on a smooth S-shaped trend, noise 1."""
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    return 100 + 40 / (1 + np.exp(-(t - n / 2) / 8)) + np.array([3.0, -1.0, -4.0, 2.0])[t % 4] + rng.normal(0, 1, n)


def with_outlier(y, seed):
    """y with one value, in the first half, a hundred times as large."""
    y = y.copy()
    y[np.random.default_rng(seed).integers(len(y) // 4, len(y) // 2)] *= 100
    return y


# Every season of the series with more than one (the selector is asked for all of them).
MULTI_SEASONS = {"double-24-168": (24, 168), "double-48-336": (48, 336)}


def all_series():
    """name -> (values, season; 1 for none)."""
    macro = macrodata()
    out = seasonal_series()
    for col in MACRO:
        out[col] = (macro[col].to_numpy(dtype=float), 4)
    seed = 0
    for m in (4, 7, 12, 24, 52):
        for noise in (0.5, 1.0, 2.0):
            seed += 1
            out[f"syn-m{m}-n{noise:g}"] = (synthetic(m, noise, seed), m)
    # Kinds the models were not tuned on: short series (fewer than 40 training values at the first
    # origin), a day inside a week, intermittent counts, a turning trend, a smooth S-shaped trend,
    # one outlier.
    out["short-m12-n36"] = (short_seasonal(12, 3, 1.0, 101), 12)
    out["short-m4-n32"] = (short_seasonal(4, 8, 1.0, 102), 4)
    out["double-24-168"] = (double_seasonal(24, 8, 103), 24)
    out["double-48-336"] = (double_seasonal(48, 6, 104), 48)
    out["intermittent-m12"] = (intermittent(12, 141, 105), 12)
    out["trend-change-m12"] = (trend_change(12, 165, 106), 12)
    out["logistic-m4"] = (logistic_quarterly(93, 107), 4)
    out["outlier-m12"] = (with_outlier(synthetic(12, 0.5, 108), 108), 12)
    return out


def horizon(m):
    return m if m >= 2 else 10


# --- ours -----------------------------------------------------------------------------------------

def _forecast(model, n, h):
    return np.array([model.forecast_at(n - 1 + k) for k in range(1, h + 1)])


def _fit(model, y):
    model.update_model(np.arange(len(y)), np.asarray(y, dtype=float))
    return model


def ours_hw(variant):
    def run(y, m, h):
        kind = "multiplicative" if variant == "mul" else "additive"
        # Trained on every whole season of the history (the values after them are stepped through).
        model = forecasters.hws(samples_per_season=max(m, 1), initial_training_seasons=len(y) // max(m, 1),
                                algorithm_type=kind, damp=variant == "damped")
        return _forecast(_fit(model, y), len(y), h)
    return run


def ours_arma(y, m, h):
    return _forecast(_fit(forecasters.arma(min_training_data=len(y)), y), len(y), h)


def ours_arima(y, m, h):
    return _forecast(_fit(forecasters.arima(min_training_data=len(y)), y), len(y), h)


def ours_bats(box_cox):
    def run(y, m, h):
        return _forecast(_fit(forecasters.bats(len(y), box_cox), y), len(y), h)
    return run


def auto_history(m):
    return max(m, 12)


def ours_auto(y, m, h):
    k = auto_history(m)
    return _forecast(_fit(forecasters.auto(len(y) - k, k), y), len(y), h)


# --- peers ----------------------------------------------------------------------------------------

def sf_ets(spec):
    from statsforecast.models import AutoETS

    def run(y, m, h):
        error, trend, season = spec[0], spec[1], spec[-1]
        damped = "d" in spec
        model = f"{error}{trend}{season if m >= 2 else 'N'}"
        return AutoETS(season_length=max(m, 1), model=model, damped=damped).forecast(y=y, h=h)["mean"]
    return run


def sm_es(variant):
    from statsmodels.tsa.holtwinters import ExponentialSmoothing

    def run(y, m, h):
        season = ("mul" if variant == "mul" else "add") if m >= 2 else None
        return ExponentialSmoothing(y, trend="add", seasonal=season, seasonal_periods=m if season else None,
                                    damped_trend=variant == "damped").fit().forecast(h)
    return run


def sf_arima(**kwargs):
    from statsforecast.models import AutoARIMA

    def run(y, m, h):
        return AutoARIMA(**kwargs).forecast(y=y, h=h)["mean"]
    return run


def sf_seasonal_arima(y, m, h):
    from statsforecast.models import AutoARIMA

    return AutoARIMA(season_length=max(m, 1)).forecast(y=y, h=h)["mean"]


def sf_auto_ets(y, m, h):
    from statsforecast.models import AutoETS

    return AutoETS(season_length=max(m, 1)).forecast(y=y, h=h)["mean"]


def sf_tbats(box_cox):
    from statsforecast.models import AutoTBATS

    def run(y, m, h):
        return AutoTBATS(season_length=max(m, 1), use_boxcox=box_cox).forecast(y=y, h=h)["mean"]
    return run


def sm_arma_grid(y, m, h):
    return grid(y, 5, 5).forecast(h)


def sm_arima_stepwise(y, m, h):
    return stepwise(y).forecast(h)


# --- families -------------------------------------------------------------------------------------

def family_rows(family, series, positive, stationary=True):
    """(variant, ours, {peer: (function, slow)}) for one series."""
    seasonal = series[1] >= 2
    if family == "hw":
        rows = [("add", ours_hw("add"), {"statsforecast": (sf_ets("AAA"), False), "statsmodels": (sm_es("add"), False)}),
                ("damped", ours_hw("damped"),
                 {"statsforecast": (sf_ets("AAdA"), False), "statsmodels": (sm_es("damped"), False)})]
        if positive and seasonal:
            rows.append(("mul", ours_hw("mul"),
                         {"statsforecast": (sf_ets("MAM"), False), "statsmodels": (sm_es("mul"), False)}))
        return rows
    if family == "arma":
        return [("grid" if stationary else "trend", ours_arma, {"statsforecast": (sf_arima(d=0, D=0, max_p=5, max_q=5, max_order=10,
                                                                 stepwise=False, seasonal=False), False),
                                     "statsmodels": (sm_arma_grid, True)})]
    if family == "arima":
        return [("stepwise", ours_arima, {"statsforecast": (sf_arima(seasonal=False), False),
                                          "statsmodels": (sm_arima_stepwise, True)})]
    if family == "bats":
        rows = [("plain", ours_bats(False), {"statsforecast": (sf_tbats(False), False)})]
        if positive:
            rows.append(("box-cox", ours_bats(True), {"statsforecast": (sf_tbats(True), False)}))
        return rows
    if family == "auto":
        return [("auto", ours_auto, {"AutoETS": (sf_auto_ets, False), "AutoARIMA": (sf_seasonal_arima, True)})]
    raise ValueError(family)


def level_stationary(series, origins):
    """KPSS (5 %) finds the first training set of the protocol level-stationary (d = 0)."""
    y, m = series
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return kpss_d(y[:origins_of(len(y), horizon(m), origins)[0]]) == 0


def origins_of(n, h, count):
    return [n - h - k for k in range(count - 1, -1, -1)]


def timed(fn, y, m, h):
    t0 = time.perf_counter()
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            f = np.asarray(fn(y, m, h), dtype=float)
    except Exception as exc:  # a peer that refuses a series leaves the row without it
        return None, time.perf_counter() - t0, repr(exc)[:80]
    return f, time.perf_counter() - t0, None


def run_row(name, series, fn_ours, peers, origins, slow_origins):
    y, m = series
    h = horizon(m)
    all_o = origins_of(len(y), h, origins)
    slow_o = all_o[-slow_origins:] if slow_origins > 0 else []
    res = {"ours": {}, "time": {"ours": 0.0}}
    for o in all_o:
        f, t, err = timed(fn_ours, y[:o], m, h)
        res["ours"][o] = smape(y[o:o + h], f) if f is not None else float("inf")
        res["time"]["ours"] += t
    for peer, (fn, slow) in peers.items():
        res[peer] = {}
        res["time"][peer] = 0.0
        for o in (slow_o if slow else all_o):
            f, t, err = timed(fn, y[:o], m, h)
            if f is not None:
                res[peer][o] = smape(y[o:o + h], f)
                res["time"][peer] += t
        res["time"][peer + "_n"] = len(res[peer])
    res["time"]["ours_n"] = len(all_o)
    return res


def peer_ratios(res, peers):
    """{peer: ours / the peer over the origins both ran}."""
    out = {}
    for peer in peers:
        common = [o for o in res[peer] if np.isfinite(res[peer][o])]
        if not common:
            continue
        theirs = np.mean([res[peer][o] for o in common])
        mine = np.mean([res["ours"][o] for o in common])
        out[peer] = mine / theirs if theirs > 0 else (1.0 if mine == 0 else float("inf"))
    return out


def row_ratio(ratios):
    """ours / the best peer of the row (the largest of the per-peer ratios) and that peer."""
    if not ratios:
        return None, None
    against = max(ratios, key=ratios.get)
    return ratios[against], against


def geometric_mean(ratios):
    """Of positive ratios; inf when one is (a failed forecast of ours), NaN when there are none."""
    ratios = [r for r in ratios if r is not None and r > 0]
    if not ratios:
        return float("nan")
    if not all(np.isfinite(r) for r in ratios):
        return float("inf")
    return math.exp(np.mean([math.log(r) for r in ratios]))


def summarise(label, rows):
    """One line per family: the figure, the worst rows, the time ratios; then the per-peer figures."""
    valid = [r for r in rows if r["ratio"] is not None and r["ratio"] > 0]
    geo = geometric_mean([r["ratio"] for r in valid])
    worst = sorted(valid, key=lambda r: -r["ratio"])[:3]
    worst_text = ", ".join(f"{r['series']}/{r['variant']} {r['ratio']:.2f}" for r in worst)
    times = {}
    for r in rows:
        for k, v in r["time"].items():
            times[k] = times.get(k, 0.0) + v
    per_fit = times.get("ours", 0.0) / max(times.get("ours_n", 0), 1)
    peers = sorted({p for r in rows for p in r["peers"]})
    speed = [f"{p} {times[p] / times[p + '_n'] / per_fit:.1f}x" for p in peers if times.get(p + "_n") and per_fit > 0]
    print(f"{label:<10} {len(valid):>4} {geo:>12.3f}  {worst_text:<58} {', '.join(speed)}", flush=True)
    each = {p: geometric_mean([r["per_peer"].get(p) for r in valid]) for p in peers}
    print(f"{'':<10} {'':>4} {'per peer:':>12}  " + ", ".join(f"{p} {v:.3f}" for p, v in each.items()), flush=True)
    return {"geo": geo, "per_peer": each, "rows": rows}


def warm_up():
    y = synthetic(12, 1.0, 99)[:60]
    for fn in (sf_ets("AAA"), sf_arima(seasonal=False), sf_tbats(False), sf_auto_ets, sf_seasonal_arima):
        timed(fn, y, 12, 12)


def run_selector(names, data, origins):
    print("\nselector: share of training sets (origins) where the FFT season selector returns the known season")
    selector = forecasters.season_selector()
    summary = []
    for name in names:
        y, m = data[name]
        if m < 2 or name in MACRO:  # the macrodata columns are seasonally adjusted
            continue
        if name in MULTI_SEASONS:  # every season, in any order
            known = tuple(sorted(MULTI_SEASONS[name]))
            got = [tuple(sorted(selector.get_multi_season_length(len(known), list(y[:o]))))
                   for o in origins_of(len(y), horizon(m), origins)]
            hits, m = sum(g == known for g in got), "+".join(map(str, known))
        else:
            got = [selector.get_season_length(list(y[:o])) for o in origins_of(len(y), horizon(m), origins)]
            hits = sum(g == m for g in got)
        summary.append((name, m, hits, len(got)))
        print(f"  {name:<16} season {m:>6}: {hits:>2}/{len(got)} exact; answers {sorted(set(got))}")
    return summary


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="fewer series; statsmodels' searches on 2 origins")
    ap.add_argument("--origins", type=int, default=10)
    ap.add_argument("--slow-origins", type=int, default=None, help="origins of statsmodels' order searches")
    ap.add_argument("--families", default=",".join(FAMILIES))
    ap.add_argument("--series", default=None, help="comma-separated names (default: all, or the quick set)")
    ap.add_argument("--detail", action="store_true", help="print every row")
    ap.add_argument("--skip-peers", default="", help="comma-separated peers left out (e.g. statsmodels)")
    ap.add_argument("--json", default=None, help="write the rows to this file")
    args = ap.parse_args()
    data = all_series()
    names = args.series.split(",") if args.series else (list(QUICK_SERIES) if args.quick else list(data))
    slow_origins = args.slow_origins if args.slow_origins is not None else (2 if args.quick else 4)
    families = args.families.split(",")
    warm_up()
    out = {}
    if "selector" in families:
        out["selector"] = run_selector(names, data, args.origins)
    print(f"\n{'family':<10} {'rows':>4} {'ours/best':>12}  {'worst rows (ours/best)':<58} time: peer/ours")
    for family in families:
        if family == "selector":
            continue
        rows = []
        family_names = names
        if family == "arma":  # the level-stationary series of the full set, and the chosen ones
            family_names = [n for n in data if level_stationary(data[n], args.origins)]
            family_names += [n for n in names if n not in family_names]
        for name in family_names:
            y, m = data[name]
            positive = bool(np.all(y > 0))
            stationary = family != "arma" or level_stationary(data[name], args.origins)
            for variant, fn, peers in family_rows(family, data[name], positive, stationary):
                peers = {p: v for p, v in peers.items() if p not in args.skip_peers.split(",")}
                res = run_row(name, data[name], fn, peers, args.origins, slow_origins)
                ratios = peer_ratios(res, peers)
                ratio, against = row_ratio(ratios)
                mine = float(np.mean(list(res["ours"].values())))
                rows.append({"series": name, "variant": variant, "ratio": ratio, "against": against,
                             "per_peer": ratios, "ours": mine,
                             "peers": {p: float(np.mean(list(res[p].values()))) if res[p] else None for p in peers},
                             "time": res["time"]})
                if args.detail:
                    peer_text = ", ".join(f"{p} {v:.3f}" if v is not None else f"{p} -"
                                          for p, v in rows[-1]["peers"].items())
                    print(f"    {family:<6} {name:<16} {variant:<8} ours {mine:.3f}  {peer_text}  ratio "
                          f"{ratio if ratio is not None else float('nan'):.3f}", flush=True)
        if family == "arma":
            out[family] = summarise(family, [r for r in rows if r["variant"] == "grid"])
            out["arma-trend"] = summarise("arma-trend", [r for r in rows if r["variant"] == "trend"])
        else:
            out[family] = summarise(family, rows)
    print(peak_memory_text())
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(out, indent=1, default=float))


if __name__ == "__main__":
    main()
