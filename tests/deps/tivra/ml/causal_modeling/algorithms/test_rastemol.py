"""Sparse Hawkes core: every native-backed step against the numpy transcription, checks and faults."""

import importlib.util
import pathlib
import re

import numpy as np
import pytest

from varnex_ts_libs import _hawkes
from varnex_ts_libs.deps.tivra.exceptions import TSError
from varnex_ts_libs.deps.tivra.ml.causal_modeling.algorithms import rastemol as rm

_spec = importlib.util.spec_from_file_location("hawkes_reference",
                                               pathlib.Path(__file__).with_name("hawkes_reference.py"))
ref = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(ref)

RTOL = 1e-10
INT_NAN = np.iinfo(np.int64).max
# Times near the ends of the int64 range, whose differences overflow.
_INT64_END = int(0.95 * 2 ** 63)


@pytest.fixture(scope="module", params=[("power", 12, 2), ("exp", 12, 2), ("power", 59, 2.5), ("Exponential", 59, 2)],
                ids=["power-Nh12", "exp-Nh12", "power-NhN-eta2.5", "exp-NhN"])
def state(request):
    """A random 4-type sequence (60 events) with its set-up arrays and a model away from the start."""
    decayfunc, Nh, eta = request.param
    rng = np.random.default_rng(3)
    timestamps = np.cumsum(rng.exponential(1.0, 60))
    types = rng.permutation(np.arange(60) % 4)
    event_list, idx, indices_of, Delta, ddtt, types_of = ref.setup(timestamps, types, Nh)
    D = len(event_list)
    mu = rng.uniform(0.1, 0.5, D)
    beta = rng.uniform(0.5, 2.0, D)
    A = rng.uniform(0.0, 1.0, (D, D))
    qself, qhist = ref.initialize_q(timestamps, idx, Nh, decayfunc, beta, eta)
    return dict(decayfunc=decayfunc, Nh=Nh, eta=eta, ts=timestamps, types=types, idx=idx, indices_of=indices_of,
                Delta=Delta, ddtt=ddtt, types_of=types_of, mu=mu, beta=beta, A=A, qself=qself, qhist=qhist)


def test_history_arrays_match_the_setup_loops(state):
    Delta, types_of = _hawkes.build_history(state["ts"], state["idx"], state["Nh"], INT_NAN)
    np.testing.assert_array_equal(Delta, state["Delta"])
    np.testing.assert_array_equal(types_of, state["types_of"])


def test_initialize_q_matches_transcription(state):
    got = rm.initialize_q(state["ts"], state["idx"], state["Nh"], state["decayfunc"], state["beta"], state["eta"])
    want = ref.initialize_q(state["ts"], state["idx"], state["Nh"], state["decayfunc"], state["beta"], state["eta"])
    for g, w in zip(got, want):
        np.testing.assert_allclose(g, w, rtol=RTOL)


def test_update_q_matches_transcription_in_place(state):
    s = state
    qself, qhist = s["qself"].copy(), s["qhist"].copy()
    got = rm.update_q(qself, qhist, s["idx"], s["mu"], s["beta"], s["Delta"], s["eta"], s["A"], s["decayfunc"])
    assert got[0] is qself and got[1] is qhist
    want = ref.update_q(s["qself"].copy(), s["qhist"].copy(), s["idx"], s["mu"], s["beta"], s["Delta"], s["eta"],
                        s["A"], s["decayfunc"])
    np.testing.assert_allclose(qself, want[0], rtol=RTOL)
    np.testing.assert_allclose(qhist, want[1], rtol=RTOL)


