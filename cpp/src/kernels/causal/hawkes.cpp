// Hot loops of the sparse multivariate Hawkes fit.
#include "varnex/kernels/causal/hawkes.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace varnex::hawkes {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// base^m for an integer m by binary powering (a negative m inverts the product).
double ipow(double base, long long m) {
    // The sign is set aside and the loop works on the bits of e. For ipow(3, -5), e is binary 101:
    // result takes 3, then b goes through 9 to 81, result becomes 243, and the return gives 1 /
    // 243.
    const bool invert = m < 0;
    unsigned long long e = invert ? static_cast<unsigned long long>(-m) : static_cast<unsigned long long>(m);
    double result = 1.0;
    double b = base;
    while (e != 0) {
        if ((e & 1ULL) != 0) result *= b;
        e >>= 1U;
        // The square is left out after the last bit, where it would go unused.
        if (e != 0) b *= b;
    }
    return invert ? 1.0 / result : result;
}

// Counts the filled slots of event n. With nh = 4, event 0 has none, event 2 has two and event 9
// has four, which stand for events 5 to 8.
std::size_t history_length(std::size_t n, std::size_t nh) { return std::min(n, nh); }

// body(begin, end) over [0, count). The loops write per-item results that are combined in item
// order afterwards, so splitting the range would change no result; it runs in one piece, which on
// a shared machine beats thread start-up and waiting for descheduled workers.
template <typename F>
void over_items(std::size_t count, F&& body) {
    // The body must still honour begin and end rather than assume the full range, as the callers'
    // loops do. An empty range calls it once with (0, 0).
    body(std::size_t{0}, count);
}

void check_index(std::int64_t n, std::size_t rows, const char* what) {
    if (n < 0 || static_cast<std::size_t>(n) >= rows) {
        throw varnex::OutOfRange(std::string(what) + ": instance index " + std::to_string(n) + " out of range for " +
                                 std::to_string(rows) + " rows");
    }
}

// Compares in 64 bits before narrowing, so an oversized type cannot wrap into range.
std::size_t checked_type(std::uint64_t t, std::size_t bound, const char* what) {
    if (t >= bound) {
        throw varnex::OutOfRange(std::string(what) + ": type index " + std::to_string(t) + " out of range for " +
                                 std::to_string(bound) + " types");
    }
    return static_cast<std::size_t>(t);
}

// 1 / p^M for a compile-time M >= 1.
template <int M>
double inv_pow(double p) {
    // Multiplies first and divides once: inv_pow<3>(2) goes 2, 4, 8 and returns 0.125.
    double r = p;
    for (int i = 1; i < M; ++i) r *= p;
    return 1.0 / r;
}

// Event n's row: its type (checked against `types`), history length and first history event,
// and its rows of A and Delta.
struct EventRow {
    // Already checked against the bound given to event_row, so it can index whatever arrays that
    // bound covered.
    std::size_t type;
    std::size_t len;
    // Slot i of the row belongs to event first + i, the oldest first, with first + len equal to n.
    std::size_t first;
    // Both pointers look into the caller's spans and own nothing, so a row must not outlive them.
    const double* arow;
    const double* drow;
};

EventRow event_row(std::size_t n, std::span<const std::uint64_t> types_idx, std::size_t types,
                   std::span<const double> a, std::size_t d, std::span<const double> delta, std::size_t nh,
                   const char* what) {
    // Only the type is checked here. The caller has to pass a bound no larger than the number of
    // rows in a, or arow could point past its end, and keep n within types_idx and delta.
    const std::size_t dn = checked_type(types_idx[n], types, what);
    const std::size_t len = history_length(n, nh);
    return {dn, len, n - len, a.data() + dn * d, delta.data() + n * nh};
}

