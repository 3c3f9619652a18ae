/*
 * Checks how shifted copies of a row-major table are laid side by side, and where NaN stands in
 * for rows outside it. Callers size the output, and cell (row t, shift k, series c) sits at (t *
 * shifts + k) * series + c. The last test covers the variant that fills gaps with column means and
 * returns whether it could.
 */
#include "varnex/kernels/windows/window.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

namespace {

using varnex::window::shift_stack;

TEST(ShiftStack, LagAndLeadBlocks) {
    // Two series, four rows: a = 0,1,2,3 and b = 10,11,12,13.
    const std::vector<double> x{0, 10, 1, 11, 2, 12, 3, 13};
    const std::vector<std::ptrdiff_t> lag{2, 1, 0};
    std::vector<double> out(4 * 6);
    shift_stack(x, 4, 2, lag, out);
    // Row 0: two blocks of NaN, then the current values.
    EXPECT_TRUE(std::isnan(out[0]) && std::isnan(out[3]));
    EXPECT_EQ(out[4], 0);
    EXPECT_EQ(out[5], 10);
    // Row 3: rows 1, 2, 3.
    const std::vector<double> row3(out.begin() + 18, out.end());
    EXPECT_EQ(row3, (std::vector<double>{1, 11, 2, 12, 3, 13}));

    const std::vector<std::ptrdiff_t> lead{-1, -2};
    std::vector<double> ahead(4 * 4);
    shift_stack(x, 4, 2, lead, ahead);
    EXPECT_EQ(ahead[0], 1);
    // Row 0, shift -2, series b: index (0 * 2 + 1) * 2 + 1 = 3 reads row 2, so 12.
    EXPECT_EQ(ahead[3], 12);
    EXPECT_EQ(ahead[8], 3);
    EXPECT_TRUE(std::isnan(ahead[10]));
    for (std::size_t i = 12; i < 16; ++i) EXPECT_TRUE(std::isnan(ahead[i]));
}

TEST(ShiftStack, EmptyTableAndSizeChecks) {
    std::vector<double> none;
    const std::vector<std::ptrdiff_t> lag{1, 0};
    EXPECT_NO_THROW(shift_stack(none, 0, 3, lag, none));
    std::vector<double> x(6), out(5);
    // Needs 3 * 2 * 2 = 12 output cells but gets 5; the next call also claims 8 inputs from 6.
    EXPECT_THROW(shift_stack(x, 3, 2, lag, out), std::invalid_argument);
    EXPECT_THROW(shift_stack(x, 4, 2, lag, out), std::invalid_argument);
}

TEST(ShiftStack, ExtremeShiftsGiveNaN) {
    const std::vector<double> x{1, 2, 3};
    // PTRDIFF_MIN has no positive counterpart, so negating it would overflow; 3 and -3 are the
    // smallest shifts that leave no row of three.
    const std::vector<std::ptrdiff_t> shifts{PTRDIFF_MIN, PTRDIFF_MAX, 3, -3, 0};
    std::vector<double> out(3 * shifts.size());
    shift_stack(x, 3, 1, shifts, out);
    for (std::size_t t = 0; t < 3; ++t) {
        for (std::size_t k = 0; k < 4; ++k) EXPECT_TRUE(std::isnan(out[t * 5 + k]));
        EXPECT_EQ(out[t * 5 + 4], x[t]);
    }
}

}  // namespace

namespace {

TEST(ShiftStack, MeanImputeFillsGapsWithColumnMeans) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // One series 1, NaN, 4, 8 with lags 1 and 0.
    const std::vector<double> x{1, nan, 4, 8};
    const std::vector<std::ptrdiff_t> lag{1, 0};
    std::vector<double> out(8), means(2);
    ASSERT_TRUE(varnex::window::shift_stack_mean_impute(x, 4, 1, lag, out, means));
    // Lag 1 holds NaN, 1, NaN, 4: mean 2.5; lag 0 holds 1, NaN, 4, 8: mean 13 / 3.
    EXPECT_EQ(means[0], 2.5);
    EXPECT_EQ(means[1], 13.0 / 3.0);
    EXPECT_EQ(out, (std::vector<double>{2.5, 1, 1, 13.0 / 3.0, 2.5, 4, 4, 8}));

    // A column without values leaves the table as stacked.
    const std::vector<double> empty{nan, nan, 3};
    std::vector<double> out2(6), means2(2);
    // Lag 2 reaches only x[0], which is NaN, so its column has no mean. Filling is all or nothing:
    // out2[1] stays NaN although lag 0 has mean 3.
    EXPECT_FALSE(varnex::window::shift_stack_mean_impute(empty, 3, 1, std::vector<std::ptrdiff_t>{2, 0}, out2, means2));
    EXPECT_TRUE(std::isnan(means2[0]));
    EXPECT_EQ(means2[1], 3.0);
    EXPECT_TRUE(std::isnan(out2[0]) && std::isnan(out2[1]));
    std::vector<double> short_means(1);
    EXPECT_THROW(varnex::window::shift_stack_mean_impute(x, 4, 1, lag, out, short_means), std::invalid_argument);
}

}  // namespace