@pytest.mark.parametrize("tau", [np.log(3.0), 0.0], ids=["L0", "closed-form"])
@pytest.mark.parametrize("form", ["update_A3", "update_A"])
def test_impact_update_matches_transcription(state, form, tau):
    s = state
    D = len(s["mu"])
    args_tail = (s["indices_of"], s["qhist"], 0.1, tau, 0.01, s["decayfunc"], s["eta"], s["beta"], s["Delta"],
                 s["ddtt"])
    lead = (s["types_of"], s["idx"]) if form == "update_A3" else (s["idx"],)
    A, Q, H = s["A"].copy(), np.full((D, D), np.nan), np.full((D, D), np.nan)
    got = getattr(rm, form)(A, Q, H, *lead, *args_tail)
    A2, Q2, H2 = s["A"].copy(), np.zeros((D, D)), np.zeros((D, D))
    want = getattr(ref, form)(A2, Q2, H2, *lead, *args_tail)
    assert got[0] is A
    np.testing.assert_allclose(Q, Q2, rtol=RTOL)
    np.testing.assert_allclose(H, H2, rtol=RTOL)
    np.testing.assert_allclose(A, A2, rtol=RTOL)
    assert got[1] == want[1]


@pytest.mark.parametrize("prior", ["gg", "Gaussian", "GAMMA"])
@pytest.mark.parametrize("form", ["update_beta", "update_beta3"])
def test_beta_update_matches_transcription(state, form, prior):
    s = state
    lead = (s["types_of"], s["idx"]) if form == "update_beta3" else (s["idx"],)
    args = (s["decayfunc"], s["eta"], prior, 0.1, 1.01, 0.01, *lead, s["A"], s["indices_of"], s["qself"], s["qhist"],
            s["Delta"], s["ddtt"])
    beta = s["beta"].copy()
    assert getattr(rm, form)(beta, *args) is beta
    want = getattr(ref, form)(s["beta"].copy(), *args)
    np.testing.assert_allclose(beta, want, rtol=RTOL)


def test_beta_updates_without_types():
    # update_beta reads the history width of qhist first; update_beta3 reads nothing else.
    beta = np.zeros(0)
    assert rm.update_beta(beta, "power", 2, "gg", 0.1, 1.01, 0.01, None, None, None, None, np.zeros((3, 2)), None,
                          None) is beta
    with pytest.raises(IndexError):
        rm.update_beta(beta, "power", 2, "gg", 0.1, 1.01, 0.01, None, None, None, None, np.zeros(3), None, None)
    assert rm.update_beta3(beta, *[None] * 14) is beta


def test_mu_update_without_types_reads_nothing_else():
    mu = np.zeros(0)
    assert rm.update_mu(mu, *[None] * 7) is mu


def test_fit_matches_transcription(state, capsys):
    s = state
    result = rm.RivoskeNh(s["ts"], s["types"], s["Nh"], decayfunc=s["decayfunc"], eta=s["eta"], itr_max=4,
                          err_threshold=1e-15)
    mu, beta, A, loglik = ref.fit(s["ts"], s["types"], s["Nh"], itr_max=4, decayfunc=s["decayfunc"], eta=s["eta"])
    learned = result["learned_params"]
    np.testing.assert_allclose(learned["mu"], mu, rtol=1e-9)
    np.testing.assert_allclose(learned["beta"], beta, rtol=1e-9)
    np.testing.assert_allclose(learned["A"], A, rtol=1e-9)
    regularised = np.asarray(learned["loglik"])
    assert regularised.shape == (4,) and np.all(np.isfinite(regularised))
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "---- N(#events)=59, D(#types)=4, Nh(hist.size)={}".format(s["Nh"])
    assert out[1] == "---- itr_max=4,residual threshold=1e-15"
    assert out[-3].startswith("\tsparse_level=0.75(tau=1.099), nu_A=0.1, eps=0.01")


