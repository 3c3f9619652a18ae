/*
 * Checks the Haar wavelet kernels against values worked out by hand. One part covers the twelve
 * statistics of a single band, another the split of a signal into bands and the last the energy
 * per band over windows. Bands run from the approximation through the coarsest detail to the
 * finest, and the outputs follow that order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "varnex/kernels/spectral/haar.hpp"

namespace hw = varnex::haar;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct BandCase {
    std::vector<double> band;
    std::vector<double> want;
};

class BandStatistics : public ::testing::TestWithParam<BandCase> {};

TEST_P(BandStatistics, TwelveNumbers) {
    const auto& c = GetParam();
    double out[hw::kBandStats];
    hw::band_statistics(c.band, out);
    for (std::size_t k = 0; k < hw::kBandStats; ++k) {
        // EXPECT_NEAR fails on NaN, so an expected NaN needs its own check.
        if (std::isnan(c.want[k])) {
            EXPECT_TRUE(std::isnan(out[k])) << k;
        } else {
            EXPECT_NEAR(out[k], c.want[k], 1e-6) << k;
        }
    }
}

// The order is entropy, zero crossings, mean crossings, the 5, 25, 75 and 95 percent quantiles,
// median, mean, deviation, variance and mean absolute value. For {1, NaN, 3} the entropy is ln 3
// because a NaN counts as a value of its own, while the mean 2 skips it. Zero counts as not
// positive, so {1, 0, 1} crosses twice and {-1, 0, -1} never.
INSTANTIATE_TEST_SUITE_P(
    Table, BandStatistics,
    ::testing::Values(
        BandCase{{1.0, -1.0, 0.0, 2.0}, {1.386294, 2, 2, -0.85, -0.25, 1.25, 1.85, 0.5, 0.5, 1.118034, 1.25, 1.0}},
        BandCase{{1.0, kNaN, 3.0}, {1.098612, 2, 1, 1.1, 1.5, 2.5, 2.9, 2.0, 2.0, 1.0, 1.0, 2.0}},
        BandCase{{2.0, 2.0, 2.0, 2.0}, {0, 0, 0, 2, 2, 2, 2, 2, 2, 0, 0, 2}},
        BandCase{{1.0, 0.0, 1.0}, {0.636514, 2, 2, 0.1, 0.5, 1, 1, 1, 0.666667, 0.471405, 0.222222, 0.666667}},
        BandCase{{-1.0, 0.0, -1.0}, {0.636514, 0, 2, -1, -1, -0.5, -0.1, -1, -0.666667, 0.471405, 0.222222, 0.666667}},
        BandCase{{kNaN, kNaN}, {std::log(2.0), 0, 0, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN}},
        BandCase{{}, {0, 0, 0, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN}},
        BandCase{{-3.0}, {0, 0, 0, -3, -3, -3, -3, -3, -3, 0, 0, 3}}),
    [](const auto& param_info) { return "case" + std::to_string(param_info.index); });

TEST(Haar, DecompositionLevelsAndBands) {
    // Twelve features per band, with floor(log2 n) detail bands plus the approximation: 20 samples
    // give 4 + 1 bands, hence 60.
    for (auto [n, count] : {std::pair{1u, 12u}, {2u, 24u}, {8u, 48u}, {20u, 60u}}) {
        EXPECT_EQ(hw::feature_count(n), count) << n;
    }
    // The odd length repeats the last sample, so the pairs are (1, 2) and (3, 3): sums 3 and 6,
    // differences -1 and 0, each scaled by 1 / sqrt(2).
    const auto bands = hw::decompose(std::vector<double>{1, 2, 3});
    ASSERT_EQ(bands.size(), 2u);
    const double c = 0.7071067811865476;
    EXPECT_NEAR(bands[0][0], 3 * c, 1e-15);
    EXPECT_NEAR(bands[0][1], 6 * c, 1e-15);
    EXPECT_NEAR(bands[1][0], -c, 1e-15);
    EXPECT_EQ(bands[1][1], 0.0);
    EXPECT_THROW(hw::decompose(std::vector<double>{}), std::invalid_argument);
}

}  // namespace

TEST(Haar, BandEnergies) {
    // [1, 2, 3, 4]: details (-1, -1) / sqrt(2) then -2, approximation 5; [1, 2, 3] is
    // extended to [1, 2, 3, 3] at the first level.
    const std::vector<double> even{1, 2, 3, 4}, odd{1, 2, 3};
    std::vector<double> out(3);
    varnex::haar::window_energies(varnex::WindowLayout::batch(even, 1, 4, 1), out);
    EXPECT_NEAR(out[0], 25.0, 1e-12);
    EXPECT_NEAR(out[1], 4.0, 1e-12);
    EXPECT_NEAR(out[2], 1.0, 1e-12);
    std::vector<double> two(2);
    varnex::haar::window_energies(varnex::WindowLayout::batch(odd, 1, 3, 1), two);
    // The approximation energy is 9 / 2 + 36 / 2 = 22.5.
    EXPECT_NEAR(two[0], 22.5, 1e-12);
    EXPECT_NEAR(two[1], 0.5, 1e-12);
    // The windows of a two-column series read in place equal the copied windows.
    const std::vector<double> table{1, -1, 2, 0, 3, 5, 4, 2, 6, 1};  // 5 rows x 2 columns
    const auto series = varnex::WindowLayout::series(table, 5, 2, 4);
    std::vector<double> copied;
    // Window w starts at row w and spans 4 rows of 2 columns, so 8 values.
    for (std::size_t w = 0; w < 2; ++w) copied.insert(copied.end(), table.begin() + 2 * w, table.begin() + 2 * w + 8);
    // Two windows, two columns and three bands need 12 slots, which is why 5 are refused below.
    std::vector<double> a(2 * 2 * 3), b(2 * 2 * 3);
    varnex::haar::window_energies(series, a);
    varnex::haar::window_energies(varnex::WindowLayout::batch(copied, 2, 4, 2), b);
    EXPECT_EQ(a, b);
    EXPECT_THROW(varnex::haar::window_energies(series, std::span<double>(a.data(), 5)), std::invalid_argument);
}
