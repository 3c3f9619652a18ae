// The common interface of the engine's forecasting models.
//
// A ForecastingAlgorithm learns from (tick, value) observations with strictly increasing ticks
// and forecasts at a later tick. The base class owns the time bookkeeping (last tick, average
// interval, validation of the input) and the serialised state's envelope; a concrete model
// implements the value-level hooks below, which see the values as one regularly spaced sequence.
//
// Contract of a concrete model:
//   - It keeps O(parameters + longest season) state once trained, never its history. Before it
//     is trained it may buffer the values it needs for training.
//   - learn(values) is strongly exception-safe: if it throws, the model is unchanged.
//   - forecast(h) is the forecast h steps after the last value learned; forecast(0) is the
//     one-step forecast that was made for the last value before it was seen (its fitted value).
//   - variance(h) is the variance of the h-step forecast error from the model's state-space
//     form (h >= 1; variance(0) is the one-step variance).
//   - params_state()/load_params_state() carry the whole trained state; the loader checks every
//     field it reads and throws FormatError("malformed engine text: ...") on any violation.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "varnex/engine/core/value.hpp"

namespace varnex::engine::forecasting {

using nlohmann::json;

// Package of the forecasting classes in the class registry.
inline std::string forecasting_package() { return std::string(kEnginePackage) + ".forecasting."; }

// A forecast with its two-sided Gaussian interval and the standard error of the forecast.
class Prediction : public Object {
public:
    Prediction(double v, double lo, double hi, double err) : value(v), lower(lo), upper(hi), error(err) {}
    std::string class_name() const override { return forecasting_package() + "Prediction"; }
    std::string to_string() const override;
    double value, lower, upper, error;
};

// A time to forecast at: a tick or a point between ticks. A long double holds every 64-bit tick
// exactly (ticks of nanoseconds since 1970 are beyond a double's integers).
using ForecastTime = long double;

class ForecastingAlgorithm : public Object {
public:
    // --- Time level (the same for every model) ---
    // One observation; the tick must be later than the last one and the value finite.
    void update(std::int64_t tick, double value);
    // A batch in tick order, checked as a whole before anything changes.
    void update(std::span<const std::int64_t> ticks, std::span<const double> values);
    bool initialized() const { return trained(); }
    // Forecast at time t: (t - last tick) / average interval steps, rounded. At the last tick the
    // one-step fitted value; NaN while the model is not trained; an earlier time is refused.
    double forecast_at(ForecastTime t) const;
    // The forecast at t with its interval at `confidence` (0 < confidence < 1).
    std::shared_ptr<Prediction> predict_at(ForecastTime t, double confidence) const;
    // forecast_at and predict_at at each of `times`, with the same checks and results, from one
    // walk over the steps ahead (forecast_path) instead of one walk per time.
    std::vector<double> forecasts_at(std::span<const ForecastTime> times) const;
    std::vector<std::shared_ptr<Prediction>> predictions_at(std::span<const ForecastTime> times,
                                                            double confidence) const;
    // Back to the untrained state (the settings are kept).
    void reset();
    // Last tick seen; -1 when none was seen.
    std::int64_t last_time_updated() const { return count_ == 0 ? -1 : last_tick_; }
    // Mean distance between consecutive ticks (0 with fewer than two observations).
    double average_interval() const;
    std::int64_t observations() const { return count_; }

    // Whole state: {"kind": registry class name, "time": {...}, "model": params_state()}.
    json state() const;
    // A new model from state(); checks everything and throws InvalidArgument when malformed.
    static std::shared_ptr<ForecastingAlgorithm> from_state(const json& state);
    // An independent copy in the same state.
    virtual std::shared_ptr<ForecastingAlgorithm> clone() const = 0;

