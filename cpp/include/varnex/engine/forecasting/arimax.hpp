// The exogenous forecasting family: a target series learnt together with exogenous series and
// forecast from the exogenous values of the forecast time.
//
// Every member fits one equation on the (possibly differenced) target z and exogenous values w:
//   z_t = c + sum_{j=0..L} w_{t-j} b_j + sum_{i=1..P} a_i z_{t-i} + u_t,
// with u an ARMA error (phi, theta; zero coefficients where a lag is unused):
//   ARIMAX  L = 0, P = 0, u ARMA(p, q) by the stepwise AICc search (exact likelihood);
//   PALR    L = P = p, u white; p is where the partial autocorrelation of the static residuals
//           cuts off;
//   RAR     L = 0, P = 0, u AR(p) estimated by Cochrane-Orcutt iteration;
//   RSAR    RAR plus an AR term at the season length of the FFT season selector;
//   DMLR    autoregressive distributed lags: P and L by AIC on a common sample, u white.
// Differencing: with `disable_difference` none; otherwise d (0..2) by KPSS on the target.
// `difference_all_data` differences every exogenous column d times with the target; without it
// each column is differenced as often as KPSS finds it needs (at most d); `diff_eta` fits the regression on the
// differenced data, so the error is integrated with the target (regression with ARIMA errors); without it the
// regression is fitted in levels and only the error model sees the differences (d by KPSS on the level residuals).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "varnex/engine/core/object_lock.hpp"
#include "varnex/engine/forecasting/fork_gate.hpp"
#include "varnex/engine/forecasting/model.hpp"

namespace varnex::engine::forecasting {

enum class ExogenousKind { ARIMAX, PALR, RAR, RSAR, DMLR };

struct ExogenousSettings {
    ExogenousKind kind = ExogenousKind::ARIMAX;
    bool disable_difference = false;
    bool difference_all_data = true;
    bool diff_eta = true;
};

// The fitted equation (see above) and its differencing.
struct ExogenousFit {
    int d = 0;            // differences of the regression data
    int d_eta = 0;        // differences of the error only (diff_eta false)
    std::vector<int> dx;  // differences of each exogenous column (<= d)
    double c = 0;
    std::vector<double> b;           // (L + 1) * m, lag-major
    std::vector<double> a;           // P
    std::vector<double> phi, theta;  // error model
    double sigma2 = 0;
};

// Its own lock serialises the threads that share one algorithm.
class ExogenousAlgorithm : public Object {
public:
    static constexpr std::size_t kMaxHistory = 20000;

    explicit ExogenousAlgorithm(ExogenousSettings s) : set_(s) {}
    std::string class_name() const override;
    std::string to_string() const override;

    // Values y (n) with exogenous rows (n x m, row-major; m fixed by the first call, 0 for none).
    // Checked before anything changes: counts, widths, finiteness. Refits on the whole history
    // (the latest kMaxHistory rows).
    void update(std::span<const double> y, std::span<const double> x, std::size_t m);
    bool initialized() const {
        const GatedObjectLock lock(mu_);
        return fitted_;
    }
    // The forecast `steps` (>= 1) after the last value; x holds the exogenous values then (m
    // values; those of the steps in between are taken on the straight line from the last row).
    // NaN while not initialised.
    double forecast(std::int64_t steps, std::span<const double> x) const;
    void reset();
    std::size_t width() const {
        const GatedObjectLock lock(mu_);
        return m_;
    }
    std::size_t minimum_rows() const;
    ExogenousFit fit() const {
        const GatedObjectLock lock(mu_);
        return fit_;
    }
    const ExogenousSettings& settings() const { return set_; }

    json state() const;
    static std::shared_ptr<ExogenousAlgorithm> from_state(const json& j);

private:
    void refit();

    ExogenousSettings set_;
    std::size_t m_ = 0;
    bool width_known_ = false;
    std::vector<double> y_, x_;
    bool fitted_ = false;
    ExogenousFit fit_;
    ObjectMutex mu_;
};

const char* exogenous_class(ExogenousKind k);

}  // namespace varnex::engine::forecasting
