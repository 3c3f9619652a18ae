// Maximum mean discrepancy between sets of rows under Gaussian (RBF) kernels.
#include "varnex/kernels/statistics/mmd.hpp"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <vector>

#include "varnex/foundation/errors.hpp"
#include "varnex/foundation/parallel.hpp"
#include "varnex/foundation/scaling.hpp"

namespace varnex::mmd {

namespace {

using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using ConstMap = Eigen::Map<const RowMatrix>;

void check_set(const SampleSet& s, std::size_t width, const char* what) {
    if (s.data == nullptr || s.rows == 0) throw varnex::InvalidArgument(std::string("rbf_mmd: empty set in ") + what);
    const std::size_t n = s.rows * width;
    for (std::size_t k = 0; k < n; ++k) {
        if (!std::isfinite(s.data[k]))
            throw varnex::InvalidArgument(std::string("rbf_mmd: non-finite value in ") + what);
    }
}

// Distances that a Gram product gives with at most about 2^10 times the rounding error relative to
// the squared norms of their rows are kept; smaller ones are taken from the differences.
constexpr double kCancelled = 0x1p-10;

// Squared Euclidean distances between the rows of a and b, times 2^-e_out, from Gram products
// (clamped at 0) of the rows moved by the mean row of a and brought to unit magnitude by the power of
// two 2^(-e_out / 2), so that the products cancel no more digits than the spread of a and its
// distance to b hold and their squares do not underflow where both are small. A distance far below
// the squared norms of its two rows (near rows of a set whose other rows lie far away) lost its
// digits in the products all the same: it is taken from the differences of the given rows. (Moved
// by the mean of all sets and from products only, a set far from the others kept just the digits
// left over by its distance to that mean: a mean K(X, X) of 0.186 instead of 0.207 for unit spreads
// 1e8 apart.)
RowMatrix squared_distances(const Eigen::Ref<const RowMatrix>& a_in, const Eigen::Ref<const RowMatrix>& b_in,
                            int& e_out) {
    const Eigen::RowVectorXd centre = a_in.colwise().mean();
    RowMatrix a = a_in.rowwise() - centre;
    RowMatrix b = b_in.rowwise() - centre;
    const int e = unit_exponent(std::max(a.cwiseAbs().maxCoeff(), b.cwiseAbs().maxCoeff()));
    if (e != 0) {
        const auto scale = [e](double v) { return std::ldexp(v, -e); };
        a = a.unaryExpr(scale);
        b = b.unaryExpr(scale);
    }
    e_out = 2 * e;
    const Eigen::VectorXd na = a.rowwise().squaredNorm();
    const Eigen::VectorXd nb = b.rowwise().squaredNorm();
    RowMatrix d(a.rows(), b.rows());
    d.noalias() = -2.0 * a * b.transpose();
    d.colwise() += na;
    d.rowwise() += nb.transpose();
    // 2^-e itself is a double unless the block holds only subnormal values.
    const bool exact_factor = e >= -1022;
    const double factor = exact_factor ? std::ldexp(1.0, -e) : 1.0;
    for (Eigen::Index i = 0; i < d.rows(); ++i) {
        for (Eigen::Index j = 0; j < d.cols(); ++j) {
            if (!(d(i, j) < kCancelled * (na(i) + nb(j)))) continue;
            if (exact_factor) {
                d(i, j) = ((a_in.row(i) - b_in.row(j)) * factor).squaredNorm();
            } else {
                d(i, j) =
                    (a_in.row(i) - b_in.row(j)).unaryExpr([e](double v) { return std::ldexp(v, -e); }).squaredNorm();
            }
        }
    }
    return d.cwiseMax(0.0);
}

// Adds weight * sum of exp(-gamma * d 2^e2) over all elements of d to out[g], for every gamma: d
// holds the squared distances of the sets scaled by 2^(-e2 / 2). A gamma of 0 gives 1 whatever the
// distance (also one that overflowed).
void add_kernel_sums(const RowMatrix& d, int e2, std::span<const double> gammas, double weight, double* out) {
    for (std::size_t g = 0; g < gammas.size(); ++g) {
        const double gamma = gammas[g];
        const double factor = gamma * std::ldexp(1.0, std::clamp(e2, -1022, 1023));
        if (gamma == 0.0) {
            out[g] += weight * static_cast<double>(d.size());
        } else if (e2 >= -1022 && e2 <= 1023 && std::isfinite(factor)) {
            out[g] += weight * (d.array() * (-factor)).exp().sum();
        } else {
            out[g] +=
                weight * d.array().unaryExpr([&](double v) { return std::exp(-gamma * std::ldexp(v, e2)); }).sum();
        }
    }
}

// The sets brought to unit magnitude by one power of two, 2^(-e2 / 2), which changes no digit: the
// means and distances of the blocks no longer overflow (values near 1e160); the scale is undone in
// the kernel.
struct Prepared {
    std::vector<std::vector<double>> storage;
    std::vector<SampleSet> xs, ys;
    int e2 = 0;

