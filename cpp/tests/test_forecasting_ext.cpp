// VAR, the exogenous family, gap interpolators and detectors: values, texts and refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "varnex/engine/core/serial.hpp"
#include "varnex/engine/errors.hpp"
#include "varnex/engine/forecasting/arima.hpp"
#include "varnex/engine/forecasting/arimax.hpp"
#include "varnex/engine/forecasting/detectors.hpp"
#include "varnex/engine/forecasting/interpolators.hpp"
#include "varnex/engine/forecasting/var.hpp"

using namespace varnex::engine;
using namespace varnex::engine::forecasting;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Ticks are spaced two apart, so rules that weigh distance work on real tick differences and not
// on indices. The vector is taken by value because the interpolator fills it in place, which
// leaves the caller's series usable for the next rule.
std::vector<double> filled(GapRule rule, double value, std::vector<double> v) {
    std::vector<std::int64_t> ticks(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) ticks[i] = static_cast<std::int64_t>(i) * 2;
    GapInterpolator(rule, value).fill(ticks, v);
    return v;
}

// Every prefix of a text and every digit replaced by something else: refused or read, no crash.
template <class Read, class Use>
void fuzz_text(const std::string& text, Read read, Use use) {
    // Long texts are sampled at about a hundred cut points and short ones at each length. The
    // empty prefix is included and the whole text is not, so each cut must be refused.
    for (std::size_t cut = 0; cut < text.size(); cut += std::max<std::size_t>(1, text.size() / 101))
        EXPECT_THROW(read(text.substr(0, cut)), InvalidArgument);
    // The stride of at least 7 keeps the number of parses bounded; positions that don't hold a
    // digit are skipped.
    for (std::size_t i = 0; i < text.size(); i += std::max<std::size_t>(7, text.size() / 80)) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) continue;
        // The replacements cover a huge double, a string where a number belongs, an integer below
        // the 64-bit range, an array and a negative number.
        for (const char* repl : {"1e308", "\"x\"", "-99999999999999999999", "[]", "-1"}) {
            std::string t = text;
            t.replace(i, 1, repl);
            try {
                // An altered text that is still accepted must also survive being used. Only
                // InvalidArgument is caught, so any other exception fails the test.
                use(read(t));
            } catch (const InvalidArgument&) {
            }
        }
    }
}

}  // namespace

TEST(GapInterpolators, EachRuleOnOneSeries) {
    const std::vector<double> v{kNaN, 1, kNaN, kNaN, 4, kNaN};
    auto expect = [](const std::vector<double>& got, const std::vector<double>& want) {
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_DOUBLE_EQ(got[i], want[i]) << i;
    };
    // Linear holds the nearest known value beyond the ends. Prev and Next have no neighbour on one
    // side there and fall back to the given value: -1 at the front for Prev, at the back for Next.
    expect(filled(GapRule::Linear, 0, v), {1, 1, 2, 3, 4, 4});
    expect(filled(GapRule::Prev, -1, v), {-1, 1, 1, 1, 4, 4});
    expect(filled(GapRule::Next, -1, v), {1, 1, 4, 4, 4, -1});
    // The gap at tick 4 is 2 from the known tick 2 and 4 from tick 8, so it takes 1; the gap at
    // tick 6 takes 4 by the same count.
    expect(filled(GapRule::Nearest, 0, v), {1, 1, 1, 4, 4, 4});
    expect(filled(GapRule::Fill, 7, v), {7, 1, 7, 7, 4, 7});
    // Cubic doesn't extrapolate: outside the first and last known points it gives the fill value
    // 9.
    expect(filled(GapRule::Cubic, 9, v), {9, 1, 2, 3, 4, 9});  // two knots: the line
    // With no known value there is nothing to interpolate from, so Linear leaves the NaNs rather
    // than writing the fill value 0.
    auto all_nan = filled(GapRule::Linear, 0, {kNaN, kNaN});
    EXPECT_TRUE(std::isnan(all_nan[0]) && std::isnan(all_nan[1]));
}

