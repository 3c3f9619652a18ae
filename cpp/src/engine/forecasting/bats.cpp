#include "varnex/engine/forecasting/bats.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include <Eigen/Dense>

#include "optimize.hpp"
#include "varnex/engine/errors.hpp"
#include "varnex/engine/forecasting/arima.hpp"
#include "varnex/engine/forecasting/season.hpp"
#include "varnex/foundation/number_text.hpp"

namespace varnex::engine::forecasting {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int64_t kMaxCount = std::numeric_limits<std::int32_t>::max();
constexpr std::size_t kMaxSeason = 1'000'000;
constexpr std::size_t kMaxArma = 5;       // greatest AR and MA order of the errors
constexpr std::size_t kMaxArmaTotal = 5;  // greatest p + q
constexpr int kLambdaSteps = 4;           // golden-section steps refining λ
constexpr double kTinySse = 1e-4;         // below it the search's sum of squares is brought near 1
constexpr double kLambdaNearOne = 0.1;    // a λ this close to 1 is not compared with λ = 1 itself

double box_cox(double y, double lambda) { return lambda == 0 ? std::log(y) : (std::pow(y, lambda) - 1) / lambda; }
double inv_box_cox(double z, double lambda) {
    if (lambda == 0) return std::exp(z);
    const double b = lambda * z + 1;
    // Below the transform's range the value is 0; a NaN state stays NaN.
    return b > 0 || std::isnan(b) ? std::pow(b, 1 / lambda) : 0.0;
}

// A value in the state's terms (Box-Cox of y / unit) and back.
double state_value(const BatsState& s, double y) { return s.box_cox ? box_cox(y / s.unit, s.lambda) : y; }
double value_of(const BatsState& s, double z) { return s.box_cox ? s.unit * inv_box_cox(z, s.lambda) : z; }

// One-step prediction of the transformed value from the state.
double predict(const BatsState& s) {
    double v = s.level + s.phi * s.slope;
    for (std::size_t i = 0; i < s.seasons.size(); ++i) v += s.seasons[i][s.pos[i]];
    for (std::size_t j = 0; j < s.ar.size(); ++j) v += s.ar[j] * s.d_hist[j];
    for (std::size_t j = 0; j < s.ma.size(); ++j) v += s.ma[j] * s.e_hist[j];
    return v;
}

// Advances the state by transformed value z; returns the innovation.
double advance(BatsState& s, double z) {
    double arma = 0;
    for (std::size_t j = 0; j < s.ar.size(); ++j) arma += s.ar[j] * s.d_hist[j];
    for (std::size_t j = 0; j < s.ma.size(); ++j) arma += s.ma[j] * s.e_hist[j];
    const double e = z - predict(s);
    const double d = arma + e;
    s.level += s.phi * s.slope + s.alpha * d;
    s.slope = s.phi * s.slope + s.beta * d;
    for (std::size_t i = 0; i < s.seasons.size(); ++i) {
        s.seasons[i][s.pos[i]] += s.gamma[i] * d;
        s.pos[i] = (s.pos[i] + 1) % s.seasons[i].size();
    }
    if (!s.d_hist.empty()) {
        std::rotate(s.d_hist.rbegin(), s.d_hist.rbegin() + 1, s.d_hist.rend());
        s.d_hist[0] = d;
    }
    if (!s.e_hist.empty()) {
        std::rotate(s.e_hist.rbegin(), s.e_hist.rbegin() + 1, s.e_hist.rend());
        s.e_hist[0] = e;
    }
    return e;
}

std::size_t seed_count(const BatsState& s) {
    std::size_t k = 1 + (s.trend ? 1 : 0);
    for (const auto& r : s.seasons) k += r.size();
    return k;
}

// Sets the seed states (level, slope, seasons) from a vector.
void set_seed(BatsState& s, const Eigen::VectorXd& x) {
    Eigen::Index k = 0;
    s.level = x(k++);
    s.slope = s.trend ? x(k++) : 0.0;
    for (auto& r : s.seasons)
        for (auto& v : r) v = x(k++);
    for (auto& p : s.pos) p = 0;
    std::fill(s.d_hist.begin(), s.d_hist.end(), 0.0);
    std::fill(s.e_hist.begin(), s.e_hist.end(), 0.0);
}

// Seed states by regression (the innovations are linear in the seed for fixed parameters).
void regress_seed(BatsState& s, std::span<const double> z) {
    const std::size_t k = seed_count(s), n = z.size();
    Eigen::MatrixXd X(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(k));
    Eigen::VectorXd base(static_cast<Eigen::Index>(n));
    set_seed(s, Eigen::VectorXd::Zero(static_cast<Eigen::Index>(k)));
    BatsState run = s;
    for (std::size_t t = 0; t < n; ++t) base(static_cast<Eigen::Index>(t)) = advance(run, z[t]);
    for (std::size_t c = 0; c < k; ++c) {
        Eigen::VectorXd unit = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(k));
        unit(static_cast<Eigen::Index>(c)) = 1.0;
        run = s;
        set_seed(run, unit);
        // With the seed unit alone and zero data, -innovation is the seed's effect on the prediction.
        for (std::size_t t = 0; t < n; ++t)
            X(static_cast<Eigen::Index>(t), static_cast<Eigen::Index>(c)) = -advance(run, 0.0);
    }
    const Eigen::VectorXd x0 = X.completeOrthogonalDecomposition().solve(base);
    set_seed(s, x0.allFinite() ? x0 : Eigen::VectorXd::Zero(static_cast<Eigen::Index>(k)));
}

