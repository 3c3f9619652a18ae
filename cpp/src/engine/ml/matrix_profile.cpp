#include "varnex/engine/ml/matrix_profile.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <limits>
#include <numeric>
#include <string>
#include <utility>

#include "varnex/engine/errors.hpp"
#include "varnex/engine/ml/common.hpp"
#include "varnex/foundation/interrupt.hpp"
#include "varnex/foundation/number_text.hpp"
#include "varnex/foundation/scaling.hpp"

namespace varnex::engine::ml {

namespace {

constexpr double kNone = -std::numeric_limits<double>::infinity();  // correlation of "not compared"
constexpr std::size_t kBlock = 8;                                   // diagonals handled together
// A running sum is summed directly again once the magnitudes that moved it exceed kDrift times
// what it is compared with: its rounding error then stays near kDrift units in the last place
// (2^20 of them, about 1e-10 relative) of the quantity that matters.
constexpr double kDrift = 1048576.0;
constexpr std::uint64_t kStampSeed = 0x5354414D50ULL;
constexpr std::uint64_t kScrimpSeed = 0x534352494D50ULL;

// Window statistics of every subsequence and the terms of the co-moment recurrence
//   C(i, j) = C(i-1, j-1) + df[i] dg[j] + df[j] dg[i]
// with C(i, j) = sum_t (x[i+t] - mu[i]) (x[j+t] - mu[j]), df[i] = (x[i+m-1] - x[i-1]) / 2 and
// dg[i] = (x[i+m-1] - mu[i]) + (x[i-1] - mu[i-1]). Each window is centred on its first value before
// its moments are taken: e[i] = mu[i] - x[i] comes from the differences x[i+t] - x[i], which are
// exact for nearby values, so an offset of the whole series (1e12 on a walk of unit steps) cancels
// instead of costing the digits of the mean.
struct Windows {
    std::span<const double> x;
    std::size_t m = 0, l = 0, refresh = 0;
    std::vector<double> e, invn, df, dg;
    std::vector<double> df_top, dg_top, invn_top;  // see block_top()
    std::vector<char> constant;
    bool any_constant = false;

    Windows(std::span<const double> xs, std::size_t len) : x(xs), m(len), l(xs.size() - len + 1) {
        refresh = std::max<std::size_t>(1024, m);
        const auto md = static_cast<double>(m);
        e.resize(l);
        invn.resize(l);
        constant.assign(l, 0);
        // Runs of equal values decide constancy exactly.
        std::vector<std::size_t> run(x.size(), 1);
        for (std::size_t k = x.size() - 1; k-- > 0;)
            if (x[k] == x[k + 1]) run[k] = run[k + 1] + 1;
        double s = 0.0, m2 = 0.0;  // s = sum_t (x[i+t] - x[i]), m2 = sum_t (x[i+t] - mu[i])^2
        // Magnitudes of the updates of s and m2 since their last direct sums: rounding leaves s and
        // m2 within a few units in the last place of these, so a window of small variation after
        // one of large variation (1e-6 of it) sums its moments directly instead of keeping what
        // the large values leave behind.
        double s_moved = 0.0, m2_moved = 0.0;
        auto exact = [&](std::size_t i) {
            s_moved = m2_moved = 0.0;
            s = 0.0;
            for (std::size_t t = 0; t < m; ++t) s += x[i + t] - x[i];
            const double ei = s / md;
            m2 = 0.0;
            for (std::size_t t = 0; t < m; ++t) {
                const double d = (x[i + t] - x[i]) - ei;
                m2 += d * d;
            }
        };
        for (std::size_t i = 0; i < l; ++i) {
            if (i % refresh == 0) {
                exact(i);
            } else {
                const double a = x[i - 1], b = x[i + m - 1];
                const double before = s / md;
                s += (b - a) - md * (x[i] - a);
                const double dm2 = (b - a) * (((b - x[i]) - s / md) - before);
                m2 += dm2;
                s_moved += std::fabs(b - a) + md * std::fabs(x[i] - a);
                m2_moved += std::fabs(dm2);
                if (m2_moved > kDrift * m2 || s_moved * s_moved > kDrift * kDrift * md * m2) exact(i);
            }
            e[i] = s / md;
            constant[i] = run[i] >= m;
            if (!constant[i] && !(m2 > 0)) {
                exact(i);
                e[i] = s / md;
                if (!(m2 > 0)) constant[i] = 1;
            }
            if (constant[i]) any_constant = true;
            invn[i] = constant[i] ? 0.0 : 1.0 / std::sqrt(m2);
        }
        df.assign(l, 0.0);
        dg.assign(l, 0.0);
        for (std::size_t i = 1; i < l; ++i) {
            df[i] = 0.5 * (x[i + m - 1] - x[i - 1]);
            dg[i] = ((x[i + m - 1] - x[i]) - e[i]) - e[i - 1];
        }
        df_top = block_top(df);
        dg_top = block_top(dg);
        invn_top = block_top(invn);
    }

