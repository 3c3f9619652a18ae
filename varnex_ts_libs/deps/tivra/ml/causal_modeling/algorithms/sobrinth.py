"""Figures of the L0-sparse Hawkes model: model summary, causal triggers of one event, event points.

The plotting libraries are loaded when a function is called, not when the module is loaded, so the
module imports on a system without them. A failed plotting import prints an install hint; the
first use of the missing library then raises ``ImportError`` carrying that hint.
"""


def _install_hint(exc, package):
    return "{}. {}:\n{}".format(exc, "Install by running", "pip install " + package)


class _MissingLibrary:
    """Stand-in for a plotting library that failed to import: any use raises ``ImportError`` with the hint."""

    def __init__(self, hint):
        self._hint = hint

    def __getattr__(self, name):
        raise ImportError(self._hint)


def _guarded_import(module, package):
    """Import ``module``; on failure print the install hint and return a stand-in that raises it on use."""
    import importlib

    try:
        return importlib.import_module(module)
    except ImportError as exc:
        hint = _install_hint(exc, package)
        print(hint)
        return _MissingLibrary(hint)


def _set_seaborn_theme():
    """Import seaborn and apply its default theme (process-wide); returns the module or a stand-in."""
    try:
        import seaborn as sb

        sb.set()
    except ImportError as exc:
        hint = _install_hint(exc, "seaborn")
        print(hint)
        return _MissingLibrary(hint)
    return sb


def show_causal_triggers_of(n, qself, qhist, timestamps, event_types, time_unit="", time_format="%Y-%m-%d %H:%M:%S",
                            num_bars=25, figsize_x=16, figsize_y=4, fontsize_label=18, num_bars_annotated=5,
                            threshold_probability=0.01, margin_above_bar=15, fontsize_dt=16, ylim_scale=1.15,
                            short_event_type=False, split_symbol="-"):
    """Bar chart of the probabilities that event ``n`` was triggered by each recent predecessor.

    The last bar (red) is the probability that ``n`` arose spontaneously; the most probable
    triggers are annotated with their rounded time lag before ``n``. Returns ``(fig, ax)``.
    """
    import numpy as np
    import pandas as pd

    plt = _guarded_import("matplotlib.pyplot", "matplotlib")
    _set_seaborn_theme()
    from varnex_ts_libs.deps.tivra.exceptions import TSError

    N = len(timestamps)
    Nh = qhist.shape[1]
    if num_bars > Nh + 1:
        print("num_bars has been adjusted to Nh={}".format(Nh))
        num_bars = Nh + 1
    if n <= 0 or n > N - 1:
        raise TSError("n={} is invalid. Must be in [1,N].".format(n))
    if len(qself) != N or qhist.shape[0] != N:
        raise TSError("qself or qhist size inconsistent with timestamps")
    if time_unit == "":
        timeStr_n = "{:.1f}".format(timestamps[n])
    else:
        try:
            timeStr_n = pd.to_datetime(timestamps[n], unit=time_unit).strftime(time_format)
        except TypeError:
            raise TSError("{}: invalid time_unit".format(time_unit))

    history_of_n = np.arange(max(0, n - Nh), n)
    qhist_n = qhist[n, 0:min(n - 1, Nh - 1) + 1]
    History_of_n = np.append(history_of_n, n)
    Qhist_n = np.append(qhist_n, qself[n])
    start = max(0, len(History_of_n) - num_bars)
    idx_to_plot = History_of_n[start:]
    q_to_plot = Qhist_n[start:]
    m = len(q_to_plot)
    Delta_n = timestamps[n] - np.asarray(timestamps)[idx_to_plot]
    xticklabel = np.array(np.asarray(event_types)[idx_to_plot])
    if short_event_type:
        xticklabel = np.array([str(label).split(split_symbol)[-1] for label in xticklabel])
    colors = ["black"] * (m - 1) + ["red"]

    fig, ax = plt.subplots(figsize=(figsize_x, figsize_y))
    ax.set_title("n={} (type:{}) t[n]={}".format(n, event_types[n], timeStr_n), fontsize=fontsize_label)
    ax.set_ylim(0, np.max(q_to_plot) * ylim_scale)
    bars = ax.bar(np.arange(m), q_to_plot, color=colors)
    ax.set_xticks(np.arange(m))
    ax.set_xticklabels(xticklabel, fontsize=fontsize_label, rotation=90)
    ax.get_xticklabels()[-1].set_color("red")
    for label in ax.get_yticklabels():
        label.set_fontsize(fontsize_label)
    sute = np.argsort(-q_to_plot)[:num_bars_annotated]
    idxes = [ii for ii in sute if ii != m - 1]
    for ii in idxes:
        if q_to_plot[ii] > threshold_probability:
            rect = bars[ii]
            x = rect.get_x() + rect.get_width() / 2
            y = rect.get_height()
            label = rounded_time_label(Delta_n[ii], time_unit)
            ax.annotate(label, xy=(x, y), xytext=(0, margin_above_bar), textcoords="offset points",
                        ha="center", va="top", fontsize=fontsize_dt)
    return fig, ax


_UNIT_GROUPS = {
    # unit: list of (upper bound, divisor, label unit or None for the seconds label after truncation)
    "ns": [(1e3, 1, "ns"), (1e6, 1e3, "us"), (1e9, 1e6, "ms"), (None, 1e9, None)],
    "us": [(1e3, 1, "us"), (1e6, 1e3, "ms"), (None, 1e6, None)],
    "ms": [(1e3, 1, "ms"), (None, 1e3, None)],
    "m": [(60, 1, "m"), (1440, 60, "h"), (None, 1440, "D")],
    "h": [(24, 1, "h"), (8760, 24, "D"), (None, 8760, "y")],
    "D": [(730, 1, "D"), (None, 365, "y")],
}