// Kernel families with the four quantities inlined into the loops; decay_integral and ln_dh
// give two quantities at one lag from one exponential or one division.
struct ExpKernel {
    double decay(double b, double u) const { return b * std::exp((-b) * u); }
    double integral(double b, double u) const { return -std::exp((-b) * u); }
    double dh(double b, double u) const { return u * std::exp((-b) * u); }
    double ln(double /*b*/, double u) const { return -u; }
    // The exponential is the costly part and both results need the same one: with b = 2 and u = 0
    // it is 1, giving a decay of 2 and an integral of -1.
    void decay_integral(double b, double u, double& decay_out, double& integral_out) const {
        const double e = std::exp((-b) * u);
        decay_out = b * e;
        integral_out = -e;
    }
    void ln_dh(double b, double u, double& ln_out, double& dh_out) const {
        ln_out = -u;
        dh_out = u * std::exp((-b) * u);
    }
};

// E fixes the number of multiplications at compile time, while eta carries the same value as a
// double for the factors in front. The two must agree, which with_kernel sees to by pairing them
// in its switch.
template <int E>
struct IntPowerKernel {
    double eta;
    double decay(double b, double u) const { return eta * b * inv_pow<E + 1>(1.0 + b * u); }
    double integral(double b, double u) const { return -inv_pow<E>(1.0 + b * u); }
    double dh(double b, double u) const { return eta * u * inv_pow<E + 1>(1.0 + b * u); }
    double ln(double b, double u) const { return -(eta + 1.0) * u / (1.0 + b * u); }
    // Takes the reciprocal r, not the base, so r^E is already the negative power and needs no
    // further division.
    static double power_of(double r) {
        double out = r;
        for (int i = 1; i < E; ++i) out *= r;
        return out;
    }
    // One division serves both results. With E = 2, eta = 2, b = 1 and u = 1, r is 0.5 and re is
    // 0.25, so the decay is 2 * 0.125 = 0.25 and the integral is -0.25. Since this rounds r first
    // and decay() divides last, the two routes may differ in the last digits.
    void decay_integral(double b, double u, double& decay_out, double& integral_out) const {
        const double r = 1.0 / (1.0 + b * u);
        const double re = power_of(r);
        decay_out = eta * b * (re * r);
        integral_out = -re;
    }
    // The same r gives the quotient in ln and, raised to E + 1, the power in dh.
    void ln_dh(double b, double u, double& ln_out, double& dh_out) const {
        const double r = 1.0 / (1.0 + b * u);
        ln_out = -(eta + 1.0) * u * r;
        dh_out = eta * u * (power_of(r) * r);
    }
};

struct GeneralKernel {
    // Borrowed, not owned: the wrapper is good only while the Kernel passed to with_kernel lives.
    const Kernel* kernel;
    double decay(double b, double u) const { return kernel->decay(b, u); }
    double integral(double b, double u) const { return kernel->integral(b, u); }
    double dh(double b, double u) const { return kernel->dh_derivative(b, u); }
    double ln(double b, double u) const { return kernel->ln_derivative(b, u); }
    // Nothing is shared between the two results here; the pair exists so that the loops can treat
    // the three kernel types alike.
    void decay_integral(double b, double u, double& decay_out, double& integral_out) const {
        decay_out = kernel->decay(b, u);
        integral_out = kernel->integral(b, u);
    }
    void ln_dh(double b, double u, double& ln_out, double& dh_out) const {
        ln_out = kernel->ln_derivative(b, u);
        dh_out = kernel->dh_derivative(b, u);
    }
};

// Calls f with the concrete kernel type of `kernel` (integral exponents 1 to 4 specialised).
template <typename F>
void with_kernel(const Kernel& kernel, F&& f) {
    // The family is chosen once, outside the loops, and f is compiled for each kernel type. So f
    // has to accept any of them, as the generic lambdas below do, and return nothing.
    if (kernel.family() == Kernel::Family::exponential) return f(ExpKernel{});
    if (kernel.has_integral_eta()) {
        switch (kernel.integral_eta()) {
            case 1: return f(IntPowerKernel<1>{kernel.eta()});
            case 2: return f(IntPowerKernel<2>{kernel.eta()});
            case 3: return f(IntPowerKernel<3>{kernel.eta()});
            case 4: return f(IntPowerKernel<4>{kernel.eta()});
            // Whole exponents outside 1 to 4, such as 0, -1 or 7, fall through to GeneralKernel
            // together with fractional ones.
            default: break;
        }
    }
    f(GeneralKernel{&kernel});
}
}  // namespace

