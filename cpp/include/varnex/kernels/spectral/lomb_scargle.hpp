// Fast Lomb-Scargle periodogram of an unevenly sampled series (extirpolation onto a
// regular grid followed by FFTs of the two trigonometric-sum grids).
#pragma once

#include <complex>
#include <cstddef>
#include <span>
#include <vector>

namespace varnex::lomb_scargle {

// Largest extirpolation order (number of grid nodes that share one sample).
inline constexpr int kMaxOrder = 10;

// One share of an extirpolated value: `amount` goes to grid element `index`.
struct Share {
    std::size_t index;
    double amount;
};

// Shares of `value` placed at the fractional grid position `pos` (0 <= pos < n) of a
// grid of `n` elements, spread over `order` consecutive nodes with the Lagrange basis
// polynomials of those nodes. A whole position gives one share of the whole value.
// Writes the shares, highest node first, into `out` (room for `order` shares) and
// returns how many were written.
//
// Throws varnex::InvalidArgument for an order outside [1, kMaxOrder] or a grid of fewer
// than `order` elements, varnex::InvalidArgument for a position that is not finite or not
// inside the grid.
std::size_t extirpolation_shares(double value, std::size_t n, double pos, int order, Share* out);

// Adds the shares of `value` into the real parts of `grid` (in place).
void extirpolate(double value, std::span<std::complex<double>> grid, double pos, int order);

// Sizes of the periodogram for `n` samples.
struct GridSize {
    std::size_t nout;    // number of output frequencies, int(0.5 * ofac * hifac * n)
    std::size_t nfreqt;  // least grid size wanted, int(ofac * hifac * n * macc)
    std::size_t nfreq;   // first of 64, 128, 256, ... not below nfreqt
    std::size_t ndim;    // grid length, 2 * nfreq
};

// Throws varnex::InvalidArgument when a size is not finite, not positive (nout) or too large.
GridSize grid_size(std::size_t n, double ofac, double hifac, int macc);

struct Periodogram {
    std::vector<double> frequencies;  // df * (k + 1), k = 0 .. nout - 1
    std::vector<double> powers;       // normalised Lomb power at each frequency
    std::size_t nout = 0;
    std::size_t jmax = 0;        // index of the first highest power (first NaN if any)
    double prob = 0.0;           // false-alarm probability estimate of the highest power
    std::size_t work_bytes = 0;  // peak size of the transform work arrays
};

// Normalised Lomb-Scargle periodogram of the samples (t[j], y[j]).
//
// Every sample is extirpolated (order `macc`) onto two real grids of length ndim:
// y - mean at position (t - tmin) * fac and 1.0 at twice that position (modulo ndim),
// fac = ndim / (span * ofac), in sample order. Each grid's unnormalised transform with
// the positive exponent is needed only at the bins 1 .. nout. The grids are never formed:
// they hold at most macc * n nonzero elements, and for each offset kb of the bins
// (bins kb, kb + b, kb + 2b, ...) these elements, turned by their phases, are folded into
// a block of length m = ndim / b whose FFT gives those bins; as the grids are real, the
// offsets above b / 2 follow by conjugate symmetry. The block length is chosen from the
// number of nonzero elements; the work arrays hold O(m + nonzero elements) numbers per
// thread and the two outputs of nout bins, instead of two grids of ndim, which grows with
// n * ofac * hifac * macc. Large calls run on up to `max_threads` threads (0: four), never
// more than thread_budget() allows (the process's CPU affinity and the thread-limit
// environment variables); every bin is computed by the same operations whatever the
// number of threads.
//
// Throws varnex::InvalidArgument for unequal lengths, no sample, an order outside
// [1, kMaxOrder] or sizes that cannot be formed; varnex::InvalidArgument for a time stamp that is
// not finite or a time span from which no frequency grid can be formed (zero, which a single
// sample always has, or so large or small that the frequency step or the grid scale is not
// a normal finite number). Finite values give finite powers: a term of the power whose sum
// of squares vanishes (all samples in phase at twice the frequency, as two samples are at
// some frequencies) contributes nothing, and values all equal have power 0 everywhere.
// Values that are not finite give NaN powers (jmax 0 and a NaN prob when all are NaN).
Periodogram fast_periodogram(std::span<const double> t, std::span<const double> y, double ofac, double hifac, int macc,
                             unsigned max_threads = 0);

}  // namespace varnex::lomb_scargle