struct Fitted {
    BatsState state;  // seed state (before the first value)
    double sse = kInf;
    double aic = kInf;
    double aicc = kInf;  // AIC with the small-sample correction (decides the ARMA errors)
};

// Parameters of a configuration as a vector with bounds.
void bounds(const BatsState& s, std::vector<double>& x0, std::vector<double>& lo, std::vector<double>& hi) {
    x0.assign(1, 0.1);
    lo.assign(1, 1e-4);
    hi.assign(1, 0.9999);
    if (s.trend) x0.push_back(0.01), lo.push_back(0), hi.push_back(0.5);
    if (s.damped) x0.push_back(0.95), lo.push_back(0.8), hi.push_back(0.999);
    for (std::size_t i = 0; i < s.seasons.size(); ++i) x0.push_back(0.01), lo.push_back(0), hi.push_back(0.5);
    // ARMA coefficients start from those the state holds (a conditional fit on the residuals).
    for (const auto* c : {&s.ar, &s.ma})
        for (double v : *c) x0.push_back(std::clamp(v, -2.5, 2.5)), lo.push_back(-2.5), hi.push_back(2.5);
}

void apply_params(BatsState& s, const std::vector<double>& x) {
    std::size_t k = 0;
    s.alpha = x[k++];
    s.beta = s.trend ? x[k++] : 0.0;
    s.phi = s.damped ? x[k++] : 1.0;
    for (auto& g : s.gamma) g = x[k++];
    for (auto& a : s.ar) a = x[k++];
    for (auto& m : s.ma) m = x[k++];
}

// Stationary and invertible ARMA errors: every root of the AR and MA polynomials outside the
// unit circle.
bool arma_ok(const BatsState& s) { return stationary(s.ar) && invertible(s.ma); }

double sse_of(BatsState s, std::span<const double> z) {
    double sse = 0;
    for (double v : z) {
        const double e = advance(s, v);
        sse += e * e;
        if (!std::isfinite(sse)) return kInf;
    }
    return sse;
}

