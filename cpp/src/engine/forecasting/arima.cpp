#include "varnex/engine/forecasting/arima.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <tuple>

#include <Eigen/Dense>

#include "optimize.hpp"
#include "varnex/engine/errors.hpp"

namespace varnex::engine::forecasting {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int64_t kMaxOrder = 20;
constexpr std::int64_t kMaxCount = std::numeric_limits<std::int32_t>::max();
constexpr std::size_t kMaxModels = 94;  // models tried by the stepwise search at most
// KPSS critical value at the 5% level (level stationarity).
constexpr double kKpssCritical = 0.463;
// Series shorter than this are tested without autocovariance lags.
constexpr std::size_t kKpssFewValues = 12;

std::vector<double> difference(std::span<const double> y) {
    std::vector<double> out;
    for (std::size_t i = 1; i < y.size(); ++i) out.push_back(y[i] - y[i - 1]);
    return out;
}

// Reflection coefficients r of 1 − c1 z − … − ck z^k (the Durbin–Levinson step-down, O(k²));
// false when one is not inside (−1, 1), that is when an inverse root lies on or outside the unit
// circle.
bool step_down(std::vector<double> a, std::vector<double>& r) {
    r.assign(a.size(), 0.0);
    std::vector<double> next(a.size());
    for (std::size_t k = a.size(); k > 0; --k) {
        const double rk = a[k - 1];
        if (!(std::abs(rk) < 1.0)) return false;
        r[k - 1] = rk;
        const double den = 1.0 - rk * rk;
        for (std::size_t i = 0; i + 1 < k; ++i) next[i] = (a[i] + rk * a[k - 2 - i]) / den;
        std::copy(next.begin(), next.begin() + static_cast<std::ptrdiff_t>(k - 1), a.begin());
    }
    return true;
}

// Every inverse root of 1 − c1 z − … − ck z^k has modulus below `radius`: the step-down on the
// coefficients scaled by radius^−i, whose inverse roots are the original ones over `radius`. No
// eigenvalues.
bool inverse_roots_within(const std::vector<double>& c, double radius) {
    std::vector<double> a(c.size()), r;
    double scale = 1;
    for (std::size_t i = 0; i < c.size(); ++i) {
        scale /= radius;
        a[i] = c[i] * scale;
        if (!std::isfinite(a[i])) return false;
    }
    return step_down(std::move(a), r);
}

// The Harvey state-space form of an ARMA(p, q): state dimension r = max(p, q + 1).
struct StateSpace {
    Eigen::Index r;
    Eigen::MatrixXd T;
    Eigen::VectorXd R;
    StateSpace(const std::vector<double>& phi, const std::vector<double>& theta) {
        r = static_cast<Eigen::Index>(std::max(phi.size(), theta.size() + 1));
        T = Eigen::MatrixXd::Zero(r, r);
        R = Eigen::VectorXd::Zero(r);
        for (std::size_t i = 0; i < phi.size(); ++i) T(static_cast<Eigen::Index>(i), 0) = phi[i];
        for (Eigen::Index i = 0; i + 1 < r; ++i) T(i, i + 1) = 1.0;
        R(0) = 1.0;
        for (std::size_t i = 0; i < theta.size(); ++i) R(static_cast<Eigen::Index>(i + 1)) = theta[i];
    }
    // Stationary covariance: P = T P T' + R R'.
    Eigen::MatrixXd initial_covariance() const {
        const Eigen::Index r2 = r * r;
        Eigen::MatrixXd A = Eigen::MatrixXd::Identity(r2, r2);
        for (Eigen::Index i = 0; i < r; ++i)
            for (Eigen::Index j = 0; j < r; ++j)
                for (Eigen::Index k = 0; k < r; ++k)
                    for (Eigen::Index l = 0; l < r; ++l) A(i * r + k, j * r + l) -= T(i, j) * T(k, l);
        Eigen::MatrixXd Q = R * R.transpose();
        Eigen::VectorXd q(r2);
        for (Eigen::Index i = 0; i < r; ++i)
            for (Eigen::Index k = 0; k < r; ++k) q(i * r + k) = Q(i, k);
        const Eigen::VectorXd v = A.partialPivLu().solve(q);
        Eigen::MatrixXd P(r, r);
        for (Eigen::Index i = 0; i < r; ++i)
            for (Eigen::Index k = 0; k < r; ++k) P(i, k) = v(i * r + k);
        return P;
    }
};

struct KalmanResult {
    double loglik = -kInf;
    double sigma2 = 0;
    Eigen::VectorXd a;  // predicted state after the last value
    Eigen::MatrixXd P;
};

// Exact Gaussian likelihood of w (mean removed), σ² concentrated out. The loop works on plain
// arrays and uses the companion structure of T, so a step costs O(r²) without allocations.
KalmanResult kalman(std::span<const double> w, const std::vector<double>& phi, const std::vector<double>& theta) {
    KalmanResult res;
    const StateSpace ss(phi, theta);
    const auto r = static_cast<std::size_t>(ss.r);
    const Eigen::MatrixXd P0 = ss.initial_covariance();
    if (!P0.allFinite()) return res;
    std::vector<double> a(r, 0.0), P(r * r), M(r * r), Rv(r), ph(r, 0.0);
    for (std::size_t i = 0; i < r; ++i) {
        Rv[i] = ss.R(static_cast<Eigen::Index>(i));
        if (i < phi.size()) ph[i] = phi[i];
        for (std::size_t j = 0; j < r; ++j)
            P[i * r + j] = P0(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
    }
    double sumlog = 0, ssq = 0;
    // Once the covariance stops changing (to 1e-12 of its scale: a stationary, invertible model
    // reaches its steady state geometrically), the gain is fixed and a step costs O(r).
    bool steady = false;
    std::vector<double> gain(r), previous(r * r);
    for (double wt : w) {
        const double F = P[0];
        if (!(F > 0) || !std::isfinite(F)) return res;
        const double v = wt - a[0];
        sumlog += std::log(F);
        ssq += v * v / F;
        if (steady) {
            for (std::size_t i = 0; i < r; ++i) a[i] += gain[i] * v;
            const double a0 = a[0];
            for (std::size_t i = 0; i < r; ++i) a[i] = ph[i] * a0 + (i + 1 < r ? a[i + 1] : 0.0);
            continue;
        }
        previous = P;
        // Update: a += P[:,0] v / F; P -= P[:,0] P[0,:] / F.
        for (std::size_t i = 0; i < r; ++i) a[i] += P[i * r] * v / F;
        for (std::size_t i = 0; i < r; ++i) gain[i] = P[i * r] / F;
        for (std::size_t i = 0; i < r; ++i) {
            const double pi0 = P[i * r] / F;
            for (std::size_t j = 0; j < r; ++j) M[i * r + j] = P[i * r + j] - pi0 * P[j];
        }
        // Predict: a = T a; P = T M T' + R R' with (T X)_ij = phi_i X_0j + X_{i+1,j}.
        const double a0 = a[0];
        for (std::size_t i = 0; i < r; ++i) a[i] = ph[i] * a0 + (i + 1 < r ? a[i + 1] : 0.0);
        for (std::size_t i = 0; i < r; ++i)
            for (std::size_t j = 0; j < r; ++j) P[i * r + j] = ph[i] * M[j] + (i + 1 < r ? M[(i + 1) * r + j] : 0.0);
        for (std::size_t i = 0; i < r; ++i) {
            const double ti0 = P[i * r];
            for (std::size_t j = 0; j < r; ++j) M[i * r + j] = ph[j] * ti0 + (j + 1 < r ? P[i * r + j + 1] : 0.0);
        }
        double change = 0, scale = 0;
        for (std::size_t i = 0; i < r; ++i)
            for (std::size_t j = 0; j < r; ++j) {
                P[i * r + j] = M[i * r + j] + Rv[i] * Rv[j];
                change = std::max(change, std::abs(P[i * r + j] - previous[i * r + j]));
                scale = std::max(scale, std::abs(P[i * r + j]));
            }
        steady = change <= 1e-12 * scale;
    }
    const double n = static_cast<double>(w.size());
    res.sigma2 = ssq / n;
    if (!(res.sigma2 > 0)) res.sigma2 = 1e-300;
    res.loglik = -0.5 * (n * std::log(2 * M_PI * res.sigma2) + sumlog + n);
    res.a = Eigen::Map<Eigen::VectorXd>(a.data(), ss.r);
    res.P = Eigen::Map<Eigen::MatrixXd>(P.data(), ss.r, ss.r);
    return res;
}

struct Params {
    std::vector<double> phi, theta;
    double mu;
};

Params unpack(const std::vector<double>& x, int p, int q, bool constant) {
    Params r;
    r.phi.assign(x.begin(), x.begin() + p);
    r.theta.assign(x.begin() + p, x.begin() + p + q);
    r.mu = constant ? x[static_cast<std::size_t>(p + q)] : 0.0;
    return r;
}

// Coefficients c of 1 − c1 z − … − ck z^k from its reflection coefficients r (the
// Durbin–Levinson step-up, the inverse of `step_down`): with every |r_i| < 1, every inverse root
// lies inside the unit circle.
std::vector<double> step_up(const std::vector<double>& r) {
    std::vector<double> a, next;
    for (std::size_t k = 1; k <= r.size(); ++k) {
        next.assign(k, 0.0);
        for (std::size_t i = 0; i + 1 < k; ++i) next[i] = a[i] - r[k - 1] * a[k - 2 - i];
        next[k - 1] = r[k - 1];
        a.swap(next);
    }
    return a;
}

// Free parameters of the exact-likelihood search: atanh of the reflection coefficients of the
// AR polynomial and of the MA polynomial (with θ = −c), then the mean. Every point maps to a
// stationary, invertible model, so the search never meets the edge of the region as a wall.
constexpr double kFreeBound = 7.0;  // tanh(7) = 1 − 1.7e-6

std::vector<double> from_free(const std::vector<double>& u, int p, int q, bool constant) {
    std::vector<double> rp(static_cast<std::size_t>(p)), rq(static_cast<std::size_t>(q));
    for (int i = 0; i < p; ++i) rp[static_cast<std::size_t>(i)] = std::tanh(u[static_cast<std::size_t>(i)]);
    for (int j = 0; j < q; ++j) rq[static_cast<std::size_t>(j)] = std::tanh(u[static_cast<std::size_t>(p + j)]);
    std::vector<double> x = step_up(rp);
    for (double c : step_up(rq)) x.push_back(-c);
    if (constant) x.push_back(u[static_cast<std::size_t>(p + q)]);
    return x;
}

std::vector<double> to_free(const std::vector<double>& x, int p, int q, bool constant) {
    std::vector<double> u(x.size(), 0.0), r;
    const auto part = [&](std::vector<double> c, std::size_t at) {
        if (!step_down(std::move(c), r)) return;  // outside the region: that part starts at zero
        for (std::size_t i = 0; i < r.size(); ++i) u[at + i] = std::atanh(std::clamp(r[i], -0.999, 0.999));
    };
    part(std::vector<double>(x.begin(), x.begin() + p), 0);
    std::vector<double> neg(x.begin() + p, x.begin() + p + q);
    for (double& v : neg) v = -v;
    part(std::move(neg), static_cast<std::size_t>(p));
    if (constant) u[static_cast<std::size_t>(p + q)] = x[static_cast<std::size_t>(p + q)];
    return u;
}

// Hannan–Rissanen estimate of an ARMA(p, q) (mean `mean` removed, then appended when
// `constant`): a long autoregression gives the innovations, then one least-squares regression of
// each value on its p lags and the q lagged innovations. Empty when too few values remain or the
// estimate is not stationary and invertible.
std::vector<double> hannan_rissanen(std::span<const double> x, int p, int q, bool constant, double mean) {
    const auto n = static_cast<std::ptrdiff_t>(x.size());
    const std::ptrdiff_t pq = p + q;
    const std::ptrdiff_t L = std::max<std::ptrdiff_t>(
        pq + 1, std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(
                                             10.0 * std::log10(std::max<double>(static_cast<double>(n), 1.0))),
                                         n / 4));
    if (n - L - q < 4 * (pq + 1) || L < 1) return {};
    std::vector<double> w(x.begin(), x.end());
    for (double& v : w) v -= mean;
    // Long autoregression by least squares.
    const std::ptrdiff_t rows = n - L;
    Eigen::MatrixXd A(rows, L);
    Eigen::VectorXd b(rows);
    for (std::ptrdiff_t t = L; t < n; ++t) {
        b(t - L) = w[static_cast<std::size_t>(t)];
        for (std::ptrdiff_t i = 0; i < L; ++i) A(t - L, i) = w[static_cast<std::size_t>(t - 1 - i)];
    }
    const Eigen::VectorXd a = A.colPivHouseholderQr().solve(b);
    if (!a.allFinite()) return {};
    std::vector<double> e(static_cast<std::size_t>(n), 0.0);
    const Eigen::VectorXd fitted = A * a;
    for (std::ptrdiff_t t = L; t < n; ++t) e[static_cast<std::size_t>(t)] = b(t - L) - fitted(t - L);
    // Regression on p lags of the values and q lags of the innovations.
    const std::ptrdiff_t first = L + q, m = n - first;
    Eigen::MatrixXd X(m, pq);
    Eigen::VectorXd z(m);
    for (std::ptrdiff_t t = first; t < n; ++t) {
        z(t - first) = w[static_cast<std::size_t>(t)];
        for (std::ptrdiff_t i = 0; i < p; ++i) X(t - first, i) = w[static_cast<std::size_t>(t - 1 - i)];
        for (std::ptrdiff_t j = 0; j < q; ++j) X(t - first, p + j) = e[static_cast<std::size_t>(t - 1 - j)];
    }
    const Eigen::VectorXd c = X.colPivHouseholderQr().solve(z);
    if (!c.allFinite()) return {};
    std::vector<double> out(c.data(), c.data() + pq);
    if (constant) out.push_back(mean);
    const Params pr = unpack(out, p, q, constant);
    if (!stationary(pr.phi) || !invertible(pr.theta)) return {};
    return out;
}

}  // namespace

