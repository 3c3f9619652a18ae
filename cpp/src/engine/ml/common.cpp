/*
 * Numeric and series helpers for the ml code. The real FFT handles an even length n by packing
 * sample pairs into a complex FFT of n / 2 points; its inverse does not divide by n, so callers
 * scale the result. Scratch vectors come from the caller's Work, while plans and twiddles sit in a
 * constant shared Impl. The other helpers turn collections into doubles, inclusive tick bounds
 * into half-open positions, and multi-series into materialized ones.
 */
#include "varnex/engine/ml/common.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <kissfft/kissfft.hh>

#include "varnex/engine/collections/keyed.hpp"
#include "varnex/engine/errors.hpp"
#include "varnex/foundation/parallel.hpp"

namespace varnex::engine::ml {

unsigned threads_for(std::int64_t requested) {
    // Capped before the cast, since a request of 2^32 + 1 would otherwise narrow to 1; zero and
    // negative requests go on as 0.
    const auto r = requested > 0 ? static_cast<unsigned>(std::min<std::int64_t>(requested, 1 << 16)) : 0u;
    return varnex::thread_budget(r);  // never more than the CPUs the process may use
}

// Finds the smallest 2^a 3^b 5^c that is at least n, with a >= 1 so that RealFFT accepts it: 7
// gives 8, 11 gives 12, and 0 or 1 gives 2.
std::size_t fast_fft_size(std::size_t n) {
    std::size_t best = std::numeric_limits<std::size_t>::max();
    const std::size_t target = std::max<std::size_t>(n, 2);
    for (std::size_t p2 = 2; p2 < best && p2 / 2 <= target; p2 *= 2)
        for (std::size_t p3 = p2; p3 < best; p3 *= 3)
            for (std::size_t p5 = p3; p5 < best; p5 *= 5)
                if (p5 >= target) {
                    best = p5;
                    break;
                }
    return best;
}

struct RealFFT::Impl {
    kissfft<double> fwd, inv;
    std::vector<std::complex<double>> twiddle;  // exp(-2 pi i k / N), k < N / 2
    Impl(std::size_t half) : fwd(half, false), inv(half, true), twiddle(half) {
        const double step = -2.0 * std::acos(-1.0) / static_cast<double>(2 * half);
        for (std::size_t k = 0; k < half; ++k) twiddle[k] = std::polar(1.0, step * static_cast<double>(k));
    }
};

RealFFT::RealFFT(std::size_t n) : n_(n) {
    if (n < 2 || n % 2 != 0) throw InvalidArgument("a real FFT needs an even length of at least 2");
    impl_ = std::make_shared<const Impl>(n / 2);
}

// Pads short input with zeros, cuts long input at n, and needs room for n / 2 + 1 bins in out. For
// {1, 2}, z[0] = 1 + 2i splits into E = 1 and O = 2, which gives X = {3, -1}.
void RealFFT::forward(std::span<const double> in, std::complex<double>* out, Work& work) const {
    const std::size_t half = n_ / 2;
    std::vector<double>& buf = work.buf;
    std::vector<std::complex<double>>& z = work.z;
    buf.assign(n_, 0.0);
    z.resize(half);
    std::copy_n(in.begin(), std::min(in.size(), n_), buf.begin());
    impl_->fwd.transform(reinterpret_cast<const std::complex<double>*>(buf.data()), z.data());
    // Even and odd samples' spectra E, O from z = even + i odd; X[k] = E[k] + w^k O[k].
    for (std::size_t k = 0; k <= half; ++k) {
        // z repeats with period half, so bins 0 and half both read z[0]; with half = 4, k = 1
        // pairs z[1] with z[3].
        const std::complex<double> a = z[k % half];
        const std::complex<double> b = std::conj(z[(half - k) % half]);
        const std::complex<double> e = 0.5 * (a + b);
        const std::complex<double> o = std::complex<double>(0.0, -0.5) * (a - b);
        const std::complex<double> w = k < half ? impl_->twiddle[k] : std::complex<double>(-1.0, 0.0);
        out[k] = e + w * o;
    }
}

// The half-size inverse returns half times the samples, and the doubling at the end makes that n
// times: the bins {3, -1} of {1, 2} come back as {2, 4}.
void RealFFT::inverse(const std::complex<double>* in, double* out, Work& work) const {
    const std::size_t half = n_ / 2;
    std::vector<std::complex<double>>& z = work.z;
    std::vector<std::complex<double>>& y = work.y;
    z.resize(half);
    y.resize(half);
    const std::complex<double>* tw = impl_->twiddle.data();
    for (std::size_t k = 0; k < half; ++k) {
        // e = (a + conj(b)) / 2, o = (a - conj(b)) conj(w^k) / 2, z = e + i o (written out: no library
        // calls for complex products).
        const double ar = in[k].real(), ai = in[k].imag();
        const double br = in[half - k].real(), bi = -in[half - k].imag();
        const double er = 0.5 * (ar + br), ei = 0.5 * (ai + bi);
        const double dr = 0.5 * (ar - br), di = 0.5 * (ai - bi);
        const double wr = tw[k].real(), wi = -tw[k].imag();
        const double orr = dr * wr - di * wi, oi = dr * wi + di * wr;
        z[k] = {er - oi, ei + orr};
    }
    impl_->inv.transform(z.data(), y.data());
    for (std::size_t k = 0; k < half; ++k) {
        out[2 * k] = 2.0 * y[k].real();
        out[2 * k + 1] = 2.0 * y[k].imag();
    }
}

std::vector<double> numbers_of(const ObservationCollection& c, const char* what) {
    std::vector<double> out(c.size());
    // Plain scalar columns convert straight from their buffer; the rest go through value(k), where
    // a null becomes NaN and a non-number throws.
    if (c.buffer_backed() && !c.keyed()) {
        const Column& col = c.column();
        if (col.is_numeric() && col.vector_length == 0) {
            if (const auto* d = std::get_if<Buffer<double>>(&col.data)) {
                std::copy_n(d->data, d->size, out.begin());
            } else if (const auto* i = std::get_if<Buffer<std::int64_t>>(&col.data)) {
                for (std::size_t k = 0; k < i->size; ++k) out[k] = static_cast<double>((*i)[k]);
            } else if (const auto* b = std::get_if<Buffer<std::uint8_t>>(&col.data)) {
                for (std::size_t k = 0; k < b->size; ++k) out[k] = (*b)[k] ? 1.0 : 0.0;
            }
            return out;
        }
    }
    for (std::size_t k = 0; k < c.size(); ++k) {
        const Value v = c.value(k);
        if (v.is_null())
            out[k] = std::numeric_limits<double>::quiet_NaN();
        else if (v.is_number())
            out[k] = v.to_double();
        else
            throw TypeMismatch(std::string(what) + " must hold single numbers, got " + v.to_string());
    }
    return out;
}

// Shrinks the bounds inward to whole ticks, both inclusive: 1.2 to 3.7 gives {2, 3}, while 1.2 to
// 1.8 holds no tick and gives nullopt.
std::optional<std::pair<std::int64_t, std::int64_t>> whole_ticks(long double first, long double last) {
    constexpr long double lo = static_cast<long double>(std::numeric_limits<std::int64_t>::min());
    constexpr long double hi = static_cast<long double>(std::numeric_limits<std::int64_t>::max());
    const long double a = std::ceil(first), b = std::floor(last);
    if (a > b || a > hi || b < lo) return std::nullopt;
    // Limits replace out-of-range bounds before the cast, which would be undefined for them.
    return std::pair{a < lo ? std::numeric_limits<std::int64_t>::min() : static_cast<std::int64_t>(a),
                     b > hi ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(b)};
}

// Needs ascending ticks and includes every repeat of a tick. Ticks {1, 3, 3, 7} with bounds 2 to
// 6.5 give the half-open positions {1, 3}.
std::pair<std::size_t, std::size_t> tick_positions(const ObservationCollection& c, long double first,
                                                   long double last) {
    const auto t = c.ticks().span();
    const auto w = whole_ticks(first, last);
    if (!w) return {0, 0};
    const auto b = std::lower_bound(t.begin(), t.end(), w->first);
    const auto e = std::upper_bound(b, t.end(), w->second);
    return {static_cast<std::size_t>(b - t.begin()), static_cast<std::size_t>(e - t.begin())};
}

std::vector<std::pair<Value, CollectionPtr>> materialize_all(const MultiTimeSeries& mts) {
    const auto& e = mts.entries();
    std::vector<std::pair<Value, CollectionPtr>> out(e.size());
    // Each worker fills only slot i of the presized vector, so entries keep their order however
    // the workers finish.
    collections::parallel_for(e.size(), [&](std::size_t i) { out[i] = {e[i].first, e[i].second->materialize()}; });
    return out;
}

}  // namespace varnex::engine::ml