Kernel::Kernel(Family family, double eta) : family_(family), eta_(eta), integral_eta_(false), ieta_(0) {
    // Marks exponents that power() can handle by repeated multiplication: 3.0 qualifies, 3.5 does
    // not. The finite test keeps infinity out, and the size limit makes the cast to long long
    // exact.
    if (std::isfinite(eta) && std::floor(eta) == eta && std::fabs(eta) <= 1024.0) {
        integral_eta_ = true;
        ieta_ = static_cast<long long>(eta);
    }
}

// (1 + beta u)^{-(eta + shift)} with shift 0 or 1.
double Kernel::power(double base, double exponent_shift) const {
    // The shift joins the integer exponent, so it must be whole: eta 3 with shift 1 gives base^-4.
    if (integral_eta_) return ipow(base, -(ieta_ + static_cast<long long>(exponent_shift)));
    return std::pow(base, (-eta_) - exponent_shift);
}

// Excitation density at lag u. The power family uses shift 1 because this is the derivative in u
// of integral(), whose exponent is one lower in size. ExpKernel and IntPowerKernel hold the same
// formulas and must be changed along with it.
double Kernel::decay(double beta, double u) const {
    if (family_ == Family::exponential) return beta * std::exp((-beta) * u);
    return eta_ * beta * power(1.0 + beta * u, 1.0);
}

// An antiderivative in u that rises from -1 at lag 0, so only differences of it are masses. For
// the power family with eta 1 and beta 1, lags 0 to 1 give -0.5 + 1 = 0.5.
double Kernel::integral(double beta, double u) const {
    if (family_ == Family::exponential) return -std::exp((-beta) * u);
    return -power(1.0 + beta * u, 0.0);
}

// How integral() changes with beta. The difference of two values is therefore the beta derivative
// of the mass between two lags.
double Kernel::dh_derivative(double beta, double u) const {
    if (family_ == Family::exponential) return u * std::exp((-beta) * u);
    return eta_ * u * power(1.0 + beta * u, 1.0);
}

// The beta derivative of log decay with its 1 / beta term left out; beta_denominators relies on
// that term being absent.
double Kernel::ln_derivative(double beta, double u) const {
    if (family_ == Family::exponential) return -u;
    return -(eta_ + 1.0) * u / (1.0 + beta * u);
}

void build_history(std::span<const double> ts, std::span<const std::uint64_t> types_idx, std::size_t nh,
                   std::int64_t int_nan, std::span<double> delta, std::span<std::int64_t> types_of) {
    const std::size_t rows = ts.size();
    if (types_idx.size() != rows || delta.size() != rows * nh || types_of.size() != rows * nh) {
        throw varnex::InvalidArgument("build_history: array sizes do not match");
    }
    over_items(rows, [&](std::size_t begin, std::size_t end) {
        // Writes touch row n alone, and reads come from the inputs, so the rows do not depend on
        // each other. With times 0, 2, 5, 6 and nh = 2, row 3 holds the lags 4 and 1 to events 1
        // and 2, while row 1 holds 2 and then NaN.
        for (std::size_t n = begin; n < end; ++n) {
            const std::size_t len = history_length(n, nh);
            const std::size_t first = n - len;
            double* drow = delta.data() + n * nh;
            std::int64_t* trow = types_of.data() + n * nh;
            for (std::size_t i = 0; i < len; ++i) {
                drow[i] = ts[n] - ts[first + i];
                trow[i] = static_cast<std::int64_t>(types_idx[first + i]);
            }
            // The rest of a short row is padded in both arrays. The NaN lag is what
            // beta_denominators tests in its slot mask mode, while impact_sums looks at the type,
            // so int_nan must not be a valid column.
            for (std::size_t i = len; i < nh; ++i) {
                drow[i] = kNaN;
                trow[i] = int_nan;
            }
        }
    });
}

