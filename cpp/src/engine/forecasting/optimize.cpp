/*
 * Searches a box for the lowest value of a function without derivatives, and gives a factor for
 * objectives too small for the search's absolute tolerance. The simplex lives in two parallel
 * arrays, points and their values, which must change together. Each pass ranks the vertices by
 * value, tests their spread, then replaces the worst vertex or shrinks all but the best.
 */
#include "optimize.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "varnex/foundation/interrupt.hpp"
#include "varnex/foundation/scaling.hpp"

namespace varnex::engine::forecasting {

MinimizeResult nelder_mead(const std::function<double(const std::vector<double>&)>& f, std::vector<double> x0,
                           const std::vector<double>& lo, const std::vector<double>& hi, double rel_tol, int max_evals,
                           double step) {
    const std::size_t n = x0.size();
    auto clip = [&](std::vector<double>& x) {
        for (std::size_t i = 0; i < n; ++i) x[i] = std::clamp(x[i], lo[i], hi[i]);
    };
    int evals = 0;
    auto eval = [&](const std::vector<double>& x) {
        poll_interrupt();
        ++evals;
        const double v = f(x);
        // NaN would break the ordering the sort relies on; as infinity it simply ranks last.
        return std::isnan(v) ? std::numeric_limits<double>::infinity() : v;
    };
    clip(x0);
    std::vector<std::vector<double>> pts(n + 1, x0);
    std::vector<double> vals(n + 1);
    for (std::size_t i = 0; i < n; ++i) {
        const double width = hi[i] - lo[i];
        double d = step * (std::isfinite(width) ? width : std::max(1.0, std::abs(x0[i])));
        if (d == 0) d = 1e-4;
        // Steps inward when the upper bound is too near: in [0, 1] with step 0.1, a start of 0.95
        // gives 0.85, not 1.05.
        pts[i + 1][i] += (x0[i] + d <= hi[i]) ? d : -d;
        clip(pts[i + 1]);
    }
    for (std::size_t i = 0; i <= n; ++i) vals[i] = eval(pts[i]);
    std::vector<std::size_t> order(n + 1);
    bool converged = false;
    // The limit is tested only between passes, so the starting n + 1 evaluations always run and a
    // shrinking pass can overshoot it.
    while (evals < max_evals) {
        std::iota(order.begin(), order.end(), 0);
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return vals[a] < vals[b]; });
        const std::size_t best = order.front(), worst = order.back(), second = order[n >= 1 ? n - 1 : 0];
        if (std::isfinite(vals[worst]) && vals[worst] - vals[best] <= rel_tol * std::abs(vals[best]) + 1e-12) {
            converged = true;
            break;
        }
        std::vector<double> c(n, 0.0);
        for (std::size_t k : order)
            if (k != worst)
                for (std::size_t i = 0; i < n; ++i) c[i] += pts[k][i] / static_cast<double>(n);
        auto along = [&](double t) {
            std::vector<double> x(n);
            // With centroid 2 and worst 5, t = -1 gives -1, -2 gives -4, -0.5 gives 0.5 and 0.5
            // gives 3.5, before clipping.
            for (std::size_t i = 0; i < n; ++i) x[i] = c[i] + t * (pts[worst][i] - c[i]);
            clip(x);
            return x;
        };
        auto xr = along(-1.0);
        const double fr = eval(xr);
        if (fr < vals[best]) {
            auto xe = along(-2.0);
            const double fe = eval(xe);
            if (fe < fr)
                pts[worst] = xe, vals[worst] = fe;
            else
                pts[worst] = xr, vals[worst] = fr;
        } else if (fr < vals[second]) {
            pts[worst] = xr, vals[worst] = fr;
        } else {
            auto xc = fr < vals[worst] ? along(-0.5) : along(0.5);
            const double fc = eval(xc);
            if (fc < std::min(fr, vals[worst])) {
                pts[worst] = xc, vals[worst] = fc;
            } else {
                // Midpoints of points inside the box stay inside, so no clipping is needed.
                for (std::size_t k = 0; k <= n; ++k) {
                    if (k == best) continue;
                    for (std::size_t i = 0; i < n; ++i) pts[k][i] = pts[best][i] + 0.5 * (pts[k][i] - pts[best][i]);
                    vals[k] = eval(pts[k]);
                }
            }
        }
    }
    // The last pass may have changed values since the ranking, so the best is looked up afresh.
    const std::size_t b = static_cast<std::size_t>(std::min_element(vals.begin(), vals.end()) - vals.begin());
    return {pts[b], vals[b], evals, converged};
}

double stopping_gain(double value, double tiny) {
    // The negated test also sends NaN to 1.
    if (!(value > 0 && value < tiny)) return 1.0;
    // The cap keeps the factor finite, since 2^1024 overflows a double.
    return std::ldexp(1.0, std::min(-varnex::unit_exponent(value), 1023));
}

}  // namespace varnex::engine::forecasting
