#include "varnex/kernels/windows/window_stats.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "varnex/foundation/errors.hpp"
#include "varnex/foundation/scaling.hpp"
#include "varnex/kernels/statistics/summation.hpp"
#include "varnex/kernels/windows/ranked_window.hpp"

namespace varnex::window_stats {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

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
    explicit Column(std::size_t l) : x_(l), sorted_(l), scratch_(l), cubes_(l), fourths_(l) {}

    void load(const double* first, std::size_t stride) {
        for (std::size_t i = 0; i < x_.size(); ++i) x_[i] = first[i * stride];
        have_sum_ = have_sorted_ = have_var_ = have_moments_ = false;
    }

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
                for (std::size_t i = 0; i + 2 < l; ++i) scratch_[i] = ((x_[i + 2] - 2.0 * x_[i + 1]) + x_[i]) / 2.0;
                return summation::pairwise_sum(scratch_.data(), l - 2) / static_cast<double>(l - 2);
            }
            case Stat::CountAboveMean: {
                const double m = mean();
                return static_cast<double>(std::count_if(x_.begin(), x_.end(), [m](double v) { return v > m; }));
            }
            case Stat::CountBelowMean: {
                const double m = mean();
                return static_cast<double>(std::count_if(x_.begin(), x_.end(), [m](double v) { return v < m; }));
            }
            case Stat::LastLocationOfMaximum: {
                const auto it = std::max_element(x_.rbegin(), x_.rend());
                return 1.0 - static_cast<double>(it - x_.rbegin()) / dl;
            }
            case Stat::FirstLocationOfMaximum: {
                const auto it = std::max_element(x_.begin(), x_.end());
                return static_cast<double>(it - x_.begin()) / dl;
            }
            case Stat::CorrCoefficient: return slope_and_corr().second;
        }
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
            var_ = summation::pairwise_sum(scratch_) / static_cast<double>(x_.size() - 1);
            have_var_ = true;
        }
        return var_;
    }

    // Sums of the squared, cubed and fourth-power deviations from the mean, as pandas
    // forms them: adj = x - mean, adj2 = adj * adj, then pairwise sums of adj2,
    // adj2 * adj and adj2 * adj2.
    void moments() {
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
        if (x_.size() < 3) return kNaN;
        moments();
        const double n = static_cast<double>(x_.size());
        const double m2 = zero_out_noise(m2_);
        const double m3 = zero_out_noise(m3_);
        if (m2 == 0.0) return 0.0;
        return ((n * std::pow(n - 1.0, 0.5)) / (n - 2.0)) * (m3 / std::pow(m2, 1.5));
    }

    // Bias-corrected sample excess kurtosis; 0 when its denominator is (numerically) 0.
    double kurt() {
        if (x_.size() < 4) return kNaN;
        moments();
        const double n = static_cast<double>(x_.size());
        const double adj = (3.0 * ((n - 1.0) * (n - 1.0))) / ((n - 2.0) * (n - 3.0));
        const double numerator = zero_out_noise(((n * (n + 1.0)) * (n - 1.0)) * m4_);
        const double denominator = zero_out_noise(((n - 2.0) * (n - 3.0)) * (m2_ * m2_));
        if (denominator == 0.0) return 0.0;
        return numerator / denominator - adj;
    }

    // Pairwise sum of the neighbour differences (or of their absolute values).
    double diff_sum(bool absolute) {
        if (x_.size() < 2) return 0.0;
        for (std::size_t i = 1; i < x_.size(); ++i) {
            const double d = x_[i] - x_[i - 1];
            scratch_[i - 1] = absolute ? std::abs(d) : d;
        }
        return summation::pairwise_sum(scratch_.data(), x_.size() - 1);
    }

    // Least-squares slope of x against 0 .. L-1 and the Pearson correlation of the two. The
    // correlation takes the deviations in the unit of the largest one (a power of two: exact), where
    // their squares neither vanish (values near 1e-300 gave -inf or inf) nor overflow (near 1e300, 0).
    std::pair<double, double> slope_and_corr() {
        const std::size_t l = x_.size();
        for (std::size_t i = 0; i < l; ++i) scratch_[i] = static_cast<double>(i);
        const double tm = summation::pairwise_sum(scratch_.data(), l) / static_cast<double>(l);
        const double xm = mean();
        double top = 0.0;
        for (double v : x_) top = std::max(top, std::abs(v - xm));
        const int e = unit_exponent(top);
        double stt = 0.0, stx = 0.0, stu = 0.0, suu = 0.0;
        for (std::size_t i = 0; i < l; ++i) {
            const double dt = static_cast<double>(i) - tm;
            const double dx = x_[i] - xm, du = std::ldexp(dx, -e);
            stt += dt * dt;
            stx += dt * dx;
            stu += dt * du;
            suu += du * du;
        }
        return {stx / stt, stu / std::sqrt(stt * suu)};
    }

    std::vector<double> x_, sorted_, scratch_, cubes_, fourths_;
    bool have_sum_ = false, have_sorted_ = false, have_var_ = false, have_moments_ = false;
    double sum_ = 0.0, var_ = 0.0, m2_ = 0.0, m3_ = 0.0, m4_ = 0.0;
};

}  // namespace

