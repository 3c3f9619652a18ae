// Gap and online interpolators.
#include "varnex/engine/forecasting/interpolators.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <locale>
#include <sstream>

#include "varnex/engine/core/observations.hpp"
#include "varnex/engine/errors.hpp"
#include "varnex/engine/parallel.hpp"
#include "varnex/foundation/moments.hpp"
#include "varnex/foundation/scaling.hpp"
#include "varnex/foundation/ticks.hpp"

namespace varnex::engine::forecasting {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

const char* rule_name(GapRule r) {
    switch (r) {
        case GapRule::Linear: return "linear";
        case GapRule::Cubic: return "cubic";
        case GapRule::Nearest: return "nearest";
        case GapRule::Next: return "next";
        case GapRule::Prev: return "prev";
        case GapRule::Fill: return "fill";
    }
    return "fill";
}

const char* online_name(OnlineRule r) {
    switch (r) {
        case OnlineRule::Linear: return "OnlineLinearInterpolator";
        case OnlineRule::Spline: return "OnlineSplineInterpolator";
        case OnlineRule::Average: return "OnlineAveragingInterpolator";
    }
    return "OnlineAveragingInterpolator";
}

std::string interpolate_package() { return forecasting_package() + "transformation.interpolate."; }

// Positions of the known (non-NaN) values.
std::vector<std::size_t> known_positions(std::span<const double> v) {
    std::vector<std::size_t> k;
    k.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i)
        if (!std::isnan(v[i])) k.push_back(i);
    return k;
}

}  // namespace

