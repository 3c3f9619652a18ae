/*
 * Describes windows over a flat span by strides, so that separate batches and overlapping windows
 * of one series share a form; the factories test only the data size, and check() tests length,
 * extent and finiteness.
 */
#include "varnex/kernels/windows/window_layout.hpp"

#include <cmath>

#include "varnex/foundation/errors.hpp"

namespace varnex {

WindowLayout WindowLayout::batch(std::span<const double> data, std::size_t w, std::size_t l, std::size_t f) {
    if (data.size() != w * l * f) throw varnex::InvalidArgument("window batch size does not match W x L x F");
    return {data, w, l, f, l * f, f, 1};
}

WindowLayout WindowLayout::series(std::span<const double> data, std::size_t rows, std::size_t f, std::size_t l) {
    if (data.size() != rows * f) throw varnex::InvalidArgument("series table size does not match rows x columns");
    // Ten rows with l = 4 give 7 windows; a zero or too long l gives none.
    const std::size_t w = l > 0 && rows >= l ? rows - l + 1 : 0;
    return {data, w, l, f, f, f, 1};
}

void WindowLayout::check() const {
    if (l == 0) throw varnex::InvalidArgument("window features need windows of at least one row");
    if (w == 0 || f == 0) return;
    // The early return for zero w or f keeps these subtractions from wrapping.
    const std::size_t last = (w - 1) * window_step + (l - 1) * row_step + (f - 1) * column_step;
    if (last >= data.size()) throw varnex::InvalidArgument("windows reach past the end of their data");
    const std::size_t windows = sliding() ? 1 : w;
    // Sliding windows share rows, so one pass over w + l - 1 rows tests each value once.
    const std::size_t rows = sliding() ? w + l - 1 : l;
    for (std::size_t wi = 0; wi < windows; ++wi) {
        for (std::size_t c = 0; c < f; ++c) {
            const double* x = column(wi, c);
            for (std::size_t r = 0; r < rows; ++r) {
                if (!std::isfinite(x[r * row_step])) throw varnex::InvalidArgument("window values must be finite");
            }
        }
    }
}

}  // namespace varnex