    // r[j] = the largest |v[t]| for j <= t < j + kBlock (t < l): bounds over a block of diagonals.
    std::vector<double> block_top(const std::vector<double>& v) const {
        std::vector<double> r(l);
        for (std::size_t j = 0; j < l; ++j) {
            double top = 0.0;
            for (std::size_t t = j; t < std::min(l, j + kBlock); ++t) top = std::max(top, std::fabs(v[t]));
            r[j] = top;
        }
        return r;
    }

    double comoment(std::size_t i, std::size_t j) const {
        double s = 0.0;
        for (std::size_t t = 0; t < m; ++t) s += ((x[i + t] - x[i]) - e[i]) * ((x[j + t] - x[j]) - e[j]);
        return s;
    }
    // c, the co-moment of windows i and j carried by the recurrence, or its direct sum (and `moved`
    // reset). Rounding leaves c within a few units in the last place of `moved`, the magnitudes of
    // the updates that carried it; once that is no longer small against the deviations of the two
    // windows (windows of small variation after a stretch of large variation), c is summed again.
    double settled(double c, double& moved, std::size_t i, std::size_t j) const {
        if (!(moved * invn[i] * invn[j] > kDrift)) return c;
        moved = 0.0;
        return comoment(i, j);
    }
    // Correlation with the constant-subsequence rules (1 between constants, 0.5 = distance sqrt(m)
    // between a constant and another).
    double rho(double c, std::size_t i, std::size_t j) const {
        if (any_constant && (constant[i] || constant[j])) return constant[i] && constant[j] ? 1.0 : 0.5;
        return c * invn[i] * invn[j];
    }
};

// Best correlation and its neighbour per position (ties: the smaller neighbour).
struct Best {
    std::vector<double> rho;
    std::vector<std::int64_t> idx;
    explicit Best(std::size_t l) : rho(l, kNone), idx(l, -1) {}
    void offer(std::size_t at, double r, std::int64_t j) {
        if (r > rho[at] || (r == rho[at] && j < idx[at] && r != kNone)) {
            rho[at] = r;
            idx[at] = j;
        }
    }
};

MatrixProfile finish(std::vector<Best>& parts, std::size_t m) {
    Best& out = parts.front();
    for (std::size_t p = 1; p < parts.size(); ++p)
        for (std::size_t i = 0; i < out.rho.size(); ++i) out.offer(i, parts[p].rho[i], parts[p].idx[i]);
    MatrixProfile mp;
    mp.profile.resize(out.rho.size());
    mp.index = std::move(out.idx);
    for (std::size_t i = 0; i < mp.profile.size(); ++i) {
        const double r = out.rho[i];
        mp.profile[i] = r == kNone ? std::numeric_limits<double>::infinity()
                                   : std::sqrt(std::max(0.0, 2.0 * static_cast<double>(m) * (1.0 - std::min(r, 1.0))));
    }
    return mp;
}

// Diagonals k0 .. k0 + kBlock - 1 (those below l) through the recurrence, into `best`.
template <bool HasConstant>
void diagonal_block(const Windows& w, std::size_t k0, Best& best) {
    const std::size_t l = w.l;
    const std::size_t nb = std::min(kBlock, l - k0);
    const double* df = w.df.data();
    const double* dg = w.dg.data();
    const double* invn = w.invn.data();
    double* prow = best.rho.data();
    std::int64_t* irow = best.idx.data();
    double c[kBlock];
    // A bound of the magnitudes of the updates of every c since its last direct sum, from the
    // largest |df|, |dg| and 1 / |deviation| of the block's columns (a few products per row, not per
    // diagonal). Rounding leaves each c within a few units in the last place of it; once that is no
    // longer small against the deviations of the windows (windows of small variation after a
    // stretch of large variation), the block's co-moments are summed directly again.
    double moved = 0.0;
    const std::size_t full = nb == kBlock ? l - k0 - (kBlock - 1) : 0;  // rows where every diagonal exists
    auto step = [&](std::size_t i, std::size_t count) {
        const std::size_t j0 = i + k0;
        moved += std::fabs(df[i]) * w.dg_top[j0] + w.df_top[j0] * std::fabs(dg[i]);
        if (i % w.refresh == 0 || moved * invn[i] * w.invn_top[j0] > kDrift) {
            for (std::size_t b = 0; b < count; ++b) c[b] = w.comoment(i, j0 + b);
            moved = 0.0;
        } else {
            for (std::size_t b = 0; b < count; ++b) {
                const std::size_t j = j0 + b;
                c[b] += df[i] * dg[j] + df[j] * dg[i];
            }
        }
        double row_best = kNone;
        std::int64_t row_idx = -1;
        for (std::size_t b = 0; b < count; ++b) {
            const std::size_t j = i + k0 + b;
            const double r = HasConstant ? w.rho(c[b], i, j) : c[b] * invn[i] * invn[j];
            if (r > row_best) {
                row_best = r;
                row_idx = static_cast<std::int64_t>(j);
            }
            if (r > prow[j] || (r == prow[j] && static_cast<std::int64_t>(i) < irow[j])) {
                prow[j] = r;
                irow[j] = static_cast<std::int64_t>(i);
            }
        }
        best.offer(i, row_best, row_idx);
    };
    for (std::size_t i = 0; i < full; ++i) step(i, kBlock);
    for (std::size_t i = full; i + k0 < l; ++i) step(i, std::min(nb, l - k0 - i));
}

void run_block(const Windows& w, std::size_t k0, Best& best) {
    if (w.any_constant)
        diagonal_block<true>(w, k0, best);
    else
        diagonal_block<false>(w, k0, best);
}

std::vector<std::size_t> block_starts(std::size_t excl, std::size_t l) {
    std::vector<std::size_t> starts;
    for (std::size_t k = excl + 1; k < l; k += kBlock) starts.push_back(k);
    return starts;
}

// Exact correlation profiles of single rows (MASS): sliding dot products by FFT over the series
// centred on its mean, then the co-moments QT - m mu_i mu_j.
class Mass {
public:
    explicit Mass(const Windows& w) : w_(w), fft_(fast_fft_size(w.x.size())) {
        double g = 0.0;
        for (double v : w.x) g += v;
        g /= static_cast<double>(w.x.size());
        centred_.resize(w.x.size());
        for (std::size_t i = 0; i < w.x.size(); ++i) centred_[i] = w.x[i] - g;
        double ss = 0.0;
        for (double v : centred_) ss += v * v;
        fft_scale_ = 2.0 * std::sqrt(ss);
        mu_.resize(w.l);
        for (std::size_t i = 0; i < w.l; ++i) mu_[i] = (w.x[i] - g) + w.e[i];
        spectrum_.resize(fft_.bins());
        fft_.forward(centred_, spectrum_.data());
    }
    // Correlation of subsequence i with every subsequence (constant rules applied).
    // `work` is the FFTs' working storage (one per thread).
    void row(std::size_t i, std::vector<double>& out, RealFFT::Work& work) const {
        const std::size_t n = fft_.size(), m = w_.m;
        std::vector<double> q(n, 0.0), y(n);
        double qq = 0.0;
        for (std::size_t t = 0; t < m; ++t) {
            q[t] = centred_[i + m - 1 - t];
            qq += q[t] * q[t];
        }
        std::vector<std::complex<double>> s(fft_.bins());
        fft_.forward(q, s.data(), work);
        for (std::size_t k = 0; k < s.size(); ++k) s[k] *= spectrum_[k];
        fft_.inverse(s.data(), y.data(), work);
        out.resize(w_.l);
        const double scale = 1.0 / static_cast<double>(n);
        // Rounding leaves the sliding products within a few units in the last place of 2 |q| |x|
        // (the FFT; measured errors stay below 1.3 |q| |x|) and of m |mu_i mu_j| (the subtraction
        // of the means); where that is no longer small against the deviations of the two windows
        // (a window of small variation in a series of large variation elsewhere), the co-moment is
        // summed directly.
        const double fft_bound = fft_scale_ * std::sqrt(qq), md = static_cast<double>(m);
        const double* invn = w_.invn.data();
        for (std::size_t j = 0; j < w_.l; ++j) {
            double c = y[j + m - 1] * scale - md * mu_[i] * mu_[j];
            if ((fft_bound + 2.0 * md * std::fabs(mu_[i] * mu_[j])) * invn[i] * invn[j] > kDrift) c = w_.comoment(i, j);
            out[j] = w_.rho(c, i, j);
        }
    }

private:
    const Windows& w_;
    RealFFT fft_;
    std::vector<double> centred_, mu_;
    double fft_scale_ = 0.0;  // 2 |x - mean|
    std::vector<std::complex<double>> spectrum_;
};

// Updates row i and every column from a correlation profile of row i (outside the zone).
void offer_row(Best& best, std::size_t i, const std::vector<double>& r, std::size_t excl) {
    for (std::size_t j = 0; j < r.size(); ++j) {
        const std::size_t gap = i > j ? i - j : j - i;
        if (gap <= excl) continue;
        best.offer(i, r[j], static_cast<std::int64_t>(j));
        best.offer(j, r[j], static_cast<std::int64_t>(i));
    }
}

std::size_t zone_of(std::size_t m) { return (m + 3) / 4; }

// The values times the power of two that brings the largest magnitude into [0.5, 1). The product
// is exact and z-normalised distances do not depend on the scale, so the profile is that of the
// given values; only the sums of squares and co-moments no longer overflow (values near 1e300)
// or underflow (values near 1e-300).
std::vector<double> unit_scaled(std::span<const double> x) {
    std::vector<double> out(x.begin(), x.end());
    const int e = unit_exponent(largest_magnitude(x));
    if (e == 0) return out;
    for (double& v : out) v = std::ldexp(v, -e);
    return out;
}

double to_distance(double r, std::size_t m) {
    return std::sqrt(std::max(0.0, 2.0 * static_cast<double>(m) * (1.0 - std::min(r, 1.0))));
}

// The positions of the finite entries of a profile, smallest value first (or largest first), ties
// by position: the order a stable sort of the positions by value gives. They are ranked a chunk at
// a time, the chunk doubling each time: a pass over the profile keeps the chunk's worth of entries
// that rank first among those after the last one given, in a heap. A caller that stops after a few
// positions so pays for a few passes instead of sorting the whole profile, and holds the chunk only.
class RankedPositions {
public:
    RankedPositions(std::span<const double> profile, bool largest_first, std::size_t first_chunk)
        : profile_(profile),
          sign_(largest_first ? -1.0 : 1.0),
          chunk_(std::clamp<std::size_t>(first_chunk, 1, std::max<std::size_t>(profile.size(), 1))) {}

