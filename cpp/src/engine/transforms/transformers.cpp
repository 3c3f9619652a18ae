#include "varnex/engine/transforms/transformers.hpp"

#include <Eigen/Dense>
#include <unsupported/Eigen/FFT>

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <numbers>
#include <numeric>
#include <random>
#include <span>
#include <unordered_map>
#include <utility>

#include "varnex/engine/errors.hpp"
#include "varnex/foundation/moments.hpp"
#include "varnex/foundation/number_text.hpp"
#include "varnex/foundation/primes.hpp"
#include "varnex/foundation/ticks.hpp"

namespace varnex::engine::transforms {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string pkg(const char* rest) { return std::string(kEnginePackage) + rest; }

// The values of a collection as doubles: a view of a double buffer, or converted (scalar numbers,
// null as NaN; anything else is refused).
struct Numbers {
    std::vector<double> owned;
    std::span<const double> x;
    std::size_t size() const { return x.size(); }
    double operator[](std::size_t i) const { return x[i]; }
};

Numbers numbers(const ObservationCollection& in, const std::string& who) {
    Numbers n;
    if (in.buffer_backed() && !in.keyed()) {
        const Column& col = in.column();
        if (col.is_numeric() && col.vector_length == 0) {
            if (const auto* d = std::get_if<Buffer<double>>(&col.data)) {
                n.x = d->span();
                return n;
            }
            n.owned.resize(in.size());
            for (std::size_t i = 0; i < n.owned.size(); ++i) n.owned[i] = col.element(i).to_double();
            n.x = n.owned;
            return n;
        }
    }
    n.owned.resize(in.size());
    for (std::size_t i = 0; i < n.owned.size(); ++i) {
        const Value v = in.value(i);
        if (v.is_null()) {
            n.owned[i] = kNaN;
        } else if (v.is_number()) {
            n.owned[i] = v.to_double();
        } else {
            throw TypeMismatch(who + " needs a series of numbers; the value at tick " + std::to_string(in.tick(i)) +
                               " is " + v.to_string());
        }
    }
    n.x = n.owned;
    return n;
}

// A buffer of n elements left uninitialised for the caller to fill.
template <class T>
struct Out {
    explicit Out(std::size_t n) {
        auto [b, p] = Buffer<T>::allocate(n);
        buf = std::move(b);
        data = p;
    }
    Buffer<T> buf;
    T* data;
    std::size_t size() const { return buf.size; }
    T& operator[](std::size_t i) { return data[i]; }
    Buffer<T> buffer() const { return buf; }
};

template <class T>
CollectionPtr column_at(Buffer<std::int64_t> ticks, const Out<T>& values, std::size_t m, const TRSPtr& trs) {
    return ObservationCollection::from_sorted_buffers(std::move(ticks), Column{values.buffer(), m}, trs);
}

template <class T>
CollectionPtr column_at(Buffer<std::int64_t> ticks, std::vector<T> values, std::size_t m, const TRSPtr& trs) {
    return ObservationCollection::from_sorted_buffers(std::move(ticks), Column{Buffer<T>::own(std::move(values)), m},
                                                      trs);
}

// Doubles at the input's own ticks.
CollectionPtr same_ticks(const ObservationCollection& in, const Out<double>& y) {
    return column_at(in.ticks(), y, 0, in.trs());
}

// A whole-series transform over a function of the collection.
class Lambda : public WholeSeriesTransform {
public:
    Lambda(std::string name, std::function<CollectionPtr(const ObservationCollection&)> f)
        : WholeSeriesTransform(std::move(name)), f_(std::move(f)) {}
    CollectionPtr compute(const ObservationCollection& in) const override { return f_(in); }

private:
    std::function<CollectionPtr(const ObservationCollection&)> f_;
};

TransformPtr make(std::string name, std::function<CollectionPtr(const ObservationCollection&)> f) {
    return std::make_shared<Lambda>(std::move(name), std::move(f));
}

// Elementwise over the numbers: f(x, y) writes y (x's size) at the input's ticks.
TransformPtr elementwise(std::string name, std::function<void(std::span<const double>, double*)> f) {
    const std::string who = name;
    return make(std::move(name), [f = std::move(f), who](const ObservationCollection& in) {
        const Numbers x = numbers(in, who);
        Out<double> y(x.size());
        f(x.x, y.data);
        return same_ticks(in, y);
    });
}

void require(bool ok, const std::string& message) {
    if (!ok) throw InvalidArgument(message);
}

std::string str(double d) { return varnex::fixed_text(d); }

}  // namespace

std::string WholeSeriesTransform::class_name() const { return pkg(".transforms.transformers.UnaryTransform"); }

CollectionPtr WholeSeriesTransform::apply(const TimeSeries& input, Window window, bool inclusive_bounds) const {
    const CollectionPtr all = input.materialize();
    CollectionPtr out = compute(*all);
    if (!window) return out;
    return out->window(window->first, window->second, inclusive_bounds);
}