namespace {

// The distance b - a of two ticks (int64 ticks exact while it stays within 2^53, whatever the size
// of the ticks themselves), or of two double knots.
using varnex::tick_gap;
using varnex::tick_span;
double tick_gap(double a, double b) { return b - a; }

// The slopes of the not-a-knot spline at n >= 5 knots spaced `h`, with value differences `d` (d[i]
// the slope of the chord of segment i): first-derivative continuity rows inside, and at each end the
// third derivative continuous over the second knot. The system is tridiagonal but, for knots spaced
// very unevenly, far from diagonally dominant; it is solved by elimination with scaled rows and
// partial pivoting. Row r keeps its entries for the columns r - 1 .. r + 2 (the band with the fill of
// pivoting).
std::vector<double> not_a_knot_slopes(const std::vector<double>& h, const std::vector<double>& d) {
    const std::size_t n = h.size() + 1;
    constexpr std::size_t kWidth = 4;
    std::vector<std::array<double, kWidth>> a(n);
    std::vector<double> rhs(n, 0.0);
    for (auto& row : a) row.fill(0.0);
    auto at = [&a](std::size_t r, std::size_t c) -> double& { return a[r][c + 1 - r]; };
    at(0, 0) = h[1];
    at(0, 1) = h[0] + h[1];
    rhs[0] = ((3.0 * h[0] + 2.0 * h[1]) * h[1] * d[0] + h[0] * h[0] * d[1]) / (h[0] + h[1]);
    for (std::size_t i = 1; i + 1 < n; ++i) {
        at(i, i - 1) = h[i];
        at(i, i) = 2.0 * (h[i - 1] + h[i]);
        at(i, i + 1) = h[i - 1];
        rhs[i] = 3.0 * (h[i] * d[i - 1] + h[i - 1] * d[i]);
    }
    const double ha = h[n - 3], hb = h[n - 2];
    at(n - 1, n - 2) = ha + hb;
    at(n - 1, n - 1) = ha;
    rhs[n - 1] = (hb * hb * d[n - 3] + (2.0 * ha + 3.0 * hb) * ha * d[n - 2]) / (ha + hb);
    for (std::size_t r = 0; r < n; ++r) {
        double top = 0.0;
        for (double x : a[r]) top = std::max(top, std::fabs(x));
        for (double& x : a[r]) x /= top;
        rhs[r] /= top;
    }
    for (std::size_t c = 0; c + 1 < n; ++c) {
        const std::size_t last_col = std::min(n - 1, c + 2);
        if (std::fabs(at(c + 1, c)) > std::fabs(at(c, c))) {
            for (std::size_t k = c; k <= last_col; ++k) std::swap(at(c, k), at(c + 1, k));
            std::swap(rhs[c], rhs[c + 1]);
        }
        const double w = at(c + 1, c) / at(c, c);
        if (w == 0.0) continue;
        for (std::size_t k = c + 1; k <= last_col; ++k) at(c + 1, k) -= w * at(c, k);
        at(c + 1, c) = 0.0;
        rhs[c + 1] -= w * rhs[c];
    }
    std::vector<double> slope(n);
    for (std::size_t c = n; c-- > 0;) {
        double sum = rhs[c];
        for (std::size_t k = c + 1; k <= std::min(n - 1, c + 2); ++k) sum -= at(c, k) * slope[k];
        slope[c] = sum / at(c, c);
    }
    return slope;
}

// cubic_spline_eval over knots and points of type X (double or int64 ticks). Every distance is
// taken between neighbours (exact for ticks within 2^53 of each other) and scaled by the power of
// two that brings the span of the knots to unit size, so the sums and products of the solve stay
// within range for any ticks.
template <class X>
void spline_eval(std::span<const X> xs, std::span<const double> ys, std::span<const X> at, std::span<double> out,
                 double outside) {
    const std::size_t n = xs.size();
    for (std::size_t i = 1; i < n; ++i)
        if (!(xs[i] > xs[i - 1])) throw InvalidArgument("cubic interpolation needs distinct, increasing time ticks");
    // Values near the ends of the range of a double are brought to unit magnitude by a power of two
    // (their differences would overflow, or lose digits below the normal range), and back after.
    const double value_scale = power_of_two_scale(largest_magnitude(ys));
    std::vector<double> scaled_ys;
    if (value_scale != 1.0) {
        scaled_ys.assign(ys.begin(), ys.end());
        for (double& y : scaled_ys) y *= value_scale;
        ys = scaled_ys;
    }
    const double scale = n < 2 ? 1.0 : std::ldexp(1.0, -unit_exponent(tick_gap(xs[0], xs[n - 1])));
    std::vector<double> h(n < 2 ? 0 : n - 1), d(h.size());
    for (std::size_t i = 0; i + 1 < n; ++i) {
        h[i] = tick_gap(xs[i], xs[i + 1]) * scale;
        d[i] = (ys[i + 1] - ys[i]) / h[i];
    }
    std::vector<double> slope(n, n == 2 ? d[0] : 0.0);  // the slopes at the knots (a line for two)
    if (n == 3) {
        // Not-a-knot through three points is the parabola through them.
        const double c2 = (d[1] - d[0]) / (h[0] + h[1]);
        slope = {d[0] - c2 * h[0], d[0] + c2 * h[0], d[0] + c2 * (h[0] + 2.0 * h[1])};
    } else if (n == 4) {
        // Not-a-knot through four points is the cubic through them: its slopes from the divided
        // differences.
        const double c2 = (d[1] - d[0]) / (h[0] + h[1]);
        const double c3 = ((d[2] - d[1]) / (h[1] + h[2]) - c2) / (h[0] + h[1] + h[2]);
        const double to2 = h[0] + h[1], to3 = h[0] + h[1] + h[2];
        slope = {d[0] - c2 * h[0] + c3 * h[0] * to2, d[0] + c2 * h[0] - c3 * h[0] * h[1],
                 d[0] + c2 * (to2 + h[1]) + c3 * to2 * h[1],
                 d[0] + c2 * (to3 + h[1] + h[2]) + c3 * ((h[1] + h[2]) * h[2] + to3 * h[2] + to3 * (h[1] + h[2]))};
    } else if (n >= 5) {
        slope = not_a_knot_slopes(h, d);
    }
    std::size_t seg = 0;
    for (std::size_t j = 0; j < at.size(); ++j) {
        const X t = at[j];
        if (n < 2 || !(t >= xs[0] && t <= xs[n - 1])) {
            out[j] = (n == 1 && t == xs[0]) ? ys[0] / value_scale : outside;
            continue;
        }
        if (t < xs[seg]) seg = 0;
        while (seg + 2 < n && t > xs[seg + 1]) ++seg;
        // The chord of the segment plus the cubic term that vanishes at both of its ends, written
        // alike from either end (a and b the distances to them), so a point near either end of a
        // long segment keeps its digits.
        const double hs = h[seg];
        const double a = tick_gap(t, xs[seg + 1]) * scale, b = tick_gap(xs[seg], t) * scale;
        out[j] = (ys[seg] * a + ys[seg + 1] * b) / hs +
                 a * b * ((slope[seg] - d[seg]) * a - (slope[seg + 1] - d[seg]) * b) / (hs * hs);
        if (value_scale != 1.0) out[j] /= value_scale;
    }
}

}  // namespace

