// Dynamic model selection: several models fed every value; the one with the least recent
// one-step error forecasts.
#pragma once

#include <vector>

#include "varnex/engine/forecasting/holt_winters.hpp"
#include "varnex/engine/forecasting/model.hpp"

namespace varnex::engine::forecasting {

class DynamicSelectionAlgorithm : public ForecastingAlgorithm {
public:
    // Members: Holt-Winters additive and multiplicative (season from the selector, the
    // multiplicative one dropped when the training values are not all positive), ARIMA, BATS and
    // Holt-Winters additive with a damped trend, each trained on its first `min_training_data`
    // values; every later value gives each trained member a one-step error. The member with the
    // least mean absolute one-step error over the last `error_history_length` values wins. When
    // the first error history is full, the member chosen then is trained again on all the values
    // seen (they are held until then; ARIMA at the orders it was rated with), and goes on from
    // there. The members work in the unit value_scale() of the first `min_training_data` values,
    // fixed when they arrive (the values wait until then), so that their fits do not depend on
    // the caller's unit; forecasts and variances are given back in the caller's unit.
    DynamicSelectionAlgorithm(std::int64_t error_history_length, std::int64_t min_training_data);
    // Over the given members (for callers that choose their own).
    DynamicSelectionAlgorithm(std::int64_t error_history_length, std::vector<AlgorithmPtr> members);
    DynamicSelectionAlgorithm(const DynamicSelectionAlgorithm& other);

    std::string class_name() const override {
        return forecasting_package() + "algorithms.selecting.RegularDynamicSelectionAlgorithm";
    }
    std::string to_string() const override;
    AlgorithmPtr clone() const override { return std::make_shared<DynamicSelectionAlgorithm>(*this); }
    bool trained() const override;
    double forecast(std::size_t steps) const override;
    double variance(std::size_t steps) const override;
    void forecast_path(std::span<const std::size_t> steps, std::span<double> forecasts,
                       std::span<double> variances) const override;
    // The chosen member's interval, in the caller's unit.
    void bounds_path(std::span<const std::size_t> steps, std::span<const double> forecasts,
                     std::span<const double> variances, double z, std::span<double> lower,
                     std::span<double> upper) const override;

    // Index of the member that forecasts now (-1 when none is trained).
    std::int64_t selected() const;
    std::size_t member_count() const { return members_.size(); }
    std::int64_t error_history_length() const { return history_; }

    static AlgorithmPtr load(const json& j);

protected:
    void learn(std::span<const double> values) override;
    void clear() override;
    json params_state() const override;
    void load_params_state(const json& j) override;

private:
    bool trains_on(std::size_t count) const;  // whether `count` more values train or refit members
    void learn_values(std::span<const double> values);
    void feed(std::size_t member, double value, std::int64_t tick);
    void take(std::span<const double> values);  // values in the caller's unit, once scaled
    void rate(std::span<const double> values);  // feeds every member, recording one-step errors
    void refit();                               // the chosen member trained on the held values
    bool refits() const;                        // default members with a bounded hold

    std::int64_t history_;
    std::int64_t min_training_;
    std::vector<AlgorithmPtr> members_;
    std::vector<ErrorHistory> errors_;  // absolute one-step errors of each member
    std::vector<bool> dropped_;
    std::int64_t fed_ = 0;  // values fed (the members' ticks)
    bool hold_ = false;     // the values are held until the chosen member is refitted
    std::vector<double> held_;
    double scale_ = 1.0;           // the members' unit in the caller's (1 for given members)
    bool scaled_ = true;           // the unit is fixed
    std::vector<double> pending_;  // the values that wait for the unit (caller's unit)
};

}  // namespace varnex::engine::forecasting
