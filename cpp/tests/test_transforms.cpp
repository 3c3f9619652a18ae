// Expressions and unary transforms of the engine, also under the sanitizers.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "varnex/engine/collections/keyed.hpp"
#include "varnex/engine/core/series.hpp"
#include "varnex/engine/errors.hpp"
#include "varnex/engine/parallel.hpp"
#include "varnex/engine/transforms/expressions.hpp"
#include "varnex/engine/transforms/transformers.hpp"

using namespace varnex::engine;
namespace ex = varnex::engine::expr;
namespace tf = varnex::engine::transforms;

namespace {

// Puts the values at ticks 0, 1, 2 and so on, so in the tests below a tick equals the value's
// index. The ticks are sized from x before x is moved into its buffer.
std::shared_ptr<TimeSeries> series(std::vector<double> x) {
    std::vector<std::int64_t> t(x.size());
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::int64_t>(i);
    auto c = ObservationCollection::from_buffers(Buffer<std::int64_t>::own(std::move(t)),
                                                 Column{Buffer<double>::own(std::move(x)), 0}, true, nullptr);
    return TimeSeries::from_observations(std::move(c), nullptr);
}

std::vector<double> values(const CollectionPtr& c) {
    std::vector<double> out;
    for (std::size_t i = 0; i < c->size(); ++i) out.push_back(c->value(i).to_double());
    return out;
}

ex::ExprPtr num(double d) { return ex::constant(ex::Kind::Number, Value(d)); }

}  // namespace

TEST(Expressions, BufferFormAgreesWithValueForm) {
    const auto e = ex::math(ex::MathFn::Sqrt, ex::arithmetic(ex::Arith::Add, ex::identity(ex::Kind::Number), num(1.0)));
    std::vector<double> x(5000);
    // Inputs start at -10, so x + 1 is negative for the first nine and their square root is NaN;
    // both forms have to agree there too.
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<double>(i) - 10.0;
    auto mapped = series(x)->map(e)->materialize();
    // Without a buffer-backed result the loop below would not be comparing the buffer form with
    // eval.
    ASSERT_TRUE(mapped->buffer_backed());
    const auto got = values(mapped);
    for (std::size_t i = 0; i < x.size(); ++i) {
        const Value v = e->eval(Value(x[i]));
        // NaN is unequal to itself, so it needs its own check instead of a comparison of values.
        if (std::isnan(v.as_double())) {
            EXPECT_TRUE(std::isnan(got[i]));
        } else {
            EXPECT_DOUBLE_EQ(got[i], v.as_double());
        }
    }
    EXPECT_EQ(e->describe(), "sqrt(add(id(), 1.0))");
}

// Counts its calls; gives x + 1.
class CountingFunction : public UnaryFunction {
public:
    Value apply(const Value& x) const override {
        ++calls;
        return Value(x.to_double() + 1.0);
    }
    // Mutable because apply is const, and atomic so that calls from several threads would still be
    // counted correctly.
    mutable std::atomic<int> calls{0};
};