void cubic_spline_eval(std::span<const double> xs, std::span<const double> ys, std::span<const double> at,
                       std::span<double> out, double outside) {
    spline_eval(xs, ys, at, out, outside);
}

// ---------------------------------------------------------------- gap interpolators

std::string GapInterpolator::class_name() const { return interpolate_package() + "GapInterpolator"; }

std::string GapInterpolator::to_string() const {
    std::ostringstream os;
    os.imbue(std::locale::classic());  // not the global locale's digit grouping or decimal point
    os << "GapInterpolator(" << rule_name(rule_);
    if (rule_ != GapRule::Linear && rule_ != GapRule::Nearest) os << ", " << value_;
    os << ")";
    return os.str();
}

void GapInterpolator::fill(std::span<const std::int64_t> ticks, std::vector<double>& v) const {
    fill_gaps(rule_, value_, ticks, v);
}

void GapInterpolator::fill_gaps(GapRule gap_rule, double gap_value, std::span<const std::int64_t> ticks,
                                std::span<double> v) {
    if (ticks.size() != v.size()) throw InvalidArgument("the ticks and the values differ in number");
    fill_run(gap_rule, gap_value, ticks.data(), v);
}

void GapInterpolator::fill_rows(std::span<double> v) const { fill_run(rule_, value_, nullptr, v); }

void GapInterpolator::fill_run(GapRule gap_rule, double gap_value, const std::int64_t* ticks, std::span<double> v) {
    const std::size_t n = v.size();
    auto tick = [ticks](std::size_t i) { return ticks ? ticks[i] : static_cast<std::int64_t>(i); };
    if (gap_rule == GapRule::Fill) {
        for (double& x : v)
            if (std::isnan(x)) x = gap_value;
        return;
    }
    if (gap_rule == GapRule::Cubic) {
        const auto known = known_positions(v);
        if (known.size() == n) return;
        std::vector<std::int64_t> xs(known.size()), at;
        std::vector<double> ys(known.size());
        std::vector<std::size_t> where;
        for (std::size_t j = 0; j < known.size(); ++j) {
            xs[j] = tick(known[j]);
            ys[j] = v[known[j]];
        }
        for (std::size_t i = 0; i < n; ++i)
            if (std::isnan(v[i])) {
                at.push_back(tick(i));
                where.push_back(i);
            }
        std::vector<double> out(at.size());
        spline_eval<std::int64_t>(xs, ys, at, out, gap_value);
        for (std::size_t j = 0; j < where.size(); ++j) v[where[j]] = out[j];
        return;
    }
    if (gap_rule == GapRule::Prev) {
        double last = gap_value;
        for (double& x : v) {
            if (std::isnan(x))
                x = last;
            else
                last = x;
        }
        return;
    }
    if (gap_rule == GapRule::Next) {
        double next = gap_value;
        for (std::size_t i = n; i-- > 0;) {
            if (std::isnan(v[i]))
                v[i] = next;
            else
                next = v[i];
        }
        return;
    }
    // Linear and nearest: each run of gaps is filled once its right neighbour is found.
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::size_t prev = kNone;
    for (std::size_t i = 0; i <= n; ++i) {
        if (i < n && std::isnan(v[i])) continue;
        const std::size_t first = prev == kNone ? 0 : prev + 1;
        if (first < i) {
            for (std::size_t g = first; g < i; ++g) {
                if (prev == kNone) {
                    if (i < n) v[g] = v[i];  // before the first known value
                } else if (i == n) {
                    v[g] = v[prev];  // after the last one
                } else {
                    // Distances between the ticks, exact for neighbours however large the ticks are.
                    const double since = tick_gap(tick(prev), tick(g));
                    const double span = tick_gap(tick(prev), tick(i));
                    if (gap_rule == GapRule::Nearest) {
                        // Compared exactly: as doubles, distances beyond 2^53 that differ by less
                        // than their rounding tie (0 between -2^63 and 2^63 - 1 went to -2^63).
                        v[g] = tick_span(tick(prev), tick(g)) <= tick_span(tick(g), tick(i)) ? v[prev] : v[i];
                    } else if (span == 0) {
                        v[g] = v[prev];
                    } else {
                        v[g] = v[prev] + (v[i] - v[prev]) * since / span;
                        // Finite values whose difference (or its product with the distance) leaves the
                        // range of a double: their halves, weighted first, do not.
                        if (!std::isfinite(v[g]) && std::isfinite(v[prev]) && std::isfinite(v[i]))
                            v[g] = v[prev] + 2.0 * ((0.5 * v[i] - 0.5 * v[prev]) * (since / span));
                    }
                }
            }
        }
        prev = i;
    }
}

