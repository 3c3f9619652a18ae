/*
 * Numeric routines for seasonal series: a centred running median, a median of pairwise slopes, and
 * a cross-validation score for candidate periods. The running median slides a two-halved window
 * over the data and counts NaNs separately, so they never enter the ordered sets. The other two
 * routines are independent of it and keep their working buffers local. Results go to spans owned
 * by the caller, whose sizes are checked before anything is written.
 */
#include "varnex/season.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <set>
#include <stdexcept>
#include <vector>

namespace varnex::season {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Window of non-NaN values split into a lower and an upper half; `low` holds the middle
// element of an odd count at its top.
class MedianWindow {
public:
    void insert(double v) {
        // Keeps every element of low_ at or below every element of high_; an empty window starts
        // in low_.
        if (!low_.empty() && v > *std::prev(low_.end()))
            high_.insert(v);
        else
            low_.insert(v);
        balance();
    }

    // The value must be in the window. When equal values sit in both halves, either copy may go,
    // since the order between the halves still holds.
    void erase(double v) {
        auto it = low_.find(v);
        if (it != low_.end()) {
            low_.erase(it);
        } else {
            high_.erase(high_.find(v));
        }
        balance();
    }

    // Needs a non-empty window. It is the exact median for an odd count; for an even count it is
    // the lower middle value.
    double median() const { return *std::prev(low_.end()); }

private:
    // Restores low_.size() equal to high_.size() or one more. One insert or erase upsets this by
    // at most one move, so the loops do little work.
    void balance() {
        while (low_.size() > high_.size() + 1) {
            auto top = std::prev(low_.end());
            high_.insert(*top);
            low_.erase(top);
        }
        while (high_.size() > low_.size()) {
            auto bottom = high_.begin();
            low_.insert(*bottom);
            high_.erase(bottom);
        }
    }

    std::multiset<double> low_;
    std::multiset<double> high_;
};

}  // namespace

void running_median(std::span<const double> data, std::size_t half, std::span<double> out) {
    if (out.size() != data.size()) throw std::invalid_argument("running_median: output size does not match");
    // The first and last half values have no full window and keep this copy, as does the whole
    // series when it is shorter than one window.
    std::copy(data.begin(), data.end(), out.begin());
    const std::size_t n = data.size();
    if (half == 0 || n <= 2 * half) return;
    const std::size_t width = 2 * half + 1;
    MedianWindow window;
    std::size_t nans = 0;
    auto add = [&](double v) {
        if (std::isnan(v))
            ++nans;
        else
            window.insert(v);
    };
    auto remove = [&](double v) {
        if (std::isnan(v))
            --nans;
        else
            window.erase(v);
    };
    for (std::size_t i = 0; i < width; ++i) add(data[i]);
    for (std::size_t centre = half;; ++centre) {
        // One NaN makes the result NaN. With none, the window holds 2 * half + 1 values, an odd
        // count, so median() is exact.
        out[centre] = nans > 0 ? kNaN : window.median();
        const std::size_t next = centre + half + 1;
        if (next >= n) break;
        // Drops the oldest value before adding the next, so the window is back at full width when
        // the loop reads it again.
        remove(data[centre - half]);
        add(data[next]);
    }
}

std::size_t max_theil_sen_pairs() noexcept { return std::size_t{1} << 27; }

double theil_sen_slope(std::span<const double> y) {
    const std::size_t m = y.size();
    if (m < 2) return kNaN;
    // Tests m * (m - 1) / 2 against the limit by division, so the product cannot overflow first.
    // 16384 values pass with 134209536 pairs, and 16385 are refused.
    if (m - 1 > 2 * max_theil_sen_pairs() / m)
        throw std::invalid_argument("theil_sen_slope: too many values for the pairwise slopes");
    std::vector<double> slopes;
    slopes.reserve(m * (m - 1) / 2);
    for (std::size_t i = 0; i + 1 < m; ++i)
        for (std::size_t j = i + 1; j < m; ++j) {
            const double slope = (y[j] - y[i]) / static_cast<double>(j - i);
            // NaN has no place in the ordering nth_element relies on, so it ends the computation
            // here; inf - inf gets here as well.
            if (std::isnan(slope)) return kNaN;
            slopes.push_back(slope);
        }
    const std::size_t count = slopes.size();
    const std::size_t mid = count / 2;
    std::nth_element(slopes.begin(), slopes.begin() + static_cast<std::ptrdiff_t>(mid), slopes.end());
    const double upper = slopes[mid];
    if (count % 2 == 1) return upper;
    // After nth_element the first mid slopes are no larger than upper, so their maximum is the
    // other middle value. Four values give 6 slopes and mid = 3, which averages the 3rd and 4th
    // smallest.
    const double lower = *std::max_element(slopes.begin(), slopes.begin() + static_cast<std::ptrdiff_t>(mid));
    return (lower + upper) / 2.0;
}

void gcv_scores(std::span<const double> data, std::span<const std::size_t> periods, std::span<double> out) {
    if (out.size() != periods.size()) throw std::invalid_argument("gcv_scores: output size does not match");
    std::size_t longest = 0;
    for (const std::size_t p : periods) {
        if (p == 0) throw std::invalid_argument("gcv_scores: a period must be at least 1");
        longest = std::max(longest, p);
    }
    // Sized for the longest period and reused; each pass clears just the first p entries.
    std::vector<double> count(longest), sum(longest), squares(longest);
    const auto n = static_cast<double>(data.size());
    for (std::size_t k = 0; k < periods.size(); ++k) {
        const std::size_t p = periods[k];
        std::fill_n(count.begin(), p, 0.0);
        std::fill_n(sum.begin(), p, 0.0);
        std::fill_n(squares.begin(), p, 0.0);
        std::size_t phase = 0;
        for (const double v : data) {
            sum[phase] += v;
            squares[phase] += v * v;
            count[phase] += 1.0;
            if (++phase == p) phase = 0;
        }
        double total = 0.0;
        for (std::size_t j = 0; j < p; ++j) {
            const double c = count[j];
            const double sse = squares[j] - sum[j] * sum[j] / c;
            // Scaling a residual by c / (c - 1) gives the error of predicting a value from the
            // mean of the others in its phase. Data 1, 3 with period 1 has sse 10 - 16 / 2 = 2 and
            // factor 2, so total 8 and score 4. A phase holding fewer than two values gives no
            // finite score.
            const double factor = c / (c - 1.0);
            total += factor * factor * sse;
        }
        double score = total / n;
        // The subtraction in sse can leave small rounding residue of either sign, so a perfect fit
        // is reported as exactly 0.
        if (std::fabs(score) <= 1e-8) score = 0.0;
        out[k] = score;
    }
}

}  // namespace varnex::season
