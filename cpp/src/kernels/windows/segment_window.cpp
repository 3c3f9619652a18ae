#include "varnex/kernels/windows/segment_window.hpp"

#include <algorithm>
#include <limits>

#include "varnex/foundation/errors.hpp"

namespace varnex::window {

void segment_windows(std::span<const double> seg, std::size_t n, std::size_t r, std::size_t m, std::ptrdiff_t row,
                     std::span<const std::ptrdiff_t> shifts, std::span<const std::ptrdiff_t> ahead_columns,
                     std::span<double> out) {
    if (r != 0 && m != 0 && n > seg.size() / (r * m))
        throw varnex::InvalidArgument("segment_windows: segment table size does not match n x r x m");
    if (seg.size() != n * r * m)
        throw varnex::InvalidArgument("segment_windows: segment table size does not match n x r x m");
    const auto rows = static_cast<std::ptrdiff_t>(r);
    if (row < 0 || row >= rows) throw varnex::OutOfRange("segment_windows: origin row outside the segment");
    const auto cols = static_cast<std::ptrdiff_t>(m);
    for (const std::ptrdiff_t c : ahead_columns)
        if (c < 0 || c >= cols) throw varnex::OutOfRange("segment_windows: look-ahead column out of range");
    const std::size_t width = segment_window_width(m, shifts.size(), ahead_columns.size());
    if (out.size() != n * width) throw varnex::InvalidArgument("segment_windows: output size does not match");
    // No value to write (segments without columns and no look-ahead column, or no shift): the
    // segments are not walked, however many.
    if (width == 0) return;

    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    // A shift s reads row `row - s`; it lies inside the segment exactly when
    // row - (r - 1) <= s <= row, tested without forming row - s for huge shifts.
    const std::ptrdiff_t lowest_shift = row - (rows - 1);
    const bool ahead_inside = row + 1 < rows;
    for (std::size_t j = 0; j < n; ++j) {
        const double* segment = seg.data() + j * r * m;
        double* dst = out.data() + j * width;
        for (const std::ptrdiff_t s : shifts) {
            if (s < lowest_shift || s > row) {
                std::fill(dst, dst + m, nan);
            } else {
                const double* src = segment + static_cast<std::size_t>(row - s) * m;
                std::copy(src, src + m, dst);
            }
            dst += m;
        }
        const double* next = ahead_inside ? segment + static_cast<std::size_t>(row + 1) * m : nullptr;
        for (const std::ptrdiff_t c : ahead_columns) *dst++ = next ? next[c] : nan;
    }
}

}  // namespace varnex::window