void initialize_q(std::span<const double> ts, std::span<const std::uint64_t> types_idx, std::size_t nh,
                  const Kernel& kernel, std::span<const double> beta, std::span<double> qself,
                  std::span<double> qhist) {
    const std::size_t rows = ts.size();
    if (qself.size() != rows || qhist.size() != rows * nh) {
        throw varnex::InvalidArgument("initialize_q: array sizes do not match");
    }
    if (types_idx.size() < rows) throw varnex::OutOfRange("initialize_q: fewer event types than timestamps");
    // Done before the early return and the loop, so event 0's row and the unfilled slots of early
    // events end up NaN.
    std::fill(qhist.begin(), qhist.end(), kNaN);
    if (rows == 0) return;
    qself[0] = kNaN;
    with_kernel(kernel, [&](const auto& kern) {
        over_items(rows, [&](std::size_t begin, std::size_t end) {
            // Event 0 has no history and keeps the NaN set above; the maximum skips it in the
            // piece that contains it.
            for (std::size_t n = std::max(begin, std::size_t{1}); n < end; ++n) {
                const std::size_t len = history_length(n, nh);
                const std::size_t first = n - len;
                const double b = beta[checked_type(types_idx[n], beta.size(), "initialize_q")];
                double* row = qhist.data() + n * nh;
                double rowsum = 0.0;
                for (std::size_t i = 0; i < len; ++i) {
                    row[i] = kern.decay(b, ts[n] - ts[first + i]);
                    // Leaves NaN weights out of the sum, so one bad lag does not turn the other
                    // shares into NaN.
                    if (!std::isnan(row[i])) rowsum += row[i];
                }
                // Every past event counts with weight 1 times its decay, and the event itself with
                // 1. A single decay of 3 gives a sum of 4, so qself is 0.25 and the slot 0.75.
                rowsum = 1.0 + rowsum;
                qself[n] = 1.0 / rowsum;
                for (std::size_t i = 0; i < len; ++i) row[i] = row[i] / rowsum;
            }
        });
    });
}

void update_q(std::span<const std::uint64_t> types_idx, std::span<const double> mu, std::span<const double> beta,
              std::span<const double> delta, std::size_t nh, std::span<const double> a, std::size_t d,
              const Kernel& kernel, std::span<double> qself, std::span<double> qhist) {
    const std::size_t rows = types_idx.size();
    // Without columns the row count is set to 0 to avoid a division by zero, and the type check
    // then throws for the first event handled.
    const std::size_t a_rows = d == 0 ? 0 : a.size() / d;
    if (qself.size() < rows || qhist.size() < rows * nh || delta.size() < rows * nh) {
        throw varnex::OutOfRange("update_q: qself, qhist or Delta has fewer rows than there are events");
    }
    with_kernel(kernel, [&](const auto& kern) {
        over_items(rows, [&](std::size_t begin, std::size_t end) {
            for (std::size_t n = std::max(begin, std::size_t{1}); n < end; ++n) {
                // The smallest of the three sizes is the bound, so the one check in event_row
                // covers mu, beta and the rows of a.
                const auto [dn, len, first, arow, drow] =
                    event_row(n, types_idx, std::min({mu.size(), beta.size(), a_rows}), a, d, delta, nh, "update_q");
                double* qrow = qhist.data() + n * nh;
                double excitation = 0.0;
                for (std::size_t i = 0; i < len; ++i) {
                    const double w =
                        arow[checked_type(types_idx[first + i], d, "update_q")] * kern.decay(beta[dn], drow[i]);
                    // Kept unscaled for now, since lambda is known only after the whole row has
                    // been summed.
                    qrow[i] = w;
                    excitation += w;
                }
                const double lambda = mu[dn] + excitation;
                // After the division the shares of one event add up to 1: mu 1 and contributions 2
                // and 1 give lambda 4, qself 0.25 and slots 0.5 and 0.25. Entry 0 of qself, row 0
                // of qhist and slots past len are not written.
                qself[n] = mu[dn] / lambda;
                for (std::size_t i = 0; i < len; ++i) qrow[i] = qrow[i] / lambda;
            }
        });
    });
}

