#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "varnex/haar.hpp"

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
        if (std::isnan(c.want[k])) {
            EXPECT_TRUE(std::isnan(out[k])) << k;
        } else {
            EXPECT_NEAR(out[k], c.want[k], 1e-6) << k;
        }
    }
}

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
    for (auto [n, count] : {std::pair{1u, 12u}, {2u, 24u}, {8u, 48u}, {20u, 60u}}) {
        EXPECT_EQ(hw::feature_count(n), count) << n;
    }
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