bool stationary(const std::vector<double>& phi) { return inverse_roots_within(phi, 1.0 - 1e-4); }
bool invertible(const std::vector<double>& theta) {
    std::vector<double> neg(theta.size());
    for (std::size_t i = 0; i < theta.size(); ++i) neg[i] = -theta[i];
    return inverse_roots_within(neg, 1.0 - 1e-4);
}

double kpss_statistic(std::span<const double> x, std::size_t lags) {
    const std::size_t n = x.size();
    if (n < 2) return 0.0;
    double mean = 0;
    for (double v : x) mean += v;
    mean /= static_cast<double>(n);
    std::vector<double> e(n);
    for (std::size_t i = 0; i < n; ++i) e[i] = x[i] - mean;
    double s = 0, eta = 0, s2 = 0;
    for (std::size_t i = 0; i < n; ++i) {
        s += e[i];
        eta += s * s;
        s2 += e[i] * e[i];
    }
    for (std::size_t l = 1; l <= lags && l < n; ++l) {
        double c = 0;
        for (std::size_t t = l; t < n; ++t) c += e[t] * e[t - l];
        s2 += 2.0 * (1.0 - static_cast<double>(l) / static_cast<double>(lags + 1)) * c;
    }
    const double nd = static_cast<double>(n);
    s2 /= nd;
    if (!(s2 > 0)) return 0.0;
    return eta / (nd * nd) / s2;
}

