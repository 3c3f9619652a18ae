// Complex products here use the plain formula, as numpy's FFT does, instead of C99's
// recovery of infinities, which costs a library call per product in the FFT's butterflies.
// Set before any include so that every function here carries it (functions with
// different optimisation settings are not inlined into each other).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("cx-limited-range")
#endif
#include "varnex/kernels/spectral/lomb_scargle.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numbers>
#include <vector>

#include "varnex/foundation/errors.hpp"
#include "varnex/foundation/parallel.hpp"
#include "varnex/foundation/scaling.hpp"
#include "varnex/kernels/statistics/summation.hpp"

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
    if (order < 1 || order > kMaxOrder) throw varnex::InvalidArgument("extirpolation order must lie in [1, 10]");
}

// Size of a product of positive factors truncated toward zero, refused when it cannot
// be a size.
std::size_t truncated_size(double value, const char* what) {
    if (!std::isfinite(value) || value >= 0x1p62)
        throw varnex::InvalidArgument(std::string(what) + " is too large or not finite");
    if (value < 1.0) return 0;
    return static_cast<std::size_t>(value);
}

// Unnormalised positive-exponent transform out[k] = sum_j in[j] exp(2 pi i j k / n) of a
// power-of-two length n: Stockham radix-4 stages (the output of each stage in order, no
// bit reversal), a last radix-2 stage when log2 n is odd, the twiddles of each stage in a
// table of their own read front to back. The blocks here are up to 2^16 numbers; this
// runs about twice as fast as the general mixed-radix library transform on them.
class PowerOfTwoFft {
public:
    explicit PowerOfTwoFft(std::size_t n) : n_(n) {
        for (std::size_t len = n; len >= 4; len /= 4) {
            const double step = 2.0 * std::numbers::pi / static_cast<double>(len);
            for (std::size_t p = 0; p < len / 4; ++p) {
                const double a = step * static_cast<double>(p);
                twiddles_.push_back(std::polar(1.0, a));
                twiddles_.push_back(std::polar(1.0, 2.0 * a));
                twiddles_.push_back(std::polar(1.0, 3.0 * a));
            }
        }
    }

    // `in` (n numbers) is overwritten: the stages alternate between it and `out`.
    void transform(cpx* in, cpx* out) const {
        cpx* src = in;
        cpx* dst = out;
        std::size_t len = n_, s = 1;
        const cpx* tw = twiddles_.data();
        for (; len >= 4; len /= 4, s *= 4) {
            const std::size_t quarter = len / 4;
            for (std::size_t p = 0; p < quarter; ++p) {
                const cpx w1 = tw[3 * p], w2 = tw[3 * p + 1], w3 = tw[3 * p + 2];
                const cpx* x0 = src + s * p;
                const cpx* x1 = src + s * (p + quarter);
                const cpx* x2 = src + s * (p + 2 * quarter);
                const cpx* x3 = src + s * (p + 3 * quarter);
                cpx* y = dst + 4 * s * p;
                for (std::size_t q = 0; q < s; ++q) {
                    const cpx a = x0[q], b = x1[q], c = x2[q], d = x3[q];
                    const cpx apc = a + c, amc = a - c, bpd = b + d, bmd = b - d;
                    const cpx jbmd(-bmd.imag(), bmd.real());  // i (b - d)
                    y[q] = apc + bpd;
                    y[q + s] = w1 * (amc + jbmd);
                    y[q + 2 * s] = w2 * (apc - bpd);
                    y[q + 3 * s] = w3 * (amc - jbmd);
                }
            }
            tw += 3 * quarter;
            std::swap(src, dst);
        }
        if (len == 2) {
            for (std::size_t q = 0; q < s; ++q) {
                const cpx a = src[q], b = src[q + s];
                dst[q] = a + b;
                dst[q + s] = a - b;
            }
            std::swap(src, dst);
        }
        if (src != out) std::memcpy(static_cast<void*>(out), src, n_ * sizeof(cpx));
    }

private:
    std::size_t n_;
    std::vector<cpx> twiddles_;
};

