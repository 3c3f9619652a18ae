"""Implementation routines of the sparse (L0-regularised) multivariate Hawkes algorithm.

``RivoskeNh`` fits baseline rates ``mu``, decay parameters ``beta`` and a sparse impact
matrix ``A`` to one sequence of typed events by a minorisation-maximisation iteration; the
other functions are its steps. The O(N * Nh) loops run in the native module
``varnex_ts_libs._hawkes``; numpy and the kernels are imported inside each function.
"""


def RivoskeNh(timestamps, event_types, Nh, sparse_level=0.75, decayfunc="power", prior="gg", itr_max=50,
              err_threshold=1e-4, reporting_interval=10, nu_mu=0.1, nu_beta=0.1, nu_A=0.1, epsilon=0.01,
              a_mu=1.001, b_mu=0.01, a_beta=1.01, b_beta=0.01, eta=2):
    """Fit an L0-sparse multivariate Hawkes model to one event sequence.

    Parameters
    ----------
    timestamps : numpy.ndarray
        Times of the N+1 events (event 0 is the genesis event), ascending.
    event_types : numpy.ndarray
        Type label of every event.
    Nh : int
        History size, 0 <= Nh <= N: the number of earlier events that can trigger an event.
    sparse_level : float
        Probability of a zero entry of ``A`` (Bernoulli prior), in [0.5, 1).
    decayfunc : str
        Decay kernel, "power" or "exponential" (lower-cased prefix "pow" or "exp").
    prior : str
        Prior of ``mu`` and ``beta``: "gauss", "gamma" or "gg" (both).
    itr_max : int
        Maximum number of iterations (at least 1).
    err_threshold : float
        Convergence threshold on the relative change of the parameters (positive, finite).
    reporting_interval : int
        Iterations between progress lines (not 0).
    nu_mu, nu_beta, nu_A : float
        L2 strengths of ``mu``, ``beta`` and ``A`` (> 0).
    epsilon : float
        Threshold under which an entry of ``A`` counts as zero (positive, finite).
    a_mu, b_mu, a_beta, b_beta : float
        Shapes (>= 1) and rates (> 0) of the Gamma priors of ``mu`` and ``beta``.
    eta : int or float
        Exponent of the power kernel.

    Raises
    ------
    TSError
        On a bad sequence, history size, hyper-parameter or loop setting, or a history (3 arrays of
        (N+1) x Nh cells) larger than the memory this process can use, before anything is printed;
        and when the fit ends with a parameter that is not finite.

    Returns
    -------
    dict
        {"event_list", "learned_params" (mu, beta, A, A_epsilon, l0norm, qself, qhist, l0l2sol,
        loglik), "regularizer_params" (decayfunc, prior, nu_A, sparse_level, tau, epsilon, nu_mu,
        nu_beta, a_mu, b_mu, a_beta, b_beta), "training_data" (timestamps, event_types,
        event_types_idx)}.
    """
    import math

    import numpy as np

    from varnex_ts_libs import _hawkes
    from varnex_ts_libs.deps.tivra.exceptions import TSError

    INT_NAN = np.iinfo(np.int64).max
    timestamps, event_types = verify_timeorder(timestamps, event_types, Nh)
    _check_fit_timestamps(timestamps)
    verify_input(decayfunc, sparse_level, prior, nu_mu, nu_beta, nu_A, a_mu, b_mu, a_beta, b_beta)
    if not itr_max >= 1:
        raise TSError("{}:itr_max must be at least 1".format(itr_max))
    if reporting_interval == 0:
        raise TSError("{}:reporting_interval must not be 0".format(reporting_interval))
    if not (np.isfinite(err_threshold) and err_threshold > 0):
        raise TSError("{}:err_threshold must be a positive finite number".format(err_threshold))
    if not (np.isfinite(epsilon) and epsilon > 0):
        # The switched-off entries hold epsilon and the L0 step weighs them by its logarithm.
        raise TSError("{}:epsilon must be a positive finite number".format(epsilon))
    if decayfunc.lower().startswith("pow") and not (np.isfinite(eta) and eta > 0):
        # The power decay is a density only for a positive exponent.
        raise TSError("{}:eta must be a positive finite number".format(eta))
    _check_history_fits_in_memory(len(timestamps), Nh)

    event_list, inverse = np.unique(event_types, return_inverse=True)
    N = len(event_types) - 1
    D = len(event_list)
    # The libm logarithm: numpy's vectorised one can be a unit in the last place off on some
    # processors (ln 3 as 1.0986122886681096), so one sparse level gave two values of tau.
    tau = np.float64(math.log(sparse_level / (1 - sparse_level)))
    print("---- N(#events)={}, D(#types)={}, Nh(hist.size)={}".format(N, D, Nh))

    event_types_idx = inverse.reshape(-1).astype("uint64")
    order = np.argsort(event_types_idx, kind="stable").astype(np.int64)
    counts = np.bincount(inverse.reshape(-1), minlength=D)
    indices_of = np.split(order, np.cumsum(counts)[:-1])
    Delta, types_of = _hawkes.build_history(timestamps, event_types_idx, Nh, INT_NAN)
    ddtt = np.zeros(N + 1)
    ddtt[0] = np.nan
    ddtt[1:] = timestamps[1:] - timestamps[:-1]

    mu = initialize_mu(timestamps, event_types_idx, a_mu, b_mu)
    beta = mu.copy()
    A = initialize_A(timestamps, event_types_idx, nu_A, tau)
    qself, qhist = initialize_q(timestamps, event_types_idx, Nh, decayfunc, beta=beta, eta=eta)
    print("---- itr_max={},residual threshold={}".format(itr_max, err_threshold))
    digits = int(1 + np.abs(np.log10(err_threshold)))
    Q = np.zeros([D, D])
    H = np.zeros([D, D])
    loglik = []
    beta_old = 2 * beta.copy()
    mu_old = 2 * mu.copy()
    A_old = 2 * A.copy()
    family = 0 if decayfunc.lower().startswith("exp") else 1

    for itr in range(itr_max):
        mu = update_mu(mu, prior, qself, indices_of, ddtt, nu_mu, a_mu, b_mu)
        A, l0norm, l0l2sol = update_A3(A, Q, H, types_of, event_types_idx, indices_of, qhist, nu_A, tau, epsilon,
                                       decayfunc, eta, beta, Delta, ddtt)
        beta = update_beta(beta, decayfunc, eta, prior, nu_beta, a_beta, b_beta, event_types_idx, A, indices_of,
                           qself, qhist, Delta, ddtt)
        qself, qhist = update_q(qself, qhist, event_types_idx, mu, beta, Delta, eta, A, decayfunc)

        loglik0, loglik1 = _hawkes.log_likelihood(event_types_idx, mu, beta, A, Delta, ddtt, family, float(eta))
        p = prior.lower()
        if p.startswith("gau"):
            ln_Gauss_mu = -0.5 * nu_mu * np.sum(mu * mu)
            ln_gamma_mu = 0.0
            ln_Gauss_beta = -0.5 * nu_beta * np.sum(beta * beta)
            ln_gamma_beta = 0.0
        elif p.startswith("gam"):
            ln_Gauss_mu = 0.0
            ln_gamma_mu = ln_gamma_sum(mu, a_mu, b_mu)
            ln_Gauss_beta = 0.0
            ln_gamma_beta = ln_gamma_sum(beta, a_beta, b_beta)
        else:
            ln_Gauss_mu = -0.5 * nu_mu * np.sum(mu * mu)
            ln_gamma_mu = ln_gamma_sum(mu, a_mu, b_mu)
            ln_Gauss_beta = -0.5 * nu_beta * np.sum(beta * beta)
            ln_gamma_beta = ln_gamma_sum(beta, a_beta, b_beta)
        ln_Gauss_A = -0.5 * nu_A * np.sum(A * A)
        ln_Bernoulli_A = -tau * l0norm
        loglik_reg = ln_Gauss_mu + ln_gamma_mu + ln_Gauss_beta + ln_gamma_beta + ln_Gauss_A + ln_Bernoulli_A
        loglik_total = loglik0 + loglik1 + loglik_reg
        loglik.append(loglik_total)

        errb = np.abs(1 - np.sum(beta * beta_old) / np.sum(beta ** 2))
        errm = np.abs(1 - np.sum(mu * mu_old) / np.sum(mu ** 2))
        errA = np.abs(1 - np.sum(A * A_old) / np.sum(A ** 2))
        if errb < err_threshold and errm < err_threshold and errA < err_threshold:
            print("---- Converged(th={}) at itr={}".format(err_threshold, itr + 1))
            print("\tfinal residual(mu,beta,A)=({:.4g},{:.4g},{:.4g}),loglik={}".format(errm, errb, errA,
                                                                                       loglik_total))
            break
        if (itr + 1) % reporting_interval == 0 and itr != 0:
            print("{:4d}:residual(mu,beta,A)=(".format(itr + 1), end="")
            print("{:{dd}.{digits}f},".format(errm, dd=digits + 2, digits=digits), end="")
            print("{:{dd}.{digits}f},".format(errb, dd=digits + 2, digits=digits), end="")
            print("{:{dd}.{digits}f}".format(errA, dd=digits + 2, digits=digits), end="")
            print("),loglik={}".format(loglik_total))
        beta_old[:] = beta
        mu_old[:] = mu
        A_old[:, :] = A

    if not (np.all(np.isfinite(mu)) and np.all(np.isfinite(beta)) and np.all(np.isfinite(A))):
        raise TSError("the fit gave non-finite parameters (mu, beta or A); rescale the timestamps.")
    print("\tsparse_level={}(tau={:.4g}), nu_A={}, eps={}".format(sparse_level, tau, nu_A, epsilon))
    print("\tdecayfunc={}, nu_beta={}, a_beta={}, b_beta={}".format(decayfunc, nu_beta, a_beta, b_beta))
    print("\tprior={}, nu_mu={}, a_mu={}, b_mu={}, final loglik={}".format(prior, nu_mu, a_mu, b_mu, loglik_total))
    if tau > 0:
        A_final = l0l2sol.get("x_sparse").reshape([D, D], order="C")
    else:
        A_final = A.copy()
    regularizer_params = {"decayfunc": decayfunc, "prior": prior, "nu_A": nu_A, "sparse_level": sparse_level,
                          "tau": tau, "epsilon": epsilon, "nu_mu": nu_mu, "nu_beta": nu_beta, "a_mu": a_mu,
                          "b_mu": b_mu, "a_beta": a_beta, "b_beta": b_beta}
    learned_params = {"mu": mu, "beta": beta, "A": A_final, "A_epsilon": A, "l0norm": l0norm, "qself": qself,
                      "qhist": qhist, "l0l2sol": l0l2sol, "loglik": loglik}
    training_data = {"timestamps": timestamps, "event_types": event_types, "event_types_idx": event_types_idx}
    return {"event_list": event_list, "learned_params": learned_params, "regularizer_params": regularizer_params,
            "training_data": training_data}


