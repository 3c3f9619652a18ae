// The exogenous forecasting family (ARIMAX, PALR, RAR, RSAR, DMLR).
#include "varnex/engine/forecasting/arimax.hpp"
#include "varnex/foundation/scaling.hpp"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <limits>
#include <locale>
#include <set>
#include <sstream>
#include <utility>

#include "varnex/engine/errors.hpp"
#include "varnex/engine/forecasting/arima.hpp"
#include "varnex/engine/forecasting/season.hpp"

namespace varnex::engine::forecasting {

namespace {

// Returned by forecast while no fit exists, so that too little data yields a value and not an
// exception.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Upper bounds for the order searches. Each search also caps its orders at a tenth of the series
// length, so 30 values allow an ARMA order of 3 at most, not 5.
constexpr int kMaxArma = 5;
constexpr std::size_t kMaxLagPalr = 5;
constexpr std::size_t kMaxLagDmlr = 3;
constexpr std::size_t kMaxLagRar = 3;

using Matrix = Eigen::MatrixXd;
using Vector = Eigen::VectorXd;

// Works in place from left to right: v[i + 1] still holds its old value when v[i] is overwritten.
// Each pass drops one value, so {1, 4, 9, 16} with d = 2 becomes {3, 5, 7} and then {2, 2}. A
// series that runs out stays empty.
std::vector<double> diff(std::vector<double> v, int d) {
    for (int k = 0; k < d && !v.empty(); ++k) {
        for (std::size_t i = 0; i + 1 < v.size(); ++i) v[i] = v[i + 1] - v[i];
        v.pop_back();
    }
    return v;
}

// The regression's exogenous inputs: column j differenced dx[j] (<= d) times, aligned with the
// target differenced d times.
std::vector<double> exogenous_inputs(const std::vector<double>& x, std::size_t m, int d, const std::vector<int>& dx) {
    if (m == 0) return {};
    const std::size_t n = x.size() / m;
    if (n <= static_cast<std::size_t>(d)) return {};
    const std::size_t rows = n - static_cast<std::size_t>(d);
    std::vector<double> out(rows * m);
    std::vector<double> col(n);
    for (std::size_t j = 0; j < m; ++j) {
        for (std::size_t i = 0; i < n; ++i) col[i] = x[i * m + j];
        const auto dc = diff(col, dx[j]);
        // A column differenced fewer than d times is longer than the target, so its oldest entries
        // are skipped and the last rows line up. With n = 10, d = 2 and dx = 1 the column has 9
        // values for 8 rows, so skip is 1. A dx above d would make this unsigned subtraction wrap
        // around.
        const std::size_t skip = dc.size() - rows;
        for (std::size_t i = 0; i < rows; ++i) out[i * m + j] = dc[skip + i];
    }
    return out;
}

// Least squares; also the residual sum of squares. Every column is scaled by a power of two to
// unit magnitude first (exactly), and so is a target of huge or tiny values: the decomposition
// judges the rank against its largest column, so that the intercept beside exogenous values far
// from zero (1e8 about a spread of 1) counted as dependent on them and the coefficients came out
// wrong; and column norms beyond the range of a double would overflow to infinity (or vanish)
// and make every coefficient 0.
Vector ols(const Matrix& z, const Vector& y, double* rss = nullptr) {
    Vector col_scale(z.cols());
    for (Eigen::Index j = 0; j < z.cols(); ++j) {
        const double top = z.rows() > 0 ? z.col(j).cwiseAbs().maxCoeff() : 0.0;
        // The exponent is capped at 1023 because 2^1024 is no longer a finite double.
        col_scale(j) = std::ldexp(1.0, std::min(-varnex::unit_exponent(top), 1023));
    }
    const double y_scale = y.size() > 0 ? varnex::power_of_two_scale(y.cwiseAbs().maxCoeff()) : 1.0;
    Vector b;
    // With every factor equal to 1 the scaled copy of the matrix is not needed. In both branches
    // the complete orthogonal decomposition copes with dependent columns, so a column that
    // differencing turned into zeros gets the coefficient 0 instead of breaking the solve.
    if (y_scale == 1.0 && (col_scale.array() == 1.0).all()) {
        b = z.completeOrthogonalDecomposition().solve(y);
    } else {
        const Matrix zs = z * col_scale.asDiagonal();
        // The solver returns coefficients for the scaled columns and target, so they are scaled
        // back here. A column scaled by 0.25 with a solved value of 2 has the true coefficient
        // 0.5, as z * 0.25 * 2 = z * 0.5.
        b = col_scale.cwiseProduct(zs.completeOrthogonalDecomposition().solve(y * y_scale)) / y_scale;
    }
    // Taken from the unscaled data, so that sums from different calls can be compared and turned
    // into variances.
    if (rss) *rss = (y - z * b).squaredNorm();
    return b;
}

// Sample partial autocorrelations 1..max_lag (Durbin-Levinson).
std::vector<double> pacf(const std::vector<double>& u, std::size_t max_lag) {
    const std::size_t n = u.size();
    double mean = 0;
    for (double v : u) mean += v;
    mean /= static_cast<double>(n);
    std::vector<double> acf(max_lag + 1, 0.0);
    for (std::size_t k = 0; k <= max_lag; ++k) {
        double s = 0;
        for (std::size_t t = k; t < n; ++t) s += (u[t] - mean) * (u[t - k] - mean);
        acf[k] = s;
    }
    std::vector<double> out;
    // A constant or empty series has no variance to divide by; zeros make the callers find no
    // significant lag.
    if (acf[0] <= 0) return std::vector<double>(max_lag, 0.0);
    const double c0 = acf[0];
    for (double& a : acf) a /= c0;
    std::vector<double> phi_prev, phi;
    double v = 1.0;
    for (std::size_t k = 1; k <= max_lag; ++k) {
        double num = acf[k];
        for (std::size_t j = 1; j < k; ++j) num -= phi_prev[j - 1] * acf[k - j];
        // v is the share of variance that the first k - 1 lags leave unexplained; once it reaches
        // 0 nothing remains to correlate. With autocorrelations 0.5 and 0.25, lag 1 gives 0.5 and
        // lag 2 gives 0.25 - 0.5 * 0.5 = 0, the cutoff of an AR(1).
        const double pk = v > 0 ? num / v : 0.0;
        phi.assign(k, 0.0);
        phi[k - 1] = pk;
        // Updates the coefficients of order k - 1 to order k. It reads phi_prev from both ends,
        // which is why the new values go into a separate vector.
        for (std::size_t j = 1; j < k; ++j) phi[j - 1] = phi_prev[j - 1] - pk * phi_prev[k - j - 1];
        v *= (1 - pk * pk);
        out.push_back(pk);
        phi_prev = phi;
    }
    return out;
}

// The design of z_t on [1, w_t..w_{t-L}, z_{t-1}..z_{t-P}] for t = t0..n-1.
Matrix design(const std::vector<double>& z, const std::vector<double>& w, std::size_t m, std::size_t L, std::size_t P,
              std::size_t t0) {
    // The caller must pass t0 >= max(L, P), otherwise t - l or t - i wraps below zero. The column
    // order is a contract with unpack, and the lag-by-lag layout of the exogenous part returns in
    // residuals and forecast. With m = 2, L = 1 and P = 2 there are 1 + 4 + 2 = 7 columns.
    const std::size_t n = z.size();
    const std::size_t cols = 1 + (m > 0 ? (L + 1) * m : 0) + P;
    Matrix a(static_cast<Eigen::Index>(n - t0), static_cast<Eigen::Index>(cols));
    for (std::size_t t = t0; t < n; ++t) {
        const auto r = static_cast<Eigen::Index>(t - t0);
        Eigen::Index c = 0;
        a(r, c++) = 1.0;
        if (m > 0)
            for (std::size_t l = 0; l <= L; ++l)
                for (std::size_t j = 0; j < m; ++j) a(r, c++) = w[(t - l) * m + j];
        for (std::size_t i = 1; i <= P; ++i) a(r, c++) = z[t - i];
    }
    return a;
}

// The left-hand side for design; both need the same t0 so that their rows match. The mapped values
// are copied into the returned vector, which therefore doesn't depend on z staying alive.
Vector target(const std::vector<double>& z, std::size_t t0) {
    return Eigen::Map<const Vector>(z.data() + t0, static_cast<Eigen::Index>(z.size() - t0));
}

// Reads the coefficients in the column order of design. Only b, a and c are stored, not L and P:
// later code recovers the lag counts from the sizes of b and a.
void unpack(const Vector& coef, std::size_t m, std::size_t L, std::size_t P, ExogenousFit& f) {
    Eigen::Index c = 0;
    f.c = coef(c++);
    f.b.assign(m > 0 ? (L + 1) * m : 0, 0.0);
    for (double& b : f.b) b = coef(c++);
    f.a.assign(P, 0.0);
    for (double& a : f.a) a = coef(c++);
}

// Residuals u_t = z_t - c - sum w b - sum a z for t >= the longest lag (earlier entries 0).
std::vector<double> residuals(const std::vector<double>& z, const std::vector<double>& w, std::size_t m,
                              const ExogenousFit& f) {
    // b holds L + 1 blocks of m coefficients, so 4 coefficients for m = 2 mean L = 1. With m > 0,
    // b must not be empty, or the subtraction wraps around.
    const std::size_t L = m > 0 ? f.b.size() / m - 1 : 0, P = f.a.size();
    const std::size_t t0 = std::max(L, P);
    std::vector<double> u(z.size(), 0.0);
    for (std::size_t t = t0; t < z.size(); ++t) {
        double s = z[t] - f.c;
        for (std::size_t l = 0; m > 0 && l <= L; ++l)
            for (std::size_t j = 0; j < m; ++j) s -= w[(t - l) * m + j] * f.b[l * m + j];
        for (std::size_t i = 1; i <= P; ++i) s -= f.a[i - 1] * z[t - i];
        u[t] = s;
    }
    return u;
}

// Every column filtered by the inverse of an ARMA error: f_t = s_t - sum phi s_{t-i} - sum theta f_{t-j}.
Matrix arma_filter(const Matrix& s, const std::vector<double>& phi, const std::vector<double>& theta) {
    // Values before the first row count as zero. The rows must be filled in order, because the
    // theta terms use rows already filtered: theta = 0.5 turns 1, 1, 1 into 1, 0.5, 0.75. The
    // filter is linear, so applying it to design and target alike leaves the regression
    // coefficients valid for the unfiltered data.
    Matrix f(s.rows(), s.cols());
    for (Eigen::Index t = 0; t < s.rows(); ++t) {
        f.row(t) = s.row(t);
        for (std::size_t i = 1; i <= phi.size() && static_cast<Eigen::Index>(i) <= t; ++i)
            f.row(t) -= phi[i - 1] * s.row(t - static_cast<Eigen::Index>(i));
        for (std::size_t j = 1; j <= theta.size() && static_cast<Eigen::Index>(j) <= t; ++j)
            f.row(t) -= theta[j - 1] * f.row(t - static_cast<Eigen::Index>(j));
    }
    return f;
}

// Stepwise search of ARMA(p, q) without constant on x, by AICc.
ArmaFit stepwise_arma(const std::vector<double>& x) {
    // Fewer than 10 values give a cap of 0, which leaves ARMA(0, 0) as the only candidate.
    const int cap = static_cast<int>(std::min<std::size_t>(kMaxArma, x.size() / 10));
    std::set<std::pair<int, int>> tried;
    ArmaFit best;
    best.aicc = std::numeric_limits<double>::infinity();
    std::pair<int, int> at{0, 0};
    auto attempt = [&](int p, int q) {
        // The insert comes last, so only orders within range are recorded. It lets each pair be
        // fitted once, which together with the cap guarantees that the search ends.
        if (p < 0 || q < 0 || p > cap || q > cap || !tried.insert({p, q}).second) return false;
        ArmaFit f = fit_arma(x, p, q, false);
        // ARMA(0, 0) is accepted even when it isn't marked suitable, so that the search has a
        // baseline whenever its AICc is finite.
        if ((f.suitable || (p == 0 && q == 0)) && std::isfinite(f.aicc) && f.aicc < best.aicc) {
            best = std::move(f);
            at = {p, q};
            return true;
        }
        return false;
    };
    attempt(0, 0);
    // The starting points shrink with the cap, so a cap of 1 starts at (1, 1) instead of (2, 2).
    // Repeated pairs are turned away by the tried set.
    attempt(std::min(2, cap), std::min(2, cap));
    attempt(std::min(1, cap), 0);
    attempt(0, std::min(1, cap));
    for (bool moved = true; moved;) {
        moved = false;
        // This is a copy, so all eight neighbours are taken around the point where the pass began,
        // even if an attempt moves the best point meanwhile. The search stops when a whole pass
        // brings no improvement.
        const auto [p, q] = at;
        for (auto [dp, dq] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}, {1, 1}, {-1, -1}, {1, -1}, {-1, 1}})
            if (attempt(p + dp, q + dq)) moved = true;
    }
    // No candidate had a finite AICc, so best still carries the infinite starting value; a default
    // fit is returned instead.
    if (!std::isfinite(best.aicc)) best = ArmaFit{};
    return best;
}