def test_result_record_layout_and_progress_lines(capsys):
    ts = np.array([0.0, 1.0, 3.0, 6.0, 6.5, 9.0])
    types = np.array(["b", "a", "b", "c", "a", "b"])
    result = rm.RivoskeNh(ts, types, 3, itr_max=3, reporting_interval=1, err_threshold=1e-12, sparse_level=0.5)
    assert list(result) == ["event_list", "learned_params", "regularizer_params", "training_data"]
    assert list(result["learned_params"]) == ["mu", "beta", "A", "A_epsilon", "l0norm", "qself", "qhist",
                                              "l0l2sol", "loglik"]
    assert result["regularizer_params"]["tau"] == 0.0
    np.testing.assert_array_equal(result["learned_params"]["A"], result["learned_params"]["A_epsilon"])
    assert result["learned_params"]["A"] is not result["learned_params"]["A_epsilon"]
    np.testing.assert_array_equal(result["training_data"]["event_types_idx"], [1, 0, 1, 2, 0, 1])
    lines = capsys.readouterr().out.splitlines()
    progress = [line for line in lines if "residual(mu,beta,A)" in line]
    assert [line[:5] for line in progress] == ["   2:", "   3:"]
    assert re.match(r"^   2:residual\(mu,beta,A\)=\( *\d\.\d{13}, *\d\.\d{13}, *\d\.\d{13}\),loglik=-?\d", progress[0])


@pytest.mark.parametrize("sparse_level,tau", [(0.75, 1.0986122886681098), (0.9, 2.1972245773362196), (0.5, 0.0)])
def test_l0_strength_is_the_correctly_rounded_log_odds(sparse_level, tau, capsys):
    # numpy's vectorised logarithm gives ln 3 as 1.0986122886681096 on some processors
    result = rm.RivoskeNh(np.array([0.0, 1.0, 3.0, 6.0]), np.array([0, 1, 0, 1]), 2, sparse_level=sparse_level,
                          itr_max=1)
    assert result["regularizer_params"]["tau"] == tau
    assert isinstance(result["regularizer_params"]["tau"], np.float64)


@pytest.mark.parametrize("kwargs,message", [
    (dict(itr_max=0), "0:itr_max must be at least 1"),
    (dict(reporting_interval=0), "0:reporting_interval must not be 0"),
    (dict(err_threshold=0.0), "0.0:err_threshold must be a positive finite number"),
    (dict(err_threshold=float("nan")), "nan:err_threshold must be a positive finite number"),
    (dict(prior="l2"), "l2:prior invalid"),
    (dict(eta=-1), "-1:eta must be a positive finite number"),
    (dict(eta=0), "0:eta must be a positive finite number"),
    (dict(eta=float("nan")), "nan:eta must be a positive finite number"),
    (dict(sparse_level=float("nan")), "nan:sparse_level must be in \\[0.5,1\\)"),
    # epsilon at or below 0 or NaN switched the L0 step off without a word (its logarithm is NaN)
    (dict(epsilon=0.0), "0.0:epsilon must be a positive finite number"),
    (dict(epsilon=-0.01), "-0.01:epsilon must be a positive finite number"),
    (dict(epsilon=float("nan")), "nan:epsilon must be a positive finite number"),
])
def test_bad_loop_settings_are_refused_before_printing(kwargs, message, capsys):
    with pytest.raises(TSError, match="^" + message + "$"):
        rm.RivoskeNh(np.array([0.0, 1.0, 2.0]), np.array([0, 1, 0]), 1, **kwargs)
    assert capsys.readouterr().out == ""


def test_a_history_larger_than_memory_is_refused_before_printing(monkeypatch, capsys):
    # With Nh = N the history arrays take 24 N^2 bytes (21 GiB for 30000 events): they were allocated
    # and filled until the process was killed for want of memory.
    monkeypatch.setattr("varnex_ts_libs.utils.capacity.usable_memory_bytes", lambda: 24 * 100 * 99 - 1)
    ts, types = np.arange(100.0), np.arange(100) % 3
    with pytest.raises(TSError, match="^99:the history arrays of 100 events need .* GiB, more than the"):
        rm.RivoskeNh(ts, types, 99)
    assert capsys.readouterr().out == ""
    rm.RivoskeNh(ts, types, 98, itr_max=1)  # 24 * 100 * 98 bytes fit


