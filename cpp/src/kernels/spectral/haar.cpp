/*
 * Splits the columns of windowed data into Haar bands and reduces each band to numbers. One path,
 * window_features, copies a column, has decompose build the bands by repeated halving and passes
 * them to band_statistics; the other, window_energies, transforms a single buffer in place and
 * keeps just the sum of squares per band. Both put the final approximation first, then the details
 * from coarsest to finest, and lay results out by window, then column, then band. An odd length is
 * handled by pairing the last value with itself. Callers size the output beforehand, and a size
 * mismatch throws.
 */
#include "varnex/kernels/spectral/haar.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "varnex/foundation/errors.hpp"
#include "varnex/kernels/statistics/summation.hpp"

namespace varnex::haar {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kCoef = 0.7071067811865476;  // 1 / sqrt(2), as the Haar filter taps

// One level: approximation and detail of x, with x[n] = x[n - 1] for odd n.
void step(std::span<const double> x, std::vector<double>& approx, std::vector<double>& detail) {
    const std::size_t n = x.size();
    // Rounds up so that an odd last value gets a pair of its own: 5 values give 3 coefficients in
    // each band.
    const std::size_t half = (n + 1) / 2;
    approx.resize(half);
    detail.resize(half);
    for (std::size_t k = 0; k < half; ++k) {
        const double a = x[2 * k];
        const double b = 2 * k + 1 < n ? x[2 * k + 1] : x[n - 1];
        approx[k] = kCoef * b + kCoef * a;
        detail[k] = -kCoef * b + kCoef * a;
    }
}

// numpy's nanmean: NaN replaced by 0 for the (pairwise) sum, divided by the count.
double nan_mean(std::span<const double> v, std::vector<double>& scratch, std::size_t& count) {
    scratch.resize(v.size());
    count = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
        const bool nan = std::isnan(v[i]);
        scratch[i] = nan ? 0.0 : v[i];
        count += nan ? 0 : 1;
    }
    // With nothing but NaN this is 0 / 0, hence NaN, and band_statistics tests for both that and
    // the zero count.
    return summation::pairwise_sum(scratch) / static_cast<double>(count);
}

// A value equal to the threshold, or NaN, counts as not above it. For 1, 0, -1, 2 and threshold 0
// the result is 2: one change after the 1, one before the 2.
std::size_t crossings(std::span<const double> v, double threshold) {
    std::size_t c = 0;
    for (std::size_t i = 1; i < v.size(); ++i) {
        if ((v[i - 1] > threshold) != (v[i] > threshold)) ++c;
    }
    return c;
}

}  // namespace

// Floor of the base-2 logarithm, and 0 for lengths 0 and 1. The bands round up instead, so 5
// values get 2 levels with lengths 5, 3, 2, and the last approximation still holds 2 values.
std::size_t max_level(std::size_t n) {
    std::size_t level = 0;
    while (n > 1) {
        n >>= 1;
        ++level;
    }
    return level;
}

std::size_t feature_count(std::size_t n) { return kBandStats * (max_level(n) + 1); }

std::vector<std::vector<double>> decompose(std::span<const double> x) {
    if (x.empty()) throw varnex::InvalidArgument("the wavelet decomposition needs at least one value");
    const std::size_t level = max_level(x.size());
    std::vector<std::vector<double>> bands(level + 1);
    std::vector<double> current(x.begin(), x.end()), approx, detail;
    for (std::size_t i = 0; i < level; ++i) {
        step(current, approx, detail);
        // The first pass yields the finest detail and fills the last slot; slot 0 stays free for
        // the approximation left at the end.
        bands[level - i] = detail;
        // Swapping hands the old buffer back as the next output, so step never reads and writes
        // the same vector.
        current.swap(approx);
    }
    bands[0] = std::move(current);
    return bands;
}