std::optional<Stat> stat_from_name(std::string_view name) {
    for (const auto& [key, stat] : kNames) {
        if (key == name) return stat;
    }
    return std::nullopt;
}

namespace {

// A running sum with the rounding error of every addition carried along (two-sum), so
// that adding and later removing the same terms leaves the sum of the others. The carried
// errors are themselves added with rounding, each by at most half an epsilon of the carry:
// `drift`, the sum of the carry's magnitudes, bounds what they lost. It stays small beside the
// sum unless far larger terms passed through it (a spike that has left the window leaves in
// the carry the rounding of the values added while it was there).
struct CompensatedSum {
    double s = 0.0, c = 0.0, drift = 0.0;
    void add(double v) {
        const double t = s + v;
        const double bp = t - s;
        c += (s - (t - bp)) + (v - bp);
        drift += std::abs(c);
        s = t;
    }
    double value() const { return s + c; }
};

// Windows between exact restarts of the running sums.
constexpr std::size_t kRestart = 4096;
// Largest relative rounding bound a running moment may carry.
constexpr double kTolerance = 1e-12;
// Rounding bound per term of a running power sum, relative to the sum of the magnitudes.
constexpr double kUnit = 8.0 * std::numeric_limits<double>::epsilon();
// Below this a squared-deviation sum or a kurtosis term counts as 0 (as on the batched road).
constexpr double kNoise = 1e-14;
// Window length from which the automatic road takes the order statistics from a ranked
// window instead of the window kept sorted by shifting (measured on series of 10^5 and 10^6
// rows: below it the ranking of the rows and the moves of the cursors cost more than the
// shifts, from 64 rows for the median alone, from 128 to 256 with the quartiles).
constexpr std::size_t kRankedFrom = 256;

bool is_moment(Stat s) {
    return s == Stat::Mean || s == Stat::Sum || s == Stat::Std || s == Stat::Var || s == Stat::Skew || s == Stat::Kurt;
}
bool is_order(Stat s) {
    return s == Stat::Median || s == Stat::Quantile25 || s == Stat::Quantile75 || s == Stat::QuantileRange;
}
bool is_extreme(Stat s) { return s == Stat::Min || s == Stat::Max; }
bool is_location(Stat s) { return s == Stat::FirstLocationOfMaximum || s == Stat::LastLocationOfMaximum; }

// The rows of a sliding window that may hold its maximum, oldest first, their values
// decreasing: a row that enters drops the rows before it whose values are below its own
// (keeping the first of equal maxima) or not above it (keeping the last). At most L + 1
// rows are held, in a ring of a power of two places.
class MaximumRows {
public:
    MaximumRows(std::size_t l, bool first_of_equal) : rows_(std::bit_ceil(l + 1)), first_(first_of_equal) {}

    void push(const double* x, std::size_t step, std::size_t r) {
        const std::size_t mask = rows_.size() - 1;
        const double v = x[r * step];
        while (tail_ > head_) {
            const double back = x[rows_[(tail_ - 1) & mask] * step];
            if (first_ ? !(back < v) : !(back <= v)) break;
            --tail_;
        }
        rows_[tail_++ & mask] = r;
    }