@pytest.mark.parametrize("ts,types,Nh,message", [
    (np.arange(5.0), np.arange(4), 1, "Length differs:timestamp and event_types"),
    (np.arange(4.0), np.arange(4), 4, "Nh is too large (cannot be greater than N)"),
    (np.arange(4.0), np.arange(4), -1, "Nh cannot be negative)"),
    ([0.0, 1.0], np.arange(2), 1, "timestamps must be numpy 1D array"),
    (np.array([0.0, 2.0, 1.0, 3.0]), np.arange(4), 1, "timestamps must be time-ordered."),
    (np.arange(3.0) + 1j, np.arange(3), 1, "timestamps must be real numbers."),  # the imaginary parts were dropped
    # Differences of integers wrapped around: unsigned times in any order, and int64 times at the ends
    # of their range, passed as ordered and the fit ran on them.
    (np.array([0, 2, 1, 3], dtype=np.uint64), np.arange(4), 1, "timestamps must be time-ordered."),
    (np.array([_INT64_END, -_INT64_END], dtype=np.int64), np.arange(2), 1, "timestamps must be time-ordered."),
])
def test_verify_timeorder_refusals(ts, types, Nh, message):
    with pytest.raises(TSError) as err:
        rm.verify_timeorder(ts, types, Nh)
    assert str(err.value) == message


def test_verify_timeorder_moves_a_nan_time_last_with_its_type():
    ts, types = np.array([1.0, np.nan, 2.0]), np.array(["a", "b", "c"])
    out_ts, out_types = rm.verify_timeorder(ts, types, 1)
    np.testing.assert_array_equal(out_ts, [1.0, 2.0, np.nan])
    np.testing.assert_array_equal(out_types, ["a", "c", "b"])
    assert out_ts is not ts and out_types is not types
    np.testing.assert_array_equal(ts, [1.0, np.nan, 2.0])


@pytest.mark.parametrize("ts,message", [
    (np.array([1.0, np.nan, 2.0]), "timestamps must be finite numbers."),
    (np.array([1.0, 2.0, np.inf]), "timestamps must be finite numbers."),
    (np.array([-1e300, 0.0, 1e300]), "timestamps span too long a time for the fit; rescale them."),
    (np.array([0.0, 1.0, 1e155]), "timestamps span too long a time for the fit; rescale them."),
])
def test_the_fit_refuses_timestamps_it_cannot_take(ts, message, capsys):
    # verify_timeorder passes them (a NaN moved last); the fit's sums would come out NaN or overflow
    rm.verify_timeorder(ts, np.arange(3), 1)
    with pytest.raises(TSError) as err:
        rm.RivoskeNh(ts, np.array([0, 1, 0]), 1, itr_max=2)
    assert str(err.value) == message
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("decayfunc", ["power", "exp"])
def test_timestamps_on_a_scale_the_fit_cannot_take_raise_instead_of_fitting_nan(decayfunc, capsys):
    rng = np.random.default_rng(3)
    timestamps = np.cumsum(rng.exponential(1.0, 60))
    types = rng.permutation(np.arange(60) % 4)
    learned = rm.RivoskeNh(timestamps, types, 59, decayfunc=decayfunc, itr_max=5)["learned_params"]
    assert all(np.all(np.isfinite(learned[name])) for name in ("mu", "beta", "A"))
    capsys.readouterr()
    with pytest.raises(TSError, match="^timestamps span too long a time for the fit; rescale them.$"):
        rm.RivoskeNh(timestamps * 1e300, types, 59, decayfunc=decayfunc, itr_max=5)
    assert capsys.readouterr().out == ""
    # Representable, but the baseline update loses its root to cancellation on this scale.
    with pytest.raises(TSError, match=r"^the fit gave non-finite parameters \(mu, beta or A\); rescale"), \
            np.errstate(divide="ignore", invalid="ignore"):
        rm.RivoskeNh(timestamps * 1e20, types, 59, decayfunc=decayfunc, itr_max=5)


