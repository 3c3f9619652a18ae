// Hot loops of the sparse multivariate Hawkes fit.
#include "varnex/hawkes.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace varnex::hawkes {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// base^m for an integer m by binary powering (a negative m inverts the product).
double ipow(double base, long long m) {
    // Traced for ipow(2, -3): e is 3, result becomes 2, b becomes 4, result becomes 8, and the
    // inversion gives 0.125. An exponent of 0 skips the loop and gives 1.
    const bool invert = m < 0;
    unsigned long long e = invert ? static_cast<unsigned long long>(-m) : static_cast<unsigned long long>(m);
    double result = 1.0;
    double b = base;
    while (e != 0) {
        if ((e & 1ULL) != 0) result *= b;
        e >>= 1U;
        // The square after the last bit is skipped, as nothing would use it.
        if (e != 0) b *= b;
    }
    return invert ? 1.0 / result : result;
}

// Event n has n predecessors, of which the latest nh are kept: with nh = 3, event 1 fills one slot
// and event 10 fills three.
std::size_t history_length(std::size_t n, std::size_t nh) { return std::min(n, nh); }

void check_index(std::int64_t n, std::size_t rows, const char* what) {
    if (n < 0 || static_cast<std::size_t>(n) >= rows) {
        throw IndexError(std::string(what) + ": instance index " + std::to_string(n) + " out of range for " +
                         std::to_string(rows) + " rows");
    }
}

// Hands the index back as size_t, so the check can sit inside the subscript it guards.
std::size_t checked_type(std::uint64_t t, std::size_t bound, const char* what) {
    if (t >= bound) {
        throw IndexError(std::string(what) + ": type index " + std::to_string(t) + " out of range for " +
                         std::to_string(bound) + " types");
    }
    return static_cast<std::size_t>(t);
}

}  // namespace

Kernel::Kernel(Family family, double eta)
    : family_(family), eta_(eta), integral_eta_(false), ieta_(0) {
    // A whole eta such as 2.0 takes the ipow path in power, while 2.5 goes to std::pow. The bound
    // of 1024 keeps the cast in range and the powering loop to about a dozen rounds; the finite
    // test comes first because infinity equals its own floor.
    if (std::isfinite(eta) && std::floor(eta) == eta && std::fabs(eta) <= 1024.0) {
        integral_eta_ = true;
        ieta_ = static_cast<long long>(eta);
    }
}

// (1 + beta u)^{-(eta + shift)} with shift 0 or 1.
double Kernel::power(double base, double exponent_shift) const {
    // With eta 2 and shift 1 this is base^-3. The shift is cut to an integer here, so it has to be
    // a whole number.
    if (integral_eta_) return ipow(base, -(ieta_ + static_cast<long long>(exponent_shift)));
    return std::pow(base, (-eta_) - exponent_shift);
}

// The excitation density at lag u. It is the derivative of integral() with respect to u, so the
// two must change together.
double Kernel::decay(double beta, double u) const {
    if (family_ == Family::exponential) return beta * std::exp((-beta) * u);
    return eta_ * beta * power(1.0 + beta * u, 1.0);
}

// An antiderivative of decay in u, not a mass by itself: it is -1 at lag 0, and the difference of
// two values is the mass between two lags. For the exponential family with beta 1, lags 0 to 1
// give -0.368 + 1 = 0.632.
double Kernel::integral(double beta, double u) const {
    if (family_ == Family::exponential) return -std::exp((-beta) * u);
    return -power(1.0 + beta * u, 0.0);
}

// The derivative of integral() with respect to beta. beta_denominators takes differences of it,
// just as log_likelihood takes differences of integral().
double Kernel::dh_derivative(double beta, double u) const {
    if (family_ == Family::exponential) return u * std::exp((-beta) * u);
    return eta_ * u * power(1.0 + beta * u, 1.0);
}

// The derivative of log decay with respect to beta, without its 1 / beta term. Leaving that term
// out is what lets beta_denominators collect the rest as a divisor.
double Kernel::ln_derivative(double beta, double u) const {
    if (family_ == Family::exponential) return -u;
    return -(eta_ + 1.0) * u / (1.0 + beta * u);
}