int kpss_differences(std::span<const double> y, int max_d) {
    std::vector<double> x(y.begin(), y.end());
    int d = 0;
    while (d < max_d && x.size() >= 8) {
        // Below kKpssFewValues values the Bartlett-weighted autocovariances of a trend swell the
        // long-run variance until the test passes a straight line as level: no lags there.
        const auto lags =
            x.size() < kKpssFewValues
                ? std::size_t{0}
                : static_cast<std::size_t>(std::trunc(4.0 * std::pow(static_cast<double>(x.size()) / 100.0, 0.25)));
        if (kpss_statistic(x, lags) <= kKpssCritical) break;
        x = difference(x);
        ++d;
    }
    return d;
}

ArmaFit fit_arma(std::span<const double> x, int p, int q, bool constant, int max_evals, bool exact) {
    ArmaFit fit;
    fit.constant = constant;
    const std::size_t n = x.size();
    double mean = 0, var = 0;
    for (double v : x) mean += v;
    mean /= static_cast<double>(std::max<std::size_t>(n, 1));
    for (double v : x) var += (v - mean) * (v - mean);
    const double sd = std::sqrt(var / static_cast<double>(std::max<std::size_t>(n, 1))) + 1e-12;
    const std::size_t k = static_cast<std::size_t>(p + q + (constant ? 1 : 0));
    std::vector<double> lo(k, -2.5), hi(k, 2.5), x0(k, 0.0);
    if (constant) {
        lo.back() = mean - 3 * sd, hi.back() = mean + 3 * sd, x0.back() = mean;
    }
    std::vector<double> w(n), e(n);
    auto demean = [&](double mu) {
        for (std::size_t i = 0; i < n; ++i) w[i] = x[i] - mu;
    };
    // Conditional sum of squares.
    auto css = [&](const std::vector<double>& v) {
        const Params pr = unpack(v, p, q, constant);
        demean(pr.mu);
        double ssq = 0;
        for (std::size_t t = 0; t < n; ++t) {
            if (t < static_cast<std::size_t>(p)) {
                e[t] = 0;
                continue;
            }
            double r = w[t];
            for (int i = 0; i < p; ++i)
                r -= pr.phi[static_cast<std::size_t>(i)] * w[t - 1 - static_cast<std::size_t>(i)];
            for (int j = 0; j < q && static_cast<std::size_t>(j) < t; ++j)
                r -= pr.theta[static_cast<std::size_t>(j)] * e[t - 1 - static_cast<std::size_t>(j)];
            e[t] = r;
            ssq += r * r;
            if (!std::isfinite(ssq)) return kInf;
        }
        return ssq;
    };
    auto negll = [&](const std::vector<double>& v) {
        const Params pr = unpack(v, p, q, constant);
        if (!stationary(pr.phi) || !invertible(pr.theta)) return kInf;
        demean(pr.mu);
        const KalmanResult r = kalman(w, pr.phi, pr.theta);
        return std::isfinite(r.loglik) ? -r.loglik : kInf;
    };
    std::vector<double> start = x0;
    if (k > 0) {
        auto c = nelder_mead(css, x0, lo, hi, 1e-8, max_evals, 0.05);
        // A second start from the Hannan–Rissanen estimate: the conditional sum of squares has
        // several minima when AR and MA roots can nearly cancel (a strong cycle), and the one
        // reached from zero is then often far from the best.
        if (q > 0 || p >= 2) {
            std::vector<double> hr = hannan_rissanen(x, p, q, constant, mean);
            if (!hr.empty()) {
                for (std::size_t i = 0; i < k; ++i) hr[i] = std::clamp(hr[i], lo[i], hi[i]);
                const auto c2 = nelder_mead(css, hr, lo, hi, 1e-8, max_evals, 0.05);
                if (c2.f < c.f) c = c2;
            }
        }
        const Params pc = unpack(c.x, p, q, constant);
        if (stationary(pc.phi) && invertible(pc.theta)) start = c.x;
        if (!exact) {
            const double m = static_cast<double>(n > static_cast<std::size_t>(p) ? n - static_cast<std::size_t>(p) : 1);
            fit.phi = pc.phi;
            fit.theta = pc.theta;
            fit.mu = pc.mu;
            fit.sigma2 = std::max(c.f / m, 1e-300);
            fit.loglik = -0.5 * m * (std::log(2 * M_PI * fit.sigma2) + 1);
            const double nk = static_cast<double>(k + 1);
            fit.aicc = m - nk - 1 > 0 ? -2 * fit.loglik + 2 * nk + 2 * nk * (nk + 1) / (m - nk - 1) : kInf;
            fit.suitable = c.converged && stationary(fit.phi) && invertible(fit.theta);
            return fit;
        }
        std::vector<double> ulo(k, -kFreeBound), uhi(k, kFreeBound);
        if (constant) ulo.back() = lo.back(), uhi.back() = hi.back();
        const auto negll_free = [&](const std::vector<double>& u) { return negll(from_free(u, p, q, constant)); };
        const auto ml = nelder_mead(negll_free, to_free(start, p, q, constant), ulo, uhi, 1e-10, max_evals, 0.02);
        start = from_free(ml.x, p, q, constant);
    }
    const Params best = unpack(start, p, q, constant);
    demean(best.mu);
    const KalmanResult r = kalman(w, best.phi, best.theta);
    fit.phi = best.phi;
    fit.theta = best.theta;
    fit.mu = best.mu;
    fit.sigma2 = r.sigma2;
    fit.loglik = r.loglik;
    const double nk = static_cast<double>(k + 1), nd = static_cast<double>(n);
    fit.aicc = nd - nk - 1 > 0 ? -2 * r.loglik + 2 * nk + 2 * nk * (nk + 1) / (nd - nk - 1) : kInf;
    // The best point of the search is the estimate, also when the search ran out of evaluations
    // before its simplex closed (with many coefficients it often does, close to the optimum).
    fit.suitable = std::isfinite(r.loglik) && stationary(fit.phi) && invertible(fit.theta);
    return fit;
}

