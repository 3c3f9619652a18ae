// Vector autoregression: order by AIC on a common sample, OLS per equation with a constant.
#include "varnex/engine/forecasting/var.hpp"
#include "varnex/foundation/scaling.hpp"

#include <Eigen/Dense>

#include <cfenv>
#include <cmath>
#include <limits>
#include <locale>
#include <sstream>

#include "varnex/engine/errors.hpp"

namespace varnex::engine::forecasting {

namespace {

using Matrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// log det of the ML covariance of the residuals (rows = observations); -inf without degrees of
// freedom or when the covariance is singular.
double log_det_covariance(const Matrix& resid, Eigen::Index df) {
    if (df <= 0) return -std::numeric_limits<double>::infinity();
    const Matrix sigma = (resid.transpose() * resid) / static_cast<double>(resid.rows());
    Eigen::LLT<Matrix> llt(sigma);
    if (llt.info() != Eigen::Success) return -std::numeric_limits<double>::infinity();
    double ld = 0;
    for (Eigen::Index i = 0; i < sigma.rows(); ++i) ld += std::log(llt.matrixL()(i, i));
    return 2.0 * ld;
}

// Rows [p, n) regressed on a constant and their p previous rows: (1 + p k) x k coefficients,
// the intercept row, then the lag 1 block, the lag 2 block, ...
Matrix ols(const Eigen::Map<const Matrix>& y, std::size_t p) {
    const auto n = static_cast<Eigen::Index>(y.rows());
    const auto k = static_cast<Eigen::Index>(y.cols());
    const auto lags = static_cast<Eigen::Index>(p);
    const Eigen::Index nobs = n - lags;
    Matrix z(nobs, 1 + lags * k);
    for (Eigen::Index t = 0; t < nobs; ++t) {
        z(t, 0) = 1.0;
        for (Eigen::Index l = 1; l <= lags; ++l) z.block(t, 1 + (l - 1) * k, 1, k) = y.row(lags + t - l);
    }
    const Matrix ys = y.bottomRows(nobs);
    Matrix coef = z.householderQr().solve(ys);
    // Lags that repeat one another (a series that alternates between two values has each lag the
    // negative of the one before) leave the design short of full rank, where the QR solution holds
    // infinities or NaN; the least-squares solution of least norm forecasts such a series.
    if (!coef.allFinite()) coef = z.completeOrthogonalDecomposition().solve(ys);
    return coef;
}

// Python's round() of a double: ties to even.
long round_half_even(double x) {
    const int mode = std::fegetround();
    std::fesetround(FE_TONEAREST);
    const double r = std::nearbyint(x);
    std::fesetround(mode);
    return static_cast<long>(r);
}

long floor_div(long a, long b) {
    long q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

VarFit fit_scaled(std::span<const double> rows, std::size_t k);

}  // namespace

VarFit fit_var_aic(std::span<const double> rows, std::size_t k) {
    if (k == 0 || rows.size() % k != 0) throw InvalidArgument("the rows must hold the same number of values");
    const std::size_t n = rows.size() / k;
    if (n < k + 2) throw InvalidArgument("a VAR needs at least " + std::to_string(k + 2) + " rows");
    // Columns of huge or tiny values are fitted scaled by powers of two (their cross-products and
    // covariance would overflow or vanish), and the fit is kept at that scale: taken back to the
    // given one, a lag coefficient is multiplied by the ratio of two columns' scales, which
    // overflows or vanishes for columns some 1e300 apart. Every AIC shifts by the log determinant
    // of the scaling.
    std::vector<double> scale(k, 1.0);
    bool scaled = false;
    for (std::size_t j = 0; j < k; ++j) {
        double top = 0;
        for (std::size_t t = 0; t < n; ++t) top = std::max(top, std::abs(rows[t * k + j]));
        scale[j] = varnex::power_of_two_scale(top);
        scaled = scaled || scale[j] != 1.0;
    }
    std::vector<double> data;
    if (scaled) {
        data.assign(rows.begin(), rows.end());
        for (std::size_t t = 0; t < n; ++t)
            for (std::size_t j = 0; j < k; ++j) data[t * k + j] *= scale[j];
        rows = data;
    }
    // A column of one value is its own forecast: its lags are the constant again (the design would
    // be singular, and its residuals of 0 make every covariance singular). The other columns are
    // fitted as a VAR of their own, and the constant columns join it with their value as intercept.
    std::vector<std::size_t> varying;
    for (std::size_t j = 0; j < k; ++j) {
        bool constant = true;
        for (std::size_t t = 1; t < n && constant; ++t) constant = rows[t * k + j] == rows[j];
        if (!constant) varying.push_back(j);
    }
    // A column that is an affine combination of the varying columns before it (a copy of another
    // series, the sum of two) has the same combination of their forecasts as its own: its residuals
    // make every covariance singular, every order's AIC was minus infinity, and order 0 (the means)
    // was taken for every column. The order is chosen on the others, and such a column joins the fit
    // as that combination of their equations.
    struct Combination {
        std::size_t column;
        double offset;
        std::vector<double> weight;  // one per entry of `independent` before it
    };
    std::vector<std::size_t> independent;
    std::vector<Combination> combined;
    std::vector<double> magnitude(k, 0.0);  // the largest magnitude of each varying column
    for (std::size_t j : varying) {
        Eigen::VectorXd col(static_cast<Eigen::Index>(n));
        for (std::size_t t = 0; t < n; ++t) col(static_cast<Eigen::Index>(t)) = rows[t * k + j];
        const double top = col.cwiseAbs().maxCoeff();
        magnitude[j] = top;
        const double mean = col.mean();
        col.array() -= mean;
        if (!independent.empty()) {
            // Regressors less their means and at unit norm, so that neither an offset nor the
            // columns' scales enter the decomposition's rank threshold.
            const auto ni = static_cast<Eigen::Index>(independent.size());
            Eigen::MatrixXd a(static_cast<Eigen::Index>(n), ni);
            Eigen::VectorXd means(ni), norms(ni);
            for (Eigen::Index i = 0; i < ni; ++i) {
                for (std::size_t t = 0; t < n; ++t)
                    a(static_cast<Eigen::Index>(t), i) = rows[t * k + independent[static_cast<std::size_t>(i)]];
                means(i) = a.col(i).mean();
                a.col(i).array() -= means(i);
                norms(i) = a.col(i).norm();
                a.col(i) /= norms(i);
            }
            const Eigen::VectorXd w = a.completeOrthogonalDecomposition().solve(col).cwiseQuotient(norms);
            Eigen::VectorXd rest = col;
            for (Eigen::Index i = 0; i < ni; ++i) rest -= w(i) * norms(i) * a.col(i);
            // Combined up to the rounding of the values (of about eps times their magnitude each):
            // 1e6 + a - b holds a - b to some 1e-10 only.
            double reach = top;
            for (Eigen::Index i = 0; i < ni; ++i)
                reach += std::abs(w(i)) * magnitude[independent[static_cast<std::size_t>(i)]];
            const double rounding =
                4.0 * std::numeric_limits<double>::epsilon() * std::sqrt(static_cast<double>(n)) * reach;
            if (w.allFinite() && rest.norm() <= 1e-12 * col.norm() + rounding) {
                combined.push_back({j, mean - w.dot(means), std::vector<double>(w.data(), w.data() + ni)});
                continue;
            }
        }
        independent.push_back(j);
    }
    VarFit fit;
    if (independent.size() == k) {
        fit = fit_scaled(rows, k);
    } else if (varying.empty()) {  // every column of one value: order 0 (the AIC of no residual)
        fit.k = k;
        fit.intercept.assign(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(k));
        fit.aic.push_back(-std::numeric_limits<double>::infinity());
    } else {
        const std::size_t kv = independent.size();
        std::vector<double> part(n * kv);
        for (std::size_t t = 0; t < n; ++t)
            for (std::size_t i = 0; i < kv; ++i) part[t * kv + i] = rows[t * k + independent[i]];
        const VarFit sub = fit_scaled(part, kv);
        fit.k = k;
        fit.p = sub.p;
        fit.aic = sub.aic;
        fit.intercept.assign(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(k));
        fit.coef.assign(fit.p * k * k, 0.0);
        for (std::size_t a = 0; a < kv; ++a) {
            fit.intercept[independent[a]] = sub.intercept[a];
            for (std::size_t l = 0; l < fit.p; ++l)
                for (std::size_t b = 0; b < kv; ++b)
                    fit.coef[(l * k + independent[a]) * k + independent[b]] = sub.coef[(l * kv + a) * kv + b];
        }
        for (const Combination& c : combined) {
            fit.intercept[c.column] = c.offset;
            for (std::size_t a = 0; a < c.weight.size(); ++a) {
                fit.intercept[c.column] += c.weight[a] * sub.intercept[a];
                for (std::size_t l = 0; l < fit.p; ++l)
                    for (std::size_t b = 0; b < kv; ++b)
                        fit.coef[(l * k + c.column) * k + independent[b]] +=
                            c.weight[a] * sub.coef[(l * kv + a) * kv + b];
            }
        }
    }
    if (!scaled) return fit;
    // The AICs of the columns fitted shift by their scales.
    double log_det = 0;
    for (std::size_t j : independent) log_det -= 2.0 * std::log(scale[j]);
    for (double& a : fit.aic) a += log_det;
    fit.scale = std::move(scale);
    return fit;
}

namespace {

// The fit of fit_var_aic on rows whose magnitudes need no scaling.
VarFit fit_scaled(std::span<const double> rows, std::size_t k) {
    const std::size_t n = rows.size() / k;
    const Eigen::Map<const Matrix> y(rows.data(), static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(k));
    const long nl = static_cast<long>(n), kl = static_cast<long>(k);
    long maxlags = round_half_even(12.0 * std::pow(static_cast<double>(n) / 100.0, 0.25));
    maxlags = std::min(maxlags, floor_div(nl - kl - 1, 1 + kl));
    if (maxlags < 0) maxlags = 0;
    VarFit fit;
    fit.k = k;
    // Every order is judged on the rows maxlags..n-1, whose design for order p is the first
    // 1 + p k columns of the design for maxlags: one cross-product serves all orders. The rows
    // are taken less their column means, which the intercept takes up (the residuals, and so the
    // AICs, are those of the rows themselves): the cross-products of values far from zero beside
    // their spread (1e7 about a spread of 1) lost the digits that tell the orders apart.
    const auto lmax = static_cast<Eigen::Index>(maxlags);
    const auto ki = static_cast<Eigen::Index>(k);
    const Eigen::Index rows_used = static_cast<Eigen::Index>(n) - lmax;
    const double nobs = static_cast<double>(rows_used);
    const Matrix centred = y.rowwise() - y.colwise().mean();
    Matrix zmax(rows_used, 1 + lmax * ki);
    for (Eigen::Index t = 0; t < rows_used; ++t) {
        zmax(t, 0) = 1.0;
        for (Eigen::Index l = 1; l <= lmax; ++l) zmax.block(t, 1 + (l - 1) * ki, 1, ki) = centred.row(lmax + t - l);
    }
    const Matrix ys = centred.bottomRows(rows_used);
    const Matrix gram = zmax.transpose() * zmax;
    const Matrix cross = zmax.transpose() * ys;
    double best = std::numeric_limits<double>::infinity();
    std::size_t best_p = 0;
    for (long p = 0; p <= maxlags; ++p) {
        const Eigen::Index cols = 1 + static_cast<Eigen::Index>(p) * ki;
        Eigen::LLT<Matrix> chol(gram.topLeftCorner(cols, cols));
        const Matrix coef = chol.info() == Eigen::Success ? Matrix(chol.solve(cross.topRows(cols)))
                                                          : Matrix(zmax.leftCols(cols).householderQr().solve(ys));
        const double logdet = log_det_covariance(ys - zmax.leftCols(cols) * coef, rows_used - cols);
        const double aic = logdet + 2.0 / nobs * static_cast<double>(p * kl * kl + kl);
        fit.aic.push_back(aic);
        if (p == 0 || aic < best) {
            best = aic;
            best_p = static_cast<std::size_t>(p);
        }
    }
    const Matrix coef = ols(y, best_p);
    fit.p = best_p;
    fit.intercept.resize(k);
    fit.coef.assign(best_p * k * k, 0.0);
    for (std::size_t j = 0; j < k; ++j) {
        fit.intercept[j] = coef(0, static_cast<Eigen::Index>(j));
        for (std::size_t l = 0; l < best_p; ++l)
            for (std::size_t i = 0; i < k; ++i)
                fit.coef[(l * k + j) * k + i] =
                    coef(static_cast<Eigen::Index>(1 + l * k + i), static_cast<Eigen::Index>(j));
    }
    return fit;
}

}  // namespace

VarForecaster::VarForecaster(std::int64_t history_length) : history_length_(history_length) {
    if (history_length < 0) throw InvalidArgument("the history length must not be negative");
}

std::string VarForecaster::class_name() const { return std::string(kEnginePackage) + ".transforms.forecastors.VAR"; }

std::string VarForecaster::to_string() const {
    const GatedLock<std::mutex> lock(mu_);
    std::ostringstream os;
    os.imbue(std::locale::classic());  // not the global locale's digit grouping or decimal point
    os << "VAR(dimension=" << k_ << ", rows=" << count_;
    if (fitted_) os << ", order=" << current_fit().p;
    os << ")";
    return os.str();
}

void VarForecaster::update(std::span<const std::int64_t> ticks, std::span<const double> rows, std::size_t k) {
    const GatedLock<std::mutex> lock(mu_);
    if (ticks.empty()) return;
    if (k == 0) throw InvalidArgument("a row must hold at least one value");
    if (rows.size() != ticks.size() * k) throw InvalidArgument("the number of rows differs from the number of ticks");
    if (k_ != 0 && k != k_)
        throw InvalidArgument("rows of " + std::to_string(k) + " values given to a VAR of dimension " +
                              std::to_string(k_));
    for (std::size_t i = 0; i < ticks.size(); ++i) {
        const bool later = i == 0 ? (count_ == 0 || ticks[0] > last_tick_) : ticks[i] > ticks[i - 1];
        if (!later) throw InvalidArgument("the ticks must increase beyond the last one seen");
    }
    for (double v : rows)
        if (!std::isfinite(v)) throw InvalidArgument("a VAR row holds a value that is not finite");
    // Appended in place: values that are numbers copy without throwing, so a failed allocation
    // leaves the rows as they were.
    rows_.insert(rows_.end(), rows.begin(), rows.end());
    // The latest history_length rows, counted in rows: in values the count overflows for a huge
    // history (2^62 rows of 4 values kept none).
    const std::size_t held = rows_.size() / k;
    if (history_length_ > 0 && held > static_cast<std::size_t>(history_length_)) {
        const std::size_t drop = held - static_cast<std::size_t>(history_length_);
        rows_.erase(rows_.begin(), rows_.begin() + static_cast<std::ptrdiff_t>(drop * k));
    }
    k_ = k;
    last_tick_ = ticks.back();
    count_ += ticks.size();
    fitted_ = rows_.size() / k >= k + 2;
    fit_due_ = fitted_;
}

const VarFit& VarForecaster::current_fit() const {
    if (fit_due_) {
        fit_ = fit_var_aic(rows_, k_);
        fit_due_ = false;
    }
    return fit_;
}

std::vector<double> VarForecaster::forecast(std::int64_t steps) const {
    const GatedLock<std::mutex> lock(mu_);
    if (steps < 1) throw InvalidArgument("the number of steps must be at least 1");
    if (steps > 100000) throw InvalidArgument("at most 100000 steps ahead");
    if (!fitted_) return std::vector<double>(k_, std::numeric_limits<double>::quiet_NaN());
    const VarFit& fit = current_fit();
    const std::size_t k = k_, p = fit.p;
    // The last p rows at the fit's scale, then the forecasts appended one step at a time.
    std::vector<double> path(rows_.end() - static_cast<std::ptrdiff_t>(p * k), rows_.end());
    const bool scaled = !fit.scale.empty();
    if (scaled)
        for (std::size_t i = 0; i < path.size(); ++i) path[i] *= fit.scale[i % k];
    for (std::int64_t h = 0; h < steps; ++h) {
        const std::size_t base = path.size();
        std::vector<double> next(fit.intercept);
        for (std::size_t l = 1; l <= p; ++l) {
            const double* prev = path.data() + base - l * k;
            const double* a = fit.coef.data() + (l - 1) * k * k;
            for (std::size_t j = 0; j < k; ++j)
                for (std::size_t i = 0; i < k; ++i) next[j] += a[j * k + i] * prev[i];
        }
        path.insert(path.end(), next.begin(), next.end());
        if (path.size() > (p + 1) * k) path.erase(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(k));
    }
    std::vector<double> ahead(path.end() - static_cast<std::ptrdiff_t>(k), path.end());
    if (scaled)
        for (std::size_t j = 0; j < k; ++j) ahead[j] /= fit.scale[j];
    return ahead;
}

void VarForecaster::reset() {
    const GatedLock<std::mutex> lock(mu_);
    rows_.clear();
    k_ = 0;
    count_ = 0;
    last_tick_ = 0;
    fitted_ = false;
    fit_due_ = false;
    fit_ = VarFit{};
}

}  // namespace varnex::engine::forecasting