TEST(Expressions, SharedNodesAreEvaluatedAndWrittenOnce) {
    // 60 levels of add(e, e): a tree of 2^60 leaves held in 61 nodes.
    ex::ExprPtr e = ex::identity(ex::Kind::Number);
    for (int level = 0; level < 60; ++level) e = ex::arithmetic(ex::Arith::Add, e, e);
    // Each level doubles the value, so the result is 3 * 2^60, which a double holds exactly.
    // Evaluating each occurrence of a node separately would take 2^60 leaf visits and would not
    // finish.
    EXPECT_EQ(e->eval(Value(3.0)).as_double(), std::ldexp(3.0, 60));
    std::vector<double> x{1.0, -2.0, 0.5}, out(3);
    ASSERT_TRUE(e->apply_doubles(x, out));
    for (std::size_t i = 0; i < x.size(); ++i) EXPECT_EQ(out[i], std::ldexp(x[i], 60));
    const std::string text = e->describe();
    EXPECT_LT(text.size(), 4000u);
    // The root is written out and its shared operand is named e59 after its level; each name is
    // defined once, down to e1, which keeps the text short.
    EXPECT_EQ(text.substr(0, 13), "add(e59, e59)");
    EXPECT_NE(text.find("e1 = add(id(), id())"), std::string::npos);

    // A small shared tree keeps its full text; a shared callback runs once per value.
    const auto f = std::make_shared<CountingFunction>();
    const auto g = ex::function_of(f);
    const auto twice = ex::arithmetic(ex::Arith::Multiply, g, g);
    // The callback gives 2 + 1 = 3 and the product is 9; a count of one shows that the second
    // operand reused the first result.
    EXPECT_EQ(twice->eval(Value(2.0)).as_double(), 9.0);
    EXPECT_EQ(f->calls.load(), 1);
    const auto x2 = ex::arithmetic(ex::Arith::Add, ex::identity(ex::Kind::Number), ex::identity(ex::Kind::Number));
    EXPECT_EQ(ex::arithmetic(ex::Arith::Subtract, x2, x2)->describe(), "subtract(add(id(), id()), add(id(), id()))");
    // Short-circuits still hold: the else branch of a shared condition is never reached.
    const auto cond = ex::compare(ex::Compare::Greater, g, num(0.0));
    const auto pick =
        ex::if_then_else(cond, ex::if_then(cond, g), ex::function_of(std::make_shared<CountingFunction>()));
    // The evaluation of twice above already counted one call, so the counter starts again from
    // zero here.
    f->calls = 0;
    // For 1.0 the callback gives 2.0, which is above 0, so both conditions hold and 2.0 is
    // returned. It feeds the shared condition and the result, yet must run only once.
    EXPECT_EQ(pick->eval(Value(1.0)).as_double(), 2.0);
    EXPECT_EQ(f->calls.load(), 1);
}

TEST(Expressions, NumericMapIsTheSameForAnyThreadCount) {
    const auto x = ex::identity(ex::Kind::Number);
    const auto e =
        ex::arithmetic(ex::Arith::Add, ex::arithmetic(ex::Arith::Multiply, x, x), ex::math(ex::MathFn::Sin, x));
    // The length leaves a remainder of 3 when divided by five threads, so the work cannot be cut
    // into equal shares.
    std::vector<double> in(1'000'003);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = std::sin(static_cast<double>(i) * 0.37) * 1e3;
    in[17] = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> one(in.size()), many(in.size());
    const std::size_t before = thread_count();
    set_thread_count(1);
    ASSERT_TRUE(e->apply_doubles(in, one));
    set_thread_count(5);
    ASSERT_TRUE(e->apply_doubles(in, many));
    // The thread count is a global setting that other tests also see, so the earlier value is put
    // back.
    set_thread_count(before);
    // Evaluating value by value is checked on a sample of about a thousand positions; the full
    // arrays are compared with each other below.
    for (std::size_t i = 0; i < in.size(); i += 997) {
        const double want = e->eval(Value(in[i])).as_double();
        if (std::isnan(want)) {
            EXPECT_TRUE(std::isnan(one[i]));
        } else {
            EXPECT_EQ(one[i], want);
        }
    }
    // Comparing bytes lets the NaN at index 17 match itself and also tells 0.0 from -0.0, which ==
    // would not.
    EXPECT_EQ(std::memcmp(one.data(), many.data(), one.size() * sizeof(double)), 0);
}