// Fills kBandStats entries from out. NaN values take part in the entropy but are left out of the
// quantiles, mean and variance.
void band_statistics(std::span<const double> band, double* out) {
    const std::size_t n = band.size();

    // Entropy of the relative frequencies of the distinct values, in order of
    // decreasing count (ties by first appearance), each NaN a value of its own.
    std::vector<std::size_t> idx(n);
    std::iota(idx.begin(), idx.end(), std::size_t{0});
    std::vector<std::size_t> finite;
    finite.reserve(n);
    struct Group {
        std::size_t count, first;
    };
    std::vector<Group> groups;
    for (std::size_t i : idx) {
        if (std::isnan(band[i])) {
            // NaN must stay out of the sort below, since it would break the ordering the
            // comparison has to provide. Infinities do go into finite.
            groups.push_back({1, i});
        } else {
            finite.push_back(i);
        }
    }
    std::stable_sort(finite.begin(), finite.end(), [&](std::size_t a, std::size_t b) { return band[a] < band[b]; });
    for (std::size_t i = 0; i < finite.size();) {
        std::size_t j = i, first = finite[i];
        while (j < finite.size() && band[finite[j]] == band[finite[i]]) first = std::min(first, finite[j++]);
        // The run from i to j holds equal values, so its length is the count of that value.
        groups.push_back({j - i, first});
        i = j;
    }
    std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
        return a.count != b.count ? a.count > b.count : a.first < b.first;
    });
    std::vector<double> p(groups.size());
    for (std::size_t g = 0; g < groups.size(); ++g)
        p[g] = static_cast<double>(groups[g].count) / static_cast<double>(n);
    // Dividing by the total removes the rounding left in the frequencies. For 3, 3, 5, NaN they
    // are 0.5, 0.25, 0.25, and the entropy in natural units is about 1.04.
    const double total = summation::pairwise_sum(p);
    std::vector<double> terms(p.size());
    for (std::size_t g = 0; g < p.size(); ++g) {
        const double pk = p[g] / total;
        terms[g] = pk > 0.0 ? -pk * std::log(pk) : 0.0;
    }
    out[0] = summation::pairwise_sum(terms);

    // Value statistics over the values that are not NaN.
    std::vector<double> sorted;
    sorted.reserve(finite.size());
    for (std::size_t i : finite) sorted.push_back(band[i]);  // already ascending
    out[3] = summation::sorted_quantile(sorted, 5.0 / 100.0);
    out[4] = summation::sorted_quantile(sorted, 25.0 / 100.0);
    out[5] = summation::sorted_quantile(sorted, 75.0 / 100.0);
    out[6] = summation::sorted_quantile(sorted, 95.0 / 100.0);
    out[7] = summation::sorted_quantile(sorted, 50.0 / 100.0);

    std::vector<double> scratch;
    std::size_t count = 0;
    const double mean = nan_mean(band, scratch, count);
    out[8] = mean;
    for (std::size_t i = 0; i < n; ++i) {
        // A NaN adds nothing to the sum, and the divisor is the count of other values, which gives
        // the population variance without a minus-one correction.
        const double d = std::isnan(band[i]) ? 0.0 : band[i] - mean;
        scratch[i] = d * d;
    }
    const double var = summation::pairwise_sum(scratch) / static_cast<double>(count);
    out[9] = std::sqrt(var);
    out[10] = var;
    std::vector<double> magnitude(n);
    // NaN survives the square and the root, so nan_mean leaves out the same entries and count
    // keeps its value.
    for (std::size_t i = 0; i < n; ++i) magnitude[i] = std::sqrt(band[i] * band[i]);
    out[11] = nan_mean(magnitude, scratch, count);

    out[1] = static_cast<double>(crossings(band, 0.0));
    out[2] = std::isnan(mean) ? 0.0 : static_cast<double>(crossings(band, mean));
    // For a band of NaN alone the entropy and the two crossing counts stand; everything from entry
    // 3 on is overwritten.
    if (count == 0) {
        for (std::size_t k = 3; k < kBandStats; ++k) out[k] = kNaN;
    }
}

