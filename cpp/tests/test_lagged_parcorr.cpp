// Tests of the lagged partial-correlation test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <stdexcept>
#include <vector>

#include "varnex/kernels/causal/lagged_parcorr.hpp"

namespace lp = varnex::lagged_parcorr;

// Checks the lagged partial-correlation p-value at three levels: the Student-t tail alone, the
// test on a raw multivariate series, and the test on a ready design matrix. Table supplies a
// seeded random series, stored row by row, in which column 0 drives column 1 one step later while
// column 2 is unrelated noise. A call names driver, target, conditioning columns, lag and an order
// of design rows, which has to be a permutation of the T - tau rows that the lag leaves.
TEST(LaggedParcorr, TailMatchesReferenceValues) {
    // Two-sided Student-t tails of r * sqrt(dof / (1 - r^2)), reference values from scipy.
    EXPECT_NEAR(lp::t_pvalue(0.3, 10.0), 0.3434385710546876, 1e-14);
    // The sign of r does not matter to a two-sided tail: t = -0.5 * sqrt(47 / 0.75), about -3.96.
    // The result is near 2.5e-4, so the bound shrinks to 1e-17 to demand a relative precision like
    // that of the first case.
    EXPECT_NEAR(lp::t_pvalue(-0.5, 47.0), 0.00025412741520068746, 1e-17);
    EXPECT_NEAR(lp::t_pvalue(0.05, 1000.0), 0.11371053994288459, 1e-14);
    EXPECT_TRUE(std::isnan(lp::t_pvalue(0.2, 0.0)));
    EXPECT_TRUE(std::isnan(lp::t_pvalue(std::nan(""), 5.0)));
    // At r = 1 the divisor 1 - r^2 is zero and t is infinite, so the tail has to be exactly 0, not
    // NaN.
    EXPECT_EQ(lp::t_pvalue(1.0, 5.0), 0.0);
}

namespace {
struct Table {
    // T and N must stay declared ahead of v: members are initialised in declaration order, and the
    // constructor sizes v from both.
    std::size_t T = 300, N = 3;
    std::vector<double> v;
    Table() : v(T * N) {
        std::mt19937_64 gen(7);
        std::normal_distribution<double> nd;
        for (std::size_t t = 0; t < T; ++t) {
            v[t * N + 0] = nd(gen);
            v[t * N + 2] = nd(gen);
            // Needs column 0 of the previous row, which is already filled; row 0 has no past and
            // gets plain noise. The three draws share one generator, so reordering them changes
            // the data that the thresholds below are tested on.
            v[t * N + 1] = nd(gen) + (t > 0 ? 0.8 * v[(t - 1) * N + 0] : 0.0);
        }
    }
    // The identity permutation of the design rows: lag 2 leaves 298 of 300 rows, numbered 0 to
    // 297.
    std::vector<std::size_t> order(std::size_t tau) const {
        std::vector<std::size_t> o(T - tau);
        std::iota(o.begin(), o.end(), std::size_t{0});
        return o;
    }
};
}  // namespace

TEST(LaggedParcorr, DetectsLaggedDriverAndIgnoresNoise) {
    const Table tb;
    const std::vector<std::size_t> none;
    const std::vector<std::size_t> z{2};
    EXPECT_LT(lp::pvalue(tb.v, tb.T, tb.N, 0, 1, none, 1, tb.order(1)), 1e-10);
    EXPECT_LT(lp::pvalue(tb.v, tb.T, tb.N, 0, 1, z, 1, tb.order(1)), 1e-10);
    // x enters at lag tau only: the lag-1 driver is not seen at lag 2.
    EXPECT_GT(lp::pvalue(tb.v, tb.T, tb.N, 0, 1, z, 2, tb.order(2)), 1e-3);
    EXPECT_GT(lp::pvalue(tb.v, tb.T, tb.N, 2, 1, none, 1, tb.order(1)), 1e-3);
}

