// Lagged partial-correlation test: design assembly, covariance, partial correlation, t tail.
#include "varnex/kernels/causal/lagged_parcorr.hpp"

#include <Eigen/Dense>
#include <boost/math/distributions/students_t.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "varnex/foundation/errors.hpp"
#include "varnex/foundation/scaling.hpp"

namespace varnex::lagged_parcorr {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Sample covariance (divisor n - 1) of the columns of a row-major n x p design, each column first
// brought to unit magnitude by a power of two. That scaling is exact and leaves every (partial)
// correlation as it is, while the sums of products no longer overflow (values near 1e170 and
// beyond) or underflow (values near 1e-170 and below).
Eigen::MatrixXd covariance(std::span<const double> design, std::size_t n, std::size_t p) {
    std::vector<int> exponent(p, 0);
    for (std::size_t c = 0; c < p; ++c) {
        double top = 0.0;
        for (std::size_t r = 0; r < n; ++r) top = std::max(top, std::abs(design[r * p + c]));
        exponent[c] = unit_exponent(top);
    }
    auto value = [&](std::size_t r, std::size_t c) { return std::ldexp(design[r * p + c], -exponent[c]); };
    Eigen::VectorXd mean = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(p));
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t c = 0; c < p; ++c) mean[static_cast<Eigen::Index>(c)] += value(r, c);
    mean /= static_cast<double>(n);
    // One correcting pass: the rounding of the first mean is of the order of the values' magnitude,
    // which for a small spread on a large offset is not small against the spread. The correction is
    // subtracted from the differences, as the corrected mean may not be representable beside them.
    Eigen::VectorXd shift = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(p));
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t c = 0; c < p; ++c)
            shift[static_cast<Eigen::Index>(c)] += value(r, c) - mean[static_cast<Eigen::Index>(c)];
    shift /= static_cast<double>(n);
    Eigen::MatrixXd cov = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(p), static_cast<Eigen::Index>(p));
    std::vector<double> centred(p);
    // A column holding one value throughout has no spread, whatever the rounding of its mean.
    std::vector<bool> constant(p, true);
    for (std::size_t r = 1; r < n; ++r)
        for (std::size_t c = 0; c < p; ++c) constant[c] = constant[c] && design[r * p + c] == design[c];
    for (std::size_t r = 0; r < n; ++r) {
        for (std::size_t c = 0; c < p; ++c)
            centred[c] = constant[c]
                             ? 0.0
                             : (value(r, c) - mean[static_cast<Eigen::Index>(c)]) - shift[static_cast<Eigen::Index>(c)];
        for (std::size_t a = 0; a < p; ++a)
            for (std::size_t b = a; b < p; ++b)
                cov(static_cast<Eigen::Index>(a), static_cast<Eigen::Index>(b)) += centred[a] * centred[b];
    }
    cov /= static_cast<double>(n - 1);
    return cov.selfadjointView<Eigen::Upper>();
}

// Degrees of freedom of the partial correlation of n rows given nz conditioning columns.
double dof_of(std::size_t n, std::size_t nz) {
    const double nd = static_cast<double>(n);
    return nz == 0 ? nd - 2.0 : (nz == 1 ? nd - 3.0 : nd - static_cast<double>(nz) - 4.0);
}

}  // namespace

double t_pvalue(double r, double dof) {
    if (!std::isfinite(r) || !(dof > 0.0)) return kNaN;
    if (std::abs(r) >= 1.0) return 0.0;
    const double t = r * std::sqrt(dof / (1.0 - r * r));
    if (!std::isfinite(t)) return kNaN;
    const boost::math::students_t dist(dof);
    return 2.0 * boost::math::cdf(boost::math::complement(dist, std::abs(t)));
}