TEST(Expressions, SineAndCosineStayWithinTwoUlpOfTheLibraryAndAgreeValueByValue) {
    // Spread over many scales, both signs, next to multiples of pi/2, and the special values.
    std::vector<double> in{0.0,
                           -0.0,
                           1e-300,
                           -1e-310,
                           1e-9,
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN(),
                           1048575.5,
                           1048576.0,
                           3e6,
                           -1e12,
                           1e300};
    for (int k = -2000; k <= 2000; ++k) {
        const double m = k * 1.5707963267948966;
        // Takes the double nearest below and above each rounded multiple of pi/2 as well. Sine or
        // cosine is close to zero there, so a small error in reducing the argument becomes large
        // relative to the result.
        for (double d : {std::nextafter(m, -1e308), m, std::nextafter(m, 1e308)}) in.push_back(d);
    }
    // The exponent i % 44 - 24 runs from -24 to 19, so magnitudes stay below 1.7 * 2^19, and every
    // third value has its sign flipped.
    for (int i = 0; i < 20000; ++i) in.push_back(std::ldexp(std::sin(i * 0.731) * 1.7, i % 44 - 24) * (i % 3 ? 1 : -1));
    for (ex::MathFn f : {ex::MathFn::Sin, ex::MathFn::Cos}) {
        const auto e = ex::math(f, ex::identity(ex::Kind::Number));
        std::vector<double> out(in.size());
        ASSERT_TRUE(e->apply_doubles(in, out));
        for (std::size_t i = 0; i < in.size(); ++i) {
            const double want = f == ex::MathFn::Sin ? std::sin(in[i]) : std::cos(in[i]);
            const double scalar = e->eval(Value(in[i])).as_double();
            // Infinite and NaN inputs end up here. The sign and distance checks below mean nothing
            // for NaN, so the loop moves on.
            if (std::isnan(want)) {
                EXPECT_TRUE(std::isnan(out[i]) && std::isnan(scalar)) << in[i];
                continue;
            }
            // The buffer form and the value form must match bit for bit, while the library result
            // only has to be close.
            EXPECT_EQ(std::memcmp(&out[i], &scalar, sizeof(double)), 0) << in[i];
            // The distance check cannot see the sign of a zero: sin(-0.0) is -0.0, and 0.0 would
            // be at distance zero from it.
            EXPECT_EQ(std::signbit(out[i]), std::signbit(want)) << in[i];
            // The gap from |want| to the next double above it. Stepping towards 2.0 always goes up
            // because sine and cosine do not exceed 1 in magnitude; for a zero it is the smallest
            // subnormal.
            const double ulp = std::nextafter(std::fabs(want), 2.0) - std::fabs(want);
            EXPECT_LE(std::fabs(out[i] - want), 2 * ulp) << in[i];
        }
    }
}

TEST(Expressions, WrongKindsGiveNullAndPatternsRunInLinearTime) {
    const auto sum = ex::aggregate(ex::Agg::Sum, ex::identity(ex::Kind::Object));
    // A value of the wrong kind gives null at evaluation and does not throw.
    EXPECT_TRUE(sum->eval(Value("text")).is_null());
    auto l = std::make_shared<List>(std::vector<Value>{Value(1), Value(2.5)});
    EXPECT_DOUBLE_EQ(sum->eval(Value(l)).as_double(), 3.5);
    EXPECT_TRUE(ex::index(ex::Kind::Number, 7)->eval(Value(l)).is_null());
    // Negative indexes do not count from the end: -1 gives null just as 7 does on this list of
    // two.
    EXPECT_TRUE(ex::index(ex::Kind::Number, -1)->eval(Value(l)).is_null());

    const auto m = ex::matches(ex::identity(ex::Kind::String), ex::constant(ex::Kind::String, Value("(a|aa)+$")));
    // The final b rules out a match at the end. A backtracking matcher would try the exponentially
    // many ways to split 20000 letters into a and aa before giving up.
    EXPECT_FALSE(m->eval(Value(std::string(20000, 'a') + "b")).as_bool());
    // The lower repeat bound exceeds the upper one, and a constant pattern is refused when the
    // expression is built, before any value is seen.
    EXPECT_THROW(ex::matches(ex::identity(ex::Kind::String), ex::constant(ex::Kind::String, Value("a{2,1}"))),
                 InvalidArgument);
    EXPECT_THROW(ex::match_case({ex::identity(ex::Kind::Object)}, num(0)), TypeMismatch);
    // A null expression becomes a filter that accepts everything tried here, even a null value.
    EXPECT_TRUE(ex::to_filter(nullptr)->test(Value()));
    // Equality goes by numeric value, so the integer 2 matches the double 2.0.
    EXPECT_TRUE(ex::equality_filter(Value(2))->test(Value(2.0)));
}

