#include "varnex/engine/forecasting/holt_winters.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <tuple>

#include <Eigen/Dense>

#include "holt_winters_seed.hpp"
#include "optimize.hpp"
#include "varnex/engine/errors.hpp"
#include "varnex/foundation/interrupt.hpp"

namespace varnex::engine::forecasting {

namespace {

constexpr std::int64_t kMaxSeason = 1'000'000;
constexpr std::int64_t kMaxCount = std::numeric_limits<std::int32_t>::max();
constexpr std::size_t kStarts = 3;       // Nelder–Mead runs, from the best points of the grid
constexpr double kCalmMargin = 2.0;      // AICc a fit from the search must gain over the calm start's
constexpr int kRounds = 3;               // most alternations of the seed's solve and the parameters' search
constexpr double kTinyObjective = 1e-6;  // below it the search's objective is brought near 1
// A one-step error further than kGrossError robust standard deviations (1.4826 times the median
// absolute deviation of the errors) from their median marks its value as gross; at most
// kMaxGross values of one fit are set aside.
constexpr double kGrossError = 15.0;
constexpr std::size_t kMaxGross = 3;
constexpr double kGrossFloor = 1e-8;  // least gross error, in the fit's unit (values near 1)
// A season longer than this solves its seed through the season's shift structure (shifted_seed).
constexpr std::size_t kShiftSolveSeason = 24;

// Smoothing parameters and states of one Holt-Winters recursion.
struct Recursion {
    double alpha, beta, gamma, phi;
    bool mult;
    double level, trend;
    std::vector<double> s;
    std::size_t pos = 0;

