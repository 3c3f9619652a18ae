#include "varnex/engine/forecasting/season.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>

#include <kissfft/kissfft.hh>

#include "varnex/engine/errors.hpp"
#include "varnex/foundation/primes.hpp"
#include "varnex/foundation/scaling.hpp"

namespace varnex::engine::forecasting {

namespace {

constexpr std::size_t kMaxPrimeFactor = 1000;
constexpr std::size_t kFewSeasons = 4;    // fewer seasons than this: a peak's neighbours are checked too
constexpr double kStrongPeak = 0.25;      // a peak this share of the strongest power has its neighbours checked
constexpr double kClearlyLess = 0.85;     // ... and one stands for it when it errs this share or less
constexpr std::size_t kMaxPeaks = 8;      // periodogram peaks examined, strongest first
constexpr double kLeastPeakPower = 1e-3;  // ... down to this fraction of the strongest
constexpr int kRefineSteps = 12;          // golden-section steps refining a peak's frequency
constexpr double kMaxUnexplained = 0.9;   // a season predicts at least a tenth of the variance
constexpr double kDivisorSlack = 1.03;    // a divisor within 3 % of a multiple's error is preferred
constexpr double kLeastOwnPower = 1e-2;   // a later season holds a hundredth of the first's power
constexpr double kOwnShare = 2.0;         // a divisor p/k holding kOwnShare/k of p's component is a season
constexpr double kWholeSlack = 0.01;      // a later season within this share of a multiple of an earlier one

// Seasonal check of period p on x: the series less its centred moving average of one season (a
// 2×p average for even p) is predicted at every point by the mean of the same phase in the
// nearest seasons on both sides (up to kNeighbourSeasons each way, the point itself left out).
// Returns the squared prediction error over the variance: near 0 for a clear season, above 1
// without one. Left out of its own prediction, a multiple of the true period gains nothing from
// its extra phases, and a season drifting slowly (52.18 weeks a year) is judged locally. Fills
// `component` (the per-phase means over the whole series, centred) when given.
constexpr std::size_t kNeighbourSeasons = 2;

double unexplained(std::span<const double> x, std::size_t p, std::vector<double>* component = nullptr) {
    const std::size_t n = x.size();
    const std::size_t half = p / 2;
    if (p < 2 || n < 2 * p + 1) return 1.0;
    std::vector<double> prefix(n + 1, 0.0);
    for (std::size_t i = 0; i < n; ++i) prefix[i + 1] = prefix[i] + x[i];
    const double inv = 1.0 / static_cast<double>(p);
    std::vector<double> d;
    d.reserve(n);
    for (std::size_t t = half; t + half < n; ++t) {
        double ma;
        if (p % 2 == 1) {
            ma = (prefix[t + half + 1] - prefix[t - half]) * inv;
        } else {
            ma = (prefix[t + half] - prefix[t - half + 1] + 0.5 * (x[t - half] + x[t + half])) * inv;
        }
        d.push_back(x[t] - ma);
    }
    const std::size_t nd = d.size();
    if (nd < 2 * p) return 1.0;
    double mean_d = 0;
    for (double v : d) mean_d += v / static_cast<double>(nd);
    double sst = 0, sse = 0;
    for (std::size_t i = 0; i < nd; ++i) {
        double sum = 0;
        std::size_t cnt = 0;
        for (std::size_t j = 1; j <= kNeighbourSeasons; ++j) {
            if (i >= j * p) sum += d[i - j * p], ++cnt;
            if (i + j * p < nd) sum += d[i + j * p], ++cnt;
        }
        const double e = d[i] - sum / static_cast<double>(cnt);
        sse += e * e;
        sst += (d[i] - mean_d) * (d[i] - mean_d);
    }
    if (component) {
        std::vector<double> sum(p, 0.0), cnt(p, 0.0);
        for (std::size_t i = 0; i < nd; ++i) sum[(i + half) % p] += d[i], cnt[(i + half) % p] += 1;
        double mean_s = 0;
        for (std::size_t j = 0; j < p; ++j) {
            sum[j] = cnt[j] > 0 ? sum[j] / cnt[j] : 0.0;
            mean_s += sum[j] / static_cast<double>(p);
        }
        for (auto& v : sum) v -= mean_s;
        *component = std::move(sum);
    }
    if (!(sst > 0)) return 1.0;
    return sse / sst;
}

// Whether period p divides period q to within one value (q ≈ j·p, j ≥ 2): a harmonic of q.
bool divides(std::int64_t p, std::int64_t q) {
    if (p <= 0 || p >= q) return false;
    const auto j = static_cast<std::int64_t>(std::llround(static_cast<double>(q) / static_cast<double>(p)));
    return j >= 2 && std::abs(q - j * p) <= 1;
}

// Power of the Hann-windowed series xw at frequency f (cycles per value), by Horner's rule.
double windowed_power(const std::vector<double>& xw, double f) {
    const double zr = std::cos(2.0 * M_PI * f), zi = -std::sin(2.0 * M_PI * f);
    double ar = 0, ai = 0;
    for (std::size_t t = xw.size(); t-- > 0;) {
        const double r = ar * zr - ai * zi + xw[t];
        ai = ar * zi + ai * zr;
        ar = r;
    }
    return ar * ar + ai * ai;
}

// The frequency (cycles per value) of periodogram peak k of an n-value transform, refined between
// the neighbouring bins by a golden-section search for the largest power of the Hann-windowed series.
double refined_frequency(std::size_t k, const std::vector<double>& xw) {
    const double n = static_cast<double>(xw.size());
    double a = (static_cast<double>(k) - 0.5) / n, b = (static_cast<double>(k) + 0.5) / n;
    const double g = (std::sqrt(5.0) - 1) / 2;
    double c = b - g * (b - a), d = a + g * (b - a);
    double fc = windowed_power(xw, c), fd = windowed_power(xw, d);
    for (int it = 0; it < kRefineSteps; ++it) {
        if (fc > fd) {
            b = d, d = c, fd = fc;
            c = b - g * (b - a);
            fc = windowed_power(xw, c);
        } else {
            a = c, c = d, fc = fd;
            d = a + g * (b - a);
            fd = windowed_power(xw, d);
        }
    }
    return (a + b) / 2.0;
}

// The Hann-windowed copy of x.
std::vector<double> hann(const std::vector<double>& x) {
    const double n = static_cast<double>(x.size());
    std::vector<double> xw(x.size());
    for (std::size_t i = 0; i < x.size(); ++i)
        xw[i] = x[i] * (0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / n));
    return xw;
}

double mean_square(const std::vector<double>& v) {
    double s = 0;
    for (double e : v) s += e * e;
    return v.empty() ? 0.0 : s / static_cast<double>(v.size());
}

// The median of v (reordered).
double median_of(std::vector<double>& v) {
    const std::size_t mid = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end());
    const double upper = v[mid];
    if (v.size() % 2 == 1) return upper;
    return (upper + *std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid))) / 2.0;
}