    Prepared(std::span<const SampleSet> x, std::span<const SampleSet> y, std::size_t width) {
        for (auto sets : {x, y})
            for (const auto& s : sets) storage.emplace_back(s.data, s.data + s.rows * width);
        e2 = 2 * to_unit();
        std::size_t k = 0;
        for (const auto& s : x) xs.push_back({storage[k++].data(), s.rows});
        for (const auto& s : y) ys.push_back({storage[k++].data(), s.rows});
    }

    // Scales every value by the power of two 2^-e that brings the largest magnitude into [0.5, 1); e.
    int to_unit() {
        double top = 0.0;
        for (const auto& v : storage) top = std::max(top, largest_magnitude(v));
        const int e = unit_exponent(top);
        if (e == 0) return 0;
        for (auto& v : storage)
            for (double& a : v) a = std::ldexp(a, -e);
        return e;
    }
};

// Rows per block of the distance computation.
constexpr std::size_t kBlockRows = 64;

// One unit of work: rows [r0, r1) of set `i` of X (kind 0) or Y (kind 1) against the same set,
// or rows [r0, r1) of X[i] against Y[j] (kind 2).
struct Block {
    int kind;
    std::size_t i, j, r0, r1;
};

// Rows of the second operand per distance matrix: a task's matrices stay within kBlockRows x
// kBlockCols whatever the size of the sets (against all rows of a set at once, a set of 10^6 rows
// took 0.5 GB per matrix and thread).
constexpr Eigen::Index kBlockCols = 4096;

// Adds weight * the kernel sums of the rows of a against the rows of b, kBlockCols rows of b at a
// time, in order.
void add_pair_sums(const Eigen::Ref<const RowMatrix>& a, const Eigen::Ref<const RowMatrix>& b, int e2,
                   std::span<const double> gammas, double weight, double* out) {
    for (Eigen::Index c0 = 0; c0 < b.rows(); c0 += kBlockCols) {
        int e_block = 0;
        const RowMatrix d = squared_distances(a, b.middleRows(c0, std::min(kBlockCols, b.rows() - c0)), e_block);
        add_kernel_sums(d, e2 + e_block, gammas, weight, out);
    }
}

// Kernel sums of one block for every gamma. A block of a set against itself covers its rows
// against the rows before them (counted twice, by symmetry) and its own square.
void block_sums(const Block& blk, std::span<const SampleSet> xs, std::span<const SampleSet> ys, std::size_t width,
                int e2, std::span<const double> gammas, double* out) {
    const auto w = static_cast<Eigen::Index>(width);
    const SampleSet& s = blk.kind == 1 ? ys[blk.i] : xs[blk.i];
    const ConstMap a(s.data, static_cast<Eigen::Index>(s.rows), w);
    const auto r0 = static_cast<Eigen::Index>(blk.r0);
    const auto nr = static_cast<Eigen::Index>(blk.r1 - blk.r0);
    if (blk.kind == 2) {
        const ConstMap b(ys[blk.j].data, static_cast<Eigen::Index>(ys[blk.j].rows), w);
        add_pair_sums(a.middleRows(r0, nr), b, e2, gammas, 1.0, out);
        return;
    }
    if (r0 > 0) add_pair_sums(a.middleRows(r0, nr), a.topRows(r0), e2, gammas, 2.0, out);
    int e_block = 0;
    RowMatrix d = squared_distances(a.middleRows(r0, nr), a.middleRows(r0, nr), e_block);
    d.diagonal().setZero();
    add_kernel_sums(d, e2 + e_block, gammas, 1.0, out);
}

}  // namespace

void rbf_mmd(std::span<const SampleSet> xs, std::span<const SampleSet> ys, std::size_t width,
             std::span<const double> gammas, bool squared, std::size_t n_jobs, std::span<double> out,
             std::span<double> x_diag) {
    if (xs.empty() || ys.empty()) throw varnex::InvalidArgument("rbf_mmd: X and Y must each hold at least one set");
    if (width == 0) throw varnex::InvalidArgument("rbf_mmd: sets must have at least one column");
    for (double g : gammas) {
        if (!std::isfinite(g)) throw varnex::InvalidArgument("rbf_mmd: gammas must be finite");
        // A negative gamma makes exp(-gamma d^2) grow with the distance: no kernel at all.
        if (g < 0) throw varnex::InvalidArgument("rbf_mmd: gammas must not be negative");
    }
    for (const auto& s : xs) check_set(s, width, "X");
    for (const auto& s : ys) check_set(s, width, "Y");
    const std::size_t nx = xs.size();
    const std::size_t ny = ys.size();
    const std::size_t ng = gammas.size();
    if (out.size() != ng * nx * ny) throw varnex::InvalidArgument("rbf_mmd: output has the wrong size");
    if (!x_diag.empty() && x_diag.size() != ng * nx)
        throw varnex::InvalidArgument("rbf_mmd: diagonal output has the wrong size");
    if (ng == 0) return;

    const unsigned threads = thread_budget(static_cast<unsigned>(std::clamp<std::size_t>(n_jobs, 1, 1u << 16)));

    // Blocks in a fixed order; each writes its own partial sums, reduced below in that order,
    // so the result does not depend on the number of threads.
    std::vector<Block> blocks;
    auto add_blocks = [&](int kind, std::size_t i, std::size_t j, std::size_t rows) {
        for (std::size_t r0 = 0; r0 < rows; r0 += kBlockRows)
            blocks.push_back({kind, i, j, r0, std::min(rows, r0 + kBlockRows)});
    };
    for (std::size_t i = 0; i < nx; ++i) add_blocks(0, i, 0, xs[i].rows);
    for (std::size_t j = 0; j < ny; ++j) add_blocks(1, j, 0, ys[j].rows);
    for (std::size_t i = 0; i < nx; ++i)
        for (std::size_t j = 0; j < ny; ++j) add_blocks(2, i, j, xs[i].rows);
    const Prepared sets(xs, ys, width);
    std::vector<double> partial(blocks.size() * ng, 0.0);
    parallel_for(blocks.size(), threads, [&](unsigned, std::size_t t) {
        block_sums(blocks[t], sets.xs, sets.ys, width, sets.e2, gammas, &partial[t * ng]);
    });

    // Mean kernel values: within every X set, within every Y set, across every pair.
    std::vector<double> kxx(ng * nx, 0.0), kyy(ng * ny, 0.0), kxy(ng * nx * ny, 0.0);
    for (std::size_t t = 0; t < blocks.size(); ++t) {
        const Block& blk = blocks[t];
        for (std::size_t g = 0; g < ng; ++g) {
            const double v = partial[t * ng + g];
            if (blk.kind == 0)
                kxx[g * nx + blk.i] += v;
            else if (blk.kind == 1)
                kyy[g * ny + blk.i] += v;
            else
                kxy[(g * nx + blk.i) * ny + blk.j] += v;
        }
    }
    for (std::size_t g = 0; g < ng; ++g) {
        for (std::size_t i = 0; i < nx; ++i) kxx[g * nx + i] /= double(xs[i].rows) * double(xs[i].rows);
        for (std::size_t j = 0; j < ny; ++j) kyy[g * ny + j] /= double(ys[j].rows) * double(ys[j].rows);
        for (std::size_t i = 0; i < nx; ++i)
            for (std::size_t j = 0; j < ny; ++j) kxy[(g * nx + i) * ny + j] /= double(xs[i].rows) * double(ys[j].rows);
    }

    for (std::size_t g = 0; g < ng; ++g) {
        for (std::size_t i = 0; i < nx; ++i) {
            for (std::size_t j = 0; j < ny; ++j) {
                const double v = std::max(0.0, kxx[g * nx + i] + kyy[g * ny + j] - 2.0 * kxy[(g * nx + i) * ny + j]);
                out[(g * nx + i) * ny + j] = squared ? v : std::sqrt(v);
            }
        }
    }
    if (!x_diag.empty()) std::copy(kxx.begin(), kxx.end(), x_diag.begin());
}

}  // namespace varnex::mmd