    double predict() const {
        const double base = level + phi * trend;
        return mult ? base * s[pos] : base + s[pos];
    }
    // Forecast for y, then the update by y.
    double step(double y) {
        const double base = level + phi * trend;
        const double season = s[pos];
        const double yhat = mult ? base * season : base + season;
        const double l = mult ? alpha * (y / season) + (1 - alpha) * base : alpha * (y - season) + (1 - alpha) * base;
        trend = beta * (l - level) + (1 - beta) * phi * trend;
        s[pos] = mult ? gamma * (y / base) + (1 - gamma) * season : gamma * (y - base) + (1 - gamma) * season;
        level = l;
        if (++pos == s.size()) pos = 0;
        return yhat;
    }
    // Forecast, then the update of a value set aside: the states move as if the value had been
    // their forecast (a missing value of the state-space form).
    double skip() {
        const double yhat = predict();
        step(yhat);
        return yhat;
    }
    // step(y), or skip() where `aside` is set.
    double step(double y, bool aside) { return aside ? skip() : step(y); }
};

// Initial level, trend and season by classical decomposition of the first `seasons` seasons
// (a centred moving average of one season as the trend; a straight line through the
// deseasonalised values for level and trend). From one season (and one value) only: the season's
// deviations from its mean, the level that mean and the trend the change over one season.
// Without a season: the line through the first values.
void initial_states(std::span<const double> y, std::size_t m, std::size_t seasons, bool mult, Recursion& r) {
    std::vector<double> s(m, mult ? 1.0 : 0.0);
    std::size_t len = std::min<std::size_t>(y.size(), 10);
    if (m >= 2 && seasons < 2) {
        double mean = 0;
        for (std::size_t j = 0; j < m; ++j) mean += y[j] / static_cast<double>(m);
        const double b = y.size() > m ? (y[m] - y[0]) / static_cast<double>(m) : 0.0;
        double centre = 0;
        for (std::size_t j = 0; j < m; ++j) {
            const double line = mean + b * (static_cast<double>(j) - (static_cast<double>(m) - 1) / 2);
            s[j] = mult ? (line != 0 ? y[j] / line : 1.0) : y[j] - line;
            centre += s[j] / static_cast<double>(m);
        }
        for (auto& v : s) v = mult ? (centre != 0 ? v / centre : 1.0) : v - centre;
        r.level = mean - b * (static_cast<double>(m) + 1) / 2;  // the level before the first value
        r.trend = b;
        r.s = std::move(s);
        r.pos = 0;
        return;
    }
    if (m >= 2) {
        len = m * seasons;
        const std::size_t half = m / 2;
        std::vector<double> sum(m, 0.0), cnt(m, 0.0);
        for (std::size_t t = half; t + half < len; ++t) {
            double ma;
            if (m % 2 == 1) {
                ma = 0;
                for (std::size_t k = t - half; k <= t + half; ++k) ma += y[k];
                ma /= static_cast<double>(m);
            } else {
                ma = 0.5 * (y[t - half] + y[t + half]);
                for (std::size_t k = t - half + 1; k < t + half; ++k) ma += y[k];
                ma /= static_cast<double>(m);
            }
            const double d = mult ? y[t] / ma : y[t] - ma;
            if (!std::isfinite(d)) continue;
            sum[t % m] += d;
            cnt[t % m] += 1;
        }
        double mean = 0;
        for (std::size_t j = 0; j < m; ++j) {
            s[j] = cnt[j] > 0 ? sum[j] / cnt[j] : (mult ? 1.0 : 0.0);
            mean += s[j] / static_cast<double>(m);
        }
        for (auto& v : s) v = mult ? (mean != 0 ? v / mean : 1.0) : v - mean;
    }
    // Least-squares line through the deseasonalised values.
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (std::size_t t = 0; t < len; ++t) {
        const double d = m >= 2 ? (mult ? y[t] / s[t % m] : y[t] - s[t % m]) : y[t];
        const double x = static_cast<double>(t);
        sx += x, sy += d, sxx += x * x, sxy += x * d;
    }
    const double n = static_cast<double>(len);
    const double den = n * sxx - sx * sx;
    const double b = den != 0 ? (n * sxy - sx * sy) / den : 0.0;
    const double a = (sy - b * sx) / n;
    r.level = a - b;
    r.trend = b;
    r.s = std::move(s);
    r.pos = 0;
}

// The objective of a multiplicative season under the default metric: minus twice the Gaussian
// log-likelihood of relative one-step errors (y − ŷ)/ŷ, up to constants (the errors of a
// multiplicative season grow with the level; the recursions are the same as with additive errors).
double relative_likelihood(std::span<const double> y, std::span<const double> pred) {
    double ss = 0, logs = 0;
    for (std::size_t t = 0; t < y.size(); ++t) {
        if (!(pred[t] > 0)) return std::numeric_limits<double>::infinity();
        const double e = (y[t] - pred[t]) / pred[t];
        ss += e * e;
        logs += std::log(pred[t]);
    }
    const double n = static_cast<double>(y.size());
    return n * std::log(std::max(ss / n, 1e-300)) + 2.0 * logs;
}

// Number of seed states of an additive recursion: level, trend, one per season phase.
std::size_t seed_size(const Recursion& r) { return 2 + (r.s.size() >= 2 ? r.s.size() : 0); }

void set_seed(Recursion& r, const Eigen::VectorXd& x) {
    r.level = x(0);
    r.trend = x(1);
    if (r.s.size() >= 2)
        for (std::size_t j = 0; j < r.s.size(); ++j) r.s[j] = x(static_cast<Eigen::Index>(2 + j));
    r.pos = 0;
}

// The seed of an additive recursion over y (see least_squares_seed) through the shift structure of
// its season, for a long season: the dense solve's O(n m²) operations and O(n m) memory become
// O(n m) and O(m²) (the Cholesky factor of the normal equations, by the generalized Schur
// algorithm from the displacement of their matrix). Writes x (level 0, trend, season; the level's
// column is the season columns' sum, so the level leaves the problem) and the sum of squares;
// returns false when the normal equations are not positive definite, or not accurate after their
// refinement, or a run overflows (the caller then solves densely).
//
// The forecasts of a run on zero data with values set aside are those of the run without them
// whose value at each set-aside step τ is its forecast there (Recursion::skip), each such value
// adding rho(t − τ) to the forecast at t (rho: the forecasts after a unit value at step 0 from a
// zero seed). With L = [trend column, T] the forecasts without values set aside from (trend,
// season) seeds, T(t, j) = g(t − j) (phase j's column is phase 0's moved down by j rows), the
// design is X = W (L + R Q S L): W drops the rows set aside, S keeps them, R holds the shifted rho
// and Q = (I − P)⁻¹ the set-aside values' effect on one another (P(i, j) = rho(τ_i − τ_j), j < i).
// Its Gram matrix is L'L less the rows set aside plus a term of rank 2|A|; products with L and L'
// are convolutions and correlations with g.
bool shifted_seed(std::span<const double> y, const Recursion& r, std::span<const char> aside,
                  const Eigen::VectorXd& base, Eigen::VectorXd& x, double& sse) {
    using Eigen::Index;
    const std::size_t n = y.size(), m = r.s.size(), k = m + 1;
    if (m < 2 || n <= m) return false;
    const auto ni = static_cast<Index>(n), mi = static_cast<Index>(m), ki = static_cast<Index>(k);
    // Forecasts of a run on zero data from a unit in the seed state `state`, or from a zero seed
    // with a unit value at step 0 (state -1).
    auto unit_run = [&](Index state) {
        Eigen::VectorXd unit = Eigen::VectorXd::Zero(mi + 2), out(ni);
        if (state >= 0) unit(state) = 1.0;
        Recursion run = r;
        set_seed(run, unit);
        for (Index t = 0; t < ni; ++t) out(t) = run.step(state < 0 && t == 0 ? 1.0 : 0.0);
        return out;
    };
    const Eigen::VectorXd trend = unit_run(1), g = unit_run(2);
    std::vector<Index> held;  // the steps set aside
    for (std::size_t t = 0; t < aside.size(); ++t)
        if (aside[t]) held.push_back(static_cast<Index>(t));
    const auto p = static_cast<Index>(held.size());
    // Values set aside may leave the seed without a unique least-squares solution: a season phase
    // whose every step is set aside has a zero column, and fewer steps kept than unknowns leave
    // some free. Rounding lets the factor of such normal equations through, and their solution
    // then sets the free states at random where the dense solve gives the least-norm seed.
    if (p > 0) {
        if (n - held.size() < k) return false;
        std::vector<char> kept(m, 0);
        for (std::size_t t = 0; t < n; ++t)
            if (t >= aside.size() || !aside[t]) kept[t % m] = 1;
        if (std::find(kept.begin(), kept.end(), 0) != kept.end()) return false;
    }
    const Eigen::VectorXd rho = p > 0 ? unit_run(-1) : Eigen::VectorXd();
    if (!trend.allFinite() || !g.allFinite() || !rho.allFinite() || !base.allFinite()) return false;

    // L'v and Lz.
    auto corr = [&](const Eigen::VectorXd& v) {
        Eigen::VectorXd out(ki);
        out(0) = trend.dot(v);
        for (Index j = 0; j < mi; ++j) out(1 + j) = g.head(ni - j).dot(v.tail(ni - j));
        return out;
    };
    auto apply = [&](const Eigen::VectorXd& z) {
        Eigen::VectorXd out = z(0) * trend;
        for (Index j = 0; j < mi; ++j) out.tail(ni - j) += z(1 + j) * g.head(ni - j);
        return out;
    };
    // Row t of L.
    auto row = [&](Index t) {
        Eigen::VectorXd out = Eigen::VectorXd::Zero(ki);
        out(0) = trend(t);
        for (Index j = 0; j < mi && j <= t; ++j) out(1 + j) = g(t - j);
        return out;
    };
    // The values set aside: V' = Q S L (p × k), U = W R (n × p), and L'U.
    Eigen::MatrixXd vt(p, ki), u_cols = Eigen::MatrixXd::Zero(ni, p), cross(ki, p);
    if (p > 0) {
        Eigen::MatrixXd sl(p, ki), ip = Eigen::MatrixXd::Identity(p, p);
        for (Index i = 0; i < p; ++i) {
            sl.row(i) = row(held[static_cast<std::size_t>(i)]).transpose();
            for (Index j = 0; j < i; ++j)
                ip(i, j) = -rho(held[static_cast<std::size_t>(i)] - held[static_cast<std::size_t>(j)]);
        }
        vt = ip.triangularView<Eigen::UnitLower>().solve(sl);
        for (Index i = 0; i < p; ++i) {
            const Index tau = held[static_cast<std::size_t>(i)];
            u_cols.col(i).tail(ni - tau) = rho.head(ni - tau);
            for (Index h : held) u_cols(h, i) = 0.0;
        }
        for (Index i = 0; i < p; ++i) cross.col(i) = corr(u_cols.col(i));
    }
    // Generators of the Gram matrix's displacement G − Z G Z' (Z the down-shift): the sum of
    // sign · v v' over them. L'L's is −u u' (u(a) = g(n + 1 − a)) outside its first two rows and
    // columns, which hold the terms e_i d_i' + d_i e_i'; each term s v v' of the values set aside
    // (rows taken out, the cross terms, V U'U V') gives s (v v' − Zv (Zv)').
    std::vector<Eigen::VectorXd> gens;
    std::vector<int> signs;
    auto add = [&](Eigen::VectorXd v, int sign) { gens.push_back(std::move(v)), signs.push_back(sign); };
    auto down = [&](const Eigen::VectorXd& v) {
        Eigen::VectorXd out(ki);
        out(0) = 0.0;
        out.tail(ki - 1) = v.head(ki - 1);
        return out;
    };
    auto add_square = [&](const Eigen::VectorXd& v, int sign) { add(v, sign), add(down(v), -sign); };
    const double half_root = std::sqrt(0.5);
    {
        const Eigen::VectorXd c0 = corr(trend), c1 = corr(g);
        Eigen::VectorXd d[2] = {c0, c1 - down(c0)};
        for (Index i = 0; i < 2; ++i) {
            d[i](0) *= 0.5, d[i](1) *= 0.5;
            const double c = std::sqrt(std::max(d[i].norm(), 1e-300));
            const Eigen::VectorXd e = c * Eigen::VectorXd::Unit(ki, i);
            add(half_root * (e + d[i] / c), 1);
            add(half_root * (e - d[i] / c), -1);
        }
        Eigen::VectorXd u = Eigen::VectorXd::Zero(ki);
        for (Index a = 2; a < ki; ++a) u(a) = g(ni + 1 - a);
        add(u, -1);
    }
    if (p > 0) {
        for (Index h : held) add_square(row(h), -1);
        for (Index i = 0; i < p; ++i) {
            const Eigen::VectorXd c = cross.col(i), v = vt.row(i).transpose();
            add_square(half_root * (c + v), 1);
            add_square(half_root * (c - v), -1);
        }
        const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(u_cols.transpose() * u_cols);
        for (Index q = 0; q < p; ++q) {
            const double lam = eig.eigenvalues()(q);
            if (lam != 0)
                add_square(std::sqrt(std::abs(lam)) * (vt.transpose() * eig.eigenvectors().col(q)), lam > 0 ? 1 : -1);
        }
    }
    // The Cholesky factor of G by the generalized Schur algorithm: at step i, rotations within the
    // positive and within the negative generators leave row i one entry in each group, a
    // hyperbolic rotation (Chambers' form) clears the negative one, and the positive column is
    // column i of the factor; it moves down one row for the next step. O(k² r) for r generators.
    const auto r_all = static_cast<Index>(gens.size());
    const auto n_pos = static_cast<Index>(std::count(signs.begin(), signs.end(), 1));
    Eigen::MatrixXd gen(ki, r_all);
    Index filled = 0;
    for (int want : {1, -1})
        for (std::size_t c = 0; c < gens.size(); ++c)
            if (signs[c] == want) gen.col(filled++) = gens[c];
    gens.clear();
    Eigen::MatrixXd chol = Eigen::MatrixXd::Zero(ki, ki);
    // Rows above i are zero in every generator.
    auto gather = [&](Index i, Index first, Index end) {
        for (Index c = first + 1; c < end; ++c) {
            const double b = gen(i, c);
            if (b == 0) continue;
            const double a = gen(i, first), len = std::hypot(a, b), cs = a / len, sn = b / len;
            for (Index t = i; t < ki; ++t) {
                const double v = gen(t, first), w = gen(t, c);
                gen(t, first) = cs * v + sn * w;
                gen(t, c) = cs * w - sn * v;
            }
        }
    };
    for (Index i = 0; i < ki; ++i) {
        gather(i, 0, n_pos);
        gather(i, n_pos, r_all);
        const double a = gen(i, 0), b = n_pos < r_all ? gen(i, n_pos) : 0.0;
        if (!(std::abs(b) < std::abs(a))) return false;  // not positive definite (or not finite)
        if (b != 0) {
            const double ratio = b / a, root = std::sqrt((1 - ratio) * (1 + ratio));
            for (Index t = i; t < ki; ++t) {
                const double v = (gen(t, 0) - ratio * gen(t, n_pos)) / root;
                gen(t, n_pos) = root * gen(t, n_pos) - ratio * v;
                gen(t, 0) = v;
            }
            gen(i, n_pos) = 0.0;
        }
        if (gen(i, 0) < 0) gen.col(0).tail(ki - i) *= -1.0;
        chol.col(i).tail(ki - i) = gen.col(0).tail(ki - i);
        for (Index t = ki - 1; t > i; --t) gen(t, 0) = gen(t - 1, 0);
        gen(i, 0) = 0.0;
    }
    const auto factor = chol.triangularView<Eigen::Lower>();
    auto solve = [&](const Eigen::VectorXd& h) {
        Eigen::VectorXd z = factor.solve(h);
        factor.adjoint().solveInPlace(z);
        return z;
    };
    auto design = [&](const Eigen::VectorXd& z) {  // X z
        Eigen::VectorXd out = apply(z);
        if (p > 0) out += u_cols * (vt * z);
        for (Index h : held) out(h) = 0.0;
        return out;
    };
    auto design_t = [&](const Eigen::VectorXd& v) {  // X'v for v zero at the steps set aside
        Eigen::VectorXd out = corr(v);
        if (p > 0) out += vt.transpose() * (u_cols.transpose() * v);
        return out;
    };
    // The normal equations' solution, refined by the residual (corrected semi-normal equations:
    // the error of a QR solve once the refinement converges).
    Eigen::VectorXd z = solve(design_t(base)), res;
    bool converged = false;
    for (int it = 0; it < 4 && z.allFinite(); ++it) {
        res = base - design(z);
        const Eigen::VectorXd dz = solve(design_t(res));
        z += dz;
        converged = dz.norm() <= 1e-9 * z.norm();
        if (dz.norm() <= 1e-13 * z.norm()) break;
    }
    if (!converged || !z.allFinite()) return false;
    res = base - design(z);
    sse = res.squaredNorm();
    x = Eigen::VectorXd::Zero(mi + 2);
    x.tail(ki) = z;
    return std::isfinite(sse);
}

// The seed states of an additive recursion that minimise the sum of squared one-step errors over
// y for its smoothing parameters: the errors are linear in the seed, so one run on the data from
// a zero seed and one run per seed state on zero data give the least-squares problem. The season
// is then centred (its mean moved into the level, which leaves every forecast unchanged). Returns
// that sum (infinity, the seed unchanged, when the runs overflow).
// Values marked in `aside` (empty: none) count no error and move the states as their forecast
// would (Recursion::skip); the forecasts stay linear in the seed.
// A season longer than `shift_above` values is solved through its shift structure (shifted_seed),
// a shorter one (or one whose structured solve fails) densely; `shifted` (when given) tells which.
double least_squares_seed(std::span<const double> y, Recursion& r, std::span<const char> aside = {},
                          std::size_t shift_above = kShiftSolveSeason, bool* shifted = nullptr) {
    poll_interrupt();  // a solve over every value: seconds on millions
    constexpr double kInf = std::numeric_limits<double>::infinity();
    const std::size_t k = seed_size(r), n = y.size();
    const bool any_aside = !aside.empty();
    Eigen::VectorXd base(static_cast<Eigen::Index>(n));
    Recursion run = r;
    set_seed(run, Eigen::VectorXd::Zero(static_cast<Eigen::Index>(k)));
    for (std::size_t t = 0; t < n; ++t) {
        const bool skip = any_aside && aside[t];
        const double f = run.step(y[t], skip);
        base(static_cast<Eigen::Index>(t)) = skip ? 0.0 : y[t] - f;
    }
    Eigen::VectorXd x;
    double sse = kInf;
    const bool by_shift = r.s.size() >= 2 && r.s.size() > shift_above && shifted_seed(y, r, aside, base, x, sse);
    if (shifted) *shifted = by_shift;
    if (!by_shift) {
        Eigen::MatrixXd X(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(k));
        // A unit in season phase j stays alone and untouched until step j, from where the run is that
        // of a unit in phase 0 from step 0: its column is phase 0's moved down by j rows. Values set
        // aside break that symmetry: every state then has its own run.
        const std::size_t runs = any_aside ? k : std::min<std::size_t>(k, 3);
        for (std::size_t c = 0; c < runs; ++c) {
            Eigen::VectorXd unit = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(k));
            unit(static_cast<Eigen::Index>(c)) = 1.0;
            run = r;
            set_seed(run, unit);
            for (std::size_t t = 0; t < n; ++t) {
                const bool skip = any_aside && aside[t];
                const double f = run.step(0.0, skip);
                X(static_cast<Eigen::Index>(t), static_cast<Eigen::Index>(c)) = skip ? 0.0 : f;
            }
        }
        for (std::size_t c = runs; c < k; ++c) {
            const auto j = static_cast<Eigen::Index>(std::min(c - 2, n)), rows = static_cast<Eigen::Index>(n);
            X.col(static_cast<Eigen::Index>(c)).head(j).setZero();
            X.col(static_cast<Eigen::Index>(c)).tail(rows - j) = X.col(2).head(rows - j);
        }
        if (!X.allFinite() || !base.allFinite()) return kInf;
        x = X.completeOrthogonalDecomposition().solve(base);
        if (!x.allFinite()) return kInf;
        sse = (base - X * x).squaredNorm();
    }
    set_seed(r, x);
    if (r.s.size() >= 2) {
        double mean = 0;
        for (double v : r.s) mean += v / static_cast<double>(r.s.size());
        for (double& v : r.s) v -= mean;
        r.level += mean;
    }
    return std::isfinite(sse) ? sse : kInf;
}

// Minus twice the Gaussian log-likelihood of the relative one-step errors of a multiplicative
// recursion over y from its seed states (relative_likelihood of its forecasts). With `grad` and
// `jac`, also its gradient, and with `hess` a Gauss–Newton approximation of its Hessian, in the seed states
// (level, trend, one per season phase): the derivatives of the states in the seed are carried
// along the run (forward mode, one vector per state), those of the errors kept as the rows of
// `jac` (n × k). Returns infinity when a forecast is not positive or a value overflows.
double relative_likelihood_in_seed(std::span<const double> y, const Recursion& r0, Eigen::VectorXd* grad = nullptr,
                                   Eigen::MatrixXd* hess = nullptr, Eigen::MatrixXd* jac = nullptr) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    const std::size_t m = r0.s.size();
    const auto k = static_cast<Eigen::Index>(seed_size(r0));
    const bool derivs = grad && jac;
    Recursion r = r0;
    r.pos = 0;
    // Derivatives of level, trend and each season phase in the seed (as columns).
    Eigen::VectorXd dl, db, sum_dlog, dbase, dyhat, dl_new;
    Eigen::MatrixXd ds;
    if (derivs) {
        dl = Eigen::VectorXd::Unit(k, 0), db = Eigen::VectorXd::Unit(k, 1);
        ds = Eigen::MatrixXd::Zero(k, static_cast<Eigen::Index>(m));
        for (Eigen::Index j = 0; j < static_cast<Eigen::Index>(m); ++j) ds(2 + j, j) = 1.0;
        sum_dlog = Eigen::VectorXd::Zero(k);
        jac->resize(static_cast<Eigen::Index>(y.size()), k);
    }
    Eigen::VectorXd e_all(static_cast<Eigen::Index>(derivs ? y.size() : 0));
    double ss = 0, logs = 0;
    for (std::size_t t = 0; t < y.size(); ++t) {
        const double v = y[t];
        const double base = r.level + r.phi * r.trend;
        const double season = r.s[r.pos];
        const double yhat = base * season;
        if (!(yhat > 0) || !std::isfinite(yhat)) return kInf;
        const double e = v / yhat - 1.0;
        ss += e * e;
        logs += std::log(yhat);
        const double l = r.alpha * (v / season) + (1 - r.alpha) * base;
        if (derivs) {
            const auto p = static_cast<Eigen::Index>(r.pos);
            dbase = dl + r.phi * db;
            dyhat = season * dbase + base * ds.col(p);
            jac->row(static_cast<Eigen::Index>(t)) = (-v / (yhat * yhat)) * dyhat.transpose();
            e_all(static_cast<Eigen::Index>(t)) = e;
            sum_dlog += dyhat / yhat;
            dl_new = (-r.alpha * v / (season * season)) * ds.col(p) + (1 - r.alpha) * dbase;
            db = r.beta * (dl_new - dl) + (1 - r.beta) * r.phi * db;
            ds.col(p) = (-r.gamma * v / (base * base)) * dbase + (1 - r.gamma) * ds.col(p);
            dl.swap(dl_new);
        }
        r.trend = r.beta * (l - r.level) + (1 - r.beta) * r.phi * r.trend;
        r.s[r.pos] = r.gamma * (v / base) + (1 - r.gamma) * season;
        r.level = l;
        if (++r.pos == m) r.pos = 0;
    }
    const double n = static_cast<double>(y.size());
    if (!(ss > 0) || !std::isfinite(ss)) return kInf;
    if (derivs) {
        if (!jac->allFinite()) return kInf;
        const double w = 2.0 * n / ss;
        *grad = w * (jac->transpose() * e_all) + 2.0 * sum_dlog;
        if (hess) {
            hess->setZero(k, k);
            hess->selfadjointView<Eigen::Lower>().rankUpdate(jac->transpose(), w);
            *hess = hess->selfadjointView<Eigen::Lower>();
        }
    }
    return n * std::log(std::max(ss / n, 1e-300)) + 2.0 * logs;
}

