#include "varnex/kernels/windows/window.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "varnex/foundation/errors.hpp"
#include "varnex/kernels/statistics/summation.hpp"

namespace varnex::window {

void shift_stack(std::span<const double> x, std::size_t n, std::size_t m, std::span<const std::ptrdiff_t> shifts,
                 std::span<double> out) {
    const std::size_t blocks = shifts.size();
    const std::size_t width = blocks * m;
    if (x.size() != n * m) throw varnex::InvalidArgument("shift_stack: input size does not match n x m");
    if (out.size() != n * width) throw varnex::InvalidArgument("shift_stack: output size does not match");
    // No value to write (a table without columns, or no shift): the rows are not walked, however many.
    if (width == 0) return;
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    const auto rows = static_cast<std::ptrdiff_t>(n);
    for (std::ptrdiff_t t = 0; t < rows; ++t) {
        double* row_out = out.data() + static_cast<std::size_t>(t) * width;
        for (std::size_t k = 0; k < blocks; ++k) {
            const std::ptrdiff_t shift = shifts[k];
            double* block = row_out + k * m;
            // Source row t - shift lies inside [0, rows) iff t - rows < shift <= t;
            // tested this way so that no shift, however large, overflows.
            if (shift > t || shift <= t - rows) {
                std::fill(block, block + m, nan);
            } else {
                const double* from = x.data() + static_cast<std::size_t>(t - shift) * m;
                std::copy(from, from + m, block);
            }
        }
    }
}

bool shift_stack_mean_impute(std::span<const double> x, std::size_t n, std::size_t m,
                             std::span<const std::ptrdiff_t> shifts, std::span<double> out, std::span<double> means) {
    const std::size_t width = shifts.size() * m;
    if (means.size() != width) throw varnex::InvalidArgument("shift_stack_mean_impute: means size does not match");
    shift_stack(x, n, m, shifts, out);
    // No column: nothing to impute, and the rows are not walked, however many.
    if (width == 0) return true;
    // Column sums in row order (the order of a column sum over a row-major table), with the count
    // of values; rows holding a gap are remembered for the second pass.
    std::vector<double> sums(width, 0.0);
    std::vector<std::int64_t> counts(width, 0);
    std::vector<std::uint8_t> gapped(n, 0);
    for (std::size_t t = 0; t < n; ++t) {
        const double* row = out.data() + t * width;
        bool gap = false;
        for (std::size_t j = 0; j < width; ++j) {
            const bool missing = std::isnan(row[j]);
            const double v = missing ? 0.0 : row[j];
            sums[j] = t == 0 ? v : sums[j] + v;
            counts[j] += missing ? 0 : 1;
            gap = gap || missing;
        }
        gapped[t] = gap ? 1 : 0;
    }
    // One column is one contiguous run of values, which numpy's column sum (and so the imputer's
    // mean) adds pairwise rather than row after row: the same values summed in the same order.
    if (width == 1 && n > 0) {
        std::vector<double> column(n);
        for (std::size_t t = 0; t < n; ++t) column[t] = std::isnan(out[t]) ? 0.0 : out[t];
        sums[0] = summation::pairwise_sum(column);
    }
    bool complete = true;
    for (std::size_t j = 0; j < width; ++j) {
        means[j] =
            counts[j] > 0 ? sums[j] * 1.0 / static_cast<double>(counts[j]) : std::numeric_limits<double>::quiet_NaN();
        complete = complete && counts[j] > 0;
    }
    if (!complete) return false;
    for (std::size_t t = 0; t < n; ++t) {
        if (!gapped[t]) continue;
        double* row = out.data() + t * width;
        for (std::size_t j = 0; j < width; ++j)
            if (std::isnan(row[j])) row[j] = means[j];
    }
    return true;
}

}  // namespace varnex::window
