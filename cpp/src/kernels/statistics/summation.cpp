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
    n2 -= n2 % 8;
    return pairwise_sum(a, n2, stride) + pairwise_sum(a + static_cast<std::ptrdiff_t>(n2) * stride, n - n2, stride);
}

double sorted_quantile(std::span<const double> sorted, double q) {
    if (sorted.empty()) return std::numeric_limits<double>::quiet_NaN();
    const double virtual_index = q * static_cast<double>(sorted.size() - 1);
    const double below = std::floor(virtual_index);
    auto lo = static_cast<std::size_t>(below);
    if (lo >= sorted.size() - 1) {
        // numpy interpolates the last value with itself here, so an infinite last value gives NaN.
        const double last = sorted.back();
        return last - (last - last) * (1.0 - (virtual_index + 1.0));
    }
    const double t = virtual_index - below;
    const double a = sorted[lo];
    const double b = sorted[lo + 1];
    const double diff = b - a;
    // numpy's lerp: symmetric in the two ends for accuracy.
    return t >= 0.5 ? b - diff * (1.0 - t) : a + diff * t;
}

}  // namespace varnex::summation
