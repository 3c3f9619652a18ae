/*
 * Checks a fast Lomb-Scargle periodogram from its parts up to the whole. Extirpolation spreads a
 * sample at a fractional position over neighbouring grid elements, and grid_size derives the
 * number of frequencies and the transform length from the sample count and three factors. The
 * periodogram is then compared with a direct sum over full grids, with a known sine, with itself
 * on several threads, and with hand-checkable short series. The remaining cases cover refused
 * input and values or time spans near the limits of double.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "varnex/foundation/errors.hpp"
#include "varnex/kernels/spectral/lomb_scargle.hpp"

namespace ls = varnex::lomb_scargle;

namespace {

// One expected spread: a unit value put at pos on a grid of n elements with order points. Elements
// outside the listed gains must receive nothing.
struct SpreadCase {
    std::size_t n;
    double pos;
    int order;
    std::size_t first;
    std::vector<double> gains;  // gains of elements first, first + 1, ...
};

class Extirpolation : public ::testing::TestWithParam<SpreadCase> {};

TEST_P(Extirpolation, SharesFollowTheLagrangeWeights) {
    const auto& c = GetParam();
    // The imaginary part starts at 0.5 and must come back untouched, which shows that the spread
    // adds a real amount and does not overwrite the element.
    std::vector<std::complex<double>> grid(c.n, {0.0, 0.5});
    ls::extirpolate(1.0, grid, c.pos, c.order);
    for (std::size_t i = 0; i < c.n; ++i) {
        const bool inside = i >= c.first && i < c.first + c.gains.size();
        const double want = inside ? c.gains[i - c.first] : 0.0;
        EXPECT_NEAR(grid[i].real(), want, 1e-15) << "element " << i;
        EXPECT_EQ(grid[i].imag(), 0.5);
    }
}

// The gains are Lagrange weights at pos. For 5.5 with order 4 the nodes are 4 to 7, and node 4
// gets 0.5 * -0.5 * -1.5 / -6 = -0.0625. Near an edge the nodes shift inward instead of wrapping:
// 0.5 uses 0 to 3, and 14.5 uses 12 to 15. A whole position puts everything on one element. Order
// 1 rounds to the nearest element, with 2.5 going to 3 and 15.7 held at 15.
INSTANTIATE_TEST_SUITE_P(Table, Extirpolation,
                         ::testing::Values(SpreadCase{16, 3.0, 7, 3, {1.0}}, SpreadCase{16, 0.0, 4, 0, {1.0}},
                                           SpreadCase{16, 5.5, 4, 4, {-0.0625, 0.5625, 0.5625, -0.0625}},
                                           SpreadCase{16, 0.5, 4, 0, {0.3125, 0.9375, -0.3125, 0.0625}},
                                           SpreadCase{16, 1.5, 4, 0, {-0.0625, 0.5625, 0.5625, -0.0625}},
                                           SpreadCase{16, 14.5, 4, 12, {0.0625, -0.3125, 0.9375, 0.3125}},
                                           SpreadCase{16, 2.4, 1, 2, {1.0}}, SpreadCase{16, 2.5, 1, 3, {1.0}},
                                           SpreadCase{16, 15.7, 1, 15, {1.0}}, SpreadCase{16, 3.25, 2, 3, {0.75, 0.25}},
                                           SpreadCase{16, 0.5, 2, 0, {0.5, 0.5}}),
                         [](const auto& param_info) { return "case" + std::to_string(param_info.index); });

TEST(Extirpolation, SharesAddUpAndBadArgumentsAreRefused) {
    ls::Share shares[ls::kMaxOrder];
    for (int m = 1; m <= ls::kMaxOrder; ++m) {
        // The return value is the number of shares written, so entries past it must not be read.
        const std::size_t c = ls::extirpolation_shares(2.5, 64, 31.37, m, shares);
        double total = 0.0;
        for (std::size_t i = 0; i < c; ++i) total += shares[i].amount;
        // Lagrange weights sum to 1 at any position, so the shares must add back to the value 2.5.
        EXPECT_NEAR(total, 2.5, 1e-9) << "order " << m;
    }
    EXPECT_THROW(ls::extirpolation_shares(1.0, 16, 3.0, 11, shares), std::invalid_argument);
    EXPECT_THROW(ls::extirpolation_shares(1.0, 16, 3.0, 0, shares), std::invalid_argument);
    EXPECT_THROW(ls::extirpolation_shares(1.0, 16, std::nan(""), 4, shares), varnex::InvalidArgument);
    // Positions run from 0 up to but not including n, so 16.0 is already outside a grid of 16.
    EXPECT_THROW(ls::extirpolation_shares(1.0, 16, 16.0, 4, shares), varnex::InvalidArgument);
    // Four nodes cannot be placed on three elements.
    EXPECT_THROW(ls::extirpolation_shares(1.0, 3, 1.5, 4, shares), std::invalid_argument);
}

TEST(GridSize, DoublingAndTruncation) {
    // nout = 0.5 * ofac * hifac * n = 0.5 * 4 * 0.25 * 16 = 8, and nfreqt = ofac * hifac * n *
    // macc = 64. ndim is twice the first power of two not below nfreqt, here 2 * 64.
    auto g = ls::grid_size(16, 4.0, 0.25, 4);
    EXPECT_EQ(g.nout, 8u);
    EXPECT_EQ(g.nfreqt, 64u);
    EXPECT_EQ(g.ndim, 128u);
    // 68 lies just above 64, so the power of two moves up to 128 and ndim doubles to 256.
    g = ls::grid_size(17, 4.0, 0.25, 4);
    EXPECT_EQ(g.nfreqt, 68u);
    EXPECT_EQ(g.ndim, 256u);
    g = ls::grid_size(10, 6.0, 100.0, 4);
    EXPECT_EQ(g.nout, 3000u);
    EXPECT_EQ(g.ndim, 65536u);
    // 0.5 * 4 * 0.25 * 3 = 1.5 is cut to 1, not rounded to 2.
    EXPECT_EQ(ls::grid_size(3, 4.0, 0.25, 4).nout, 1u);
    // The product is 0.25, which truncates to no frequency at all.
    EXPECT_THROW(ls::grid_size(1, 1.0, 0.5, 4), std::invalid_argument);
    EXPECT_THROW(ls::grid_size(10, std::numeric_limits<double>::infinity(), 1.0, 4), std::invalid_argument);
    // Both factors are finite, but their product overflows to infinity.
    EXPECT_THROW(ls::grid_size(10, 1e300, 1e300, 4), std::invalid_argument);
}

// The periodogram from the whole grid, transformed by a direct sum.
std::vector<double> direct_powers(const std::vector<double>& t, const std::vector<double>& y, double ofac, double hifac,
                                  int macc) {
    // The cost is nout * ndim terms, which limits this reference to short series: 33 samples with
    // order 10 already give 132 * 8192, about a million.
    const auto g = ls::grid_size(t.size(), ofac, hifac, macc);
    const double n = static_cast<double>(t.size());
    double ave = 0.0;
    for (double v : y) ave += v;
    ave /= n;
    double var = 0.0;
    for (double v : y) var += (v - ave) * (v - ave);
    var /= n - 1.0;
    double tmin = t[0], tmax = t[0];
    for (double v : t) tmin = std::min(tmin, v), tmax = std::max(tmax, v);
    const double nd = static_cast<double>(g.ndim);
    // Scales time so that the whole span covers ndim / ofac elements. Bin k of the transform then
    // stands for the frequency k / (span * ofac).
    const double fac = nd / ((tmax - tmin) * ofac);
    std::vector<std::complex<double>> wk1(g.ndim), wk2(g.ndim);
    for (std::size_t j = 0; j < t.size(); ++j) {
        const double ck = std::fmod((t[j] - tmin) * fac, nd);
        ls::extirpolate(y[j] - ave, wk1, ck, macc);
        // The second grid holds unit weights at twice the position, so its bin k gives the sums of
        // cos and sin at twice the frequency, which the Lomb time shift needs.
        ls::extirpolate(1.0, wk2, std::fmod(2.0 * ck, nd), macc);
    }
    std::vector<double> powers;
    for (std::size_t k = 1; k <= g.nout; ++k) {
        std::complex<double> a, b;
        for (std::size_t m = 0; m < g.ndim; ++m) {
            // Reducing k * m modulo ndim in integers keeps the angle below one turn, so no
            // precision is lost to large arguments of the sine and cosine.
            const auto e = std::polar(1.0, 2.0 * std::numbers::pi * static_cast<double>((k * m) % g.ndim) / nd);
            a += wk1[m] * e;
            b += wk2[m] * e;
        }
        // hc and hs are half the cosine and sine of the doubled shift angle. The half-angle
        // formulas turn them into cwt and swt, with the sign of hs carried over to swt.
        const double hypo2 = 2.0 * std::abs(b);
        const double hc = b.real() / hypo2, hs = b.imag() / hypo2;
        const double cwt = std::sqrt(0.5 + hc);
        const double swt = (hs > 0 ? 1.0 : (hs < 0 ? -1.0 : 0.0)) * std::sqrt(0.5 - hc);
        // den is the sum of squared cosines about the shifted origin. Squared sines and cosines
        // add to n, so the sine term divides by n - den.
        const double den = 0.5 * n + hc * b.real() + hs * b.imag();
        const double c = cwt * a.real() + swt * a.imag(), s = cwt * a.imag() - swt * a.real();
        powers.push_back((c * c / den + s * s / (n - den)) / (2.0 * var));
    }
    return powers;
}

TEST(FastPeriodogram, MatchesTheWholeGridTransform) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(0.0, 20.0);
    std::normal_distribution<double> noise(0.0, 0.3);
    for (std::size_t n : {5u, 12u, 33u}) {
        std::vector<double> t(n), y(n);
        for (std::size_t i = 0; i < n; ++i) {
            t[i] = u(rng);
            y[i] = std::sin(2.0 * std::numbers::pi * t[i] / 3.0) + noise(rng);
        }
        for (int macc : {1, 4, 10}) {
            const auto p = ls::fast_periodogram(t, y, 4.0, 2.0, macc);
            const auto want = direct_powers(t, y, 4.0, 2.0, macc);
            ASSERT_EQ(p.powers.size(), want.size());
            double peak = 0.0;
            for (double v : want) peak = std::max(peak, v);
            // The bound scales with the tallest peak because weak bins come from cancelling sums
            // and have no comparable relative accuracy.
            for (std::size_t k = 0; k < want.size(); ++k) EXPECT_NEAR(p.powers[k], want[k], 1e-10 * peak) << k;
        }
    }
}

TEST(FastPeriodogram, FindsTheSinePeakAndBoundsItsWork) {
    const std::size_t n = 1000;
    std::vector<double> t(n), y(n);
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> u(0.0, 100.0);
    for (std::size_t i = 0; i < n; ++i) {
        t[i] = u(rng);
        y[i] = std::sin(2.0 * std::numbers::pi * 0.25 * t[i]);
    }
    const auto p = ls::fast_periodogram(t, y, 6.0, 100.0, 4);
    EXPECT_EQ(p.nout, 300000u);
    // Bins are 1 / (span * ofac) apart, about 1 / 600 = 0.0017 here, so the peak may miss 0.25 by
    // roughly one bin.
    EXPECT_NEAR(p.frequencies[p.jmax], 0.25, 0.002);
    EXPECT_LT(p.prob, 1e-10);
    // The two grids would be 2 x 2^23 complex numbers (256 MiB); the work arrays are the
    // two outputs of nout bins and bounded transform buffers.
    EXPECT_LT(p.work_bytes, std::size_t{16} << 20);
}

TEST(FastPeriodogram, SameNumbersOnAnyNumberOfThreads) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(0.0, 30.0);
    std::normal_distribution<double> noise(0.0, 1.0);
    for (std::size_t n : {40u, 300u}) {
        std::vector<double> t(n), y(n);
        for (std::size_t i = 0; i < n; ++i) {
            t[i] = u(rng);
            y[i] = std::cos(2.0 * std::numbers::pi * t[i] / 5.0) + noise(rng);
        }
        const auto one = ls::fast_periodogram(t, y, 6.0, 100.0, 4, 1);
        for (unsigned threads : {2u, 3u, 4u}) {
            const auto many = ls::fast_periodogram(t, y, 6.0, 100.0, 4, threads);
            ASSERT_EQ(many.powers.size(), one.powers.size());
            for (std::size_t k = 0; k < one.powers.size(); ++k)
                ASSERT_EQ(many.powers[k], one.powers[k]) << n << " " << k;
            EXPECT_EQ(many.jmax, one.jmax);
            EXPECT_EQ(many.prob, one.prob);
        }
    }
}

TEST(FastPeriodogram, RefusesBadInput) {
    const std::vector<double> t{0.0, 1.0, 2.5}, y{1.0, 2.0, 0.5};
    EXPECT_THROW(ls::fast_periodogram(t, std::vector<double>{1.0, 2.0}, 4.0, 1.0, 4), std::invalid_argument);
    EXPECT_THROW(ls::fast_periodogram(std::vector<double>{}, std::vector<double>{}, 4.0, 1.0, 4),
                 std::invalid_argument);
    EXPECT_THROW(ls::fast_periodogram(t, y, 4.0, 1.0, 11), std::invalid_argument);
    EXPECT_THROW(ls::fast_periodogram(std::vector<double>{1.0, 1.0, 1.0}, y, 4.0, 1.0, 4), varnex::InvalidArgument);
    EXPECT_THROW(ls::fast_periodogram(std::vector<double>{0.0, NAN, 1.0}, y, 4.0, 1.0, 4), varnex::InvalidArgument);
    // NaN times are refused, but NaN values are accepted: the powers and prob become NaN, and the
    // peak index stays at 0.
    const auto nan_values = ls::fast_periodogram(t, std::vector<double>{NAN, NAN, NAN}, 4.0, 1.0, 4);
    EXPECT_EQ(nan_values.jmax, 0u);
    EXPECT_TRUE(std::isnan(nan_values.prob));
    // Values all equal but infinite are no constant series: their powers are NaN too.
    const double inf = std::numeric_limits<double>::infinity();
    for (double power : ls::fast_periodogram(t, std::vector<double>{inf, inf, inf}, 4.0, 1.0, 4).powers)
        EXPECT_TRUE(std::isnan(power));
}

// A short series with powers small enough to work out by hand. The name becomes part of the test
// name, so it must be unique and hold just letters, digits and underscores.
struct InPhaseCase {
    const char* name;
    std::vector<double> t, y;
    std::vector<double> powers;  // the direct Lomb sums, a term of 0 / 0 counting nothing
};

class PeriodogramInPhase : public ::testing::TestWithParam<InPhaseCase> {};

// Where all samples are in phase at twice a frequency, one term of the power is 0 / 0; it adds
// nothing, on any time scale. Values all equal have no power; values near the ends of the
// floating-point range have the powers of the same values scaled.
TEST_P(PeriodogramInPhase, FiniteValuesGiveTheFinitePowersOfTheDirectSums) {
    const auto& c = GetParam();
    const auto p = ls::fast_periodogram(c.t, c.y, 4.0, 1.0, 4);
    ASSERT_EQ(p.powers.size(), c.powers.size());
    for (std::size_t k = 0; k < c.powers.size(); ++k) EXPECT_NEAR(p.powers[k], c.powers[k], 1e-12) << k;
    EXPECT_TRUE(std::isfinite(p.prob));
}

// Powers for times 0, 1, 2 and values 1, 3, 2 at frequencies k / 8. At k = 4 the cosines are 1,
// -1, 1 and the deviations -1, 1, 0, so the power is (-2)^2 / 3 / 2 = 2/3. Frequencies f and 1 - f
// are equivalent at whole times, so bins 3 and 5 agree, as do 2 and 6.
const std::vector<double> kThreeSamples{0.2714466094067262, 0.75, 0.9785533905932737, 2.0 / 3.0,
                                        0.9785533905932737, 0.75};

// In two_samples, bin 2 has frequency 0.5: the deviations -1 and 1 meet cosines 1 and -1, giving 4
// / 2 / (2 * 2) = 0.5, while the sine term is 0 / 0 and is dropped. Squares of 1e300 overflow and
// squares of 1e-300 vanish, so those rows need scaled values. For equal_values, a rounded mean of
// 0.1 may differ from 0.1, and that residue must not be normalised into a spurious power.
INSTANTIATE_TEST_SUITE_P(
    Table, PeriodogramInPhase,
    ::testing::Values(InPhaseCase{"two_samples", {1.0, 2.0}, {1.0, 3.0}, {0.5, 0.5, 0.5, 0.0}},
                      InPhaseCase{"three_samples", {0.0, 1.0, 2.0}, {1.0, 3.0, 2.0}, kThreeSamples},
                      InPhaseCase{"three_samples_tiny_span", {0.0, 1e-300, 2e-300}, {1.0, 3.0, 2.0}, kThreeSamples},
                      InPhaseCase{"three_samples_huge_span", {0.0, 1e300, 2e300}, {1.0, 3.0, 2.0}, kThreeSamples},
                      InPhaseCase{"huge_values", {0.0, 1.0, 2.0}, {1e300, 3e300, 2e300}, kThreeSamples},
                      InPhaseCase{"tiny_values", {0.0, 1.0, 2.0}, {1e-300, 3e-300, 2e-300}, kThreeSamples},
                      InPhaseCase{"equal_values", {0.0, 1.0, 2.5}, {0.1, 0.1, 0.1}, {0, 0, 0, 0, 0, 0}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace

namespace {

struct RefusedSeries {
    const char* name;
    std::vector<double> t;
};

class PeriodogramRefuses : public ::testing::TestWithParam<RefusedSeries> {};

TEST_P(PeriodogramRefuses, SeriesWithoutAFrequencyGrid) {
    const auto& c = GetParam();
    const std::vector<double> y(c.t.size(), 1.0);
    std::vector<double> v = y;
    // Alternating 0 and 1 keeps the longer series from being constant, so the refusal has to come
    // from the times.
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>(i % 2);
    EXPECT_ANY_THROW(ls::fast_periodogram(c.t, v, 6.0, 4.0, 4)) << c.name;
}

// The overflowing span is 2e308, beyond the largest double of about 1.8e308. A span of 1e308 is
// finite until multiplied by ofac = 6. The subnormal span is not zero, but the reciprocal of 6 *
// 4e-320 overflows, so no finite frequency step exists.
INSTANTIATE_TEST_SUITE_P(Spans, PeriodogramRefuses,
                         ::testing::Values(RefusedSeries{"one_point", {3.0}},
                                           RefusedSeries{"two_equal_points", {1.0, 1.0}},
                                           RefusedSeries{"zero_span", {2.0, 2.0, 2.0, 2.0}},
                                           RefusedSeries{"overflowing_span", {-1e308, 0.0, 1e308}},
                                           RefusedSeries{"span_times_ofac_overflows", {0.0, 1e308, 5e307}},
                                           RefusedSeries{"subnormal_span", {0.0, 4e-320, 1e-320}}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
