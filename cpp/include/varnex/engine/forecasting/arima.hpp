// ARIMA(p, d, q) with a mean (d = 0) or drift (d = 1): automatic order selection, exact
// Gaussian likelihood by the Kalman filter, online state updates after training.
#pragma once

#include <vector>

#include "varnex/engine/forecasting/holt_winters.hpp"
#include "varnex/engine/forecasting/model.hpp"

namespace varnex::engine::forecasting {

// Every root of 1 − φ1 z − … − φp z^p lies outside the unit circle (stationary AR part), and every
// root of 1 + θ1 z + … + θq z^q (invertible MA part); both with a margin of 1e-4 on the inverse roots.
bool stationary(const std::vector<double>& phi);
bool invertible(const std::vector<double>& theta);

// KPSS statistic for level stationarity with `lags` Bartlett-weighted autocovariances.
double kpss_statistic(std::span<const double> x, std::size_t lags);
// Differences needed (0..max_d) by repeated KPSS tests at the 5% level.
int kpss_differences(std::span<const double> y, int max_d = 2);

// One fitted ARMA(p, q) on a (differenced) series, with an optional constant.
struct ArmaFit {
    std::vector<double> phi, theta;
    double mu = 0;  // mean of the differenced series (mean or drift); 0 without constant
    bool constant = false;
    double sigma2 = 0;  // innovation variance
    double loglik = 0;
    double aicc = 0;
    bool suitable = false;  // converged, stationary and invertible
};

// Fits ARMA(p, q) to x: conditional sum of squares first, then (when `exact`) the exact
// likelihood. Without `exact` the likelihood and AICc are those of the conditional fit.
ArmaFit fit_arma(std::span<const double> x, int p, int q, bool constant, int max_evals = 2000, bool exact = true);

struct ArimaSettings {
    std::int64_t error_horizon_length = 1;
    bool use_full_error_history = true;
    bool force_model = false;
    std::int64_t min_training_data = -1;  // -1: kDefaultTraining values
    std::int64_t p_min = 0, p_max = -1;   // -1: 5
    std::int64_t d = -1;                  // -1: by KPSS (at most 2)
    std::int64_t q_min = 0, q_max = -1;   // -1: 5
    bool arma = false;                    // d = 0 and the full grid instead of the stepwise search
};

class ArimaAlgorithm : public ForecastingAlgorithm {
public:
    static constexpr std::int64_t kDefaultTraining = 50;

    explicit ArimaAlgorithm(ArimaSettings s);
    std::string class_name() const override;
    std::string to_string() const override;
    AlgorithmPtr clone() const override { return std::make_shared<ArimaAlgorithm>(*this); }
    bool trained() const override { return trained_; }
    double forecast(std::size_t steps) const override;
    double variance(std::size_t steps) const override;
    void forecast_path(std::span<const std::size_t> steps, std::span<double> forecasts,
                       std::span<double> variances) const override;

    std::int64_t training_size() const;
    // Chosen orders (p, d, q), constant flag, and coefficients.
    std::vector<std::int64_t> order() const {
        return {static_cast<std::int64_t>(fit_.phi.size()), d_, static_cast<std::int64_t>(fit_.theta.size())};
    }
    const ArmaFit& fit() const { return fit_; }
    const ArimaSettings& settings() const { return set_; }

    static AlgorithmPtr load(const json& j);

protected:
    void learn(std::span<const double> values) override;
    void clear() override;
    json params_state() const override;
    void load_params_state(const json& j) override;

private:
    void train();
    void filter_step(double w);   // Kalman update by w = x - mu, then the prediction of the next state
    double predict_next() const;  // one-step forecast of y
    // The innovation variance behind the bounds: the fit's, with the one-step errors of the updates
    // since the training.
    double innovation_variance() const;

    ArimaSettings set_;
    bool trained_ = false;
    std::vector<double> buffer_;
    ArmaFit fit_;
    std::int64_t d_ = 0;
    std::vector<double> last_;  // last value of y, of Δy, ... (d entries)
    std::vector<double> a_;     // predicted state a_{t+1|t}
    std::vector<double> P_;     // its covariance, row-major r×r
    double last_fitted_ = 0;
    ErrorHistory errors_;  // one-step errors of the updates after the training
    bool exact_ = false;   // the model is the exact recurrence of the differenced series
};

}  // namespace varnex::engine::forecasting