void build_history(std::span<const double> ts, std::span<const std::uint64_t> types_idx, std::size_t nh,
                   std::int64_t int_nan, std::span<double> delta, std::span<std::int64_t> types_of) {
    const std::size_t rows = ts.size();
    if (types_idx.size() != rows || delta.size() != rows * nh || types_of.size() != rows * nh) {
        throw std::invalid_argument("build_history: array sizes do not match");
    }
    // Slots run from the oldest kept event to the newest, packed to the left. For times 0, 1, 4
    // and nh = 3, row 2 of delta is 4, 3, NaN, and its types are those of events 0 and 1, then
    // int_nan.
    for (std::size_t n = 0; n < rows; ++n) {
        const std::size_t len = history_length(n, nh);
        const std::size_t first = n - len;
        double* drow = delta.data() + n * nh;
        std::int64_t* trow = types_of.data() + n * nh;
        for (std::size_t i = 0; i < len; ++i) {
            drow[i] = ts[n] - ts[first + i];
            trow[i] = static_cast<std::int64_t>(types_idx[first + i]);
        }
        // Both arrays are padded in the same slots: beta_denominators can spot padding by the NaN
        // lag, while impact_sums goes by the type, so int_nan has to lie outside the range of real
        // types.
        for (std::size_t i = len; i < nh; ++i) {
            drow[i] = kNaN;
            trow[i] = int_nan;
        }
    }
}

void initialize_q(std::span<const double> ts, std::span<const std::uint64_t> types_idx, std::size_t nh,
                  const Kernel& kernel, std::span<const double> beta, std::span<double> qself,
                  std::span<double> qhist) {
    const std::size_t rows = ts.size();
    if (qself.size() != rows || qhist.size() != rows * nh) {
        throw std::invalid_argument("initialize_q: array sizes do not match");
    }
    if (types_idx.size() < rows) throw IndexError("initialize_q: fewer event types than timestamps");
    // Slots without a predecessor keep this NaN, as does the whole row of event 0, since the loop
    // starts at event 1.
    std::fill(qhist.begin(), qhist.end(), kNaN);
    if (rows == 0) return;
    qself[0] = kNaN;
    for (std::size_t n = 1; n < rows; ++n) {
        const std::size_t len = history_length(n, nh);
        const std::size_t first = n - len;
        const double b = beta[checked_type(types_idx[n], beta.size(), "initialize_q")];
        double* row = qhist.data() + n * nh;
        double rowsum = 0.0;
        for (std::size_t i = 0; i < len; ++i) {
            row[i] = kernel.decay(b, ts[n] - ts[first + i]);
            // A NaN weight stays NaN in its slot but is kept out of the sum, so it does not spoil
            // the other shares of the row.
            if (!std::isnan(row[i])) rowsum += row[i];
        }
        // The 1 stands for the event's own share before any rates are known. Weights 0.5 and 1.5
        // give a sum of 3, so qself is 1/3 and the slots are 1/6 and 1/2, together 1.
        rowsum = 1.0 + rowsum;
        qself[n] = 1.0 / rowsum;
        for (std::size_t i = 0; i < len; ++i) row[i] = row[i] / rowsum;
    }
}

void update_q(std::span<const std::uint64_t> types_idx, std::span<const double> mu, std::span<const double> beta,
              std::span<const double> delta, std::size_t nh, std::span<const double> a, std::size_t d,
              const Kernel& kernel, std::span<double> qself, std::span<double> qhist) {
    const std::size_t rows = types_idx.size();
    // The guard avoids dividing by zero; with no columns there are no rows, so checked_type then
    // rejects the first type it sees.
    const std::size_t a_rows = d == 0 ? 0 : a.size() / d;
    if (qself.size() < rows || qhist.size() < rows * nh || delta.size() < rows * nh) {
        throw IndexError("update_q: qself, qhist or Delta has fewer rows than there are events");
    }
    for (std::size_t n = 1; n < rows; ++n) {
        // The smallest of the three sizes is the bound, so one check covers the reads of mu, beta
        // and the row of a.
        const std::size_t dn = checked_type(types_idx[n], std::min({mu.size(), beta.size(), a_rows}), "update_q");
        const std::size_t len = history_length(n, nh);
        const std::size_t first = n - len;
        const double* arow = a.data() + dn * d;
        const double* drow = delta.data() + n * nh;
        double* qrow = qhist.data() + n * nh;
        double excitation = 0.0;
        for (std::size_t i = 0; i < len; ++i) {
            const double w = arow[checked_type(types_idx[first + i], d, "update_q")] * kernel.decay(beta[dn], drow[i]);
            qrow[i] = w;
            excitation += w;
        }
        // Splits the event's intensity into shares: with mu 0.5 and contributions 1.0 and 0.5,
        // lambda is 2, qself is 0.25 and the slots become 0.5 and 0.25. The raw contributions wait
        // in qrow until lambda is complete, hence the second loop. Event 0 and slots past len are
        // left as they were.
        const double lambda = mu[dn] + excitation;
        qself[n] = mu[dn] / lambda;
        for (std::size_t i = 0; i < len; ++i) qrow[i] = qrow[i] / lambda;
    }
}