LogLik log_likelihood(std::span<const std::uint64_t> types_idx, std::span<const double> mu,
                      std::span<const double> beta, std::span<const double> a, std::size_t d,
                      std::span<const double> delta, std::size_t nh, std::span<const double> ddtt,
                      const Kernel& kernel) {
    const std::size_t rows = types_idx.size();
    const std::size_t a_rows = d == 0 ? 0 : a.size() / d;
    if (delta.size() < rows * nh || ddtt.size() < rows) {
        throw varnex::OutOfRange("log_likelihood: Delta or ddtt has fewer rows than there are events");
    }
    // Per-event terms first, then summed in event order.
    std::vector<double> log_lambda(rows, 0.0);
    // Indexed by event, with entry 0 left at 0 and never added in.
    std::vector<double> mass(rows, 0.0);
    with_kernel(kernel, [&](const auto& kern) {
        over_items(rows, [&](std::size_t begin, std::size_t end) {
            for (std::size_t n = std::max(begin, std::size_t{1}); n < end; ++n) {
                const auto [dn, len, first, arow, drow] =
                    event_row(n, types_idx, std::min({mu.size(), beta.size(), a_rows}), a, d, delta, nh,
                              "log_likelihood");
                const double b = beta[dn];
                double excitation = 0.0;
                double m = 0.0;
                for (std::size_t i = 0; i < len; ++i) {
                    const double an = arow[checked_type(types_idx[first + i], d, "log_likelihood")];
                    double phi = 0.0;
                    double big_f = 0.0;
                    // Lag drow[i] needs both the decay and the integral, so they are taken
                    // together; the shorter lag below needs the integral alone.
                    kern.decay_integral(b, drow[i], phi, big_f);
                    excitation += an * phi;
                    // The excitation mass over the last ddtt[n] of the lag: lag 5 with ddtt 2
                    // covers lags 3 to 5.
                    m += an * (big_f - kern.integral(b, drow[i] - ddtt[n]));
                }
                log_lambda[n] = std::log(mu[dn] + excitation);
                mass[n] = m;
            }
        });
    });
    LogLik out;
    for (std::size_t n = 1; n < rows; ++n) {
        // No check is needed here, because event_row has already checked the type of each event
        // from 1 on and would have thrown.
        const std::size_t dn = static_cast<std::size_t>(types_idx[n]);
        out.log_intensity += log_lambda[n];
        // Subtracts the base rate's share and then the excitation mass, so the compensator holds
        // the negated integral of the intensity. The order of the two steps matters for the
        // rounding.
        out.compensator = (out.compensator - ddtt[n] * mu[dn]) - mass[n];
    }
    return out;
}