def verify_input(decayfunc, sparse_level, prior, nu_mu, nu_beta, nu_A, a_mu, b_mu, a_beta, b_beta):
    """Check the hyper-parameters of the fit.

    Parameters
    ----------
    decayfunc, sparse_level, prior, nu_mu, nu_beta, nu_A, a_mu, b_mu, a_beta, b_beta
        As for ``RivoskeNh``.

    Raises
    ------
    TSError
        With the message of the first failing check.

    Returns
    -------
    None
    """
    from varnex_ts_libs.deps.tivra.exceptions import TSError

    if not decayfunc.lower().startswith(("exp", "pow")):
        raise TSError("{}:decayfunc invalid".format(decayfunc))
    # Written so that NaN, which fails every comparison, is refused as well.
    if not 0.5 <= sparse_level < 1:
        raise TSError("{}:sparse_level must be in [0.5,1)".format(sparse_level))
    if not prior.lower().startswith(("gauss", "gamma", "gg")):
        raise TSError("{}:prior invalid".format(prior))
    for value in [nu_mu, nu_beta, nu_A]:
        if not value > 0:
            raise TSError("L2 strengths must be positive")
    for value in [a_mu, a_beta]:
        if not value >= 1:
            raise TSError("Gamma prior shape must not be less than 1")
    for value in [b_mu, b_beta]:
        if not value > 0:
            raise TSError("Gamma prior rates must be positive")
    return None