// Exogenous level rows for the forecast horizon: the straight line from the last row to x.
std::vector<double> exogenous_path(const std::vector<double>& hist, std::size_t m, std::span<const double> x,
                                   std::size_t h) {
    std::vector<double> path(h * m);
    // Needs at least one row of history. With a last value of 10, a given value of 16 and h = 3,
    // the path is 12, 14, 16: the caller's row belongs to the final step only.
    const double* last = hist.data() + hist.size() - m;
    for (std::size_t j = 1; j <= h; ++j)
        for (std::size_t k = 0; k < m; ++k)
            path[(j - 1) * m + k] = last[k] + (x[k] - last[k]) * static_cast<double>(j) / static_cast<double>(h);
    return path;
}

// Levels from forecasts of the d-th difference, given the history of the levels.
std::vector<double> integrate(const std::vector<double>& levels, int d, const std::vector<double>& f) {
    if (d == 0) return f;
    std::vector<double> tails;  // last value of each difference order 0..d-1
    std::vector<double> cur = levels;
    // Collects the last level, the last first difference and so on, which needs at least d levels.
    // For levels 1, 4, 9 and d = 2 the tails are 9 and 5.
    for (int k = 0; k < d; ++k) {
        tails.push_back(cur.back());
        cur = diff(cur, 1);
    }
    std::vector<double> out;
    for (double v : f) {
        double next = v;
        // Adds up from the highest difference to the level, and each updated tail is the base for
        // the next step. With tails 9 and 5, a second difference of 2 gives the slope 5 + 2 = 7
        // and the level 9 + 7 = 16.
        for (int k = d - 1; k >= 0; --k) {
            next = tails[static_cast<std::size_t>(k)] + next;
            tails[static_cast<std::size_t>(k)] = next;
        }
        out.push_back(next);
    }
    return out;
}

}  // namespace

