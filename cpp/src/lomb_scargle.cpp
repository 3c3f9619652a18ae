#include "varnex/lomb_scargle.hpp"

#include <kissfft/kissfft.hh>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <thread>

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

// FFT plans of the calling thread, the two most recent lengths kept. kissfft's transform
// is const, so the worker threads of one call share them.
const kissfft<double>& plan_for(std::size_t length) {
    struct Cached {
        std::size_t length = 0;
        std::unique_ptr<kissfft<double>> plan;
    };
    thread_local Cached cache[2];
    if (cache[0].plan && cache[0].length == length) return *cache[0].plan;
    if (cache[1].plan && cache[1].length == length) {
        std::swap(cache[0], cache[1]);
        return *cache[0].plan;
    }
    cache[1] = std::move(cache[0]);
    cache[0].length = length;
    cache[0].plan = std::make_unique<kissfft<double>>(length, /*inverse=*/true);  // exp(+2 pi i k m / length)
    return *cache[0].plan;
}

// exp(+2 pi i j / n) for any j (taken modulo n), n a power of two, from two tables of
// about sqrt(n) entries each.
class Twiddles {
public:
    explicit Twiddles(std::size_t n) : mask_n_(n - 1) {
        unsigned bits = 0;
        while ((std::size_t{1} << bits) < n) ++bits;
        shift_ = bits / 2;
        mask_ = (std::size_t{1} << shift_) - 1;
        lo_.resize(std::size_t{1} << shift_);
        hi_.resize(n >> shift_);
        const double step = 2.0 * std::numbers::pi / static_cast<double>(n);
        for (std::size_t i = 0; i < lo_.size(); ++i) lo_[i] = std::polar(1.0, step * static_cast<double>(i));
        for (std::size_t i = 0; i < hi_.size(); ++i) hi_[i] = std::polar(1.0, step * static_cast<double>(i << shift_));
    }
    cpx operator()(std::size_t j) const {
        j &= mask_n_;
        return hi_[j >> shift_] * lo_[j & mask_];
    }
    std::size_t bytes() const { return (lo_.size() + hi_.size()) * sizeof(cpx); }

private:
    std::size_t mask_n_;
    unsigned shift_ = 0;
    std::size_t mask_ = 0;
    std::vector<cpx> lo_, hi_;
};

// Longest subsequence transform: bounds the work buffers of each thread.
constexpr std::size_t kMaxTransform = std::size_t{1} << 16;
// The subsequence pairs of one grid are split into this many fixed chunks, each summed
// into its own partial result; the partials are added in chunk order, so the result does
// not depend on the number of threads that run the chunks.
constexpr std::size_t kChunks = 2;
constexpr unsigned kMaxThreads = 4;
// Twiddle recurrences are restarted from the table after this many steps.
constexpr std::size_t kAnchor = 64;

// Number of subsequences r (a power of two dividing n) for the decimated transform of a
// grid with the given shares: r transforms of length p = n / r cost about
// (pairs of non-empty subsequences) * p log2 p butterflies, and combining them at the
// nout bins about (pairs of non-empty subsequences) * nout complex products.
std::size_t choose_subsequences(const std::vector<Share>& shares, std::size_t n, std::size_t nout) {
    std::size_t p_max = 1;
    while (p_max < nout + 1) p_max *= 2;
    p_max = std::min({p_max, n, kMaxTransform});
    std::size_t best_r = n / p_max;
    double best_cost = std::numeric_limits<double>::infinity();
    std::vector<char> used;
    for (std::size_t p = p_max; p >= 64; p /= 2) {
        const std::size_t r = n / p;
        used.assign(r, 0);
        for (const Share& s : shares) used[s.index % r] = 1;
        std::size_t pairs = 0;
        for (std::size_t q = 0; q < r; q += 2) pairs += (used[q] || (q + 1 < r && used[q + 1])) ? 1 : 0;
        const double dp = static_cast<double>(p);
        const double cost = static_cast<double>(pairs) * (dp * std::log2(dp) + (r > 1 ? 2.0 * static_cast<double>(nout) : 0.0));
        if (cost < best_cost) {
            best_cost = cost;
            best_r = r;
        }
    }
    return best_r;
}

// Unnormalised positive-exponent transform of a real grid of length n, given by its
// shares, at the bins 1 .. nout. The grid is never formed: subsequence q of the grid,
// g[r * i + q] (i < p = n / r), is gathered from the shares that fall on it, two
// subsequences at a time as the real and imaginary parts of one length-p transform S;
// bin k of the grid is sum_q exp(2 pi i k q / n) * S_q[k mod p].
class DecimatedTransform {
public:
    DecimatedTransform(const std::vector<Share>& shares, std::size_t n, std::size_t nout, const Twiddles& twiddle)
        : shares_(shares), n_(n), nout_(nout), twiddle_(twiddle) {
        r_ = choose_subsequences(shares, n, nout);
        p_ = n / r_;
        // Stable bucketing of the shares by subsequence keeps each element's additions
        // in sample order, so every grid value is the one the sequential spreading gives.
        start_.assign(r_ + 2, 0);
        for (const Share& s : shares) ++start_[s.index % r_ + 1];
        for (std::size_t q = 0; q <= r_; ++q) start_[q + 1] += start_[q];
        order_.resize(shares.size());
        std::vector<std::size_t> fill = start_;
        for (std::size_t i = 0; i < shares.size(); ++i) order_[fill[shares[i].index % r_]++] = i;
        for (std::size_t q = 0; q < r_; q += 2) {
            if (start_[q] != start_[std::min(q + 2, r_)]) pairs_.push_back(q);
        }
        const std::size_t chunks = r_ == 1 ? 1 : std::min(kChunks, std::max<std::size_t>(pairs_.size(), 1));
        partial_.assign(chunks, std::vector<cpx>());
    }