def verify_timeorder(timestamps, event_types, Nh):
    """Check the event sequence and return it with float64 timestamps.

    Parameters
    ----------
    timestamps : numpy.ndarray
        Event times, ascending; a NaN passes and is moved last, with its event type.
    event_types : numpy.ndarray
        Type label of every event, as long as ``timestamps``.
    Nh : int
        History size, 0 <= Nh <= len(event_types) - 1.

    Raises
    ------
    TSError
        On different lengths, a bad ``Nh``, non-array input, complex or unordered timestamps.

    Returns
    -------
    tuple
        (timestamps as float64, event_types).
    """
    import numpy as np

    from varnex_ts_libs.deps.tivra.exceptions import TSError

    if len(event_types) != len(timestamps):
        raise TSError("Length differs:timestamp and event_types")
    if Nh > len(event_types) - 1:
        raise TSError("Nh is too large (cannot be greater than N)")
    if Nh < 0:
        raise TSError("Nh cannot be negative)")
    if not isinstance(timestamps, np.ndarray):
        raise TSError("timestamps must be numpy 1D array")
    if not isinstance(event_types, np.ndarray):
        raise TSError("event_types must be numpy 1D array")
    if np.iscomplexobj(timestamps):
        raise TSError("timestamps must be real numbers.")
    if timestamps.dtype.kind in "iu":
        # Differences of integers wrap around at the ends of their range, and unsigned ones never fall
        # below 0, so that unordered times would pass: neighbours are compared instead.
        isTimeOrdered = not np.any(timestamps[1:] < timestamps[:-1])
    else:
        dt_timestamps = timestamps[1:] - timestamps[:-1]
        isTimeOrdered = np.sum(dt_timestamps < 0) == 0
    if not isTimeOrdered:
        raise TSError("timestamps must be time-ordered.")
    if not isinstance(timestamps[0], float):
        timestamps = np.array(timestamps, dtype="float64")
    if not np.array_equal(timestamps, np.sort(timestamps)):
        # After the order test only a NaN, which never compares equal, gets here: it goes last.
        idxes = np.argsort(timestamps)
        return timestamps[idxes], event_types[idxes]
    return timestamps, event_types