    // The next position into `out`; false once every finite entry was given.
    bool next(std::size_t& out) {
        if (next_ == ranked_.size() && !rank_more()) return false;
        out = ranked_[next_++].second;
        return true;
    }

private:
    using Key = std::pair<double, std::size_t>;  // (value, negated when largest first; position)

    bool rank_more() {
        if (done_) return false;
        const bool after = !ranked_.empty();
        const Key last = after ? ranked_.back() : Key{};
        ranked_.clear();
        next_ = 0;
        const bool all = chunk_ >= profile_.size();
        for (std::size_t i = 0; i < profile_.size(); ++i) {
            if (!std::isfinite(profile_[i])) continue;
            const Key key{sign_ * profile_[i], i};
            if (after && !(last < key)) continue;
            if (all) {
                ranked_.push_back(key);
            } else if (ranked_.size() < chunk_) {
                ranked_.push_back(key);
                std::push_heap(ranked_.begin(), ranked_.end());
            } else if (key < ranked_.front()) {
                std::pop_heap(ranked_.begin(), ranked_.end());
                ranked_.back() = key;
                std::push_heap(ranked_.begin(), ranked_.end());
            }
        }
        if (all) {
            std::sort(ranked_.begin(), ranked_.end());
        } else {
            std::sort_heap(ranked_.begin(), ranked_.end());
        }
        done_ = all || ranked_.size() < chunk_;  // every entry left is in this chunk
        chunk_ = chunk_ > profile_.size() / 2 ? profile_.size() : 2 * chunk_;
        return !ranked_.empty();
    }