std::string NullifyInterpolator::class_name() const { return pkg(".core.core_transforms.general.Interpolator"); }

TransformPtr zscore() {
    return elementwise("zscore()", [](std::span<const double> x, double* y) {
        // At the scale of the moments: a z-score does not depend on it, and the deviations and
        // their squares stay finite and normal for values of any magnitude.
        const Moments m = moments(x, false);
        const double sd = std::sqrt(m.scaled_variance);
        for (std::size_t i = 0; i < x.size(); ++i) y[i] = ((x[i] * m.scale - m.scaled_mean) - m.scaled_correction) / sd;
    });
}

TransformPtr zscore(double mean, double sd) {
    // A spread of 0 (or below, or not finite) scales nothing: every result would be inf or NaN.
    if (!std::isfinite(mean)) throw InvalidArgument("zscore: the mean must be a finite number");
    if (!(std::isfinite(sd) && sd > 0))
        throw InvalidArgument("zscore: the standard deviation must be a positive finite number");
    return elementwise("zscore(" + str(mean) + ", " + str(sd) + ")", [mean, sd](std::span<const double> x, double* y) {
        for (std::size_t i = 0; i < x.size(); ++i) y[i] = (x[i] - mean) / sd;
    });
}

namespace {
void scale(std::span<const double> x, double* y, double lo, double hi) {
    if (x.empty()) return;
    // NaN never wins a comparison, so it is skipped; four lanes keep the loop vectorisable.
    constexpr double inf = std::numeric_limits<double>::infinity();
    double lo4[4] = {inf, inf, inf, inf}, hi4[4] = {-inf, -inf, -inf, -inf};
    std::size_t i = 0;
    for (; i + 4 <= x.size(); i += 4) {
        for (std::size_t k = 0; k < 4; ++k) {
            lo4[k] = x[i + k] < lo4[k] ? x[i + k] : lo4[k];
            hi4[k] = x[i + k] > hi4[k] ? x[i + k] : hi4[k];
        }
    }
    for (; i < x.size(); ++i) {
        lo4[0] = x[i] < lo4[0] ? x[i] : lo4[0];
        hi4[0] = x[i] > hi4[0] ? x[i] : hi4[0];
    }
    // At unit magnitude (a power of two, exact) the range of values near +-1e308 stays finite.
    const double lowest = std::min({lo4[0], lo4[1], lo4[2], lo4[3]}),
                 highest = std::max({hi4[0], hi4[1], hi4[2], hi4[3]});
    const double u = varnex::power_of_two_scale(std::max(std::fabs(lowest), std::fabs(highest)));
    const double mn = lowest * u, mx = highest * u;
    double range = mx - mn;
    if (range == 0.0) range = 1.0;
    const double s = (hi - lo) / range;
    for (std::size_t j = 0; j < x.size(); ++j) y[j] = (x[j] * u - mn) * s + lo;
}
}  // namespace

TransformPtr min_max_scaler() {
    return elementwise("minMaxScaler()", [](std::span<const double> x, double* y) { scale(x, y, 0.0, 1.0); });
}

TransformPtr min_max_scaler(double min_value, double max_value) {
    require(min_value < max_value, "min_value must be below max_value");
    return elementwise("minMaxScaler(" + str(min_value) + ", " + str(max_value) + ")",
                       [min_value, max_value](std::span<const double> x, double* y) {
                           scale(x, y, min_value, max_value);
                       });
}

namespace {
// The integers of a buffer of 64-bit integers (scalars), else null.
const Buffer<std::int64_t>* int_buffer(const ObservationCollection& in) {
    if (!in.buffer_backed() || in.keyed() || in.column().vector_length != 0) return nullptr;
    return std::get_if<Buffer<std::int64_t>>(&in.column().data);
}
}  // namespace

TransformPtr difference() {
    return make("difference()", [](const ObservationCollection& in) {
        const Numbers x = numbers(in, "difference");
        if (x.size() < 2) return column_at(Buffer<std::int64_t>::own({}), std::vector<double>{}, 0, in.trs());
        Out<double> y(x.size() - 1);
        if (const auto* ints = int_buffer(in)) {
            for (std::size_t i = 1; i < x.size(); ++i) y[i - 1] = varnex::tick_gap((*ints)[i - 1], (*ints)[i]);
        } else {
            for (std::size_t i = 1; i < x.size(); ++i) y[i - 1] = x[i] - x[i - 1];
        }
        return column_at(in.ticks().slice(1, x.size() - 1), y, 0, in.trs());
    });
}

TransformPtr ema(double c) {
    require(c >= 0.0 && c <= 1.0, "smoothing_constant must lie in [0, 1]");
    return elementwise("ema(" + str(c) + ")", [c](std::span<const double> x, double* y) {
        if (x.empty()) return;
        // At unit magnitude (a power of two, exact) the steps between values near +-1e308 stay finite.
        const double u = varnex::power_of_two_scale(varnex::largest_magnitude(x));
        double level = x[0] * u;
        y[0] = x[0];
        for (std::size_t i = 1; i < x.size(); ++i) {
            level += (x[i] * u - level) * (1.0 - c);
            y[i] = level / u;
        }
    });
}

