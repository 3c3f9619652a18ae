// Gather of sliding windows over a strided two-dimensional table.
#pragma once

#include <cstddef>
#include <span>

namespace varnex::tensor_windows {

// A read-only view of an n x m table whose element (r, c) lives at
// data + r * row_stride + c * col_stride (strides in elements, may be negative).
template <typename T>
struct TableView {
    const T* data = nullptr;
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::ptrdiff_t row_stride = 0;
    std::ptrdiff_t col_stride = 0;
};

// The entries one window contributes: entry k is the value of table column
// cols[k] in the row offsets[k] positions after the window end (negative
// offsets look back into the window, 0 is the first row after it).
struct WindowSpec {
    std::span<const std::ptrdiff_t> cols;
    std::span<const std::ptrdiff_t> offsets;
};

// Element type for 16-byte values: the gather only copies, so element types are
// handled by their size.
struct Bytes16 {
    unsigned char b[16];
};

// Checks that every entry of `spec` addresses a cell of `table` for all window
// ends first_end, first_end + 1, ..., first_end + n_windows - 1.
// Throws varnex::InvalidArgument for mismatched spec lengths and
// varnex::OutOfRange for a column or a row outside the table.
template <typename T>
void check_spec(const TableView<T>& table, std::ptrdiff_t first_end, std::size_t n_windows, const WindowSpec& spec);

// Writes the windows row by row into `out` (n_windows x spec size, row-major):
// out[w * K + k] = table(first_end + w + offsets[k], cols[k]).
// Validates with check_spec first; `out` must hold exactly n_windows * K values.
template <typename T>
void gather(const TableView<T>& table, std::ptrdiff_t first_end, std::size_t n_windows, const WindowSpec& spec,
            std::span<T> out);

}  // namespace varnex::tensor_windows