def _check_fit_timestamps(timestamps):
    """Refuse timestamps that the fit cannot take: a NaN or an infinity, and a span whose square
    overflows (the baseline and decay updates square sums of inter-event times)."""
    import numpy as np

    from varnex_ts_libs.deps.tivra.exceptions import TSError

    if not np.all(np.isfinite(timestamps)):
        raise TSError("timestamps must be finite numbers.")
    if not timestamps[-1] - timestamps[0] <= np.sqrt(np.finfo(np.float64).max):
        raise TSError("timestamps span too long a time for the fit; rescale them.")


def _check_history_fits_in_memory(rows, Nh):
    """Refuse a history that cannot fit in memory: ``Delta``, ``types_of`` and ``qhist`` hold
    8 bytes per event and history slot each, for the whole fit (with ``Nh`` = N, 24·N² bytes),
    and a history larger than the memory would end the process instead of raising."""
    from varnex_ts_libs.deps.tivra.exceptions import TSError
    from varnex_ts_libs.utils.capacity import usable_memory_bytes

    need = 3 * 8 * int(rows) * int(Nh)
    limit = usable_memory_bytes()
    if limit is not None and need > limit:
        raise TSError("{}:the history arrays of {} events need {:.4g} GiB, more than the {:.4g} GiB of memory "
                      "this process can use; choose a smaller Nh".format(Nh, rows, need / 2 ** 30, limit / 2 ** 30))


def history_of(n, Nh):
    """Indices of the history of event n: the min(n, Nh) events before it, oldest first.

    Parameters
    ----------
    n : int
        Event index.
    Nh : int
        History size.

    Raises
    ------
    TSError
        "{n}:Invalid index" for n <= 0 with n < Nh.

    Returns
    -------
    numpy.ndarray
        The history indices.
    """
    import numpy as np

    from varnex_ts_libs.deps.tivra.exceptions import TSError

    if n >= Nh:
        return np.arange(n - Nh, n)
    if 0 < n:
        return np.arange(0, n)
    raise TSError("{}:Invalid index".format(n))


def exclude_zeroth_instance(instance_index_array):
    """A new array of the event indices without the genesis event's index 0.

    Parameters
    ----------
    instance_index_array : numpy.ndarray
        Event indices.

    Returns
    -------
    numpy.ndarray
        Every element that is not 0, in input order.
    """
    import numpy as np

    zero_idx = np.where(instance_index_array == 0)
    return np.delete(instance_index_array, zero_idx)


def _by_family(func, exponential, power, beta, u, eta):
    """`exponential(beta, u)` for a decay family whose name starts with "exp", `power(beta, u, eta)` for
    one that starts with "pow" (any letter case); TSError "{func}:undefined decay func type" otherwise."""
    from varnex_ts_libs.deps.tivra.exceptions import TSError

    if func.lower().startswith("exp"):
        return exponential(beta, u)
    if func.lower().startswith("pow"):
        return power(beta, u, eta)
    raise TSError("{}:undefined decay func type".format(func))


def decay(beta, u, func, eta, **kwargs):
    """Decay function of the family named by ``func`` ("exp..." or "pow...") at the lags ``u``.

    Parameters
    ----------
    beta : float
        Decay rate.
    u : float or numpy.ndarray
        Lags.
    func : str
        Family name.
    eta : float
        Exponent of the power family.

    Raises
    ------
    TSError
        "{func}:undefined decay func type" for an unknown family.

    Returns
    -------
    float or numpy.ndarray
        The decay function at ``u``.
    """
    return _by_family(func, decay_exponential, decay_power, beta, u, eta)


def decay_integral(beta, u, func, eta, **kwargs):
    """Indefinite integral of the decay function at the lags ``u`` (F(0) = -1, F -> 0).

    Parameters
    ----------
    beta, u, func, eta
        As for ``decay``.

    Raises
    ------
    TSError
        "{func}:undefined decay func type" for an unknown family.

    Returns
    -------
    float or numpy.ndarray
        The integral at ``u``.
    """
    return _by_family(func, decay_integral_exponential, decay_integral_power, beta, u, eta)


def dh_derivative(beta, u, func, eta, **kwargs):
    """Derivative with respect to ``beta`` of the indefinite integral of the decay function.

    Parameters
    ----------
    beta, u, func, eta
        As for ``decay``.

    Raises
    ------
    TSError
        "{func}:undefined decay func type" for an unknown family.

    Returns
    -------
    float or numpy.ndarray
        The derivative at ``u``.
    """
    return _by_family(func, dh_derivative_exponential, dh_derivative_power, beta, u, eta)


