"""Direct numpy transcription of the sparse Hawkes fit, loop for loop, as the oracle of the
native kernels (tests) and their speed peer (benchmarks/causal/bench_hawkes.py).

Only the O(N * Nh) steps are transcribed; the closed-form steps (baseline-rate update, L0-L2
solver, gamma log-prior, kernels) are the package's own numpy functions.
"""

import numpy as np

from varnex_ts_libs.deps.tivra.ml.causal_modeling.algorithms import rastemol as rm


def setup(timestamps, event_types, Nh):
    """event_list, event_types_idx, indices_of, Delta, ddtt, types_of built as the set-up does."""
    INT_NAN = np.iinfo(np.int64).max
    event_list = np.unique(event_types)
    N = len(event_types) - 1
    zero2N = np.arange(0, N + 1)
    indices_of = [zero2N[event_types == event] for event in event_list]
    event_types_idx = np.zeros(N + 1, dtype="uint64")
    for k in range(len(event_list)):
        event_types_idx[event_types == event_list[k]] = k
    ddtt = np.zeros(N + 1)
    ddtt[0] = np.nan
    ddtt[1:] = timestamps[1:] - timestamps[:-1]
    # Steps 12 and 13 as one construction per array: cell (n, i) is history event n - min(n, Nh) + i.
    n = np.arange(N + 1)[:, np.newaxis]
    i = np.arange(Nh)[np.newaxis, :]
    length = np.minimum(n, Nh)
    valid = i < length
    source = np.where(valid, n - length + i, 0)
    Delta = np.where(valid, timestamps[n] - timestamps[source], np.nan)
    types_of = np.where(valid, event_types_idx[source].astype(np.int64), INT_NAN)
    return event_list, event_types_idx, indices_of, Delta, ddtt, types_of


def initialize_q(timestamps, event_types_idx, Nh, decayfunc, beta, eta):
    N = len(timestamps) - 1
    qself = np.ones(N + 1)
    qself[0] = np.nan
    qhist = np.repeat(np.nan, (N + 1) * Nh).reshape([N + 1, Nh])
    for n in range(1, N + 1):
        tn = timestamps[n]
        dn = event_types_idx[n]
        histry_of_n = rm.history_of(n, Nh)
        for i in range(len(histry_of_n)):
            qhist[n, i] = rm.decay(beta[dn], tn - timestamps[histry_of_n[i]], decayfunc, eta=eta)
        rowsum = qself[n] + np.sum(qhist[n, :][~np.isnan(qhist[n, :])])
        qself[n] = qself[n] / rowsum
        qhist[n, :] = qhist[n, :] / rowsum
    return qself, qhist


def update_q(qself, qhist, event_types_idx, mu, beta, Delta, eta, A, decayfunc):
    N = len(event_types_idx) - 1
    Nh = qhist.shape[1]
    for n in range(1, N + 1):
        d_n = event_types_idx[n]
        mu_n = mu[d_n]
        A_n = A[d_n, event_types_idx[rm.history_of(n, Nh)]]
        Delta_n = Delta[n, 0:len(A_n)]
        decay_n = rm.decay(beta[d_n], Delta_n, decayfunc, eta=eta)
        lambda_n = mu_n + np.sum(A_n * decay_n)
        qself[n] = mu_n / lambda_n
        qhist[n, 0:len(A_n)] = A_n * decay_n / lambda_n
    return qself, qhist


def log_likelihood(event_types_idx, mu, beta, A, Delta, ddtt, Nh, decayfunc, eta):
    """(loglik0, loglik1) of the fitting loop."""
    loglik0 = 0
    loglik1 = 0
    for n in range(1, len(event_types_idx)):
        d_n = event_types_idx[n]
        mu_n = mu[d_n]
        A_n = A[d_n, event_types_idx[rm.history_of(n, Nh)]]
        Delta_n = Delta[n, 0:len(A_n)]
        beta_n = beta[d_n]
        decay_n = rm.decay(beta_n, Delta_n, decayfunc, eta=eta)
        lambda_n = mu_n + np.sum(A_n * decay_n)
        loglik0 = loglik0 + np.log(lambda_n)
        Delta_n1 = Delta_n - ddtt[n]
        h_n = rm.decay_integral(beta_n, Delta_n, decayfunc, eta=eta) - rm.decay_integral(beta_n, Delta_n1, decayfunc,
                                                                                          eta=eta)
        loglik1 = (loglik1 - ddtt[n] * mu_n) - np.sum(A_n * h_n)
    return loglik0, loglik1