Fitted fit_config(BatsState s, std::span<const double> z, double log_jacobian, int max_evals) {
    std::vector<double> x0, lo, hi;
    bounds(s, x0, lo, hi);
    apply_params(s, x0);
    regress_seed(s, z);
    // Nelder–Mead stops when its points differ by less than 1e-8 of the best value plus an absolute
    // 1e-12: a sum of squares below 1e-4 (a series far from zero beside its spread, 1e5 about a
    // spread of 1, in the unit of its magnitude) is searched times `gain`, an exact power of two
    // that brings it near 1 (no comparison of two values changes), or that floor would end the
    // search near its start.
    double gain = 1.0;
    auto objective = [&](const std::vector<double>& x) {
        BatsState t = s;
        apply_params(t, x);
        if (!arma_ok(t)) return kInf;
        return gain * sse_of(t, z);
    };
    gain = stopping_gain(objective(x0), kTinySse);
    auto res = nelder_mead(objective, x0, lo, hi, 1e-8, max_evals, 0.1);
    apply_params(s, res.x);
    regress_seed(s, z);  // seeds for the chosen parameters, then a short refinement
    res = nelder_mead(objective, res.x, lo, hi, 1e-8, max_evals / 2, 0.05);
    apply_params(s, res.x);
    Fitted f;
    f.state = s;
    f.sse = sse_of(s, z);
    const double n = static_cast<double>(z.size());
    const double k = static_cast<double>(x0.size() + seed_count(s) + (s.box_cox ? 1 : 0));
    f.aic = std::isfinite(f.sse) ? n * std::log(std::max(f.sse, 1e-300)) - 2 * log_jacobian + 2 * k : kInf;
    f.aicc = n - k - 1 > 0 ? f.aic + 2 * k * (k + 1) / (n - k - 1) : kInf;
    return f;
}

// AICc of ARMA coefficients on the residuals over one common window (from index kMaxArma on, the
// values before it only feed the recursion), so that every order is judged on the same values.
double common_aicc(std::span<const double> x, const std::vector<double>& phi, const std::vector<double>& theta) {
    const std::size_t n = x.size();
    if (n <= kMaxArma) return kInf;
    std::vector<double> e(n, 0.0);
    double sse = 0;
    for (std::size_t t = 0; t < n; ++t) {
        double r = x[t];
        for (std::size_t i = 0; i < phi.size() && i < t; ++i) r -= phi[i] * x[t - 1 - i];
        for (std::size_t j = 0; j < theta.size() && j < t; ++j) r -= theta[j] * e[t - 1 - j];
        e[t] = r;
        if (t >= kMaxArma) sse += r * r;
    }
    const double m = static_cast<double>(n - kMaxArma), k = static_cast<double>(phi.size() + theta.size() + 1);
    if (!std::isfinite(sse) || m - k - 1 <= 0) return kInf;
    return m * std::log(std::max(sse / m, 1e-300)) + 2 * k + 2 * k * (k + 1) / (m - k - 1);
}

// ARMA orders of the errors by AICc of conditional fits on the residuals, over every order with
// p, q <= kMaxArma and p + q <= kMaxArmaTotal, each judged on the same values: the best fit, or none
// when white noise is best. (A stepwise walk from white noise saves little, conditional fits being
// cheap beside the full ones, and stops short where the residuals want ARMA(2, 1) or (2, 2) while
// neither (1, 0) nor (0, 1) helps much.)
std::optional<ArmaFit> arma_orders(std::span<const double> resid) {
    double best_aicc = common_aicc(resid, {}, {});
    std::optional<ArmaFit> best;
    for (int p = 0; p <= static_cast<int>(kMaxArma); ++p)
        for (int q = p == 0 ? 1 : 0; q <= static_cast<int>(kMaxArma) && p + q <= static_cast<int>(kMaxArmaTotal); ++q) {
            ArmaFit af = fit_arma(resid, p, q, false, 300, false);
            if (!af.suitable) continue;
            af.aicc = common_aicc(resid, af.phi, af.theta);
            if (af.aicc < best_aicc) best_aicc = af.aicc, best = std::move(af);
        }
    return best;
}

}  // namespace

BatsAlgorithm::BatsAlgorithm(BatsSettings s) : set_(s) {
    if (set_.training_sample_size > kMaxCount) throw InvalidArgument("the training size is too large");
    // A negative training size means the least one; kept as -1, which the model's text can hold.
    if (set_.training_sample_size < 0) set_.training_sample_size = -1;
}

std::string BatsAlgorithm::to_string() const {
    if (!trained_) return "BATS(untrained)";
    std::string seasons;
    for (const auto& r : st_.seasons) seasons += (seasons.empty() ? "" : ", ") + std::to_string(r.size());
    return "BATS(lambda=" + (st_.box_cox ? varnex::fixed_text(st_.lambda) : std::string("none")) +
           ", trend=" + (st_.trend ? (st_.damped ? "damped" : "yes") : "no") + ", arma=(" +
           std::to_string(st_.ar.size()) + ", " + std::to_string(st_.ma.size()) + "), seasons=[" + seasons + "])";
}

