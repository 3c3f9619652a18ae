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

// The columns of a row-major n x p design less their means, each column first brought to unit
// magnitude by a power of two. That scaling is exact and leaves every (partial) correlation as it
// is, while the sums of products no longer overflow (values near 1e170 and beyond) or underflow
// (values near 1e-170 and below).
Eigen::MatrixXd centred_columns(std::span<const double> design, std::size_t n, std::size_t p) {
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
    // A column holding one value throughout has no spread, whatever the rounding of its mean.
    std::vector<bool> constant(p, true);
    for (std::size_t r = 1; r < n; ++r)
        for (std::size_t c = 0; c < p; ++c) constant[c] = constant[c] && design[r * p + c] == design[c];
    Eigen::MatrixXd out(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(p));
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t c = 0; c < p; ++c) {
            const auto ci = static_cast<Eigen::Index>(c);
            out(static_cast<Eigen::Index>(r), ci) = constant[c] ? 0.0 : (value(r, c) - mean[ci]) - shift[ci];
        }
    return out;
}

// Conditioning columns (at unit norm) whose part outside the span of the others is below this
// fraction of their norm count as combinations of them; so does x or y, which then has no partial
// correlation.
constexpr double kRank = 1e-12;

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
    const Eigen::MatrixXd c = centred_columns(design, n, p);
    if (!c.allFinite()) return kNaN;
    const auto nz = static_cast<Eigen::Index>(cond.size());
    Eigen::VectorXd x = c.col(0), y = c.col(1);
    if (nz > 0) {
        // x and y less their least-squares projections on the conditioning columns, by a pivoted QR
        // decomposition of those columns (at unit norm). On the covariances, a decomposition squares
        // their condition: x that differs from a conditioning column by 1e-8 of its spread gave a
        // p-value of 0.90 for 0.56, or none at all (NaN).
        Eigen::MatrixXd z(c.rows(), nz);
        for (Eigen::Index a = 0; a < nz; ++a) {
            z.col(a) = c.col(static_cast<Eigen::Index>(cond[static_cast<std::size_t>(a)]));
            const double norm = z.col(a).norm();
            if (norm > 0.0) z.col(a) /= norm;
        }
        Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(z.rows(), z.cols());
        qr.setThreshold(kRank);
        qr.compute(z);
        const Eigen::Index rank = qr.rank();
        const auto outside = [&](Eigen::VectorXd v) {
            const double norm = v.norm();
            v.applyOnTheLeft(qr.householderQ().adjoint());
            v.head(rank).setZero();
            v.applyOnTheLeft(qr.householderQ());
            // Nothing outside the span: no partial correlation (0 / 0 below).
            if (!(v.norm() > kRank * norm)) v.setZero();
            return v;
        };
        x = outside(x);
        y = outside(y);
    }
    const double r = x.dot(y) / std::sqrt(x.squaredNorm() * y.squaredNorm());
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