namespace {
// floor(i * n / m) without overflow.
std::size_t bucket_start(std::size_t i, std::size_t n, std::size_t m) {
    std::size_t prod = 0;
    if (!__builtin_mul_overflow(i, n, &prod)) return prod / m;
    return static_cast<std::size_t>(static_cast<long double>(i) * static_cast<long double>(n) /
                                    static_cast<long double>(m));
}
}  // namespace

TransformPtr paa(std::int64_t m) {
    require(m >= 1, "m must be at least 1");
    return make("paa(" + std::to_string(m) + ")", [m](const ObservationCollection& in) {
        const Numbers x = numbers(in, "paa");
        const std::size_t n = x.size(), buckets = static_cast<std::size_t>(m);
        // With at least as many buckets as samples every sample is a bucket of its own.
        if (buckets >= n) {
            Out<double> y(n);
            std::copy(x.x.begin(), x.x.end(), y.data);
            return same_ticks(in, y);
        }
        std::vector<std::int64_t> ticks;
        std::vector<double> y;
        // Bucket sums at unit magnitude (a power of two, exact) stay finite for values near 1e308.
        const double u = varnex::power_of_two_scale(varnex::largest_magnitude(x.x));
        for (std::size_t i = 0; i < buckets; ++i) {
            const std::size_t lo = bucket_start(i, n, buckets), hi = bucket_start(i + 1, n, buckets);
            if (hi <= lo) continue;
            CompensatedSum s;
            for (std::size_t k = lo; k < hi; ++k) s.add(x[k] * u);
            ticks.push_back(in.tick(lo));
            y.push_back(s.value() / static_cast<double>(hi - lo) / u);
        }
        return column_at(Buffer<std::int64_t>::own(std::move(ticks)), std::move(y), 0, in.trs());
    });
}

TransformPtr sax(double min_value, double max_value, std::int64_t num_bins) {
    require(min_value < max_value, "min_value must be below max_value");
    require(std::isfinite(min_value) && std::isfinite(max_value), "min_value and max_value must be finite");
    require(num_bins >= 1, "num_bins must be at least 1");
    return make("sax(" + str(min_value) + ", " + str(max_value) + ", " + std::to_string(num_bins) + ")",
                [min_value, max_value, num_bins](const ObservationCollection& in) {
                    const Numbers x = numbers(in, "sax");
                    std::vector<std::int64_t> y(x.size());
                    // Halved operands keep the span finite for any finite bounds.
                    const double span = 0.5 * max_value - 0.5 * min_value, bins = static_cast<double>(num_bins);
                    for (std::size_t i = 0; i < x.size(); ++i) {
                        if (std::isnan(x[i])) throw InvalidArgument("sax needs values that are not NaN");
                        // Out-of-range and overflowing positions clamp to the end bins.
                        const double b = std::floor((0.5 * x[i] - 0.5 * min_value) / span * bins);
                        y[i] = !(b > 0)                                 ? (x[i] > max_value ? num_bins - 1 : 0)
                               : b >= static_cast<double>(num_bins - 1) ? num_bins - 1
                                                                        : static_cast<std::int64_t>(b);
                    }
                    return column_at(in.ticks(), std::move(y), 0, in.trs());
                });
}