// The seed states of a multiplicative recursion that minimise relative_likelihood over y for its
// smoothing parameters, by Levenberg–Marquardt steps from its present seed (the errors are not
// linear in the seed as an additive recursion's are), until a step gains no more than `abs_tol`.
// The Gauss–Newton matrix is that of the starting seed (its product costs n k², the gradient's
// n k), the damping making up for its age.
// The season is then scaled to mean 1 (level and trend scaled the other way, which leaves every
// forecast unchanged). Returns that objective (infinity, the seed unchanged, when the present seed
// gives a forecast that is not positive).
double likelihood_seed(std::span<const double> y, Recursion& r, double abs_tol) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    constexpr int kSteps = 30;
    const auto k = static_cast<Eigen::Index>(seed_size(r));
    Eigen::VectorXd grad(k);
    Eigen::MatrixXd hess(k, k), jac;
    Recursion cur = r;
    cur.pos = 0;
    double f = relative_likelihood_in_seed(y, cur, &grad, &hess, &jac);
    if (!std::isfinite(f)) return kInf;
    double lambda = 1e-3;
    for (int it = 0; it < kSteps; ++it) {
        poll_interrupt();
        Eigen::VectorXd x(k);
        x(0) = cur.level, x(1) = cur.trend;
        for (Eigen::Index j = 2; j < k; ++j) x(j) = cur.s[static_cast<std::size_t>(j - 2)];
        const double ridge = 1e-12 * std::max(1.0, hess.diagonal().maxCoeff());
        bool moved = false;
        while (lambda < 1e10) {
            Eigen::MatrixXd a = hess;
            for (Eigen::Index i = 0; i < k; ++i) a(i, i) += lambda * hess(i, i) + ridge;
            const Eigen::VectorXd step = a.ldlt().solve(-grad);
            Recursion trial = cur;
            if (step.allFinite()) set_seed(trial, x + step);
            const double f_try = step.allFinite() ? relative_likelihood_in_seed(y, trial) : kInf;
            if (f_try < f) {
                moved = f - f_try > abs_tol;
                cur = std::move(trial), f = f_try;
                if (moved && !std::isfinite(relative_likelihood_in_seed(y, cur, &grad, nullptr, &jac))) moved = false;
                lambda = std::max(lambda / 10, 1e-9);
                break;
            }
            lambda *= 10;
        }
        if (!moved) break;
    }
    // The season to mean 1.
    double mean = 0;
    for (double v : cur.s) mean += v / static_cast<double>(cur.s.size());
    if (mean > 0 && std::isfinite(mean)) {
        for (double& v : cur.s) v /= mean;
        cur.level *= mean, cur.trend *= mean;
    }
    cur.pos = 0;
    r = std::move(cur);
    return f;
}

}  // namespace