// These texts are also the kind tags that state writes and from_state compares, so changing one
// makes saved states with the old text unreadable.
const char* exogenous_class(ExogenousKind k) {
    switch (k) {
        case ExogenousKind::ARIMAX: return "ARIMAXAlgorithm";
        case ExogenousKind::PALR: return "ARIMAXPALRAlgorithm";
        case ExogenousKind::RAR: return "ARIMAXRARAlgorithm";
        case ExogenousKind::RSAR: return "ARIMAXRSARAlgorithm";
        case ExogenousKind::DMLR: return "DMLRAlgorithm";
    }
    return "ARIMAXAlgorithm";
}

std::string ExogenousAlgorithm::class_name() const {
    return forecasting_package() + "algorithms.arimax." + exogenous_class(set_.kind);
}

std::string ExogenousAlgorithm::to_string() const {
    const GatedObjectLock lock(mu_);
    std::ostringstream os;
    os.imbue(std::locale::classic());  // not the global locale's digit grouping or decimal point
    os << exogenous_class(set_.kind) << "(";
    if (!fitted_) {
        os << "untrained)";
        return os.str();
    }
    // The counts come from vector sizes. For RAR and RSAR, ar is the longest error lag and not the
    // number of estimated coefficients: lags 1 and 12 print as ar=12.
    os << "d=" << fit_.d << ", lags=" << fit_.a.size() << ", exogenous lags=" << (m_ > 0 ? fit_.b.size() / m_ - 1 : 0)
       << ", ar=" << fit_.phi.size() << ", ma=" << fit_.theta.size() << ")";
    return os.str();
}