def _solve_A(A, Q, H, nu_A, tau, epsilon):
    qvec = Q.flatten(order="C")
    hvec = H.flatten(order="C")
    if tau > 0:
        l0l2sol = rm.L0L2sqlog_plus_linear(qvec=qvec, hvec=hvec, tau=tau, nu=nu_A, epsilon=epsilon)
        avec, l0norm = l0l2sol.get("x"), l0l2sol.get("l0norm")
    else:
        l0l2sol = None
        avec = (-hvec + np.sqrt(hvec ** 2 + (4.0 * qvec) * nu_A)) / (2.0 * nu_A)
        l0norm = np.count_nonzero(avec)
    A[:, :] = avec.reshape(A.shape, order="C")
    return A, l0norm, l0l2sol


def _without_zero(idx):
    return rm.exclude_zeroth_instance(np.copy(idx)) if np.any(idx == 0) else idx


def update_A3(A, Q, H, types_of, event_types_idx, indices_of, qhist, nu_A, tau, epsilon, decayfunc, eta, beta, Delta,
              ddtt):
    for k in range(A.shape[0]):
        idx_of_k = _without_zero(indices_of[k])
        Delta_k = Delta[idx_of_k, :]
        Delta1k = Delta_k - ddtt[idx_of_k, np.newaxis]
        H_k = rm.decay_integral(beta[k], Delta_k, decayfunc, eta) - rm.decay_integral(beta[k], Delta1k, decayfunc, eta)
        for l in range(A.shape[1]):
            mask = types_of[idx_of_k, :] == l
            Q[k, l] = np.sum(qhist[idx_of_k, :][mask])
            H[k, l] = np.sum(H_k[mask])
    return _solve_A(A, Q, H, nu_A, tau, epsilon)


def update_A(A, Q, H, event_types_idx, indices_of, qhist, nu_A, tau, epsilon, decayfunc, eta, beta, Delta, ddtt):
    Nh = qhist.shape[1]
    for k in range(A.shape[0]):
        idx_of_k = _without_zero(indices_of[k])
        for l in range(A.shape[1]):
            Q[k, l] = 0
            H[k, l] = 0
            for n in idx_of_k:
                history_n = rm.history_of(n, Nh)
                mask = event_types_idx[history_n] == l
                Q[k, l] += np.sum(qhist[n, 0:len(history_n)][mask])
                Delta_n = Delta[n, 0:len(history_n)][mask]
                Delta_n1 = Delta_n - ddtt[n]
                h_n = rm.decay_integral(beta[k], Delta_n, decayfunc, eta=eta) - rm.decay_integral(
                    beta[k], Delta_n1, decayfunc, eta=eta)
                H[k, l] += np.sum(h_n)
    return _solve_A(A, Q, H, nu_A, tau, epsilon)


def _beta_prior(beta, k, prior, numerator, denom, nu_beta, a_beta, b_beta):
    p = prior.lower()
    if p.startswith("gauss"):
        beta[k] = (-denom + np.sqrt(denom ** 2 + 4.0 * numerator * nu_beta)) / (2.0 * nu_beta)
    elif p.startswith("gamma"):
        beta[k] = (numerator + a_beta - 1) / (denom + b_beta)
    elif p.startswith("gg"):
        denom, numerator = denom + b_beta, numerator + a_beta - 1
        beta[k] = (-denom + np.sqrt(denom ** 2 + 4.0 * numerator * nu_beta)) / (2.0 * nu_beta)