detail::AdditiveSeed detail::additive_seed(std::span<const double> y, std::size_t m, double alpha, double beta,
                                           double gamma, double phi, std::span<const char> aside,
                                           bool shift_structure) {
    Recursion r{alpha, beta, gamma, phi, false, 0, 0, std::vector<double>(std::max<std::size_t>(m, 1), 0.0), 0};
    bool shifted = false;
    const double sse =
        least_squares_seed(y, r, aside, shift_structure ? 0 : std::numeric_limits<std::size_t>::max(), &shifted);
    return {r.level, r.trend, r.s, sse, shifted};
}

// --- ErrorHistory ---

void ErrorHistory::add(double e) {
    if (!std::isfinite(e)) return;
    if (full_) {
        count_ += 1, sum_sq_ += e * e, sum_abs_ += std::abs(e);
        return;
    }
    if (recent_.size() < length_) {
        recent_.push_back(e);
    } else {
        recent_[next_] = e;
    }
    next_ = (next_ + 1) % length_;
}

double ErrorHistory::mean_square() const {
    if (full_) return count_ > 0 ? sum_sq_ / count_ : std::numeric_limits<double>::quiet_NaN();
    if (recent_.empty()) return std::numeric_limits<double>::quiet_NaN();
    double s = 0;
    for (double e : recent_) s += e * e;
    return s / static_cast<double>(recent_.size());
}

double ErrorHistory::mean_square_fitted(double fitted) const {
    if (full_ && count_ > fitted && fitted > 0) return sum_sq_ / (count_ - fitted);
    return mean_square();
}

double ErrorHistory::mean_square_after(double fit_mean_square, double count) const {
    if (size() == 0) return fit_mean_square;
    if (!full_) return mean_square();
    return (fit_mean_square * count + sum_sq_) / (count + count_);
}

double ErrorHistory::mean_abs() const {
    if (full_) return count_ > 0 ? sum_abs_ / count_ : std::numeric_limits<double>::quiet_NaN();
    if (recent_.empty()) return std::numeric_limits<double>::quiet_NaN();
    double s = 0;
    for (double e : recent_) s += std::abs(e);
    return s / static_cast<double>(recent_.size());
}

void ErrorHistory::clear() {
    count_ = sum_sq_ = sum_abs_ = 0;
    recent_.clear();
    next_ = 0;
}

json ErrorHistory::to_json() const {
    return json{{"length", length_},   {"full", full_},     {"count", count_}, {"sum_sq", sum_sq_},
                {"sum_abs", sum_abs_}, {"recent", recent_}, {"next", next_}};
}