void GapInterpolator::fill_columns(const TableView& in, std::span<const std::size_t> columns, const OutputView& out,
                                   std::span<const std::size_t> out_columns, std::span<const double> values) const {
    if (columns.size() != out_columns.size() || (!values.empty() && values.size() != columns.size()))
        throw InvalidArgument("fill_columns: the column lists and values differ in length");
    const std::size_t rows = in.rows;
    parallel_for(columns.size(), [&](std::size_t k) {
        const double* from = in.data + static_cast<std::ptrdiff_t>(columns[k]) * in.col_stride;
        double* to = out.data + static_cast<std::ptrdiff_t>(out_columns[k]) * out.col_stride;
        std::vector<double> scratch;
        // A column of contiguous output is filled where it lies; another one in scratch first.
        std::span<double> v;
        if (out.row_stride == 1) {
            v = {to, rows};
        } else {
            scratch.resize(rows);
            v = scratch;
        }
        for (std::size_t i = 0; i < rows; ++i) v[i] = from[static_cast<std::ptrdiff_t>(i) * in.row_stride];
        fill_run(rule_, values.empty() ? value_ : values[k], nullptr, v);
        if (out.row_stride != 1)
            for (std::size_t i = 0; i < rows; ++i) to[static_cast<std::ptrdiff_t>(i) * out.row_stride] = v[i];
    });
}

json GapInterpolator::state() const {
    return json{{"kind", "gap"}, {"rule", rule_name(rule_)}, {"value", state::nan_or(value_)}};
}

// ---------------------------------------------------------------- online interpolators

OnlineInterpolator::OnlineInterpolator(OnlineRule rule, std::int64_t pre, std::int64_t post)
    : rule_(rule), pre_(pre), post_(post) {
    if (pre < 0 || post < 0) throw InvalidArgument("the numbers of values before and after a gap must not be negative");
    if (pre == 0 && post == 0) throw InvalidArgument("an interpolator needs values before or after a gap");
    if (pre > 1000000 || post > 1000000) throw InvalidArgument("too many values before or after a gap");
}

std::string OnlineInterpolator::class_name() const { return interpolate_package() + online_name(rule_); }

std::string OnlineInterpolator::to_string() const {
    std::ostringstream os;
    os.imbue(std::locale::classic());  // not the global locale's digit grouping or decimal point
    os << online_name(rule_) << "(pre_cursors=" << pre_ << ", post_cursors=" << post_ << ")";
    return os.str();
}

double OnlineInterpolator::at(std::span<const double> xs, std::span<const double> ys, double t) const {
    const std::size_t n = xs.size();
    if (n == 0) return kNaN;
    // At unit magnitude: the sum of values near 1e308 overflows, their mean does not.
    const double mean = moments(ys, false).mean();
    if (rule_ == OnlineRule::Average || n == 1) return mean;
    if (rule_ == OnlineRule::Spline && n >= 2 && t >= xs[0] && t <= xs[n - 1]) {
        double out = 0;
        const double tt[1] = {t};
        cubic_spline_eval(xs, ys, tt, std::span<double>(&out, 1), kNaN);
        return out;
    }
    // Least-squares line through the points (exact for two points).
    double mx = 0;
    for (double x : xs) mx += x;
    mx /= static_cast<double>(n);
    double sxx = 0, sxy = 0;
    for (std::size_t i = 0; i < n; ++i) {
        sxx += (xs[i] - mx) * (xs[i] - mx);
        sxy += (xs[i] - mx) * (ys[i] - mean);
    }
    if (sxx == 0) return mean;
    return mean + sxy / sxx * (t - mx);
}