def rounded_time_label(dt_i, time_unit):
    """Short label of a time span: a rounded whole number and a unit code, such as 1m for 62.3 s."""
    import numpy as np

    if isinstance(time_unit, str) and time_unit == "":
        return str(int(np.round(dt_i)))
    if isinstance(time_unit, str) and time_unit == "s":
        value, unit = rounded_time_label_second(dt_i)
        return "{}{}".format(value, unit)
    rows = _UNIT_GROUPS.get(time_unit) if isinstance(time_unit, str) else None
    if rows is None:
        raise ValueError("{!r}: unknown time unit".format(time_unit))
    lower = None
    for bound, divisor, unit in rows:
        if (bound is not None and dt_i < bound) or (bound is None and dt_i >= lower):
            if unit is None:
                value, sec_unit = rounded_time_label_second(int(dt_i / divisor))
                return "{}{}".format(value, sec_unit)
            return "{}{}".format(int(np.round(dt_i / divisor)), unit)
        lower = bound
    raise ValueError("{!r}: span outside every range".format(dt_i))


def rounded_time_label_second(dt_i):
    """Rounded value and unit code ("s", "m", "h", "D") of a span in seconds."""
    import numpy as np

    if dt_i < 60:
        return int(np.round(dt_i)), "s"
    if dt_i < 3600:
        return int(np.round(dt_i / 60)), "m"
    if dt_i < 86400:
        return int(np.round(dt_i / 3600)), "h"
    if dt_i >= 86400:
        return int(np.round(dt_i / 86400)), "D"
    raise ValueError("{!r}: span outside every range".format(dt_i))


def show_model(result, note="", show_diagonal=False, shorten_mode=0):
    """Three summary figures of a fitted model: log-likelihood curve, beta and mu bars, heat map of A.

    Returns {"loglik": {"fig", "ax"}, "beta_mu": {"fig", "ax"}, "A": {"fig", "ax"}}.
    """
    plt = _guarded_import("matplotlib.pyplot", "matplotlib")
    sb = _set_seaborn_theme()
    import numpy as np
    import pandas as pd
    from varnex_ts_libs.deps.tivra.exceptions import TSError

    if "event_list" not in result or "learned_params" not in result:
        raise TSError("event_list or learned_params not found")
    if not (shorten_mode == 0 or shorten_mode == 1):
        raise TSError("{}: shorten_mode must be 0 or 1".format(shorten_mode))
    event_list = result.get("event_list")
    learned_params = result.get("learned_params")
    if any(key not in learned_params for key in ("mu", "beta", "loglik", "A")):
        raise TSError("mu/beta/loglik/A not found")
    mu_vec = learned_params.get("mu")
    beta_vec = learned_params.get("beta")
    loglik = learned_params.get("loglik")
    A_sparse = learned_params.get("A")
    if shorten_mode == 1:
        uu = pd.Series([str(e) for e in event_list]).str.split("-")
        eLshort = np.array([uu[i][-1] for i in range(len(uu))])
    else:
        eLshort = event_list

    fig_loglik, ax_loglik = plt.subplots(1, 1, tight_layout=True)
    titleStr = "log-likelihood (maximum={:.7g})".format(loglik[-1]) + note
    Loglik = pd.Series(loglik, index=np.arange(1, len(loglik) + 1))
    LL = pd.Series(Loglik.iloc[10:])
    LL.plot(title=titleStr, xlabel="Number of MM iterations", color="black", ax=ax_loglik)

    fig_mu_beta, ax_mu_beta = plt.subplots(1, 2, sharey=True)
    bb = pd.Series(beta_vec, index=eLshort)[::-1]
    bb.plot.barh(title="beta", ax=ax_mu_beta[0], color="black")
    mm = pd.Series(mu_vec, index=eLshort)[::-1]
    mm.plot.barh(title="mu", ax=ax_mu_beta[1], color="black")

    if not show_diagonal:
        A_sparse = A_sparse - np.diag(np.diag(A_sparse))
    AA = pd.DataFrame(A_sparse, index=eLshort, columns=eLshort)
    fig_A, ax_A = plt.subplots(tight_layout=True, figsize=(6, 5))
    sb.heatmap(AA, ax=ax_A, cmap="hot", square=True)
    ax_A.set_title("A " + note)
    return {
        "loglik": {"fig": fig_loglik, "ax": ax_loglik},
        "beta_mu": {"fig": fig_mu_beta, "ax": ax_mu_beta},
        "A": {"fig": fig_A, "ax": ax_A},
    }


def show_multivariate_points(timestamps, event_types, figsize=(12, 2), alpha=0.5, marker="|", linewidths=1,
                             markersize=100):
    """Event-point plot: one strip per event type (ascending), each event a black mark at its time.

    Returns ``(event_list, plt, fig, axes)``.
    """
    plt = _guarded_import("matplotlib.pyplot", "matplotlib")
    import numpy as np

    event_list = np.unique(event_types)
    fig, axes = plt.subplots(len(event_list), 1, figsize=figsize, sharex=True)
    if len(event_list) == 1:
        axes = [axes]
    for k in range(len(event_list)):
        mask = event_types == event_list[k]
        timestamps_of_k = timestamps[mask]
        yy = np.repeat(0, len(timestamps_of_k))
        axes[k].scatter(timestamps_of_k, yy, marker=marker, linewidths=linewidths, alpha=alpha, color="black",
                        s=markersize)
        axes[k].xaxis.set_visible(False)
        axes[k].yaxis.set_visible(False)
        axes[k].axis("off")
    fig.tight_layout()
    return event_list, plt, fig, axes