ErrorHistory ErrorHistory::from_json(const json& j) {
    ErrorHistory h(static_cast<std::size_t>(state::integer(j, "length", 1, kMaxCount)), state::flag(j, "full"));
    h.count_ = state::number(j, "count");
    h.sum_sq_ = state::number_or_infinity(j, "sum_sq");
    h.sum_abs_ = state::number_or_infinity(j, "sum_abs");
    if (h.count_ < 0 || h.sum_sq_ < 0 || h.sum_abs_ < 0) state::bad("negative error statistics");
    h.recent_ = state::numbers(j, "recent", h.length_);
    h.next_ = static_cast<std::size_t>(state::integer(j, "next", 0, static_cast<std::int64_t>(h.length_) - 1));
    return h;
}

// --- HWSAlgorithm ---

HWSAlgorithm::HWSAlgorithm(HWSettings s) : set_(std::move(s)) {
    if (set_.error_horizon_length < 1) set_.error_horizon_length = 1;
    if (set_.error_horizon_length > kMaxCount) throw InvalidArgument("the error horizon length is too large");
    if (set_.num_held_out < 0) throw InvalidArgument("the number of held-out values must not be negative");
    if (set_.num_held_out > kMaxCount) throw InvalidArgument("the number of held-out values is too large");
    // Below -2^31 each of these means what -1 means (a season or size of the engine's choosing, the
    // default search limit): kept as -1, which the model's text can hold. A search limit beyond
    // 2^31 - 1 searches as that limit does.
    for (std::int64_t* v : {&set_.samples_per_season, &set_.max_samples_per_season, &set_.training_season_count,
                            &set_.training_sample_count, &set_.limit_parameter_search})
        if (*v < -kMaxCount) *v = -1;
    set_.limit_parameter_search = std::min(set_.limit_parameter_search, kMaxCount);
    if (set_.samples_per_season > kMaxSeason || set_.max_samples_per_season > kMaxSeason)
        throw InvalidArgument("the season length is too large");
    if (set_.training_sample_count > kMaxCount || set_.training_season_count > kMaxCount)
        throw InvalidArgument("the training size is too large");
    if (!std::isfinite(set_.variance_threshold_percent) || set_.variance_threshold_percent < 0)
        throw InvalidArgument("the variance-scale threshold must be a non-negative number");
    errors_ = ErrorHistory(static_cast<std::size_t>(set_.error_horizon_length), set_.use_full_error_history);
}

std::string HWSAlgorithm::to_string() const {
    return std::string("HWSAlgorithm(") + (set_.multiplicative ? "multiplicative" : "additive") +
           (set_.damped ? ", damped" : "") +
           ", season=" + std::to_string(trained_ ? season() : set_.samples_per_season) +
           ", trained=" + (trained_ ? "true" : "false") + ")";
}

std::int64_t HWSAlgorithm::training_size() const {
    if (set_.training_sample_count > 0) return std::max<std::int64_t>(set_.training_sample_count, 3);
    // Seasons × season length; one season trains once one more value came (0 or less: two seasons).
    const std::int64_t seasons = set_.training_season_count >= 1 ? set_.training_season_count : 2;
    const std::int64_t extra = seasons == 1 ? 1 : 0;
    if (set_.selector) {
        if (set_.max_samples_per_season > 0)
            return std::max<std::int64_t>(seasons * set_.max_samples_per_season + extra, 3);
        return kDefaultSelectorTraining;
    }
    const std::int64_t m = set_.samples_per_season >= 2 ? set_.samples_per_season : 1;
    return m >= 2 ? seasons * m + extra : std::max<std::int64_t>(seasons, 3);
}

void HWSAlgorithm::learn(std::span<const double> values) {
    // A multiplicative model of a given season, which its training values make seasonal, refuses a
    // value that is not positive at the update that would keep it among them: kept there, the value
    // made every later update fail at the training, which could then never pass.
    if (!trained_ && set_.multiplicative && !set_.selector && set_.samples_per_season >= 2) {
        const std::int64_t want = training_size();
        const auto held = static_cast<std::int64_t>(buffer_.size());
        if (want >= set_.samples_per_season + 1 && held < want) {
            const std::size_t kept = std::min(values.size(), static_cast<std::size_t>(want - held));
            for (std::size_t i = 0; i < kept; ++i)
                if (!(values[i] > 0)) throw InvalidArgument("multiplicative Holt-Winters needs positive values");
        }
    }
    const std::int64_t attempt = next_attempt_;
    try {
        learn_in_order(
            buffer_, trained_, values, [this] { return std::max(training_size(), next_attempt_); }, [this] { train(); },
            [this](double y) { step(y); });
    } catch (...) {
        next_attempt_ = attempt;  // an attempt of this batch that found no season asked for more values
        throw;
    }
}

double HWSAlgorithm::step(double y) {
    Recursion r{alpha_, beta_, gamma_, phi_, mult_, level_, trend_, {}, pos_};
    r.s.swap(s_);
    const double yhat = r.step(y);
    r.s.swap(s_);
    level_ = r.level, trend_ = r.trend, pos_ = r.pos;
    errors_.add(y - yhat);
    last_fitted_ = yhat;
    return yhat;
}

