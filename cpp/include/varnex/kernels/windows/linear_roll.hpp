// Recursive multi-step forecast of a linear one-step map over lag windows.
#pragma once

#include <cstddef>
#include <span>

namespace varnex::forecast {

// Layout of a recursive linear forecast.
//
// Every row of the `rows` x `width` window table is one origin. A step predicts
// y = coef * window + intercept (`outputs` values; coef is outputs x width, row-major), then the
// window drops its first `step_width` values and takes a new step of `step_width` values at its
// end: position target_positions[i] of the new step receives y[feedback[i]], position
// exog_positions[j] receives column j of the exogenous track and every other position NaN.
// Origin r at step k reads row r + k of the track, a (rows - 1 + horizon) x exog_positions.size()
// row-major table (empty when there are no exogenous positions).
struct LinearRoll {
    std::size_t rows = 0;
    std::size_t width = 0;
    std::size_t outputs = 0;
    std::size_t horizon = 0;
    std::size_t step_width = 0;
    std::span<const std::ptrdiff_t> target_positions;
    std::span<const std::ptrdiff_t> feedback;
    std::span<const std::ptrdiff_t> exog_positions;
};

// Throws varnex::InvalidArgument when the layout is inconsistent: a step width of 0 or above the
// window width, a horizon of 0, positions outside the step, feedback outside the outputs, or
// target positions and feedback of different lengths.
void check_linear_roll(const LinearRoll& spec);

// Size of the exogenous track the layout reads (rows - 1 + horizon rows of exogenous values).
std::size_t exog_track_size(const LinearRoll& spec) noexcept;

// Forecasts of every origin: `out` is rows x (horizon * outputs), step k of origin r at columns
// k * outputs ... k * outputs + outputs - 1 of row r. Checks the layout and every span size first
// (varnex::InvalidArgument). Time O(rows * horizon * outputs * width), extra memory O(width).
void roll_linear(std::span<const double> windows, std::span<const double> coef, std::span<const double> intercept,
                 const LinearRoll& spec, std::span<const double> exog_track, std::span<double> out);

}  // namespace varnex::forecast
