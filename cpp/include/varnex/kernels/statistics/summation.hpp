// Summation and order statistics shared by the feature kernels, written to give the
// numbers that numpy's reductions give on the same input.
#pragma once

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

}  // namespace varnex::summation
