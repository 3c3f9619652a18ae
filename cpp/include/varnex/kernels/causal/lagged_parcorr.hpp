// Partial-correlation independence test between a lagged driver series and a target series,
// given the target's own past and the past of further conditioning series.
#pragma once

#include <cstddef>
#include <span>

namespace varnex::lagged_parcorr {

// One lagged test over the row-major T x N series table `data` (rows are time points, oldest
// first). With k = tau, the design has one row per time point t = k .. T-1 and the columns
//   x(t-k), y(t), y(t-1) .. y(t-k), then for every c of z: c(t-1) .. c(t-k).
// `order` lists the T-k design rows (0-based, row r is time point k + r) in the order in which
// they are summed; it must be a permutation of 0..T-k-1.
//
// Returns the two-sided p-value of zero partial correlation between the first two columns
// given the others: Student t with n-2, n-3 or n-|Z|-4 degrees of freedom for 0, 1 or at
// least 2 conditioning columns, n being the number of design rows without a NaN (rows that hold
// one are left out). NaN when the correlation is undefined (constant or infinite columns) or the
// degrees of freedom are not positive.
// Throws varnex::InvalidArgument on indices outside the table, tau outside 1..T-1, or a bad order.
double pvalue(std::span<const double> data, std::size_t T, std::size_t N, std::size_t x, std::size_t y,
              std::span<const std::size_t> z, std::size_t tau, std::span<const std::size_t> order);

// The same test on an explicit design (row-major n x p, p >= 2): columns 0 and 1 are tested
// given the columns listed in `cond`.
double design_pvalue(std::span<const double> design, std::size_t n, std::size_t p, std::span<const std::size_t> cond);

// Two-sided p-value of a partial correlation r with the given degrees of freedom.
double t_pvalue(double r, double dof);

}  // namespace varnex::lagged_parcorr