    std::span<const double> profile_;
    double sign_;
    std::size_t chunk_;
    std::vector<Key> ranked_;
    std::size_t next_ = 0;
    bool done_ = false;
};

}  // namespace

std::int64_t exclusion_zone(std::int64_t m) { return (m + 3) / 4; }

void check_profile_input(std::span<const double> x, std::int64_t m) {
    const auto n = static_cast<std::int64_t>(x.size());
    if (m < 3 || m > n / 2)
        throw InvalidArgument("the subsequence length m must lie between 3 and half the series length (" +
                              std::to_string(n / 2) + "), got " + std::to_string(m));
    for (std::size_t i = 0; i < x.size(); ++i)
        if (!std::isfinite(x[i]))
            throw InvalidArgument("a matrix profile needs finite values; value " + std::to_string(i) + " is " +
                                  varnex::fixed_text(x[i]));
}

MatrixProfile stomp(std::span<const double> x, std::int64_t m, unsigned threads) {
    check_profile_input(x, m);
    const auto xs = unit_scaled(x);
    const Windows w(xs, static_cast<std::size_t>(m));
    const auto starts = block_starts(zone_of(w.m), w.l);
    const unsigned t =
        std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(std::max<std::size_t>(1, starts.size()))));
    std::vector<Best> parts(t, Best(w.l));
    parallel_for(starts.size(), t, [&](unsigned worker, std::size_t b) {
        poll_interrupt();
        run_block(w, starts[b], parts[worker]);
    });
    return finish(parts, w.m);
}