// --- ArimaAlgorithm ---

ArimaAlgorithm::ArimaAlgorithm(ArimaSettings s) : set_(s) {
    auto resolve = [](std::int64_t v) { return v < 0 ? 5 : v; };
    if (set_.p_min < 0 || set_.q_min < 0) throw InvalidArgument("the least orders must not be negative");
    if (resolve(set_.p_max) > kMaxOrder || resolve(set_.q_max) > kMaxOrder)
        throw InvalidArgument("the greatest orders must not exceed " + std::to_string(kMaxOrder));
    if (set_.p_min > resolve(set_.p_max) || set_.q_min > resolve(set_.q_max))
        throw InvalidArgument("an order range is empty");
    if (set_.d > 2) throw InvalidArgument("the differencing order must be -1 (automatic), 0, 1 or 2");
    if (set_.min_training_data > kMaxCount) throw InvalidArgument("the training size is too large");
    if (set_.arma) set_.d = 0;
}

std::string ArimaAlgorithm::class_name() const {
    return forecasting_package() +
           (set_.arma ? "algorithms.arima.RegularARMAAlgorithm" : "algorithms.arima.RegularARIMAAlgorithm");
}

std::string ArimaAlgorithm::to_string() const {
    if (!trained_) return std::string(set_.arma ? "ARMA" : "ARIMA") + "(untrained)";
    return std::string(set_.arma ? "ARMA" : "ARIMA") + "(" + std::to_string(fit_.phi.size()) + ", " +
           std::to_string(d_) + ", " + std::to_string(fit_.theta.size()) + (fit_.constant ? ", with constant" : "") +
           ")";
}