namespace {

// Events of type k (instance 0 left out), checked against the row bounds.
std::vector<std::size_t> instances_of(const TypeIndex& index, std::size_t k, std::size_t bound, const char* what) {
    // The offsets are read at k and k + 1, so k must be below index.types(); both callers compare
    // that count with their own number of types first. The order of the items is kept, which fixes
    // the order of the later sums.
    std::vector<std::size_t> out;
    out.reserve(index.offsets[k + 1] - index.offsets[k]);
    for (std::size_t p = index.offsets[k]; p < index.offsets[k + 1]; ++p) {
        const std::int64_t n = index.items[p];
        // Event 0 has no history to contribute. It is dropped before the bound check, so it passes
        // even when the bound is 0.
        if (n == 0) continue;
        check_index(n, bound, what);
        out.push_back(static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace

void impact_sums(const TypeIndex& index, bool by_matrix, std::span<const std::int64_t> types_of,
                 std::span<const std::uint64_t> types_idx, std::span<const double> qhist, std::span<const double> delta,
                 std::span<const double> ddtt, std::size_t nh, std::size_t rows, std::span<const double> beta,
                 const Kernel& kernel, std::size_t cols, std::span<double> q, std::span<double> h) {
    // The size of q sets how many target types are handled; h is addressed the same way and must
    // have the same shape.
    const std::size_t k_rows = cols == 0 ? 0 : q.size() / cols;
    if (index.types() < k_rows || beta.size() < k_rows) {
        throw varnex::OutOfRange("impact_sums: fewer types in indices_of or beta than rows of A");
    }
    if (by_matrix && types_of.size() < rows * nh) throw varnex::InvalidArgument("impact_sums: types_of too small");
    std::fill(q.begin(), q.end(), 0.0);
    std::fill(h.begin(), h.end(), 0.0);
    for (std::size_t k = 0; k < k_rows; ++k) {
        // Event numbers index both the rows and ddtt, hence the smaller of the two as bound.
        // Checking them all here means the loop below can use them directly.
        const auto events = instances_of(index, k, std::min(rows, ddtt.size()), "impact_sums");
        if (!by_matrix) {
            for (const std::size_t n : events) {
                // The history of event n ends at event n - 1, so n may equal the number of types
                // but not exceed it. The call then throws, as n is at least the bound of size + 1.
                if (n > types_idx.size()) {
                    check_index(static_cast<std::int64_t>(n), types_idx.size() + 1, "impact_sums");
                }
            }
        }
        const double b = beta[k];
        // Per-event sums (cols each for Q and H), added in event order afterwards.
        std::vector<double> part_q(events.size() * cols, 0.0);
        // Each buffer takes events * cols doubles for the current type: 1000 events and 50 columns
        // make 50000. They are freed before the next type begins.
        std::vector<double> part_h(events.size() * cols, 0.0);
        with_kernel(kernel, [&](const auto& kern) {
            over_items(events.size(), [&](std::size_t begin, std::size_t end) {
                for (std::size_t e = begin; e < end; ++e) {
                    const std::size_t n = events[e];
                    const double* drow = delta.data() + n * nh;
                    const double* qrow = qhist.data() + n * nh;
                    double* pq = part_q.data() + e * cols;
                    double* ph = part_h.data() + e * cols;
                    // In matrix mode all nh slots are scanned and padding is told by its type;
                    // otherwise only the filled slots are visited and the type is looked up by
                    // event number.
                    const std::size_t len = by_matrix ? nh : history_length(n, nh);
                    const std::size_t first = n - history_length(n, nh);
                    for (std::size_t j = 0; j < len; ++j) {
                        std::uint64_t t = 0;
                        if (by_matrix) {
                            const std::int64_t v = types_of[n * nh + j];
                            // Negative types must go before the cast, which would turn them into
                            // huge numbers. Types at or above cols are skipped further down
                            // without an error, unlike in beta_denominators.
                            if (v < 0) continue;
                            t = static_cast<std::uint64_t>(v);
                        } else {
                            t = types_idx[first + j];
                        }
                        if (t >= cols) continue;
                        pq[t] += qrow[j];
                        // The unweighted kernel mass over the last ddtt[n] of the lag. No entry of
                        // A enters here, so h depends on beta but not on A.
                        ph[t] += kern.integral(b, drow[j]) - kern.integral(b, drow[j] - ddtt[n]);
                    }
                }
            });
        });
        double* qk = q.data() + k * cols;
        double* hk = h.data() + k * cols;
        // Adding event by event, in the order of the index, keeps the rounding independent of how
        // over_items might split the work.
        for (std::size_t e = 0; e < events.size(); ++e) {
            for (std::size_t l = 0; l < cols; ++l) {
                qk[l] += part_q[e * cols + l];
                hk[l] += part_h[e * cols + l];
            }
        }
    }
}

std::vector<double> beta_denominators(const TypeIndex& index, bool by_slot_mask, std::span<const std::int64_t> types_of,
                                      std::span<const std::uint64_t> types_idx, std::span<const double> a,
                                      std::size_t cols, std::span<const double> qhist, std::span<const double> delta,
                                      std::span<const double> ddtt, std::size_t nh, std::size_t rows,
                                      std::span<const double> beta, const Kernel& kernel) {
    const std::size_t types = beta.size();
    const std::size_t a_rows = cols == 0 ? 0 : a.size() / cols;
    if (index.types() < types) throw varnex::OutOfRange("beta_denominators: fewer types in indices_of than in beta");
    if (by_slot_mask && types_of.size() < rows * nh) {
        throw varnex::InvalidArgument("beta_denominators: types_of too small");
    }
    // Types passed over in the loop keep this 0, so an entry can be zero when used as a divisor.
    std::vector<double> denom(types, 0.0);
    for (std::size_t k = 0; k < types; ++k) {
        const auto events = instances_of(index, k, std::min(rows, ddtt.size()), "beta_denominators");
        // Comes before the row check on A, so a type with no event past event 0 does not need a
        // row there.
        if (events.empty()) continue;
        if (k >= a_rows) throw varnex::OutOfRange("beta_denominators: A has fewer rows than beta has types");
        if (!by_slot_mask) {
            for (const std::size_t n : events) {
                if (n > types_idx.size()) {
                    check_index(static_cast<std::int64_t>(n), types_idx.size() + 1, "beta_denominators");
                }
            }
        }
        // With q held fixed, the expected log likelihood is stationary in beta where (sum of q) /
        // beta equals -D1 + D2. D1 sums q times the log derivative without 1 / beta, and D2 sums A
        // times the beta derivative of the kernel mass. The value returned for type k is that
        // right side.
        const double b = beta[k];
        const double* arow = a.data() + k * cols;
        // Per-event (D1, D2) pairs, combined in event order afterwards.
        std::vector<double> d1(events.size(), 0.0);
        std::vector<double> d2(events.size(), 0.0);
        with_kernel(kernel, [&](const auto& kern) {
            over_items(events.size(), [&](std::size_t begin, std::size_t end) {
                for (std::size_t e = begin; e < end; ++e) {
                    const std::size_t n = events[e];
                    const double* drow = delta.data() + n * nh;
                    const double* qrow = qhist.data() + n * nh;
                    double s1 = 0.0;
                    double s2 = 0.0;
                    if (by_slot_mask) {
                        for (std::size_t j = 0; j < nh; ++j) {
                            // Padding must be skipped before the type check, since its type
                            // int_nan would make that check throw.
                            if (std::isnan(drow[j])) continue;
                            const std::int64_t t = types_of[n * nh + j];
                            // Here an unknown type is an error, because it would index the row of
                            // A.
                            if (t < 0 || static_cast<std::uint64_t>(t) >= cols) {
                                throw varnex::OutOfRange("beta_denominators: history type " + std::to_string(t) +
                                                         " out of range for " + std::to_string(cols) + " columns of A");
                            }
                            double ln_j = 0.0;
                            double dh_j = 0.0;
                            // Both derivatives at the full lag come from one call; the second dh
                            // is taken at the shorter lag and has to be worked out by itself.
                            kern.ln_dh(b, drow[j], ln_j, dh_j);
                            s1 += qrow[j] * ln_j;
                            s2 += (dh_j - kern.dh(b, drow[j] - ddtt[n])) * arow[t];
                        }
                    } else {
                        const std::size_t len = history_length(n, nh);
                        const std::size_t first = n - len;
                        for (std::size_t j = 0; j < len; ++j) {
                            // The throw happens while the kernel loop runs, but denom is local, so
                            // the caller sees no partial result.
                            const std::size_t t = checked_type(types_idx[first + j], cols, "beta_denominators");
                            double ln_j = 0.0;
                            double dh_j = 0.0;
                            kern.ln_dh(b, drow[j], ln_j, dh_j);
                            s1 += ln_j * qrow[j];
                            s2 += arow[t] * (dh_j - kern.dh(b, drow[j] - ddtt[n]));
                        }
                    }
                    d1[e] = s1;
                    d2[e] = s2;
                }
            });
        });
        // The two modes add the same terms in a different order: this one sums D1 and D2 over all
        // events before joining them, the other joins them per event. In exact arithmetic they
        // agree, for example D1 = -1, -2 and D2 = 3, 4 give 10 either way, but rounding may
        // differ, so merging the branches could change the last digits.
        if (by_slot_mask) {
            double s1 = 0.0;
            double s2 = 0.0;
            for (std::size_t e = 0; e < events.size(); ++e) {
                s1 += d1[e];
                s2 += d2[e];
            }
            denom[k] = -s1 + s2;
        } else {
            double total = 0.0;
            for (std::size_t e = 0; e < events.size(); ++e) total = total + (-d1[e] + d2[e]);
            denom[k] = total;
        }
    }
    return denom;
}

}  // namespace varnex::hawkes
