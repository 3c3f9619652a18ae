// Hot loops of the sparse multivariate Hawkes fit: history arrays, triggering
// responsibilities, log-likelihood and the per-type sums of the impact-matrix and
// decay-parameter updates. Every loop is O(N * Nh) and allocates no N x Nh array.
//
// Layout shared by all functions (row-major): event n = 0..N, the history of event n
// is the L(n) = min(n, Nh) events before it, oldest first; cell (n, i) of an
// (N + 1) x Nh array describes history event n - L(n) + i, cells i >= L(n) describe none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "varnex/foundation/errors.hpp"

namespace varnex::hawkes {

// Decay family with its exponent; an integral exponent of small magnitude is evaluated
// by repeated multiplication instead of a general power.
class Kernel {
public:
    enum class Family { exponential, power };

    Kernel(Family family, double eta);

    Family family() const { return family_; }
    double eta() const { return eta_; }
    // The exponent as an integer when it is one of small magnitude (else has_integral_eta() is false).
    bool has_integral_eta() const { return integral_eta_; }
    long long integral_eta() const { return ieta_; }
    // phi(u): beta e^{-beta u} or eta beta (1 + beta u)^{-eta-1}.
    double decay(double beta, double u) const;
    // F(u) with F' = phi: -e^{-beta u} or -(1 + beta u)^{-eta}.
    double integral(double beta, double u) const;
    // dF/dbeta: u e^{-beta u} or eta u (1 + beta u)^{-eta-1}.
    double dh_derivative(double beta, double u) const;
    // d ln(phi / beta) / dbeta: -u or -(eta + 1) u / (1 + beta u).
    double ln_derivative(double beta, double u) const;

private:
    double power(double base, double exponent_shift) const;

    Family family_;
    double eta_;
    bool integral_eta_;
    long long ieta_;
};

// Instance indices of each type, concatenated: type k owns items [offsets[k], offsets[k+1]).
struct TypeIndex {
    std::span<const std::int64_t> items;
    std::span<const std::size_t> offsets;
    std::size_t types() const { return offsets.empty() ? 0 : offsets.size() - 1; }
};

// Delta (time lags) and types_of (type index of each history event, int_nan where none).
void build_history(std::span<const double> ts, std::span<const std::uint64_t> types_idx, std::size_t nh,
                   std::int64_t int_nan, std::span<double> delta, std::span<std::int64_t> types_of);

// Initial responsibilities from the timestamps: qhist[n, i] = phi(beta[d_n], t_n - t_h),
// normalised with the baseline weight 1. qself[0] and the unused cells become NaN.
void initialize_q(std::span<const double> ts, std::span<const std::uint64_t> types_idx, std::size_t nh,
                  const Kernel& kernel, std::span<const double> beta, std::span<double> qself, std::span<double> qhist);

// Responsibilities of rows 1..N from mu, beta and A (D x D, row-major, d columns).
void update_q(std::span<const std::uint64_t> types_idx, std::span<const double> mu, std::span<const double> beta,
              std::span<const double> delta, std::size_t nh, std::span<const double> a, std::size_t d,
              const Kernel& kernel, std::span<double> qself, std::span<double> qhist);

// Log-likelihood sums of the fit: (sum ln lambda_n, -sum compensator since t_{n-1}).
struct LogLik {
    double log_intensity = 0.0;
    double compensator = 0.0;
};
LogLik log_likelihood(std::span<const std::uint64_t> types_idx, std::span<const double> mu,
                      std::span<const double> beta, std::span<const double> a, std::size_t d,
                      std::span<const double> delta, std::size_t nh, std::span<const double> ddtt,
                      const Kernel& kernel);

// Q and H of the impact-matrix update (rows x cols, row-major). With by_matrix the
// history type of every slot comes from that matrix (all Nh slots); otherwise from
// types_idx of the history event (first L(n) slots). Instance 0 is skipped; rows is the
// row count of qhist, Delta (and types_of). Out-of-range indices throw varnex::OutOfRange.
void impact_sums(const TypeIndex& index, bool by_matrix, std::span<const std::int64_t> types_of,
                 std::span<const std::uint64_t> types_idx, std::span<const double> qhist, std::span<const double> delta,
                 std::span<const double> ddtt, std::size_t nh, std::size_t rows, std::span<const double> beta,
                 const Kernel& kernel, std::size_t cols, std::span<double> q, std::span<double> h);

// Denominators of the decay-parameter update, one per type (beta.size() types).
// by_slot_mask = false: the first L(n) slots, history types from types_idx;
// by_slot_mask = true: every non-NaN slot of Delta, history types from types_of.
std::vector<double> beta_denominators(const TypeIndex& index, bool by_slot_mask, std::span<const std::int64_t> types_of,
                                      std::span<const std::uint64_t> types_idx, std::span<const double> a,
                                      std::size_t cols, std::span<const double> qhist, std::span<const double> delta,
                                      std::span<const double> ddtt, std::size_t nh, std::size_t rows,
                                      std::span<const double> beta, const Kernel& kernel);

}  // namespace varnex::hawkes