std::int64_t ArimaAlgorithm::training_size() const {
    return set_.min_training_data > 0 ? std::max<std::int64_t>(set_.min_training_data, 8) : kDefaultTraining;
}

void ArimaAlgorithm::learn(std::span<const double> values) {
    learn_in_order(
        buffer_, trained_, values, [this] { return training_size(); }, [this] { train(); },
        [this](double y) {
            last_fitted_ = predict_next();
            // Differences of the new value at every level.
            double level = y;
            for (std::size_t i = 0; i < last_.size(); ++i) {
                const double next = level - last_[i];
                last_[i] = level;
                level = next;
            }
            filter_step(level - fit_.mu);
        });
}

void ArimaAlgorithm::train() {
    const std::span<const double> y(buffer_);
    const int d = set_.d >= 0 ? static_cast<int>(set_.d) : kpss_differences(y, 2);
    std::vector<std::vector<double>> levels{std::vector<double>(y.begin(), y.end())};
    for (int i = 0; i < d; ++i) levels.push_back(difference(levels.back()));
    const std::vector<double>& x = levels.back();
    const int pmin = static_cast<int>(set_.p_min), qmin = static_cast<int>(set_.q_min);
    const int pmax = static_cast<int>(set_.p_max < 0 ? 5 : set_.p_max),
              qmax = static_cast<int>(set_.q_max < 0 ? 5 : set_.q_max);
    const bool may_constant = d < 2;
    const auto nx = static_cast<int>(x.size());

    std::map<std::tuple<int, int, bool>, ArmaFit> tried;
    auto try_fit = [&](int p, int q, bool c) -> const ArmaFit* {
        if (p < pmin || p > pmax || q < qmin || q > qmax || (c && !may_constant)) return nullptr;
        if (p + q + (c ? 1 : 0) + 3 > nx) return nullptr;
        const auto key = std::make_tuple(p, q, c);
        auto it = tried.find(key);
        if (it == tried.end()) {
            if (tried.size() >= kMaxModels) return nullptr;
            it = tried.emplace(key, fit_arma(x, p, q, c)).first;
        }
        return &it->second;
    };
    const ArmaFit* best = nullptr;
    auto consider = [&](const ArmaFit* f) {
        if (f && f->suitable && (!best || f->aicc < best->aicc)) {
            best = f;
            return true;
        }
        return false;
    };
    if (set_.force_model) {
        const ArmaFit* with = try_fit(pmax, qmax, true);
        const ArmaFit* without = try_fit(pmax, qmax, false);
        best = with && (!without || with->aicc <= without->aicc) ? with : without;
    } else if (set_.arma) {
        for (int p = pmin; p <= pmax; ++p)
            for (int q = qmin; q <= qmax; ++q) consider(try_fit(p, q, true));
    } else {
        auto clampp = [&](int v) { return std::clamp(v, pmin, pmax); };
        auto clampq = [&](int v) { return std::clamp(v, qmin, qmax); };
        for (auto [p, q] : {std::pair{2, 2}, std::pair{0, 0}, std::pair{1, 0}, std::pair{0, 1}})
            consider(try_fit(clampp(p), clampq(q), may_constant));
        if (may_constant) consider(try_fit(clampp(0), clampq(0), false));
        bool moved = best != nullptr;
        while (moved && tried.size() < kMaxModels) {
            moved = false;
            const int bp = static_cast<int>(best->phi.size()), bq = static_cast<int>(best->theta.size());
            const bool bc = best->constant;
            const std::tuple<int, int, bool> steps[] = {{bp - 1, bq, bc},     {bp + 1, bq, bc},
                                                        {bp, bq - 1, bc},     {bp, bq + 1, bc},
                                                        {bp - 1, bq - 1, bc}, {bp + 1, bq + 1, bc},
                                                        {bp - 1, bq + 1, bc}, {bp + 1, bq - 1, bc},
                                                        {bp, bq, !bc}};
            for (const auto& [p, q, c] : steps) {
                if (consider(try_fit(p, q, c))) {
                    moved = true;
                    break;
                }
            }
        }
    }
    ArmaFit chosen;
    if (best) {
        chosen = *best;
    } else {  // nothing suitable: the mean (or drift) model
        chosen = fit_arma(x, 0, 0, may_constant && nx > 0);
        chosen.suitable = true;
    }
    // Commit: filter the whole differenced series with the chosen model.
    std::vector<double> w(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) w[i] = x[i] - chosen.mu;
    const StateSpace ss(chosen.phi, chosen.theta);
    fit_ = std::move(chosen);
    d_ = d;
    last_.clear();
    for (int i = 0; i < d; ++i) last_.push_back(levels[static_cast<std::size_t>(i)].back());
    const Eigen::MatrixXd P0 = ss.initial_covariance();
    a_.assign(static_cast<std::size_t>(ss.r), 0.0);
    P_.assign(P0.data(), P0.data() + P0.size());
    last_fitted_ = y.empty() ? 0.0 : y.back();
    for (std::size_t i = 0; i < w.size(); ++i) {
        if (i + 1 == w.size()) {  // the one-step forecast of the last value, before it was seen
            double lvl = a_[0] + fit_.mu;
            for (int j = d - 1; j >= 0; --j)
                lvl += levels[static_cast<std::size_t>(j)][levels[static_cast<std::size_t>(j)].size() - 2];
            last_fitted_ = lvl;
        }
        filter_step(w[i]);
    }
    trained_ = true;
    std::vector<double>().swap(buffer_);
}