void BatsAlgorithm::learn(std::span<const double> values) {
    learn_in_order(
        buffer_, trained_, values, [this] { return std::max<std::int64_t>(set_.training_sample_size, 8); },
        [this] { train(); },
        [this](double y) {
            last_fitted_ = forecast(1);
            advance(st_, state_value(st_, st_.box_cox ? std::max(y, 1e-12 * st_.unit) : y));
        });
}

void BatsAlgorithm::train() {
    // The fit works in the unit value_scale() gives (a power of two, so the division is exact):
    // tolerances, seeds and the Box-Cox transform then see the same numbers whatever the unit of
    // the values. Without the transform the state is linear in the values and returns to their
    // unit at the end; with it the state keeps the unit.
    const double unit = value_scale(buffer_);
    std::vector<double> scaled(buffer_.size());
    for (std::size_t t = 0; t < scaled.size(); ++t) scaled[t] = buffer_[t] / unit;
    const std::span<const double> y(scaled);
    const std::size_t n = y.size();
    std::vector<std::size_t> periods;
    for (auto p : SeasonSelector(0.0, 0).seasons(2, y))
        if (p >= 2 && static_cast<std::size_t>(2 * p) <= n) periods.push_back(static_cast<std::size_t>(p));
    std::sort(periods.begin(), periods.end());
    const bool positive = std::all_of(y.begin(), y.end(), [](double v) { return v > 0; });
    const int evals = 400;

    // Box-Cox λ (when asked and possible): the best of a coarse grid on the simplest configuration.
    // Training values all equal take no transform: every λ fits them alike, and the round trip
    // through the transform moved the forecast off the value while its variance stayed 0, so
    // that the value itself fell outside its bounds.
    const bool constant = std::all_of(y.begin(), y.end(), [&](double v) { return v == y[0]; });
    const bool bc = set_.box_cox && positive && !constant;
    std::vector<double> lambdas{1.0};
    if (bc) lambdas = {0.0, 0.25, 0.5, 0.75, 1.0};
    auto transform = [&](double lambda, std::vector<double>& z, double& log_jac) {
        z.resize(n);
        log_jac = 0;
        for (std::size_t t = 0; t < n; ++t) {
            z[t] = bc ? box_cox(y[t], lambda) : y[t];
            if (bc) log_jac += (lambda - 1) * std::log(y[t]);
        }
    };
    auto base_state = [&](double lambda, bool with_seasons, int trend) {
        BatsState s;
        s.box_cox = bc;
        s.lambda = bc ? lambda : 1.0;
        s.trend = trend > 0;
        s.damped = trend == 2;
        if (with_seasons)
            for (auto m : periods) {
                s.seasons.emplace_back(m, 0.0);
                s.pos.push_back(0);
                s.gamma.push_back(0.0);
            }
        return s;
    };
    if (lambdas.size() > 1) {
        // λ by likelihood over [0, 1] (AIC of the damped configuration with every season found, the
        // Box-Cox Jacobian included): the best of a coarse grid, refined by a golden-section search
        // in the bracket around it.
        auto aic_of = [&](double lambda) {
            std::vector<double> z;
            double log_jac;
            transform(lambda, z, log_jac);
            return fit_config(base_state(lambda, true, 2), z, log_jac, evals / 4).aic;
        };
        double best_lambda = 1.0, best_aic = kInf;
        const std::vector<double> grid{0.0, 0.25, 0.5, 0.75, 1.0};
        std::vector<double> aics;
        for (double lambda : grid) {
            aics.push_back(aic_of(lambda));
            if (aics.back() < best_aic) best_aic = aics.back(), best_lambda = lambda;
        }
        if (std::isfinite(best_aic)) {
            double a = std::max(0.0, best_lambda - 0.25), b = std::min(1.0, best_lambda + 0.25);
            const double g = (std::sqrt(5.0) - 1) / 2;
            double c = b - g * (b - a), d = a + g * (b - a);
            double fc = aic_of(c), fd = aic_of(d);
            for (int it = 0; it < kLambdaSteps; ++it) {
                if (fc < fd) {
                    b = d, d = c, fd = fc;
                    c = b - g * (b - a);
                    fc = aic_of(c);
                } else {
                    a = c, c = d, fc = fd;
                    d = a + g * (b - a);
                    fd = aic_of(d);
                }
            }
            for (auto [lambda, f] : {std::pair{c, fc}, std::pair{d, fd}})
                if (f < best_aic) best_aic = f, best_lambda = lambda;
        }
        lambdas = {best_lambda};
    }
    // The full search at the chosen λ: configurations without ARMA errors (with the seasons found
    // or none; no trend, a trend or a damped trend) compared by AIC; the best of them then gets
    // ARMA errors, kept when AICc prefers.
    std::vector<double> z;
    double log_jac;
    transform(lambdas[0], z, log_jac);
    Fitted plain;
    for (int with_seasons = periods.empty() ? 0 : 1; with_seasons >= 0; --with_seasons)
        for (int trend = 0; trend < 3; ++trend) {
            Fitted f = fit_config(base_state(lambdas[0], with_seasons == 1, trend), z, log_jac, evals);
            if (f.aic < plain.aic) plain = f;
        }
    Fitted best = plain;
    if (std::isfinite(plain.aic)) {
        BatsState run = plain.state;
        std::vector<double> resid(n);
        for (std::size_t t = 0; t < n; ++t) resid[t] = advance(run, z[t]);
        // The orders the residuals rate best get ARMA errors in the full fit, kept when AICc prefers.
        if (const auto af = arma_orders(resid)) {
            BatsState s = plain.state;
            s.ar = af->phi;
            s.ma = af->theta;
            s.d_hist.assign(s.ar.size(), 0.0);
            s.e_hist.assign(s.ma.size(), 0.0);
            Fitted g = fit_config(s, z, log_jac, evals);
            if (g.aicc < plain.aicc) best = g;
        }
    }
    // A λ away from 1 is compared with λ = 1 (a shift of the values) by AIC with the Jacobian: the
    // configuration and ARMA orders chosen above, refitted without the transform.
    if (bc && std::isfinite(best.aic) && std::abs(lambdas[0] - 1.0) > kLambdaNearOne) {
        transform(1.0, z, log_jac);
        BatsState s = best.state;
        s.lambda = 1.0;
        Fitted one = fit_config(s, z, log_jac, evals);
        if (one.aic < best.aic) best = one;
    }
    if (!std::isfinite(best.aic)) throw StateError("BATS found no usable configuration");
    // Commit: run the chosen model over every value, then bring the state to the values' unit (the
    // transformed one keeps its unit instead).
    BatsState s = best.state;
    double sse = 0, last = 0;
    for (double v : y) {
        last = value_of(s, predict(s));
        const double e = advance(s, state_value(s, v));
        sse += e * e;
    }
    sigma2_ = sse / static_cast<double>(n);
    last_fitted_ = last * unit;
    if (s.box_cox) {
        s.unit = unit;
    } else {
        s.level *= unit;
        s.slope *= unit;
        for (auto& r : s.seasons)
            for (auto& v : r) v *= unit;
        for (auto* h : {&s.d_hist, &s.e_hist})
            for (auto& v : *h) v *= unit;
        sigma2_ = sigma2_ * unit * unit;  // one factor at a time: the square of a huge unit overflows
    }
    st_ = std::move(s);
    trained_ = true;
    std::vector<double>().swap(buffer_);
}

