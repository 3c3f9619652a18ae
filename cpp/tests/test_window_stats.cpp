#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "varnex/window_stats.hpp"

namespace ws = varnex::window_stats;

namespace {

std::vector<double> stats_of(const std::vector<double>& x, const std::vector<std::string_view>& names) {
    std::vector<ws::Stat> stats;
    for (auto n : names) stats.push_back(*ws::stat_from_name(n));
    std::vector<double> out(stats.size());
    ws::compute(x, 1, x.size(), 1, stats, out);
    return out;
}

TEST(WindowStats, KnownValues) {
    const auto v = stats_of({1, 2, 3, 4, 5},
                            {"mean", "max", "min", "median", "sum", "std", "var", "skew", "kurt", "count",
                             "quantile_25", "quantile_75", "quantile_range"});
    const std::vector<double> want{3, 5, 1, 3, 15, std::sqrt(2.5), 2.5, 0.0, -1.2, 5, 2, 4, 2};
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(v[i], want[i], 1e-12) << i;
    // Sample skewness and excess kurtosis with the small-sample corrections.
    const auto s = stats_of({1, 2, 3, 5}, {"skew", "kurt", "median"});
    EXPECT_NEAR(s[0], 0.7528371991317256, 1e-12);
    EXPECT_NEAR(s[1], 0.34285714285714164, 1e-12);
    EXPECT_NEAR(s[2], 2.5, 0.0);
    // A constant window, and one whose spread is rounding noise, has skewness and kurtosis 0.
    const auto c = stats_of({2, 2, 2, 2}, {"skew", "kurt", "std"});
    EXPECT_EQ(c[0], 0.0);
    EXPECT_EQ(c[1], 0.0);
    EXPECT_EQ(c[2], 0.0);
    const auto tiny = stats_of({3e-9, 1e-9, 2e-9, 1e-9, 1e-9}, {"skew", "kurt"});
    EXPECT_EQ(tiny[0], 0.0);
    EXPECT_EQ(tiny[1], 0.0);
    // Too short for the statistic.
    const auto short_window = stats_of({1, 2, 4}, {"skew", "kurt"});
    EXPECT_FALSE(std::isnan(short_window[0]));
    EXPECT_TRUE(std::isnan(short_window[1]));
}

TEST(WindowStats, LayoutIsColumnByColumnInStatOrder) {
    // Two windows of three rows and two columns.
    const std::vector<double> windows{1, 10, 2, 20, 3, 30, /**/ 4, 40, 5, 50, 9, 90};
    const std::vector<ws::Stat> stats{ws::Stat::Max, ws::Stat::Mean};
    std::vector<double> out(2 * 4);
    ws::compute(windows, 2, 3, 2, stats, out);
    EXPECT_EQ(out, (std::vector<double>{3, 2, 30, 20, 9, 6, 90, 60}));
}

TEST(WindowStats, RefusesBadInput) {
    std::vector<double> out(1);
    const std::vector<ws::Stat> stats{ws::Stat::Mean};
    EXPECT_THROW(ws::compute(std::vector<double>{1, NAN, 3}, 1, 3, 1, stats, out), std::invalid_argument);
    EXPECT_THROW(ws::compute(std::vector<double>{1, 2}, 1, 3, 1, stats, out), std::invalid_argument);
    EXPECT_THROW(ws::compute(std::vector<double>{}, 1, 0, 1, stats, out), std::invalid_argument);
    EXPECT_FALSE(ws::stat_from_name("Mean").has_value());
}

}  // namespace