TEST(GapInterpolators, NearestAndLinearAtTheEndsOfTheTickRange) {
    constexpr std::int64_t lo = std::numeric_limits<std::int64_t>::min(), hi = std::numeric_limits<std::int64_t>::max();
    // Tick 0 lies 2^63 after lo and 2^63 - 1 before hi: the nearer is hi (as doubles the two
    // distances were one number and the tie went to lo); -1 lies nearer to lo.
    const std::vector<std::int64_t> ticks{lo, -1, 0, 1, hi - 1, hi};
    std::vector<double> v{0, kNaN, kNaN, kNaN, kNaN, 10};
    GapInterpolator::fill_gaps(GapRule::Nearest, 0, ticks, v);
    EXPECT_EQ(v, (std::vector<double>{0, 0, 10, 10, 10, 10}));
    v = {0, kNaN, kNaN, kNaN, kNaN, 10};
    // The whole span is 2^64 - 1, too large for a signed 64-bit difference. Ticks -1, 0 and 1 lie
    // about halfway, giving 5, and hi - 1 is practically at the end, giving 10.
    GapInterpolator::fill_gaps(GapRule::Linear, 0, ticks, v);
    for (std::size_t i = 1; i < 4; ++i) EXPECT_NEAR(v[i], 5.0, 1e-9) << i;
    EXPECT_NEAR(v[4], 10.0, 1e-9);
}

// A not-a-knot spline through samples of one cubic must return that cubic, also between unevenly
// spaced knots, so the expected values come straight from the polynomial.
TEST(GapInterpolators, NotAKnotSplineReproducesACubic) {
    std::vector<double> xs, ys, at, out(5);
    for (double x : {0.0, 1.0, 2.5, 3.0, 4.5, 6.0}) {
        xs.push_back(x);
        ys.push_back(x * x * x - 2 * x + 1);
    }
    for (double t : {0.5, 1.7, 2.9, 5.5, 7.0}) at.push_back(t);
    cubic_spline_eval(xs, ys, at, out, -3.0);
    // The loop leaves out the last point, 7.0, because it lies beyond the last knot at 6.0 and
    // takes the outside value -3 instead.
    for (std::size_t i = 0; i + 1 < at.size(); ++i) EXPECT_NEAR(out[i], at[i] * at[i] * at[i] - 2 * at[i] + 1, 1e-9);
    EXPECT_EQ(out[4], -3.0);
    // Knots must increase: two equal abscissae would give an interval of zero width.
    EXPECT_THROW(cubic_spline_eval(std::vector<double>{0, 0}, std::vector<double>{1, 2}, at, out, 0), InvalidArgument);
}

// Simulates two series in which each step depends on the previous row, then checks that the fit
// finds the coefficients and that refused updates change nothing.
TEST(Var, RecoversAKnownVarOneAndRefusesBadRows) {
    std::mt19937 rng(1);
    std::normal_distribution<double> noise(0.0, 0.1);
    std::vector<double> rows{0.0, 0.0};
    for (int t = 1; t < 400; ++t) {
        // Both values are copied before the pushes, since the second equation must use the
        // previous row and not the value just appended.
        const double a = rows[rows.size() - 2], b = rows[rows.size() - 1];
        rows.push_back(0.5 * a + 0.2 * b + 1.0 + noise(rng));
        rows.push_back(-0.3 * a + 0.4 * b + noise(rng));
    }
    std::vector<std::int64_t> ticks(400);
    for (std::size_t i = 0; i < ticks.size(); ++i) ticks[i] = static_cast<std::int64_t>(i);
    VarForecaster var;
    EXPECT_FALSE(var.initialized());
    var.update(ticks, rows, 2);
    ASSERT_TRUE(var.initialized());
    // The order p is chosen by the fit, so only a lower bound is checked. The first coefficient is
    // the weight of the first series on its own last value.
    EXPECT_GE(var.fit().p, 1u);
    EXPECT_NEAR(var.fit().coef[0], 0.5, 0.05);
    EXPECT_NEAR(var.fit().intercept[0], 1.0, 0.1);
    const auto before = var.forecast(3);
    const std::vector<std::int64_t> late{400, 401};
    // The refusals in turn: three values can't fill two rows of two, a width of three differs from
    // the learned two, tick 5 precedes the last learned tick 399, and a NaN is not accepted.
    EXPECT_THROW(var.update(late, std::vector<double>{1, 2, 3}, 2), InvalidArgument);
    EXPECT_THROW(var.update(late, std::vector<double>{1, 2, 3}, 3), InvalidArgument);
    EXPECT_THROW(var.update(std::vector<std::int64_t>{5}, std::vector<double>{1, 2}, 2), InvalidArgument);
    EXPECT_THROW(var.update(late, std::vector<double>{1, kNaN, 3, 4}, 2), InvalidArgument);
    // Exact equality shows that no refused batch was partly stored before its error was thrown.
    EXPECT_EQ(var.forecast(3), before);
    EXPECT_THROW(var.forecast(0), InvalidArgument);
    EXPECT_THROW(var.forecast(1000000), InvalidArgument);
}