MatrixProfile stamp(std::span<const double> x, std::int64_t m, double sampling, unsigned threads) {
    check_profile_input(x, m);
    if (!std::isfinite(sampling) || sampling <= 0 || sampling > 1)
        throw InvalidArgument("sampling must lie in (0, 1], got " + varnex::fixed_text(sampling));
    const auto xs = unit_scaled(x);
    const Windows w(xs, static_cast<std::size_t>(m));
    const Mass mass(w);
    std::vector<std::size_t> rows(w.l);
    std::iota(rows.begin(), rows.end(), 0);
    SplitMix64 rng(kStampSeed);
    rng.shuffle(rows);
    const auto count =
        std::clamp<std::size_t>(static_cast<std::size_t>(std::llround(sampling * static_cast<double>(w.l))), 1, w.l);
    const unsigned t = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(count)));
    std::vector<Best> parts(t, Best(w.l));
    const std::size_t excl = zone_of(w.m);
    // Each worker's profile row and FFT storage, freed when the call returns.
    std::vector<std::vector<double>> row_of(t);
    std::vector<RealFFT::Work> fft_of(t);
    parallel_for(count, t, [&](unsigned worker, std::size_t k) {
        poll_interrupt();
        std::vector<double>& r = row_of[worker];
        mass.row(rows[k], r, fft_of[worker]);
        offer_row(parts[worker], rows[k], r, excl);
    });
    return finish(parts, w.m);
}

