/*
 * Computes a chosen list of statistics for each column of each window in a batch. Names are first
 * turned into enum values by table lookup; compute then checks the batch and walks it window by
 * window and column by column. One Column object is reused throughout: load copies a strided
 * column in and drops the cached results, after which value can be asked for statistics in any
 * order. Sum, sorted copy, variance and central moments are cached because several statistics
 * build on them, while the scratch buffer is shared and overwritten freely.
 */
#include "varnex/window_stats.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "varnex/summation.hpp"

namespace varnex::window_stats {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Names are matched exactly, letter for letter, so changing a spelling such as "trend_slop" makes
// the old name unknown to callers that still pass it.
constexpr std::array<std::pair<std::string_view, Stat>, 26> kNames{{
    {"mean", Stat::Mean},
    {"max", Stat::Max},
    {"min", Stat::Min},
    {"median", Stat::Median},
    {"sum", Stat::Sum},
    {"std", Stat::Std},
    {"var", Stat::Var},
    {"skew", Stat::Skew},
    {"kurt", Stat::Kurt},
    {"count", Stat::Count},
    {"quantile_25", Stat::Quantile25},
    {"quantile_75", Stat::Quantile75},
    {"quantile_range", Stat::QuantileRange},
    {"rate_of_change", Stat::RateOfChange},
    {"sum_of_change", Stat::SumOfChange},
    {"absoluate_sum_of_change", Stat::AbsoluteSumOfChanges},
    {"trend_slop", Stat::TrendSlope},
    {"abs_energy", Stat::AbsEnergy},
    {"mean_abs_change", Stat::MeanAbsChange},
    {"mean_change", Stat::MeanChange},
    {"mean_second_derivate_central", Stat::MeanSecondDerivativeCentral},
    {"count_above_mean", Stat::CountAboveMean},
    {"count_below_mean", Stat::CountBelowMean},
    {"last_location_of_maximum", Stat::LastLocationOfMaximum},
    {"first_location_of_maximum", Stat::FirstLocationOfMaximum},
    {"corr_coefficient", Stat::CorrCoefficient},
}};

// Statistics of one column, each computed at most once.
class Column {
public:
    // Buffers get their full length once, so loading another column of the same length allocates
    // nothing.
    explicit Column(std::size_t l) : x_(l), sorted_(l), scratch_(l), cubes_(l), fourths_(l) {}

    void load(const double* first, std::size_t stride) {
        for (std::size_t i = 0; i < x_.size(); ++i) x_[i] = first[i * stride];
        // Without this reset the next column would be given the previous column's sum, order,
        // variance and moments.
        have_sum_ = have_sorted_ = have_var_ = have_moments_ = false;
    }

    // Needs at least one value, which compute guarantees: the extremes dereference an iterator,
    // and the rate of change reads x_[0] and x_[l - 1].
    double value(Stat s) {
        const std::size_t l = x_.size();
        const double dl = static_cast<double>(l);
        switch (s) {
            case Stat::Mean: return mean();
            case Stat::Max: return *std::max_element(x_.begin(), x_.end());
            case Stat::Min: return *std::min_element(x_.begin(), x_.end());
            case Stat::Median: return median();
            case Stat::Sum: return sum();
            case Stat::Std: return std::sqrt(var());
            case Stat::Var: return var();
            case Stat::Skew: return skew();
            case Stat::Kurt: return kurt();
            case Stat::Count: return dl;
            case Stat::Quantile25: return summation::sorted_quantile(sorted(), 0.25);
            case Stat::Quantile75: return summation::sorted_quantile(sorted(), 0.75);
            case Stat::QuantileRange:
                return summation::sorted_quantile(sorted(), 0.75) - summation::sorted_quantile(sorted(), 0.25);
            // Relative to the first value, so 2 rising to 3 gives 0.5. A first value of 0 gives an
            // infinity, or NaN when the last value is 0 too.
            case Stat::RateOfChange: return (x_[l - 1] - x_[0]) / x_[0];
            case Stat::SumOfChange: return diff_sum(false);
            case Stat::AbsoluteSumOfChanges: return diff_sum(true);
            case Stat::TrendSlope: return slope_and_corr().first;
            case Stat::AbsEnergy: {
                double acc = 0.0;
                for (double v : x_) acc += v * v;
                return acc;
            }
            case Stat::MeanAbsChange: return l < 2 ? kNaN : diff_sum(true) / static_cast<double>(l - 1);
            case Stat::MeanChange: return l < 2 ? kNaN : diff_sum(false) / static_cast<double>(l - 1);
            case Stat::MeanSecondDerivativeCentral: {
                if (l < 3) return kNaN;
                // Half the second difference at each inner point: 1, 4, 9 gives (9 - 8 + 1) / 2 =
                // 1. There are l - 2 such points, hence the check for three values.
                for (std::size_t i = 0; i + 2 < l; ++i) scratch_[i] = ((x_[i + 2] - 2.0 * x_[i + 1]) + x_[i]) / 2.0;
                return summation::pairwise_sum(scratch_.data(), l - 2) / static_cast<double>(l - 2);
            }
            case Stat::CountAboveMean: {
                const double m = mean();
                // The comparison is strict, so values equal to the mean are counted neither here
                // nor in the count below the mean.
                return static_cast<double>(std::count_if(x_.begin(), x_.end(), [m](double v) { return v > m; }));
            }
            case Stat::CountBelowMean: {
                const double m = mean();
                return static_cast<double>(std::count_if(x_.begin(), x_.end(), [m](double v) { return v < m; }));
            }
            case Stat::LastLocationOfMaximum: {
                // Searching backwards finds the last of several equal maxima. For 5, 9, 9, 1 it is
                // one step from the end, giving 1 - 1/4 = 0.75, the position just after that
                // maximum; the first-location case gives 1/4 = 0.25.
                const auto it = std::max_element(x_.rbegin(), x_.rend());
                return 1.0 - static_cast<double>(it - x_.rbegin()) / dl;
            }
            case Stat::FirstLocationOfMaximum: {
                const auto it = std::max_element(x_.begin(), x_.end());
                return static_cast<double>(it - x_.begin()) / dl;
            }
            case Stat::CorrCoefficient: return slope_and_corr().second;
        }
        // Reached only if s matches none of the cases.
        return kNaN;
    }

private:
    // numpy's median: the middle value, or the mean of the two middle values.
    double median() {
        const auto s = sorted();
        const std::size_t half = s.size() / 2;
        if (s.size() % 2 == 1) return s[half];
        return (s[half - 1] + s[half]) / 2.0;
    }

