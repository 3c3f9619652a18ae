/*
 * Checks the averaging of overlapping forecasts, where row r of a flat row-major table holds the
 * forecasts for positions r, r + 1 and so on, and each position gets the mean of its non-NaN
 * forecasts. Small cases are worked by hand; random ones are compared with a slow reference that
 * lays the table out in full. The last test pins which shapes count as empty and which throw.
 */
#include "varnex/kernels/statistics/forecast_average.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

using varnex::forecast::average_overlapping;
using varnex::forecast::covered_positions;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Reference: the padded origins x (origins + horizon - 1) table, averaged column by column.
std::vector<double> padded_table_means(const std::vector<double>& f, std::size_t origins, std::size_t horizon) {
    // The last origin starts at origins - 1 and reaches horizon - 1 further. Both arguments must
    // be at least 1: zero origins would still give a non-zero width here, unlike
    // covered_positions.
    const std::size_t width = origins + horizon - 1;
    // NaN marks the padding too, so a cell outside an origin's horizon and a missing forecast are
    // skipped by the same test.
    std::vector<std::vector<double>> table(origins, std::vector<double>(width, kNaN));
    for (std::size_t r = 0; r < origins; ++r)
        for (std::size_t k = 0; k < horizon; ++k) table[r][r + k] = f[r * horizon + k];
    std::vector<double> means(width);
    for (std::size_t c = 0; c < width; ++c) {
        double sum = 0;
        std::size_t n = 0;
        for (std::size_t r = 0; r < origins; ++r)
            if (!std::isnan(table[r][c])) {
                sum += table[r][c];
                ++n;
            }
        // A column with no forecast left gives NaN, not 0 / 0 or a zero.
        means[c] = n ? sum / static_cast<double>(n) : kNaN;
    }
    return means;
}

// The rows are {1, 2}, {3, 4}, {5, 6}, so position 1 averages 2 and 3, and position 2 averages 4
// and 5.
TEST(AverageOverlapping, ThreeOriginsOfTwoSteps) {
    const std::vector<double> f{1, 2, 3, 4, 5, 6};
    std::vector<double> out(covered_positions(3, 2));
    average_overlapping(f, 3, 2, out);
    EXPECT_EQ(out, (std::vector<double>{1, 2.5, 4.5, 6}));
}

TEST(AverageOverlapping, NaNForecastsAreSkipped) {
    // Position 1 keeps only origin 1's forecast; position 0 has none left.
    const std::vector<double> f{kNaN, kNaN, 3, 4};
    std::vector<double> out(3);
    average_overlapping(f, 2, 2, out);
    EXPECT_TRUE(std::isnan(out[0]));
    EXPECT_EQ(out[1], 3);
    EXPECT_EQ(out[2], 4);
}

TEST(AverageOverlapping, MatchesPaddedTableOnRandomInput) {
    std::mt19937 gen(7);
    std::normal_distribution<double> normal(0.0, 10.0);
    std::bernoulli_distribution missing(0.1);
    for (const auto& [origins, horizon] :
         std::vector<std::pair<std::size_t, std::size_t>>{{1, 1}, {1, 5}, {7, 1}, {13, 4}, {40, 24}}) {
        std::vector<double> f(origins * horizon);
        for (auto& v : f) v = missing(gen) ? kNaN : normal(gen);
        std::vector<double> out(covered_positions(origins, horizon));
        average_overlapping(f, origins, horizon, out);
        const auto want = padded_table_means(f, origins, horizon);
        ASSERT_EQ(out.size(), want.size());
        for (std::size_t c = 0; c < out.size(); ++c) {
            // NaN equals nothing, itself included, so it needs its own check.
            if (std::isnan(want[c]))
                EXPECT_TRUE(std::isnan(out[c]));
            else
                EXPECT_DOUBLE_EQ(out[c], want[c]) << origins << "x" << horizon << " at " << c;
        }
    }
}

TEST(AverageOverlapping, EmptyAndInvalidShapes) {
    std::vector<double> none;
    EXPECT_EQ(covered_positions(0, 5), 0u);
    EXPECT_NO_THROW(average_overlapping(none, 0, 5, none));
    // With no origins even a zero horizon is accepted; with three it throws.
    EXPECT_NO_THROW(average_overlapping(none, 0, 0, none));
    std::vector<double> f(6), out(4);
    EXPECT_THROW(average_overlapping(f, 3, 0, none), std::invalid_argument);
    EXPECT_THROW(average_overlapping(f, 2, 2, out), std::invalid_argument);  // table too large
    // Three origins of two steps cover four positions, one more than this holds.
    std::vector<double> short_out(3);
    EXPECT_THROW(average_overlapping(f, 3, 2, short_out), std::invalid_argument);
    // Four times this wraps round in size_t, so a plain origins * horizon would be wrong.
    const std::size_t huge = std::numeric_limits<std::size_t>::max() / 2;
    EXPECT_THROW(average_overlapping(f, huge, 4, out), std::invalid_argument);  // no overflow
}

}  // namespace