LogLik log_likelihood(std::span<const std::uint64_t> types_idx, std::span<const double> mu,
                      std::span<const double> beta, std::span<const double> a, std::size_t d,
                      std::span<const double> delta, std::size_t nh, std::span<const double> ddtt,
                      const Kernel& kernel) {
    const std::size_t rows = types_idx.size();
    const std::size_t a_rows = d == 0 ? 0 : a.size() / d;
    if (delta.size() < rows * nh || ddtt.size() < rows) {
        throw IndexError("log_likelihood: Delta or ddtt has fewer rows than there are events");
    }
    LogLik out;
    for (std::size_t n = 1; n < rows; ++n) {
        const std::size_t dn =
            checked_type(types_idx[n], std::min({mu.size(), beta.size(), a_rows}), "log_likelihood");
        const std::size_t len = history_length(n, nh);
        const std::size_t first = n - len;
        const double* arow = a.data() + dn * d;
        const double* drow = delta.data() + n * nh;
        const double b = beta[dn];
        double excitation = 0.0;
        double mass = 0.0;
        for (std::size_t i = 0; i < len; ++i) {
            const double an = arow[checked_type(types_idx[first + i], d, "log_likelihood")];
            excitation += an * kernel.decay(b, drow[i]);
            // The kernel mass over the last ddtt[n] of the lag: for lag 3 and ddtt 1 it covers
            // lags 2 to 3. The weight an is the entry of A from the past event's type to this
            // event's type.
            mass += an * (kernel.integral(b, drow[i]) - kernel.integral(b, drow[i] - ddtt[n]));
        }
        out.log_intensity += std::log(mu[dn] + excitation);
        // The compensator builds up with a minus sign, from the base rate over ddtt[n] and then
        // the excitation mass.
        out.compensator = (out.compensator - ddtt[n] * mu[dn]) - mass;
    }
    return out;
}

void impact_sums(const TypeIndex& index, bool by_matrix, std::span<const std::int64_t> types_of,
                 std::span<const std::uint64_t> types_idx, std::span<const double> qhist,
                 std::span<const double> delta, std::span<const double> ddtt, std::size_t nh, std::size_t rows,
                 std::span<const double> beta, const Kernel& kernel, std::size_t cols, std::span<double> q,
                 std::span<double> h) {
    // The number of target types comes from the size of q, so q and h must have the same shape,
    // with one row per target type and one column per source type.
    const std::size_t k_rows = cols == 0 ? 0 : q.size() / cols;
    if (index.types() < k_rows || beta.size() < k_rows) {
        throw IndexError("impact_sums: fewer types in indices_of or beta than rows of A");
    }
    if (by_matrix && types_of.size() < rows * nh) throw std::invalid_argument("impact_sums: types_of too small");
    std::fill(q.begin(), q.end(), 0.0);
    std::fill(h.begin(), h.end(), 0.0);
    for (std::size_t k = 0; k < k_rows; ++k) {
        const double b = beta[k];
        double* qk = q.data() + k * cols;
        double* hk = h.data() + k * cols;
        // The events of type k are the items from offsets[k] up to, but not including, offsets[k +
        // 1]; equal offsets mean the type has none.
        for (std::size_t p = index.offsets[k]; p < index.offsets[k + 1]; ++p) {
            const std::int64_t n = index.items[p];
            // Event 0 has no predecessors, so its row holds nothing to add.
            if (n == 0) continue;
            check_index(n, std::min(rows, ddtt.size()), "impact_sums");
            const auto un = static_cast<std::size_t>(n);
            const double* drow = delta.data() + un * nh;
            const double* qrow = qhist.data() + un * nh;
            if (by_matrix) {
                const std::int64_t* trow = types_of.data() + un * nh;
                for (std::size_t j = 0; j < nh; ++j) {
                    const std::int64_t t = trow[j];
                    // Skips padding as well as types beyond the columns. A padding value inside
                    // the column range would get through and add a NaN to the sums.
                    if (t < 0 || static_cast<std::uint64_t>(t) >= cols) continue;
                    qk[t] += qrow[j];
                    hk[t] += kernel.integral(b, drow[j]) - kernel.integral(b, drow[j] - ddtt[un]);
                }
            } else {
                const std::size_t len = history_length(un, nh);
                const std::size_t first = un - len;
                // The slots reach back from event un - 1, so types_idx needs un entries and un
                // equal to its size is still fine. Past that, check_index is certain to throw; the
                // + 1 matches its bound to this rule.
                if (un > types_idx.size()) check_index(n, types_idx.size() + 1, "impact_sums");
                for (std::size_t j = 0; j < len; ++j) {
                    const std::uint64_t t = types_idx[first + j];
                    if (t >= cols) continue;
                    qk[t] += qrow[j];
                    hk[t] += kernel.integral(b, drow[j]) - kernel.integral(b, drow[j] - ddtt[un]);
                }
            }
        }
    }
}