def update_beta(beta, decayfunc, eta, prior, nu_beta, a_beta, b_beta, event_types_idx, A, indices_of, qself, qhist,
                Delta, ddtt):
    Nh = qhist.shape[1]
    for k in range(len(beta)):
        beta_old_k = beta[k]
        idx_of_k = _without_zero(indices_of[k])
        numerator_beta_k = np.sum(1 - qself[idx_of_k])
        denom_beta_k = 0
        for n in idx_of_k:
            history_of_n = rm.history_of(n, Nh)
            L = len(history_of_n)
            Delta_n = Delta[n, 0:L]
            D1vec_n = rm.ln_decay_derivative(beta_old_k, Delta_n, decayfunc, eta)
            D1_kn = np.sum(D1vec_n * qhist[n, 0:L])
            A_k = A[k, event_types_idx[history_of_n]]
            Delta_n1 = Delta_n - ddtt[n]
            dhdbeta_k = rm.dh_derivative(beta_old_k, Delta_n, decayfunc, eta=eta) - rm.dh_derivative(
                beta_old_k, Delta_n1, decayfunc, eta=eta)
            denom_beta_k = denom_beta_k + (-D1_kn + np.sum(A_k * dhdbeta_k))
        _beta_prior(beta, k, prior, numerator_beta_k, denom_beta_k, nu_beta, a_beta, b_beta)
    return beta


def update_beta3(beta, decayfunc, eta, prior, nu_beta, a_beta, b_beta, types_of, event_types_idx, A, indices_of,
                 qself, qhist, Delta, ddtt):
    for k in range(len(beta)):
        idx_of_k = _without_zero(indices_of[k])
        numerator_beta_k = np.sum(1 - qself[idx_of_k])
        Delta_k = Delta[idx_of_k, :]
        mask = ~np.isnan(Delta_k)
        dlndb = rm.ln_decay_derivative(beta[k], Delta_k[mask], decayfunc, eta)
        D1k = np.sum(qhist[idx_of_k, :][mask] * dlndb)
        Delta1k = Delta_k - ddtt[idx_of_k, np.newaxis]
        dhdb = rm.dh_derivative(beta[k], Delta_k[mask], decayfunc, eta) - rm.dh_derivative(beta[k], Delta1k[mask],
                                                                                           decayfunc, eta)
        Andi = A[k, types_of[idx_of_k, :][mask]]
        denom_beta_k = -D1k + np.sum(dhdb * Andi)
        _beta_prior(beta, k, prior, numerator_beta_k, denom_beta_k, nu_beta, a_beta, b_beta)
    return beta


def fit(timestamps, event_types, Nh, itr_max=20, sparse_level=0.75, decayfunc="power", prior="gg", nu_mu=0.1,
        nu_beta=0.1, nu_A=0.1, epsilon=0.01, a_mu=1.001, b_mu=0.01, a_beta=1.01, b_beta=0.01, eta=2):
    """(mu, beta, A_final, loglik list) of ``itr_max`` iterations (no convergence test)."""
    timestamps = np.asarray(timestamps, dtype=float)
    event_list, event_types_idx, indices_of, Delta, ddtt, types_of = setup(timestamps, event_types, Nh)
    D = len(event_list)
    tau = np.log(sparse_level / (1 - sparse_level))
    mu = rm.initialize_mu(timestamps, event_types_idx, a_mu, b_mu)
    beta = mu.copy()
    A = np.ones([D, D])
    qself, qhist = initialize_q(timestamps, event_types_idx, Nh, decayfunc, beta, eta)
    Q, H = np.zeros([D, D]), np.zeros([D, D])
    loglik = []
    for _ in range(itr_max):
        mu = rm.update_mu(mu, prior, qself, indices_of, ddtt, nu_mu, a_mu, b_mu)
        A, l0norm, l0l2sol = update_A3(A, Q, H, types_of, event_types_idx, indices_of, qhist, nu_A, tau, epsilon,
                                       decayfunc, eta, beta, Delta, ddtt)
        beta = update_beta(beta, decayfunc, eta, prior, nu_beta, a_beta, b_beta, event_types_idx, A, indices_of,
                           qself, qhist, Delta, ddtt)
        qself, qhist = update_q(qself, qhist, event_types_idx, mu, beta, Delta, eta, A, decayfunc)
        loglik0, loglik1 = log_likelihood(event_types_idx, mu, beta, A, Delta, ddtt, Nh, decayfunc, eta)
        loglik.append(loglik0 + loglik1)
    A_final = l0l2sol.get("x_sparse").reshape([D, D]) if tau > 0 else A.copy()
    return mu, beta, A_final, loglik
