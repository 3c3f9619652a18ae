#include "varnex/engine/forecasting/season.hpp"

#include <algorithm>
#include <cmath>
#include <complex>

#include <kissfft/kissfft.hh>

#include "varnex/engine/errors.hpp"

namespace varnex::engine::forecasting {

namespace {

constexpr std::size_t kMaxPrimeFactor = 1000;

std::size_t largest_prime_factor(std::size_t n) {
    std::size_t largest = 1;
    for (std::size_t f = 2; f * f <= n; ++f)
        while (n % f == 0) largest = f, n /= f;
    return n > 1 ? std::max(largest, n) : largest;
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
    // Linear detrending by least squares.
    const double nd = static_cast<double>(n);
    const double tm = (nd - 1) / 2.0;
    double ym = 0, sxy = 0, sxx = 0;
    for (double v : y) ym += v;
    ym /= nd;
    for (std::size_t i = 0; i < n; ++i) {
        const double dt = static_cast<double>(i) - tm;
        sxy += dt * (y[i] - ym);
        sxx += dt * dt;
    }
    const double slope = sxx > 0 ? sxy / sxx : 0.0;
    std::vector<std::complex<double>> in(n), out(n);
    for (std::size_t i = 0; i < n; ++i) in[i] = y[i] - ym - slope * (static_cast<double>(i) - tm);
    kissfft<double> fft(n, false);
    fft.transform(in.data(), out.data());
    const std::size_t half = n / 2;
    std::vector<double> power(half + 2, 0.0);
    for (std::size_t k = 1; k <= half; ++k) power[k] = std::norm(out[k]);

    struct Peak {
        std::size_t k;
        double power;
        std::int64_t period;
    };
    std::vector<Peak> peaks;
    for (std::size_t k = 3; k <= half; ++k) {  // period n/k <= n/3
        const bool left = power[k] > power[k - 1];
        const bool right = k == half || power[k] >= power[k + 1];
        if (!(left && right) || power[k] <= 0) continue;
        const auto period = static_cast<std::int64_t>(std::llround(nd / static_cast<double>(k)));
        if (period < 2) continue;
        peaks.push_back({k, power[k], period});
    }
    if (peaks.empty()) return {};
    std::stable_sort(peaks.begin(), peaks.end(), [](const Peak& a, const Peak& b) { return a.power > b.power; });
    const double strongest = peaks.front().power;
    std::vector<Peak> kept;
    for (const auto& p : peaks) {
        if (p.power < strongest / 10.0) break;
        if (max_len_ > 0 && p.period > max_len_) continue;
        bool drop = false;
        for (const auto& q : kept) {
            // A harmonic: its frequency is (close to) a whole multiple of a stronger one's.
            const double ratio = static_cast<double>(p.k) / static_cast<double>(q.k);
            if (ratio > 1.5 && std::abs(ratio - std::round(ratio)) * static_cast<double>(q.k) <= 1.0) drop = true;
            const double rel = std::abs(static_cast<double>(p.period - q.period)) / static_cast<double>(q.period) * 100.0;
            if (p.period == q.period || rel <= delta_) drop = true;
            if (drop) break;
        }
        if (!drop) kept.push_back(p);
        if (static_cast<std::int64_t>(kept.size()) >= count) break;
    }
    std::vector<std::int64_t> out_periods;
    for (const auto& p : kept) out_periods.push_back(p.period);
    return out_periods;
}

}  // namespace varnex::engine::forecasting
