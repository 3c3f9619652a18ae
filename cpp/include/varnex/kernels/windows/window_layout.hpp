// Windows read in place from a block of numbers, for the window feature kernels.
#pragma once

#include <cstddef>
#include <span>

namespace varnex {

// W windows of L rows by F columns inside `data`: element (window wi, row r, column c) is
// data[wi * window_step + r * row_step + c * column_step]. A batch of copied windows has
// window_step = L * F, row_step = F, column_step = 1; the consecutive windows of a series
// table (one row per time point) have window_step = row_step = F.
struct WindowLayout {
    std::span<const double> data;
    std::size_t w = 0, l = 0, f = 0;
    std::size_t window_step = 0, row_step = 0, column_step = 0;

    // W x L x F windows stored row-major (window, row, column).
    static WindowLayout batch(std::span<const double> data, std::size_t w, std::size_t l, std::size_t f);
    // Every window of L consecutive rows of a row-major table of `rows` rows by F columns:
    // rows - L + 1 windows (none when the table is shorter than L).
    static WindowLayout series(std::span<const double> data, std::size_t rows, std::size_t f, std::size_t l);

    // Whether each window starts one row after the previous one, so that a window shares
    // all but one row with the next.
    bool sliding() const { return window_step == row_step; }

    // First value of column `c` of window `wi`; the column's values follow every row_step.
    const double* column(std::size_t wi, std::size_t c) const {
        return data.data() + wi * window_step + c * column_step;
    }

    // Throws varnex::InvalidArgument when L is 0, a window reaches past `data`, or a value
    // of a window is not finite.
    void check() const;
};

}  // namespace varnex