std::size_t ExogenousAlgorithm::minimum_rows() const {
    const GatedObjectLock lock(mu_);
    // Depends on the width, so update sets m_ on the new object before asking. Without exogenous
    // columns it is 13, with two it is 19.
    return 3 * (m_ + 1) + 10;
}

// Appends a batch and, once there are enough rows, refits from scratch on the whole kept history.
// The cost of a call therefore follows the length of the history, not that of the batch.
void ExogenousAlgorithm::update(std::span<const double> y, std::span<const double> x, std::size_t m) {
    const GatedObjectLock lock(mu_);
    // No value and no row: nothing to learn, whatever width the caller's empty rows stand for.
    if (y.empty() && x.empty()) return;
    // The first nonempty batch fixes the width, and it holds until reset.
    if (width_known_ && m != m_)
        throw InvalidArgument("rows of " + std::to_string(m) + " exogenous values given to a model of " +
                              std::to_string(m_));
    // Also rejects exogenous values that come without any target value.
    if (x.size() != y.size() * m)
        throw InvalidArgument("the number of exogenous rows differs from the number of values");
    // A single NaN or infinity would spread through the sums of every later fit, so it is refused
    // before anything is stored.
    for (double v : y)
        if (!std::isfinite(v)) throw InvalidArgument("the values must be finite");
    for (double v : x)
        if (!std::isfinite(v)) throw InvalidArgument("the exogenous values must be finite");
    // All changes go to a copy that replaces the object at the end, so an exception from the fit
    // or an allocation leaves the previous history and fit in place.
    ExogenousAlgorithm next(*this);
    next.m_ = m;
    next.width_known_ = true;
    next.y_.insert(next.y_.end(), y.begin(), y.end());
    next.x_.insert(next.x_.end(), x.begin(), x.end());
    // The oldest rows go first, and x_ loses m values for each value dropped from y_, which keeps
    // x_.size() == y_.size() * m_.
    if (next.y_.size() > kMaxHistory) {
        const std::size_t drop = next.y_.size() - kMaxHistory;
        next.y_.erase(next.y_.begin(), next.y_.begin() + static_cast<std::ptrdiff_t>(drop));
        next.x_.erase(next.x_.begin(), next.x_.begin() + static_cast<std::ptrdiff_t>(drop * m));
    }
    if (next.y_.size() >= next.minimum_rows()) next.refit();
    *this = std::move(next);
}