namespace {
// A length is transformed directly while its largest prime factor is small or the work (length
// times that factor) is: a few milliseconds either way.
constexpr std::size_t kDirectPrime = 64;
constexpr std::size_t kDirectWork = std::size_t{1} << 22;

// The transform X[k] = sum_j v[j] exp(-2 pi i j k / N) of N = v.size() reals by Bluestein's chirp:
// with w[j] = exp(-i pi j^2 / N), X[k] = w[k] sum_j (v[j] w[j]) conj(w[k - j]), a convolution taken
// by FFTs of a size of at least 2N - 1 with no prime factor above 5. j^2 is taken modulo 2N in
// integers (exact), so the chirp's angles keep their digits however long the series.
std::vector<std::complex<double>> chirp_dft(const std::vector<double>& v) {
    const std::size_t n = v.size();
    std::size_t m = std::numeric_limits<std::size_t>::max();
    for (std::size_t p2 = 1; p2 < m; p2 *= 2)
        for (std::size_t p3 = p2; p3 < m; p3 *= 3)
            for (std::size_t p5 = p3; p5 < m; p5 *= 5)
                if (p5 >= 2 * n - 1) {
                    m = p5;
                    break;
                }
    std::vector<std::complex<double>> w(n);
    const double nd = static_cast<double>(n);
    for (std::size_t j = 0, r = 0; j < n; ++j) {
        // r = j^2 mod 2N; (j + 1)^2 = j^2 + 2j + 1, each term below 2N.
        const double angle = -std::numbers::pi * static_cast<double>(r) / nd;
        w[j] = {std::cos(angle), std::sin(angle)};
        r += 2 * j + 1;
        while (r >= 2 * n) r -= 2 * n;
    }
    // One buffer of m values besides the two spectra: long series stay within memory.
    Eigen::FFT<double> fft;
    std::vector<std::complex<double>> buffer(m, 0.0), chirp, product;
    buffer[0] = std::conj(w[0]);
    for (std::size_t j = 1; j < n; ++j) buffer[j] = buffer[m - j] = std::conj(w[j]);
    fft.fwd(chirp, buffer);
    std::fill(buffer.begin(), buffer.end(), std::complex<double>(0.0));
    for (std::size_t j = 0; j < n; ++j) buffer[j] = v[j] * w[j];
    fft.fwd(product, buffer);
    for (std::size_t k = 0; k < m; ++k) product[k] *= chirp[k];
    chirp = {};
    fft.inv(buffer, product);  // scaled by 1 / m
    product = {};
    for (std::size_t k = 0; k < n; ++k) w[k] *= buffer[k];
    return w;
}

// 2 sum_j x[j] cos(pi (2j + 1) k / (2n)) for k = 0 .. n - 1 (twice the type-II DCT). The FFT's work
// grows as its length times the length's largest prime factor: a prime series length took minutes
// at 10^5 values and hours at 10^6. Lengths where that work is small take the FFT of the even
// extension [x, reversed x]; the others the chirp transform of the n values reordered (even
// positions ascending, then odd ones descending), whose bins turned by pi k / (2n) are the sums.
std::vector<double> cosine_sums(const std::vector<double>& x) {
    const std::size_t n = x.size();
    const double nn = static_cast<double>(n);
    auto turn = [nn](std::size_t k) {
        const double angle = -std::numbers::pi * static_cast<double>(k) / (2.0 * nn);
        return std::complex<double>(std::cos(angle), std::sin(angle));
    };
    std::vector<double> out(n);
    const std::size_t prime = largest_prime_factor(2 * n);
    if (prime <= kDirectPrime || prime <= kDirectWork / (2 * n)) {
        std::vector<double> ext(2 * n);
        for (std::size_t i = 0; i < n; ++i) ext[i] = ext[2 * n - 1 - i] = x[i];
        Eigen::FFT<double> fft;
        std::vector<std::complex<double>> spec;
        fft.fwd(spec, ext);
        for (std::size_t k = 0; k < n; ++k) out[k] = (spec[k] * turn(k)).real();
        return out;
    }
    std::vector<double> v(n);
    for (std::size_t j = 0; 2 * j < n; ++j) v[j] = x[2 * j];
    for (std::size_t j = 0; 2 * j + 1 < n; ++j) v[n - 1 - j] = x[2 * j + 1];
    const std::vector<std::complex<double>> spec = chirp_dft(v);
    for (std::size_t k = 0; k < n; ++k) out[k] = 2.0 * (spec[k] * turn(k)).real();
    return out;
}
}  // namespace

TransformPtr discrete_cosine() {
    return make("discreteCosine()", [](const ObservationCollection& in) {
        const Numbers x = numbers(in, "discreteCosine");
        const std::size_t n = x.size();
        Out<double> y(n);
        if (n == 0) return same_ticks(in, y);
        // Type-II DCT, orthonormal.
        // At unit magnitude (a power of two, exact; the transform is linear) the sums of values near
        // 1e308 stay finite.
        const double u = varnex::power_of_two_scale(varnex::largest_magnitude(x.x));
        std::vector<double> scaled(n);
        for (std::size_t i = 0; i < n; ++i) scaled[i] = x[i] * u;
        const std::vector<double> raw = cosine_sums(scaled);
        const double nn = static_cast<double>(n);
        for (std::size_t k = 0; k < n; ++k)
            y[k] = raw[k] * (k == 0 ? std::sqrt(1.0 / (4.0 * nn)) : std::sqrt(1.0 / (2.0 * nn))) / u;
        return same_ticks(in, y);
    });
}