void OnlineInterpolator::fill(std::span<const std::int64_t> ticks, std::vector<double>& v) const {
    const std::size_t n = v.size();
    if (ticks.size() != n) throw InvalidArgument("the ticks and the values differ in number");
    const auto known = known_positions(v);
    const std::vector<double> orig = v;
    std::size_t next_k = 0;
    std::vector<double> xs, ys;
    for (std::size_t i = 0; i < n; ++i) {
        while (next_k < known.size() && known[next_k] < i) ++next_k;
        if (!std::isnan(orig[i])) continue;
        const std::size_t before = std::min<std::size_t>(next_k, static_cast<std::size_t>(pre_));
        const std::size_t after = std::min<std::size_t>(known.size() - next_k, static_cast<std::size_t>(post_));
        xs.clear();
        ys.clear();
        // The ticks as distances from the first one used, exact for nearby ticks of any size.
        const std::int64_t origin = before + after > 0 ? ticks[known[next_k - before]] : ticks[i];
        for (std::size_t j = next_k - before; j < next_k + after; ++j) {
            xs.push_back(tick_gap(origin, ticks[known[j]]));
            ys.push_back(orig[known[j]]);
        }
        v[i] = at(xs, ys, tick_gap(origin, ticks[i]));
    }
}

json OnlineInterpolator::state() const {
    return json{{"kind", online_name(rule_)}, {"pre_cursors", pre_}, {"post_cursors", post_}};
}

ForecastingInterpolator::ForecastingInterpolator(const ForecastingAlgorithm& model) : model_(model.clone()) {
    model_->reset();
}

std::string ForecastingInterpolator::class_name() const {
    return interpolate_package() + "OnlineForecastingInterpolator";
}

std::string ForecastingInterpolator::to_string() const {
    return "OnlineForecastingInterpolator(" + model_->to_string() + ")";
}

void ForecastingInterpolator::fill(std::span<const std::int64_t> ticks, std::vector<double>& v) const {
    if (ticks.size() != v.size()) throw InvalidArgument("the ticks and the values differ in number");
    auto model = model_->clone();
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (std::isnan(v[i])) {
            v[i] = model->initialized() && ticks[i] > model->last_time_updated()
                       ? model->forecast_at(static_cast<ForecastTime>(ticks[i]))
                       : kNaN;
        } else if (std::isfinite(v[i]) && (model->last_time_updated() < ticks[i] || model->observations() == 0)) {
            model->update(ticks[i], v[i]);
        }
    }
}

json ForecastingInterpolator::state() const { return json{{"kind", "forecast"}, {"model", model_->state()}}; }

std::shared_ptr<Interpolator> Interpolator::from_state(const json& j) {
    if (!j.is_object()) state::bad("an interpolator must be an object");
    const json& kind = state::field(j, "kind");
    if (!kind.is_string()) state::bad("the interpolator kind must be a text");
    const std::string k = kind.get<std::string>();
    if (k == "gap") {
        const json& r = state::field(j, "rule");
        if (!r.is_string()) state::bad("the interpolator rule must be a text");
        const std::string name = r.get<std::string>();
        for (GapRule g :
             {GapRule::Linear, GapRule::Cubic, GapRule::Nearest, GapRule::Next, GapRule::Prev, GapRule::Fill})
            if (name == rule_name(g)) return std::make_shared<GapInterpolator>(g, state::number_or_nan(j, "value"));
        state::bad("unknown interpolator rule");
    }
    if (k == "forecast") {
        auto model = ForecastingAlgorithm::from_state(state::field(j, "model"));
        return std::make_shared<ForecastingInterpolator>(*model);
    }
    for (OnlineRule o : {OnlineRule::Linear, OnlineRule::Spline, OnlineRule::Average})
        if (k == online_name(o)) {
            const auto pre = state::integer(j, "pre_cursors", 0, 1000000);
            const auto post = state::integer(j, "post_cursors", 0, 1000000);
            if (pre == 0 && post == 0) state::bad("an interpolator needs values before or after a gap");
            return std::make_shared<OnlineInterpolator>(o, pre, post);
        }
    state::bad("unknown interpolator kind");
}