double BatsAlgorithm::forecast(std::size_t steps) const {
    if (!trained_) return std::numeric_limits<double>::quiet_NaN();
    if (steps == 0) return last_fitted_;
    double f = 0;
    const std::size_t h[] = {steps};
    forecast_path(h, std::span(&f, 1), {});
    return f;
}

namespace {
// The impulse response of one innovation on the later predictions of a model: its weights one by
// one (the first from the state that an innovation of 1 leaves from a zero state), with the
// running sum of their squares.
struct ImpulseWalk {
    BatsState s;
    std::size_t j = 1;
    double sum = 1.0;
    explicit ImpulseWalk(const BatsState& st) : s(st) {
        for (auto& r : s.seasons) std::fill(r.begin(), r.end(), 0.0);
        s.level = s.slope = 0;
        std::fill(s.d_hist.begin(), s.d_hist.end(), 0.0);
        std::fill(s.e_hist.begin(), s.e_hist.end(), 0.0);
        advance(s, 1.0);  // innovation 1 (the prediction from the zero state is 0)
    }
    void to(std::size_t steps) {
        for (; j < steps; ++j) {
            const double psi = predict(s);
            sum += psi * psi;
            advance(s, psi);
        }
    }
};

// The forecast variance from the sum of squared weights; under Box-Cox by the delta method at the
// forecast `at` (y = unit * inverse Box-Cox of z).
double variance_of(const BatsState& st, double sigma2, double sum, double at) {
    double var = sigma2 * sum;
    if (st.box_cox) {
        const double x = at / st.unit;
        const double deriv = st.unit * (st.lambda == 0 ? x : std::pow(std::max(x, 1e-12), 1 - st.lambda));
        // The square of a huge derivative overflows: the variance, 0 for a constant series, is
        // then multiplied by one factor at a time.
        const double square = deriv * deriv;
        var = std::isinf(square) ? var * deriv * deriv : var * square;
    }
    return var;
}
}  // namespace

