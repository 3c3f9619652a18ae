// Kernels of the season-length detection: running median, Theil-Sen slope and the
// generalized cross-validation scores of periodic-mean models.
#pragma once

#include <cstddef>
#include <span>

namespace varnex::season {

// Centred running median over 2*half+1 values.
//
// `out` (same size as `data`) receives a copy of `data` whose positions half .. n-half-1 are
// replaced by the median of data[i-half .. i+half]; the first and last `half` values stay as
// they are (all of them when n <= 2*half). A window holding a NaN gives NaN. Time
// O(n log(half)), extra memory O(half). Throws varnex::InvalidArgument when the sizes differ.
void running_median(std::span<const double> data, std::size_t half, std::span<double> out);

// Theil-Sen slope of y[0..m-1] against the positions 0..m-1: the median of the pair slopes
// (y[j]-y[i])/(j-i) over i < j, the mean of the two middle slopes for an even count. NaN when a
// slope is NaN or when m < 2. Time O(m^2), extra memory O(m^2). Throws varnex::InvalidArgument
// when the number of pairs exceeds max_theil_sen_pairs().
double theil_sen_slope(std::span<const double> y);

// Largest number of pair slopes theil_sen_slope accepts.
std::size_t max_theil_sen_pairs() noexcept;

// Leave-one-out error of the periodic-mean model of each period.
//
// For period p, value i belongs to phase i mod p; with c, s and q the count, sum and sum of
// squares of a phase, the score is sum over phases of (c/(c-1))^2 * (q - s^2/c), divided by n.
// A phase with fewer than two values makes the score NaN (so does any period longer than the
// data); a score within 1e-8 of zero is 0.0. `out` receives one score per entry of `periods`.
// Time O(n * periods), extra memory O(min(max p, n)).
// Throws varnex::InvalidArgument for a period of 0 or mismatched sizes.
void gcv_scores(std::span<const double> data, std::span<const std::size_t> periods, std::span<double> out);

}  // namespace varnex::season