void window_features(std::span<const double> windows, std::size_t w, std::size_t l, std::size_t f,
                     std::span<double> out) {
    // Needed as a separate check, because an empty batch would satisfy the size test with l equal
    // to 0.
    if (l == 0) throw varnex::InvalidArgument("the wavelet decomposition needs at least one value");
    if (windows.size() != w * l * f) throw varnex::InvalidArgument("window batch size does not match W x L x F");
    const std::size_t per_column = feature_count(l);
    if (out.size() != w * f * per_column) throw varnex::InvalidArgument("output size does not match");
    // No window or no column: nothing to decompose, and no scratch of the window length.
    if (w == 0 || f == 0) return;
    std::vector<double> column(l);
    for (std::size_t wi = 0; wi < w; ++wi) {
        for (std::size_t fi = 0; fi < f; ++fi) {
            // The column index varies fastest, then the row, then the window: with l 4 and f 3,
            // window 1, row 2, column 1 is element 19.
            for (std::size_t i = 0; i < l; ++i) column[i] = windows[(wi * l + i) * f + fi];
            double* dst = out.data() + (wi * f + fi) * per_column;
            const auto bands = decompose(column);
            for (std::size_t b = 0; b < bands.size(); ++b) band_statistics(bands[b], dst + b * kBandStats);
        }
    }
}

void window_energies(const WindowLayout& layout, std::span<double> out) {
    layout.check();
    const std::size_t w = layout.w, l = layout.l, f = layout.f;
    const std::size_t level = max_level(l);
    const std::size_t bands = level + 1;
    if (out.size() != w * f * bands) throw varnex::InvalidArgument("output size does not match");
    // No window (a series shorter than the window length) or no column: nothing to transform, and
    // no scratch of the window length.
    if (w == 0 || f == 0) return;
    // Coefficients as the filter taps give them, c * a + c * b and c * a - c * b with
    // c = 1 / sqrt(2) rounded, the operations of the common wavelet libraries.
    std::vector<double> x(l);
    for (std::size_t wi = 0; wi < w; ++wi) {
        for (std::size_t fi = 0; fi < f; ++fi) {
            const double* src = layout.column(wi, fi);
            // Gathers the strided column into a private buffer, as the levels below overwrite it.
            for (std::size_t i = 0; i < l; ++i) x[i] = src[i * layout.row_step];
            double* dst = out.data() + (wi * f + fi) * bands;
            std::size_t n = l;
            for (std::size_t lv = 0; lv < level; ++lv) {
                const std::size_t pairs = n / 2;
                double e[4] = {0.0, 0.0, 0.0, 0.0};  // partial sums, so that additions overlap
                for (std::size_t k = 0; k < pairs; ++k) {
                    const double a = kCoef * x[2 * k], b = kCoef * x[2 * k + 1];
                    const double d = a - b;
                    e[k % 4] += d * d;
                    // Writing in place works because k never exceeds 2k and both inputs of the
                    // pair have been read by now.
                    x[k] = a + b;
                }
                // The loop wrote only below pairs, so the last value is still intact here: for n
                // 5, x[2] is made from x[4].
                if (n % 2 == 1) x[pairs] = kCoef * x[n - 1] + kCoef * x[n - 1];  // paired with itself: detail 0
                dst[level - lv] = (e[0] + e[1]) + (e[2] + e[3]);
                n = (n + 1) / 2;
            }
            double e[4] = {0.0, 0.0, 0.0, 0.0};
            // The n values left are the approximation. For the window 4, 2 the detail energy is 2
            // and this one 18, together 16 + 4 up to rounding; an odd length adds the repeated
            // value's share.
            for (std::size_t k = 0; k < n; ++k) e[k % 4] += x[k] * x[k];
            dst[0] = (e[0] + e[1]) + (e[2] + e[3]);
        }
    }
}

}  // namespace varnex::haar