// FFT plans of the calling thread, the two most recent lengths kept. The transform is
// const, so the worker threads of one call share them.
const PowerOfTwoFft& plan_for(std::size_t length) {
    struct Cached {
        std::size_t length = 0;
        std::unique_ptr<PowerOfTwoFft> plan;
    };
    thread_local Cached cache[2];
    if (cache[0].plan && cache[0].length == length) return *cache[0].plan;
    if (cache[1].plan && cache[1].length == length) {
        std::swap(cache[0], cache[1]);
        return *cache[0].plan;
    }
    cache[1] = std::move(cache[0]);
    cache[0].length = length;
    cache[0].plan = std::make_unique<PowerOfTwoFft>(length);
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

// The offsets of one folded transform are handled in blocks of up to this many, shared
// among the threads; every value depends only on its own offset (its phases come from
// tables), not on how the blocks are shared.
constexpr std::size_t kBlock = 32;
// Bins a block keeps before writing them out in increasing order.
constexpr std::size_t kBlockBins = std::size_t{1} << 15;
constexpr unsigned kMaxThreads = 4;
// Below this estimated work (nanoseconds on one core) the call runs on the calling
// thread alone: starting threads would cost more than they save.
constexpr double kThreadedWork = 2e5;
// Longest block: bounds the buffers of each thread.
constexpr std::size_t kMaxLength = std::size_t{1} << 16;

// A real grid given by its nonzero elements: ascending distinct indices, the value of an
// element being the sum of its shares in the order the shares were made.
struct SparseGrid {
    std::vector<std::size_t> index;
    std::vector<double> value;
};

SparseGrid merge_shares(std::vector<Share>& shares) {
    std::stable_sort(shares.begin(), shares.end(), [](const Share& a, const Share& b) { return a.index < b.index; });
    SparseGrid grid;
    for (const Share& s : shares) {
        if (!grid.index.empty() && grid.index.back() == s.index) {
            grid.value.back() += s.amount;
        } else {
            grid.index.push_back(s.index);
            grid.value.push_back(0.0 + s.amount);
        }
    }
    return grid;
}

// Layout of a folded transform of a grid of length n at the bins 1 .. nout.
struct FoldShape {
    std::size_t m = 1;        // block length, a power of two dividing n
    std::size_t b = 1;        // n / m offsets
    std::size_t offsets = 1;  // offsets transformed: 0 .. b / 2 (or 0 alone when b = 1)
    std::size_t reach = 0;    // bins kb + b * ka are needed for -reach - 1 <= ka <= reach
    std::size_t block = 1;    // offsets per block
    double cost = 0.0;        // estimated nanoseconds on one core
};

FoldShape fold_shape(std::size_t n, std::size_t nout, std::size_t m, std::size_t entries) {
    FoldShape f;
    f.m = m;
    f.b = n / m;
    f.offsets = f.b == 1 ? 1 : f.b / 2 + 1;
    f.reach = nout / f.b;
    f.block = std::clamp<std::size_t>(kBlockBins / (2 * f.reach + 2), 1, kBlock);
    // Unit costs measured on a typical core: fold of an entry (with its share of turning
    // its slot), clearing a slot, one point of one halving of the transform, and a
    // transform call.
    const double dm = static_cast<double>(m);
    const double stages = std::log2(dm);
    f.cost =
        static_cast<double>(f.offsets) * (2.0 * static_cast<double>(entries) + 0.5 * dm + 0.6 * dm * stages + 50.0);
    return f;
}

// Block length with the least estimated cost for a grid of `entries` nonzero elements.
FoldShape choose_shape(std::size_t n, std::size_t nout, std::size_t entries) {
    FoldShape best = fold_shape(n, nout, std::min(n, std::size_t{16}), entries);
    for (std::size_t m = 32; m <= n && m <= kMaxLength; m *= 2) {
        const FoldShape f = fold_shape(n, nout, m, entries);
        if (f.cost < best.cost) best = f;
    }
    return best;
}

// Unnormalised positive-exponent transform W[k] = sum_j g[j] exp(2 pi i k j / n) of a
// sparse real grid g of length n (a power of two) at the bins 1 .. nout (nout < n / 4).
//
// With n = b * m and k = kb + b * ka (0 <= kb < b, 0 <= ka < m),
//     W[kb + b * ka] = sum_{c < m} exp(2 pi i ka c / m) * y_kb[c],
//     y_kb[c]        = sum_{j = c mod m} g[j] exp(2 pi i kb j / n):
// for each offset kb the grid's nonzero elements, turned by their phases, are folded into
// a block of length m whose transform gives the bins kb, kb + b, kb + 2b, ... The grid is
// real, so W[-k] = conj(W[k]) and the transform of offset kb also gives the bins of offset
// b - kb: only the offsets 0 .. b / 2 are transformed. The work is about
// (b / 2) * (entries + m log m), against n log n for the whole grid; it pays because the
// grid's nonzero elements are few (order * samples of n).
class FoldedTransform {
public:
    // With j = c + m q (slot c < m, wrap q < b), exp(2 pi i kb j / n) =
    // exp(2 pi i kb c / n) exp(2 pi i kb q / b): a slot's fold is the slot's elements summed
    // with the b-th roots of unity of their wraps (a table of b entries), turned once by the
    // slot's own twiddle (a slot of one element takes its phase from the twiddle table). The elements are kept in slot
    // order (by index within a slot) with the first element of each slot in start_, so a fold reads them front to back
    // and writes each slot once, in order.
    FoldedTransform(const SparseGrid& grid, std::size_t nout, const FoldShape& shape, const Twiddles& twiddle)
        : nout_(nout), f_(shape), twiddle_(twiddle) {
        const std::size_t e = grid.index.size();
        const std::size_t m = f_.m;
        unsigned shift = 0;
        while ((std::size_t{1} << shift) < m) ++shift;
        start_.assign(m + 1, 0);
        for (std::size_t i = 0; i < e; ++i) ++start_[(grid.index[i] & (m - 1)) + 1];
        for (std::size_t c = 0; c < m; ++c) start_[c + 1] += start_[c];
        std::vector<std::size_t> next(start_.begin(), start_.end() - 1);
        wrap_.resize(e);
        value_.resize(e);
        for (std::size_t i = 0; i < e; ++i) {
            const std::size_t at = next[grid.index[i] & (m - 1)]++;
            wrap_[at] = grid.index[i] >> shift;
            value_[at] = grid.value[i];
        }
        roots_.resize(f_.b);
        for (std::size_t q = 0; q < f_.b; ++q) roots_[q] = twiddle(q * m);  // exp(2 pi i q / b)
    }

    std::size_t length() const { return f_.m; }
    std::size_t entries() const { return value_.size(); }
    std::size_t blocks() const { return (f_.offsets + f_.block - 1) / f_.block; }
    double cost() const { return f_.cost; }
    std::size_t bytes() const {
        return entries() * (sizeof(std::size_t) + sizeof(double)) + start_.size() * sizeof(std::size_t) +
               roots_.size() * sizeof(cpx);
    }
    // Buffers of one thread for this transform.
    std::size_t work_bytes() const { return ((kGroup + 1) * f_.m + f_.block * (2 * f_.reach + 2)) * sizeof(cpx); }

    struct Work {
        std::vector<cpx> fold, spectrum, bins;
    };

    // Bins of the offsets of block `blk`, written into out[1 .. nout].
    void run_block(std::size_t blk, const PowerOfTwoFft& fft, Work& w, cpx* out) const {
        const std::size_t m = f_.m, b = f_.b, reach = f_.reach;
        const std::size_t width = 2 * reach + 2;  // ka = 0 .. reach, then -1 .. -reach - 1
        w.fold.resize(kGroup * m);
        w.spectrum.resize(m);
        w.bins.resize(f_.block * width);
        const std::size_t first = blk * f_.block;
        const std::size_t last = std::min(f_.offsets, first + f_.block);
        const cpx* spec = w.spectrum.data();
        for (std::size_t kb0 = first; kb0 < last; kb0 += kGroup) {
            const std::size_t count = std::min(kGroup, last - kb0);
            if (count == kGroup) {
                fold<kGroup>(w, kb0);
            } else {
                fold<1>(w, kb0);  // the last offset of a block of odd length
            }
            for (std::size_t g = 0; g < count; ++g) {
                const std::size_t kb = kb0 + g;
                fft.transform(w.fold.data() + g * m, w.spectrum.data());
                cpx* row = w.bins.data() + (kb - first) * width;
                for (std::size_t ka = 0; ka <= reach; ++ka) row[ka] = spec[ka];
                for (std::size_t j = 0; j <= reach; ++j) row[reach + 1 + j] = spec[m - 1 - j];
            }
        }
        // Bins in increasing order (the rows of a block are consecutive bins): kb + b * ka
        // directly, b - kb + b * j from the mirror.
        for (std::size_t ka = 0; ka <= reach; ++ka) {
            for (std::size_t kb = first; kb < last; ++kb) {
                const std::size_t k = kb + b * ka;
                if (k >= 1 && k <= nout_) out[k] = w.bins[(kb - first) * width + ka];
            }
        }
        for (std::size_t j = 0; j <= reach; ++j) {
            for (std::size_t kb = last; kb-- > first;) {
                if (kb == 0 || 2 * kb >= b) continue;
                const std::size_t k = b - kb + b * j;
                if (k <= nout_) out[k] = std::conj(w.bins[(kb - first) * width + reach + 1 + j]);
            }
        }
    }

private:
    // Offsets folded in one pass over the grid's elements.
    static constexpr std::size_t kGroup = 2;

    // Folds of the offsets kb0 .. kb0 + G - 1 into w.fold (G blocks of m).
    template <std::size_t G>
    void fold(Work& w, std::size_t kb0) const {
        const std::size_t m = f_.m, mask = f_.b - 1;
        const std::size_t* __restrict wrap = wrap_.data();
        const double* __restrict val = value_.data();
        const cpx* __restrict root = roots_.data();
        const std::size_t* __restrict start = start_.data();
        cpx* __restrict dst = w.fold.data();
        for (std::size_t c = 0; c < m; ++c) {
            if (start[c] == start[c + 1]) {
                for (std::size_t g = 0; g < G; ++g) dst[g * m + c] = cpx{};
                continue;
            }
            if (start[c] + 1 == start[c + 1]) {  // one element: its own phase, one table product
                const std::size_t i = start[c];
                const std::size_t j = c + wrap[i] * m;
                for (std::size_t g = 0; g < G; ++g) {
                    const cpx p = twiddle_((kb0 + g) * j);
                    dst[g * m + c] = cpx(val[i] * p.real(), val[i] * p.imag());
                }
                continue;
            }
            double re[G] = {}, im[G] = {};
            for (std::size_t i = start[c]; i < start[c + 1]; ++i) {
                const double v = val[i];
                const std::size_t q = wrap[i];
                std::size_t at = kb0 * q;
                for (std::size_t g = 0; g < G; ++g) {
                    const cpx r = root[at & mask];
                    re[g] += v * r.real();
                    im[g] += v * r.imag();
                    at += q;
                }
            }
            for (std::size_t g = 0; g < G; ++g) {
                const cpx turn = twiddle_((kb0 + g) * c);
                dst[g * m + c] =
                    cpx(re[g] * turn.real() - im[g] * turn.imag(), re[g] * turn.imag() + im[g] * turn.real());
            }
        }
    }

    std::size_t nout_;
    FoldShape f_;
    const Twiddles& twiddle_;
    std::vector<std::size_t> start_, wrap_;
    std::vector<double> value_;
    std::vector<cpx> roots_;
};

// Runs the blocks of both transforms, on up to kMaxThreads threads when the work is large
// enough (each thread with its own buffers), and returns the peak size of the buffers.
std::size_t transform_both(const FoldedTransform& a, const FoldedTransform& b, cpx* out_a, cpx* out_b,
                           unsigned max_threads) {
    struct Task {
        const FoldedTransform* t;
        cpx* out;
        std::size_t block;
    };
    std::vector<Task> tasks;
    for (std::size_t c = 0; c < a.blocks(); ++c) tasks.push_back({&a, out_a, c});
    for (std::size_t c = 0; c < b.blocks(); ++c) tasks.push_back({&b, out_b, c});
    // Plans live on the heap: the references stay valid while the cache reorders.
    const PowerOfTwoFft* fa = &plan_for(a.length());
    const PowerOfTwoFft* fb = &plan_for(b.length());
    std::size_t threads =
        std::min<std::size_t>(tasks.size(), thread_budget(max_threads, max_threads == 0 ? kMaxThreads : 0));
    if (a.cost() + b.cost() < kThreadedWork) threads = 1;
    std::vector<FoldedTransform::Work> work(threads);
    parallel_for(tasks.size(), static_cast<unsigned>(threads), [&](unsigned worker, std::size_t i) {
        const Task& task = tasks[i];
        task.t->run_block(task.block, task.t == &a ? *fa : *fb, work[worker], task.out);
    });
    return threads * std::max(a.work_bytes(), b.work_bytes()) + a.bytes() + b.bytes();
}

}  // namespace