TEST(Transforms, WindowsOfWholeSeriesResults) {
    auto s = series({1, 4, 9, 16, 25});
    EXPECT_EQ(values(s->transform(tf::difference())->materialize()), (std::vector<double>{3, 5, 7, 9}));
    // Differences carry the later tick: ticks 2 and 3 give 9 - 4 and 16 - 9. The first needs the
    // value at tick 1, which lies before the requested range and must still be read.
    EXPECT_EQ(values(s->transform(tf::difference())->materialize(2, 3, false)), (std::vector<double>{5, 7}));
    // Five values do not split evenly in two: the first segment averages 1 and 4, the second 9, 16
    // and 25.
    EXPECT_EQ(values(s->transform(tf::paa(2))->materialize()), (std::vector<double>{2.5, 50.0 / 3.0}));
    EXPECT_EQ(values(series({})->transform(tf::zscore())->materialize()).size(), 0U);
    EXPECT_THROW(series({1, 2, 3})->transform(tf::decompose(2, false))->materialize(), InvalidArgument);
    // With the flag set to true a zero or a negative value is refused; the same negative values
    // pass with false in the last decompose case.
    EXPECT_THROW(series({1, 2, 0, 4})->transform(tf::decompose(2, true))->materialize(), InvalidArgument);
    EXPECT_THROW(series({-1, -2, -1, -2})->transform(tf::decompose(2, true))->materialize(), InvalidArgument);
    EXPECT_EQ(series({-1, -2, -1, -2})->transform(tf::decompose(2, false))->materialize()->size(), 2U);
    // Bad parameters are refused when the transform is created, without a series.
    EXPECT_THROW(tf::ljung_box(10, 1, 5, 2), InvalidArgument);
    EXPECT_THROW(tf::ema(2.0), InvalidArgument);
}

