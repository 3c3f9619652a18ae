// Interpolators that fill the gaps (NaN values) of a series whose ticks increase.
//
// Gap interpolators look at the whole series: linear, cubic (not-a-knot spline), nearest, next,
// prev and fill, each O(n). Online interpolators look only at `pre_cursors` known values before and
// `post_cursors` known values after each gap (linear, spline, average), or at the forecasts of a
// forecasting model trained on the values before the gap.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "varnex/engine/core/series.hpp"
#include "varnex/engine/core/value.hpp"
#include "varnex/engine/forecasting/model.hpp"

namespace varnex::engine::forecasting {

class Interpolator : public Object {
public:
    // Replaces the NaN entries of `values` (one per tick, ticks increasing); entries it cannot
    // fill stay NaN.
    virtual void fill(std::span<const std::int64_t> ticks, std::vector<double>& values) const = 0;
    // The engine text of the interpolator ({"kind": ..., ...}) and one read back from it.
    virtual json state() const = 0;
    static std::shared_ptr<Interpolator> from_state(const json& j);
};

using InterpolatorPtr = std::shared_ptr<const Interpolator>;

enum class GapRule { Linear, Cubic, Nearest, Next, Prev, Fill };

// Whole-series rules. `value` is the fill value outside the known values (Cubic), the default
// where no neighbour exists (Next, Prev) or the constant (Fill); Linear and Nearest ignore it.
class GapInterpolator : public Interpolator {
public:
    GapInterpolator(GapRule rule, double value) : rule_(rule), value_(value) {}
    std::string class_name() const override;
    std::string to_string() const override;
    void fill(std::span<const std::int64_t> ticks, std::vector<double>& values) const override;
    json state() const override;
    GapRule rule() const { return rule_; }
    double value() const { return value_; }

    // A table of doubles read in place: entry (i, j) at data[i * row_stride + j * col_stride].
    struct TableView {
        const double* data;
        std::size_t rows;
        std::ptrdiff_t row_stride, col_stride;
    };
    struct OutputView {
        double* data;
        std::ptrdiff_t row_stride, col_stride;
    };
    // Fills the gaps of the table's columns `columns` (the rows are the ticks 0, 1, ...) and writes
    // them to the output's columns `out_columns`, in one pass over the table with the columns spread
    // over the engine's threads. `values` (empty, or one per column) replaces the rule's value column
    // by column. The caller checks that every index lies within both tables.
    void fill_columns(const TableView& in, std::span<const std::size_t> columns, const OutputView& out,
                      std::span<const std::size_t> out_columns, std::span<const double> values) const;
    // The gaps of `v` (one value per tick, ticks increasing) filled by `rule` with `value`.
    static void fill_gaps(GapRule rule, double value, std::span<const std::int64_t> ticks, std::span<double> v);
    // The gaps of `v` filled as those of a table column: the ticks are the row numbers 0, 1, ...
    // (the same result for any ticks first, first + 1, ... within +-2^53).
    void fill_rows(std::span<double> v) const;

private:
    // fill_gaps over the ticks `ticks` (n of them), or the row numbers when `ticks` is null.
    static void fill_run(GapRule rule, double value, const std::int64_t* ticks, std::span<double> v);

    GapRule rule_;
    double value_;
};

enum class OnlineRule { Linear, Spline, Average };

class OnlineInterpolator : public Interpolator {
public:
    // Counts of at least 0 (both 0 is refused: no value to interpolate from).
    OnlineInterpolator(OnlineRule rule, std::int64_t pre_cursors, std::int64_t post_cursors);
    std::string class_name() const override;
    std::string to_string() const override;
    void fill(std::span<const std::int64_t> ticks, std::vector<double>& values) const override;
    json state() const override;
    // The value at `tick` from known points (ticks increasing, at least one).
    double at(std::span<const double> xs, std::span<const double> ys, double tick) const;

private:
    OnlineRule rule_;
    std::int64_t pre_, post_;
};

// Fills gaps with the forecasts of an independent copy of `model`, fed (from its untrained state)
// the known values before each gap. Gaps before the copy is trained stay NaN.
class ForecastingInterpolator : public Interpolator {
public:
    explicit ForecastingInterpolator(const ForecastingAlgorithm& model);
    std::string class_name() const override;
    std::string to_string() const override;
    void fill(std::span<const std::int64_t> ticks, std::vector<double>& values) const override;
    json state() const override;

private:
    AlgorithmPtr model_;  // untrained copy
};

// The not-a-knot cubic spline through (xs, ys) (xs increasing, at least two points) evaluated at
// every t of `at` that lies within [xs.front(), xs.back()]; others get `outside`.
void cubic_spline_eval(std::span<const double> xs, std::span<const double> ys, std::span<const double> at,
                       std::span<double> out, double outside);

// The series with its values equal to `null_value` (null or NaN: the NaN values; a number is
// compared by value, an integer exactly) and its NaN values filled by `interpolator`. The series
// must hold numbers (TypeMismatch otherwise); the filled series holds doubles.
std::shared_ptr<TimeSeries> fill_gaps(const TimeSeries& series, const Interpolator& interpolator,
                                      const Value& null_value);

}  // namespace varnex::engine::forecasting
