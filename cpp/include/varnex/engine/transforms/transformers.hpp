// The engine's unary transforms: scaling, differencing, smoothing, approximations, noise, peak
// marking, seasonal decomposition, Ljung-Box statistics and duplicate handling.
//
// Each reads the whole input series, computes its result at the input's ticks (unless said
// otherwise) and hands out the asked window of it. Numeric transforms need scalar numbers (null
// reads as NaN); other values are a TypeMismatch. Factories check their parameters
// (InvalidArgument).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "varnex/engine/core/callbacks.hpp"
#include "varnex/engine/core/series.hpp"

namespace varnex::engine::transforms {

// A transform that computes over the whole input and then cuts the asked window.
class WholeSeriesTransform : public Object, public UnaryTransform {
public:
    explicit WholeSeriesTransform(std::string name) : name_(std::move(name)) {}
    std::string class_name() const override;
    std::string to_string() const override { return name_; }
    CollectionPtr apply(const TimeSeries& input, Window window, bool inclusive_bounds) const override;
    virtual CollectionPtr compute(const ObservationCollection& in) const = 0;

private:
    std::string name_;
};

using TransformPtr = std::shared_ptr<WholeSeriesTransform>;

// Which codes movingAvgPeakTrough keeps.
enum class Peaks { Peak, Trough, PeakAndTrough };

// Population statistics; with (mean, sd) the given ones: (x - mean) / sd (InvalidArgument
// unless the mean is finite and sd positive and finite).
TransformPtr zscore();
TransformPtr zscore(double mean, double sd);
// Onto [0, 1], or onto [min_value, max_value] (a constant series maps to the lower end).
TransformPtr min_max_scaler();
TransformPtr min_max_scaler(double min_value, double max_value);
// x(i) - x(i - 1) at tick i; the first observation is dropped.
TransformPtr difference();
// y(0) = x(0); y(t) = y(t - 1) + (x(t) - y(t - 1)) * (1 - c), c in [0, 1].
TransformPtr ema(double smoothing_constant);
// m bucket means; bucket i holds samples floor(i n / m) .. floor((i + 1) n / m) - 1, at its first tick.
TransformPtr paa(std::int64_t m);
// Per observation the bin 0 .. num_bins - 1 of uniform bins from min to max (clamped).
TransformPtr sax(double min_value, double max_value, std::int64_t num_bins);
// Orthonormal DCT-II of the values, coefficient k at the k-th tick.
TransformPtr discrete_cosine();
// Fitted values of least squares on 1, t, sin(2 pi t / p), cos(2 pi t / p), t = tick - first tick.
TransformPtr fit_regression(std::int64_t periodicity);
// x + N(mean, sd), a NaN parameter meaning the series' own mean or sd; seeded per transform.
TransformPtr awgn(double mean, double sd, std::uint64_t seed);
// x * (1 + N(0, sd)), a NaN sd meaning the series' own; seeded per transform.
TransformPtr mwgn(double sd, std::uint64_t seed);
// The smoothed z-score signal (1 peak, -1 trough, 0): lag = window, population sd.
TransformPtr moving_avg_peak_trough(std::int64_t window, double threshold, double influence, Peaks peaks);
// Classical decomposition with a centred moving average: values [residual, trend, seasonal] at the
// ticks where the centred average exists.
TransformPtr decompose(std::int64_t samples_per_season, bool multiplicative);
// For every window of `window` observations starting every `step` observations, at its last tick:
// [Q, p-value] of the Ljung-Box test over the lags period, 2 period, ..., num_lags period.
TransformPtr ljung_box(std::int64_t window, std::int64_t step, std::int64_t num_lags, std::int64_t period);
// One observation per tick: the strategy's value of the list of the tick's values (null: the last).
TransformPtr combine_duplicate_time_ticks(std::shared_ptr<const UnaryFunction> strategy);
// Drops an observation whose value equals the previous one.
TransformPtr remove_consecutive_duplicate_values();

// Upper regularised incomplete gamma Q(a, x) (chi-square survival: Q(df / 2, x / 2)).
double gamma_q(double a, double x);

// The interpolator that fills every gap with null.
class Interpolator {
public:
    virtual ~Interpolator() = default;
    virtual Value interpolate(const ObservationCollection& history, const ObservationCollection& future,
                              std::int64_t tick) const = 0;
};

class NullifyInterpolator : public Object, public Interpolator {
public:
    std::string class_name() const override;
    std::string to_string() const override { return "nullify"; }
    Value interpolate(const ObservationCollection&, const ObservationCollection&, std::int64_t) const override {
        return Value();
    }
};

// The model that anomaly detection runs on: updated observation by observation and asked for a
// two-sided prediction interval at a tick.
class IntervalModel {
public:
    virtual ~IntervalModel() = default;
    virtual bool initialized() const = 0;
    virtual void update(std::int64_t tick, double value) = 0;
    // [lower, upper] at `tick` for `confidence` in (0, 1); also the expected value.
    virtual void bounds_at(std::int64_t tick, double confidence, double& lower, double& upper,
                           double& expected) const = 0;
    // A function that puts the model back in its present state, called when an evaluation that
    // trains the model fails part way; empty when the model cannot keep its state.
    virtual std::function<void()> restorer() { return {}; }
    // An independent model in this model's state: a detection that trains its model gives each
    // key of a keyed collection one.
    virtual std::shared_ptr<IntervalModel> copy() const = 0;
};

// Keeps the observations outside the model's interval (or NaN); with info the values are
// [value, lower, upper, error, expected]. With update_model the model learns each observation
// after it was judged: a series on its own trains `model`, each key of a keyed series or
// collection a copy of it of its own, taken when the key is first met and kept for the key.
TransformPtr detect_anomalies(std::shared_ptr<IntervalModel> model, double confidence, bool update_model, bool info);

}  // namespace varnex::engine::transforms
