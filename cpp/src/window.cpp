/*
 * Builds lagged and led copies of an n x m row-major matrix side by side, one block of m columns
 * per shift, with NaN where a shift reaches outside the rows.
 */
#include "varnex/window.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace varnex::window {

void shift_stack(std::span<const double> x, std::size_t n, std::size_t m,
                 std::span<const std::ptrdiff_t> shifts, std::span<double> out) {
    const std::size_t blocks = shifts.size();
    const std::size_t width = blocks * m;
    if (x.size() != n * m) throw std::invalid_argument("shift_stack: input size does not match n x m");
    if (out.size() != n * width) throw std::invalid_argument("shift_stack: output size does not match");
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    const auto rows = static_cast<std::ptrdiff_t>(n);
    for (std::ptrdiff_t t = 0; t < rows; ++t) {
        // With m = 2 and 3 shifts an output row has 6 values, and block k starts at column 2k.
        double* row_out = out.data() + static_cast<std::size_t>(t) * width;
        for (std::size_t k = 0; k < blocks; ++k) {
            const std::ptrdiff_t shift = shifts[k];
            double* block = row_out + k * m;
            // Source row t - shift lies inside [0, rows) iff t - rows < shift <= t;
            // tested this way so that no shift, however large, overflows.
            if (shift > t || shift <= t - rows) {
                std::fill(block, block + m, nan);
            } else {
                // A shift of 1 makes row 3 read row 2 and leaves row 0 NaN; a shift of -1 reads
                // the following row and leaves the last one NaN.
                const double* from = x.data() + static_cast<std::size_t>(t - shift) * m;
                std::copy(from, from + m, block);
            }
        }
    }
}

}  // namespace varnex::window