// Chooses the differencing, builds the target z and the inputs w with the same number of rows, and
// then estimates according to the kind. Everything is collected in the local f and stored only at
// the end. It expects m_, y_ and x_ to agree already.
void ExogenousAlgorithm::refit() {
    const std::size_t m = m_;
    ExogenousFit f;
    if (!set_.disable_difference) {
        const int d = kpss_differences(y_, 2);
        // With diff_eta the target itself is differenced and the regression runs on differences.
        // Without it the regression runs on levels, and only ARIMAX differences the regression's
        // errors instead.
        if (set_.diff_eta)
            f.d = d;
        else
            f.d_eta = set_.kind == ExogenousKind::ARIMAX ? d : 0;
    }
    const std::vector<double> z = diff(y_, f.d);
    const std::size_t n = z.size();
    f.dx.assign(m, f.d);
    if (!set_.difference_all_data) {
        std::vector<double> col(y_.size());
        for (std::size_t j = 0; j < m; ++j) {
            for (std::size_t i = 0; i < y_.size(); ++i) col[i] = x_[i * m + j];
            // Each column gets its own count, but never more than the target's, because
            // exogenous_inputs can drop surplus rows and cannot add missing ones.
            f.dx[j] = std::min(f.d, kpss_differences(col, 2));
        }
    }
    const std::vector<double> w = exogenous_inputs(x_, m, f.d, f.dx);
    switch (set_.kind) {
        case ExogenousKind::ARIMAX: {
            unpack(ols(design(z, w, m, 0, 0, 0), target(z, 0)), m, 0, 0, f);
            // The regression above uses only current exogenous values; the autocorrelation left in
            // its errors goes to the ARMA search, after d_eta differences.
            ArmaFit e = stepwise_arma(diff(residuals(z, w, m, f), f.d_eta));
            // One feasible-GLS round: the regression again on data filtered by the error model's
            // inverse, then the error model of the same orders on its residuals.
            if (f.d_eta == 0 && (!e.phi.empty() || !e.theta.empty())) {
                const ExogenousFit ols_fit = f;
                const Matrix a = arma_filter(design(z, w, m, 0, 0, 0), e.phi, e.theta);
                const Matrix t = arma_filter(Matrix(target(z, 0)), e.phi, e.theta);
                unpack(ols(a, t.col(0)), m, 0, 0, f);
                // The new residuals come from the unfiltered z and w: they must still contain the
                // autocorrelation that this error model is to describe.
                ArmaFit next = fit_arma(residuals(z, w, m, f), static_cast<int>(e.phi.size()),
                                        static_cast<int>(e.theta.size()), false);
                if (next.suitable)
                    e = std::move(next);
                else
                    f = ols_fit;  // keep the regression that the error model was fitted to
            }
            f.phi = e.phi;
            f.theta = e.theta;
            f.sigma2 = e.sigma2;
            break;
        }
        case ExogenousKind::PALR: {
            // This first regression only serves to choose p. Its residuals' partial
            // autocorrelations decide how many lags of both the target and the inputs enter the
            // final regression below.
            unpack(ols(design(z, w, m, 0, 0, 0), target(z, 0)), m, 0, 0, f);
            const auto u = residuals(z, w, m, f);
            const std::size_t pmax = std::min<std::size_t>(kMaxLagPalr, n / 10);
            const auto pc = pacf(u, pmax);
            // The usual 95% band for white noise; with n = 100 it is 0.196.
            const double bound = 1.96 / std::sqrt(static_cast<double>(n));
            std::size_t p = 0;
            // Takes the last significant lag, not the first gap. Values 0.5, 0.1, 0.3 with n = 100
            // give p = 3, although lag 2 lies inside the band.
            for (std::size_t k = 0; k < pc.size(); ++k)
                if (std::abs(pc[k]) > bound) p = k + 1;
            double rss = 0;
            unpack(ols(design(z, w, m, p, p, p), target(z, p), &rss), m, p, p, f);
            f.sigma2 = rss / static_cast<double>(n - p);
            break;
        }
        case ExogenousKind::DMLR: {
            const std::size_t cap = std::min<std::size_t>(kMaxLagDmlr, n / 10);
            double best = std::numeric_limits<double>::infinity();
            std::size_t bp = 0, bl = 0;
            for (std::size_t P = 0; P <= cap; ++P)
                for (std::size_t L = 0; L <= (m > 0 ? cap : 0); ++L) {
                    double rss = 0;
                    // Every candidate starts at row cap, even one with shorter lags. AIC values
                    // are only comparable when computed on the same observations.
                    const Matrix a = design(z, w, m, L, P, cap);
                    ols(a, target(z, cap), &rss);
                    const double nobs = static_cast<double>(n - cap);
                    // The floor keeps a perfect fit from taking the logarithm of 0. The penalty is
                    // 2 per column, and on a tie the earlier candidate, the one with fewer target
                    // lags or else fewer input lags, wins.
                    const double aic =
                        nobs * std::log(std::max(rss, 1e-300) / nobs) + 2.0 * static_cast<double>(a.cols());
                    if (aic < best) {
                        best = aic;
                        bp = P;
                        bl = L;
                    }
                }
            // The chosen model needs only its own lags, so it is estimated again with the rows
            // that the comparison held back.
            const std::size_t t0 = std::max(bp, bl);
            double rss = 0;
            unpack(ols(design(z, w, m, bl, bp, t0), target(z, t0), &rss), m, bl, bp, f);
            f.sigma2 = rss / static_cast<double>(n - t0);
            break;
        }
        case ExogenousKind::RAR:
        case ExogenousKind::RSAR: {
            // Both kinds alternate between the regression and an autoregression of its errors
            // until the error coefficients settle. RSAR differs only in that it may add one
            // seasonal lag.
            unpack(ols(design(z, w, m, 0, 0, 0), target(z, 0)), m, 0, 0, f);
            auto u = residuals(z, w, m, f);
            const std::size_t pmax = std::min<std::size_t>(kMaxLagRar, n / 10);
            // At least one lag is examined and p starts at 1, so the error model has lag 1 even
            // when nothing is significant.
            const auto pc = pacf(u, std::max<std::size_t>(pmax, 1));
            const double bound = 1.96 / std::sqrt(static_cast<double>(n));
            std::size_t p = 1;
            for (std::size_t k = 0; k < pc.size(); ++k)
                if (std::abs(pc[k]) > bound) p = k + 1;
            std::vector<std::size_t> lags;
            for (std::size_t k = 1; k <= p; ++k) lags.push_back(k);
            if (set_.kind == ExogenousKind::RSAR) {
                const SeasonSelector selector(0.0, static_cast<std::int64_t>(n / 3));
                const std::int64_t s = selector.season_length(z);
                // The season is added only beyond p, so lags stay ascending without duplicates and
                // lags.back() is the longest. With n = 48, p = 1 and a season of 12, which is
                // below 48 / 3 = 16, the lags are 1 and 12.
                if (s > static_cast<std::int64_t>(p) && static_cast<std::size_t>(s) < n / 3)
                    lags.push_back(static_cast<std::size_t>(s));
            }
            const std::size_t top = lags.back();
            // Starting from zeros makes the first round an ordinary regression on the rows from
            // top onward.
            std::vector<double> rho(lags.size(), 0.0);
            for (int iter = 0; iter < 100; ++iter) {
                // Regression on the quasi-differenced data, then the AR coefficients of its errors.
                const std::size_t rows = n - top, cols = 1 + m;
                Matrix a(static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(cols));
                Vector t(static_cast<Eigen::Index>(rows));
                double one = 1.0;
                // The intercept column is transformed like the data, to 1 minus the sum of rho.
                // With rho = 0.6 it holds 0.4, so the coefficient is the intercept of the original
                // equation and residuals can use it directly.
                for (double r : rho) one -= r;
                for (std::size_t i = top; i < n; ++i) {
                    const auto r = static_cast<Eigen::Index>(i - top);
                    double zz = z[i];
                    for (std::size_t k = 0; k < lags.size(); ++k) zz -= rho[k] * z[i - lags[k]];
                    t(r) = zz;
                    a(r, 0) = one;
                    for (std::size_t j = 0; j < m; ++j) {
                        double ww = w[i * m + j];
                        for (std::size_t k = 0; k < lags.size(); ++k) ww -= rho[k] * w[(i - lags[k]) * m + j];
                        a(r, static_cast<Eigen::Index>(1 + j)) = ww;
                    }
                }
                unpack(ols(a, t), m, 0, 0, f);
                // Computed from the original z and w, not from the quasi-differenced rows, because
                // the autoregression below needs the raw errors.
                u = residuals(z, w, m, f);
                Matrix ua(static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(lags.size()));
                Vector ut(static_cast<Eigen::Index>(rows));
                for (std::size_t i = top; i < n; ++i) {
                    ut(static_cast<Eigen::Index>(i - top)) = u[i];
                    for (std::size_t k = 0; k < lags.size(); ++k)
                        ua(static_cast<Eigen::Index>(i - top), static_cast<Eigen::Index>(k)) = u[i - lags[k]];
                }
                double rss = 0;
                const Vector nr = ols(ua, ut, &rss);
                double change = 0;
                for (std::size_t k = 0; k < lags.size(); ++k) {
                    change = std::max(change, std::abs(nr(static_cast<Eigen::Index>(k)) - rho[k]));
                    rho[k] = nr(static_cast<Eigen::Index>(k));
                }
                f.sigma2 = rss / static_cast<double>(rows);
                // Stops when no coefficient moved by 1e-8 or more; otherwise the estimates of the
                // hundredth round stand.
                if (change < 1e-8) break;
            }
            // Spreads the coefficients over a dense vector indexed by lag, as forecast expects.
            // Lags 1 and 12 give 12 entries, ten of them zero.
            f.phi.assign(top, 0.0);
            for (std::size_t k = 0; k < lags.size(); ++k) f.phi[lags[k] - 1] = rho[k];
            break;
        }
    }
    fit_ = std::move(f);
    fitted_ = true;
}

