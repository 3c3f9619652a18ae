/*
 * Averages a table of overlapping forecasts into one value per position. Row r starts at position
 * r, so cell (r, k) counts towards position r + k. Sums collect in the output span itself while a
 * second array counts the cells that are not NaN, and a last pass divides one by the other.
 */
#include "varnex/kernels/statistics/forecast_average.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "varnex/foundation/errors.hpp"

namespace varnex::forecast {

std::size_t covered_positions(std::size_t origins, std::size_t horizon) noexcept {
    // Three origins with horizon 4 cover positions 0 to 5: 3 + 4 - 1 = 6.
    return origins == 0 ? 0 : origins + horizon - 1;
}

void average_overlapping(std::span<const double> forecasts, std::size_t origins, std::size_t horizon,
                         std::span<double> out) {
    if (origins > 0 && horizon == 0)
        throw varnex::InvalidArgument("average_overlapping: the horizon must be at least 1");
    // Tested by division so that origins * horizon cannot wrap around in the comparison after it.
    if (horizon != 0 && origins > forecasts.size() / horizon)
        throw varnex::InvalidArgument("average_overlapping: forecast table size does not match");
    if (forecasts.size() != origins * horizon)
        throw varnex::InvalidArgument("average_overlapping: forecast table size does not match");
    const std::size_t positions = covered_positions(origins, horizon);
    if (out.size() != positions) throw varnex::InvalidArgument("average_overlapping: output size does not match");

    std::vector<std::size_t> counts(positions, 0);
    std::fill(out.begin(), out.end(), 0.0);
    for (std::size_t r = 0; r < origins; ++r) {
        const double* row = forecasts.data() + r * horizon;
        double* sums = out.data() + r;
        std::size_t* seen = counts.data() + r;
        for (std::size_t k = 0; k < horizon; ++k) {
            const double value = row[k];
            if (!std::isnan(value)) {
                sums[k] += value;
                ++seen[k];
            }
        }
    }
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    // The divisor is the number of values seen, not of rows covering the position; with none seen
    // the result is NaN.
    for (std::size_t c = 0; c < positions; ++c) out[c] = counts[c] == 0 ? nan : out[c] / static_cast<double>(counts[c]);
}

}  // namespace varnex::forecast