// y less its least-squares line, with values farther than kClipSpread robust deviations (1.4826 ×
// the median absolute deviation) from the median clipped to that bound; the line is fitted again
// to the clipped values, so that one spike moves neither the line nor the spectrum much.
constexpr double kClipSpread = 5.0;
constexpr int kClipRounds = 2;

std::vector<double> robust_detrended(std::span<const double> y) {
    const std::size_t n = y.size();
    const double nd = static_cast<double>(n);
    const double tm = (nd - 1) / 2.0;
    std::vector<double> z(y.begin(), y.end()), x(n), dev(n);
    for (int round = 0; round <= kClipRounds; ++round) {
        double zm = 0, sxy = 0, sxx = 0;
        for (double v : z) zm += v;
        zm /= nd;
        for (std::size_t i = 0; i < n; ++i) {
            const double dt = static_cast<double>(i) - tm;
            sxy += dt * (z[i] - zm);
            sxx += dt * dt;
        }
        const double slope = sxx > 0 ? sxy / sxx : 0.0;
        for (std::size_t i = 0; i < n; ++i) x[i] = y[i] - zm - slope * (static_cast<double>(i) - tm);
        if (round == kClipRounds) break;
        dev = x;
        const double med = median_of(dev);
        for (std::size_t i = 0; i < n; ++i) dev[i] = std::abs(x[i] - med);
        const double bound = kClipSpread * 1.4826 * median_of(dev);
        if (!(bound > 0)) break;
        for (std::size_t i = 0; i < n; ++i) {
            const double clipped = std::clamp(x[i], med - bound, med + bound);
            z[i] = y[i] - (x[i] - clipped);
        }
    }
    // The clipped residuals of the last line.
    dev = x;
    const double med = median_of(dev);
    for (std::size_t i = 0; i < n; ++i) dev[i] = std::abs(x[i] - med);
    const double bound = kClipSpread * 1.4826 * median_of(dev);
    if (bound > 0)
        for (auto& v : x) v = std::clamp(v, med - bound, med + bound);
    return x;
}

}  // namespace