    // The row of the maximum (the first or the last of equal ones) of the window that
    // starts at row `first` and ends at the last row pushed.
    std::size_t front(std::size_t first) {
        const std::size_t mask = rows_.size() - 1;
        while (rows_[head_ & mask] < first) ++head_;
        return rows_[head_ & mask];
    }

private:
    std::vector<std::size_t> rows_;
    bool first_;
    std::size_t head_ = 0, tail_ = 0;
};

// Whether `v` lies within `bound` of the noise threshold, where rounding could put it on
// either side.
bool near_noise(double v, double bound) { return std::abs(std::abs(v) - kNoise) <= 10.0 * bound; }

// The consecutive windows of one column, swept from the first to the last.
class SlidingColumn {
public:
    SlidingColumn(std::span<const Stat> stats, std::size_t l, Road road) : column_(l), l_(l), road_(road) {
        for (Stat s : stats) {
            moments_ |= is_moment(s);
            skew_ |= s == Stat::Skew;
            kurt_ |= s == Stat::Kurt;
            spread_ |= s == Stat::Var || s == Stat::Std || s == Stat::Skew || s == Stat::Kurt;
            sorted_needed_ |= is_order(s);
            extremes_ |= is_extreme(s);
            rate_ |= s == Stat::RateOfChange;
            if (s == Stat::FirstLocationOfMaximum && !first_maximum_) first_maximum_.emplace(l, true);
            if (s == Stat::LastLocationOfMaximum && !last_maximum_) last_maximum_.emplace(l, false);
            other_ |= !(is_moment(s) || is_order(s) || is_extreme(s) || is_location(s) || s == Stat::Count ||
                        s == Stat::RateOfChange);
        }
        if (sorted_needed_) extremes_ = false;  // the sorted window gives them
        queue_.resize(extremes_ ? 2 * (l + 1) : 0);
        if (!sorted_needed_) return;
        // The window ranks the order statistics read, each once.
        for (Stat s : stats) {
            if (is_order(s) || is_extreme(s)) value(s, false, [this](std::size_t k) { return ask(k); });
        }
        std::sort(asked_.begin(), asked_.end());
        asked_.erase(std::unique(asked_.begin(), asked_.end()), asked_.end());
        slot_.assign(l, 0);
        for (std::size_t a = 0; a < asked_.size(); ++a) slot_[asked_[a]] = static_cast<std::uint8_t>(a);
    }