void HWSAlgorithm::train() {
    const std::span<const double> y(buffer_);
    const auto n = static_cast<std::int64_t>(y.size());
    // Season length.
    std::int64_t m = set_.samples_per_season >= 2 ? set_.samples_per_season : 1;
    if (set_.selector) {
        m = 1;
        for (auto p : set_.selector->seasons(8, y)) {
            if (set_.max_samples_per_season > 0 && p > set_.max_samples_per_season) continue;
            m = p;
            break;
        }
        if (m < 2 && !set_.forced_initialization) {
            next_attempt_ = n + training_size();  // try again once more values came
            return;
        }
    }
    if (m >= 2 && n < m + 1) m = 1;  // less than one season and one value: no season
    bool mult = set_.multiplicative && m >= 2;
    if (mult)
        for (double v : y)
            if (v <= 0) throw InvalidArgument("multiplicative Holt-Winters needs positive values");
    const auto um = static_cast<std::size_t>(m);
    // Initial states from the first two or three seasons, whatever the training size (the given
    // count of training seasons when it is 2 or 3); one season when no more came.
    std::size_t seasons = 1;
    if (m >= 2) {
        const std::size_t wanted = set_.training_season_count == 2 ? 2 : 3;
        seasons = std::clamp<std::size_t>(static_cast<std::size_t>(n / m), 1, wanted);
    }

    // The fit works in the unit value_scale gives (a power of two, so dividing is exact): the
    // searches' tolerances and the least-squares solves then see values near 1, whatever the
    // caller's units. The fitted seed is expressed back in the caller's units before the run over
    // every value (level and trend, and an additive season, times the unit).
    const double unit = value_scale(y);
    std::vector<double> scaled(y.begin(), y.end());
    for (double& v : scaled) v /= unit;
    const std::span<const double> ys(scaled);

    Recursion init{0, 0, 0, 1, mult, 0, 0, {}, 0};
    initial_states(ys, um, seasons, mult, init);
    const std::size_t fit_end = static_cast<std::size_t>(std::max<std::int64_t>(n - set_.num_held_out, 2));
    const std::span<const double> fit_y = ys.subspan(0, std::min<std::size_t>(fit_end, ys.size()));

    const bool seasonal = m >= 2;
    const bool damped = set_.damped;
    std::vector<double> pred(ys.size());
    auto unpack = [&](const std::vector<double>& x, Recursion& r) {
        std::size_t i = 0;
        r.alpha = x[i++];
        r.beta = x[i++];
        r.gamma = seasonal ? x[i++] * (1.0 - r.alpha) : 0.0;
        r.phi = damped ? x[i++] : 1.0;
    };
    Recursion seed = init;
    // Training values set aside as gross errors (empty: none): they count no error and move the
    // states as their forecast would.
    std::vector<char> aside;
    auto objective = [&](const std::vector<double>& x) {
        Recursion r = seed;
        unpack(x, r);
        const bool any_aside = !aside.empty();
        for (std::size_t t = 0; t < fit_y.size(); ++t) {
            const bool skip = any_aside && aside[t];
            pred[t] = r.step(fit_y[t], skip);
            if (!std::isfinite(pred[t])) return std::numeric_limits<double>::infinity();
            if (skip) pred[t] = fit_y[t];
        }
        const std::span<const double> p(pred.data(), fit_y.size());
        return mult && set_.metric == ErrorMetric::MSE ? relative_likelihood(fit_y, p)
                                                       : metric_value(set_.metric, fit_y, p);
    };
    // A coarse grid and a calm point (level, trend and season that barely move, which the grid's
    // coarse steps miss).
    std::vector<double> lo{1e-4, 0.0}, hi{0.9999, 0.9999};
    std::vector<std::vector<double>> axes{{0.1, 0.3, 0.5, 0.8}, {0.01, 0.1, 0.3}};
    std::vector<double> calm{0.01, 0.001};
    if (seasonal) lo.push_back(0.0), hi.push_back(0.9999), axes.push_back({0.05, 0.2, 0.5}), calm.push_back(0.01);
    if (damped) lo.push_back(0.8), hi.push_back(0.995), axes.push_back({0.9, 0.98}), calm.push_back(0.98);
    std::vector<std::vector<double>> points;
    std::vector<double> x(axes.size());
    std::vector<std::size_t> idx(axes.size(), 0);
    while (true) {
        for (std::size_t i = 0; i < axes.size(); ++i) x[i] = axes[i][idx[i]];
        points.push_back(x);
        std::size_t k = 0;
        while (k < axes.size() && ++idx[k] == axes[k].size()) idx[k++] = 0;
        if (k == axes.size()) break;
    }
    const int max_evals = set_.limit_parameter_search > 0
                              ? static_cast<int>(std::min<std::int64_t>(set_.limit_parameter_search, 1'000'000))
                              : 5000;
    const double tol = set_.variance_threshold_percent / 100.0;
    // Nelder–Mead stops when its points differ by less than tol of the best value plus an absolute
    // 1e-12. The objective of a series far from zero beside its spread (1e5 about a spread of 1, in
    // the unit of its magnitude) lies below 1e-8, where that floor stopped every search at its start.
    // Such an objective is searched times `gain`, an exact power of two that brings the grid's best
    // value near 1 (no comparison of two values changes); any other keeps a gain of 1.
    double gain = 1.0;
    auto searched = [&](const std::vector<double>& params) { return gain * objective(params); };
    // Nelder–Mead from the best few points of the grid and from the calm point, all with one seed;
    // the best result wins.
    auto search = [&](std::vector<double>& calm_x) {
        std::vector<std::pair<double, std::vector<double>>> grid;
        for (const auto& p : points) grid.emplace_back(objective(p), p);
        std::stable_sort(grid.begin(), grid.end(), [](const auto& l, const auto& r) { return l.first < r.first; });
        const double least = grid.front().first;
        gain = stopping_gain(least, kTinyObjective);
        std::vector<double> found = grid.front().second;
        double best = gain * least;
        for (std::size_t start = 0; start < std::min<std::size_t>(kStarts, grid.size()); ++start) {
            const auto res = nelder_mead(searched, grid[start].second, lo, hi, tol, max_evals);
            if (res.f < best) best = res.f, found = res.x;
        }
        const auto res = nelder_mead(searched, calm, lo, hi, tol, max_evals);
        calm_x = res.x;
        if (res.f < best) found = res.x;
        return found;
    };
    std::vector<double> best_x;
    // An additive recursion's one-step errors are linear in its seed states: with enough values the
    // seed is fitted with the smoothing parameters by least squares over every training value (the
    // Gaussian likelihood with the initial states estimated, as a state-space fit does). The search
    // runs with a decomposition's seed of the first two seasons (whatever the count of training
    // seasons: the fitted seed replaces it, so the fit does not depend on that count); from its
    // result and from the calm point's, the seed's solve and the parameters' search alternate until
    // the sum of squares stops falling. The calm fit is the better by AICc of that alternation from
    // the calm point and the corner of the region (every smoothing parameter at its lower bound: a
    // line and a season that barely move, the seed fitted to them), which the alternations from
    // inside the region can miss: a ridge of reactive trends (beta at its upper bound, alpha near
    // 0.01) lies between. The search's fit replaces the calm one when its AICc is lower by more
    // than kCalmMargin (all estimate the same parameters and states). A decomposition's seed alone
    // would reward parameters that chase level and trend to make up for its errors.
    const std::size_t n_params = axes.size();
    const std::size_t n_states = seed_size(init) - (seasonal ? 1 : 0);  // the season is centred
    // A multiplicative recursion (under the default metric, whose objective is the likelihood of
    // the relative errors) fits its seed the same way, by Levenberg–Marquardt steps on that
    // likelihood from the previous seed instead of one linear solve.
    const bool mult_seed = mult && set_.metric == ErrorMetric::MSE;
    if ((!mult || mult_seed) && fit_y.size() >= n_states + n_params + 2) {
        std::size_t n_aside = 0;
        double nd = static_cast<double>(fit_y.size());
        const double kd = static_cast<double>(n_states + n_params);
        // The fit's objective: a sum of squares (additive) or minus twice the log-likelihood up to
        // constants (multiplicative); the AICc from it; whether a fall from `from` to `to` is small.
        auto aicc = [&](double f) {
            const double m2ll = mult ? f : nd * std::log(std::max(f / nd, 1e-300));
            return m2ll + 2.0 * kd + 2.0 * kd * (kd + 1) / (nd - kd - 1);
        };
        auto small_fall = [&](double from, double to) {
            return mult ? from - to <= tol * nd : from - to <= tol * from;
        };
        // The seed fitted to the parameters; `trial` holds the previous seed (the multiplicative
        // steps start from it).
        // An additive seed depends on the parameters alone: the solves already made are reused (a
        // search that stays put, or both starts at one point).
        std::vector<std::tuple<std::vector<double>, double, Recursion>> solved;
        auto fitted_seed = [&](const std::vector<double>& params, Recursion& trial) {
            if (mult) {
                unpack(params, trial);
                return likelihood_seed(fit_y, trial, tol * nd);
            }
            for (const auto& [p, f, r] : solved)
                if (p == params) {
                    trial = r;
                    return f;
                }
            trial = init;
            unpack(params, trial);
            const double f = least_squares_seed(fit_y, trial, aside);
            solved.emplace_back(params, f, trial);
            return f;
        };
        // One fit: the search from a decomposition's seed of the first two seasons, then the
        // corner's seed and the alternations from the calm point's result and from the search's.
        // Returns whether it is finite (best_x and seed hold it).
        auto fit_pass = [&]() {
            best_x.clear();
            solved.clear();
            initial_states(ys, um, std::min<std::size_t>(seasons, 2), mult, seed);
            Recursion trial = seed;
            std::vector<double> calm_x;
            const std::vector<double> found = search(calm_x);
            double best_aicc = std::numeric_limits<double>::infinity();
            Recursion chosen = init;
            const Recursion first_seed = seed;
            std::vector<double> corner = lo;
            if (damped) corner.back() = calm.back();  // the calm point's damping
            // Calmest first: the corner (not searched), the calm point's alternation, which replaces
            // it when its AICc is lower, and the search's, which must be lower by kCalmMargin.
            const std::vector<double>* starts[] = {&corner, &calm_x, &found};
            for (std::size_t c = 0; c < std::size(starts); ++c) {
                std::vector<double> cx = *starts[c];
                trial = first_seed;
                double sse = fitted_seed(cx, trial);
                for (int round = 0; c > 0 && round < kRounds && std::isfinite(sse); ++round) {
                    seed = trial;
                    seed.pos = 0;
                    const auto res = nelder_mead(searched, cx, lo, hi, tol, max_evals, 0.05);
                    Recursion next = seed;
                    const double s2 = fitted_seed(res.x, next);
                    if (!(s2 < sse)) break;
                    const bool small = small_fall(sse, s2);
                    sse = s2, cx = res.x, trial = next;
                    if (small) break;
                }
                const double score = aicc(sse), margin = c + 1 == std::size(starts) ? kCalmMargin : 0.0;
                if (score + margin < best_aicc) best_aicc = score, best_x = cx, chosen = trial;
            }
            if (!std::isfinite(best_aicc)) return false;
            seed = chosen;
            seed.pos = 0;
            return true;
        };
        // The training value whose one-step error under the fit (best_x from seed) lies furthest
        // beyond kGrossError robust standard deviations of the errors, or fit_y.size() for none.
        auto gross_error = [&]() {
            Recursion r = seed;
            unpack(best_x, r);
            const std::size_t none = fit_y.size();
            std::vector<double> e(fit_y.size(), std::numeric_limits<double>::quiet_NaN()), used;
            used.reserve(fit_y.size());
            for (std::size_t t = 0; t < fit_y.size(); ++t) {
                const bool skip = !aside.empty() && aside[t];
                const double f = r.step(fit_y[t], skip);
                if (!skip) e[t] = fit_y[t] - f, used.push_back(e[t]);
            }
            if (used.size() < 3) return none;
            auto median = [](std::vector<double>& v) {
                const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
                std::nth_element(v.begin(), mid, v.end());
                double centre = *mid;
                if (v.size() % 2 == 0) centre = 0.5 * (centre + *std::max_element(v.begin(), mid));
                return centre;
            };
            const double med = median(used);
            for (double& v : used) v = std::abs(v - med);
            const double sigma = 1.4826 * median(used);
            if (!(sigma > 0) || !std::isfinite(sigma)) return none;
            // A season phase keeps one training value at least: a phase whose every value is set
            // aside leaves its seed state free (no error depends on it), and its forecasts with it.
            std::vector<std::size_t> kept(um, 0);
            if (seasonal)
                for (std::size_t t = 0; t < e.size(); ++t)
                    if (!std::isnan(e[t])) ++kept[t % um];
            // A fit of a series without noise has errors of rounding only: their spread is no scale.
            std::size_t worst = none;
            double far = std::max(kGrossError * sigma, kGrossFloor);
            for (std::size_t t = 0; t < e.size(); ++t)  // a NaN (a value set aside) compares false
                if (std::abs(e[t] - med) > far && (!seasonal || kept[t % um] > 1))
                    far = std::abs(e[t] - med), worst = t;
            return worst;
        };
        // Marks the training value t as set aside (or back) and counts the values the fit uses.
        auto set_aside = [&](std::size_t t, bool on) {
            if (aside.empty()) aside.assign(fit_y.size(), 0);
            aside[t] = on ? 1 : 0;
            n_aside = on ? n_aside + 1 : n_aside - 1;
            nd = static_cast<double>(fit_y.size() - n_aside);
        };
        // An additive fit sets aside, one at a time and refitting after each, the values whose
        // errors are gross under it (a spike would otherwise be fitted into a season phase, a
        // trend and the seed that make up for it), while enough values remain.
        if (fit_pass() && !mult) {
            while (n_aside < kMaxGross && fit_y.size() - n_aside - 1 >= n_states + n_params + 2) {
                const std::size_t t = gross_error();
                if (t >= fit_y.size()) break;
                const std::vector<double> kept_x = best_x;
                const Recursion kept_seed = seed;
                set_aside(t, true);
                if (!fit_pass()) {  // keep the fit before this value was set aside
                    set_aside(t, false);
                    best_x = kept_x, seed = kept_seed;
                    break;
                }
            }
        }
    }
    // The quantities fitted to the training errors: the parameters, and the seed states when the
    // fit estimated them (a decomposition's seed is not fitted to the errors).
    std::size_t fitted = n_params + n_states;
    // Otherwise (and when the solves overflow) the decomposition's seed.
    if (best_x.empty()) {
        fitted = n_params;
        seed = init;
        std::vector<double> calm_x;
        best_x = search(calm_x);
    }

    // Commit: the seed in the caller's units, then the chosen recursion over every value held.
    Recursion r = seed;
    unpack(best_x, r);
    r.level *= unit, r.trend *= unit;
    if (!mult)
        for (double& v : r.s) v *= unit;
    ErrorHistory errs(static_cast<std::size_t>(set_.error_horizon_length), set_.use_full_error_history);
    double last = 0;
    for (std::size_t t = 0; t < y.size(); ++t) {
        const bool skip = t < aside.size() && aside[t];
        last = r.step(y[t], skip);
        if (!skip) errs.add(y[t] - last);
    }
    alpha_ = r.alpha, beta_ = r.beta, gamma_ = r.gamma, phi_ = r.phi, mult_ = mult;
    level_ = r.level, trend_ = r.trend, s_ = std::move(r.s), pos_ = r.pos;
    last_fitted_ = last;
    errors_ = std::move(errs);
    fitted_ = static_cast<std::int64_t>(fitted);
    trained_ = true;
    std::vector<double>().swap(buffer_);
    next_attempt_ = 0;
}

