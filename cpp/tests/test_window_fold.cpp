#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "varnex/kernels/windows/window_fold.hpp"

namespace wf = varnex::window_fold;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

wf::MatrixView view(const std::vector<double>& m, std::size_t rows, std::size_t cols) {
    return {m.data(), rows, cols, static_cast<std::ptrdiff_t>(cols), 1};
}

// Window matrix of a row-major table of n x c with windows of len rows.
std::vector<double> cut(const std::vector<double>& t, std::size_t n, std::size_t c, std::size_t len) {
    std::vector<double> m;
    for (std::size_t w = 0; w + len <= n; ++w)
        for (std::size_t k = 0; k < len * c; ++k) m.push_back(t[w * c + k]);
    return m;
}

}  // namespace

TEST(WindowFold, MeanAveragesEveryCopyOnce) {
    // A 3 x 1 table cut with windows of 2, changed to [1 2], [4 5]: the middle cell averages 2 and 4.
    const std::vector<double> m{1, 2, 4, 5};
    std::vector<double> out(3);
    wf::fold_mean(view(m, 2, 2), 3, 1, out);
    EXPECT_DOUBLE_EQ(out[0], 1);
    EXPECT_DOUBLE_EQ(out[1], 3);
    EXPECT_DOUBLE_EQ(out[2], 5);
}

TEST(WindowFold, UnchangedMatrixFoldsToItsTableWithSeveralColumns) {
    const std::size_t n = 7, c = 3, len = 3;
    std::vector<double> t(n * c);
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = 0.5 * static_cast<double>(i * i) - 3.0;
    const auto m = cut(t, n, c, len);
    std::vector<double> a(n * c), b(n * c);
    wf::fold_mean(view(m, n - len + 1, len * c), n, c, a);
    wf::fold_nanmean(view(m, n - len + 1, len * c), c, b);
    for (std::size_t i = 0; i < t.size(); ++i) {
        EXPECT_NEAR(a[i], t[i], 1e-12);
        EXPECT_NEAR(b[i], t[i], 1e-12);
    }
}

TEST(WindowFold, NanCopiesPropagateInMeanAndAreSkippedInNanmean) {
    // 3 x 1 table, windows of 2: [x0 x1], [x1 x2]; one copy of x1 is NaN.
    const std::vector<double> m{1, kNaN, 2, 3};
    std::vector<double> a(3), b(3);
    wf::fold_mean(view(m, 2, 2), 3, 1, a);
    wf::fold_nanmean(view(m, 2, 2), 1, b);
    EXPECT_TRUE(std::isnan(a[1]));
    EXPECT_DOUBLE_EQ(b[1], 2);
    const std::vector<double> all_nan{1, kNaN, kNaN, 3};
    wf::fold_nanmean(view(all_nan, 2, 2), 1, b);
    EXPECT_TRUE(std::isnan(b[1]));
}

TEST(WindowFold, CopiesNearTheLargestDoubleAverageWithoutOverflow) {
    // A 3 x 2 table cut with windows of 2; column 0 holds values whose sum overflows, column 1
    // infinities, which stay infinite (and +inf with -inf gives NaN).
    const double big = 1.5e308, inf = std::numeric_limits<double>::infinity();
    const std::vector<double> m{big, inf, big, inf, big, -inf, big, 1};
    std::vector<double> a(6), b(6);
    wf::fold_mean(view(m, 2, 4), 3, 2, a);
    wf::fold_nanmean(view(m, 2, 4), 2, b);
    for (const auto* out : {&a, &b}) {
        for (std::size_t t = 0; t < 3; ++t) EXPECT_DOUBLE_EQ((*out)[2 * t], big) << t;
        EXPECT_EQ((*out)[1], inf);
        EXPECT_TRUE(std::isnan((*out)[3]));
        EXPECT_DOUBLE_EQ((*out)[5], 1);
    }
}

TEST(WindowFold, StridedViewAndTableShorterThanAWindow) {
    // Column-major storage of [[1 2], [3 4]] read through strides.
    const std::vector<double> m{1, 3, 2, 4};
    const wf::MatrixView v{m.data(), 2, 2, 1, 2};
    std::vector<double> out(3);
    wf::fold_mean(v, 3, 1, out);
    EXPECT_DOUBLE_EQ(out[1], 2.5);
    // A table of one row with windows of two: no window holds it.
    std::vector<double> one(1);
    wf::fold_mean(wf::MatrixView{m.data(), 0, 2, 2, 1}, 1, 1, one);
    EXPECT_TRUE(std::isnan(one[0]));
}

TEST(WindowFold, RefusesBadShapes) {
    const std::vector<double> m{1, 2, 3, 4};
    std::vector<double> out(5);
    EXPECT_THROW(wf::fold_mean(view(m, 2, 2), 5, 1, out), std::out_of_range);
    EXPECT_THROW(wf::fold_mean(view(m, 2, 2), 5, 0, out), std::invalid_argument);
    std::vector<double> wide(2);
    EXPECT_THROW(wf::fold_mean(view(m, 2, 2), 1, 3, wide), std::invalid_argument);
    EXPECT_THROW(wf::fold_mean(view(m, 2, 2), 3, 1, out), std::invalid_argument);
    // A matrix that is not the windows of the table: more windows than the table has, or a
    // width that is no whole number of table rows.
    std::vector<double> two(2), six(6);
    EXPECT_THROW(wf::fold_mean(view(m, 2, 2), 2, 1, two), std::invalid_argument);
    EXPECT_THROW(wf::fold_mean(view(m, 2, 2), 1, 1, two), std::invalid_argument);
    const std::vector<double> w3{1, 2, 3, 4, 5, 6};
    EXPECT_THROW(wf::fold_mean(view(w3, 2, 3), 3, 2, six), std::invalid_argument);
    EXPECT_THROW(wf::nanmean_rows(2, 3, 2), std::invalid_argument);
    EXPECT_THROW(wf::nanmean_rows(0, 3, 1), std::invalid_argument);
    EXPECT_EQ(wf::nanmean_rows(3, 4, 2), 4U);
    // 17 * n_cols + 1 is 2^64: a cell count that wrapped to 0 would size a table of no row.
    constexpr std::size_t wide_rows = std::numeric_limits<std::size_t>::max() / 17;
    EXPECT_THROW(wf::nanmean_rows(18, 1, wide_rows), std::invalid_argument);
}