    // --- Value level (implemented by every model) ---
    virtual bool trained() const = 0;
    virtual double forecast(std::size_t steps) const = 0;
    virtual double variance(std::size_t steps) const = 0;
    // forecast(h) and, unless `variances` is empty, variance(h) for each h of `steps` (ascending,
    // at least 1), in order. The default asks forecast and variance at each step; a model whose
    // h-step forecast or variance walks the h steps overrides it with one walk to the last step,
    // giving the very numbers of the single calls.
    virtual void forecast_path(std::span<const std::size_t> steps, std::span<double> forecasts,
                               std::span<double> variances) const;
    // The interval `z` standard errors either side of the forecast at each of `steps` (ascending;
    // 0 for the fitted value), given the forecasts and variances that forecast_path (forecast(0) and
    // variance(0) at step 0) gave for them. The default is forecast ± z·√variance; a model whose
    // forecast is the inverse transform of a Gaussian one overrides it to transform the interval.
    virtual void bounds_path(std::span<const std::size_t> steps, std::span<const double> forecasts,
                             std::span<const double> variances, double z, std::span<double> lower,
                             std::span<double> upper) const;

    // Registers the loader of a model kind (done once per kind, at start-up).
    using Loader = std::function<std::shared_ptr<ForecastingAlgorithm>(const json&)>;
    static void register_kind(const std::string& kind, Loader loader);

protected:
    // The path of an untrained model: NaN forecasts and variances.
    static void unknown_path(std::span<double> forecasts, std::span<double> variances);

    virtual void learn(std::span<const double> values) = 0;
    virtual void clear() = 0;
    virtual json params_state() const = 0;
    virtual void load_params_state(const json& j) = 0;

    // Takes `values` as single updates would take them, so that a batch gives the model that the
    // same values fed one at a time give: until `trained` is set they go to the training buffer,
    // and train() runs each time the buffer reaches needed() values (asked again after every
    // attempt: an attempt may leave the model untrained and ask for more); the values after
    // training go to step() one by one. When training throws, the buffer is restored to what it
    // was and the exception passes on; step() must not throw.
    template <class Needed, class Train, class Step>
    static void learn_in_order(std::vector<double>& buffer, const bool& trained, std::span<const double> values,
                               Needed&& needed, Train&& train, Step&& step) {
        const std::size_t before = buffer.size();
        try {
            while (!trained && !values.empty()) {
                const auto want = static_cast<std::size_t>(std::max<std::int64_t>(needed(), 0));
                const std::size_t take = want > buffer.size() ? std::min(want - buffer.size(), values.size()) : 1;
                buffer.insert(buffer.end(), values.begin(), values.begin() + static_cast<std::ptrdiff_t>(take));
                values = values.subspan(take);
                if (buffer.size() >= want) train();
            }
        } catch (...) {
            buffer.resize(before);
            throw;
        }
        for (double y : values) step(y);
    }

private:
    void check_time(ForecastTime t) const;
    std::size_t steps_to(ForecastTime t) const;
    // With `bounds`, also the interval at z = bounds->z of every time.
    struct Bounds {
        double z;
        std::vector<double> lower, upper;
    };
    void walk_times(std::span<const ForecastTime> times, std::vector<double>& forecasts, std::vector<double>* variances,
                    Bounds* bounds = nullptr) const;

    std::int64_t first_tick_ = 0;
    std::int64_t last_tick_ = 0;
    std::int64_t count_ = 0;
};

using AlgorithmPtr = std::shared_ptr<ForecastingAlgorithm>;

// The engine object behind the library's ForecastingModel: one model, used by one thread at a
// time (its own lock serialises concurrent callers).
class ForecastingModel : public Object {
public:
    // Takes an independent copy of `algorithm`, so one algorithm can seed many models.
    explicit ForecastingModel(const ForecastingAlgorithm& algorithm);
    explicit ForecastingModel(AlgorithmPtr owned);
    std::string class_name() const override { return forecasting_package() + "ForecastingModel"; }
    std::string to_string() const override;

