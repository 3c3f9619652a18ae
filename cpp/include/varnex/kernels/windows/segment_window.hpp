// Origin windows over a stack of short segments.
#pragma once

#include <cstddef>
#include <span>

namespace varnex::window {

// Builds one lag window per segment, all segments at once.
//
// `seg` holds `n` segments of `r` rows and `m` columns, row-major
// (n x r x m). For segment j the window of row `row` is written to output row j:
// for every shift s_k in `shifts`, block k (m columns) holds segment row
// `row - s_k`, or NaN where that row lies outside the segment; after the blocks
// come the values of row `row + 1` at the columns `ahead_columns` (NaN when
// `row + 1` lies outside the segment). Windows never reach into another segment.
// `out` is n x (|shifts| * m + |ahead_columns|), row-major, and is fully written.
// Throws varnex::InvalidArgument on inconsistent sizes and varnex::OutOfRange on a
// row or column index outside the segment.
void segment_windows(std::span<const double> seg, std::size_t n, std::size_t r, std::size_t m, std::ptrdiff_t row,
                     std::span<const std::ptrdiff_t> shifts, std::span<const std::ptrdiff_t> ahead_columns,
                     std::span<double> out);

// Width of one output row of segment_windows.
inline std::size_t segment_window_width(std::size_t m, std::size_t n_shifts, std::size_t n_ahead) {
    return n_shifts * m + n_ahead;
}

}  // namespace varnex::window