    // Writes the statistics of windows 0 .. w - 1 of column x (values every `step`), row wi
    // of the output at out + wi * out_step.
    void sweep(const double* x, std::size_t step, std::size_t w, std::span<const Stat> stats, double* out,
               std::size_t out_step) {
        const std::size_t l = l_;
        const std::size_t rows = w + l - 1;
        const bool ranked = sorted_needed_ && rows <= std::numeric_limits<std::uint32_t>::max() &&
                            (road_ == Road::Ranked || (road_ == Road::Automatic && l >= kRankedFrom));
        if (ranked) ranked_ = std::make_unique<RankedWindow>(x, step, rows, l, asked_);
        for (std::size_t wi = 0; wi < w; ++wi) {
            const double* window = x + wi * step;
            bool loaded = false;
            if (ranked) {
                if (wi > 0) ranked_->slide();
            } else if (wi == 0) {
                if (sorted_needed_) {
                    sorted_.resize(l);
                    for (std::size_t i = 0; i < l; ++i) sorted_[i] = window[i * step];
                    std::sort(sorted_.begin(), sorted_.end());
                }
            } else if (sorted_needed_) {
                replace(x[(wi - 1) * step], window[(l - 1) * step]);
            }
            if (extremes_) push_extremes(x, step, wi);
            for (auto* queue : {&first_maximum_, &last_maximum_}) {
                if (!*queue) continue;
                for (std::size_t r = wi == 0 ? 0 : wi + l - 1; r < wi + l; ++r) (*queue)->push(x, step, r);
            }
            if (first_maximum_) first_location_ = first_maximum_->front(wi) - wi;
            if (last_maximum_) last_location_ = last_maximum_->front(wi) - wi;
            if (rate_) rate_of_change_ = (window[(l - 1) * step] - window[0]) / window[0];
            if (moments_) {
                const bool restart = wi == 0 || ++since_restart_ >= kRestart;
                if (!restart) {
                    const double gone = x[(wi - 1) * step], come = window[(l - 1) * step];
                    sum_.add(come);
                    sum_.add(-gone);
                    const double dc = come - shift_, dg = gone - shift_;
                    const double dc2 = dc * dc, dg2 = dg * dg;
                    a_[0].add(dc);
                    a_[0].add(-dg);
                    a_[1].add(dc2);
                    a_[1].add(-dg2);
                    a_[2].add(dc2 * dc);
                    a_[2].add(-(dg2 * dg));
                    a_[3].add(dc2 * dc2);
                    a_[3].add(-(dg2 * dg2));
                }
                if (restart || !running_moments()) {
                    column_.load(window, step);
                    loaded = true;
                    exact_moments(window, step);
                }
            }
            if (other_ && !loaded) {
                column_.load(window, step);
                loaded = true;
            }
            double* row = out + wi * out_step;
            if (ranked) {
                const double* values = ranked_->values().data();
                const auto at = [this, values](std::size_t k) { return values[slot_[k]]; };
                for (std::size_t si = 0; si < stats.size(); ++si) row[si] = value(stats[si], loaded, at);
            } else {
                const auto at = [this](std::size_t k) { return sorted_[k]; };
                for (std::size_t si = 0; si < stats.size(); ++si) row[si] = value(stats[si], loaded, at);
            }
        }
    }

private:
    // Removes `gone` from the sorted window and inserts `come`, moving the values between
    // their places by one.
    void replace(double gone, double come) {
        double* s = sorted_.data();
        const std::size_t i = static_cast<std::size_t>(std::lower_bound(s, s + l_, gone) - s);
        const std::size_t j = static_cast<std::size_t>(std::lower_bound(s, s + l_, come) - s);
        if (j > i) {
            std::move(s + i + 1, s + j, s + i);
            s[j - 1] = come;
        } else {
            std::move_backward(s + j, s + i, s + i + 1);
            s[j] = come;
        }
    }

    // Monotone queues of the rows of the window ending at row wi + L - 1: candidates for
    // the maximum (values decreasing) and the minimum (values increasing).
    void push_extremes(const double* x, std::size_t step, std::size_t wi) {
        const std::size_t cap = l_ + 1;
        std::size_t* maxq = queue_.data();
        std::size_t* minq = queue_.data() + cap;
        const std::size_t first = wi == 0 ? 0 : wi + l_ - 1;
        for (std::size_t r = first; r < wi + l_; ++r) {
            const double v = x[r * step];
            while (max_tail_ > max_head_ && x[maxq[(max_tail_ - 1) % cap] * step] <= v) --max_tail_;
            maxq[max_tail_++ % cap] = r;
            while (min_tail_ > min_head_ && x[minq[(min_tail_ - 1) % cap] * step] >= v) --min_tail_;
            minq[min_tail_++ % cap] = r;
        }
        while (maxq[max_head_ % cap] < wi) ++max_head_;
        while (minq[min_head_ % cap] < wi) ++min_head_;
        max_ = x[maxq[max_head_ % cap] * step];
        min_ = x[minq[min_head_ % cap] * step];
    }

    // Restarts the running sums from the window (the shift becomes its mean) and takes its
    // moments from the batched formulas (the column must hold the window).
    void exact_moments(const double* window, std::size_t step) {
        since_restart_ = 0;
        shift_ = column_.value(Stat::Mean);
        sum_ = {};
        for (auto& a : a_) a = {};
        for (std::size_t i = 0; i < l_; ++i) {
            const double v = window[i * step];
            const double d = v - shift_, d2 = d * d;
            sum_.add(v);
            a_[0].add(d);
            a_[1].add(d2);
            a_[2].add(d2 * d);
            a_[3].add(d2 * d2);
        }
        mean_ = shift_;
        total_ = column_.value(Stat::Sum);
        var_ = column_.value(Stat::Var);
        skew_value_ = skew_ ? column_.value(Stat::Skew) : 0.0;
        kurt_value_ = kurt_ ? column_.value(Stat::Kurt) : 0.0;
    }