def ln_decay_derivative(beta, u, func, eta, **kwargs):
    """Derivative with respect to ``beta`` of ln(decay / beta).

    Parameters
    ----------
    beta, u, func, eta
        As for ``decay``.

    Raises
    ------
    TSError
        "{func}:undefined decay func type" for an unknown family.

    Returns
    -------
    float or numpy.ndarray
        The derivative at ``u``.
    """
    return _by_family(func, ln_decay_derivative_exponential, ln_decay_derivative_power, beta, u, eta)


def decay_exponential(beta, u):
    """Exponential decay ``beta * exp(-beta * u)``.

    Parameters
    ----------
    beta, u
        Decay rate and lags.

    Returns
    -------
    numpy value
        The decay at ``u``.
    """
    import numpy as np

    return beta * np.exp((-beta) * u)


def decay_power(beta, u, eta):
    """Power (Lomax) decay ``eta * beta * (1 + beta * u) ** (-eta - 1)``.

    Parameters
    ----------
    beta, u, eta
        Decay rate, lags and exponent.

    Returns
    -------
    float or numpy.ndarray
        The decay at ``u``.
    """
    return eta * beta * (1 + beta * u) ** ((-eta) - 1)


def decay_integral_exponential(beta, u):
    """Indefinite integral of the exponential decay, ``-exp(-beta * u)``.

    Parameters
    ----------
    beta, u
        Decay rate and lags.

    Returns
    -------
    numpy value
        The integral at ``u``.
    """
    import numpy as np

    return -(np.exp((-beta) * u))


def decay_integral_power(beta, u, eta):
    """Indefinite integral of the power decay, ``-(1 + beta * u) ** (-eta)``.

    Parameters
    ----------
    beta, u, eta
        Decay rate, lags and exponent.

    Returns
    -------
    float or numpy.ndarray
        The integral at ``u``.
    """
    return -((1 + beta * u) ** (-eta))


def dh_derivative_exponential(beta, u):
    """``beta``-derivative of the exponential integral, ``u * exp(-beta * u)``.

    Parameters
    ----------
    beta, u
        Decay rate and lags.

    Returns
    -------
    numpy value
        The derivative at ``u``.
    """
    import numpy as np

    return u * np.exp((-beta) * u)


def dh_derivative_power(beta, u, eta):
    """``beta``-derivative of the power integral, ``eta * u * (1 + beta * u) ** (-eta - 1)``.

    Parameters
    ----------
    beta, u, eta
        Decay rate, lags and exponent.

    Returns
    -------
    float or numpy.ndarray
        The derivative at ``u``.
    """
    return eta * u * (1 + beta * u) ** ((-eta) - 1)


def ln_decay_derivative_exponential(beta, u):
    """``beta``-derivative of ln(exponential decay / beta): the negated lags.

    Parameters
    ----------
    beta, u
        Decay rate and lags.

    Returns
    -------
    float or numpy.ndarray
        ``-u``.
    """
    return -(u)


def ln_decay_derivative_power(beta, u, eta):
    """``beta``-derivative of ln(power decay / beta), ``-(eta + 1) * u / (1 + beta * u)``.

    Parameters
    ----------
    beta, u, eta
        Decay rate, lags and exponent.

    Returns
    -------
    float or numpy.ndarray
        The derivative at ``u``.
    """
    return -(eta + 1) * u / (1 + beta * u)


def update_beta(beta, decayfunc, eta, prior, nu_beta, a_beta, b_beta, event_types_idx, A, indices_of, qself, qhist,
                Delta, ddtt):
    """Updates beta (decay parameter) in the Minorization-Maximization algorithm.

    denom_beta_k is a function of beta itself, so beta must be initialised. The history of
    event n is its first min(n, Nh) columns; history types come from ``event_types_idx``.

    Parameters
    ----------
    beta : numpy.ndarray
        Decay parameter per type; overwritten in place.
    decayfunc, eta : str, float
        Decay family and exponent.
    prior : str
        "gauss", "gamma" or "gg".
    nu_beta, a_beta, b_beta : float
        L2 strength, Gamma shape and Gamma rate.
    event_types_idx : numpy.ndarray
        Type index of every event.
    A : numpy.ndarray
        Impact matrix (D x D).
    indices_of : sequence of numpy.ndarray
        Event indices of every type.
    qself, qhist : numpy.ndarray
        Triggering responsibilities.
    Delta, ddtt : numpy.ndarray
        History lags and inter-event times.

    Returns
    -------
    numpy.ndarray
        Updated decay parameters (the ``beta`` object).
    """
    qhist.shape[1]  # the number of history columns is read first, whatever the number of types
    return update_beta3(beta, decayfunc, eta, prior, nu_beta, a_beta, b_beta, None, event_types_idx, A,
                        indices_of, qself, qhist, Delta, ddtt)