def test_int64_times_at_the_ends_of_their_range_are_ordered():
    # Their difference wrapped around below 0, and ascending times were refused as unordered.
    ts = np.array([-_INT64_END, _INT64_END], dtype=np.int64)
    out_ts, _ = rm.verify_timeorder(ts, np.arange(2), 1)
    np.testing.assert_array_equal(out_ts, ts.astype(np.float64))


def test_verify_timeorder_converts_integer_times_only():
    ints = np.array([0, 1, 1, 2])
    types = np.array([1, 2, 3, 4])
    out_ts, out_types = rm.verify_timeorder(ints, types, 2)
    assert out_ts.dtype == np.float64 and out_types is types
    floats = np.array([0.0, 1.0])
    assert rm.verify_timeorder(floats, np.array([0, 1]), 0)[0] is floats


@pytest.mark.parametrize("args,message", [
    (("linear", 0.75, "gg", 0.1, 0.1, 0.1, 1.0, 0.1, 1.0, 0.1), "linear:decayfunc invalid"),
    (("linear", 1.0, "gg", 0.1, 0.1, 0.1, 1.0, 0.1, 1.0, 0.1), "linear:decayfunc invalid"),
    (("Pow-law", 1, "gg", 0.1, 0.1, 0.1, 1.0, 0.1, 1.0, 0.1), "1:sparse_level must be in [0.5,1)"),
    (("exp", 0.49, "gg", 0.1, 0.1, 0.1, 1.0, 0.1, 1.0, 0.1), "0.49:sparse_level must be in [0.5,1)"),
    (("exp", 0.5, "gam", 0.1, 0.1, 0.1, 1.0, 0.1, 1.0, 0.1), "gam:prior invalid"),
    (("exp", 0.5, "GG", -1, 0.1, 0.1, 0, 0.1, 1.0, 0.1), "L2 strengths must be positive"),
    (("exp", 0.5, "gauss", 0.1, 0.1, 0.1, 1.0, 0.1, 0.999, 0.1), "Gamma prior shape must not be less than 1"),
    (("exp", 0.5, "gauss", 0.1, 0.1, 0.1, 1.0, 0, 1.0, 0.1), "Gamma prior rates must be positive"),
    (("exp", float("nan"), "gg", 0.1, 0.1, 0.1, 1.0, 0.1, 1.0, 0.1), "nan:sparse_level must be in [0.5,1)"),
    (("exp", 0.5, "gg", float("nan"), 0.1, 0.1, 1.0, 0.1, 1.0, 0.1), "L2 strengths must be positive"),
    (("exp", 0.5, "gg", 0.1, 0.1, 0.1, float("nan"), 0.1, 1.0, 0.1), "Gamma prior shape must not be less than 1"),
    (("exp", 0.5, "gg", 0.1, 0.1, 0.1, 1.0, 0.1, 1.0, float("nan")), "Gamma prior rates must be positive"),
])
def test_verify_input_refusals(args, message):
    with pytest.raises(TSError) as err:
        rm.verify_input(*args)
    assert str(err.value) == message


@pytest.mark.parametrize("n,Nh,want", [(5, 3, [2, 3, 4]), (3, 3, [0, 1, 2]), (1, 3, [0]), (4, 0, []), (0, 0, [])])
def test_history_of(n, Nh, want):
    np.testing.assert_array_equal(rm.history_of(n, Nh), want)


@pytest.mark.parametrize("n", [0, -2])
def test_history_of_invalid_index(n):
    with pytest.raises(TSError, match="^{}:Invalid index$".format(n)):
        rm.history_of(n, 3)


def test_exclude_zeroth_instance_makes_a_new_array():
    a = np.array([4, 9])
    out = rm.exclude_zeroth_instance(a)
    assert out is not a
    np.testing.assert_array_equal(rm.exclude_zeroth_instance(np.array([3, 0, 0, 7])), [3, 7])