    // The moments of the window from the running sums; false when their rounding bound is
    // too large for the statistics asked (the window is then computed exactly).
    bool running_moments() {
        const double n = static_cast<double>(l_);
        const double a1 = a_[0].value(), a2 = a_[1].value(), a3 = a_[2].value(), a4 = a_[3].value();
        total_ = sum_.value();
        mean_ = total_ / n;
        if (!std::isfinite(total_) || !std::isfinite(a4) || !std::isfinite(sum_.drift)) return false;
        if (!(kUnit * sum_.drift <= kTolerance * std::abs(total_))) return false;
        if (!spread_) return true;
        if (l_ < 2) return false;
        // What the carries of the power sums may have lost (see CompensatedSum).
        const double d1 = a_[0].drift, d2 = a_[1].drift, d3 = a_[2].drift, d4 = a_[3].drift;
        if (!std::isfinite(d4)) return false;
        const double mu = a1 / n, amu = std::abs(mu), mu2 = mu * mu;
        const double m2 = a2 - mu * a1;
        const double e2 = kUnit * (a2 + amu * std::abs(a1) + d2 + 2.0 * amu * d1);
        if (!(e2 <= kTolerance * m2)) return false;
        var_ = m2 / (n - 1.0);
        const double b3 = std::sqrt(a2 * a4);  // bounds the sum of |d|^3
        if (skew_ && l_ >= 3) {
            const double m3 = a3 - 3.0 * mu * a2 + 2.0 * n * mu2 * mu;
            const double e3 = kUnit * (b3 + 3.0 * amu * a2 + 2.0 * n * mu2 * amu + d3 + 3.0 * amu * d2 +
                                       (3.0 * a2 / n + 6.0 * mu2) * d1);
            if (near_noise(m2, e2) || near_noise(m3, e3)) return false;
            const double k3 = (n * std::sqrt(n - 1.0)) / (n - 2.0);
            const double m3z = std::abs(m3) < kNoise ? 0.0 : m3;
            if (std::abs(m2) < kNoise) {
                skew_value_ = 0.0;
            } else {
                skew_value_ = k3 * (m3z / std::pow(m2, 1.5));
                const double bound = k3 * (e3 + 1.5 * std::abs(m3) * e2 / m2) / std::pow(m2, 1.5);
                if (!(bound <= kTolerance * std::max(1.0, std::abs(skew_value_)))) return false;
            }
        }
        if (kurt_ && l_ >= 4) {
            const double m4 = a4 - 4.0 * mu * a3 + 6.0 * mu2 * a2 - 3.0 * n * mu2 * mu2;
            const double e4 =
                kUnit * (a4 + 4.0 * amu * b3 + 6.0 * mu2 * a2 + 3.0 * n * mu2 * mu2 + d4 + 4.0 * amu * d3 +
                         6.0 * mu2 * d2 + (4.0 * std::abs(a3) / n + 12.0 * amu * a2 / n + 12.0 * mu2 * amu) * d1);
            const double num = ((n * (n + 1.0)) * (n - 1.0));
            const double den = ((n - 2.0) * (n - 3.0));
            if (near_noise(num * m4, num * e4) || near_noise(den * m2 * m2, den * 2.0 * m2 * e2)) return false;
            const double adj = (3.0 * ((n - 1.0) * (n - 1.0))) / den;
            const double numerator = std::abs(num * m4) < kNoise ? 0.0 : num * m4;
            const double denominator = std::abs(den * (m2 * m2)) < kNoise ? 0.0 : den * (m2 * m2);
            if (denominator == 0.0) {
                kurt_value_ = 0.0;
            } else {
                kurt_value_ = numerator / denominator - adj;
                const double bound = (num / den) * (e4 + 2.0 * std::abs(m4) * e2 / m2) / (m2 * m2);
                if (!(bound <= kTolerance * std::max(1.0, std::abs(kurt_value_)))) return false;
            }
        }
        return true;
    }

    // Records window rank k as read by the order statistics.
    double ask(std::size_t k) {
        asked_.push_back(k);
        return 0.0;
    }