def update_beta3(beta, decayfunc, eta, prior, nu_beta, a_beta, b_beta, types_of, event_types_idx, A, indices_of,
                 qself, qhist, Delta, ddtt):
    """A variant of update_beta(). For N<1000, this is faster than update_beta()

    The valid history entries are the non-NaN entries of ``Delta`` and their types come from
    ``types_of`` (given None, the entries and types of ``update_beta``).

    Parameters
    ----------
    beta, decayfunc, eta, prior, nu_beta, a_beta, b_beta
        As for ``update_beta``.
    types_of : numpy.ndarray or None
        Type index of every history event, (N+1) x Nh.
    event_types_idx, A, indices_of, qself, qhist, Delta, ddtt
        As for ``update_beta``.

    Returns
    -------
    numpy.ndarray
        Updated decay parameters (the ``beta`` object).
    """
    import numpy as np

    from varnex_ts_libs import _hawkes
    from varnex_ts_libs.deps.tivra.exceptions import TSError

    K = len(beta)
    if K == 0:
        return beta
    idx_of = []
    for k in range(K):
        idx_of_k = indices_of[k]
        if np.any(idx_of_k == 0):
            idx_of_k = exclude_zeroth_instance(np.copy(idx_of_k))
        if types_of is None and len(idx_of_k) and np.min(idx_of_k) < 0:
            raise TSError("{}:Invalid index".format(idx_of_k[idx_of_k < 0][0]))
        idx_of.append(idx_of_k)
    if types_of is None and not any(len(idx) for idx in idx_of):
        family = 0
    elif decayfunc.lower().startswith(("exp", "pow")):
        family = 0 if decayfunc.lower().startswith("exp") else 1
    else:
        raise TSError("{}:undefined decay func type".format(decayfunc))
    denoms = _hawkes.beta_denominators(types_of, event_types_idx, A, indices_of, qhist, Delta, ddtt, beta, family,
                                       float(eta))
    p = prior.lower()
    for k in range(K):
        numerator_beta_k = np.sum(1 - qself[idx_of[k]])
        denom_beta_k = denoms[k]
        if p.startswith("gauss"):
            beta[k] = (-denom_beta_k + np.sqrt(denom_beta_k ** 2 + 4.0 * numerator_beta_k * nu_beta)) / (2.0 * nu_beta)
        elif p.startswith("gamma"):
            beta[k] = (numerator_beta_k + a_beta - 1) / (denom_beta_k + b_beta)
        elif p.startswith("gg"):
            denom_beta_k = denom_beta_k + b_beta
            numerator_beta_k = numerator_beta_k + a_beta - 1
            beta[k] = (-denom_beta_k + np.sqrt(denom_beta_k ** 2 + 4.0 * numerator_beta_k * nu_beta)) / (2.0 * nu_beta)
    return beta


def update_mu(mu, prior, qself, indices_of, ddtt, nu_mu, a_mu, b_mu):
    """Update mu (baseline intensity) in the Minorization-Maximization algorithm

    Parameters
    ----------
    mu : numpy.ndarray
        Baseline rate per type; overwritten in place.
    prior : str
        "gau...", "gam..." or "gg..." (lower-cased prefix).
    qself : numpy.ndarray
        Probability that event n arose from its type's baseline (qself[0] is NaN).
    indices_of : sequence of numpy.ndarray
        Event indices of every type.
    ddtt : numpy.ndarray
        Time since the previous event.
    nu_mu, a_mu, b_mu : float
        L2 strength, Gamma shape and Gamma rate.

    Returns
    -------
    numpy.ndarray
        Updated baseline intensities
    """
    import numpy as np

    if len(mu) == 0:
        return mu  # no type: no other argument is read
    p = prior.lower()
    for k in range(len(mu)):
        idx_of_k = indices_of[k]
        if np.any(idx_of_k == 0):
            idx_of_k = exclude_zeroth_instance(np.copy(idx_of_k))
        denom_mu_k = np.sum(ddtt[idx_of_k])
        numerator_mu_k = np.sum(qself[idx_of_k])
        if p.startswith("gau"):
            mu[k] = (-denom_mu_k + np.sqrt(denom_mu_k ** 2 + 4.0 * numerator_mu_k * nu_mu)) / (2.0 * nu_mu)
        elif p.startswith("gam"):
            mu[k] = (numerator_mu_k + a_mu - 1) / (denom_mu_k + b_mu)
        elif p.startswith("gg"):
            denom_mu_k = denom_mu_k + b_mu
            numerator_mu_k = numerator_mu_k + a_mu - 1
            mu[k] = (-denom_mu_k + np.sqrt(denom_mu_k ** 2 + 4.0 * numerator_mu_k * nu_mu)) / (2.0 * nu_mu)
    return mu