TransformPtr fit_regression(std::int64_t periodicity) {
    require(periodicity >= 1, "periodicity must be at least 1");
    return make("fitRegression(" + std::to_string(periodicity) + ")", [periodicity](const ObservationCollection& in) {
        const Numbers x = numbers(in, "fitRegression");
        const Eigen::Index n = static_cast<Eigen::Index>(x.size());
        Out<double> y(x.size());
        if (n == 0) return same_ticks(in, y);
        Eigen::MatrixXd a(n, 4);
        Eigen::VectorXd b(n);
        const std::uint64_t p = static_cast<std::uint64_t>(periodicity);
        const std::uint64_t quarter = p / std::gcd(p, std::uint64_t{4});
        const double w = 2.0 * std::numbers::pi / static_cast<double>(periodicity);
        // The ticks ascend: their distances from the first are exact in 64 unsigned bits. The trend
        // column is that distance over the largest one (the same fitted values; a column of
        // distances in the billions beside the column of ones would leave the solve ill-conditioned).
        auto span_of = [&](Eigen::Index i) {
            return varnex::tick_span(in.tick(0), in.tick(static_cast<std::size_t>(i)));
        };
        const double span = std::max(static_cast<double>(span_of(n - 1)), 1.0);
        for (Eigen::Index i = 0; i < n; ++i) {
            const std::uint64_t t = span_of(i);
            a(i, 0) = 1.0;
            a(i, 1) = static_cast<double>(t) / span;
            // The angle of the phase t mod p, an exact integer: the angle of t itself loses digits as t
            // grows. At the quarters of the period sine and cosine are exact, where the rounded angle
            // would leave a column of rounding noise (sine at period 1 or 2) that the solve would fit.
            const std::uint64_t r = t % p;
            // r lies on a quarter when p divides 4 r, that is when p / gcd(p, 4) divides r.
            if (r % quarter == 0) {
                static constexpr double kSin[4] = {0.0, 1.0, 0.0, -1.0}, kCos[4] = {1.0, 0.0, -1.0, 0.0};
                const auto q = static_cast<std::size_t>(r / quarter * (4 / std::gcd(p, std::uint64_t{4})));
                a(i, 2) = kSin[q];
                a(i, 3) = kCos[q];
            } else {
                a(i, 2) = std::sin(w * static_cast<double>(r));
                a(i, 3) = std::cos(w * static_cast<double>(r));
            }
            b(i) = x[static_cast<std::size_t>(i)];
        }
        const Eigen::VectorXd coef = a.completeOrthogonalDecomposition().solve(b);
        const Eigen::VectorXd fit = a * coef;
        for (Eigen::Index i = 0; i < n; ++i) y[static_cast<std::size_t>(i)] = fit(i);
        return same_ticks(in, y);
    });
}

TransformPtr awgn(double mean, double sd, std::uint64_t seed) {
    return elementwise("awgn(" + str(mean) + ", " + str(sd) + ")",
                       [mean, sd, seed](std::span<const double> x, double* y) {
                           const Moments m = moments(x, false);
                           const double mu = std::isnan(mean) ? m.mean() : mean;
                           const double s = std::isnan(sd) ? m.sd() : sd;
                           if (!(s >= 0.0) || std::isinf(s))
                               throw InvalidArgument("awgn needs a finite, non-negative sd");
                           std::mt19937_64 rng(seed);
                           std::normal_distribution<double> noise(mu, s);
                           for (std::size_t i = 0; i < x.size(); ++i) y[i] = x[i] + noise(rng);
                       });
}

TransformPtr mwgn(double sd, std::uint64_t seed) {
    return elementwise("mwgn(" + str(sd) + ")", [sd, seed](std::span<const double> x, double* y) {
        const double s = std::isnan(sd) ? moments(x, false).sd() : sd;
        if (!(s >= 0.0) || std::isinf(s)) throw InvalidArgument("mwgn needs a finite, non-negative sd");
        std::mt19937_64 rng(seed);
        std::normal_distribution<double> noise(0.0, s);
        for (std::size_t i = 0; i < x.size(); ++i) y[i] = x[i] * (1.0 + noise(rng));
    });
}

TransformPtr moving_avg_peak_trough(std::int64_t window, double threshold, double influence, Peaks peaks) {
    require(window >= 1, "window must be at least 1");
    return make("movingAvgPeakTrough(" + std::to_string(window) + ")",
                [window, threshold, influence, peaks](const ObservationCollection& in) {
                    const Numbers x = numbers(in, "movingAvgPeakTrough");
                    const std::size_t n = x.size(), lag = static_cast<std::size_t>(window);
                    std::vector<std::int64_t> signal(n, 0);
                    // The signal does not depend on the scale of the values: at unit magnitude (a power
                    // of two, exact) the squares of values near 1e300 or 1e-300 stay finite and normal.
                    const double u = varnex::power_of_two_scale(varnex::largest_magnitude(x.x));
                    std::vector<double> scaled(n), filtered(n);
                    for (std::size_t i = 0; i < n; ++i) scaled[i] = filtered[i] = x[i] * u;
                    const double dl = static_cast<double>(lag);
                    for (std::size_t i = lag; i < n; ++i) {
                        // Deviations from the lag window's mean: from its rounded mean first, then less
                        // their own mean (what the rounded mean missed), so that values far from zero
                        // beside their variation (1e12 and unit steps) are judged by their variation
                        // and not by the rounding of the mean.
                        double s = 0, rest = 0, ss = 0;
                        for (std::size_t k = i - lag; k < i; ++k) s += filtered[k];
                        const double mean = s / dl;
                        for (std::size_t k = i - lag; k < i; ++k) rest += filtered[k] - mean;
                        const double correction = rest / dl;
                        for (std::size_t k = i - lag; k < i; ++k) {
                            const double d = (filtered[k] - mean) - correction;
                            ss += d * d;
                        }
                        const double sd = std::sqrt(ss / dl);
                        const double deviation = (scaled[i] - mean) - correction;
                        if (std::fabs(deviation) > threshold * sd) {
                            signal[i] = deviation > 0 ? 1 : -1;
                            filtered[i] = influence * scaled[i] + (1.0 - influence) * filtered[i - 1];
                        }
                    }
                    for (auto& code : signal) {
                        if ((peaks == Peaks::Peak && code < 0) || (peaks == Peaks::Trough && code > 0)) code = 0;
                    }
                    return column_at(in.ticks(), std::move(signal), 0, in.trs());
                });
}

