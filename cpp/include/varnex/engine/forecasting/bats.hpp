// BATS: Box-Cox transform, ARMA errors, trend (damped or not) and up to two seasons, in the
// innovations state-space form.
#pragma once

#include <vector>

#include "varnex/engine/forecasting/model.hpp"

namespace varnex::engine::forecasting {

struct BatsSettings {
    std::int64_t training_sample_size = 100;
    bool box_cox = false;
};

// One configuration with its parameters and states.
struct BatsState {
    bool box_cox = false, trend = false, damped = false;
    // The unit of the values the transformed state holds (Box-Cox of y / unit), a power of two;
    // 1 without the transform, whose state is in the values' own unit.
    double unit = 1;
    double lambda = 1, alpha = 0, beta = 0, phi = 1;
    std::vector<double> gamma;   // one per season
    std::vector<double> ar, ma;  // ARMA error coefficients
    double level = 0, slope = 0;
    std::vector<std::vector<double>> seasons;  // each a ring of m values
    std::vector<std::size_t> pos;              // next index of each ring
    std::vector<double> d_hist, e_hist;        // last ARMA errors and innovations, newest first
};

class BatsAlgorithm : public ForecastingAlgorithm {
public:
    explicit BatsAlgorithm(BatsSettings s);
    std::string class_name() const override { return forecasting_package() + "algorithms.BATS.BATSAlgorithm"; }
    std::string to_string() const override;
    AlgorithmPtr clone() const override { return std::make_shared<BatsAlgorithm>(*this); }
    bool trained() const override { return trained_; }
    double forecast(std::size_t steps) const override;
    double variance(std::size_t steps) const override;
    void forecast_path(std::span<const std::size_t> steps, std::span<double> forecasts,
                       std::span<double> variances) const override;
    // Under Box-Cox the interval of the transformed value, back-transformed as the forecast is.
    void bounds_path(std::span<const std::size_t> steps, std::span<const double> forecasts,
                     std::span<const double> variances, double z, std::span<double> lower,
                     std::span<double> upper) const override;

    const BatsState& model() const { return st_; }
    static AlgorithmPtr load(const json& j);

protected:
    void learn(std::span<const double> values) override;
    void clear() override;
    json params_state() const override;
    void load_params_state(const json& j) override;

private:
    void train();

    BatsSettings set_;
    bool trained_ = false;
    std::vector<double> buffer_;
    BatsState st_;
    double sigma2_ = 0;
    double last_fitted_ = 0;
};

}  // namespace varnex::engine::forecasting