TEST(Transforms, RegressionFitOverTicksSpanningMoreThanHalfTheRange) {
    // Ticks from -1.9 * 2^62 to 1.9 * 2^62: their distances from the first pass 2^63. Values on a
    // straight line in those distances are fitted exactly (the distances used to wrap around).
    const double q = std::ldexp(1.0, 62);
    std::vector<std::int64_t> t;
    std::vector<double> y;
    for (int i = 0; i < 6; ++i) {
        // The whole span is 3.8 * 2^62, just under 2^64, so distances fit an unsigned 64-bit
        // integer. From i = 3 on the distance is 2.28 * 2^62 or more, beyond the signed limit of
        // 2^63.
        t.push_back(static_cast<std::int64_t>((-1.9 + 0.76 * i) * q));
        y.push_back(3.0 + 0.76 * i * 1.9);
    }
    // The ticks are moved but y is copied, because the fit is compared with it below.
    auto c = ObservationCollection::from_buffers(Buffer<std::int64_t>::own(std::move(t)),
                                                 Column{Buffer<double>::own(y), 0}, true, nullptr);
    const auto fit = values(TimeSeries::from_observations(c, nullptr)->transform(tf::fit_regression(4))->materialize());
    ASSERT_EQ(fit.size(), y.size());
    for (std::size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(fit[i], y[i], 1e-6) << i;
}

TEST(Transforms, ChiSquareSurvival) {
    // chi2.sf(x, df) = Q(df / 2, x / 2); reference values of the distribution.
    EXPECT_NEAR(tf::gamma_q(0.5, 3.841458820694124 / 2), 0.05, 1e-12);
    // The first argument is half the degrees of freedom: 5.0 stands for 10 degrees, whose upper 5%
    // point is 18.307, and 0.5 above stands for one degree.
    EXPECT_NEAR(tf::gamma_q(5.0, 18.307038053275146 / 2), 0.05, 1e-12);
    EXPECT_NEAR(tf::gamma_q(10.0, 1.0), 0.9999998885745217, 1e-14);
    // At x = 0 the whole distribution lies above, so the survival probability is exactly 1.
    EXPECT_DOUBLE_EQ(tf::gamma_q(2.0, 0.0), 1.0);
    EXPECT_TRUE(std::isnan(tf::gamma_q(2.0, std::numeric_limits<double>::quiet_NaN())));
}

namespace {

// A model whose interval is last value ± 1 (expected: the last value).
class LastValueModel : public tf::IntervalModel {
public:
    bool initialized() const override { return seen_; }
    void update(std::int64_t, double value) override {
        last_ = value;
        seen_ = true;
    }
    // The confidence argument is ignored and the width is fixed, so expected anomalies can be
    // worked out by hand. State changes only through update.
    void bounds_at(std::int64_t, double, double& lower, double& upper, double& expected) const override {
        lower = last_ - 1.0;
        upper = last_ + 1.0;
        expected = last_;
    }
    // The copy takes over last_ and seen_ and from then on learns separately from its source.
    std::shared_ptr<tf::IntervalModel> copy() const override { return std::make_shared<LastValueModel>(*this); }

private:
    double last_ = 0.0;
    bool seen_ = false;
};

}  // namespace

TEST(Transforms, AnomaliesOutsideTheModelsInterval) {
    auto s = series({1.0, 1.5, 5.0, 5.5, 2.0});
    auto model = std::make_shared<LastValueModel>();
    // Gives the model a starting value, so initialized() is true before detection begins.
    model->update(0, 1.0);
    // Without updates the interval stays [0, 2].
    EXPECT_EQ(values(s->transform(tf::detect_anomalies(model, 0.95, false, false))->materialize()),
              (std::vector<double>{5.0, 5.5}));
    // Learning each value after judging it: only the jumps are anomalies.
    auto learning = std::make_shared<LastValueModel>();
    learning->update(0, 1.0);
    // 1.0 and 1.5 lie in [0, 2]; 5.0 is outside [0.5, 2.5]; 5.5 fits [4, 6] only because the
    // anomaly 5.0 was learned too; 2.0 is outside [4.5, 6.5]. That leaves ticks 2 and 4.
    auto info = s->transform(tf::detect_anomalies(learning, 0.95, true, true))->materialize();
    ASSERT_EQ(info->size(), 2U);
    EXPECT_EQ(info->tick(0), 2);
    // The last flag asks for a vector of five numbers per anomaly in place of the bare value.
    EXPECT_EQ(info->column().vector_length, 5U);
    // At tick 2 the value is 5.0 and the model expected 1.5, the value before it.
    EXPECT_DOUBLE_EQ(info->column().element(3).to_double(), 3.5);  // error = value - expected
    EXPECT_THROW(tf::detect_anomalies(model, 1.0, false, false), InvalidArgument);
    EXPECT_THROW(tf::detect_anomalies(nullptr, 0.5, false, false), TypeMismatch);
}

// Eight keys on the same ticks, key k holding the value k throughout, judged by a model that last
// saw 0 and learns as it goes, on four threads: each key alone with a copy of that model finds one
// anomaly (at tick 0) for keys 2 to 7; a model shared by the keys would judge a key by the one
// before (and race on it). A second batch at k + 0.5 continues each key's own copy: no anomaly.
TEST(Transforms, LearningDetectionKeepsAModelPerKeyOnThreads) {
    namespace col = varnex::engine::collections;
    const std::size_t before = thread_count();
    set_thread_count(4);
    // Builds 40 consecutive ticks for each key, so the batch starting at tick 40 follows directly
    // on the one starting at 0.
    auto batch = [](std::int64_t first, double offset) {
        KeyedTable<CollectionPtr> t;
        for (std::int64_t k = 0; k < 8; ++k) {
            std::vector<std::int64_t> ticks;
            std::vector<Value> v;
            for (std::int64_t i = first; i < first + 40; ++i) {
                ticks.push_back(i);
                v.emplace_back(static_cast<double>(k) + offset);
            }
            t.put(Value(k), ObservationCollection::from_values(std::move(ticks), std::move(v), nullptr));
        }
        return BoundMultiTimeSeries(std::move(t));
    };
    auto model = std::make_shared<LastValueModel>();
    model->update(0, 0.0);
    const auto detect = tf::detect_anomalies(model, 0.95, true, false);
    const auto first = col::transform(batch(0, 0.0), detect);
    // Must use the same detect object and run after the first batch, since it relies on what each
    // key's copy learned there.
    const auto second = col::transform(batch(40, 0.5), detect);
    // Restored before the assertions, so a failing ASSERT_EQ cannot leave four threads set for
    // later tests.
    set_thread_count(before);
    for (std::int64_t k = 0; k < 8; ++k) {
        const CollectionPtr found = first->get(Value(k));
        // The first interval is [-1, 1], which includes its edges, so keys 0 and 1 pass. Key 2
        // falls outside at tick 0, is learned, and its other 39 equal values fit.
        ASSERT_EQ(found->size(), k >= 2 ? 1U : 0U) << "key " << k;
        if (k >= 2) {
            EXPECT_EQ(found->tick(0), 0);
        }
        // A value of k + 0.5 is within 1 of the learned k. A copy started afresh from 0 would flag
        // key 2 at 2.5.
        EXPECT_EQ(second->get(Value(k))->size(), 0U) << "key " << k;
    }
    // expected starts at 1 so that reading 0 afterwards shows bounds_at really wrote it.
    double lower = 0, upper = 0, expected = 1;
    model->bounds_at(0, 0.95, lower, upper, expected);
    EXPECT_EQ(expected, 0.0);  // the caller's model learned nothing
}