    double sum() {
        if (!have_sum_) {
            sum_ = summation::pairwise_sum(x_);
            have_sum_ = true;
        }
        return sum_;
    }
    double mean() { return sum() / static_cast<double>(x_.size()); }

    // Sorts a copy, because changes, trend and locations need x_ in its original order. The
    // returned view stays valid until the next column is sorted into the same buffer.
    std::span<const double> sorted() {
        if (!have_sorted_) {
            std::copy(x_.begin(), x_.end(), sorted_.begin());
            std::sort(sorted_.begin(), sorted_.end());
            have_sorted_ = true;
        }
        return sorted_;
    }

    double var() {
        if (!have_var_) {
            const double avg = mean();
            for (std::size_t i = 0; i < x_.size(); ++i) scratch_[i] = (avg - x_[i]) * (avg - x_[i]);
            // Divides by l - 1, the sample variance: 1, 2, 3, 4 gives 5 / 3. A single value gives
            // 0 / 0, which is NaN, and the standard deviation follows it.
            var_ = summation::pairwise_sum(scratch_) / static_cast<double>(x_.size() - 1);
            have_var_ = true;
        }
        return var_;
    }

    // Sums of the squared, cubed and fourth-power deviations from the mean, as pandas
    // forms them: adj = x - mean, adj2 = adj * adj, then pairwise sums of adj2,
    // adj2 * adj and adj2 * adj2.
    void moments() {
        // Skewness and kurtosis share one pass over the column when both are requested.
        if (have_moments_) return;
        const double avg = mean();
        const std::size_t l = x_.size();
        for (std::size_t i = 0; i < l; ++i) {
            const double adj = x_[i] - avg;
            const double adj2 = adj * adj;
            scratch_[i] = adj2;
            cubes_[i] = adj2 * adj;
            fourths_[i] = adj2 * adj2;
        }
        m2_ = summation::pairwise_sum(scratch_.data(), l);
        m3_ = summation::pairwise_sum(cubes_.data(), l);
        m4_ = summation::pairwise_sum(fourths_.data(), l);
        have_moments_ = true;
    }

    // Values below 1e-14 in magnitude count as rounding noise and become 0 (pandas).
    static double zero_out_noise(double v) { return std::abs(v) < 1e-14 ? 0.0 : v; }

    // Bias-corrected sample skewness; 0 when the second moment is (numerically) 0.
    double skew() {
        // The formula divides by n - 2, so two values are not enough.
        if (x_.size() < 3) return kNaN;
        moments();
        const double n = static_cast<double>(x_.size());
        const double m2 = zero_out_noise(m2_);
        const double m3 = zero_out_noise(m3_);
        if (m2 == 0.0) return 0.0;
        // For 0, 0, 3 the deviations are -1, -1, 2, so m2 = 6 and m3 = 6, and the result is 4.243
        // * 6 / 14.697 = 1.732.
        return ((n * std::pow(n - 1.0, 0.5)) / (n - 2.0)) * (m3 / std::pow(m2, 1.5));
    }

