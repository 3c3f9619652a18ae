/*
 * Pins down three series kernels with small hand-worked inputs and with random data checked
 * against brute force. Each kernel call gets freshly built vectors, so the tests share nothing but
 * the helper that sorts a copy and takes its middle. The random cases use fixed generator seeds
 * and compare exactly, so a kernel must produce the same doubles as the plain definition. NaN, too
 * short input, a zero period and a wrongly sized output are covered as well.
 */
#include "varnex/kernels/spectral/season.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

using varnex::season::gcv_scores;
using varnex::season::running_median;
using varnex::season::theil_sen_slope;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Takes its vector by value, so sorting leaves the caller's data alone. The input must not be
// empty, or the even branch would index before the first element, and must hold no NaN, which has
// no place in the sort order.
double sorted_median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size();
    return m % 2 ? v[m / 2] : (v[m / 2 - 1] + v[m / 2]) / 2.0;
}

TEST(RunningMedian, KeepsTheEndsAndTakesInteriorMedians) {
    const std::vector<double> data{5, 1, 4, 2, 3};
    std::vector<double> out(5);
    running_median(data, 1, out);
    // Half width 1 gives windows of three: {5,1,4} has median 4, {1,4,2} has 2 and {4,2,3} has 3.
    // The first and last value have no full window and are copied.
    EXPECT_EQ(out, (std::vector<double>{5, 4, 2, 3, 3}));
    running_median(data, 2, out);
    EXPECT_EQ(out, (std::vector<double>{5, 1, 3, 2, 3}));
    running_median(data, 3, out);
    // Half width 3 needs seven values, more than the five given, so nothing is smoothed.
    EXPECT_EQ(out, data);
}

TEST(RunningMedian, MatchesSortedWindowsWithTiesAndNaN) {
    std::mt19937 gen(7);
    std::uniform_int_distribution<int> pick(0, 9);
    std::vector<double> data(300);
    for (auto& v : data) v = pick(gen);
    // With half width 6 this one NaN reaches the outputs 144 to 156.
    data[150] = kNaN;
    const std::size_t half = 6;
    std::vector<double> out(data.size());
    running_median(data, half, out);
    for (std::size_t i = half; i + half < data.size(); ++i) {
        std::vector<double> window(data.begin() + static_cast<long>(i - half),
                                   data.begin() + static_cast<long>(i + half + 1));
        const bool has_nan = std::any_of(window.begin(), window.end(), [](double v) { return std::isnan(v); });
        if (has_nan)
            EXPECT_TRUE(std::isnan(out[i])) << i;
        else
            EXPECT_EQ(out[i], sorted_median(window)) << i;
    }
}

TEST(RunningMedian, RejectsMismatchedOutput) {
    const std::vector<double> data{1, 2, 3};
    std::vector<double> out(2);
    EXPECT_THROW(running_median(data, 1, out), std::invalid_argument);
}

TEST(TheilSen, MedianOfPairSlopes) {
    // The pair slopes are -9, -4 and 1, the middle one being -4.
    EXPECT_DOUBLE_EQ(theil_sen_slope(std::vector<double>{10, 1, 2}), -4.0);
    EXPECT_DOUBLE_EQ(theil_sen_slope(std::vector<double>{4, 5, 60}), 28.0);
    // Six slopes 3, 0.5, 4/3, -2, 0.5, 3: the mean of the middle pair 0.5 and 4/3.
    EXPECT_DOUBLE_EQ(theil_sen_slope(std::vector<double>{0, 3, 1, 4}), (0.5 + 4.0 / 3.0) / 2.0);
    // Two slopes only: their mean.
    EXPECT_DOUBLE_EQ(theil_sen_slope(std::vector<double>{0, 2}), 2.0);
    // Sorted slopes -2, 1, 1, 1, 2.5, 4: both middle ones are 1.
    EXPECT_DOUBLE_EQ(theil_sen_slope(std::vector<double>{0, 1, 5, 3}), 1.0);
    // One value forms no pair, so there is no slope to take a median of.
    EXPECT_TRUE(std::isnan(theil_sen_slope(std::vector<double>{1})));
    EXPECT_TRUE(std::isnan(theil_sen_slope(std::vector<double>{1, kNaN, 3})));
}

TEST(TheilSen, ManyPairsMatchTheMedianOfAllSortedSlopes) {
    std::mt19937 gen(11);
    std::normal_distribution<double> noise;
    for (const std::size_t m : {300, 701, 1024}) {
        for (const bool ties : {false, true}) {
            std::vector<double> y(m);
            // Rounding to whole numbers makes many slopes equal, which tests selection among ties.
            for (auto& v : y) v = ties ? std::round(noise(gen) * 2.0) : noise(gen);
            std::vector<double> slopes;
            for (std::size_t i = 0; i < m; ++i)
                for (std::size_t j = i + 1; j < m; ++j) slopes.push_back((y[j] - y[i]) / static_cast<double>(j - i));
            EXPECT_EQ(theil_sen_slope(y), sorted_median(slopes)) << m << " " << ties;
        }
    }
    // Nearly all slopes are 0 here, so the single NaN must be noticed and not outvoted.
    std::vector<double> with_nan(500, 1.0);
    with_nan[250] = kNaN;
    EXPECT_TRUE(std::isnan(theil_sen_slope(with_nan)));
}

TEST(Gcv, WorkedExamples) {
    const std::vector<double> alt{1, 2, 1, 2, 1, 2};
    const std::vector<std::size_t> periods{1, 2, 3, 4};
    std::vector<double> out(4);
    gcv_scores(alt, periods, out);
    // One phase leaves a mean squared residual of 0.25, and 0.25 / (1 - 1/6)^2 = 0.36. Period 3
    // gives 0.25 / (1 - 3/6)^2 = 1.
    EXPECT_NEAR(out[0], 0.36, 1e-12);
    EXPECT_EQ(out[1], 0.0);
    EXPECT_NEAR(out[2], 1.0, 1e-12);
    EXPECT_TRUE(std::isnan(out[3]));
    // Period 7 is longer than the six values, so its last phase has no value at all.
    const std::vector<std::size_t> empty_phase{7};
    std::vector<double> one(1);
    gcv_scores(alt, empty_phase, one);
    EXPECT_TRUE(std::isnan(one[0]));
}

TEST(Gcv, RejectsZeroPeriod) {
    const std::vector<double> data{1, 2, 3};
    const std::vector<std::size_t> periods{0};
    std::vector<double> out(1);
    EXPECT_THROW(gcv_scores(data, periods, out), std::invalid_argument);
}

}  // namespace