void ArimaAlgorithm::filter_step(double w) {
    const StateSpace ss(fit_.phi, fit_.theta);
    const Eigen::Index r = ss.r;
    Eigen::Map<Eigen::VectorXd> a(a_.data(), r);
    Eigen::Map<Eigen::MatrixXd> P(P_.data(), r, r);
    const double F = P(0, 0);
    Eigen::VectorXd upd = a;
    Eigen::MatrixXd Pu = P;
    if (F > 0 && std::isfinite(F)) {
        const Eigen::VectorXd k = P.col(0) / F;
        upd = a + k * (w - a(0));
        Pu = P - k * P.row(0);
    }
    a = ss.T * upd;
    P = ss.T * Pu * ss.T.transpose() + ss.R * ss.R.transpose();
}

double ArimaAlgorithm::predict_next() const { return forecast(1); }

double ArimaAlgorithm::forecast(std::size_t steps) const {
    if (!trained_) return std::numeric_limits<double>::quiet_NaN();
    if (steps == 0) return last_fitted_;
    const StateSpace ss(fit_.phi, fit_.theta);
    Eigen::VectorXd a = Eigen::Map<const Eigen::VectorXd>(a_.data(), ss.r);
    // Forecast the differenced series and integrate back step by step.
    double y = 0;
    std::vector<double> cur(last_.begin(), last_.end());
    for (std::size_t h = 1; h <= steps; ++h) {
        double v = a(0) + fit_.mu;
        for (std::size_t i = cur.size(); i-- > 0;) {
            v += cur[i];
            cur[i] = v;
        }
        y = v;
        a = ss.T * a;
    }
    return y;
}