// Runs each kind through fit, save, restore and refusal on the same data, so a kind that saves
// incomplete state shows up as a different forecast.
TEST(Exogenous, EveryMemberRoundTripsAndRefusesAlteredTexts) {
    std::mt19937 rng(2);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<double> y, x;
    double level = 0;
    for (int t = 0; t < 40; ++t) {
        level += noise(rng);
        x.push_back(level);
        x.push_back(std::sin(t * 0.7));
        // Here x.back() is the sine just pushed, so y depends on both columns of the row-major x.
        y.push_back(2.0 + 0.5 * level + x.back() + 0.3 * noise(rng));
    }
    for (ExogenousKind kind :
         {ExogenousKind::ARIMAX, ExogenousKind::PALR, ExogenousKind::RAR, ExogenousKind::RSAR, ExogenousKind::DMLR}) {
        ExogenousSettings s;
        s.kind = kind;
        ExogenousAlgorithm a(s);
        a.update(y, x, 2);
        ASSERT_TRUE(a.initialized()) << exogenous_class(kind);
        const std::vector<double> row{level, 0.5};
        const double f = a.forecast(3, row);
        EXPECT_TRUE(std::isfinite(f));
        const std::string text = serial::write(a.class_name(), a.state());
        auto read = [&](const std::string& t) {
            return ExogenousAlgorithm::from_state(serial::read(t, a.class_name()));
        };
        // The restored forecast must equal the original exactly, so the text has to carry doubles
        // without loss.
        EXPECT_EQ(read(text)->forecast(3, row), f);
        fuzz_text(text, read, [&](const std::shared_ptr<ExogenousAlgorithm>& b) {
            // An altered text may restore a different width, so the row is sized from the restored
            // object.
            if (b->initialized()) (void)b->forecast(2, std::vector<double>(b->width(), 1.0));
        });
        // The batch is well formed with one column, but the model has learned two; the short
        // forecast row fails for the same reason.
        EXPECT_THROW(a.update(y, std::vector<double>(y.size(), 1.0), 1), InvalidArgument);
        EXPECT_THROW((void)a.forecast(1, std::vector<double>{1.0}), InvalidArgument);
        EXPECT_EQ(a.forecast(3, row), f);
    }
}

TEST(Detectors, TextsAreCheckedAndRestoreTheSameAnswers) {
    ArimaSettings s;
    s.force_model = true;
    s.min_training_data = 10;
    s.p_max = 0;
    s.q_max = 0;
    s.d = 1;
    // The detector holds the model through a shared pointer, and 40 points are well past the 10
    // required for training.
    auto model = std::make_shared<ForecastingModel>(ArimaAlgorithm(s));
    BoundedPelquine point(model, 0.95, false);
    WindowedKNNPelquine knn(0.9, 1, 5, 1, 3, 20, nullptr);
    for (std::int64_t t = 0; t < 40; ++t) {
        const double v = std::sin(static_cast<double>(t)) + static_cast<double>(t) * 0.1;
        (void)point.is_anomaly(t, v);
        (void)knn.is_anomaly(t * 2, v);  // every other grid point is missing
    }
    const std::string p_text = serialize_detector(point), k_text = serialize_detector(knn);
    auto p_copy = deserialize_detector(p_text, true);
    auto k_copy = deserialize_detector(k_text, false);
    // Both sides are fed the same next point once, because a detector is updated by the points it
    // judges and the two must stay in step.
    EXPECT_EQ(p_copy->is_anomaly(40, 50.0), point.is_anomaly(40, 50.0));
    EXPECT_EQ(k_copy->is_anomaly(80, 9.0), knn.is_anomaly(80, 9.0));
    // The flag says which kind of detector the caller expects; a text of the other kind is
    // refused.
    EXPECT_THROW(deserialize_detector(k_text, true), InvalidArgument);
    EXPECT_THROW(deserialize_detector(p_text, false), InvalidArgument);
    auto use = [](const std::shared_ptr<UpdatableDetector>& d) { (void)d->is_anomaly(1000, 1.0); };
    fuzz_text(
        p_text, [](const std::string& t) { return deserialize_detector(t, true); }, use);
    fuzz_text(
        k_text, [](const std::string& t) { return deserialize_detector(t, false); }, use);
    EXPECT_THROW(WindowedKNNPelquine(0.9, 2, 2, 1, 3, 20, nullptr), InvalidArgument);
    EXPECT_THROW(BoundForecastingDetector(1.0), InvalidArgument);
}
