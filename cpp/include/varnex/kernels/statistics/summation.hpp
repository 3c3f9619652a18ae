// Summation and order statistics shared by the feature kernels, written to give the
// numbers that numpy's reductions give on the same input.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>

namespace varnex::summation {

// Pairwise summation of n values read with the given stride (numpy's add.reduce
// scheme: 8 running partial sums below 128 values, halving above).
double pairwise_sum(const double* a, std::size_t n, std::ptrdiff_t stride = 1);

inline double pairwise_sum(std::span<const double> a) { return pairwise_sum(a.data(), a.size(), 1); }

// Linear-interpolation quantile (numpy's default method) of ascending-sorted values;
// q in [0, 1]. NaN for an empty span.
double sorted_quantile(std::span<const double> sorted, double q);

// The same quantile of `size` (at least 1) ascending values, the i-th smallest (from 0)
// being at(i): the values it reads, and its arithmetic, are those of sorted_quantile.
template <class At>
double quantile_of_sorted(std::size_t size, double q, At&& at) {
    const double virtual_index = q * static_cast<double>(size - 1);
    const double below = std::floor(virtual_index);
    const auto lo = static_cast<std::size_t>(below);
    if (lo >= size - 1) {
        // numpy interpolates the last value with itself here, so an infinite last value gives NaN.
        const double last = at(size - 1);
        return last - (last - last) * (1.0 - (virtual_index + 1.0));
    }
    const double t = virtual_index - below;
    const double a = at(lo);
    const double b = at(lo + 1);
    const double diff = b - a;
    // numpy's lerp: symmetric in the two ends for accuracy.
    return t >= 0.5 ? b - diff * (1.0 - t) : a + diff * t;
}

}  // namespace varnex::summation