double HWSAlgorithm::forecast(std::size_t steps) const {
    if (!trained_) return std::numeric_limits<double>::quiet_NaN();
    if (steps == 0) return last_fitted_;
    double f = 0;
    const std::size_t h[] = {steps};
    forecast_path(h, std::span(&f, 1), {});
    return f;
}

double HWSAlgorithm::variance(std::size_t steps) const {
    double f = 0, v = 0;
    const std::size_t h[] = {std::max<std::size_t>(steps, 1)};  // the one-step variance at 0
    forecast_path(h, std::span(&f, 1), std::span(&v, 1));
    return v;
}

namespace {
// The sum 1 + c_1^2 + ... + c_{h-1}^2 of a multiplicative season, walked over h = 1, 2, ...: an
// error e at step j moves the level by alpha e / s_j, the trend by alpha beta e / s_j and the
// season's state by gamma e / base_j, so at step h = j + k it moves the forecast by
// alpha (1 + beta a_k) s_h / s_j e, plus gamma base_h / base_j e where k is a whole number of
// seasons (a_k = phi + ... + phi^k; s_j and base_j are the season's factor and the level with the
// trend of the forecast at step j). The sums over j run along, a few operations a step: t0, t1,
// t2 sum 1 / s_j^2 times 1, a_{h-j} and a_{h-j}^2 over every earlier step; q0, p0, p1 sum
// 1 / base_j^2, 1 / base_j and a_{h-j} / base_j over the earlier steps of h's phase.
struct MultiplicativeVarianceWalk {
    double alpha, beta, gamma, phi;
    std::size_t m;
    double phi_m = 1, acc_m = 0;  // phi^m and a_m
    double t0 = 0, t1 = 0, t2 = 0;
    std::vector<double> q0, p0, p1, last_base;  // per phase; last_base is base_{h-m}, NaN before
    std::size_t h = 0;
    double s_prev = 0;

    MultiplicativeVarianceWalk(double a, double b, double g, double p, std::size_t seasons)
        : alpha(a),
          beta(b),
          gamma(g),
          phi(p),
          m(seasons),
          q0(seasons),
          p0(seasons),
          p1(seasons),
          last_base(seasons, std::numeric_limits<double>::quiet_NaN()) {
        for (std::size_t i = 0; i < m; ++i) phi_m *= phi, acc_m += phi_m;
    }
    // The sum at the next step, whose season's factor is s and whose forecast's base is base.
    double next(double s, double base) {
        ++h;
        if (h > 1) {  // the error of step h - 1 joins the sums
            const double w = 1.0 / (s_prev * s_prev);
            t2 = phi * phi * (t0 + 2 * t1 + t2) + w * phi * phi;
            t1 = phi * (t0 + t1) + w * phi;
            t0 += w;
        }
        double sum = 1.0 + s * s * alpha * alpha * (t0 + 2 * beta * t1 + beta * beta * t2);
        if (m >= 2) {
            const std::size_t r = h % m;
            if (!std::isnan(last_base[r])) {  // step h - m of this phase joins its sums
                const double ib = 1.0 / last_base[r];
                p1[r] = acc_m * p0[r] + phi_m * p1[r] + acc_m * ib;
                p0[r] += ib;
                q0[r] += ib * ib;
            }
            last_base[r] = base;
            sum += 2 * gamma * alpha * base * (p0[r] + beta * p1[r]) + gamma * gamma * base * base * q0[r];
        }
        s_prev = s;
        return sum;
    }
};
}  // namespace