namespace {
// The sums of the windows x[r, r + len) for r = 0 .. x.size() - len (1 <= len <= x.size()). A window
// is a suffix of one block of len values plus a prefix of the next, each added up in order with
// compensation: no value leaves a sum by a subtraction, so a huge, infinite or NaN value reaches
// the sums of the windows that hold it and no others.
std::vector<double> window_sums(std::span<const double> x, std::size_t len) {
    const std::size_t n = x.size();
    std::vector<double> prefix(n), suffix(n);
    for (std::size_t start = 0; start < n; start += len) {
        const std::size_t end = std::min(n, start + len);
        CompensatedSum up, down;
        for (std::size_t i = start; i < end; ++i) {
            up.add(x[i]);
            prefix[i] = up.value();
        }
        for (std::size_t i = end; i-- > start;) {
            down.add(x[i]);
            suffix[i] = down.value();
        }
    }
    std::vector<double> sums(n - len + 1);
    for (std::size_t r = 0; r < sums.size(); ++r) sums[r] = r % len == 0 ? suffix[r] : suffix[r] + prefix[r + len - 1];
    return sums;
}
}  // namespace

TransformPtr decompose(std::int64_t samples_per_season, bool multiplicative) {
    require(samples_per_season >= 2, "samples_per_season must be at least 2");
    return make("decompose(" + std::to_string(samples_per_season) + ")",
                [samples_per_season, multiplicative](const ObservationCollection& in) {
                    const Numbers x = numbers(in, "decompose");
                    const std::size_t n = x.size(), p = static_cast<std::size_t>(samples_per_season);
                    if (n < 2 * p)
                        throw InvalidArgument("decompose needs at least two seasons (" + std::to_string(2 * p) +
                                              " observations), got " + std::to_string(n));
                    // A ratio to the trend is a season only of positive values: a zero or a sign change
                    // leaves a trend of 0 and every component NaN (0 / 0), a negative value a ratio of no
                    // meaning. A gap (NaN) stays a gap.
                    if (multiplicative)
                        for (std::size_t i = 0; i < n; ++i)
                            if (x[i] <= 0) throw InvalidArgument("multiplicative decompose needs positive values");
                    const std::size_t half = p / 2;
                    const double pd = static_cast<double>(p);
                    // Rows [residual, trend, seasonal] for the ticks half .. n - half - 1. The trend is the
                    // centred moving average (2 x p for an even period: halves of the end values around
                    // the p - 1 between); the residual slot holds the detrended value until the seasonal
                    // means are known. All at unit magnitude (a power of two, exact): the sums of values
                    // near 1e308 stay finite; the trend (and the additive components) scale back at the end.
                    const std::size_t rows = n - 2 * half;
                    Out<double> out(rows * 3);
                    std::vector<double> sums(p, 0.0), counts(p, 0.0);
                    const double u = varnex::power_of_two_scale(varnex::largest_magnitude(x.x));
                    std::vector<double> v(n);
                    for (std::size_t i = 0; i < n; ++i) v[i] = x[i] * u;
                    const std::vector<double> run = window_sums(v, p % 2 == 1 ? p : p - 1);
                    std::size_t phase = half % p;
                    auto centred = [&](std::size_t r) {
                        if (p % 2 == 1) return run[r];
                        CompensatedSum sum;
                        sum.add(0.5 * v[r]);
                        sum.add(run[r + 1]);
                        sum.add(0.5 * v[r + p]);
                        return sum.value();
                    };
                    for (std::size_t r = 0; r < rows; ++r) {
                        const double trend = centred(r) / pd;
                        const double xi = v[r + half];
                        const double d = multiplicative ? xi / trend : xi - trend;
                        out[3 * r] = d;
                        out[3 * r + 1] = trend;
                        if (!std::isnan(d)) {
                            sums[phase] += d;
                            counts[phase] += 1.0;
                        }
                        if (++phase == p) phase = 0;
                    }
                    double total = 0;
                    for (std::size_t j = 0; j < p; ++j) {
                        sums[j] /= counts[j];
                        total += sums[j];
                    }
                    const double centre = total / pd;
                    for (std::size_t j = 0; j < p; ++j) sums[j] = multiplicative ? sums[j] / centre : sums[j] - centre;
                    phase = half % p;
                    for (std::size_t r = 0; r < rows; ++r) {
                        const double season = sums[phase];
                        out[3 * r] = multiplicative ? out[3 * r] / season : (out[3 * r] - season) / u;
                        out[3 * r + 1] /= u;
                        out[3 * r + 2] = multiplicative ? season : season / u;
                        if (++phase == p) phase = 0;
                    }
                    return column_at(in.ticks().slice(half, rows), out, 3, in.trs());
                });
}

