/*
 * Tests the numeric parts of a Hawkes process fit and the alignment of events to a regular grid.
 * Timestamps and types become fixed-width history arrays, from which responsibilities are computed
 * and then summed per pair of types. Unused history slots hold NaN in the double arrays and a
 * sentinel in the integer ones, and the sums have to skip them. Expected values come from closed
 * forms or from comparing two input layouts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "varnex/kernels/causal/hawkes.hpp"
#include "varnex/kernels/causal/hawkes_align.hpp"

namespace hk = varnex::hawkes;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Integers have no NaN, so the largest value marks an empty history slot.
constexpr std::int64_t kIntNaN = std::numeric_limits<std::int64_t>::max();

// Compares the power kernel with std::pow for a whole exponent, 2, and a fractional one, 2.5. The
// formulas are eta * beta * (1 + beta * u)^-(eta + 1) for the decay and -(1 + beta * u)^-eta for
// its antiderivative.
TEST(HawkesKernel, IntegralExponentMatchesGeneralPower) {
    const hk::Kernel integral(hk::Kernel::Family::power, 2.0);
    const hk::Kernel general(hk::Kernel::Family::power, 2.5);
    for (double u : {0.0, 0.3, 7.0, 1e4}) {
        EXPECT_NEAR(integral.decay(0.7, u), 2.0 * 0.7 * std::pow(1.0 + 0.7 * u, -3.0), 1e-15);
        EXPECT_NEAR(general.integral(0.7, u), -std::pow(1.0 + 0.7 * u, -2.5), 1e-15);
    }
    // The antiderivative starts at -1 and rises to 0, so the kernel's total mass is 1.
    EXPECT_DOUBLE_EQ(integral.integral(0.7, 0.0), -1.0);
    EXPECT_DOUBLE_EQ(integral.dh_derivative(0.7, 0.0), 0.0);
    const hk::Kernel expo(hk::Kernel::Family::exponential, 2.0);
    // The derivative of ln(exp(-beta * u)) by beta is -u, whatever beta is.
    EXPECT_DOUBLE_EQ(expo.ln_derivative(3.0, 2.5), -2.5);
    EXPECT_TRUE(std::isnan(integral.decay(0.7, kNaN)));
}

// Each event owns two slots, filled from the left with the oldest kept event first. The event at
// time 1 has one predecessor, so slot 2 holds 1 and slot 3 stays empty. The event at time 6 keeps
// those at 1 and 3, giving 5 and 3.
TEST(HawkesHistory, LayoutOfShortAndFullHistories) {
    const std::vector<double> ts{0, 1, 3, 6};
    const std::vector<std::uint64_t> types{0, 1, 0, 1};
    std::vector<double> delta(8);
    std::vector<std::int64_t> types_of(8);
    hk::build_history(ts, types, 2, kIntNaN, delta, types_of);
    EXPECT_TRUE(std::isnan(delta[0]) && std::isnan(delta[1]) && std::isnan(delta[3]));
    EXPECT_EQ(delta[2], 1.0);
    EXPECT_EQ(delta[4], 3.0);
    EXPECT_EQ(delta[5], 2.0);
    EXPECT_EQ(delta[6], 5.0);
    EXPECT_EQ(delta[7], 3.0);
    EXPECT_EQ(types_of[0], kIntNaN);
    EXPECT_EQ(types_of[2], 0);
    EXPECT_EQ(types_of[3], kIntNaN);
    EXPECT_EQ(types_of[6], 1);
    EXPECT_EQ(types_of[7], 0);
}

TEST(HawkesQ, InitialAndUpdatedResponsibilities) {
    const hk::Kernel expo(hk::Kernel::Family::exponential, 2.0);
    const std::vector<double> ts{0, 1, 3};
    const std::vector<std::uint64_t> types{0, 0, 0};
    const std::vector<double> beta{1.0};
    std::vector<double> qself(3);
    std::vector<double> qhist(6);
    // The initial background weight is 1, so event 1 gives 1 / (1 + e^-1) = 0.731 and event 2
    // gives 1 / (1 + e^-3 + e^-2) = 0.844.
    hk::initialize_q(ts, types, 2, expo, beta, qself, qhist);
    EXPECT_NEAR(qself[1], 0.7310586, 1e-7);
    EXPECT_NEAR(qself[2], 0.8437947, 1e-7);
    EXPECT_NEAR(qhist[4], 0.0420101, 1e-7);
    const std::vector<double> delta{kNaN, kNaN, 1, kNaN, 3, 2};
    const std::vector<double> mu{0.5};
    const std::vector<double> a{1.0};
    // Now mu weighs the background and a the history: event 1 gives 0.5 / (0.5 + e^-1) = 0.576,
    // and the newer slot of event 2 gives e^-2 / (0.5 + e^-3 + e^-2) = 0.198. Empty slots keep
    // NaN.
    hk::update_q(types, mu, beta, delta, 2, a, 1, expo, qself, qhist);
    EXPECT_NEAR(qself[1], 0.5761169, 1e-7);
    EXPECT_NEAR(qhist[5], 0.1975345, 1e-7);
    EXPECT_TRUE(std::isnan(qhist[3]));
}

TEST(HawkesSums, BadIndicesThrowIndexError) {
    const hk::Kernel expo(hk::Kernel::Family::exponential, 2.0);
    // Index 7 lies beyond the three events and must be caught before it is used to read the
    // arrays.
    const std::vector<std::int64_t> items{0, 7};
    const std::vector<std::size_t> offsets{0, 2};
    const hk::TypeIndex index{items, offsets};
    const std::vector<double> qhist(3, 0.1);
    const std::vector<double> delta(3, 1.0);
    const std::vector<double> ddtt(3, 1.0);
    const std::vector<std::int64_t> types_of(3, 0);
    const std::vector<double> beta{1.0};
    std::vector<double> q(1);
    std::vector<double> h(1);
    EXPECT_THROW(hk::impact_sums(index, true, types_of, {}, qhist, delta, ddtt, 1, 3, beta, expo, 1, q, h),
                 varnex::OutOfRange);
}

// Both history layouts (types_of over every slot, event types over the first L(n) slots) give the
// same sums on arrays built by build_history, for both kernel families.
TEST(HawkesSums, HistoryLayoutsAgree) {
    const std::vector<double> ts{0.0, 0.5, 1.7, 2.0, 3.1, 4.4, 6.0};
    const std::vector<std::uint64_t> types{0, 1, 0, 1, 1, 0, 1};
    const std::size_t nh = 3;
    std::vector<double> delta(ts.size() * nh);
    std::vector<std::int64_t> types_of(ts.size() * nh);
    hk::build_history(ts, types, nh, kIntNaN, delta, types_of);
    // The first event has no predecessor, so its gap is NaN.
    std::vector<double> ddtt(ts.size(), kNaN);
    for (std::size_t n = 1; n < ts.size(); ++n) ddtt[n] = ts[n] - ts[n - 1];
    std::vector<double> qhist(delta.size());
    // Each filled slot gets a different weight, so reading a wrong slot would change the sums.
    for (std::size_t c = 0; c < qhist.size(); ++c) qhist[c] = std::isnan(delta[c]) ? kNaN : 0.1 + 0.01 * double(c);
    // Event numbers grouped by type: the offsets cut them into 0, 2, 5 for type 0 and 1, 3, 4, 6
    // for type 1. The groups must agree with types above.
    const std::vector<std::int64_t> items{0, 2, 5, 1, 3, 4, 6};
    const std::vector<std::size_t> offsets{0, 3, 7};
    const hk::TypeIndex index{items, offsets};
    const std::vector<double> beta{0.8, 1.3};
    const std::vector<double> a{0.5, 0.2, 0.1, 0.7};
    for (const auto family : {hk::Kernel::Family::exponential, hk::Kernel::Family::power}) {
        const hk::Kernel kernel(family, 2.0);
        std::vector<double> q1(4), h1(4), q2(4), h2(4);
        hk::impact_sums(index, true, types_of, {}, qhist, delta, ddtt, nh, ts.size(), beta, kernel, 2, q1, h1);
        hk::impact_sums(index, false, {}, types, qhist, delta, ddtt, nh, ts.size(), beta, kernel, 2, q2, h2);
        for (std::size_t c = 0; c < 4; ++c) {
            EXPECT_NEAR(q1[c], q2[c], 1e-14);
            EXPECT_NEAR(h1[c], h2[c], 1e-14);
            // Rules out both layouts agreeing merely because they summed nothing.
            EXPECT_GT(h1[c], 0.0);
        }
        const auto d1 =
            hk::beta_denominators(index, true, types_of, {}, a, 2, qhist, delta, ddtt, nh, ts.size(), beta, kernel);
        const auto d2 =
            hk::beta_denominators(index, false, {}, types, a, 2, qhist, delta, ddtt, nh, ts.size(), beta, kernel);
        ASSERT_EQ(d1.size(), 2U);
        EXPECT_NEAR(d1[0], d2[0], 1e-12);
        EXPECT_NEAR(d1[1], d2[1], 1e-12);
    }
}

// Holds one event series with its grid settings, and the expected frames: each entry of original
// is an event index, or -1 for a padded frame.
struct AlignCase {
    std::vector<double> ts;
    double resolution;
    bool nearest;
    std::int64_t max_run;
    std::vector<std::int64_t> original;
    std::int64_t padded;
    std::int64_t dropped;
    std::int64_t skipped;
};

class Align : public ::testing::TestWithParam<AlignCase> {};

TEST_P(Align, FramesAndCounters) {
    const auto& c = GetParam();
    const double span = c.ts.back() - c.ts.front();
    // Rounding up keeps the last event inside the grid: a span of 2.5 at resolution 1 gives 4
    // points, ending at 3.
    const auto points = static_cast<std::int64_t>(std::ceil(span / c.resolution)) + 1;
    const hk::GridSpec grid{c.ts.front(), c.resolution, c.resolution,
                            c.ts.front() + static_cast<double>(points - 1) * c.resolution, points};
    const auto out =
        hk::align_events(c.ts, grid, c.nearest ? hk::BucketRule::nearest : hk::BucketRule::causal, c.max_run);
    EXPECT_EQ(out.original, c.original);
    EXPECT_EQ(out.padded, c.padded);
    EXPECT_EQ(out.dropped, c.dropped);
    EXPECT_EQ(out.skipped, c.skipped);
}

// In the first case 0 and 0.4 share bucket 0, so the later one is dropped, and the empty bucket 1
// is padded. From 0 to 5 four buckets are empty: a max_run of 2 leaves one -1 frame and skips 3,
// while 1 skips all 4, and padded still counts 4 in both. Under the nearest rule 0.6 moves to
// bucket 1, and 2.5 goes to 2, apart from 3.4 in 3.
INSTANTIATE_TEST_SUITE_P(Table, Align,
                         ::testing::Values(AlignCase{{0, 0.4, 2.5}, 1.0, false, 0, {0, -1, 2}, 1, 1, 0},
                                           AlignCase{{0, 5}, 1.0, false, 2, {0, -1, 1}, 4, 0, 3},
                                           AlignCase{{0, 5}, 1.0, false, 1, {0, 1}, 4, 0, 4},
                                           AlignCase{{0, 0.6, 2.0}, 1.0, true, 0, {0, 1, 2}, 0, 0, 0},
                                           AlignCase{{0, 2.5, 3.4}, 1.0, true, 0, {0, -1, 1, 2}, 1, 0, 0}));

}  // namespace