std::size_t extirpolation_shares(double value, std::size_t n, double pos, int order, Share* out) {
    check_order(order);
    const auto m = static_cast<std::size_t>(order);
    if (n < m) throw varnex::InvalidArgument("extirpolation grid is shorter than the order");
    if (!std::isfinite(pos)) throw varnex::InvalidArgument("extirpolation position is not a finite number");
    if (pos < 0.0 || pos >= static_cast<double>(n))
        throw varnex::InvalidArgument("extirpolation position lies outside the grid");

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
    if (g.nout < 1) throw varnex::InvalidArgument("the periodogram has no frequency (0.5 * ofac * hifac * n < 1)");
    g.nfreq = 64;
    while (g.nfreq < g.nfreqt) g.nfreq *= 2;
    g.ndim = 2 * g.nfreq;
    return g;
}

Periodogram fast_periodogram(std::span<const double> t, std::span<const double> y, double ofac, double hifac, int macc,
                             unsigned max_threads) {
    const std::size_t n = t.size();
    if (n != y.size()) throw varnex::InvalidArgument("time and value arrays differ in length");
    if (n == 0) throw varnex::InvalidArgument("the periodogram needs at least one sample");
    const GridSize g = grid_size(n, ofac, hifac, macc);

    // The powers do not change when the values are scaled, so finite values are scaled by a
    // power of two (exactly) to magnitudes below 1: their squares and sums can then neither
    // overflow nor underflow, and the powers of values that keep clear of both are unchanged
    // to the last bit.
    double largest = 0.0;
    bool constant = true;
    for (double v : y) {
        largest = std::max(largest, std::abs(v));
        constant = constant && v == y[0];
    }
    constant = constant && std::isfinite(largest);
    std::vector<double> scaled(y.begin(), y.end());
    if (const int exponent = unit_exponent(largest); exponent != 0)
        for (double& v : scaled) v = std::ldexp(v, -exponent);
    const double ave = summation::pairwise_sum(scaled) / static_cast<double>(n);
    std::vector<double> dev(n);
    for (std::size_t j = 0; j < n; ++j) dev[j] = (scaled[j] - ave) * (scaled[j] - ave);
    const double var = summation::pairwise_sum(dev) / static_cast<double>(n - 1);

    for (double tj : t) {
        if (!std::isfinite(tj)) throw varnex::InvalidArgument("time stamps must be finite");
    }
    const auto [min_it, max_it] = std::minmax_element(t.begin(), t.end());
    const double xmin = *min_it;
    const double xdif = *max_it - xmin;
    const double ndim = static_cast<double>(g.ndim);
    const double fac = ndim / (xdif * ofac);
    const double df = 1.0 / (xdif * ofac);
    // The frequency step, the grid scale and the highest frequency must be normal finite
    // numbers: a span of zero, or one so large or small that they overflow or underflow,
    // forms no frequency grid.
    const double fmax = df * static_cast<double>(g.nout);
    const double low = std::numeric_limits<double>::min(), high = std::numeric_limits<double>::max();
    if (!(xdif > 0.0) || !(df >= low && df <= high) || !(fac >= low && fac <= high) || !(fmax <= high)) {
        throw varnex::InvalidArgument("the time stamps span no interval from which a frequency grid can be formed");
    }

    // Shares of both grids, in sample order (values first, then weights, per sample).
    std::vector<Share> values, weights;
    values.reserve(n * static_cast<std::size_t>(macc));
    weights.reserve(n * static_cast<std::size_t>(macc));
    Share buf[kMaxOrder];
    for (std::size_t j = 0; j < n; ++j) {
        const double ck = floor_mod((t[j] - xmin) * fac, ndim);
        const double ckk = floor_mod(2.0 * ck, ndim);
        std::size_t c = extirpolation_shares(scaled[j] - ave, g.ndim, ck, macc, buf);
        values.insert(values.end(), buf, buf + c);
        c = extirpolation_shares(1.0, g.ndim, ckk, macc, buf);
        weights.insert(weights.end(), buf, buf + c);
    }

    const SparseGrid grid1 = merge_shares(values);
    const SparseGrid grid2 = merge_shares(weights);
    const Twiddles twiddle(g.ndim);
    const FoldedTransform t1(grid1, g.nout, choose_shape(g.ndim, g.nout, grid1.index.size()), twiddle);
    const FoldedTransform t2(grid2, g.nout, choose_shape(g.ndim, g.nout, grid2.index.size()), twiddle);
    std::vector<cpx> w1(g.nout + 1), w2(g.nout + 1);
    const std::size_t transform_bytes = transform_both(t1, t2, w1.data(), w2.data(), max_threads);

    Periodogram res;
    res.nout = g.nout;
    res.work_bytes = transform_bytes + twiddle.bytes() + 2 * (g.nout + 1) * sizeof(cpx) +
                     (values.capacity() + weights.capacity()) * sizeof(Share) +
                     (grid1.index.capacity() + grid2.index.capacity()) * (sizeof(std::size_t) + sizeof(double));
    res.frequencies.resize(g.nout);
    res.powers.resize(g.nout);
    const double dn = static_cast<double>(n);
    // Where all samples are in phase at twice a frequency, every sample's sine (or cosine)
    // about the Lomb offset is zero: that term of the power is 0 / 0 and contributes
    // nothing (its denominator, a sum of squares, is then zero or a rounding error of
    // either sign). Where the weights' sum vanishes every offset serves equally; 0 is
    // taken. Values all equal have no power at any frequency.
    for (std::size_t k = 0; k < g.nout; ++k) {
        const double rwk1 = w1[k + 1].real(), iwk1 = w1[k + 1].imag();
        const double rwk2 = w2[k + 1].real(), iwk2 = w2[k + 1].imag();
        const double hypo2 = 2.0 * std::abs(w2[k + 1]);
        const double hc2wt = hypo2 == 0.0 ? 0.5 : rwk2 / hypo2;
        const double hs2wt = hypo2 == 0.0 ? 0.0 : iwk2 / hypo2;
        const double cwt = std::sqrt(0.5 + hc2wt);
        const double sign = hs2wt > 0.0 ? 1.0 : (hs2wt < 0.0 ? -1.0 : (hs2wt == 0.0 ? 0.0 : hs2wt));
        const double swt = sign * std::sqrt(0.5 - hc2wt);
        const double den = 0.5 * dn + hc2wt * rwk2 + hs2wt * iwk2;
        const double c = cwt * rwk1 + swt * iwk1;
        const double s = cwt * iwk1 - swt * rwk1;
        const double cterm = den > 0.0 ? (c * c) / den : 0.0;
        const double sterm = dn - den > 0.0 ? (s * s) / (dn - den) : 0.0;
        res.powers[k] = constant ? 0.0 : (cterm + sterm) / (2.0 * var);
    }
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
