/*
 * Adds strided doubles by recursive halving, which slows the growth of rounding error with length,
 * and reads quantiles from values the caller has already sorted.
 */
#include "varnex/kernels/statistics/summation.hpp"

#include <cmath>
#include <limits>

namespace varnex::summation {

double pairwise_sum(const double* a, std::size_t n, std::ptrdiff_t stride) {
    constexpr std::size_t kBlock = 128;
    if (n < 8) {
        double res = 0.0;
        for (std::size_t i = 0; i < n; ++i) res += a[static_cast<std::ptrdiff_t>(i) * stride];
        return res;
    }
    if (n <= kBlock) {
        // Eight interleaved partial sums, joined as a balanced tree; the up to seven values left
        // over are added one by one.
        double r[8];
        for (std::size_t j = 0; j < 8; ++j) r[j] = a[static_cast<std::ptrdiff_t>(j) * stride];
        std::size_t i = 8;
        for (; i < n - (n % 8); i += 8) {
            for (std::size_t j = 0; j < 8; ++j) r[j] += a[static_cast<std::ptrdiff_t>(i + j) * stride];
        }
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[static_cast<std::ptrdiff_t>(i) * stride];
        return res;
    }
    std::size_t n2 = n / 2;
    // The left part is a multiple of 8, so only the right one can have leftovers: 200 values split
    // into 96 and 104.
    n2 -= n2 % 8;
    return pairwise_sum(a, n2, stride) + pairwise_sum(a + static_cast<std::ptrdiff_t>(n2) * stride, n - n2, stride);
}

double sorted_quantile(std::span<const double> sorted, double q) {
    if (sorted.empty()) return std::numeric_limits<double>::quiet_NaN();
    return quantile_of_sorted(sorted.size(), q, [sorted](std::size_t i) { return sorted[i]; });
}

}  // namespace varnex::summation