def update_A(A, Q, H, event_types_idx, indices_of, qhist, nu_A, tau, epsilon, decayfunc, eta, beta, Delta, ddtt):
    """Impact-matrix update, the form without ``types_of``.

    The history of event n is its first min(n, Nh) columns and the history types come from
    ``event_types_idx``; otherwise as ``update_A3``.

    Parameters
    ----------
    A, Q, H, event_types_idx, indices_of, qhist, nu_A, tau, epsilon, decayfunc, eta, beta, Delta, ddtt
        As for ``update_A3``.

    Returns
    -------
    tuple
        (A, l0norm, l0l2sol).
    """
    return update_A3(A, Q, H, None, event_types_idx, indices_of, qhist, nu_A, tau, epsilon, decayfunc, eta, beta,
                     Delta, ddtt)


def update_A3(A, Q, H, types_of, event_types_idx, indices_of, qhist, nu_A, tau, epsilon, decayfunc, eta, beta, Delta,
              ddtt):
    """Impact-matrix update of one iteration (overwrites ``A``, ``Q`` and ``H`` in place).

    Q[k, l] sums the responsibilities and H[k, l] the kernel masses (since the previous event)
    of every type-l history event of every type-k event but the genesis event; each entry of
    ``A`` then maximises Q ln a - H a - nu_A a^2 / 2 with the L0 term (``tau`` > 0, solved by
    ``L0L2sqlog_plus_linear``) or without it.

    Parameters
    ----------
    A : numpy.ndarray
        Impact matrix (D x D), overwritten with the new one.
    Q, H : numpy.ndarray
        float64 D x D arrays that receive the coefficients.
    types_of : numpy.ndarray or None
        Type index of every history slot ((N+1) x Nh); None takes the types from ``event_types_idx``.
    event_types_idx : numpy.ndarray
        Type index of every event.
    indices_of : sequence of numpy.ndarray
        Event indices of every type.
    qhist, Delta : numpy.ndarray
        Responsibilities and lags of the history slots.
    nu_A, tau, epsilon : float
        L2 strength, L0 strength and sparsity threshold.
    decayfunc, eta : str, float
        Decay family and exponent.
    beta, ddtt : numpy.ndarray
        Decay parameters and inter-event times.

    Returns
    -------
    tuple
        (A, l0norm, l0l2sol); l0l2sol is the solver's dictionary, or None when ``tau`` <= 0.
    """
    import numpy as np

    from varnex_ts_libs import _hawkes
    from varnex_ts_libs.deps.tivra.exceptions import TSError

    if types_of is None and any(len(indices_of[k]) and np.min(indices_of[k]) < 0 for k in range(A.shape[0])):
        raise TSError("{}:Invalid index".format(min(np.min(indices_of[k]) for k in range(A.shape[0])
                                                    if len(indices_of[k]))))
    if A.shape[0] > 0 and not decayfunc.lower().startswith(("exp", "pow")):
        raise TSError("{}:undefined decay func type".format(decayfunc))
    family = 0 if decayfunc.lower().startswith("exp") else 1
    _hawkes.impact_sums(Q, H, types_of, event_types_idx, indices_of, qhist, Delta, ddtt, beta, family, float(eta))
    qvec = Q.flatten(order="C")
    hvec = H.flatten(order="C")
    if tau > 0:
        l0l2sol = L0L2sqlog_plus_linear(qvec=qvec, hvec=hvec, tau=tau, nu=nu_A, epsilon=epsilon)
        avec = l0l2sol.get("x")
        l0norm = l0l2sol.get("l0norm")
    else:
        l0l2sol = None
        avec = (-hvec + np.sqrt(hvec ** 2 + (4.0 * qvec) * nu_A)) / (2.0 * nu_A)
        l0norm = int(np.count_nonzero(avec))
    A[...] = avec.reshape(A.shape, order="C")
    return A, l0norm, l0l2sol


def L0L2sqlog_plus_linear(qvec, hvec, tau, nu, epsilon):
    """Maximise sum(q ln x - h x - nu x^2 / 2) - tau ||x||_0 over x >= 0 under epsilon-sparsity.

    Parameters
    ----------
    qvec, hvec : numpy.ndarray
        Coefficients of every entry.
    tau : float
        L0 strength.
    nu : float
        L2 strength (non-zero).
    epsilon : float
        Entries not greater than ``epsilon`` count as zero; switched-off entries hold it.

    Returns
    -------
    dict
        {"l0norm": entries above epsilon, "x": epsilon-sparse solution, "x_sparse": x with the
        entries <= epsilon set to 0, "x_noL0": the solution without the L0 term}.
    """
    import numpy as np

    a_bar = (-hvec + np.sqrt(hvec ** 2 + (4.0 * nu) * qvec)) / (2 * nu)
    a_bar[a_bar < 0] = 0
    x = a_bar.copy()
    mask0 = a_bar != 0
    a_bar1 = x[mask0]
    qvec1 = qvec[mask0]
    hvec1 = hvec[mask0]
    x1 = a_bar1.copy()
    Phi_a_bar = (qvec1 * np.log(a_bar1) - hvec1 * a_bar1) - (0.5 * nu) * a_bar1 ** 2
    if np.sum(np.isnan(Phi_a_bar)) > 0 or np.sum(np.isinf(Phi_a_bar)) > 0:
        print("L0L2sqlog_plus_linear: strange value in log")
    Phi_eps = (qvec1 * np.log(epsilon) - hvec1 * epsilon) - (0.5 * nu) * epsilon ** 2
    gain_to_off = (Phi_eps - Phi_a_bar) + tau
    mask = (a_bar1 >= epsilon) & (gain_to_off > 0)
    x1[mask] = epsilon
    x[mask0] = x1
    l0norm = np.sum(x > epsilon)
    x_sparse = x.copy()
    x_sparse[x <= epsilon] = 0
    return {"l0norm": l0norm, "x": x, "x_sparse": x_sparse, "x_noL0": a_bar}


