#include "varnex/kernels/spectral/season.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "varnex/foundation/errors.hpp"

namespace varnex::season {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Window of non-NaN values split into a lower and an upper half; `low` holds the middle
// element of an odd count at its top.
class MedianWindow {
public:
    void insert(double v) {
        if (!low_.empty() && v > *std::prev(low_.end()))
            high_.insert(v);
        else
            low_.insert(v);
        balance();
    }

    void erase(double v) {
        auto it = low_.find(v);
        if (it != low_.end()) {
            low_.erase(it);
        } else {
            high_.erase(high_.find(v));
        }
        balance();
    }

    double median() const { return *std::prev(low_.end()); }

private:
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

// The values of ranks `rank` and `rank + 1` (0-based) of `values`, reordering `values`.
std::pair<double, double> ranks_by_full_selection(std::vector<double>& values, std::size_t rank) {
    const auto at = values.begin() + static_cast<std::ptrdiff_t>(rank);
    std::nth_element(values.begin(), at, values.end());
    const double first = *at;
    const double second = rank + 1 < values.size() ? *std::min_element(at + 1, values.end()) : first;
    return {first, second};
}

// Median of the values of ranks `low_rank` and `low_rank + 1` for an even count, else `low_rank`.
double middle_of(std::pair<double, double> ranks, std::size_t count) {
    return count % 2 == 1 ? ranks.first : (ranks.first + ranks.second) / 2.0;
}

}  // namespace

void running_median(std::span<const double> data, std::size_t half, std::span<double> out) {
    if (out.size() != data.size()) throw varnex::InvalidArgument("running_median: output size does not match");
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
        out[centre] = nans > 0 ? kNaN : window.median();
        const std::size_t next = centre + half + 1;
        if (next >= n) break;
        remove(data[centre - half]);
        add(data[next]);
    }
}

std::size_t max_theil_sen_pairs() noexcept { return std::size_t{1} << 27; }

double theil_sen_slope(std::span<const double> y) {
    const std::size_t m = y.size();
    if (m < 2) return kNaN;
    if (m - 1 > 2 * max_theil_sen_pairs() / m)
        throw varnex::InvalidArgument("theil_sen_slope: too many values for the pairwise slopes");
    const std::size_t count = m * (m - 1) / 2;
    const std::size_t low_rank = count % 2 == 1 ? count / 2 : count / 2 - 1;
    auto slope = [&y](std::size_t i, std::size_t d) { return (y[i + d] - y[i]) / static_cast<double>(d); };

    // Many pairs: a sorted sample of random pair slopes brackets the middle ranks; one pass over
    // all pairs counts the slopes below the bracket and gathers those inside, and only these are
    // selected from. The full set of slopes is kept only when the bracket misses.
    constexpr std::size_t kSample = 4096;
    if (count > 8 * kSample) {
        std::mt19937_64 gen(m);
        std::uniform_int_distribution<std::size_t> first(0, m - 1), second(0, m - 2);
        std::vector<double> sample(kSample);
        for (auto& v : sample) {
            std::size_t i = first(gen), j = second(gen);
            if (j >= i) ++j;
            v = i < j ? slope(i, j - i) : slope(j, i - j);
            if (std::isnan(v)) return kNaN;
        }
        std::sort(sample.begin(), sample.end());
        const std::size_t centre = low_rank / (count / kSample + 1);
        constexpr std::size_t kMargin = 128;
        const double lo = sample[centre > kMargin ? centre - kMargin : 0];
        const double hi = sample[std::min(centre + kMargin, kSample - 1)];
        // One row of slopes per distance d: the divisions and the counts run over whole rows, and
        // the slopes inside the bracket are packed without branches (a row may overrun the
        // capacity by at most its width, for which the buffer has room).
        std::vector<double> row(m);
        const std::size_t capacity = 4 * kMargin * (count / kSample + 1);
        std::vector<double> inside(capacity + m);
        std::size_t below = 0, nans = 0, kept = 0;
        for (std::size_t d = 1; d < m && kept < capacity; ++d) {
            const std::size_t width = m - d;
            const auto distance = static_cast<double>(d);
            for (std::size_t i = 0; i < width; ++i) row[i] = (y[i + d] - y[i]) / distance;
            for (std::size_t i = 0; i < width; ++i) {
                const double v = row[i];
                const auto is_below = static_cast<std::size_t>(v < lo);
                const auto is_above = static_cast<std::size_t>(v > hi);
                const auto is_nan = static_cast<std::size_t>(std::isnan(v));
                below += is_below;
                nans += is_nan;
                inside[kept] = v;
                kept += 1 - (is_below | is_above | is_nan);
            }
        }
        inside.resize(kept);
        if (nans > 0) return kNaN;
        if (kept < capacity && below <= low_rank && below + kept > count / 2)
            return middle_of(ranks_by_full_selection(inside, low_rank - below), count);
    }
    std::vector<double> slopes(count);
    std::size_t k = 0;
    for (std::size_t d = 1; d < m; ++d)
        for (std::size_t i = 0; i + d < m; ++i) slopes[k++] = slope(i, d);
    if (std::any_of(slopes.begin(), slopes.end(), [](double v) { return std::isnan(v); })) return kNaN;
    return middle_of(ranks_by_full_selection(slopes, low_rank), count);
}

void gcv_scores(std::span<const double> data, std::span<const std::size_t> periods, std::span<double> out) {
    if (out.size() != periods.size()) throw varnex::InvalidArgument("gcv_scores: output size does not match");
    std::size_t longest = 0;
    for (const std::size_t p : periods) {
        if (p == 0) throw varnex::InvalidArgument("gcv_scores: a period must be at least 1");
        if (p <= data.size()) longest = std::max(longest, p);
    }
    std::vector<double> count(longest), sum(longest), squares(longest);
    const auto n = static_cast<double>(data.size());
    for (std::size_t k = 0; k < periods.size(); ++k) {
        const std::size_t p = periods[k];
        if (p > data.size()) {  // an empty phase: no score, and no storage for the period
            out[k] = std::numeric_limits<double>::quiet_NaN();
            continue;
        }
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
            const double factor = c / (c - 1.0);
            total += factor * factor * sse;
        }
        double score = total / n;
        if (std::fabs(score) <= 1e-8) score = 0.0;
        out[k] = score;
    }
}

}  // namespace varnex::season