double ArimaAlgorithm::variance(std::size_t steps) const {
    if (!trained_) return std::numeric_limits<double>::quiet_NaN();
    const std::size_t h = std::max<std::size_t>(steps, 1);
    // AR polynomial of the integrated model: φ(B)(1 - B)^d.
    std::vector<double> ar(fit_.phi);  // coefficients c_i of y_t = Σ c_i y_{t-i} + ...
    for (std::int64_t k = 0; k < d_; ++k) {
        std::vector<double> next(ar.size() + 1, 0.0);
        next[0] += 1.0;  // (1 - B) multiplies 1 - Σ c_i B^i
        for (std::size_t i = 0; i < ar.size(); ++i) {
            next[i] += ar[i];
            next[i + 1] -= ar[i];
        }
        ar = next;
    }
    std::vector<double> psi{1.0};
    double sum = 1.0;
    for (std::size_t j = 1; j < h && j < 1000000; ++j) {
        double v = j <= fit_.theta.size() ? fit_.theta[j - 1] : 0.0;
        for (std::size_t i = 1; i <= ar.size() && i <= j; ++i) v += ar[i - 1] * psi[j - i];
        psi.push_back(v);
        sum += v * v;
    }
    return fit_.sigma2 * sum;
}

void ArimaAlgorithm::clear() {
    trained_ = false;
    std::vector<double>().swap(buffer_);
    fit_ = ArmaFit{};
    d_ = 0;
    last_.clear();
    a_.clear();
    P_.clear();
    last_fitted_ = 0;
}