std::vector<double> beta_denominators(const TypeIndex& index, bool by_slot_mask,
                                      std::span<const std::int64_t> types_of,
                                      std::span<const std::uint64_t> types_idx, std::span<const double> a,
                                      std::size_t cols, std::span<const double> qhist,
                                      std::span<const double> delta, std::span<const double> ddtt, std::size_t nh,
                                      std::size_t rows, std::span<const double> beta, const Kernel& kernel) {
    // Each entry is the sum of -q * ln_derivative plus A times the change of dh_derivative over
    // ddtt. With q held fixed, setting the beta derivative of the expected log likelihood to zero
    // gives beta as the sum of q divided by this value, which is why ln_derivative lacks its 1 /
    // beta term.
    const std::size_t types = beta.size();
    const std::size_t a_rows = cols == 0 ? 0 : a.size() / cols;
    if (index.types() < types) throw IndexError("beta_denominators: fewer types in indices_of than in beta");
    if (by_slot_mask && types_of.size() < rows * nh) {
        throw std::invalid_argument("beta_denominators: types_of too small");
    }
    std::vector<double> denom(types, 0.0);
    for (std::size_t k = 0; k < types; ++k) {
        const double b = beta[k];
        double total = 0.0;
        double d1 = 0.0;
        double d2 = 0.0;
        bool any = false;
        for (std::size_t p = index.offsets[k]; p < index.offsets[k + 1]; ++p) {
            const std::int64_t n = index.items[p];
            if (n == 0) continue;
            check_index(n, std::min(rows, ddtt.size()), "beta_denominators");
            // Tested only once a usable event turns up, so a type without events needs no row in
            // A.
            if (k >= a_rows) throw IndexError("beta_denominators: A has fewer rows than beta has types");
            any = true;
            const auto un = static_cast<std::size_t>(n);
            const double* drow = delta.data() + un * nh;
            const double* qrow = qhist.data() + un * nh;
            const double* arow = a.data() + k * cols;
            if (by_slot_mask) {
                const std::int64_t* trow = types_of.data() + un * nh;
                for (std::size_t j = 0; j < nh; ++j) {
                    // Padding has to be passed over before the type check, which would otherwise
                    // throw on int_nan.
                    if (std::isnan(drow[j])) continue;
                    const std::int64_t t = trow[j];
                    if (t < 0 || static_cast<std::uint64_t>(t) >= cols) {
                        throw IndexError("beta_denominators: history type " + std::to_string(t) +
                                         " out of range for " + std::to_string(cols) + " columns of A");
                    }
                    d1 += qrow[j] * kernel.ln_derivative(b, drow[j]);
                    d2 += (kernel.dh_derivative(b, drow[j]) - kernel.dh_derivative(b, drow[j] - ddtt[un])) *
                          arow[t];
                }
            } else {
                const std::size_t len = history_length(un, nh);
                const std::size_t first = un - len;
                if (un > types_idx.size()) check_index(n, types_idx.size() + 1, "beta_denominators");
                double d1n = 0.0;
                double d2n = 0.0;
                for (std::size_t j = 0; j < len; ++j) {
                    const std::size_t t = checked_type(types_idx[first + j], cols, "beta_denominators");
                    d1n += kernel.ln_derivative(b, drow[j]) * qrow[j];
                    d2n += arow[t] * (kernel.dh_derivative(b, drow[j]) - kernel.dh_derivative(b, drow[j] - ddtt[un]));
                }
                // Here each event's two sums are joined before they enter the total, while the
                // slot mask branch keeps d1 and d2 apart to the end. The terms are the same, but
                // rounding can differ in the last digits, so the branches are not interchangeable
                // bit for bit.
                total = total + (-d1n + d2n);
            }
        }
        denom[k] = by_slot_mask ? -d1 + d2 : total;
        // A type whose only event is event 0, or which has none, reports 0, so an entry may be
        // zero when used as a divisor.
        if (!any) denom[k] = 0.0;
    }
    return denom;
}

}  // namespace varnex::hawkes