std::shared_ptr<TimeSeries> fill_gaps(const TimeSeries& series, const Interpolator& interpolator,
                                      const Value& null_value) {
    CollectionPtr c = series.materialize();
    if (c->keyed()) throw TypeMismatch("fillna needs a series of numbers, not of keyed values");
    const Column& col = c->column();
    if (!col.is_numeric() || col.vector_length != 0) throw TypeMismatch("fillna needs a series of numbers");
    const std::size_t n = c->size();
    // The values as doubles into the result's buffer, then the missing ones as NaN.
    auto [out, v] = Buffer<double>::allocate(n);
    const bool nan_null = null_value.is_null() || (null_value.is_double() && std::isnan(null_value.as_double()));
    // With another missing value, the positions that hold a NaN of their own: it stays as it is and
    // is no neighbour for the interpolator (as in keyed series and streams).
    std::vector<std::size_t> kept;
    bool own_nan = false;
    std::visit(
        [&, v = v](const auto& buf) {
            using T = std::decay_t<decltype(buf[0])>;
            if constexpr (!std::is_same_v<T, Value>) {
                for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<double>(buf[i]);
                if (nan_null) return;
                if constexpr (std::is_floating_point_v<T>) {
                    for (std::size_t i = 0; i < n && !own_nan; ++i) own_nan = std::isnan(v[i]);
                    if (own_nan)
                        for (std::size_t i = 0; i < n; ++i)
                            if (!std::isnan(v[i])) kept.push_back(i);
                }
                // Compared in the element's own kind: as doubles, integers beyond 2^53 that differ
                // from the missing value would round onto it.
                for (std::size_t i = 0; i < n; ++i) {
                    Value element;
                    if constexpr (std::is_same_v<T, std::uint8_t>)
                        element = Value(buf[i] != 0);
                    else
                        element = Value(buf[i]);
                    if (element == null_value) v[i] = kNaN;
                }
            }
        },
        col.data);
    const std::span<double> values(v, n);
    const auto* gap = dynamic_cast<const GapInterpolator*>(&interpolator);
    // Fills the gaps (NaN) of `w` along `ticks`.
    auto fill_along = [&](std::span<const std::int64_t> ticks, std::span<double> w) {
        if (gap != nullptr) {
            GapInterpolator::fill_gaps(gap->rule(), gap->value(), ticks, w);
        } else {
            std::vector<double> filled(w.begin(), w.end());
            interpolator.fill(ticks, filled);
            std::copy(filled.begin(), filled.end(), w.begin());
        }
    };
    // Ticks that count up by one from a start within +-2^53 fill as the rows of a table do (the
    // table road: no buffer of ticks); so do the rules that look only at the order of the values.
    constexpr double kExact = 9007199254740992.0;  // 2^53
    const bool by_rows = gap != nullptr && (gap->rule() == GapRule::Fill || gap->rule() == GapRule::Prev ||
                                            gap->rule() == GapRule::Next ||
                                            (c->ticks_counted() && (n < 2 || c->tick(1) - c->tick(0) == 1) &&
                                             (n == 0 || (std::fabs(static_cast<double>(c->tick(0))) <= kExact &&
                                                         std::fabs(static_cast<double>(c->tick(n - 1))) <= kExact))));
    if (own_nan) {
        // The series without its own NaN values is filled, then put back in place.
        std::vector<std::int64_t> ticks(kept.size());
        std::vector<double> w(kept.size());
        for (std::size_t k = 0; k < kept.size(); ++k) ticks[k] = c->tick(kept[k]), w[k] = values[kept[k]];
        fill_along(ticks, w);
        for (std::size_t k = 0; k < kept.size(); ++k) values[kept[k]] = w[k];
    } else if (by_rows) {
        gap->fill_rows(values);
    } else {
        fill_along(c->ticks().span(), values);
    }
    return TimeSeries::from_observations(c->with_values(Column{std::move(out), 0}), series.trs());
}

}  // namespace varnex::engine::forecasting
