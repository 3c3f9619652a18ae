// Folding a lookback-window matrix back into its series table.
//
// A window matrix of a table with C columns and windows of L rows holds one row per
// window: row w is table rows w .. w + L - 1 written row by row, so table cell (t, c)
// has a copy at (w, (t - w) * C + c) in every window w that covers row t.
#pragma once

#include <cstddef>
#include <span>

namespace varnex::window_fold {

// A read-only strided view of a window matrix (element strides, not bytes).
struct MatrixView {
    const double* data;
    std::size_t rows;
    std::size_t cols;
    std::ptrdiff_t row_stride;
    std::ptrdiff_t col_stride;
};

// Mean of the copies of every cell of a table of `n_rows` x `n_cols`, the window length
// being the matrix width divided by `n_cols` (whole-number division). Every copy counts
// once, so a NaN copy makes the cell NaN; a cell without any copy (a table shorter than
// one window) is NaN. `out` holds n_rows * n_cols values, row-major.
// Throws varnex::InvalidArgument for n_cols == 0, a window length of 0, a matrix width that is
// not a multiple of n_cols, a matrix with more rows than the table has windows or an `out`
// of the wrong size, and varnex::OutOfRange when the matrix has fewer rows than the table
// has windows.
void fold_mean(const MatrixView& x, std::size_t n_rows, std::size_t n_cols, std::span<double> out);

// Number of table rows of `fold_nanmean`: ((rows - 1) * n_cols + cols) / n_cols.
// Throws varnex::InvalidArgument when n_cols == 0, the matrix has no row, or that count
// of cells is not a multiple of n_cols.
std::size_t nanmean_rows(std::size_t rows, std::size_t cols, std::size_t n_cols);

// The fold that skips missing copies: window row j is laid at flat table position
// j * n_cols, and every flat position is the mean of the numbers laid on it, NaN when
// none is. `out` holds nanmean_rows(...) * n_cols values, row-major.
void fold_nanmean(const MatrixView& x, std::size_t n_cols, std::span<double> out);

}  // namespace varnex::window_fold
