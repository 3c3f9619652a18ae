// Holt-Winters exponential smoothing: additive or multiplicative season, optionally damped trend.
#pragma once

#include <memory>
#include <vector>

#include "varnex/engine/forecasting/model.hpp"
#include "varnex/engine/forecasting/season.hpp"

namespace varnex::engine::forecasting {

// Error statistics of one-step forecasts: the variance used by the prediction intervals, from
// every error seen (full history) or from the last `length` ones.
class ErrorHistory {
public:
    ErrorHistory(std::size_t length = 1, bool full = true) : length_(std::max<std::size_t>(length, 1)), full_(full) {}
    void add(double error);
    double mean_square() const;
    // The variance estimate of errors of which a fit of `fitted` quantities (parameters and states
    // estimated from them) took as many degrees of freedom: under the full history the sum of
    // squares over the count less `fitted` (while the count exceeds it), as the mean square of a
    // regression's residuals is taken; over the last errors, and with nothing fitted, the mean square.
    double mean_square_fitted(double fitted) const;
    double mean_abs() const;
    // The mean square of a fit's `count` errors, of mean square `fit_mean_square`, followed by these:
    // pooled with every error seen (full history), or of the last `length` errors alone once there
    // are any. Without errors it is the fit's.
    double mean_square_after(double fit_mean_square, double count) const;
    std::size_t size() const { return full_ ? static_cast<std::size_t>(count_) : recent_.size(); }
    void clear();
    json to_json() const;
    static ErrorHistory from_json(const json& j);

private:
    std::size_t length_;
    bool full_;
    double count_ = 0, sum_sq_ = 0, sum_abs_ = 0;
    std::vector<double> recent_;  // ring of the last `length_` errors (when not full)
    std::size_t next_ = 0;
};

struct HWSettings {
    bool multiplicative = false;
    bool damped = false;
    std::int64_t error_horizon_length = 1;
    bool use_full_error_history = true;
    std::int64_t num_held_out = 0;
    std::int64_t samples_per_season = 0;      // fixed season (no selector); < 2: none
    std::int64_t max_samples_per_season = 0;  // cap of the selected season; 0: none
    std::int64_t training_season_count = 2;
    std::int64_t training_sample_count = 0;  // > 0: train on this many values
    bool forced_initialization = true;
    double variance_threshold_percent = 0.01;  // Nelder–Mead stops below this improvement
    ErrorMetric metric = ErrorMetric::MSE;
    std::int64_t limit_parameter_search = 400;  // most objective evaluations of the search
    std::shared_ptr<SeasonSelector> selector;   // null: the season is fixed
};

class HWSAlgorithm : public ForecastingAlgorithm {
public:
    // Defaults of the builder (the library reads them as class constants).
    static constexpr bool kDefaultDamped = false;
    static constexpr double kDefaultVarianceThresholdPercent = 0.01;
    static constexpr ErrorMetric kDefaultMetric = ErrorMetric::MSE;
    static constexpr std::int64_t kDefaultLimitParameterSearch = 400;
    // Values collected before training when a season selector has neither a sample count nor a cap.
    static constexpr std::int64_t kDefaultSelectorTraining = 100;

    explicit HWSAlgorithm(HWSettings s);
    std::string class_name() const override { return forecasting_package() + "algorithms.HW.HWSAlgorithm"; }
    std::string to_string() const override;
    AlgorithmPtr clone() const override { return std::make_shared<HWSAlgorithm>(*this); }
    bool trained() const override { return trained_; }
    double forecast(std::size_t steps) const override;
    double variance(std::size_t steps) const override;
    void forecast_path(std::span<const std::size_t> steps, std::span<double> forecasts,
                       std::span<double> variances) const override;

    // Values collected before training starts.
    std::int64_t training_size() const;
    // Fitted smoothing parameters (alpha, beta, gamma, phi) and season length (1 without one).
    std::vector<double> parameters() const { return {alpha_, beta_, gamma_, phi_}; }
    std::int64_t season() const { return static_cast<std::int64_t>(s_.size()); }
    const HWSettings& settings() const { return set_; }

    static AlgorithmPtr load(const json& j);

protected:
    void learn(std::span<const double> values) override;
    void clear() override;
    json params_state() const override;
    void load_params_state(const json& j) override;

private:
    void train();
    double step(double y);  // one filter step; returns the forecast made for y

    HWSettings set_;
    bool trained_ = false;
    std::vector<double> buffer_;  // values before training
    std::int64_t next_attempt_ = 0;
    double alpha_ = 0, beta_ = 0, gamma_ = 0, phi_ = 1;
    bool mult_ = false;  // multiplicative season in use
    double level_ = 0, trend_ = 0;
    std::vector<double> s_;
    std::size_t pos_ = 0;  // seasonal index of the next value
    double last_fitted_ = 0;
    std::int64_t fitted_ = 0;  // parameters and seed states the fit estimated from the training errors
    ErrorHistory errors_;
};

}  // namespace varnex::engine::forecasting
