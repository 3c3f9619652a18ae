// Averaging of overlapping multi-step forecasts.
#pragma once

#include <cstddef>
#include <span>

namespace varnex::forecast {

// Number of target positions covered by `origins` forecast origins of `horizon` steps each:
// origins + horizon - 1, or 0 when there are no origins.
std::size_t covered_positions(std::size_t origins, std::size_t horizon) noexcept;

// Mean of all forecasts that fall on each target position.
//
// `forecasts` is an origins x horizon row-major table: row r holds the forecasts that origin r
// makes for positions r, r+1, ..., r+horizon-1. `out` receives covered_positions(origins, horizon)
// values: out[c] is the mean of the non-NaN forecasts of position c, or NaN when there is none.
// Forecasts are added in origin order. Time O(origins * horizon), extra memory O(origins + horizon).
// Throws varnex::InvalidArgument for a zero horizon with origins, or spans of the wrong size.
void average_overlapping(std::span<const double> forecasts, std::size_t origins, std::size_t horizon,
                         std::span<double> out);

}  // namespace varnex::forecast