SeasonSelector::SeasonSelector(double sub_season_percent_delta, std::int64_t max_season_length)
    : delta_(sub_season_percent_delta), max_len_(max_season_length) {
    if (!std::isfinite(delta_)) throw InvalidArgument("the sub-season percent delta must be a finite number");
}

std::int64_t SeasonSelector::season_length(std::span<const double> y) const {
    const auto s = seasons(1, y);
    return s.empty() ? -1 : s.front();
}

std::vector<std::int64_t> SeasonSelector::seasons(std::int64_t count, std::span<const double> y) const {
    for (double v : y)
        if (!std::isfinite(v)) throw InvalidArgument("the values must be finite numbers");
    if (y.size() < kMinValues || count <= 0) return {};
    // The transform's cost grows with the largest prime factor of its length: a length with a
    // large one drops its oldest few values instead.
    std::size_t n = y.size();
    while (largest_prime_factor(n) > kMaxPrimeFactor) --n;
    y = y.subspan(y.size() - n);
    // Every test below compares powers and errors with one another: values whose powers would
    // overflow or vanish (beyond about 1e154 or below 1e-154, where no season was found) are taken
    // multiplied by a power of two.
    const double scale = varnex::power_of_two_scale(varnex::largest_magnitude(y));
    std::vector<double> scaled;
    if (scale != 1.0) {
        scaled.assign(y.begin(), y.end());
        for (double& v : scaled) v *= scale;
        y = scaled;
    }
    // Robustly detrended and clipped (a single spike must not drown the season), then transformed.
    std::vector<double> x = robust_detrended(y);
    std::vector<std::complex<double>> in(x.begin(), x.end()), out(n);
    kissfft<double> fft(n, false);
    fft.transform(in.data(), out.data());
    const std::size_t half = n / 2;
    std::vector<double> power(half + 2, 0.0);
    for (std::size_t k = 1; k <= half; ++k) power[k] = std::norm(out[k]);

    // Local maxima of the power (periods up to n/3), strongest first.
    std::vector<std::pair<double, std::size_t>> peaks;
    for (std::size_t k = 3; k <= half; ++k) {
        const bool left = power[k] > power[k - 1];
        const bool right = k == half || power[k] >= power[k + 1];
        if (left && right && power[k] > 0) peaks.emplace_back(power[k], k);
    }
    if (peaks.empty()) return {};
    std::stable_sort(peaks.begin(), peaks.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    // One whole period per peak, the nearest to its refined period (a 52.18-value season is 52);
    // a peak whose period lies within one value of a stronger peak's is the same season.
    const std::vector<double> xw = hann(x);
    const auto longest = static_cast<std::int64_t>(n / 3);
    struct Candidate {
        std::int64_t period;
        double frequency;  // refined, cycles per value
        double u;
    };
    std::vector<Candidate> cands;
    for (std::size_t i = 0; i < peaks.size() && i < kMaxPeaks; ++i) {
        if (peaks[i].first < peaks.front().first * kLeastPeakPower) break;
        // (The longest period checked is n/3; a refined period just above it, pulled by the
        // window's image at the negative frequency, is that period.)
        const double f = refined_frequency(peaks[i].second, xw);
        auto p = std::min(static_cast<std::int64_t>(std::llround(1.0 / f)),
                          peaks[i].second == 3 ? longest : std::numeric_limits<std::int64_t>::max());
        // A peak places its period only roughly: the whole periods one below and one above are
        // checked too. With few seasons (fewer than kFewSeasons) the one the seasonal check finds
        // best stands for the peak (36 monthly values: 12, not 11); for a strong peak (at least
        // kStrongPeak of the strongest power) a neighbour must err clearly less (kClearlyLess), so
        // that 44 monthly values give 12 and a broad cycle such as the sunspots' 11 years is not
        // read at its strongest peak, 10, while noise does not move a well-placed season.
        auto fits = [&](std::int64_t q) { return q >= 2 && q <= longest && (max_len_ <= 0 || q <= max_len_); };
        const bool few = p >= 2 && n < kFewSeasons * static_cast<std::size_t>(p);
        if (fits(p) && (few || peaks[i].first >= kStrongPeak * peaks.front().first)) {
            double u = unexplained(x, static_cast<std::size_t>(p));
            const double margin = few ? 1.0 : kClearlyLess;
            const std::int64_t centre = p;
            for (const std::int64_t q : {centre - 1, centre + 1}) {
                if (!fits(q)) continue;
                const double uq = unexplained(x, static_cast<std::size_t>(q));
                if (uq < margin * u) u = uq, p = q;
            }
        }
        if (!fits(p)) continue;
        // A peak within one value of a stronger one's period is the same season. When both are
        // strong (a broad cycle split in two, as the sunspots' at 10 and 11 years) the seasonal
        // check places it.
        const auto same =
            std::find_if(cands.begin(), cands.end(), [&](const Candidate& c) { return std::abs(c.period - p) <= 1; });
        if (same != cands.end()) {
            if (peaks[i].first >= kStrongPeak * peaks.front().first && same->period != p) {
                const double u = unexplained(x, static_cast<std::size_t>(p));
                if (u < unexplained(x, static_cast<std::size_t>(same->period))) same->period = p;
            }
            continue;
        }
        cands.push_back({p, f, 1.0});
    }

    // Seasons one by one: the candidate whose seasonal check errs least, or a divisor of it that
    // errs nearly as little (the fundamental of a harmonic peak wins only when it adds to the fit);
    // its component is then taken out before the next one is chosen. A season after the first must
    // also hold power of its own in what the earlier ones leave: at least a hundredth of the first
    // season's, so that what a drifting season leaves behind (52.18 weeks taken out as 52) is not
    // read as a season near it.
    std::vector<std::int64_t> chosen;
    std::vector<double> comp;
    double first_power = 0;
    auto full = [&] { return static_cast<std::int64_t>(chosen.size()) >= count; };
    while (!full() && !cands.empty()) {
        const std::vector<double> rw = chosen.empty() ? std::vector<double>{} : hann(x);
        std::vector<bool> own(cands.size(), true);
        for (std::size_t i = 0; i < cands.size(); ++i) {
            cands[i].u = unexplained(x, static_cast<std::size_t>(cands[i].period));
            if (!chosen.empty()) own[i] = windowed_power(rw, cands[i].frequency) >= kLeastOwnPower * first_power;
        }
        std::size_t best = cands.size();
        for (std::size_t i = 0; i < cands.size(); ++i)
            if (own[i] && cands[i].u < kMaxUnexplained && (best == cands.size() || cands[i].u < cands[best].u))
                best = i;
        if (best == cands.size()) break;
        for (bool moved = true; moved;) {
            moved = false;
            for (std::size_t i = 0; i < cands.size(); ++i) {
                if (!own[i] || cands[i].u > kDivisorSlack * cands[best].u) continue;
                if (divides(cands[i].period, cands[best].period)) {
                    best = i;
                    moved = true;
                    break;
                }
            }
        }
        std::int64_t season = cands[best].period;
        if (chosen.empty()) first_power = windowed_power(xw, cands[best].frequency);
        // A divisor p/k of the season is a harmonic of it unless it carries its own power: its own
        // per-phase component holds at least kOwnShare/k of the variance of the season's (a spike
        // once a season spreads 1/k over that divisor, and so does noise). Daily values in a weekly
        // season (24 in 168) are a season of their own; the half and third of a yearly shape are not.
        unexplained(x, static_cast<std::size_t>(season), &comp);
        const double season_var = mean_square(comp);
        std::vector<std::pair<double, std::int64_t>> own_divisors;  // (share, period)
        for (const auto& c : cands) {
            if (!divides(c.period, season)) continue;
            std::vector<double> part;
            unexplained(x, static_cast<std::size_t>(c.period), &part);
            const double k = std::round(static_cast<double>(season) / static_cast<double>(c.period));
            const double share = season_var > 0 ? mean_square(part) / season_var : 0.0;
            if (share >= kOwnShare / k) own_divisors.emplace_back(share, c.period);
        }
        std::stable_sort(own_divisors.begin(), own_divisors.end(),
                         [](const auto& a, const auto& b) { return a.first > b.first; });
        if (!own_divisors.empty()) {
            // A season made of whole shorter seasons is a whole number of them (169 holding 24: 168).
            const std::int64_t d = own_divisors.front().second;
            const std::int64_t whole = d * std::llround(static_cast<double>(season) / static_cast<double>(d));
            if (whole != season && whole <= longest && (max_len_ <= 0 || whole <= max_len_)) {
                season = whole;
                unexplained(x, static_cast<std::size_t>(season), &comp);
            }
        }
        // A later season holding an earlier, shorter one within one value is a whole number of it
        // (a week found after the day: 167 becomes 168).
        // (Within a hundredth of the season too: a long season found after a short one is placed
        // only to a few values, 338 for a week of 336 half hours.)
        for (const std::int64_t d : chosen) {
            if (d >= season) continue;
            const std::int64_t whole = d * std::llround(static_cast<double>(season) / static_cast<double>(d));
            const auto off = static_cast<double>(std::abs(season - whole));
            if (whole < 2 * d || off > std::max(1.0, kWholeSlack * static_cast<double>(season))) continue;
            if (whole != season && whole <= longest && (max_len_ <= 0 || whole <= max_len_)) {
                season = whole;
                unexplained(x, static_cast<std::size_t>(season), &comp);
            }
            break;
        }
        chosen.push_back(season);
        for (const auto& [share, d] : own_divisors)
            if (!full()) chosen.push_back(d);
        for (std::size_t t = 0; t < n; ++t) x[t] -= comp[t % comp.size()];
        // Left out next: periods within `delta` percent of it and its divisors (its harmonics, and
        // the shorter seasons it holds, given above).
        std::erase_if(cands, [&](const Candidate& c) {
            const double rel = std::abs(static_cast<double>(c.period - season)) / static_cast<double>(season) * 100.0;
            return std::abs(c.period - season) <= 1 || rel <= delta_ || divides(c.period, season);
        });
    }
    return chosen;
}

}  // namespace varnex::engine::forecasting