double BatsAlgorithm::variance(std::size_t steps) const {
    if (!trained_) return std::numeric_limits<double>::quiet_NaN();
    ImpulseWalk walk(st_);
    walk.to(steps);
    return variance_of(st_, sigma2_, walk.sum, st_.box_cox ? forecast(steps) : 0.0);
}

void BatsAlgorithm::forecast_path(std::span<const std::size_t> steps, std::span<double> forecasts,
                                  std::span<double> variances) const {
    if (!trained_) {
        unknown_path(forecasts, variances);
        return;
    }
    BatsState s = st_;
    double z = 0;
    std::size_t h = 0;
    ImpulseWalk walk(st_);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        for (; h < steps[i]; ++h) {
            z = predict(s);
            advance(s, z);  // zero innovation
        }
        forecasts[i] = value_of(st_, z);
        if (!variances.empty()) {
            walk.to(steps[i]);
            variances[i] = variance_of(st_, sigma2_, walk.sum, forecasts[i]);
        }
    }
}

void BatsAlgorithm::bounds_path(std::span<const std::size_t> steps, std::span<const double> forecasts,
                                std::span<const double> variances, double z, std::span<double> lower,
                                std::span<double> upper) const {
    if (!trained_ || !st_.box_cox) {
        ForecastingAlgorithm::bounds_path(steps, forecasts, variances, z, lower, upper);
        return;
    }
    // The transformed value is Gaussian about the transformed forecast with variance sigma2 times
    // the sum of squared weights: its interval, back-transformed, is the interval of the value
    // (skewed as the transform makes it, and positive). A transformed bound below the transform's
    // range goes back to 0, as a transformed forecast there does.
    BatsState s = st_;
    ImpulseWalk walk(st_);
    double centre = 0;
    std::size_t h = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (steps[i] == 0) {
            centre = state_value(st_, forecasts[i]);  // the fitted value's transform
        } else {
            for (; h < steps[i]; ++h) {
                centre = predict(s);
                advance(s, centre);  // zero innovation, as the forecast walks
            }
        }
        walk.to(std::max<std::size_t>(steps[i], 1));
        const double half = sigma2_ == 0 ? 0.0 : z * std::sqrt(sigma2_ * walk.sum);
        lower[i] = value_of(st_, centre - half);
        upper[i] = value_of(st_, centre + half);
    }
}

void BatsAlgorithm::clear() {
    trained_ = false;
    std::vector<double>().swap(buffer_);
    st_ = BatsState{};
    sigma2_ = 0;
    last_fitted_ = 0;
}

