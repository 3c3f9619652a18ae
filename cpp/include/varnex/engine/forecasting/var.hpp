// Vector autoregression with a constant: OLS per equation, the lag order by AIC over a common
// sample (order 0 allowed), refitted on the latest rows after every update.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "varnex/engine/core/object_lock.hpp"
#include "varnex/engine/core/value.hpp"
#include "varnex/engine/forecasting/fork_gate.hpp"

namespace varnex::engine::forecasting {

// Coefficients of one fitted VAR(p): intercept (k) and lag matrices A_1..A_p (k x k each,
// row-major, row = equation), of the columns multiplied by `scale`.
struct VarFit {
    std::size_t k = 0;
    std::size_t p = 0;
    std::vector<double> intercept;
    std::vector<double> coef;   // p * k * k
    std::vector<double> aic;    // AIC of every order tried, order 0 first
    std::vector<double> scale;  // the power of two of each column (k); empty: every column at 1
};

// The order chosen by AIC on rows (n x k, row-major) and its fit on the whole sample. The largest
// order tried is round(12 (n / 100)^(1/4)), at most (n - k - 1) / (1 + k); every order is judged on
// the same rows. Columns of magnitudes beyond 2^400 or below 2^-400 are fitted multiplied by a power
// of two (the fit's scale). Columns of one value keep it as their intercept, with no lags, and the
// order is chosen on the other columns; so is it without a column that is an affine combination of
// varying columns before it, whose equation is then that combination of theirs. Throws
// InvalidArgument when fewer than k + 2 rows are given.
VarFit fit_var_aic(std::span<const double> rows, std::size_t k);

// transforms.forecastors VAR forecaster: fed rows of k values with increasing ticks. Its own lock
// serialises the threads that share it.
class VarForecaster : public Object {
public:
    // history_length 0: every row is kept; otherwise the fit uses the latest history_length rows.
    explicit VarForecaster(std::int64_t history_length = 0);
    std::string class_name() const override;
    std::string to_string() const override;

    // Rows (n x k, row-major) at increasing ticks later than the last one; all finite, k fixed by
    // the first row. Checked as a whole before anything changes.
    void update(std::span<const std::int64_t> ticks, std::span<const double> rows, std::size_t k);
    bool initialized() const {
        const GatedLock<std::mutex> lock(mu_);
        return fitted_;
    }
    // The k values `steps` (>= 1) after the last row; NaN while not initialised.
    std::vector<double> forecast(std::int64_t steps) const;
    void reset();
    std::size_t dimension() const {
        const GatedLock<std::mutex> lock(mu_);
        return k_;
    }
    VarFit fit() const {
        const GatedLock<std::mutex> lock(mu_);
        return current_fit();
    }
    // The order of the fit; none while not initialised (one look at the state, so that a reset
    // by another thread cannot land between the two).
    std::optional<std::size_t> lag_order() const {
        const GatedLock<std::mutex> lock(mu_);
        if (!fitted_) return std::nullopt;
        return current_fit().p;
    }

private:
    // The fit of the rows held, made when first asked for after they changed (the caller holds
    // the lock): an update only stores its rows, so that feeding rows one at a time does not refit
    // the whole history at each.
    const VarFit& current_fit() const;

    std::int64_t history_length_;
    std::size_t k_ = 0;
    std::vector<double> rows_;
    std::int64_t last_tick_ = 0;
    std::size_t count_ = 0;
    bool fitted_ = false;
    mutable bool fit_due_ = false;  // fit_ is not yet that of the rows held
    mutable VarFit fit_;
    // Held inside the fork gate, and taken as it is whoever holds the interpreter: no call that holds
    // it needs the interpreter, so a waiter that keeps it holds up nothing (a waiter that let it go
    // and took it back with the lock held would hold up a fork waiting for the call).
    mutable std::mutex mu_;
};

}  // namespace varnex::engine::forecasting
