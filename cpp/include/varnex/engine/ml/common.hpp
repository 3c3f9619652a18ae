// Pieces shared by the machine-learning operations: a reproducible random generator, their thread
// count, real FFTs and reading a series as numbers.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "varnex/engine/core/observations.hpp"
#include "varnex/engine/core/series.hpp"
#include "varnex/engine/parallel.hpp"

namespace varnex::engine::ml {

// SplitMix64: a small generator whose sequence is fixed by its seed on every platform, so that a
// seeded draw can be repeated (also by a few lines of Python, which the k-Shape tests do).
class SplitMix64 {
public:
    explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // Uniform in [0, 1): the top 53 bits of next() times 2^-53.
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    // Uniform in [0, n): floor(uniform() * n).
    std::size_t below(std::size_t n) {
        const auto k = static_cast<std::size_t>(uniform() * static_cast<double>(n));
        return k < n ? k : n - 1;
    }
    // Fisher-Yates shuffle: for i from n-1 down to 1, swap item i with item below(i + 1).
    template <class T>
    void shuffle(std::vector<T>& items) {
        for (std::size_t i = items.size(); i > 1; --i) std::swap(items[i - 1], items[below(i)]);
    }

private:
    std::uint64_t state_;
};

// Threads for an operation: the process's budget (varnex::thread_budget), lowered to `requested` when
// that is positive. The operations spread their loops with the library's parallel_for (parallel.hpp),
// whose worker-id form gives each thread its own scratch.
unsigned threads_for(std::int64_t requested);

// Smallest even size >= n whose only prime factors are 2, 3 and 5 (fast for kissfft).
std::size_t fast_fft_size(std::size_t n);

// Real FFT of an even length N through a complex kissfft of N/2 points (forward: N reals to the
// N/2 + 1 bins 0..N/2; inverse: back, scaled by N like the unnormalised transform).
class RealFFT {
public:
    explicit RealFFT(std::size_t n);
    std::size_t size() const { return n_; }
    std::size_t bins() const { return n_ / 2 + 1; }
    // Working storage of the transforms: one per thread, held by the caller for as long as it
    // transforms (a loop's workers, a call), so that it is freed with the caller's work.
    struct Work {
        std::vector<double> buf;
        std::vector<std::complex<double>> z, y;
    };
    // `in` holds N values (shorter input is zero-padded); `out` gets bins() values.
    void forward(std::span<const double> in, std::complex<double>* out, Work& work) const;
    void forward(std::span<const double> in, std::complex<double>* out) const {
        Work work;
        forward(in, out, work);
    }
    // `in` holds bins() values of a real signal's spectrum; `out` gets N values times N.
    void inverse(const std::complex<double>* in, double* out, Work& work) const;
    void inverse(const std::complex<double>* in, double* out) const {
        Work work;
        inverse(in, out, work);
    }

private:
    struct Impl;
    std::size_t n_;
    std::shared_ptr<const Impl> impl_;
};

// The scalar numbers of a collection (integers and booleans as doubles; null as NaN). Throws
// TypeMismatch for vectors, records or texts.
std::vector<double> numbers_of(const ObservationCollection& c, const char* what);

// The whole ticks within [first, last] (bounds that may be fractional or beyond the 64-bit range);
// none when there are none.
std::optional<std::pair<std::int64_t, std::int64_t>> whole_ticks(long double first, long double last);

// Positions [begin, end) of the observations of `c` with first <= tick <= last (the bounds may be
// fractional; long double holds every 64-bit tick exactly).
std::pair<std::size_t, std::size_t> tick_positions(const ObservationCollection& c, long double first, long double last);

// Every series of a multi-series, materialised (in key order).
std::vector<std::pair<Value, CollectionPtr>> materialize_all(const MultiTimeSeries& mts);

}  // namespace varnex::engine::ml