@pytest.mark.parametrize("func", ["exp", "POWER"])
def test_kernel_integral_is_the_antiderivative_of_the_decay(func):
    from scipy.integrate import quad

    beta, eta, u1, u2 = 0.8, 2, 0.3, 4.0
    mass = rm.decay_integral(beta, u2, func, eta) - rm.decay_integral(beta, u1, func, eta)
    assert mass == pytest.approx(quad(lambda u: rm.decay(beta, u, func, eta), u1, u2)[0], rel=1e-10)
    assert rm.decay_integral(beta, 0.0, func, eta) == -1
    h = 1e-6
    numeric = (np.log(rm.decay(beta + h, 2.0, func, eta) / (beta + h))
               - np.log(rm.decay(beta - h, 2.0, func, eta) / (beta - h))) / (2 * h)
    assert rm.ln_decay_derivative(beta, 2.0, func, eta) == pytest.approx(numeric, rel=1e-6)


@pytest.mark.parametrize("func,eta", [("exp", 2), ("power", 2), ("Power", 2.5)])
def test_kernels_are_the_exponential_and_lomax_densities(func, eta):
    from scipy import stats

    beta = 0.8
    u = np.linspace(0.0, 6.0, 13)
    law = stats.expon(scale=1 / beta) if func == "exp" else stats.lomax(eta, scale=1 / beta)
    np.testing.assert_allclose(rm.decay(beta, u, func, eta), law.pdf(u), rtol=1e-12)
    np.testing.assert_allclose(rm.decay_integral(beta, u, func, eta) + 1, law.cdf(u), rtol=1e-12, atol=1e-15)


def test_unknown_kernel_name():
    with pytest.raises(TSError, match="^Gauss:undefined decay func type$"):
        rm.decay(1.0, 0.5, "Gauss", 2)


@pytest.mark.parametrize("tau,x,x_sparse,l0norm", [(5, [0.01], [0.0], 0), (4, [1.0], [1.0], 1)])
def test_l0l2_switch_off(tau, x, x_sparse, l0norm):
    out = rm.L0L2sqlog_plus_linear(np.array([1.0]), np.array([0.0]), tau, 1.0, 0.01)
    np.testing.assert_allclose(out["x"], x)
    np.testing.assert_allclose(out["x_sparse"], x_sparse)
    assert out["l0norm"] == l0norm
    np.testing.assert_allclose(out["x_noL0"], [1.0])


def test_worked_values_of_initial_and_updated_responsibilities():
    ts = np.array([0.0, 1.0, 3.0])
    idx = np.zeros(3, dtype="uint64")
    qself, qhist = rm.initialize_q(ts, idx, 2, "exp", np.array([1.0]), 2)
    np.testing.assert_allclose(qself[1:], [0.7310586, 0.8437947], rtol=1e-6)
    np.testing.assert_allclose(qhist[2], [0.0420101, 0.1141952], rtol=1e-6)
    Delta = np.array([[np.nan, np.nan], [1, np.nan], [3, 2]])
    rm.update_q(qself, qhist, idx, np.array([0.5]), np.array([1.0]), Delta, 2, np.array([[1.0]]), "exp")
    np.testing.assert_allclose(qself[1:], [0.5761169, 0.7297967], rtol=1e-6)
    assert np.isnan(qhist[1, 1]) and np.isnan(qself[0])


def test_initialize_mu_and_gamma_sum():
    mu = rm.initialize_mu(np.array([0, 1, 2, 10.0]), np.array([0, 1, 0, 0], dtype="uint64"), 1.001, 0.01)
    np.testing.assert_allclose(mu, [3.001 / 10.01, 1.001 / 10.01])
    assert rm.ln_gamma_sum(np.array([0.0, 2.0]), 1, 0.5) == -1.0
    assert rm.ln_gamma_sum(np.array([1.0, np.e]), 2, 1) == pytest.approx(-np.e)