json ArimaAlgorithm::params_state() const {
    json settings{{"error_horizon_length", set_.error_horizon_length},
                  {"use_full_error_history", set_.use_full_error_history},
                  {"force_model", set_.force_model},
                  {"min_training_data", set_.min_training_data},
                  {"p_min", set_.p_min},
                  {"p_max", set_.p_max},
                  {"d", set_.d},
                  {"q_min", set_.q_min},
                  {"q_max", set_.q_max},
                  {"arma", set_.arma}};
    json j{{"settings", settings}, {"trained", trained_}, {"buffer", buffer_}};
    if (trained_)
        j["fit"] = json{{"phi", fit_.phi},
                        {"theta", fit_.theta},
                        {"mu", fit_.mu},
                        {"constant", fit_.constant},
                        {"sigma2", fit_.sigma2},
                        {"loglik", state::nan_or(fit_.loglik)},
                        {"aicc", state::nan_or(fit_.aicc)},
                        {"d", d_},
                        {"last", last_},
                        {"a", a_},
                        {"P", P_},
                        {"last_fitted", last_fitted_}};
    return j;
}

AlgorithmPtr ArimaAlgorithm::load(const json& j) {
    const json& s = state::field(j, "settings");
    ArimaSettings set;
    set.error_horizon_length = state::integer(s, "error_horizon_length", -kMaxCount, kMaxCount);
    set.use_full_error_history = state::flag(s, "use_full_error_history");
    set.force_model = state::flag(s, "force_model");
    set.min_training_data = state::integer(s, "min_training_data", -kMaxCount, kMaxCount);
    set.p_min = state::integer(s, "p_min", 0, kMaxOrder);
    set.p_max = state::integer(s, "p_max", -1, kMaxOrder);
    set.d = state::integer(s, "d", -1, 2);
    set.q_min = state::integer(s, "q_min", 0, kMaxOrder);
    set.q_max = state::integer(s, "q_max", -1, kMaxOrder);
    set.arma = state::flag(s, "arma");
    std::shared_ptr<ArimaAlgorithm> a;
    try {
        a = std::make_shared<ArimaAlgorithm>(set);
    } catch (const InvalidArgument& e) {
        state::bad(e.what());
    }
    a->load_params_state(j);
    return a;
}

void ArimaAlgorithm::load_params_state(const json& j) {
    const json* fit = state::trained_fit(j, trained_, buffer_, static_cast<std::size_t>(kMaxCount));
    if (!fit) return;
    const json& f = *fit;
    fit_.phi = state::numbers(f, "phi", static_cast<std::size_t>(kMaxOrder));
    fit_.theta = state::numbers(f, "theta", static_cast<std::size_t>(kMaxOrder));
    fit_.mu = state::number(f, "mu");
    fit_.constant = state::flag(f, "constant");
    fit_.sigma2 = state::number(f, "sigma2");
    if (fit_.sigma2 < 0) state::bad("negative variance");
    fit_.loglik = state::number_or_nan(f, "loglik");
    fit_.aicc = state::number_or_nan(f, "aicc");
    fit_.suitable = true;
    d_ = state::integer(f, "d", 0, 2);
    last_ = state::numbers(f, "last", 2);
    if (static_cast<std::int64_t>(last_.size()) != d_) state::bad("'last' does not hold one value per difference");
    const std::size_t r = std::max(fit_.phi.size(), fit_.theta.size() + 1);
    a_ = state::numbers(f, "a", r);
    P_ = state::numbers(f, "P", r * r);
    if (a_.size() != r || P_.size() != r * r) state::bad("the state does not match the orders");
    last_fitted_ = state::number(f, "last_fitted");
}

}  // namespace varnex::engine::forecasting