    // Bias-corrected sample excess kurtosis; 0 when its denominator is (numerically) 0.
    double kurt() {
        // The formula divides by n - 3, so at least four values are needed.
        if (x_.size() < 4) return kNaN;
        moments();
        const double n = static_cast<double>(x_.size());
        const double adj = (3.0 * ((n - 1.0) * (n - 1.0))) / ((n - 2.0) * (n - 3.0));
        const double numerator = zero_out_noise(((n * (n + 1.0)) * (n - 1.0)) * m4_);
        // The noise cut applies to the scaled product here, not to m2_ itself as in skew. With n =
        // 4 and m2_ = 1e-8 the product is 2e-16 and kurtosis is 0, although skew still sees a
        // nonzero second moment.
        const double denominator = zero_out_noise(((n - 2.0) * (n - 3.0)) * (m2_ * m2_));
        if (denominator == 0.0) return 0.0;
        // For 0, 0, 0, 4, m2_ = 12 and m4_ = 84, so this is 5040 / 288 - 13.5 = 4.
        return numerator / denominator - adj;
    }

    // Pairwise sum of the neighbour differences (or of their absolute values).
    double diff_sum(bool absolute) {
        // A single value has no neighbours, so its sums of change are 0, while the mean changes in
        // value() are NaN.
        if (x_.size() < 2) return 0.0;
        for (std::size_t i = 1; i < x_.size(); ++i) {
            const double d = x_[i] - x_[i - 1];
            scratch_[i - 1] = absolute ? std::abs(d) : d;
        }
        // For 3, 1, 4 the differences are -2 and 3, so the sum is 1, or 5 with absolute values.
        return summation::pairwise_sum(scratch_.data(), x_.size() - 1);
    }

    // Least-squares slope of x against 0 .. L-1 and the Pearson correlation of the two.
    std::pair<double, double> slope_and_corr() {
        const std::size_t l = x_.size();
        // Overwrites scratch_ with the time index 0 .. l - 1; the mean taken from it is (l - 1) /
        // 2.
        for (std::size_t i = 0; i < l; ++i) scratch_[i] = static_cast<double>(i);
        const double tm = summation::pairwise_sum(scratch_.data(), l) / static_cast<double>(l);
        const double xm = mean();
        double stt = 0.0, stx = 0.0, sxx = 0.0;
        for (std::size_t i = 0; i < l; ++i) {
            const double dt = static_cast<double>(i) - tm;
            const double dx = x_[i] - xm;
            stt += dt * dt;
            stx += dt * dx;
            sxx += dx * dx;
        }
        // For 1, 3, 5, stt = 2, stx = 4 and sxx = 8, giving slope 2 and correlation 1. One value
        // makes stt 0 and both results NaN; sxx = 0 makes the correlation NaN. The pair is not
        // cached, so asking for both statistics runs this twice.
        return {stx / stt, stx / std::sqrt(stt * sxx)};
    }

    // scratch_ holds whatever the last helper put there, so a helper must fill it and sum it
    // before another one runs.
    std::vector<double> x_, sorted_, scratch_, cubes_, fourths_;
    bool have_sum_ = false, have_sorted_ = false, have_var_ = false, have_moments_ = false;
    // Each of these is meaningful only while its flag is set; the three moments share
    // have_moments_.
    double sum_ = 0.0, var_ = 0.0, m2_ = 0.0, m3_ = 0.0, m4_ = 0.0;
};

}  // namespace

std::optional<Stat> stat_from_name(std::string_view name) {
    for (const auto& [key, stat] : kNames) {
        if (key == name) return stat;
    }
    return std::nullopt;
}

// Input is ordered window, row, column, and output is window, column, statistic. With F = 2 and 3
// statistics an output row has 6 values, and the last statistic of column 1 is at index 5.
void compute(std::span<const double> windows, std::size_t w, std::size_t l, std::size_t f,
             std::span<const Stat> stats, std::span<double> out) {
    if (l == 0) throw std::invalid_argument("window statistics need windows of at least one row");
    if (windows.size() != w * l * f) throw std::invalid_argument("window batch size does not match W x L x F");
    const std::size_t width = f * stats.size();
    if (out.size() != w * width) throw std::invalid_argument("output size does not match W x (F * statistics)");
    // Sorting and the extreme searches need an ordering that NaN would break, so the whole batch
    // is checked before any output is written.
    for (double v : windows) {
        if (!std::isfinite(v)) throw std::invalid_argument("window values must be finite");
    }
    Column column(l);
    for (std::size_t wi = 0; wi < w; ++wi) {
        const double* window = windows.data() + wi * l * f;
        double* row = out.data() + wi * width;
        for (std::size_t fi = 0; fi < f; ++fi) {
            // Column fi starts at offset fi in the window, and its next row is f values further
            // on.
            column.load(window + fi, f);
            for (std::size_t si = 0; si < stats.size(); ++si) row[fi * stats.size() + si] = column.value(stats[si]);
        }
    }
}

}  // namespace varnex::window_stats