MatrixProfile scrimp_plus_plus(std::span<const double> x, std::int64_t m, double relative_step_size,
                               double runtime_seconds, unsigned threads) {
    check_profile_input(x, m);
    if (!std::isfinite(relative_step_size) || relative_step_size <= 0)
        throw InvalidArgument("relative_step_size must be a positive number");
    if (std::isnan(runtime_seconds)) throw InvalidArgument("runtime must be a number");
    const auto start = std::chrono::steady_clock::now();
    const auto xs = unit_scaled(x);
    const Windows w(xs, static_cast<std::size_t>(m));
    const std::size_t l = w.l, excl = zone_of(w.m);
    const auto s =
        std::max<std::size_t>(1, static_cast<std::size_t>(std::floor(relative_step_size * static_cast<double>(m))));
    const Mass mass(w);
    std::vector<std::size_t> pre;
    for (std::size_t i = 0; i < l; i += s) pre.push_back(i);
    const unsigned t = std::max(1u, threads);
    std::vector<Best> parts(t, Best(l));
    // The clock is read before every PreSCRIMP row and every block of diagonals; once the time is
    // up, the rest is skipped.
    const bool timed = runtime_seconds >= 0;
    const auto deadline = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(timed ? std::min(runtime_seconds, 1e9) : 0.0));
    std::atomic<bool> expired{false};
    auto out_of_time = [&] {
        if (!timed) return false;
        if (expired.load(std::memory_order_relaxed)) return true;
        if (std::chrono::steady_clock::now() < deadline) return false;
        expired = true;
        return true;
    };
    // PreSCRIMP: a MASS profile every s rows, then its best match's diagonal s - 1 steps either way.
    // The first row always runs, so that every subsequence has an upper bound.
    std::vector<std::vector<double>> row_of(t);
    std::vector<RealFFT::Work> fft_of(t);
    parallel_for(pre.size(), t, [&](unsigned worker, std::size_t p) {
        poll_interrupt();
        if (p > 0 && out_of_time()) return;
        Best& best = parts[worker];
        const std::size_t i = pre[p];
        std::vector<double>& r = row_of[worker];
        mass.row(i, r, fft_of[worker]);
        offer_row(best, i, r, excl);
        std::int64_t jb = -1;
        double rb = kNone;
        for (std::size_t j = 0; j < l; ++j)
            if ((i > j ? i - j : j - i) > excl && r[j] > rb) rb = r[j], jb = static_cast<std::int64_t>(j);
        if (jb < 0) return;
        const auto j = static_cast<std::size_t>(jb);
        const double c0 = w.comoment(i, j);
        double c = c0, moved = 0.0;
        for (std::size_t q = 1; q < s && i + q < l && j + q < l; ++q) {
            const std::size_t a = i + q, b = j + q;
            const double u = w.df[a] * w.dg[b], v = w.df[b] * w.dg[a];
            c += u + v;
            moved += std::fabs(u) + std::fabs(v);
            c = w.settled(c, moved, a, b);
            const double rr = w.rho(c, a, b);
            best.offer(a, rr, static_cast<std::int64_t>(b));
            best.offer(b, rr, static_cast<std::int64_t>(a));
        }
        c = c0;
        moved = 0.0;
        for (std::size_t q = 1; q < s && q <= i && q <= j; ++q) {
            const std::size_t a = i - q + 1, b = j - q + 1;  // step back from (a, b) to (a - 1, b - 1)
            const double u = w.df[a] * w.dg[b], v = w.df[b] * w.dg[a];
            c -= u + v;
            moved += std::fabs(u) + std::fabs(v);
            c = w.settled(c, moved, a - 1, b - 1);
            const double rr = w.rho(c, a - 1, b - 1);
            best.offer(a - 1, rr, static_cast<std::int64_t>(b - 1));
            best.offer(b - 1, rr, static_cast<std::int64_t>(a - 1));
        }
    });
    // SCRIMP: blocks of diagonals in a seeded random order until the time is up.
    auto starts = block_starts(excl, l);
    SplitMix64 rng(kScrimpSeed);
    rng.shuffle(starts);
    parallel_for(starts.size(), t, [&](unsigned worker, std::size_t b) {
        poll_interrupt();
        if (!out_of_time()) run_block(w, starts[b], parts[worker]);
    });
    return finish(parts, w.m);
}

