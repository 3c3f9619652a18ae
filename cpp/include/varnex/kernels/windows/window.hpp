// Shifted-block windows over a row-major series table.
#pragma once

#include <cstddef>
#include <span>

namespace varnex::window {

// Stacks shifted copies of a table side by side.
//
// `x` is an n x m row-major table (rows are time points, oldest first).
// For every shift s_k in `shifts`, output block k (m columns) of row t holds
// row t - s_k of `x`, or NaN where that row lies outside the table: a positive
// shift looks back in time, a negative one ahead. `out` is n x (|shifts| * m),
// row-major, and is fully written.
void shift_stack(std::span<const double> x, std::size_t n, std::size_t m, std::span<const std::ptrdiff_t> shifts,
                 std::span<double> out);

// `shift_stack`, then the missing (NaN) entries of every output column replaced in place by the
// mean of that column's other entries, as a column-mean imputer fitted on the stacked table finds
// it: `means[j]` is the sum of column j's non-NaN entries, added row after row (a NaN adding 0), over
// their count; a stacked table of one column is one run of values, summed pairwise as numpy sums
// it. A column without any value gets mean NaN; the output is then left unimputed altogether.
// Returns whether it was imputed. `means` has |shifts| * m entries.
bool shift_stack_mean_impute(std::span<const double> x, std::size_t n, std::size_t m,
                             std::span<const std::ptrdiff_t> shifts, std::span<double> out, std::span<double> means);

}  // namespace varnex::window
