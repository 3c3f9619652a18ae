// Maximum mean discrepancy between sets of rows under Gaussian (RBF) kernels.
#pragma once

#include <cstddef>
#include <span>

namespace varnex::mmd {

// One set of samples: `rows` rows of a common width, row-major, contiguous.
struct SampleSet {
    const double* data;
    std::size_t rows;
};

// Biased squared MMD of every pair (xs[i], ys[j]) for every gamma, with the kernel
// k(a, b) = exp(-gamma * |a - b|^2):
//   out[(g * nx + i) * ny + j] = max(0, mean Kxx + mean Kyy - 2 mean Kxy),
// or its square root when `squared` is false. When `x_diag` is not empty it receives
// the means of Kxx, x_diag[g * nx + i]. Squared distances are computed block-wise from
// Gram products (of each block's rows moved by the mean row of its first operand and brought to
// unit magnitude by a power of two, so that an offset or scale of the values, or a set far from the
// others, costs no digits; a distance far below the norms of its rows is taken from the
// differences) and the exponentials
// array-wise; the work is spread over up to
// thread_budget(n_jobs) threads (n_jobs 0 counts as 1), each output element being computed by one
// task in a fixed order, so the results do not depend on the number of threads.
// Throws varnex::InvalidArgument for an empty list of sets, an empty set, a width of
// zero, non-finite values, gammas that are negative or not finite, or output spans of the
// wrong size.
void rbf_mmd(std::span<const SampleSet> xs, std::span<const SampleSet> ys, std::size_t width,
             std::span<const double> gammas, bool squared, std::size_t n_jobs, std::span<double> out,
             std::span<double> x_diag);

}  // namespace varnex::mmd