// Extends the inputs over the horizon, forecasts the regression's errors, adds them to the
// regression step by step and undoes the differencing. The row x describes the last step, and only
// that step's level is returned.
double ExogenousAlgorithm::forecast(std::int64_t steps, std::span<const double> x) const {
    const GatedObjectLock lock(mu_);
    if (steps < 1) throw InvalidArgument("the number of steps must be at least 1");
    if (steps > 100000) throw InvalidArgument("at most 100000 steps ahead");
    if (width_known_ && x.size() != m_)
        throw InvalidArgument("the forecast needs " + std::to_string(m_) + " exogenous values, not " +
                              std::to_string(x.size()));
    for (double v : x)
        if (!std::isfinite(v)) throw InvalidArgument("the exogenous values must be finite");
    if (!fitted_) return kNaN;
    const std::size_t m = m_, h = static_cast<std::size_t>(steps);
    const ExogenousFit& f = fit_;
    // Exogenous levels over history and horizon, then the regression's inputs.
    std::vector<double> xall = x_;
    if (m > 0) {
        const auto path = exogenous_path(x_, m, x, h);
        xall.insert(xall.end(), path.begin(), path.end());
    }
    // The horizon is appended as levels before differencing, so that its first difference spans
    // the end of the history. The result has n + h rows, which lets one index serve both w and z.
    const std::vector<double> w = exogenous_inputs(xall, m, f.d, f.dx);
    std::vector<double> z = diff(y_, f.d);
    const std::size_t n = z.size();
    // Errors over the history, the differenced error v and its innovations.
    const auto u = residuals(z, w, m, f);
    const auto v = diff(u, f.d_eta);
    const std::size_t p = f.phi.size(), q = f.theta.size();
    std::vector<double> e(v.size(), 0.0);
    const std::size_t t0 = std::max({m > 0 ? f.b.size() / m - 1 : 0, f.a.size()});
    for (std::size_t t = 0; t < v.size(); ++t) {
        // Before t0 the residuals are zero placeholders, not observed errors, so their innovations
        // stay 0. The offset d_eta accounts for v[t] ending at u[t + d_eta].
        if (t + static_cast<std::size_t>(f.d_eta) < t0) continue;
        double s = v[t];
        for (std::size_t i = 1; i <= p && i <= t; ++i) s -= f.phi[i - 1] * v[t - i];
        for (std::size_t j = 1; j <= q && j <= t; ++j) s -= f.theta[j - 1] * e[t - j];
        e[t] = s;
    }
    std::vector<double> vf = v, ef = e;
    // Future innovations are set to their expected value of 0, and each forecast becomes a lag for
    // the next. With phi = 0.5 alone and a last error of 8, the steps are 4, 2, 1.
    for (std::size_t j = 0; j < h; ++j) {
        const std::size_t t = vf.size();
        double s = 0;
        for (std::size_t i = 1; i <= p && i <= t; ++i) s += f.phi[i - 1] * vf[t - i];
        for (std::size_t k = 1; k <= q && k <= t; ++k) s += f.theta[k - 1] * ef[t - k];
        vf.push_back(s);
        ef.push_back(0.0);
    }
    const std::vector<double> uf =
        integrate(u, f.d_eta, std::vector<double>(vf.end() - static_cast<std::ptrdiff_t>(h), vf.end()));
    const std::size_t L = m > 0 ? f.b.size() / m - 1 : 0;
    for (std::size_t j = 0; j < h; ++j) {
        const std::size_t t = n + j;
        double s = f.c + uf[j];
        for (std::size_t l = 0; m > 0 && l <= L; ++l)
            for (std::size_t c = 0; c < m; ++c) s += w[(t - l) * m + c] * f.b[l * m + c];
        // z grows by one value per step, so beyond the first step these lags include earlier
        // forecasts.
        for (std::size_t i = 1; i <= f.a.size(); ++i) s += f.a[i - 1] * z[t - i];
        z.push_back(s);
    }
    const auto levels = integrate(y_, f.d, std::vector<double>(z.end() - static_cast<std::ptrdiff_t>(h), z.end()));
    return levels.back();
}