    void update(std::int64_t tick, double value);
    void update(std::span<const std::int64_t> ticks, std::span<const double> values);
    bool initialized() const;
    double forecast_at(ForecastTime t) const;
    std::shared_ptr<Prediction> predict_at(ForecastTime t, double confidence) const;
    // forecast_at and predict_at at each of `times` in turn, under one hold of the lock (so that
    // no update lands between them); the first time refused stops the batch with its exception.
    std::vector<double> forecasts_at(std::span<const ForecastTime> times) const;
    std::vector<std::shared_ptr<Prediction>> predictions_at(std::span<const ForecastTime> times,
                                                            double confidence) const;
    void reset();
    // The tick of the last observation, -1 when there is none (-1 is also a tick: `observations`
    // tells the two apart).
    std::int64_t last_time_updated() const;
    std::int64_t observations() const;
    double average_interval() const;
    // The engine text of the whole model, and a model read back from one.
    std::string save() const;
    static std::shared_ptr<ForecastingModel> load(const std::string& text);
    // A copy of the algorithm inside (for callers that drive it directly).
    AlgorithmPtr algorithm() const;
    // An independent model in this model's state, with its revision.
    std::shared_ptr<ForecastingModel> copy() const;
    // Back to the state and revision of `saved`, a copy() made earlier (for a caller that trains
    // the model through several updates and undoes them all when one fails).
    void restore(const ForecastingModel& saved);
    // A number that every update and reset of any model replaces with one no model has had:
    // a model and its copies that show the same revision are in the same state.
    std::uint64_t revision() const;

private:
    mutable std::mutex mu_;
    AlgorithmPtr algo_;
    std::uint64_t revision_;
};

// Forecast-error metrics a model may minimise when it trains.
enum class ErrorMetric { MAE, MAPE, MAPES, MASE, MSE, NRMSE, RMSE, SMAPE };
const char* metric_name(ErrorMetric m);
ErrorMetric metric_from_name(const std::string& name);  // InvalidArgument for unknown names
// The metric over actual values and one-step forecasts (equal lengths). MAPE skips zero
// actuals; MAPES is the mean absolute error over the mean absolute actual, in percent; MASE
// scales by the mean absolute one-step naive change; NRMSE divides RMSE by the actuals' range.
double metric_value(ErrorMetric m, std::span<const double> actual, std::span<const double> predicted);

// The unit a fit works in so that its choices do not depend on the caller's units: the power of
// two nearest the mean absolute finite value of `values` (1 when there is none or it is zero).
// Dividing by a power of two is exact, so a series and the same series in other units fitted in
// this unit see the same numbers up to the factor between the units.
double value_scale(std::span<const double> values);

// z such that P(|Z| <= z) = confidence for a standard normal Z (0 < confidence < 1).
double two_sided_z(double confidence);

// Readers of state fields: each checks presence, kind and range and throws
// FormatError("malformed engine text: ...") otherwise.
namespace state {
const json& field(const json& j, const char* name);
double number(const json& j, const char* name);         // finite
double number_or_nan(const json& j, const char* name);  // finite, or null for NaN
// Finite, or null for +infinity: a sum of squares or a variance overflows on values beyond about
// 1e154, and the writer's JSON holds infinity as null.
double number_or_infinity(const json& j, const char* name);
// Any double, for the running state of a model (level, season, filter state, fitted value): values
// near the limits of a double overflow it to an infinity or NaN, which exact() writes as the
// engine's values are written ({"double": "NaN"|"Infinity"|"-Infinity"}); a number otherwise.
double any_number(const json& j, const char* name);
std::vector<double> any_numbers(const json& j, const char* name, std::size_t max_size);
json exact(double x);
json exact(const std::vector<double>& xs);
std::int64_t integer(const json& j, const char* name, std::int64_t lo, std::int64_t hi);
bool flag(const json& j, const char* name);
std::vector<double> numbers(const json& j, const char* name, std::size_t max_size);
json nan_or(double x);  // the writer's counterpart of number_or_nan
[[noreturn]] void bad(const std::string& what);
// The start of the state of a model that collects values until it trains: "trained" and the
// training "buffer" (at most max_buffer values, none once trained) read into `trained` and
// `buffer`. The "fit" object of a trained model, null for an untrained one.
const json* trained_fit(const json& j, bool& trained, std::vector<double>& buffer, std::size_t max_buffer);
}  // namespace state

}  // namespace varnex::engine::forecasting