    std::size_t length() const { return p_; }
    std::size_t chunks() const { return partial_.size(); }
    std::size_t partial_bytes() const { return partial_.size() * (nout_ + 1) * sizeof(cpx); }

    // Computes chunk c into its partial result, with the caller's buffers of length p.
    void run_chunk(std::size_t c, const kissfft<double>& fft, std::vector<cpx>& in, std::vector<cpx>& fft_out) {
        std::vector<cpx>& acc = partial_[c];
        acc.assign(nout_ + 1, cpx{});
        if (r_ == 1) {
            std::fill(in.begin(), in.end(), cpx{});
            gather(in, 0, false);
            fft.transform(in.data(), fft_out.data());
            for (std::size_t k = 1; k <= nout_; ++k) acc[k] = fft_out[k];
            return;
        }
        const std::size_t first = pairs_.size() * c / partial_.size();
        const std::size_t last = pairs_.size() * (c + 1) / partial_.size();
        const std::size_t mask = p_ - 1;
        for (std::size_t pi = first; pi < last; ++pi) {
            const std::size_t q = pairs_[pi];
            std::fill(in.begin(), in.end(), cpx{});
            gather(in, q, false);
            gather(in, q + 1, true);
            fft.transform(in.data(), fft_out.data());
            const cpx step0 = twiddle_(q), step1 = twiddle_(q + 1);
            cpx t0, t1;
            for (std::size_t k = 1; k <= nout_; ++k) {
                if ((k - 1) % kAnchor == 0) {
                    t0 = twiddle_(k * q);
                    t1 = twiddle_(k * (q + 1));
                } else {
                    t0 *= step0;
                    t1 *= step1;
                }
                const std::size_t kk = k & mask;
                const cpx zk = fft_out[kk];
                const cpx zc = std::conj(fft_out[(p_ - kk) & mask]);
                const cpx even = 0.5 * (zk + zc);                // transform of subsequence q
                const cpx d = zk - zc;
                const cpx odd(0.5 * d.imag(), -0.5 * d.real());  // transform of subsequence q + 1
                acc[k] += t0 * even + t1 * odd;
            }
        }
    }

    // The transform (bins 0 .. nout, bin 0 unused): the partial results added in chunk
    // order, into the first partial.
    std::vector<cpx> result() {
        std::vector<cpx> out = std::move(partial_[0]);
        for (std::size_t c = 1; c < partial_.size(); ++c) {
            for (std::size_t k = 1; k <= nout_; ++k) out[k] += partial_[c][k];
        }
        partial_.clear();
        return out;
    }

private:
    void gather(std::vector<cpx>& in, std::size_t q, bool imaginary) const {
        if (q >= r_) return;
        for (std::size_t b = start_[q]; b < start_[q + 1]; ++b) {
            const Share& s = shares_[order_[b]];
            cpx& cell = in[s.index / r_];
            if (imaginary) {
                cell.imag(cell.imag() + s.amount);
            } else {
                cell.real(cell.real() + s.amount);
            }
        }
    }

    const std::vector<Share>& shares_;
    std::size_t n_, nout_;
    const Twiddles& twiddle_;
    std::size_t r_ = 1, p_ = 1;
    std::vector<std::size_t> start_, order_, pairs_;
    std::vector<std::vector<cpx>> partial_;
};

// Runs the chunks of both transforms on up to kMaxThreads threads (each thread with its
// own buffers) and returns the peak size of the work arrays.
std::size_t transform_both(DecimatedTransform& a, DecimatedTransform& b) {
    struct Task {
        DecimatedTransform* t;
        std::size_t chunk;
    };
    std::vector<Task> tasks;
    for (std::size_t c = 0; c < a.chunks(); ++c) tasks.push_back({&a, c});
    for (std::size_t c = 0; c < b.chunks(); ++c) tasks.push_back({&b, c});
    // Plans live on the heap: the references stay valid while the cache reorders.
    const kissfft<double>* pa = &plan_for(a.length());
    const kissfft<double>* fb = &plan_for(b.length());
    const std::size_t longest = std::max(a.length(), b.length());
    const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t threads = std::min<std::size_t>({tasks.size(), hw, kMaxThreads});
    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::atomic<bool> failed{false};
    auto worker = [&]() {
        try {
            std::vector<cpx> in(longest), out(longest);
            for (std::size_t i = next++; i < tasks.size(); i = next++) {
                const Task& task = tasks[i];
                task.t->run_chunk(task.chunk, task.t == &a ? *pa : *fb, in, out);
            }
        } catch (...) {
            if (!failed.exchange(true)) failure = std::current_exception();
        }
    };
    std::vector<std::thread> pool;
    for (std::size_t i = 1; i < threads; ++i) pool.emplace_back(worker);
    worker();
    for (auto& th : pool) th.join();
    if (failure) std::rethrow_exception(failure);
    return threads * 2 * longest * sizeof(cpx) + a.partial_bytes() + b.partial_bytes() +
           (a.length() + (a.length() != b.length() ? b.length() : 0)) * sizeof(cpx);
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

    const Twiddles twiddle(g.ndim);
    DecimatedTransform t1(values, g.ndim, g.nout, twiddle);
    DecimatedTransform t2(weights, g.ndim, g.nout, twiddle);
    const std::size_t transform_bytes = transform_both(t1, t2);
    const std::vector<cpx> w1 = t1.result();
    const std::vector<cpx> w2 = t2.result();

    Periodogram res;
    res.nout = g.nout;
    res.work_bytes = transform_bytes + twiddle.bytes() +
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