// The settings are kept. Forgetting the width lets the next batch have a different number of
// exogenous columns.
void ExogenousAlgorithm::reset() {
    const GatedObjectLock lock(mu_);
    m_ = 0;
    width_known_ = false;
    y_.clear();
    x_.clear();
    fitted_ = false;
    fit_ = ExogenousFit{};
}

json ExogenousAlgorithm::state() const {
    const GatedObjectLock lock(mu_);
    json j;
    j["kind"] = exogenous_class(set_.kind);
    j["disable_difference"] = set_.disable_difference;
    j["difference_all_data"] = set_.difference_all_data;
    j["diff_eta"] = set_.diff_eta;
    // A width of -1 means that no batch has arrived yet, which differs from 0, a model known to
    // have no exogenous columns.
    j["width"] = width_known_ ? static_cast<std::int64_t>(m_) : -1;
    j["y"] = y_;
    j["x"] = x_;
    j["fitted"] = fitted_;
    if (fitted_) {
        j["fit"] =
            json{{"d", fit_.d},     {"d_eta", fit_.d_eta}, {"c", fit_.c},           {"b", fit_.b},  {"a", fit_.a},
                 {"phi", fit_.phi}, {"theta", fit_.theta}, {"sigma2", fit_.sigma2}, {"dx", fit_.dx}};
    }
    return j;
}