void HWSAlgorithm::forecast_path(std::span<const std::size_t> steps, std::span<double> forecasts,
                                 std::span<double> variances) const {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    if (!trained_) {
        unknown_path(forecasts, variances);
        return;
    }
    // One walk of the two sums, term by term: acc is phi + ... + phi^j (the damped trend's factor)
    // and sum 1 + c_1^2 + ... + c_j^2 (the variance's), up to the furthest step (the steps ahead
    // are bounded where they are counted).
    const double sigma2 = errors_.mean_square_fitted(static_cast<double>(fitted_));
    const std::size_t m = s_.size();
    double p = 1, acc = 0, sum = 1.0;
    std::size_t j = 0;
    // A multiplicative season scales each error's effect by the factors and bases of the steps.
    MultiplicativeVarianceWalk mwalk(alpha_, beta_, gamma_, phi_, m);
    double mp = 1, macc = 0, msum = 1.0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const std::size_t h = steps[i];
        while (j + 1 < h) {
            ++j;
            p *= phi_;
            acc += p;
            if (!variances.empty()) {
                const double c = alpha_ + alpha_ * beta_ * acc + ((m >= 2 && j % m == 0) ? gamma_ : 0.0);
                sum += c * c;
            }
        }
        // The forecast's sum has one term more: h.
        const double damp = phi_ == 1.0 ? static_cast<double>(h) : acc + p * phi_;
        const double base = level_ + damp * trend_;
        const double season = s_[(pos_ + h - 1) % m];
        forecasts[i] = mult_ ? base * season : base + season;
        if (mult_ && !variances.empty()) {
            while (mwalk.h < h) {  // the steps before h, each with its factor and base
                const std::size_t k = mwalk.h + 1;
                if (phi_ != 1.0) mp *= phi_, macc += mp;
                const double kdamp = phi_ == 1.0 ? static_cast<double>(k) : macc;
                msum = mwalk.next(s_[(pos_ + k - 1) % m], level_ + kdamp * trend_);
            }
            sum = msum;
        }
        if (!variances.empty()) variances[i] = std::isnan(sigma2) ? kNaN : sigma2 * sum;
    }
}

void HWSAlgorithm::clear() {
    trained_ = false;
    std::vector<double>().swap(buffer_);
    next_attempt_ = 0;
    alpha_ = beta_ = gamma_ = 0, phi_ = 1;
    level_ = trend_ = 0;
    s_.clear();
    pos_ = 0;
    last_fitted_ = 0;
    fitted_ = 0;
    errors_.clear();
}

json HWSAlgorithm::params_state() const {
    json settings{{"multiplicative", set_.multiplicative},
                  {"damped", set_.damped},
                  {"error_horizon_length", set_.error_horizon_length},
                  {"use_full_error_history", set_.use_full_error_history},
                  {"num_held_out", set_.num_held_out},
                  {"samples_per_season", set_.samples_per_season},
                  {"max_samples_per_season", set_.max_samples_per_season},
                  {"training_season_count", set_.training_season_count},
                  {"training_sample_count", set_.training_sample_count},
                  {"forced_initialization", set_.forced_initialization},
                  {"variance_threshold_percent", set_.variance_threshold_percent},
                  {"metric", metric_name(set_.metric)},
                  {"limit_parameter_search", set_.limit_parameter_search},
                  {"selector", set_.selector ? json{{"delta", set_.selector->sub_season_percent_delta()},
                                                    {"max", set_.selector->max_season_length()}}
                                             : json(nullptr)}};
    json j{{"settings", settings}, {"trained", trained_}, {"buffer", buffer_}, {"next_attempt", next_attempt_}};
    if (trained_) {
        j["fit"] = json{{"alpha", alpha_},
                        {"beta", beta_},
                        {"gamma", gamma_},
                        {"phi", phi_},
                        {"mult", mult_},
                        {"level", state::exact(level_)},
                        {"trend", state::exact(trend_)},
                        {"season", state::exact(s_)},
                        {"pos", pos_},
                        {"last_fitted", state::exact(last_fitted_)},
                        {"fitted", fitted_},
                        {"errors", errors_.to_json()}};
    }
    return j;
}

AlgorithmPtr HWSAlgorithm::load(const json& j) {
    const json& s = state::field(j, "settings");
    HWSettings set;
    set.multiplicative = state::flag(s, "multiplicative");
    set.damped = state::flag(s, "damped");
    set.error_horizon_length = state::integer(s, "error_horizon_length", 1, kMaxCount);
    set.use_full_error_history = state::flag(s, "use_full_error_history");
    set.num_held_out = state::integer(s, "num_held_out", 0, kMaxCount);
    set.samples_per_season = state::integer(s, "samples_per_season", -kMaxCount, kMaxSeason);
    set.max_samples_per_season = state::integer(s, "max_samples_per_season", -kMaxCount, kMaxSeason);
    set.training_season_count = state::integer(s, "training_season_count", -kMaxCount, kMaxCount);
    set.training_sample_count = state::integer(s, "training_sample_count", -kMaxCount, kMaxCount);
    set.forced_initialization = state::flag(s, "forced_initialization");
    set.variance_threshold_percent = state::number(s, "variance_threshold_percent");
    if (set.variance_threshold_percent < 0) state::bad("negative variance threshold");
    const json& metric = state::field(s, "metric");
    if (!metric.is_string()) state::bad("'metric' is not a text");
    try {
        set.metric = metric_from_name(metric.get<std::string>());
    } catch (const InvalidArgument&) {
        state::bad("unknown error metric");
    }
    set.limit_parameter_search = state::integer(s, "limit_parameter_search", -kMaxCount, kMaxCount);
    const json& sel = state::field(s, "selector");
    if (!sel.is_null())
        set.selector = std::make_shared<SeasonSelector>(state::number(sel, "delta"),
                                                        state::integer(sel, "max", -kMaxCount, kMaxSeason));
    auto a = std::make_shared<HWSAlgorithm>(std::move(set));
    a->load_params_state(j);
    return a;
}

void HWSAlgorithm::load_params_state(const json& j) {
    const json* fit = state::trained_fit(j, trained_, buffer_, static_cast<std::size_t>(kMaxCount));
    next_attempt_ = state::integer(j, "next_attempt", 0, kMaxCount);
    if (!fit) return;
    const json& f = *fit;
    alpha_ = state::number(f, "alpha");
    beta_ = state::number(f, "beta");
    gamma_ = state::number(f, "gamma");
    phi_ = state::number(f, "phi");
    for (double p : {alpha_, beta_, gamma_, phi_})
        if (p < 0 || p > 1) state::bad("a smoothing parameter lies outside [0, 1]");
    mult_ = state::flag(f, "mult");
    level_ = state::any_number(f, "level");
    trend_ = state::any_number(f, "trend");
    s_ = state::any_numbers(f, "season", static_cast<std::size_t>(kMaxSeason));
    if (s_.empty()) state::bad("empty season");
    // A fit is multiplicative only for multiplicative settings and a season of two or more values
    // (train); read otherwise, additive states would run through the multiplicative recursion.
    if (mult_ && (!set_.multiplicative || s_.size() < 2))
        state::bad(set_.multiplicative ? "a multiplicative fit needs a season of two or more values"
                                       : "a multiplicative fit under additive settings");
    pos_ = static_cast<std::size_t>(state::integer(f, "pos", 0, static_cast<std::int64_t>(s_.size()) - 1));
    last_fitted_ = state::any_number(f, "last_fitted");
    errors_ = ErrorHistory::from_json(state::field(f, "errors"));
    // A text without the count of fitted quantities keeps the plain mean square of its errors. At
    // most four parameters and m + 1 seed states (a damped season of the longest length m).
    fitted_ = f.contains("fitted") ? state::integer(f, "fitted", 0, kMaxSeason + 5) : 0;
}

}  // namespace varnex::engine::forecasting
