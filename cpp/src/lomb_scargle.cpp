#include "varnex/lomb_scargle.hpp"

#include <kissfft/kissfft.hh>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <stdexcept>

#include "varnex/summation.hpp"

namespace varnex::lomb_scargle {

namespace {

using cpx = std::complex<double>;

// (k - 1)! for k = 1 .. 10; entry 0 unused.
constexpr double kFactorial[kMaxOrder + 1] = {0, 1, 1, 2, 6, 24, 120, 720, 5040, 40320, 362880};

// numpy's floor modulo of floats.
double floor_mod(double a, double b) {
    double mod = std::fmod(a, b);
    if (mod != 0.0) {
        if ((b < 0) != (mod < 0)) mod += b;
    } else {
        mod = std::copysign(0.0, b);
    }
    return mod;
}

void check_order(int order) {
    if (order < 1 || order > kMaxOrder) throw std::invalid_argument("extirpolation order must lie in [1, 10]");
}

// Size of a product of positive factors truncated toward zero, refused when it cannot
// be a size.
std::size_t truncated_size(double value, const char* what) {
    if (!std::isfinite(value) || value >= 0x1p62) throw std::invalid_argument(std::string(what) + " is too large or not finite");
    if (value < 1.0) return 0;
    return static_cast<std::size_t>(value);
}

// One FFT plan per thread, reused while the transform length stays the same.
const kissfft<double>& plan_for(std::size_t length) {
    thread_local std::unique_ptr<kissfft<double>> plan;
    thread_local std::size_t plan_length = 0;
    if (!plan || plan_length != length) {
        plan.reset();
        plan = std::make_unique<kissfft<double>>(length, /*inverse=*/true);  // exp(+2 pi i k m / length)
        plan_length = length;
    }
    return *plan;
}

// exp(+2 pi i j / n) for 0 <= j < n, n a power of two, from two tables of about sqrt(n)
// entries each.
class Twiddles {
public:
    explicit Twiddles(std::size_t n) : n_(n) {
        unsigned bits = 0;
        while ((std::size_t{1} << bits) < n) ++bits;
        shift_ = bits / 2;
        mask_ = (std::size_t{1} << shift_) - 1;
        lo_.resize(std::size_t{1} << shift_);
        hi_.resize(n >> shift_);
        const double step = 2.0 * std::numbers::pi / static_cast<double>(n);
        for (std::size_t i = 0; i < lo_.size(); ++i) lo_[i] = std::polar(1.0, step * static_cast<double>(i));
        for (std::size_t i = 0; i < hi_.size(); ++i) lo_hi_angle(i);
    }
    cpx operator()(std::size_t j) const { return hi_[(j % n_) >> shift_] * lo_[j & mask_]; }
    std::size_t bytes() const { return (lo_.size() + hi_.size()) * sizeof(cpx); }

private:
    void lo_hi_angle(std::size_t i) {
        // Reduce the angle exactly before evaluating: i << shift_ < n.
        const double step = 2.0 * std::numbers::pi / static_cast<double>(n_);
        hi_[i] = std::polar(1.0, step * static_cast<double>(i << shift_));
    }
    std::size_t n_;
    unsigned shift_ = 0;
    std::size_t mask_ = 0;
    std::vector<cpx> lo_, hi_;
};

// Unnormalised positive-exponent transform of the real grid described by `shares`
// (grid length n = r * p), evaluated at the bins 1 .. nout (out[k] for k = 1 .. nout).
// The grid is never formed: subsequence q of the grid, g[r * i + q], i < p, is
// gathered from the shares that fall on it, two subsequences at a time as the real
// and imaginary parts of one length-p transform; bin k of the whole grid is
// sum_q exp(2 pi i k q / n) * S_q[k].
void decimated_transform(const std::vector<Share>& shares, std::size_t n, std::size_t p, std::size_t nout,
                         const Twiddles& twiddle, std::vector<cpx>& in, std::vector<cpx>& fft_out,
                         std::vector<cpx>& out) {
    const std::size_t r = n / p;
    const kissfft<double>& fft = plan_for(p);
    std::fill(out.begin(), out.end(), cpx{});

    // Stable bucketing of the shares by subsequence keeps each element's additions in
    // sample order, so every grid value is the one the sequential spreading gives.
    std::vector<std::size_t> start(r + 1, 0);
    for (const Share& s : shares) ++start[s.index % r + 1];
    for (std::size_t q = 0; q < r; ++q) start[q + 1] += start[q];
    std::vector<std::size_t> order(shares.size());
    {
        std::vector<std::size_t> fill = start;
        for (std::size_t i = 0; i < shares.size(); ++i) order[fill[shares[i].index % r]++] = i;
    }

    auto gather = [&](std::size_t q, bool imaginary) {
        for (std::size_t b = start[q]; b < start[q + 1]; ++b) {
            const Share& s = shares[order[b]];
            cpx& cell = in[s.index / r];
            if (imaginary) {
                cell.imag(cell.imag() + s.amount);
            } else {
                cell.real(cell.real() + s.amount);
            }
        }
    };

    if (r == 1) {
        std::fill(in.begin(), in.end(), cpx{});
        gather(0, false);
        fft.transform(in.data(), fft_out.data());
        for (std::size_t k = 1; k <= nout; ++k) out[k] = fft_out[k];
        return;
    }
    for (std::size_t q = 0; q < r; q += 2) {
        if (start[q] == start[q + 2]) continue;  // both subsequences empty
        std::fill(in.begin(), in.end(), cpx{});
        gather(q, false);
        gather(q + 1, true);
        fft.transform(in.data(), fft_out.data());
        for (std::size_t k = 1; k <= nout; ++k) {
            const cpx zk = fft_out[k];
            const cpx zc = std::conj(fft_out[p - k]);
            const cpx even = 0.5 * (zk + zc);                   // transform of subsequence q
            const cpx d = zk - zc;
            const cpx odd(0.5 * d.imag(), -0.5 * d.real());     // transform of subsequence q + 1
            out[k] += twiddle(k * q) * even + twiddle(k * (q + 1)) * odd;
        }
    }
}

}  // namespace

std::size_t extirpolation_shares(double value, std::size_t n, double pos, int order, Share* out) {
    check_order(order);
    const auto m = static_cast<std::size_t>(order);
    if (n < m) throw std::invalid_argument("extirpolation grid is shorter than the order");
    if (!std::isfinite(pos)) throw std::domain_error("extirpolation position is not a finite number");
    if (pos < 0.0 || pos >= static_cast<double>(n)) throw std::domain_error("extirpolation position lies outside the grid");

    const double whole = std::trunc(pos);
    if (pos == whole) {
        out[0] = {static_cast<std::size_t>(whole), value};
        return 1;
    }
    const double first = std::trunc((pos - 0.5 * static_cast<double>(order)) + 1.0);
    const std::size_t ilo = std::min(first > 0.0 ? static_cast<std::size_t>(first) : std::size_t{0}, n - m);
    const std::size_t ihi = ilo + m - 1;
    double nden = kFactorial[order];
    double fac = pos - static_cast<double>(ilo);
    for (std::size_t j = ilo + 1; j <= ihi; ++j) fac = fac * (pos - static_cast<double>(j));
    std::size_t count = 0;
    out[count++] = {ihi, (value * fac) / (nden * (pos - static_cast<double>(ihi)))};
    for (std::size_t j = ihi; j-- > ilo;) {
        nden = (nden / static_cast<double>(j + 1 - ilo)) * (static_cast<double>(j) - static_cast<double>(ihi));
        out[count++] = {j, (value * fac) / (nden * (pos - static_cast<double>(j)))};
    }
    return count;
}

void extirpolate(double value, std::span<std::complex<double>> grid, double pos, int order) {
    Share shares[kMaxOrder];
    const std::size_t count = extirpolation_shares(value, grid.size(), pos, order, shares);
    for (std::size_t i = 0; i < count; ++i) {
        auto& cell = grid[shares[i].index];
        cell.real(cell.real() + shares[i].amount);
    }
}

GridSize grid_size(std::size_t n, double ofac, double hifac, int macc) {
    check_order(macc);
    const double dn = static_cast<double>(n);
    GridSize g{};
    g.nout = truncated_size(0.5 * ofac * hifac * dn, "number of frequencies");
    g.nfreqt = truncated_size(ofac * hifac * dn * static_cast<double>(macc), "grid size");
    if (g.nout < 1) throw std::invalid_argument("the periodogram has no frequency (0.5 * ofac * hifac * n < 1)");
    g.nfreq = 64;
    while (g.nfreq < g.nfreqt) g.nfreq *= 2;
    g.ndim = 2 * g.nfreq;
    return g;
}

Periodogram fast_periodogram(std::span<const double> t, std::span<const double> y, double ofac, double hifac,
                             int macc) {
    const std::size_t n = t.size();
    if (n != y.size()) throw std::invalid_argument("time and value arrays differ in length");
    if (n == 0) throw std::invalid_argument("the periodogram needs at least one sample");
    const GridSize g = grid_size(n, ofac, hifac, macc);

    const double ave = summation::pairwise_sum(y) / static_cast<double>(n);
    std::vector<double> dev(n);
    for (std::size_t j = 0; j < n; ++j) dev[j] = (y[j] - ave) * (y[j] - ave);
    const double var = summation::pairwise_sum(dev) / static_cast<double>(n - 1);

    for (double tj : t) {
        if (!std::isfinite(tj)) throw std::domain_error("time stamps must be finite");
    }
    const auto [min_it, max_it] = std::minmax_element(t.begin(), t.end());
    const double xmin = *min_it;
    const double xdif = *max_it - xmin;
    const double ndim = static_cast<double>(g.ndim);
    const double fac = ndim / (xdif * ofac);

    // Shares of both grids, in sample order (values first, then weights, per sample).
    std::vector<Share> values, weights;
    values.reserve(n * static_cast<std::size_t>(macc));
    weights.reserve(n * static_cast<std::size_t>(macc));
    Share buf[kMaxOrder];
    for (std::size_t j = 0; j < n; ++j) {
        const double ck = floor_mod((t[j] - xmin) * fac, ndim);
        const double ckk = floor_mod(2.0 * ck, ndim);
        std::size_t c = extirpolation_shares(y[j] - ave, g.ndim, ck, macc, buf);
        values.insert(values.end(), buf, buf + c);
        c = extirpolation_shares(1.0, g.ndim, ckk, macc, buf);
        weights.insert(weights.end(), buf, buf + c);
    }

    std::size_t p = 1;
    while (p < g.nout + 1) p *= 2;
    p = std::min(p, g.ndim);
    const Twiddles twiddle(g.ndim);
    std::vector<cpx> in(p), fft_out(p), w1(g.nout + 1), w2(g.nout + 1);
    decimated_transform(values, g.ndim, p, g.nout, twiddle, in, fft_out, w1);
    decimated_transform(weights, g.ndim, p, g.nout, twiddle, in, fft_out, w2);

    Periodogram res;
    res.nout = g.nout;
    res.work_bytes = (3 * p + 2 * (g.nout + 1)) * sizeof(cpx) + twiddle.bytes() +
                     (values.capacity() + weights.capacity()) * sizeof(Share);
    res.frequencies.resize(g.nout);
    res.powers.resize(g.nout);
    const double dn = static_cast<double>(n);
    for (std::size_t k = 0; k < g.nout; ++k) {
        const double rwk1 = w1[k + 1].real(), iwk1 = w1[k + 1].imag();
        const double rwk2 = w2[k + 1].real(), iwk2 = w2[k + 1].imag();
        const double hypo2 = 2.0 * std::abs(w2[k + 1]);
        const double hc2wt = rwk2 / hypo2;
        const double hs2wt = iwk2 / hypo2;
        const double cwt = std::sqrt(0.5 + hc2wt);
        const double sign = hs2wt > 0.0 ? 1.0 : (hs2wt < 0.0 ? -1.0 : (hs2wt == 0.0 ? 0.0 : hs2wt));
        const double swt = sign * std::sqrt(0.5 - hc2wt);
        const double den = 0.5 * dn + hc2wt * rwk2 + hs2wt * iwk2;
        const double c = cwt * rwk1 + swt * iwk1;
        const double s = cwt * iwk1 - swt * rwk1;
        const double cterm = (c * c) / den;
        const double sterm = (s * s) / (dn - den);
        res.powers[k] = (cterm + sterm) / (2.0 * var);
    }
    const double df = 1.0 / (xdif * ofac);
    for (std::size_t k = 0; k < g.nout; ++k) res.frequencies[k] = df * (static_cast<double>(k) + 1.0);

    double pmax = res.powers[0];
    std::size_t jmax = 0;
    for (std::size_t k = 0; k < g.nout; ++k) {
        const double pk = res.powers[k];
        if (std::isnan(pk)) {
            pmax = pk;
            jmax = k;
            break;
        }
        if (pk > pmax) {
            pmax = pk;
            jmax = k;
        }
    }
    const double expy = std::exp(-pmax);
    const double effm = 2.0 * static_cast<double>(g.nout) / ofac;
    double prob = effm * expy;
    if (prob > 0.01) prob = 1.0 - std::pow(1.0 - expy, effm);
    res.jmax = jmax;
    res.prob = prob;
    return res;
}

}  // namespace varnex::lomb_scargle