double gamma_q(double a, double x) {
    if (std::isnan(a) || std::isnan(x) || a <= 0) return kNaN;
    if (x <= 0) return 1.0;
    if (std::isinf(x)) return 0.0;
    const double gln = std::lgamma(a);
    if (x < a + 1.0) {
        // Series of the lower function P.
        double ap = a, sum = 1.0 / a, del = sum;
        for (int i = 0; i < 10000; ++i) {
            ap += 1.0;
            del *= x / ap;
            sum += del;
            if (std::fabs(del) < std::fabs(sum) * 1e-16) break;
        }
        return 1.0 - sum * std::exp(-x + a * std::log(x) - gln);
    }
    // Continued fraction (modified Lentz) of Q.
    constexpr double tiny = 1e-300;
    double b = x + 1.0 - a, c = 1.0 / tiny, d = 1.0 / b, h = d;
    for (int i = 1; i < 10000; ++i) {
        const double an = -i * (i - a);
        b += 2.0;
        d = an * d + b;
        if (std::fabs(d) < tiny) d = tiny;
        c = b + an / c;
        if (std::fabs(c) < tiny) c = tiny;
        d = 1.0 / d;
        const double del = d * c;
        h *= del;
        if (std::fabs(del - 1.0) < 1e-16) break;
    }
    return std::exp(-x + a * std::log(x) - gln) * h;
}

TransformPtr ljung_box(std::int64_t window, std::int64_t step, std::int64_t num_lags, std::int64_t period) {
    require(window >= 1, "window must be at least 1");
    require(step >= 1, "step must be at least 1");
    require(num_lags >= 1, "num_lags must be at least 1");
    require(period >= 1, "period must be at least 1");
    require(num_lags <= std::numeric_limits<std::int64_t>::max() / period && window > num_lags * period,
            "window must be longer than num_lags * period");
    return make("ljungBox(" + std::to_string(window) + ", " + std::to_string(step) + ", " + std::to_string(num_lags) +
                    ", " + std::to_string(period) + ")",
                [window, step, num_lags, period](const ObservationCollection& in) {
                    const Numbers x = numbers(in, "ljungBox");
                    const std::size_t w = static_cast<std::size_t>(window), st = static_cast<std::size_t>(step);
                    std::vector<std::int64_t> ticks;
                    std::vector<double> out;
                    std::vector<double> c(std::min(w, x.size()));
                    const double nn = static_cast<double>(w);
                    for (std::size_t s = 0; s + w <= x.size(); s += st) {
                        // The statistic does not depend on the scale of the window: at unit magnitude
                        // the products of values near 1e300 or 1e-300 stay finite and normal.
                        const std::span<const double> part = x.x.subspan(s, w);
                        const double scale = varnex::power_of_two_scale(varnex::largest_magnitude(part));
                        // The deviations from the mean: from the compensated mean first, then less their
                        // own mean, the part of the true mean that the rounded one misses. Values far
                        // from zero beside their variation (1e12 and steps of 1e-3) differ from a nearby
                        // mean exactly, so the offset cancels instead of leaving its rounding in every
                        // deviation (a naive mean put the statistic of such a window off by a third).
                        CompensatedSum total, rest;
                        for (std::size_t i = 0; i < w; ++i) total.add(part[i] * scale);
                        const double m = total.value() / nn;
                        for (std::size_t i = 0; i < w; ++i) {
                            c[i] = part[i] * scale - m;
                            rest.add(c[i]);
                        }
                        const double correction = rest.value() / nn;
                        double denom = 0;
                        for (std::size_t i = 0; i < w; ++i) {
                            c[i] -= correction;
                            denom += c[i] * c[i];
                        }
                        double q = 0;
                        for (std::int64_t j = 1; j <= num_lags; ++j) {
                            const std::size_t k = static_cast<std::size_t>(j * period);
                            double num = 0;
                            for (std::size_t i = k; i < w; ++i) num += c[i] * c[i - k];
                            const double r = num / denom;
                            q += r * r / (nn - static_cast<double>(k));
                        }
                        q *= nn * (nn + 2.0);
                        ticks.push_back(in.tick(s + w - 1));
                        out.push_back(q);
                        out.push_back(gamma_q(static_cast<double>(num_lags) / 2.0, q / 2.0));
                    }
                    return column_at(Buffer<std::int64_t>::own(std::move(ticks)), std::move(out), 2, in.trs());
                });
}