double design_pvalue(std::span<const double> design, std::size_t n, std::size_t p, std::span<const std::size_t> cond) {
    if (p < 2) throw varnex::InvalidArgument("design needs at least two columns");
    if (design.size() != n * p) throw varnex::InvalidArgument("design size does not match n x p");
    for (auto c : cond)
        if (c >= p || c < 2) throw varnex::InvalidArgument("conditioning column outside the design");
    const double dof = dof_of(n, cond.size());
    if (n < 2 || !(dof > 0.0)) return kNaN;  // no p-value, whatever the correlation
    const Eigen::MatrixXd cov = covariance(design, n, p);
    const auto nz = static_cast<Eigen::Index>(cond.size());
    double r = kNaN;
    if (nz == 0) {
        r = cov(0, 1) / std::sqrt(cov(0, 0) * cov(1, 1));
    } else if (nz == 1) {
        const auto z = static_cast<Eigen::Index>(cond[0]);
        const double rxy = cov(0, 1) / std::sqrt(cov(0, 0) * cov(1, 1));
        const double rxz = cov(0, z) / std::sqrt(cov(0, 0) * cov(z, z));
        const double ryz = cov(1, z) / std::sqrt(cov(1, 1) * cov(z, z));
        r = (rxy - rxz * ryz) / std::sqrt((1.0 - rxz * rxz) * (1.0 - ryz * ryz));
    } else {
        // Schur complement of the conditioning block: covariance of (x, y) given Z, taken on the
        // correlations. Partial correlations are the same either way, but the rank threshold of the
        // decomposition is relative to the largest entry: on covariances a column of small spread on a
        // large offset (1e8 + 1e-6 noise beside unit-spread lags) fell below it and was left out of Z
        // as if it were a combination of the others. A constant column (no spread) stays all zero.
        Eigen::VectorXd inv_sd(cov.rows());
        for (Eigen::Index c = 0; c < cov.rows(); ++c) inv_sd[c] = cov(c, c) > 0.0 ? 1.0 / std::sqrt(cov(c, c)) : 0.0;
        const Eigen::MatrixXd cor = inv_sd.asDiagonal() * cov * inv_sd.asDiagonal();
        Eigen::MatrixXd szz(nz, nz);
        Eigen::MatrixXd sxz(2, nz);
        for (Eigen::Index a = 0; a < nz; ++a) {
            const auto ca = static_cast<Eigen::Index>(cond[static_cast<std::size_t>(a)]);
            sxz(0, a) = cor(0, ca);
            sxz(1, a) = cor(1, ca);
            for (Eigen::Index b = 0; b < nz; ++b)
                szz(a, b) = cor(ca, static_cast<Eigen::Index>(cond[static_cast<std::size_t>(b)]));
        }
        if (!szz.allFinite() || !sxz.allFinite()) return kNaN;
        const Eigen::CompleteOrthogonalDecomposition<Eigen::MatrixXd> dec(szz);
        const Eigen::MatrixXd s = cor.topLeftCorner(2, 2) - sxz * dec.solve(sxz.transpose());
        r = s(0, 1) / std::sqrt(s(0, 0) * s(1, 1));
    }
    return t_pvalue(r, dof);
}

double pvalue(std::span<const double> data, std::size_t T, std::size_t N, std::size_t x, std::size_t y,
              std::span<const std::size_t> z, std::size_t tau, std::span<const std::size_t> order) {
    if (data.size() != T * N) throw varnex::InvalidArgument("data size does not match T x N");
    if (x >= N || y >= N) throw varnex::InvalidArgument("series index outside the table");
    for (auto c : z)
        if (c >= N) throw varnex::InvalidArgument("conditioning series index outside the table");
    if (tau < 1 || tau >= T) throw varnex::InvalidArgument("tau_max must lie in 1..T-1");
    const std::size_t n = T - tau;
    if (order.size() != n) throw varnex::InvalidArgument("row order must list T - tau_max rows");
    std::vector<bool> seen(n, false);
    for (const std::size_t row : order) {
        if (row >= n) throw varnex::InvalidArgument("row order entry outside the design");
        // A repeated row would weigh one time point twice and drop another.
        if (seen[row]) throw varnex::InvalidArgument("row order must be a permutation of 0..T-tau_max-1");
        seen[row] = true;
    }
    // Lags of y and of every conditioning series (repeats included) condition the correlation; with
    // as many conditioning columns as rows there are no degrees of freedom left, and the design
    // (n rows of them) is not built.
    if (z.size() > n / tau) return kNaN;
    const std::size_t nz = tau * (1 + z.size());
    if (!(dof_of(n, nz) > 0.0)) return kNaN;
    const std::size_t p = 2 + nz;
    // A design row with a missing value (NaN) is left out, as the data-frame test leaves out the
    // rows that are not complete: one gap in a series costs the rows it reaches, not the test.
    std::vector<double> design(n * p);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t t = tau + order[i];
        double* out = design.data() + kept * p;
        std::size_t c = 0;
        out[c++] = data[(t - tau) * N + x];
        out[c++] = data[t * N + y];
        for (std::size_t lag = 1; lag <= tau; ++lag) out[c++] = data[(t - lag) * N + y];
        for (auto s : z)
            for (std::size_t lag = 1; lag <= tau; ++lag) out[c++] = data[(t - lag) * N + s];
        if (std::none_of(out, out + p, [](double v) { return std::isnan(v); })) ++kept;
    }
    design.resize(kept * p);
    std::vector<std::size_t> cond(p - 2);
    for (std::size_t c = 0; c < cond.size(); ++c) cond[c] = c + 2;
    return design_pvalue(design, kept, p, cond);
}

}  // namespace varnex::lagged_parcorr
