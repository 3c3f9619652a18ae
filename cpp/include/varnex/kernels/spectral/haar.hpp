// Multilevel Haar wavelet decomposition of a window and twelve statistics per band.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "varnex/kernels/windows/window_layout.hpp"

namespace varnex::haar {

// Statistics per band, in this order: entropy of the value distribution, zero
// crossings, mean crossings, 5th, 25th, 75th and 95th percentiles, median, mean,
// standard deviation, variance, mean absolute value.
inline constexpr std::size_t kBandStats = 12;

// Decomposition level for n samples: floor(log2 n) (0 for n <= 1).
std::size_t max_level(std::size_t n);

// Bands of the Haar decomposition at max_level(n) with half-sample symmetric signal
// extension: the approximation of the coarsest level first, then the details from
// the coarsest level to the finest. Throws varnex::InvalidArgument for empty input.
std::vector<std::vector<double>> decompose(std::span<const double> x);

// The twelve statistics of one band, written to out[0..11]. NaN values count as
// distinct values of their own in the entropy, are ignored by the value statistics and
// lie on neither side of a crossing threshold.
void band_statistics(std::span<const double> band, double* out);

// Number of features of a window of n samples: 12 * (max_level(n) + 1).
std::size_t feature_count(std::size_t n);

// Band statistics of all bands of every column of every window: `windows` is W x L x F
// row-major, `out` W rows of F * feature_count(L) values, column by column.
void window_features(std::span<const double> windows, std::size_t w, std::size_t l, std::size_t f,
                     std::span<double> out);

// Band energies of every column of every window: each column is decomposed to level
// max_level(L) with periodic extension (a band of odd length is extended by repeating its
// last value; coefficients c a + c b and c a - c b, c = 1 / sqrt(2)), and `out` receives W
// rows of F * (max_level(L) + 1) values: per column the sum of squares of the
// approximation, then of the details from the coarsest level to the finest. Throws
// varnex::InvalidArgument on a bad layout, a value that is not finite or a wrong output size.
void window_energies(const WindowLayout& layout, std::span<double> out);

}  // namespace varnex::haar