std::vector<double> distance_profile(std::span<const double> x, std::int64_t m, std::int64_t i) {
    check_profile_input(x, m);
    const auto xs = unit_scaled(x);
    const Windows w(xs, static_cast<std::size_t>(m));
    if (i < 0 || static_cast<std::size_t>(i) >= w.l) throw OutOfRange("subsequence index out of range");
    const Mass mass(w);
    std::vector<double> r;
    RealFFT::Work fft;
    mass.row(static_cast<std::size_t>(i), r, fft);
    for (double& v : r) v = to_distance(v, w.m);
    return r;
}

std::vector<std::size_t> discords(std::span<const double> profile, std::int64_t m, double zone, std::int64_t k) {
    if (k < 0) throw InvalidArgument("the number of discords k must be >= 0");
    if (std::isnan(zone)) throw InvalidArgument("the exclusion zone must be a number");
    const double z = zone < 0 ? static_cast<double>(exclusion_zone(m)) : zone;
    // A position is near a discord taken before when it lies within `reach` = floor(z) positions
    // of it: the positions are marked as each discord is taken, so that every candidate is looked
    // up once instead of being compared with every discord so far. Discords lie more than z apart,
    // so the marks of all of them cover about twice the profile's length at most.
    const std::size_t l = profile.size();
    const auto reach = static_cast<std::size_t>(std::min(z, static_cast<double>(l)));
    // Every candidate passed over was marked by one of the first k - 1 discords, each marking at
    // most 2 * reach + 1 positions: the k discords lie among the first k + (k - 1) * (2 * reach + 1)
    // candidates, which are ranked at once.
    const auto ku = static_cast<std::size_t>(std::min<std::int64_t>(k, static_cast<std::int64_t>(l)));
    const std::size_t span = 2 * reach + 1;
    const std::size_t wanted = ku == 0 ? 1 : (ku - 1 > l / span ? l : ku + (ku - 1) * span);
    RankedPositions order(profile, true, wanted);
    std::vector<char> near(l, 0);
    std::vector<std::size_t> out;
    for (std::size_t i = 0; static_cast<std::int64_t>(out.size()) < k && order.next(i);) {
        if (near[i]) continue;
        out.push_back(i);
        const std::size_t lo = i > reach ? i - reach : 0, hi = std::min(l - 1, i + reach);
        std::fill(near.begin() + static_cast<std::ptrdiff_t>(lo), near.begin() + static_cast<std::ptrdiff_t>(hi) + 1,
                  1);
    }
    return out;
}