TEST(LaggedParcorr, RowOrderOnlyChangesRounding) {
    const Table tb;
    auto order = tb.order(2);
    std::mt19937_64 gen(3);
    std::shuffle(order.begin(), order.end(), gen);
    const std::vector<std::size_t> z{0};
    const double a = lp::pvalue(tb.v, tb.T, tb.N, 2, 1, z, 2, tb.order(2));
    const double b = lp::pvalue(tb.v, tb.T, tb.N, 2, 1, z, 2, order);
    EXPECT_TRUE(std::isfinite(a));
    // Summing the same rows in another sequence rounds differently, hence a small tolerance
    // instead of equality.
    EXPECT_NEAR(a, b, 1e-12);
}

TEST(LaggedParcorr, RejectsBadArguments) {
    const Table tb;
    const std::vector<std::size_t> none;
    const std::vector<std::size_t> bad{3};
    EXPECT_THROW(lp::pvalue(tb.v, tb.T, tb.N, 3, 1, none, 1, tb.order(1)), std::invalid_argument);
    EXPECT_THROW(lp::pvalue(tb.v, tb.T, tb.N, 0, 1, bad, 1, tb.order(1)), std::invalid_argument);
    EXPECT_THROW(lp::pvalue(tb.v, tb.T, tb.N, 0, 1, none, 0, tb.order(1)), std::invalid_argument);
    EXPECT_THROW(lp::pvalue(tb.v, tb.T, tb.N, 0, 1, none, tb.T, tb.order(1)), std::invalid_argument);
    // Lag 1 leaves 299 design rows, but this order lists 298.
    EXPECT_THROW(lp::pvalue(tb.v, tb.T, tb.N, 0, 1, none, 1, tb.order(2)), std::invalid_argument);
    auto order = tb.order(1);
    // The length is right here, but 300 lies past the last design row, 298.
    order[0] = tb.T;
    EXPECT_THROW(lp::pvalue(tb.v, tb.T, tb.N, 0, 1, none, 1, order), std::invalid_argument);
    order = tb.order(1);
    order[1] = order[0];  // a repeated row is no permutation
    EXPECT_THROW(lp::pvalue(tb.v, tb.T, tb.N, 0, 1, none, 1, order), std::invalid_argument);
}

TEST(LaggedParcorr, ConstantSeriesGivesNaN) {
    std::vector<double> v(40, 1.0);
    std::vector<std::size_t> o(19);
    std::iota(o.begin(), o.end(), std::size_t{0});
    const std::vector<std::size_t> none;
    // A constant column has zero variance, which makes the correlation 0 / 0.
    EXPECT_TRUE(std::isnan(lp::pvalue(v, 20, 2, 0, 1, none, 1, o)));
}

TEST(LaggedParcorr, RowsHoldingANaNAreLeftOut) {
    // A NaN in x at time 10 reaches one design row, that of t = 11 (tau 1, x at t - 1): the p-value is
    // that of the design without that row.
    Table tb;
    tb.v[10 * tb.N + 0] = std::nan("");
    const std::vector<std::size_t> z{2};
    const double got = lp::pvalue(tb.v, tb.T, tb.N, 0, 1, z, 1, tb.order(1));
    std::vector<double> design;
    for (std::size_t t = 1; t < tb.T; ++t) {
        if (t == 11) continue;
        // Design columns are x at t - 1, y at t, y at t - 1 and z at t - 1. Conditioning on
        // columns 2 and 3 shows that the target's own past is held fixed along with z.
        for (double value :
             {tb.v[(t - 1) * tb.N + 0], tb.v[t * tb.N + 1], tb.v[(t - 1) * tb.N + 1], tb.v[(t - 1) * tb.N + 2]})
            design.push_back(value);
    }
    const std::vector<std::size_t> cond{2, 3};
    EXPECT_TRUE(std::isfinite(got));
    // 300 times give 299 rows at lag 1, and one is skipped, which leaves T - 2 = 298.
    EXPECT_NEAR(got, lp::design_pvalue(design, tb.T - 2, 4, cond), 1e-12);
    // NaN everywhere in x leaves no row: no p-value.
    for (std::size_t t = 0; t < tb.T; ++t) tb.v[t * tb.N + 0] = std::nan("");
    EXPECT_TRUE(std::isnan(lp::pvalue(tb.v, tb.T, tb.N, 0, 1, z, 1, tb.order(1))));
}