// Rebuilds the object from saved fields without refitting. The size checks matter because forecast
// derives its indices from these vectors.
std::shared_ptr<ExogenousAlgorithm> ExogenousAlgorithm::from_state(const json& j) {
    if (!j.is_object()) state::bad("the algorithm state must be an object");
    const json& kind = state::field(j, "kind");
    if (!kind.is_string()) state::bad("the algorithm kind must be a text");
    ExogenousSettings s;
    bool known = false;
    // A new kind must be added to this list as well, or its saved states are refused as unknown.
    for (ExogenousKind k :
         {ExogenousKind::ARIMAX, ExogenousKind::PALR, ExogenousKind::RAR, ExogenousKind::RSAR, ExogenousKind::DMLR})
        if (kind.get<std::string>() == exogenous_class(k)) {
            s.kind = k;
            known = true;
        }
    if (!known) state::bad("unknown exogenous algorithm");
    s.disable_difference = state::flag(j, "disable_difference");
    s.difference_all_data = state::flag(j, "difference_all_data");
    s.diff_eta = state::flag(j, "diff_eta");
    auto a = std::make_shared<ExogenousAlgorithm>(s);
    const std::int64_t width = state::integer(j, "width", -1, 100000);
    a->width_known_ = width >= 0;
    a->m_ = width >= 0 ? static_cast<std::size_t>(width) : 0;
    a->y_ = state::numbers(j, "y", kMaxHistory);
    a->x_ = state::numbers(j, "x", kMaxHistory * std::max<std::size_t>(a->m_, 1));
    if (a->x_.size() != a->y_.size() * a->m_) state::bad("the exogenous rows do not match the values");
    if (!a->width_known_ && !a->y_.empty()) state::bad("values without a width");
    a->fitted_ = state::flag(j, "fitted");
    if (a->fitted_) {
        const json& f = state::field(j, "fit");
        if (!f.is_object()) state::bad("the fit must be an object");
        ExogenousFit& r = a->fit_;
        r.d = static_cast<int>(state::integer(f, "d", 0, 2));
        r.d_eta = static_cast<int>(state::integer(f, "d_eta", 0, 2));
        r.c = state::number(f, "c");
        r.b = state::numbers(f, "b", 64 * (a->m_ + 1));
        r.a = state::numbers(f, "a", 64);
        r.phi = state::numbers(f, "phi", kMaxHistory);  // RSAR: up to the season length
        r.theta = state::numbers(f, "theta", 64);
        r.sigma2 = state::number_or_infinity(f, "sigma2");
        const auto dx = state::numbers(f, "dx", a->m_);
        if (dx.size() != a->m_) state::bad("one difference count per exogenous column is needed");
        for (double v : dx) {
            // Written as a negated condition so that NaN fails too. A count above d would make the
            // skip in exogenous_inputs wrap around.
            if (!(v >= 0 && v <= r.d && v == std::floor(v))) state::bad("malformed exogenous difference count");
            r.dx.push_back(static_cast<int>(v));
        }
        // b must consist of whole blocks of m coefficients with at least one block, since the lag
        // count is its size divided by m, minus 1.
        if (a->m_ > 0 ? (r.b.empty() || r.b.size() % a->m_ != 0) : !r.b.empty())
            state::bad("malformed exogenous coefficients");
        const std::size_t L = a->m_ > 0 ? r.b.size() / a->m_ - 1 : 0;
        const std::size_t lag = std::max({L, r.a.size(), r.phi.size(), r.theta.size()});
        // Ensures that a value remains beyond the longest lag after all differencing. With 12
        // error lags, d = 1 and d_eta = 0, at least 14 values are needed.
        if (a->y_.size() < lag + static_cast<std::size_t>(r.d + r.d_eta) + 1) state::bad("too few values for the fit");
    }
    return a;
}

}  // namespace varnex::engine::forecasting