json BatsAlgorithm::params_state() const {
    json j{{"settings", {{"training_sample_size", set_.training_sample_size}, {"box_cox", set_.box_cox}}},
           {"trained", trained_},
           {"buffer", buffer_}};
    if (trained_) {
        json seasons = json::array();
        for (const auto& r : st_.seasons) seasons.push_back(state::exact(r));
        j["fit"] = json{{"box_cox", st_.box_cox},
                        {"trend", st_.trend},
                        {"damped", st_.damped},
                        {"lambda", st_.lambda},
                        {"alpha", st_.alpha},
                        {"beta", st_.beta},
                        {"phi", st_.phi},
                        {"gamma", st_.gamma},
                        {"ar", st_.ar},
                        {"ma", st_.ma},
                        {"level", state::exact(st_.level)},
                        {"slope", state::exact(st_.slope)},
                        {"seasons", seasons},
                        {"pos", st_.pos},
                        {"d_hist", state::exact(st_.d_hist)},
                        {"e_hist", state::exact(st_.e_hist)},
                        {"sigma2", sigma2_},
                        {"last_fitted", state::exact(last_fitted_)}};
        if (st_.unit != 1) j["fit"]["unit"] = st_.unit;
    }
    return j;
}

AlgorithmPtr BatsAlgorithm::load(const json& j) {
    const json& s = state::field(j, "settings");
    BatsSettings set;
    set.training_sample_size = state::integer(s, "training_sample_size", -kMaxCount, kMaxCount);
    set.box_cox = state::flag(s, "box_cox");
    auto a = std::make_shared<BatsAlgorithm>(set);
    a->load_params_state(j);
    return a;
}

void BatsAlgorithm::load_params_state(const json& j) {
    const json* fit = state::trained_fit(j, trained_, buffer_, static_cast<std::size_t>(kMaxCount));
    if (!fit) return;
    const json& f = *fit;
    BatsState s;
    s.box_cox = state::flag(f, "box_cox");
    s.trend = state::flag(f, "trend");
    s.damped = state::flag(f, "damped");
    s.lambda = state::number(f, "lambda");
    if (f.contains("unit")) {  // texts written before the fit worked in its own unit have none: 1
        s.unit = state::number(f, "unit");
        if (!(s.unit > 0)) state::bad("the unit must be positive");
    }
    s.alpha = state::number(f, "alpha");
    s.beta = state::number(f, "beta");
    s.phi = state::number(f, "phi");
    if (s.lambda < 0 || s.lambda > 1 || s.phi < 0 || s.phi > 1) state::bad("a parameter is out of range");
    s.gamma = state::numbers(f, "gamma", 2);
    s.ar = state::numbers(f, "ar", kMaxArma);
    s.ma = state::numbers(f, "ma", kMaxArma);
    s.level = state::any_number(f, "level");
    s.slope = state::any_number(f, "slope");
    const json& seasons = state::field(f, "seasons");
    if (!seasons.is_array() || seasons.size() != s.gamma.size())
        state::bad("one season per seasonal parameter is needed");
    for (std::size_t i = 0; i < seasons.size(); ++i) {
        json holder{{"ring", seasons[i]}};
        s.seasons.push_back(state::any_numbers(holder, "ring", kMaxSeason));
        if (s.seasons.back().empty()) state::bad("an empty season");
    }
    const json& pos = state::field(f, "pos");
    if (!pos.is_array() || pos.size() != s.seasons.size()) state::bad("one position per season is needed");
    for (std::size_t i = 0; i < pos.size(); ++i) {
        json holder{{"p", pos[i]}};
        s.pos.push_back(static_cast<std::size_t>(
            state::integer(holder, "p", 0, static_cast<std::int64_t>(s.seasons[i].size()) - 1)));
    }
    s.d_hist = state::any_numbers(f, "d_hist", kMaxArma);
    s.e_hist = state::any_numbers(f, "e_hist", kMaxArma);
    if (s.d_hist.size() != s.ar.size() || s.e_hist.size() != s.ma.size())
        state::bad("the ARMA history does not match its orders");
    sigma2_ = state::number_or_infinity(f, "sigma2");
    if (sigma2_ < 0) state::bad("negative variance");
    last_fitted_ = state::any_number(f, "last_fitted");
    st_ = std::move(s);
}

}  // namespace varnex::engine::forecasting