    // The statistic of the window; at(k) is the value at window rank k (from 0, the smallest).
    template <class At>
    double value(Stat s, bool loaded, const At& at) {
        const std::size_t half = l_ / 2;
        switch (s) {
            case Stat::Mean: return mean_;
            case Stat::Sum: return total_;
            case Stat::Var: return var_;
            case Stat::Std: return std::sqrt(var_);
            case Stat::Skew: return l_ < 3 ? kNaN : skew_value_;
            case Stat::Kurt: return l_ < 4 ? kNaN : kurt_value_;
            case Stat::Count: return static_cast<double>(l_);
            // As on the batched road: the first maximum counted from the start, the last from the end.
            case Stat::FirstLocationOfMaximum: return static_cast<double>(first_location_) / static_cast<double>(l_);
            case Stat::LastLocationOfMaximum:
                return 1.0 - static_cast<double>(l_ - 1 - last_location_) / static_cast<double>(l_);
            case Stat::RateOfChange: return rate_of_change_;
            case Stat::Min: return sorted_needed_ ? at(0) : min_;
            case Stat::Max: return sorted_needed_ ? at(l_ - 1) : max_;
            case Stat::Median: return l_ % 2 == 1 ? at(half) : (at(half - 1) + at(half)) / 2.0;
            case Stat::Quantile25: return summation::quantile_of_sorted(l_, 0.25, at);
            case Stat::Quantile75: return summation::quantile_of_sorted(l_, 0.75, at);
            case Stat::QuantileRange:
                return summation::quantile_of_sorted(l_, 0.75, at) - summation::quantile_of_sorted(l_, 0.25, at);
            default: return loaded ? column_.value(s) : kNaN;
        }
    }

    Column column_;
    std::size_t l_;
    Road road_;
    bool moments_ = false, skew_ = false, kurt_ = false, spread_ = false;
    bool sorted_needed_ = false, extremes_ = false, other_ = false;
    std::optional<MaximumRows> first_maximum_, last_maximum_;
    std::size_t first_location_ = 0, last_location_ = 0;  // in the window
    bool rate_ = false;
    double rate_of_change_ = 0.0;
    std::vector<double> sorted_;
    std::vector<std::size_t> asked_;  // window ranks the order statistics read (at most 8)
    std::vector<std::uint8_t> slot_;  // the place of each of them among asked_
    std::unique_ptr<RankedWindow> ranked_;
    std::vector<std::size_t> queue_;
    std::size_t max_head_ = 0, max_tail_ = 0, min_head_ = 0, min_tail_ = 0;
    double max_ = 0.0, min_ = 0.0;
    std::size_t since_restart_ = 0;
    double shift_ = 0.0;
    CompensatedSum sum_;
    CompensatedSum a_[4];
    double mean_ = 0.0, total_ = 0.0, var_ = 0.0, skew_value_ = 0.0, kurt_value_ = 0.0;
};

}  // namespace

void compute(const WindowLayout& layout, std::span<const Stat> stats, std::span<double> out, Road road) {
    layout.check();
    const std::size_t w = layout.w, l = layout.l, f = layout.f;
    const std::size_t width = f * stats.size();
    if (out.size() != w * width) throw varnex::InvalidArgument("output size does not match W x (F * statistics)");
    // Nothing to compute: no scratch of the window length is made.
    if (w == 0 || f == 0 || stats.empty()) return;
    if (road != Road::Batched && layout.sliding() && w > 1) {
        for (std::size_t fi = 0; fi < f; ++fi) {
            SlidingColumn column(stats, l, road);
            column.sweep(layout.column(0, fi), layout.row_step, w, stats, out.data() + fi * stats.size(), width);
        }
        return;
    }
    Column column(l);
    for (std::size_t wi = 0; wi < w; ++wi) {
        double* row = out.data() + wi * width;
        for (std::size_t fi = 0; fi < f; ++fi) {
            column.load(layout.column(wi, fi), layout.row_step);
            for (std::size_t si = 0; si < stats.size(); ++si) row[fi * stats.size() + si] = column.value(stats[si]);
        }
    }
}

void compute(std::span<const double> windows, std::size_t w, std::size_t l, std::size_t f, std::span<const Stat> stats,
             std::span<double> out) {
    if (l == 0) throw varnex::InvalidArgument("window statistics need windows of at least one row");
    compute(WindowLayout::batch(windows, w, l, f), stats, out, Road::Batched);
}

}  // namespace varnex::window_stats