def update_q(qself, qhist, event_types_idx, mu, beta, Delta, eta, A, decayfunc):
    """Recompute the triggering responsibilities of events 1..N in place.

    Parameters
    ----------
    qself, qhist : numpy.ndarray
        float64 responsibilities, overwritten in rows 1..N.
    event_types_idx : numpy.ndarray
        Type index of every event.
    mu, beta, A : numpy.ndarray
        Current model.
    Delta : numpy.ndarray
        History lags.
    eta, decayfunc : float, str
        Exponent and decay family.

    Returns
    -------
    tuple
        (qself, qhist), the objects given.
    """
    from varnex_ts_libs import _hawkes
    from varnex_ts_libs.deps.tivra.exceptions import TSError

    family = 0 if decayfunc.lower().startswith("exp") else 1
    if len(event_types_idx) > 1 and not decayfunc.lower().startswith(("exp", "pow")):
        raise TSError("{}:undefined decay func type".format(decayfunc))
    _hawkes.update_q(qself, qhist, event_types_idx, mu, beta, Delta, float(eta), A, family)
    return qself, qhist


def initialize_mu(timestamps, event_types_idx, a_mu, b_mu):
    """Starting baseline rates: (events of the type + a_mu - 1) / (time span + b_mu).

    Parameters
    ----------
    timestamps, event_types_idx : numpy.ndarray
        Event times and type indices.
    a_mu, b_mu : float
        Shape and rate of the Gamma prior.

    Returns
    -------
    numpy.ndarray
        mu, one rate per type.
    """
    import numpy as np

    T = timestamps[-1] - timestamps[0]
    D = len(np.unique(event_types_idx))
    mu = np.zeros(D)
    for k in range(D):
        Nk = np.sum(event_types_idx == k)
        mu[k] = (Nk + a_mu - 1) / (T + b_mu)
    return mu


def initialize_A(timestamps, event_types_idx, nu_A, tau):
    """Starting impact matrix: ones, D x D.

    Parameters
    ----------
    timestamps, event_types_idx : numpy.ndarray
        Event times (unused) and type indices.
    nu_A, tau : float
        L2 and L0 strengths (unused).

    Returns
    -------
    numpy.ndarray
        A of ones.
    """
    import numpy as np

    D = len(np.unique(event_types_idx))
    return np.ones([D, D])


def initialize_q(timestamps, event_types_idx, Nh, decayfunc, beta, eta):
    """Starting responsibilities from the timestamps: baseline weight 1, history weight the kernel.

    Parameters
    ----------
    timestamps, event_types_idx : numpy.ndarray
        Event times and type indices.
    Nh : int
        History size.
    decayfunc : str
        Decay family.
    beta : numpy.ndarray
        Decay parameter per type.
    eta : float
        Exponent of the power family.

    Returns
    -------
    tuple
        (qself, qhist), new arrays; qself[0] and the cells without a history event are NaN.
    """
    from varnex_ts_libs import _hawkes
    from varnex_ts_libs.deps.tivra.exceptions import TSError

    family = 0 if decayfunc.lower().startswith("exp") else 1
    if len(timestamps) > 1 and Nh > 0 and not decayfunc.lower().startswith(("exp", "pow")):
        raise TSError("{}:undefined decay func type".format(decayfunc))
    return _hawkes.initialize_q(timestamps, event_types_idx, Nh, family, float(eta), beta)


def ln_gamma_sum(x, a, b):
    """Sum of the Gamma(a, b) log-densities of the elements of ``x``, without normalising terms.

    Parameters
    ----------
    x : numpy.ndarray
        Values.
    a, b : float
        Shape and rate.

    Returns
    -------
    float
        loglik.
    """
    import numpy as np

    if a == 1:
        loglik = (-b) * x.sum()
    else:
        loglik = (a - 1) * np.log(x).sum() - b * x.sum()
    return loglik