TransformPtr combine_duplicate_time_ticks(std::shared_ptr<const UnaryFunction> strategy) {
    return make("combineDuplicateTimeTicks()", [strategy](const ObservationCollection& in) {
        std::vector<std::int64_t> ticks;
        std::vector<Value> values;
        for (std::size_t i = 0; i < in.size();) {
            std::size_t j = i + 1;
            while (j < in.size() && in.tick(j) == in.tick(i)) ++j;
            ticks.push_back(in.tick(i));
            if (!strategy) {
                values.push_back(in.value(j - 1));
            } else {
                auto group = std::make_shared<List>();
                for (std::size_t k = i; k < j; ++k) group->items.push_back(in.value(k));
                values.push_back(strategy->apply(Value(std::move(group))));
            }
            i = j;
        }
        return CollectionPtr(ObservationCollection::from_values(std::move(ticks), std::move(values), in.trs()));
    });
}

TransformPtr remove_consecutive_duplicate_values() {
    return make("removeConsecutiveDuplicateValues()", [](const ObservationCollection& in) {
        std::vector<std::int64_t> ticks;
        std::vector<Value> values;
        for (std::size_t i = 0; i < in.size(); ++i) {
            Value v = in.value(i);
            if (!values.empty() && values.back() == v) continue;
            ticks.push_back(in.tick(i));
            values.push_back(std::move(v));
        }
        return CollectionPtr(ObservationCollection::from_values(std::move(ticks), std::move(values), in.trs()));
    });
}

namespace {

// Anomaly detection against a model. One that trains its model gives each key of a keyed series
// or collection a copy of the model of its own, taken when the key is first met and kept for the
// key's later series (the batches of a keyed stream), while a series on its own trains the
// caller's model.
class AnomalyDetection final : public WholeSeriesTransform {
public:
    AnomalyDetection(std::shared_ptr<IntervalModel> model, double confidence, bool update_model, bool info,
                     bool per_key)
        : WholeSeriesTransform(info ? "detectAnomaliesWithInfo()" : "detectAnomalies()"),
          model_(std::move(model)),
          confidence_(confidence),
          update_model_(update_model),
          info_(info),
          per_key_(per_key) {}

    std::shared_ptr<const UnaryTransform> for_key(const Value& key) const override {
        if (!update_model_ || per_key_) return {};
        ObjectLock lock(mu_);
        auto found = keys_.find(key);
        if (found == keys_.end())
            found = keys_
                        .emplace(key, std::make_shared<AnomalyDetection>(model_->copy(), confidence_, update_model_,
                                                                         info_, true))
                        .first;
        return found->second;
    }

    CollectionPtr compute(const ObservationCollection& in) const override {
        const Numbers x = numbers(in, "detectAnomalies");
        IntervalModel& model = *model_;
        std::vector<std::int64_t> ticks;
        std::vector<double> out;
        // An evaluation that fails (a tick that does not follow the last one learned, a value the
        // model refuses) leaves the model as it found it, not trained on the values before.
        const std::function<void()> restore = update_model_ ? model.restorer() : std::function<void()>();
        try {
            for (std::size_t i = 0; i < x.size(); ++i) {
                double lo = kNaN, hi = kNaN, expected = kNaN;
                if (model.initialized()) {
                    model.bounds_at(in.tick(i), confidence_, lo, hi, expected);
                    if (std::isnan(x[i]) || std::isnan(lo) || std::isnan(hi) || x[i] < lo || x[i] > hi) {
                        ticks.push_back(in.tick(i));
                        out.push_back(x[i]);
                        if (info_) {
                            out.insert(out.end(), {lo, hi, x[i] - expected, expected});
                        }
                    }
                }
                if (update_model_ && !std::isnan(x[i])) model.update(in.tick(i), x[i]);
            }
        } catch (...) {
            if (restore) restore();
            throw;
        }
        return column_at(Buffer<std::int64_t>::own(std::move(ticks)), std::move(out), info_ ? 5 : 0, in.trs());
    }

private:
    std::shared_ptr<IntervalModel> model_;
    double confidence_;
    bool update_model_, info_, per_key_;
    mutable ObjectMutex mu_;  // guards keys_
    mutable std::unordered_map<Value, std::shared_ptr<const AnomalyDetection>, ValueHash> keys_;
};

}  // namespace

TransformPtr detect_anomalies(std::shared_ptr<IntervalModel> model, double confidence, bool update_model, bool info) {
    if (!model) throw TypeMismatch("detectAnomalies needs a forecasting model");
    require(confidence > 0.0 && confidence < 1.0, "confidence must lie strictly between 0 and 1");
    return std::make_shared<AnomalyDetection>(std::move(model), confidence, update_model, info, false);
}

}  // namespace varnex::engine::transforms