std::vector<Motif> motifs(std::span<const double> x, std::span<const double> profile,
                          std::span<const std::int64_t> index, std::int64_t max_motifs, double radius,
                          std::int64_t n_neighbors, double zone) {
    if (profile.size() != index.size())
        throw InvalidArgument("the matrix profile and its index differ in length (" + std::to_string(profile.size()) +
                              " and " + std::to_string(index.size()) + ")");
    if (profile.empty() || profile.size() > x.size())
        throw InvalidArgument("the matrix profile does not fit the series");
    const auto m = static_cast<std::int64_t>(x.size() - profile.size() + 1);
    check_profile_input(x, m);
    if (max_motifs < 0) throw InvalidArgument("max_motifs must be >= 0");
    if (!std::isfinite(radius) || radius < 0) throw InvalidArgument("radius must be a finite number >= 0");
    if (std::isnan(zone)) throw InvalidArgument("the exclusion zone must be a number");
    const std::size_t l = profile.size();
    for (std::int64_t j : index)
        if (j < -1 || j >= static_cast<std::int64_t>(l))
            throw InvalidArgument("a matrix-profile index entry is out of range");
    const double z = zone < 0 ? static_cast<double>(exclusion_zone(m)) : zone;
    const auto xs = unit_scaled(x);
    const Windows w(xs, static_cast<std::size_t>(m));
    const Mass mass(w);
    // A candidate is passed over when it or its neighbour is excluded or it has no neighbour, which
    // no count bounds: the candidates are ranked in doubling chunks as they are needed.
    const auto mu = static_cast<std::size_t>(std::min<std::int64_t>(max_motifs, static_cast<std::int64_t>(l)));
    RankedPositions order(profile, false, std::max<std::size_t>(4 * mu, 64));
    std::vector<char> excluded(l, 0);
    const auto reach = static_cast<std::size_t>(std::min(z, static_cast<double>(l)));
    auto block = [&](std::vector<char>& mask, std::size_t p) {
        const std::size_t lo = p > reach ? p - reach : 0, hi = std::min(l - 1, p + reach);
        for (std::size_t q = lo; q <= hi; ++q) mask[q] = 1;
    };
    std::vector<Motif> out;
    std::vector<double> r;
    RealFFT::Work fft;
    for (std::size_t i = 0; static_cast<std::int64_t>(out.size()) < max_motifs && order.next(i);) {
        if (excluded[i] || index[i] < 0 || excluded[static_cast<std::size_t>(index[i])]) continue;
        const auto j = static_cast<std::size_t>(index[i]);
        Motif motif;
        motif.distance = profile[i];
        motif.members = {i, j};
        mass.row(i, r, fft);
        std::vector<char> near(l, 0);
        block(near, i);
        block(near, j);
        std::vector<std::pair<double, std::size_t>> cands;
        const double limit = radius * motif.distance;
        for (std::size_t p = 0; p < l; ++p) {
            const double d = to_distance(r[p], w.m);
            if (!near[p] && !excluded[p] && d <= limit) cands.emplace_back(d, p);
        }
        std::sort(cands.begin(), cands.end());
        std::int64_t added = 0;
        for (const auto& [d, p] : cands) {
            if (n_neighbors >= 0 && added >= n_neighbors) break;
            if (near[p]) continue;
            motif.members.push_back(p);
            block(near, p);
            ++added;
        }
        for (std::size_t p : motif.members) block(excluded, p);
        out.push_back(std::move(motif));
    }
    return out;
}

std::vector<double> fluss(std::span<const std::int64_t> index, std::int64_t m) {
    if (m < -1) throw InvalidArgument("m must be -1 (no end correction) or >= 0");
    const std::size_t k = index.size();
    std::vector<double> marks(k + 1, 0.0);
    for (std::size_t i = 0; i < k; ++i) {
        const std::int64_t j = index[i];
        if (j == -1) continue;
        if (j < -1 || j >= static_cast<std::int64_t>(k))
            throw InvalidArgument("a matrix-profile index entry is out of range");
        const auto a = std::min<std::size_t>(i, static_cast<std::size_t>(j));
        const auto b = std::max<std::size_t>(i, static_cast<std::size_t>(j));
        marks[a] += 1.0;
        marks[b] -= 1.0;
    }
    std::vector<double> cac(k);
    double arcs = 0.0;
    const double kd = static_cast<double>(k);
    for (std::size_t i = 0; i < k; ++i) {
        arcs += marks[i];
        const double id = static_cast<double>(i);
        const double iac = 2.0 * id * (kd - id) / kd;
        cac[i] = iac > 0 ? std::min(arcs / iac, 1.0) : 1.0;
    }
    if (m >= 0) {
        const std::size_t edge = m > static_cast<std::int64_t>(k) / 5 ? k : static_cast<std::size_t>(5 * m);
        for (std::size_t i = 0; i < std::min(edge, k); ++i) {
            cac[i] = 1.0;
            cac[k - 1 - i] = 1.0;
        }
    }
    return cac;
}

}  // namespace varnex::engine::ml
