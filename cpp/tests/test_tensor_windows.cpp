/*
 * Checks gather, which copies cells of a strided table into one flat output, window after window.
 * A spec pairs column numbers with row offsets by index, and each offset counts from the window's
 * end row, which moves down one row per window. The tests share one table whose values encode
 * their own row and column, so expected results can be computed by hand. They cover the copied
 * values, two storage layouts, refused positions and sizes, and empty requests.
 */
#include "varnex/kernels/windows/tensor_windows.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <stdexcept>
#include <vector>

namespace {

namespace tw = varnex::tensor_windows;

// Table of 6 rows and 3 columns with value 10 * row + column, row-major.
std::vector<double> make_table() {
    std::vector<double> x;
    for (int r = 0; r < 6; ++r)
        for (int c = 0; c < 3; ++c) x.push_back(10.0 * r + c);
    return x;
}

TEST(TensorWindows, GathersWindowsTargetsAndLookBack) {
    const auto x = make_table();
    const tw::TableView<double> table{x.data(), 6, 3, 3, 1};
    // Two rows of columns 2 and 0 before the window end, then column 1 of the end row.
    const std::vector<std::ptrdiff_t> cols{2, 0, 2, 0, 1};
    // Paired with cols by index: entry 2 is column 2 one row before the end, and entry 4 is column
    // 1 of the end row itself.
    const std::vector<std::ptrdiff_t> offs{-2, -2, -1, -1, 0};
    const std::size_t windows = 4;  // ends 2, 3, 4, 5
    std::vector<double> out(windows * cols.size());
    // The first end is row 2 because the deepest offset is -2, which then lands on row 0; the
    // fourth window ends on row 5, the last one.
    tw::gather(table, 2, windows, {cols, offs}, std::span<double>(out));
    for (std::size_t w = 0; w < windows; ++w) {
        const double end = 10.0 * static_cast<double>(w + 2);
        // For w = 0 the end row is 2, so end is 20 and the window must read 2, 0, 12, 10, 21.
        const std::vector<double> want{end - 20 + 2, end - 20, end - 10 + 2, end - 10, end + 1};
        const std::vector<double> got(out.begin() + static_cast<std::ptrdiff_t>(w * 5),
                                      out.begin() + static_cast<std::ptrdiff_t>((w + 1) * 5));
        EXPECT_EQ(got, want) << "window " << w;
    }
}

TEST(TensorWindows, ContiguousRunsAndStridedViewsAgree) {
    const auto x = make_table();
    // The same table seen column-major (transposed storage).
    std::vector<double> xt(18);
    // Cell (r, c) moves to c * 6 + r, so one row down is a step of 1 and one column across a step
    // of 6, the strides given to col_major.
    for (int r = 0; r < 6; ++r)
        for (int c = 0; c < 3; ++c) xt[static_cast<std::size_t>(c * 6 + r)] = x[static_cast<std::size_t>(r * 3 + c)];
    const tw::TableView<double> row_major{x.data(), 6, 3, 3, 1};
    const tw::TableView<double> col_major{xt.data(), 6, 3, 1, 6};
    // Whole rows, oldest first: one contiguous run per window in row-major storage.
    std::vector<std::ptrdiff_t> cols, offs;
    for (std::ptrdiff_t r = -3; r < 0; ++r)
        for (std::ptrdiff_t c = 0; c < 3; ++c) {
            cols.push_back(c);
            offs.push_back(r);
        }
    std::vector<double> a(3 * 9), b(3 * 9);
    tw::gather(row_major, 3, 3, {cols, offs}, std::span<double>(a));
    tw::gather(col_major, 3, 3, {cols, offs}, std::span<double>(b));
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.front(), 0.0);
    EXPECT_EQ(a.back(), 42.0);  // last window ends at row 5: rows 2..4
}

TEST(TensorWindows, RefusesCellsOutsideTheTable) {
    const auto x = make_table();
    const tw::TableView<double> table{x.data(), 6, 3, 3, 1};
    const std::vector<std::ptrdiff_t> col3{3}, col0{0}, col_neg{-1};
    const std::vector<std::ptrdiff_t> back3{-3}, ahead1{1}, zero{0};
    std::vector<double> out(16);
    // Column outside.
    EXPECT_THROW(tw::gather(table, 0, 1, {col3, zero}, std::span<double>(out.data(), 1)), std::out_of_range);
    EXPECT_THROW(tw::gather(table, 0, 1, {col_neg, zero}, std::span<double>(out.data(), 1)), std::out_of_range);
    // Window reaching before the first row, or past the last one.
    EXPECT_THROW(tw::gather(table, 2, 1, {col0, back3}, std::span<double>(out.data(), 1)), std::out_of_range);
    // Ends are 3, 4 and 5, and offset 1 makes the last window read row 6, one past the table; with
    // two windows the reads stop at row 5.
    EXPECT_THROW(tw::gather(table, 3, 3, {col0, ahead1}, std::span<double>(out.data(), 3)), std::out_of_range);
    EXPECT_NO_THROW(tw::gather(table, 3, 2, {col0, ahead1}, std::span<double>(out.data(), 2)));
    // Absurd positions are refused without overflowing.
    const std::vector<std::ptrdiff_t> huge{std::ptrdiff_t{1} << 62};
    // The position fits in 64 bits, but multiplying it by the row stride of 3 would not, so the
    // range has to be checked before such a product is formed.
    EXPECT_THROW(tw::gather(table, 0, 1, {col0, huge}, std::span<double>(out.data(), 1)), std::out_of_range);
    // Mismatched spec and output sizes.
    const std::vector<std::ptrdiff_t> two{0, 1};
    EXPECT_THROW(tw::gather(table, 3, 1, {two, zero}, std::span<double>(out.data(), 1)), std::invalid_argument);
    // Two windows of one cell need exactly two places; an output that is too large is refused as
    // well.
    EXPECT_THROW(tw::gather(table, 3, 2, {col0, zero}, std::span<double>(out.data(), 3)), std::invalid_argument);
}

TEST(TensorWindows, EmptySpecOrNoWindowsWritesNothing) {
    const auto x = make_table();
    const tw::TableView<double> table{x.data(), 6, 3, 3, 1};
    const std::vector<std::ptrdiff_t> none;
    std::vector<double> out;
    // Five windows of zero cells need an output of size zero, which is what the empty vector
    // gives.
    EXPECT_NO_THROW(tw::gather(table, 0, 5, {none, none}, std::span<double>(out)));
    const std::vector<std::ptrdiff_t> col0{0}, ahead9{9};
    // Offset 9 lies outside the six rows, yet nothing is thrown because no window reads it.
    EXPECT_NO_THROW(tw::gather(table, 0, 0, {col0, ahead9}, std::span<double>(out)));
}

}  // namespace
