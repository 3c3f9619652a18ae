// Statistics of every column of every window of a batch, computed in one pass.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "varnex/kernels/windows/window_layout.hpp"

namespace varnex::window_stats {

// The statistics of one window column x[0..L-1] (oldest first). Unless said otherwise
// they are the numbers that numpy/pandas give for the same column.
enum class Stat {
    Mean,  // sum / L
    Max,
    Min,
    Median,
    Sum,         // pairwise sum
    Std,         // sqrt(Var)
    Var,         // sum((mean - x)^2) / (L - 1)
    Skew,        // adjusted Fisher-Pearson G1 as pandas computes it (NaN if L < 3, 0 if
                 // the squared deviations sum below 1e-14)
    Kurt,        // excess kurtosis G2 as pandas computes it (NaN if L < 4, 0 if its
                 // denominator is below 1e-14)
    Count,       // L
    Quantile25,  // linear-interpolation quantiles
    Quantile75,
    QuantileRange,                // Quantile75 - Quantile25
    RateOfChange,                 // (x[L-1] - x[0]) / x[0]
    SumOfChange,                  // sum(diff(x))
    AbsoluteSumOfChanges,         // sum(|diff(x)|)
    TrendSlope,                   // least-squares slope of x against 0 .. L-1
    AbsEnergy,                    // sum(x^2)
    MeanAbsChange,                // mean(|diff(x)|)
    MeanChange,                   // mean(diff(x))
    MeanSecondDerivativeCentral,  // mean((x[i+2] - 2 x[i+1] + x[i]) / 2)
    CountAboveMean,               // number of x > mean
    CountBelowMean,               // number of x < mean
    LastLocationOfMaximum,        // 1 - (index of the last maximum, counted from the end) / L
    FirstLocationOfMaximum,       // (index of the first maximum) / L
    CorrCoefficient,              // Pearson correlation of x with 0 .. L-1
};

// The statistic of a name: the pandas aggregation names ("mean", "max", "min",
// "median", "sum", "std", "var", "skew", "kurt", "count") and the window feature names
// "quantile_25", "quantile_75", "quantile_range", "rate_of_change", "sum_of_change",
// "absoluate_sum_of_change", "trend_slop", "abs_energy", "mean_abs_change",
// "mean_change", "mean_second_derivate_central", "count_above_mean",
// "count_below_mean", "last_location_of_maximum", "first_location_of_maximum",
// "corr_coefficient". Nothing for any other name.
std::optional<Stat> stat_from_name(std::string_view name);

// `windows` holds W windows of L rows by F columns, row-major (window, row, column).
// `out` receives W rows of F * |stats| values: column 0's statistics in the order of
// `stats`, then column 1's, and so on. Throws varnex::InvalidArgument on size mismatch,
// L == 0, or a value that is not finite.
void compute(std::span<const double> windows, std::size_t w, std::size_t l, std::size_t f, std::span<const Stat> stats,
             std::span<double> out);

// How the statistics of a layout are computed.
enum class Road {
    // Incremental when the windows slide by one row, else batched. The order statistics
    // come from the window kept sorted by shifting below 256 rows, from a ranked window
    // (varnex::RankedWindow) from 256 rows on.
    Automatic,
    // Every window on its own: its column is copied, sorted if an order statistic is
    // wanted, and summed twice (mean, then deviations).
    Batched,
    // As Automatic, the order statistics from the window kept sorted by shifting at any length.
    Shifted,
    // As Automatic, the order statistics from a ranked window at any length.
    Ranked,
};

// The statistics of every column of every window of `layout`, written as by the batched
// `compute`. On the incremental road each column is swept once: a window's statistics
// are updated from the previous window's by the row that leaves and the row that enters.
// Sum and mean come from a compensated running sum; the central moments (var, std, skew,
// kurt) from compensated running power sums of the values less a shift (the mean of the
// last window computed exactly). A window is computed exactly by the two-pass formulas
// instead, and the sums restarted from it, every few thousand windows and whenever the
// rounding bound of a moment it needs (sum and mean included; the bound counts what the
// carries of the running sums lost while larger values passed through them) exceeds 1e-12 of
// its value (or of 1 for skew and kurt) or could move it across the noise thresholds of skew
// and kurt. Median, quantiles, min and max come from the window kept sorted by one deletion
// and one insertion, O(L) a step, or from a ranked window, O(log L) a step and
// O(max(L, 65536)) memory, with the same values bit for bit (min and max alone from monotone
// queues). The locations of the first and the last maximum come from monotone queues of the
// rows, the rate of change from the window's end rows, as the batched road gives them. Every
// other statistic is computed on the window in place. The values agree with the batched road
// to about 1e-12 relative (the order statistics and the locations exactly, but for the sign
// of a zero among equal zeros).
// Throws varnex::InvalidArgument on a bad layout, a value that is not finite, or an output
// size other than W x F * |stats|.
void compute(const WindowLayout& layout, std::span<const Stat> stats, std::span<double> out,
             Road road = Road::Automatic);

}  // namespace varnex::window_stats
