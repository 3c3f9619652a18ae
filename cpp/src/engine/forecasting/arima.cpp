#include "varnex/engine/forecasting/arima.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <tuple>

#include <Eigen/Dense>

#include "optimize.hpp"
#include "varnex/engine/errors.hpp"
#include "varnex/foundation/scaling.hpp"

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

// Every inverse root of 1 + θ1 z + … + θq z^q has modulus below `radius`.
bool invertible_within(const std::vector<double>& theta, double radius) {
    std::vector<double> neg(theta.size());
    for (std::size_t k = 0; k < theta.size(); ++k) neg[k] = -theta[k];
    return inverse_roots_within(neg, radius);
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

// Exact Gaussian likelihood of w (mean removed), σ² concentrated out, by the covariance (Riccati)
// form of the filter: O(r²) a step, free of the drift that the Chandrasekhar form below gathers
// over long series when a root is near the unit circle, so it gives the reported likelihood.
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

// Autocovariances γ(0..m) of the ARMA(p, q) with unit innovation variance and its ψ weights
// ψ(0..max(m, q)): the first p + 1 moment equations γ(k) − Σ φ_i γ(|k − i|) = Σ_{j≥k} θ_j ψ_{j−k}
// solved by Gaussian elimination, then the recursion for the lags past p. False when the system
// is singular or a value is not finite (a unit root).
bool arma_autocovariances(const std::vector<double>& phi, const std::vector<double>& theta, std::size_t m,
                          std::vector<double>& gamma, std::vector<double>& psi, std::vector<double>& work) {
    const std::size_t p = phi.size(), q = theta.size();
    const auto th = [&](std::size_t j) { return j == 0 ? 1.0 : (j <= q ? theta[j - 1] : 0.0); };
    const std::size_t top = std::max(m, q);
    psi.assign(top + 1, 0.0);
    for (std::size_t j = 0; j <= top; ++j) {
        double v = th(j);
        for (std::size_t i = 1; i <= std::min(j, p); ++i) v += phi[i - 1] * psi[j - i];
        psi[j] = v;
    }
    const auto moving = [&](std::size_t k) {  // Σ_{j=k}^{q} θ_j ψ_{j−k}
        double v = 0;
        for (std::size_t j = k; j <= q; ++j) v += th(j) * psi[j - k];
        return v;
    };
    const std::size_t s = p + 1, w = s + 1;  // the augmented s × (s + 1) system, row-major
    work.assign(s * w, 0.0);
    for (std::size_t k = 0; k < s; ++k) {
        double* row = &work[k * w];
        row[k] += 1.0;
        for (std::size_t i = 1; i <= p; ++i) row[k > i ? k - i : i - k] -= phi[i - 1];
        row[s] = moving(k);
    }
    for (std::size_t c = 0; c < s; ++c) {
        std::size_t pivot = c;
        for (std::size_t r = c + 1; r < s; ++r)
            if (std::abs(work[r * w + c]) > std::abs(work[pivot * w + c])) pivot = r;
        if (!(std::abs(work[pivot * w + c]) > 0)) return false;
        if (pivot != c)
            for (std::size_t j = c; j < w; ++j) std::swap(work[c * w + j], work[pivot * w + j]);
        for (std::size_t r = c + 1; r < s; ++r) {
            const double f = work[r * w + c] / work[c * w + c];
            for (std::size_t j = c; j < w; ++j) work[r * w + j] -= f * work[c * w + j];
        }
    }
    gamma.assign(std::max(m, p) + 1, 0.0);
    for (std::size_t c = s; c-- > 0;) {
        double v = work[c * w + s];
        for (std::size_t j = c + 1; j < s; ++j) v -= work[c * w + j] * gamma[j];
        gamma[c] = v / work[c * w + c];
    }
    for (std::size_t k = s; k <= m; ++k) {
        double v = moving(k);
        for (std::size_t i = 1; i <= p; ++i) v += phi[i - 1] * gamma[k - i];
        gamma[k] = v;
    }
    if (!(gamma[0] > 0)) return false;
    for (double v : gamma)
        if (!std::isfinite(v)) return false;
    return true;
}

// The exact Gaussian likelihood of an ARMA(p, q) on w, σ² concentrated out, by the Kalman filter
// on the Harvey state-space form started from the stationary covariance P₁. In its Chandrasekhar
// form: P_{t+1} − P_t has rank one from the start (P₂ − P₁ = −G₁G₁'/F₁ with G = T P e₁), so the
// innovation variance F_t and the gain follow from O(r) recursions per value instead of the O(r²)
// covariance update, and only the first column of P₁ is needed (from the autocovariances); its
// rounding gathers slowly when a root is near the unit circle (up to ~1e-8 of the likelihood over
// thousands of values), harmless to the search, so the reported likelihood is `kalman`'s. With a
// constant, the filter also runs on the constant series: the innovations are linear in the mean,
// so the mean of greatest likelihood within [mu_lo, mu_hi] follows in closed form (generalised
// least squares) and the search need not carry it. The buffers are kept between calls.
class ExactLikelihood {
public:
    struct Result {
        double negll = kInf;  // −log-likelihood; infinite when the model has no stationary state
        double sigma2 = 0;
        double mu = 0;  // the mean (0 without constant)
    };

    Result operator()(std::span<const double> w, const std::vector<double>& phi, const std::vector<double>& theta,
                      bool constant, double mu_lo, double mu_hi) {
        Result res;
        const std::size_t r = std::max(phi.size(), theta.size() + 1), n = w.size();
        if (!arma_autocovariances(phi, theta, r, gamma_, psi_, work_)) return res;
        ph_.assign(r, 0.0);
        std::copy(phi.begin(), phi.end(), ph_.begin());
        const auto th = [&](std::size_t j) { return j == 0 ? 1.0 : (j <= theta.size() ? theta[j - 1] : 0.0); };
        // First column of P₁: Cov(α(i), y) = Σ_{j=0}^{r−i} φ_{i+j} γ(j + 1) + θ_{i−1+j} ψ_j.
        W_.assign(r, 0.0);
        for (std::size_t i = 0; i < r; ++i) {
            double v = 0;
            for (std::size_t j = 0; i + j < r; ++j) v += ph_[i + j] * gamma_[j + 1] + th(i + j) * psi_[j];
            W_[i] = v;
        }
        double F = W_[0];
        if (!(F > 0) || !std::isfinite(F)) return res;
        G_.resize(r);
        for (std::size_t i = 0; i < r; ++i) G_[i] = ph_[i] * W_[0] + (i + 1 < r ? W_[i + 1] : 0.0);
        W_ = G_;
        double M = -1.0 / F;  // P_{t+1} − P_t = M W W'
        ax_.assign(r, 0.0);
        a1_.assign(r, 0.0);
        double sxx = 0, sx1 = 0, s11 = 0, sumlog = 0;
        // The innovation of w_t and of the constant series, and the predicted states a = T a + G v / F.
        const auto innovate = [&](double wt, double F_t) {
            const double v = wt - ax_[0], x0 = ax_[0], k = v / F_t;
            sxx += v * k;
            for (std::size_t i = 0; i + 1 < r; ++i) ax_[i] = ph_[i] * x0 + ax_[i + 1] + G_[i] * k;
            ax_[r - 1] = ph_[r - 1] * x0 + G_[r - 1] * k;
            if (!constant) return;
            const double v1 = 1.0 - a1_[0], c0 = a1_[0], k1 = v1 / F_t;
            sx1 += v * k1, s11 += v1 * k1;
            for (std::size_t i = 0; i + 1 < r; ++i) a1_[i] = ph_[i] * c0 + a1_[i + 1] + G_[i] * k1;
            a1_[r - 1] = ph_[r - 1] * c0 + G_[r - 1] * k1;
        };
        bool steady = false;
        for (std::size_t t = 0; t < n; ++t) {
            if (steady) {  // F and the gain are fixed: log F once for the rest
                sumlog += static_cast<double>(n - t) * std::log(F);
                for (; t < n; ++t) innovate(w[t], F);
                break;
            }
            sumlog += std::log(F);
            innovate(w[t], F);
            // F += M a², G += M a T W, W = T W − (G / F) a, M −= M² a² / F (a = W₀, old G and F).
            const double a = W_[0], Fn = F + M * a * a, ma = M * a, ga = a / F;
            double spread = 0;
            for (std::size_t i = 0; i < r; ++i) {
                const double tw = ph_[i] * a + (i + 1 < r ? W_[i + 1] : 0.0);
                W_[i] = tw - G_[i] * ga;
                G_[i] += ma * tw;
                spread = std::max(spread, W_[i] * W_[i]);
            }
            if (!(Fn > 0) || !std::isfinite(Fn)) return res;
            M -= ma * ma / Fn;
            F = Fn;
            // Steady once the next change of P is below 1e-12 of its scale (F = P₀₀ ≥ 1): a
            // stationary, invertible model reaches it geometrically.
            steady = std::abs(M) * spread <= 1e-12 * F;
        }
        double ssq = sxx;
        if (constant) {
            res.mu = std::clamp(s11 > 0 ? sx1 / s11 : 0.0, mu_lo, mu_hi);
            ssq = sxx - res.mu * (2 * sx1 - res.mu * s11);
        }
        const double nd = static_cast<double>(n);
        res.sigma2 = ssq / nd;
        if (!(res.sigma2 > 0)) res.sigma2 = 1e-300;
        const double ll = -0.5 * (nd * std::log(2 * M_PI * res.sigma2) + sumlog + nd);
        if (std::isfinite(ll)) res.negll = -ll;
        return res;
    }

private:
    std::vector<double> gamma_, psi_, work_, ph_, G_, W_, ax_, a1_;
};

// The searched coefficients: φ then θ (the mean is not searched, see ExactLikelihood).
struct Params {
    std::vector<double> phi, theta;
};

Params unpack(const std::vector<double>& x, int p, int q) {
    Params r;
    r.phi.assign(x.begin(), x.begin() + p);
    r.theta.assign(x.begin() + p, x.begin() + p + q);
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
// AR polynomial and of the MA polynomial (with θ = −c). Every point maps to a
// stationary, invertible model, so the search never meets the edge of the region as a wall.
constexpr double kFreeBound = 7.0;  // tanh(7) = 1 − 1.7e-6

std::vector<double> from_free(const std::vector<double>& u, int p, int q) {
    std::vector<double> rp(static_cast<std::size_t>(p)), rq(static_cast<std::size_t>(q));
    for (int i = 0; i < p; ++i) rp[static_cast<std::size_t>(i)] = std::tanh(u[static_cast<std::size_t>(i)]);
    for (int j = 0; j < q; ++j) rq[static_cast<std::size_t>(j)] = std::tanh(u[static_cast<std::size_t>(p + j)]);
    std::vector<double> x = step_up(rp);
    for (double c : step_up(rq)) x.push_back(-c);
    return x;
}

std::vector<double> to_free(const std::vector<double>& x, int p, int q) {
    std::vector<double> u(x.size(), 0.0), r;
    const auto part = [&](std::vector<double> c, std::size_t at) {
        if (!step_down(std::move(c), r)) return;  // outside the region: that part starts at zero
        for (std::size_t i = 0; i < r.size(); ++i) u[at + i] = std::atanh(std::clamp(r[i], -0.999, 0.999));
    };
    part(std::vector<double>(x.begin(), x.begin() + p), 0);
    std::vector<double> neg(x.begin() + p, x.begin() + p + q);
    for (double& v : neg) v = -v;
    part(std::move(neg), static_cast<std::size_t>(p));
    return u;
}

// Hannan–Rissanen estimate of the coefficients of an ARMA(p, q) (mean `mean` removed): a long autoregression gives the
// innovations, then one least-squares regression of each value on its p lags and the q lagged innovations. Empty when
// too few values remain or the estimate is not stationary and invertible.
std::vector<double> hannan_rissanen(std::span<const double> x, int p, int q, double mean) {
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
    const Params pr = unpack(out, p, q);
    if (!stationary(pr.phi) || !invertible(pr.theta)) return {};
    return out;
}

}  // namespace

bool stationary(const std::vector<double>& phi) { return inverse_roots_within(phi, 1.0 - 1e-4); }
bool invertible(const std::vector<double>& theta) { return invertible_within(theta, 1.0 - 1e-4); }

double kpss_statistic(std::span<const double> values, std::size_t lags) {
    const std::size_t n = values.size();
    if (n < 2) return 0.0;
    // The statistic is free of the values' scale: values whose sums or squares would overflow or
    // vanish (beyond about 1e154 or below 1e-154 the squares did, and the statistic came out 0, a
    // level however strong the trend) are taken multiplied by a power of two.
    const double scale = varnex::power_of_two_scale(varnex::largest_magnitude(values));
    std::vector<double> scaled;
    if (scale != 1.0) {
        scaled.assign(values.begin(), values.end());
        for (double& v : scaled) v *= scale;
    }
    const std::span<const double> x = scale != 1.0 ? std::span<const double>(scaled) : values;
    double mean = 0;
    for (double v : x) mean += v;
    mean /= static_cast<double>(n);
    std::vector<double> e(n);
    for (std::size_t i = 0; i < n; ++i) e[i] = x[i] - mean;
    // Far above their spread the sum's rounding and the nearest double to the mean leave the
    // deviations a common offset of some units of the level's last digit, whose partial sums grow
    // along the series (a walk at 1e14 tested as a trend, at 1e15 as a level, where from 0 it is
    // neither): the deviations are centred once more among themselves, where those digits exist.
    double rest = 0;
    for (double v : e) rest += v;
    rest /= static_cast<double>(n);
    for (double& v : e) v -= rest;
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

namespace {

// fit_arma on values in a unit near their size (see value_scale). Every choice of the searches
// is made on numbers of the values' own scale: the sums of squares and the likelihood are those of
// the values over their standard deviation, the mean's bounds are multiples of it, so a series and
// the same series in other units follow the same path.
ArmaFit fit_arma_in_unit(std::span<const double> x, int p, int q, bool constant, int max_evals, bool exact) {
    ArmaFit fit;
    fit.constant = constant;
    const std::size_t n = x.size();
    const double nd = static_cast<double>(std::max<std::size_t>(n, 1));
    double mean = 0, var = 0;
    for (double v : x) mean += v;
    mean /= nd;
    for (double v : x) var += (v - mean) * (v - mean);
    const double sd = std::sqrt(var / nd);
    const double norm = sd > 0 && std::isfinite(sd) ? sd : 1.0;        // the values' own scale
    const double mu_lo = -3 * (sd + 1e-12), mu_hi = 3 * (sd + 1e-12);  // bounds of the mean less `mean`
    // With a constant the searches see the values less their mean; the mean's offset from it is
    // profiled out (its optimum for given coefficients is in closed form).
    const double base = constant ? mean : 0.0;
    std::vector<double> w(n), e(n), e1(n);
    for (std::size_t i = 0; i < n; ++i) w[i] = x[i] - base;
    const std::size_t k = static_cast<std::size_t>(p + q);  // searched coefficients
    const std::size_t pn = std::min(static_cast<std::size_t>(p), n);
    // Conditional sum of squares (over the values after the first p, in units of the variance),
    // with the mean offset of least sum: the residuals are those of w less the offset times those
    // of the constant series, both by the same recursion.
    auto css_at = [&](const std::vector<double>& v, double& mu) {
        const double* phi = v.data();
        const double* theta = v.data() + p;
        const double drift = [&] {
            double s = 1.0;
            for (int i = 0; i < p; ++i) s -= phi[i];
            return s;
        }();
        double sxx = 0, sx1 = 0, s11 = 0;
        for (std::size_t t = 0; t < pn; ++t) e[t] = e1[t] = 0;
        for (std::size_t t = pn; t < n; ++t) {
            double r = w[t], r1 = drift;
            for (int i = 0; i < p; ++i) r -= phi[i] * w[t - 1 - static_cast<std::size_t>(i)];
            for (int j = 0; j < q && static_cast<std::size_t>(j) < t; ++j) {
                r -= theta[j] * e[t - 1 - static_cast<std::size_t>(j)];
                r1 -= theta[j] * e1[t - 1 - static_cast<std::size_t>(j)];
            }
            e[t] = r, e1[t] = r1;
            sxx += r * r, sx1 += r * r1, s11 += r1 * r1;
        }
        mu = 0;
        if (constant) {
            mu = std::clamp(s11 > 0 ? sx1 / s11 : 0.0, mu_lo, mu_hi);
            sxx -= mu * (2 * sx1 - mu * s11);
        }
        const double f = std::max(sxx, 0.0) / (norm * norm);
        return std::isfinite(f) ? f : kInf;
    };
    double ignored = 0;
    const auto css = [&](const std::vector<double>& v) { return css_at(v, ignored); };
    ExactLikelihood likelihood;
    // −log-likelihood of the values over `norm`.
    const double shift = static_cast<double>(n) * std::log(norm);
    auto negll = [&](const std::vector<double>& v) {
        const Params pr = unpack(v, p, q);
        if (!stationary(pr.phi) || !invertible(pr.theta)) return kInf;
        return likelihood(w, pr.phi, pr.theta, constant, mu_lo, mu_hi).negll - shift;
    };
    const auto admissible = [&](const std::vector<double>& v) {
        const Params pr = unpack(v, p, q);
        return stationary(pr.phi) && invertible(pr.theta);
    };
    std::vector<double> start(k, 0.0);
    if (k > 0) {
        const std::vector<double> lo(k, -2.5), hi(k, 2.5);
        auto c = nelder_mead(css, start, lo, hi, 1e-8, max_evals, 0.05);
        // A second start from the Hannan–Rissanen estimate: the conditional sum of squares has
        // several minima when AR and MA roots can nearly cancel (a strong cycle), and the one
        // reached from zero is then often far from the best.
        if (q > 0 || p >= 2) {
            std::vector<double> hr = hannan_rissanen(x, p, q, mean);
            if (!hr.empty()) {
                for (std::size_t i = 0; i < k; ++i) hr[i] = std::clamp(hr[i], lo[i], hi[i]);
                const auto c2 = nelder_mead(css, hr, lo, hi, 1e-8, max_evals, 0.05);
                // The lower sum wins; for the likelihood search, whose start must be stationary
                // and invertible, an admissible end first (the conditional sum, free of that
                // bound, can fall lower outside the region).
                const bool ok1 = admissible(c.x), ok2 = admissible(c2.x);
                if (exact && ok1 != ok2 ? ok2 : c2.f < c.f) c = c2;
            }
        }
        const Params pc = unpack(c.x, p, q);
        if (admissible(c.x)) start = c.x;
        if (!exact) {
            const double m = static_cast<double>(n > static_cast<std::size_t>(p) ? n - static_cast<std::size_t>(p) : 1);
            double mu = 0;
            css_at(c.x, mu);
            fit.phi = pc.phi;
            fit.theta = pc.theta;
            fit.mu = base + mu;
            fit.sigma2 = std::max(c.f * norm * norm / m, 1e-300);
            fit.loglik = -0.5 * m * (std::log(2 * M_PI * fit.sigma2) + 1);
            const double nk = static_cast<double>(k + (constant ? 1 : 0) + 1);
            fit.aicc = m - nk - 1 > 0 ? -2 * fit.loglik + 2 * nk + 2 * nk * (nk + 1) / (m - nk - 1) : kInf;
            fit.suitable = c.converged && stationary(fit.phi) && invertible(fit.theta);
            return fit;
        }
        const std::vector<double> ulo(k, -kFreeBound), uhi(k, kFreeBound);
        const auto negll_free = [&](const std::vector<double>& u) { return negll(from_free(u, p, q)); };
        auto ml = nelder_mead(negll_free, to_free(start, p, q), ulo, uhi, 1e-10, max_evals, 0.02);
        // A search that ran out of evaluations (many coefficients near the unit circle) goes on
        // once from a fresh simplex around its best point, which a collapsed simplex cannot leave.
        if (!ml.converged) {
            const auto again = nelder_mead(negll_free, ml.x, ulo, uhi, 1e-10, max_evals / 2, 0.02);
            if (again.f < ml.f) ml = again;
        }
        start = from_free(ml.x, p, q);
    }
    const Params best = unpack(start, p, q);
    // The mean of the search's likelihood; the reported likelihood by the covariance form.
    const double mu = likelihood(w, best.phi, best.theta, constant, mu_lo, mu_hi).mu;
    for (double& v : w) v -= mu;
    const KalmanResult r = kalman(w, best.phi, best.theta);
    fit.phi = best.phi;
    fit.theta = best.theta;
    fit.mu = base + mu;
    fit.sigma2 = r.sigma2;
    fit.loglik = r.loglik;
    const double nk = static_cast<double>(k + (constant ? 1 : 0) + 1);
    fit.aicc = static_cast<double>(n) - nk - 1 > 0
                   ? -2 * fit.loglik + 2 * nk + 2 * nk * (nk + 1) / (static_cast<double>(n) - nk - 1)
                   : kInf;
    // The best point of the search is the estimate, also when the search ran out of evaluations
    // before its simplex closed (with many coefficients it often does, close to the optimum).
    fit.suitable = std::isfinite(fit.loglik) && stationary(fit.phi) && invertible(fit.theta);
    return fit;
}

}  // namespace

ArmaFit fit_arma(std::span<const double> x, int p, int q, bool constant, int max_evals, bool exact) {
    // Fitted in the unit of the values' size, then expressed in the caller's: the coefficients are
    // unitless, the mean scales with the unit, the variance with its square and the likelihood
    // (a density of every value used) by the unit's logarithm per value.
    const double unit = value_scale(x);
    std::vector<double> scaled(x.begin(), x.end());
    for (double& v : scaled) v /= unit;
    ArmaFit fit = fit_arma_in_unit(scaled, p, q, constant, max_evals, exact);
    const bool conditional = !exact && p + q > 0;  // the likelihood of the values after the first p
    const std::size_t used = conditional ? x.size() - std::min(x.size(), static_cast<std::size_t>(p)) : x.size();
    const double shift = static_cast<double>(conditional ? std::max<std::size_t>(used, 1) : used) * std::log(unit);
    fit.mu *= unit;
    fit.sigma2 = fit.sigma2 * unit * unit;  // one factor at a time: the square of a huge unit overflows
    fit.loglik -= shift;
    fit.aicc += 2 * shift;
    return fit;
}

namespace {

// Relative size of the one-step residuals below which a series counts as following its recurrence
// exactly: far below any measured noise, a few hundred roundings of the values' last digits.
constexpr double kExactResidual = 1e-8;
// Units of the level's last digit (the relative rounding times the level) that the one-step
// residuals of an exact recurrence may reach however small its spread: the values' own rounding
// through the recurrence's few coefficients (the second differences of a ramp far above its spread).
constexpr double kLevelRoundings = 4;
// Inverse roots up to this modulus are taken as on the unit circle: the rounding of a least-squares
// fit moves a double unit root (a ramp) by about the square root of the values' precision.
constexpr double kUnitRootSlack = 1e-5;
// A fit whose innovation variance is below this share of the least variance of the series and of
// its first two differences is nearly exact (on noisy series the share is 0.1 and more) ...
constexpr double kNearlyExact = 1e-2;
// ... and keeps the inverse roots of its MA part within this radius.
constexpr double kMaRadius = 0.95;
// Such a fit is kept all the same when its forecasts over the next kGainUpdates updates on the path,
// kGainHorizon steps ahead, move by at most kSteadyGain times a change of the last training value.
// The variance cannot tell the two kinds apart, the gain can: fits of smooth series with noise of a
// hundredth to a thousandth of their spread (two sines, a sine on a ramp), whose right model has MA
// roots near its AR roots, move them 1 to 35 times the change, the ringing fits of a smooth series
// without noise (the logarithm of a sine on a ramp) hundreds to tens of thousands of times. Fits
// between 10 and 35 came mostly from series of less noise (a season of 12 at 1e-5 of its spread),
// whose forecasts then went ten spreads off after a value off the path.
constexpr int kGainUpdates = 30;
constexpr std::size_t kGainHorizon = 5;
constexpr double kSteadyGain = 10;

// The autoregression of least order p (pmin <= p <= pmax) that x follows exactly: x_t = c + Σ φ_i
// x_{t−i} with one-step residuals of at most kExactResidual of the values' spread and at least
// three equations more than coefficients. Noiseless ramps, seasons, sums of sines and exponentials
// follow such a recurrence, with their roots on the unit circle (or outside it); the likelihood
// search, whose roots stay inside it, can only approach them with spare coefficients whose nearly
// cancelling roots ring after every value off the training path. The constant is tried when
// `may_constant` and only where it is a mean (Σ φ_i ≠ 1). Empty when no order fits exactly.
std::optional<ArmaFit> exact_recurrence(std::span<const double> x, int pmin, int pmax, int q, bool may_constant,
                                        bool constant_flag) {
    const double unit = value_scale(x);
    const auto n = static_cast<Eigen::Index>(x.size());
    if (n == 0) return std::nullopt;
    Eigen::VectorXd z(n);
    for (Eigen::Index i = 0; i < n; ++i) z(i) = x[static_cast<std::size_t>(i)] / unit;
    const double mean = z.mean();
    const double sd = std::sqrt((z.array() - mean).square().mean());
    const double largest = z.cwiseAbs().maxCoeff();
    if (!std::isfinite(sd) || !std::isfinite(largest)) return std::nullopt;
    // Far above its spread a series's residuals are at least the rounding of its level: a few units
    // of its last digit (kLevelRoundings) count as exact, no more. (An allowance of 1e-12 of the
    // level took a walk of steps of 1.4 on 1e13 for its mean's exact recurrence: its spread of 4 is
    // 1800 of those units there, its steps 6 of them at 1e15.)
    const double rounding = kLevelRoundings * std::numeric_limits<double>::epsilon() * largest;
    const double allowed = std::max(kExactResidual * sd, rounding);
    for (int p = pmin; p <= pmax; ++p) {
        for (const bool c : {false, true}) {
            if (c && !may_constant) continue;
            const Eigen::Index k = p + (c ? 1 : 0), rows = n - p;
            if (rows < k + 3 || n < std::max(p, q + 1) + 2) continue;
            // With a constant, the values less their mean: a constant series gives its mean exactly.
            const Eigen::VectorXd v = c ? Eigen::VectorXd(z.array() - mean) : z;
            Eigen::MatrixXd A(rows, k);
            Eigen::VectorXd b = v.tail(rows);
            for (Eigen::Index t = 0; t < rows; ++t) {
                for (Eigen::Index i = 0; i < p; ++i) A(t, i) = v(p + t - 1 - i);
                if (c) A(t, p) = 1.0;
            }
            Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr;
            if (k > 0) qr.compute(A);
            const Eigen::VectorXd coef = k > 0 ? Eigen::VectorXd(qr.solve(b)) : Eigen::VectorXd();
            if (!coef.allFinite()) continue;
            const Eigen::VectorXd residual = k > 0 ? Eigen::VectorXd(b - A * coef) : b;
            double rms = std::sqrt(residual.squaredNorm() / static_cast<double>(rows));
            if (!(rms <= allowed)) continue;
            std::vector<double> phi(coef.data(), coef.data() + p);
            // The values fix a recurrence of full rank, whatever its roots (a growing exponential
            // has one outside the circle); of lower rank, one of many: those with a root outside
            // are left.
            bool deficient = k > 0 && qr.rank() < k;
            // Coefficients that sum to 1 within that of a unit root continue the values less any
            // level alike, unless they stand in for one: far above its spread the level makes the
            // columns nearly equal, and the least squares take a geometric series for a ramp
            // (1e9 + 7 t as x_t = 1.00000001 x_{t−1}, to some tens of the level's roundings over
            // 300 values, its errors growing along the path). Such a recurrence is fitted with
            // the unit root, to the differences, and left where that does not fit (a higher
            // order then holds the ramp's own).
            const double rest = 1.0 - std::accumulate(phi.begin(), phi.end(), 0.0);
            if (!c && p > 0 && std::abs(rest) <= 1e-6 && !(std::abs(rest * mean) <= allowed)) {
                const Eigen::Index m = p - 1;
                const Eigen::VectorXd dz = z.tail(n - 1) - z.head(n - 1);
                const Eigen::VectorXd db = dz.tail(rows);
                Eigen::VectorXd psi, dres = db;
                Eigen::ColPivHouseholderQR<Eigen::MatrixXd> dqr;
                if (m > 0) {
                    Eigen::MatrixXd D(rows, m);
                    for (Eigen::Index t = 0; t < rows; ++t)
                        for (Eigen::Index i = 0; i < m; ++i) D(t, i) = dz(m + t - 1 - i);
                    dqr.compute(D);
                    psi = dqr.solve(db);
                    dres = db - D * psi;
                }
                const double drms = std::sqrt(dres.squaredNorm() / static_cast<double>(rows));
                if (!psi.allFinite() || !(drms <= allowed)) continue;
                // φ(B) = (1 − B) ψ(B)
                for (Eigen::Index i = 0; i < p; ++i)
                    phi[static_cast<std::size_t>(i)] =
                        (i < m ? psi(i) : 0.0) + (i == 0 ? 1.0 : 0.0) - (i > 0 ? psi(i - 1) : 0.0);
                rms = drms;
                deficient = m > 0 && dqr.rank() < m;
            }
            if (deficient && !inverse_roots_within(phi, 1.0 + kUnitRootSlack)) continue;
            double mu = 0;
            if (c) {
                if (!(std::abs(rest) > 1e-6)) continue;  // a drift on a unit root: no mean
                mu = mean + coef(p) / rest;
            }
            ArmaFit fit;
            fit.phi = std::move(phi);
            fit.theta.assign(static_cast<std::size_t>(q), 0.0);
            fit.constant = c || constant_flag;
            fit.mu = mu * unit;
            // The innovations are at least those of the residuals that count as exact on a varying
            // series: the one-step residuals of the training values are of their rounding alone, and
            // the forecasts that continue them are off by more (the rounding of the coefficients: a
            // hundred times the values' last digit on a season), so that bounds of the training
            // residuals excluded a value on the path one time in seven at a confidence of 0.99. A
            // constant is continued exactly. (The square of a huge unit alone overflows; a floor
            // whose square does is left.)
            const double sigma = rms * unit, least = kExactResidual * sd * unit;
            fit.sigma2 = sigma * sigma;
            if (std::isfinite(least * least)) fit.sigma2 = std::max(fit.sigma2, least * least);
            const double m = static_cast<double>(rows), nk = static_cast<double>(k + 1);
            fit.loglik = -0.5 * m * (std::log(2 * M_PI * std::max(rms * rms, 1e-300)) + 1) - m * std::log(unit);
            fit.aicc = m - nk - 1 > 0 ? -2 * fit.loglik + 2 * nk + 2 * nk * (nk + 1) / (m - nk - 1) : kInf;
            fit.suitable = true;
            return fit;
        }
    }
    return std::nullopt;
}

// The least variance of y, Δy and Δ²y (the values' own scale, with a trend or a random walk
// differenced away); a noisy series's innovation variance is not far below it.
double least_variance(std::span<const double> y) {
    std::vector<double> x(y.begin(), y.end());
    double least = kInf;
    for (int d = 0; d <= 2 && x.size() >= 2; ++d) {
        double m = 0, v = 0;
        for (double e : x) m += e;
        m /= static_cast<double>(x.size());
        for (double e : x) v += (e - m) * (e - m);
        least = std::min(least, v / static_cast<double>(x.size()));
        x = difference(x);
    }
    return least;
}

// The forecasts of the differenced series from the filter's state, integrated back, one step at a
// time.
struct ForecastWalk {
    StateSpace ss;
    Eigen::VectorXd a;
    std::vector<double> cur;
    double mu;
    double y = 0;
    std::size_t h = 0;
    ForecastWalk(const ArmaFit& fit, const std::vector<double>& state, const std::vector<double>& last)
        : ss(fit.phi, fit.theta),
          a(Eigen::Map<const Eigen::VectorXd>(state.data(), ss.r)),
          cur(last.begin(), last.end()),
          mu(fit.mu) {}
    // The forecast `steps` steps ahead (no fewer than the steps already walked).
    double to(std::size_t steps) {
        for (; h < steps; ++h) {
            double v = a(0) + mu;
            for (std::size_t i = cur.size(); i-- > 0;) {
                v += cur[i];
                cur[i] = v;
            }
            y = v;
            a = ss.T * a;
        }
        return y;
    }
};

// How far the forecasts of a fit of x (the series differenced d times) move after a change of the
// last training value, in units of that change: the largest over the next kGainUpdates values on the
// path and kGainHorizon steps ahead. The filter is linear in the values, so the change is filtered
// alone, from a zero state and the covariance the training values leave.
double perturbation_gain(const ArmaFit& f, std::size_t n, int d) {
    const StateSpace ss(f.phi, f.theta);
    Eigen::MatrixXd P = ss.initial_covariance();
    if (!P.allFinite() || n == 0) return kInf;
    const Eigen::MatrixXd RR = ss.R * ss.R.transpose();
    Eigen::VectorXd a = Eigen::VectorXd::Zero(ss.r);
    const auto step = [&](double w) {
        const double F = P(0, 0);
        if (!(F > 0) || !std::isfinite(F)) return false;
        const Eigen::VectorXd k = P.col(0) / F;
        a = ss.T * (a + k * (w - a(0)));
        P = ss.T * (P - k * P.row(0)) * ss.T.transpose() + RR;
        return true;
    };
    // The covariance before the last value; once it stops changing, the rest leave it as it is.
    for (std::size_t t = 0; t + 1 < n; ++t) {
        const Eigen::MatrixXd before = P;
        if (!step(0.0)) return kInf;
        if ((P - before).cwiseAbs().maxCoeff() <= 1e-12 * P.cwiseAbs().maxCoeff()) break;
    }
    ArmaFit change = f;
    change.mu = 0;
    std::vector<double> last(static_cast<std::size_t>(d), 0.0);
    double gain = 0;
    for (int j = 0; j < kGainUpdates; ++j) {
        // The change at every level of differences: the last value moved by 1, the later ones not.
        double level = j == 0 ? 1.0 : 0.0;
        for (double& l : last) {
            const double next = level - l;
            l = level;
            level = next;
        }
        if (!step(level)) return kInf;
        ForecastWalk walk(change, std::vector<double>(a.data(), a.data() + a.size()), last);
        for (std::size_t h = 1; h <= kGainHorizon; ++h) gain = std::max(gain, std::abs(walk.to(h)));
    }
    return std::isfinite(gain) ? gain : kInf;
}

}  // namespace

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
    if (set_.error_horizon_length > kMaxCount || set_.error_horizon_length < -kMaxCount)
        throw InvalidArgument("the error horizon length is too large");
    // Every negative greatest order, differencing order or training size means the engine's own
    // choice: kept as -1, the one value of each that the model's text holds for it.
    for (std::int64_t* v : {&set_.p_max, &set_.q_max, &set_.d, &set_.min_training_data})
        if (*v < 0) *v = -1;
    if (set_.arma) set_.d = 0;
    errors_ = ErrorHistory(static_cast<std::size_t>(std::max<std::int64_t>(set_.error_horizon_length, 1)),
                           set_.use_full_error_history);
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
            if (!set_.arma) errors_.add(y - last_fitted_);  // ARMA keeps the fit's variance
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
    const std::optional<ArmaFit> exact =
        set_.force_model ? std::nullopt : exact_recurrence(x, pmin, pmax, qmin, may_constant, set_.arma);
    const ArmaFit* best = exact ? &*exact : nullptr;
    // A nearly exact fit of a smooth series with MA roots near the unit circle is left: those
    // roots and AR roots near it nearly cancel on the training values, and the slowly fading
    // errors of its inverse filter pile up, alternating, with every value off the training path.
    // Kept where a change of the last value moves its forecasts little (see kSteadyGain).
    const double spread = least_variance(y);
    const auto ringing = [&](const ArmaFit* f) {
        return f->sigma2 < kNearlyExact * spread && !f->theta.empty() && !invertible_within(f->theta, kMaRadius) &&
               !(perturbation_gain(*f, x.size(), d) <= kSteadyGain);
    };
    // The ringing fit of least AICc, taken after all where the least MA order leaves no fit without
    // an MA part and the search finds no nearly exact fit that keeps off those roots: the fits left
    // were far off the values (a sine of small noise forecast at twice its spread, a mean of 0 for
    // a series about 50).
    const ArmaFit* best_ringing = nullptr;
    auto consider = [&](const ArmaFit* f) {
        if (!f || !f->suitable) return false;
        if (ringing(f)) {
            if (!best_ringing || f->aicc < best_ringing->aicc) best_ringing = f;
            return false;
        }
        if (!best || f->aicc < best->aicc) {
            best = f;
            return true;
        }
        return false;
    };
    if (exact) {
        // the exact recurrence is the model: no likelihood search
    } else if (set_.force_model) {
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
    if (qmin > 0 && best_ringing && (!best || !(best->sigma2 < kNearlyExact * spread))) best = best_ringing;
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
    const auto r = static_cast<std::size_t>(ss.r);
    std::size_t start = 0;
    if (exact) {
        // Roots on the unit circle have no stationary covariance. The recurrence knows its state
        // once r values are seen: a_i = Σ_{j>=i} φ_j w_{t−1−j+i}, and P holds the next innovation only.
        start = r;
        a_.assign(r, 0.0);
        for (std::size_t i = 0; i < r; ++i)
            for (std::size_t j = i; j < fit_.phi.size(); ++j) a_[i] += fit_.phi[j] * w[start - 1 - j + i];
        P_.assign(r * r, 0.0);
        P_[0] = 1.0;
    } else {
        const Eigen::MatrixXd P0 = ss.initial_covariance();
        a_.assign(r, 0.0);
        P_.assign(P0.data(), P0.data() + P0.size());
    }
    last_fitted_ = y.empty() ? 0.0 : y.back();
    for (std::size_t i = start; i < w.size(); ++i) {
        if (i + 1 == w.size()) {  // the one-step forecast of the last value, before it was seen
            double lvl = a_[0] + fit_.mu;
            for (int j = d - 1; j >= 0; --j)
                lvl += levels[static_cast<std::size_t>(j)][levels[static_cast<std::size_t>(j)].size() - 2];
            last_fitted_ = lvl;
        }
        filter_step(w[i]);
    }
    errors_.clear();
    exact_ = exact.has_value();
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

double ArimaAlgorithm::innovation_variance() const {
    // The fit's variance is the mean square over the differenced training values.
    const auto fitted = static_cast<double>(training_size() - d_);
    const double variance = errors_.mean_square_after(fit_.sigma2, fitted);
    // No forecast of a differenced series that follows its recurrence exactly is nearer than the
    // rounding of the level it adds back: that of a quadratic, differenced twice, is off by a few
    // units of the level's last digit, which grows with the level, and bounds of its own errors
    // alone left out a value on the path one time in six. The errors of any other fit hold its
    // noise, however near the level's last digits (a walk of unit steps about 1e15). (A level
    // beyond 1e160, whose rounding's square overflows, keeps the variance.)
    if (last_.empty() || !exact_) return variance;
    const double rounding = 16 * std::numeric_limits<double>::epsilon() * std::abs(last_.front());
    return std::isfinite(rounding * rounding) ? std::max(variance, rounding * rounding) : variance;
}

double ArimaAlgorithm::forecast(std::size_t steps) const {
    if (!trained_) return std::numeric_limits<double>::quiet_NaN();
    if (steps == 0) return last_fitted_;
    return ForecastWalk(fit_, a_, last_).to(steps);
}

namespace {
// The AR coefficients c_i (y_t = sum c_i y_{t-i} + ...) of the integrated model phi(B)(1 - B)^d.
std::vector<double> integrated_ar(const std::vector<double>& phi, std::int64_t d) {
    std::vector<double> ar(phi);
    for (std::int64_t k = 0; k < d; ++k) {
        std::vector<double> next(ar.size() + 1, 0.0);
        next[0] += 1.0;  // (1 - B) multiplies 1 - sum c_i B^i
        for (std::size_t i = 0; i < ar.size(); ++i) {
            next[i] += ar[i];
            next[i + 1] -= ar[i];
        }
        ar = next;
    }
    return ar;
}

// The psi weights of the integrated model one by one, with the running sum of their squares. Only
// the latest weights are kept, as many as the recursion reads (the weights of every step to the
// furthest forecast time would take 80 MB).
struct PsiWalk {
    const std::vector<double>& ar;
    const std::vector<double>& theta;
    std::deque<double> recent{1.0};  // psi[j - 1], psi[j - 2], ... before index j
    std::size_t count = 1;           // the weights added
    double sum = 1.0;
    // Adds the weights of the indices below h not added yet.
    void to(std::size_t h) {
        for (std::size_t j = count; j < h; ++j) {
            double v = j <= theta.size() ? theta[j - 1] : 0.0;
            for (std::size_t i = 1; i <= ar.size() && i <= j; ++i) v += ar[i - 1] * recent[i - 1];
            recent.push_front(v);
            if (recent.size() > std::max<std::size_t>(ar.size(), 1)) recent.pop_back();
            sum += v * v;
        }
        count = std::max(count, h);
    }
};
}  // namespace

double ArimaAlgorithm::variance(std::size_t steps) const {
    if (!trained_) return std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> ar = integrated_ar(fit_.phi, d_);
    PsiWalk walk{ar, fit_.theta};
    walk.to(std::max<std::size_t>(steps, 1));
    return innovation_variance() * walk.sum;
}

void ArimaAlgorithm::forecast_path(std::span<const std::size_t> steps, std::span<double> forecasts,
                                   std::span<double> variances) const {
    if (!trained_) {
        unknown_path(forecasts, variances);
        return;
    }
    ForecastWalk path(fit_, a_, last_);
    const std::vector<double> ar = integrated_ar(fit_.phi, d_);
    PsiWalk walk{ar, fit_.theta};
    const double sigma2 = variances.empty() ? 0.0 : innovation_variance();
    for (std::size_t i = 0; i < steps.size(); ++i) {
        forecasts[i] = path.to(steps[i]);
        if (!variances.empty()) {
            walk.to(steps[i]);
            variances[i] = sigma2 * walk.sum;
        }
    }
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
    errors_.clear();
    exact_ = false;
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
                        {"last", state::exact(last_)},
                        {"a", state::exact(a_)},
                        {"P", state::exact(P_)},
                        {"last_fitted", state::exact(last_fitted_)},
                        {"errors", errors_.to_json()},
                        {"exact", exact_}};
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
    fit_.sigma2 = state::number_or_infinity(f, "sigma2");
    if (fit_.sigma2 < 0) state::bad("negative variance");
    fit_.loglik = state::number_or_nan(f, "loglik");
    fit_.aicc = state::number_or_nan(f, "aicc");
    fit_.suitable = true;
    d_ = state::integer(f, "d", 0, 2);
    last_ = state::any_numbers(f, "last", 2);
    if (static_cast<std::int64_t>(last_.size()) != d_) state::bad("'last' does not hold one value per difference");
    const std::size_t r = std::max(fit_.phi.size(), fit_.theta.size() + 1);
    a_ = state::any_numbers(f, "a", r);
    P_ = state::any_numbers(f, "P", r * r);
    if (a_.size() != r || P_.size() != r * r) state::bad("the state does not match the orders");
    last_fitted_ = state::any_number(f, "last_fitted");
    // Texts written before the updates' errors were kept have none: the bounds start from the fit's.
    if (f.contains("errors")) errors_ = ErrorHistory::from_json(state::field(f, "errors"));
    // Texts written before the fit told whether it was the exact recurrence keep the floor of the
    // level's rounding under the bounds of a differenced series, as they had it.
    exact_ = !f.contains("exact") || state::flag(f, "exact");
}

}  // namespace varnex::engine::forecasting
