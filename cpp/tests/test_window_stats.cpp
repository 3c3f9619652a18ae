#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "varnex/kernels/windows/ranked_window.hpp"
#include "varnex/kernels/windows/window_stats.hpp"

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
    const auto v = stats_of({1, 2, 3, 4, 5}, {"mean", "max", "min", "median", "sum", "std", "var", "skew", "kurt",
                                              "count", "quantile_25", "quantile_75", "quantile_range"});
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

namespace {

// Statistics of every window of `l` consecutive values of x, by the given road.
std::vector<double> sliding(const std::vector<double>& x, std::size_t l, const std::vector<ws::Stat>& stats,
                            ws::Road road) {
    const auto layout = varnex::WindowLayout::series(x, x.size(), 1, l);
    std::vector<double> out(layout.w * stats.size());
    ws::compute(layout, stats, out, road);
    return out;
}

struct SlidingCase {
    const char* name;
    std::size_t l;
    std::vector<double> x;
    double scale;  // size of the values: differences are measured against it
};

std::vector<double> walk(std::size_t n, double step, double level, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> d(0.0, step);
    std::vector<double> x(n);
    double v = level;
    for (auto& e : x) e = (v += d(gen));
    return x;
}

std::vector<SlidingCase> sliding_cases() {
    std::vector<SlidingCase> cases;
    cases.push_back({"random-walk-past-restarts", 64, walk(9000, 1.0, 0.0, 1), 100.0});
    cases.push_back({"high-level", 32, walk(3000, 1.0, 1e4, 2), 1e4});
    auto spikes = walk(2000, 1.0, 0.0, 3);
    spikes[500] = 1e12;
    spikes[1200] = -1e15;
    cases.push_back({"spikes-enter-and-leave", 16, spikes, 1e15});
    std::vector<double> steps;
    for (int i = 0; i < 600; ++i) steps.push_back(static_cast<double>((i / 40) % 3) * 0.1);
    cases.push_back({"constant-runs", 12, steps, 1.0});
    cases.push_back({"tiny-spread", 9, walk(800, 1e-9, 1e-7, 4), 1e-6});
    std::vector<double> ints;
    for (int i = 0; i < 500; ++i) ints.push_back(static_cast<double>((i * 7) % 5));
    cases.push_back({"integer-ties", 8, ints, 5.0});
    cases.push_back({"short-windows", 2, walk(50, 1.0, 3.0, 5), 10.0});
    cases.push_back({"one-row-windows", 1, ints, 5.0});
    cases.push_back({"long-integer-ties", 300, ints, 5.0});
    return cases;
}

class SlidingRoads : public ::testing::TestWithParam<SlidingCase> {};

TEST_P(SlidingRoads, IncrementalEqualsBatched) {
    const auto& c = GetParam();
    const std::vector<ws::Stat> stats{ws::Stat::Mean,          ws::Stat::Sum,  ws::Stat::Std,    ws::Stat::Var,
                                      ws::Stat::Skew,          ws::Stat::Kurt, ws::Stat::Median, ws::Stat::Quantile25,
                                      ws::Stat::QuantileRange, ws::Stat::Min,  ws::Stat::Max,    ws::Stat::TrendSlope};
    const auto got = sliding(c.x, c.l, stats, ws::Road::Automatic);
    const auto want = sliding(c.x, c.l, stats, ws::Road::Batched);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        const ws::Stat s = stats[i % stats.size()];
        // Location statistics against the size of the values, var against its square,
        // skew and kurt (dimensionless) against 1.
        double scale = c.scale * (s == ws::Stat::Sum ? static_cast<double>(c.l) : 1.0);
        if (s == ws::Stat::Var) scale = c.scale * c.scale;
        if (s == ws::Stat::Skew || s == ws::Stat::Kurt) scale = 1.0;
        if (std::isnan(want[i])) {
            EXPECT_TRUE(std::isnan(got[i])) << c.name << " value " << i;
            continue;
        }
        EXPECT_LE(std::abs(got[i] - want[i]), 1e-10 * std::max(std::abs(want[i]), scale)) << c.name << " value " << i;
    }
    // Min and max alone run on the monotone queues.
    const std::vector<ws::Stat> extremes{ws::Stat::Max, ws::Stat::Min};
    EXPECT_EQ(sliding(c.x, c.l, extremes, ws::Road::Automatic), sliding(c.x, c.l, extremes, ws::Road::Batched));
    // The locations of the maximum (queues of rows) and the rate of change (end rows), alone and
    // beside a statistic of the whole window, bit for bit (0 / 0 included).
    const std::vector<std::vector<ws::Stat>> located{{ws::Stat::LastLocationOfMaximum, ws::Stat::FirstLocationOfMaximum,
                                                      ws::Stat::RateOfChange},
                                                     {ws::Stat::FirstLocationOfMaximum, ws::Stat::SumOfChange,
                                                      ws::Stat::LastLocationOfMaximum}};
    for (const auto& stats_of_rows : located) {
        const auto rows_got = sliding(c.x, c.l, stats_of_rows, ws::Road::Automatic);
        const auto rows_want = sliding(c.x, c.l, stats_of_rows, ws::Road::Batched);
        ASSERT_EQ(rows_got.size(), rows_want.size());
        for (std::size_t i = 0; i < rows_got.size(); ++i)
            EXPECT_EQ(std::bit_cast<std::uint64_t>(rows_got[i]), std::bit_cast<std::uint64_t>(rows_want[i]))
                << c.name << " value " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Series, SlidingRoads, ::testing::ValuesIn(sliding_cases()), [](const auto& param_info) {
    std::string n = param_info.param.name;
    for (auto& ch : n) ch = ch == '-' ? '_' : ch;
    return n;
});

// A column of `rows` values of a kind: a random walk, values rounded to a few levels (ties,
// and zeros of both signs), zeros of random sign alone, or a rising ramp.
std::vector<double> order_column(const std::string& kind, std::size_t rows, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> normal;
    std::vector<double> x(rows);
    double walk = 0.0;
    for (std::size_t i = 0; i < rows; ++i) {
        const double z = normal(gen);
        if (kind == "walk") {
            walk += z;
            x[i] = walk;
        } else if (kind == "ties") {
            x[i] = std::round(z * 2.0) / 2.0 * (gen() % 2 == 0 ? 1.0 : -1.0);  // -0.0 among them
        } else if (kind == "zeros") {
            x[i] = gen() % 2 == 0 ? 0.0 : -0.0;
        } else {
            x[i] = static_cast<double>(i) * 0.25;
        }
    }
    return x;
}

struct OrderCase {
    std::string kind;
    std::size_t rows, l;
};

class RankedRoad : public ::testing::TestWithParam<OrderCase> {};

// The order statistics of the ranked window are those of the window kept sorted by
// shifting, bit for bit (the signs of the zeros included), for short and long windows,
// windows as long as the column, and columns of several blocks of ranked windows.
TEST_P(RankedRoad, SameBitsAsTheShiftedWindow) {
    const auto& c = GetParam();
    const std::size_t f = 2;
    const auto a = order_column(c.kind, c.rows, 1), b = order_column(c.kind, c.rows, 2);
    std::vector<double> table(c.rows * f);
    for (std::size_t i = 0; i < c.rows; ++i) {
        table[i * f] = a[i];
        table[i * f + 1] = b[i];
    }
    const auto layout = varnex::WindowLayout::series(table, c.rows, f, c.l);
    const std::vector<std::vector<ws::Stat>> sets{{ws::Stat::Median},
                                                  {ws::Stat::Quantile25, ws::Stat::Max, ws::Stat::Mean,
                                                   ws::Stat::Quantile75, ws::Stat::Min, ws::Stat::QuantileRange,
                                                   ws::Stat::Median, ws::Stat::Var}};
    for (const auto& stats : sets) {
        std::vector<double> shifted(layout.w * f * stats.size()), ranked(shifted.size()), automatic(shifted.size());
        ws::compute(layout, stats, shifted, ws::Road::Shifted);
        ws::compute(layout, stats, ranked, ws::Road::Ranked);
        ws::compute(layout, stats, automatic);
        for (std::size_t i = 0; i < shifted.size(); ++i) {
            ASSERT_EQ(std::bit_cast<std::uint64_t>(ranked[i]), std::bit_cast<std::uint64_t>(shifted[i]))
                << "value " << i << ": " << ranked[i] << " against " << shifted[i];
            ASSERT_EQ(std::bit_cast<std::uint64_t>(automatic[i]), std::bit_cast<std::uint64_t>(shifted[i])) << i;
        }
    }
}

std::vector<OrderCase> order_cases() {
    std::vector<OrderCase> cases;
    for (const std::string kind : {"walk", "ties", "zeros", "ramp"}) {
        for (std::size_t l : {1, 2, 3, 4, 5, 8, 63, 255, 256, 257, 1000, 1999, 2000}) cases.push_back({kind, 2000, l});
    }
    // Several blocks of ranked windows: 2^16 windows a block, at least four times L.
    cases.push_back({"walk", 140000, 3});
    cases.push_back({"ties", 140000, 300});
    cases.push_back({"ties", 200000, 20000});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Columns, RankedRoad, ::testing::ValuesIn(order_cases()), [](const auto& param_info) {
    return param_info.param.kind + "_" + std::to_string(param_info.param.rows) + "_" +
           std::to_string(param_info.param.l);
});

TEST(RankedWindow, ValuesOfTheAskedRanksAndRefusedUse) {
    const std::vector<double> x{3, -0.0, 5, 0.0, -2, 7};
    const std::vector<std::size_t> ranks{0, 1, 3};
    varnex::RankedWindow window(x.data(), 1, x.size(), 4, ranks);
    auto bits = [](std::span<const double> v) {
        std::vector<std::uint64_t> b;
        for (double d : v) b.push_back(std::bit_cast<std::uint64_t>(d));
        return b;
    };
    // {3, -0, 5, 0} sorted as std::sort leaves it (insertion sort at this size: -0 first), then
    // {-0, 5, 0, -2} and {5, 0, -2, 7}: the zero that leaves is the first one, -0.
    EXPECT_EQ(bits(window.values()), bits(std::vector<double>{-0.0, 0.0, 5.0}));
    window.slide();
    EXPECT_EQ(bits(window.values()), bits(std::vector<double>{-2.0, -0.0, 5.0}));
    window.slide();
    EXPECT_EQ(bits(window.values()), bits(std::vector<double>{-2.0, 0.0, 7.0}));
    EXPECT_THROW(window.slide(), std::invalid_argument);
    EXPECT_THROW(varnex::RankedWindow(x.data(), 1, 3, 4, ranks), std::invalid_argument);
    const std::vector<std::size_t> past{4};
    EXPECT_THROW(varnex::RankedWindow(x.data(), 1, x.size(), 4, past), std::invalid_argument);
}

TEST(WindowStats, SeriesLayoutChecks) {
    const std::vector<ws::Stat> mean{ws::Stat::Mean};
    std::vector<double> x{1, 2, std::nan(""), 4, 5};
    std::vector<double> out(4);
    EXPECT_THROW(ws::compute(varnex::WindowLayout::series(x, 5, 1, 2), mean, out), std::invalid_argument);
    // Only the rows inside a window are read: fewer windows than rows - L + 1.
    const varnex::WindowLayout two{x, 1, 2, 1, 1, 1, 1};
    std::vector<double> one(1);
    ws::compute(two, mean, one);
    EXPECT_EQ(one[0], 1.5);
    EXPECT_THROW((varnex::WindowLayout::series(x, 4, 1, 2)), std::invalid_argument);
    const std::vector<double> y{1, 2, 3, 4, 5};
    const varnex::WindowLayout past{y, 3, 4, 1, 1, 1, 1};
    EXPECT_THROW(ws::compute(past, mean, std::span<double>(out.data(), 3)), std::invalid_argument);
    EXPECT_EQ(varnex::WindowLayout::series(x, 5, 1, 6).w, 0u);
}

}  // namespace