@pytest.mark.parametrize("call,error", [
    (lambda s: rm.update_q(s["qself"].astype(np.float32), s["qhist"], s["idx"], s["mu"], s["beta"], s["Delta"], 2,
                           s["A"], "exp"), ValueError),
    (lambda s: rm.update_q(s["qself"], s["qhist"][:5].copy(), s["idx"], s["mu"], s["beta"], s["Delta"], 2, s["A"],
                           "exp"), (ValueError, IndexError)),
    (lambda s: rm.update_q(s["qself"].copy(), s["qhist"].copy(), s["idx"], s["mu"][:1], s["beta"], s["Delta"], 2,
                           s["A"], "exp"), IndexError),
    (lambda s: rm.update_A3(s["A"].copy(), np.zeros((4, 4)), np.zeros((4, 4)), s["types_of"], s["idx"],
                            [np.array([1, 999])] * 4, s["qhist"], 0.1, 1.0, 0.01, "exp", 2, s["beta"], s["Delta"],
                            s["ddtt"]), IndexError),
    (lambda s: rm.update_A3(s["A"].copy(), np.zeros((4, 4)), np.zeros((4, 4)), s["types_of"][:, :1].copy(),
                            s["idx"], s["indices_of"], s["qhist"], 0.1, 1.0, 0.01, "exp", 2, s["beta"], s["Delta"],
                            s["ddtt"]), ValueError),
    (lambda s: rm.update_beta(s["beta"].copy(), "exp", 2, "gg", 0.1, 1.01, 0.01, s["idx"], s["A"],
                              s["indices_of"][:2], s["qself"], s["qhist"], s["Delta"], s["ddtt"]), IndexError),
    (lambda s: rm.update_beta3(s["beta"].copy(), "exp", 2, "gg", 0.1, 1.01, 0.01, s["types_of"] + 7, s["idx"],
                               s["A"], s["indices_of"], s["qself"], s["qhist"], s["Delta"], s["ddtt"]), IndexError),
    (lambda s: rm.initialize_q(s["ts"], s["idx"][:3], 2, "exp", s["beta"], 2), IndexError),
], ids=["float32-qself", "short-qhist", "short-mu", "index-beyond-rows", "types_of-shape", "short-indices_of",
        "type-beyond-A", "short-types"])
def test_bad_kernel_input_raises(state, call, error):
    with pytest.raises(error):
        call(state)


def test_type_indices_must_be_integers(state):
    with pytest.raises(TypeError, match="integers"):
        _hawkes.build_history(state["ts"], state["idx"].astype(float) + 0.5, state["Nh"], INT_NAN)
    with pytest.raises(TypeError, match="integers"):
        rm.initialize_q(state["ts"], state["idx"].astype(float), state["Nh"], state["decayfunc"], state["beta"], 2)
    with pytest.raises(TypeError, match="integers"):
        rm.update_A3(state["A"].copy(), np.zeros((4, 4)), np.zeros((4, 4)), state["types_of"].astype(float),
                     state["idx"], state["indices_of"], state["qhist"], 0.1, 1.0, 0.01, "exp", 2, state["beta"],
                     state["Delta"], state["ddtt"])
    with pytest.raises(TypeError, match="integers"):
        rm.update_A3(state["A"].copy(), np.zeros((4, 4)), np.zeros((4, 4)), state["types_of"], state["idx"],
                     [i.astype(float) for i in state["indices_of"]], state["qhist"], 0.1, 1.0, 0.01, "exp", 2,
                     state["beta"], state["Delta"], state["ddtt"])
    _hawkes.build_history(np.zeros(0), [], 0, INT_NAN)  # an empty list holds no index to check


@pytest.mark.parametrize("times", [np.arange(6.0) + 0.5j, np.array(["0", "1", "2", "3", "4", "5"]),
                                   np.arange(6.0).astype(object)], ids=["complex", "text", "object"])
def test_the_native_calls_refuse_times_that_are_not_real_numbers(times):
    # complex times lost their imaginary parts, text ones were parsed as numbers
    types = np.array([0, 1, 0, 1, 0, 1])
    with pytest.raises(ValueError, match="numeric array"):
        _hawkes.build_history(times, types, 2, INT_NAN)
    with pytest.raises(TypeError, match="real numbers"):
        _hawkes.align_events(times, 0.0, 1.0, 1.0, 6.0, 6, True, 0)
