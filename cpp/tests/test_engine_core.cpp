// Engine core: values, collections, series, multi-series, time reference systems, serialised text.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <tuple>
#include <vector>

#include "varnex/engine/core/files.hpp"
#include "varnex/engine/core/serial.hpp"
#include "varnex/engine/core/series.hpp"
#include "varnex/engine/errors.hpp"

using namespace varnex::engine;

namespace {

// Builds a numeric column that owns its data. With m = 0 each tick has one number; with m = 2 the
// data {1, 2, 3, 4} are two elements, [1, 2] and [3, 4].
Column doubles(std::vector<double> v, std::size_t m = 0) {
    Column c;
    c.data = Buffer<double>::own(std::move(v));
    c.vector_length = m;
    return c;
}

Buffer<std::int64_t> ticks(std::vector<std::int64_t> t) { return Buffer<std::int64_t>::own(std::move(t)); }

}  // namespace

TEST(EngineValues, KeysCompareAcrossNumberKindsAndMapsKeepInsertionOrder) {
    EXPECT_EQ(Value(1), Value(1.0));
    EXPECT_EQ(Value(true), Value(1));
    // Values that compare equal must hash alike, or a map lookup with 2.0 would miss an entry
    // stored under 2.
    EXPECT_EQ(Value(2).hash(), Value(2.0).hash());
    EXPECT_FALSE(Value(1) == Value("1"));
    EXPECT_FALSE(Value(0.5) == Value(0));
    Map m;
    m.put("b", 1);
    m.put(3, 2);
    m.put("a", 3);
    EXPECT_EQ(m.put(3.0, 9).as_int(), 2);  // same key, value replaced in place
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m.entries()[1].second.as_int(), 9);
    // The replaced entry keeps its place between b and a, and also its first key: it prints as 3,
    // not as 3.0.
    EXPECT_EQ(m.to_string(), "{b=1, 3=9, a=3}");
    EXPECT_EQ(Pair(Value("a"), Value("b")).to_string(), "(a, b)");
    auto list = std::make_shared<List>(std::vector<Value>{1, 2.5, "x", Value()});
    EXPECT_EQ(list->to_string(), "[1, 2.5, x, null]");
    EXPECT_THROW(list->at(4), OutOfRange);
    // A negative index is an error; it does not count from the end.
    EXPECT_THROW(list->at(-1), OutOfRange);
}

TEST(EngineCollections, UnsortedTicksAreSortedStablyOrRefusedWhenOrderWasClaimed) {
    // The bool is the caller's claim that the ticks ascend. With false they are sorted and the
    // values move along, so the two observations at tick 5 keep their input order, 10 before 30.
    // With true a descent is an error, as the last line of the test shows.
    auto c = ObservationCollection::from_buffers(ticks({5, 3, 5, 1}), doubles({10, 20, 30, 40}), false, nullptr);
    ASSERT_EQ(c->size(), 4u);
    const std::vector<std::int64_t> want_t{1, 3, 5, 5};
    const std::vector<double> want_v{40, 20, 10, 30};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(c->tick(i), want_t[i]);
        EXPECT_EQ(c->value(i).as_double(), want_v[i]);
    }
    EXPECT_THROW(ObservationCollection::from_buffers(ticks({2, 1}), doubles({1, 2}), true, nullptr), InvalidArgument);
}

TEST(EngineCollections, ShapesAreCheckedAndVectorsAndKeysReadBack) {
    // The data must hold ticks times vector length numbers, a length of 0 counting as one. Three
    // ticks therefore refuse two values, and two ticks with vectors of 2 need four numbers, not
    // three.
    EXPECT_THROW(ObservationCollection::from_buffers(ticks({0, 1, 2}), doubles({1, 2}), false, nullptr),
                 InvalidArgument);
    EXPECT_THROW(ObservationCollection::from_buffers(ticks({0, 1}), doubles({1, 2, 3}, 2), false, nullptr),
                 InvalidArgument);
    auto v = ObservationCollection::from_buffers(ticks({0, 1}), doubles({1, 2, 3, 4}, 2), true, nullptr);
    EXPECT_EQ(v->value(1).to_string(), "[3.0, 4.0]");
    ObservationCollection::KeyedColumns cols;
    cols.emplace_back(Value("a"), doubles({1, 2}));
    Column texts;
    texts.data = Buffer<Value>::own({Value("x"), Value("y")});
    cols.emplace_back(Value("b"), texts);
    auto k = ObservationCollection::from_keyed_buffers(ticks({7, 8}), std::move(cols), true, nullptr);
    EXPECT_TRUE(k->keyed());
    // The value of a keyed collection is a map gathered across the columns at one position, here
    // position 1 of a and of b.
    EXPECT_EQ(k->value(1).to_string(), "{a=2.0, b=y}");
    EXPECT_THROW(k->column(Value("c")), NotFound);
    EXPECT_THROW(k->value(2), OutOfRange);
}

TEST(EngineCollections, ColumnsAreFoundByKeyAmongFewAndMany) {
    // A NaN key is found as keys are (every NaN one key); with many columns through the index,
    // which slices and windows of the collection share.
    for (std::size_t n : {3u, 40u}) {
        ObservationCollection::KeyedColumns cols;
        cols.emplace_back(Value(std::nan("")), doubles({-1, -2, -3}));
        for (std::size_t i = 1; i < n; ++i)
            cols.emplace_back(Value("c" + std::to_string(i)), doubles({double(i), double(i), double(i)}));
        auto k = ObservationCollection::from_keyed_buffers(ticks({1, 2, 3}), std::move(cols), true, nullptr);
        // Value(NaN) == Value(NaN) is false, so a lookup by plain equality would never find this
        // column.
        EXPECT_EQ(k->column(Value(std::nan(""))).element(1).as_double(), -2.0) << n;
        EXPECT_EQ(k->column(Value("c" + std::to_string(n - 1))).element(0).as_double(), double(n - 1)) << n;
        EXPECT_EQ(k->slice(1, 2)->column(Value("c1")).element(1).as_double(), 1.0) << n;
        // The window over ticks 2 to 3 begins at position 1 of the collection, so its element 0 is
        // -2, not -1.
        EXPECT_EQ(k->window(2, 3, false)->column(Value(std::nan(""))).element(0).as_double(), -2.0) << n;
        EXPECT_THROW(k->column(Value("c0")), NotFound) << n;
    }
}

TEST(EngineCollections, TicksFromDoublesRefuseNaNAndFractions) {
    const std::vector<double> ok{0.0, 1000.0, -5.0};
    auto b = ticks_from_doubles(ok);
    EXPECT_EQ(b[1], 1000);
    // 0.5 is not a whole number. The others have no int64 counterpart, and converting such a
    // double in C++ is undefined behaviour, so they have to be caught before the cast. The bad
    // value stands second, so checking the first one alone would not do.
    for (double badv : {std::nan(""), 0.5, std::numeric_limits<double>::infinity(), 1e300}) {
        const std::vector<double> v{1.0, badv};
        EXPECT_THROW(ticks_from_doubles(v), InvalidArgument) << badv;
    }
}

// One request on a series with ticks 0, 10, 20 and 30, with the ticks it should return. Start and
// end both belong to the window.
struct WindowCase {
    std::int64_t start, end;
    // When true, a bound that falls between two ticks also brings in the nearest tick outside it:
    // 5 to 25 gives 0, 10, 20, 30. A bound that hits a tick brings in nothing more, so 10 to 20
    // stays 10, 20.
    bool inclusive;
    std::vector<std::int64_t> want;
};

class EngineWindow : public ::testing::TestWithParam<WindowCase> {};

TEST_P(EngineWindow, MaterialisesTheTickWindow) {
    const auto& p = GetParam();
    auto c = ObservationCollection::from_buffers(ticks({0, 10, 20, 30}), doubles({0, 1, 2, 3}), true, nullptr);
    auto ts = TimeSeries::from_observations(c, nullptr);
    auto w = ts->materialize(p.start, p.end, p.inclusive);
    std::vector<std::int64_t> got(w->ticks().span().begin(), w->ticks().span().end());
    EXPECT_EQ(got, p.want);
}

TEST(EngineCollections, WindowsStayInBoundsEvenOverDisorderedSharedTicks) {
    auto c = ObservationCollection::from_buffers(ticks({0, 1, 2, 3}), doubles({0, 1, 2, 3}), true, nullptr);
    // with_ticks takes these descending ticks without an error. A search that relies on order can
    // then place the end of a window before its start, so what the window holds is left open and
    // only its size is checked.
    auto disordered = c->with_ticks(ticks({9, 0, 9, 0}), nullptr);
    for (auto [s, e] : {std::pair<std::int64_t, std::int64_t>{1, 8}, {0, 9}, {-1, 100}, {5, 5}}) {
        auto w = disordered->window(s, e, true);
        // The size is unsigned: an end before the start, subtracted without care, would wrap to a
        // huge number.
        EXPECT_LE(w->size(), 4u);
    }
}

// Three cases lie at the edges: 40 to 50 is past the last tick and still yields its neighbour 30
// when inclusive, 20 to 10 is reversed and yields nothing instead of an error, and -5 to 100
// covers the whole series.
INSTANTIATE_TEST_SUITE_P(Windows, EngineWindow,
                         ::testing::Values(WindowCase{10, 20, false, {10, 20}}, WindowCase{5, 25, false, {10, 20}},
                                           WindowCase{5, 25, true, {0, 10, 20, 30}}, WindowCase{10, 20, true, {10, 20}},
                                           WindowCase{40, 50, true, {30}}, WindowCase{20, 10, false, {}},
                                           WindowCase{-5, 100, false, {0, 10, 20, 30}}));

// A collection can hold its ticks as a first tick and a step instead of a buffer. The test builds
// each series both ways and demands the same answers, so a change to the arithmetic of one form
// shows up against the other.
TEST(EngineCollections, CountedTicksReadWindowAndSliceAsTicksInABuffer) {
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min(),
                           kMax = std::numeric_limits<std::int64_t>::max();
    // In turn: an ordinary range, an empty one, one that ends exactly at the int64 maximum, one
    // from the minimum whose next tick (2^63) would no longer fit, and one that crosses zero, from
    // -7 to 49.
    for (auto [first, step, n] : {std::tuple<std::int64_t, std::int64_t, std::size_t>{5, 3, 15},
                                  {0, 1, 0},
                                  {kMax - 3, 1, 4},
                                  {kMin, std::int64_t{1} << 62, 4},
                                  {-7, 7, 9}}) {
        std::vector<double> v(n);
        for (std::size_t i = 0; i < n; ++i) v[i] = 1.5 * static_cast<double>(i);
        auto counted = ObservationCollection::from_tick_range(first, step, Column{Buffer<double>::own(v), 0}, nullptr);
        // Inside the loop this name hides the ticks() helper above.
        auto ticks = tick_range(first, step, n);
        auto buffered = ObservationCollection::from_buffers(ticks, Column{Buffer<double>::own(v), 0}, true, nullptr);
        ASSERT_TRUE(counted->ticks_counted());
        // A failed ASSERT returns from this lambda only, so the loops go on with the next window.
        auto same = [](const CollectionPtr& a, const CollectionPtr& b) {
            ASSERT_EQ(a->size(), b->size());
            for (std::size_t i = 0; i < a->size(); ++i) {
                EXPECT_EQ(a->tick(i), b->tick(i));
                EXPECT_EQ(a->value(i), b->value(i));
            }
        };
        std::vector<std::int64_t> probes{kMin, kMax, 0};
        // Takes the first two positions, the middle and the last: for 5, 3, 15 these are the ticks
        // 5, 8, 26 and 47. With n = 0 the expression n - 1 wraps to the largest size_t, and the
        // check against n discards it.
        for (std::size_t i : {std::size_t{0}, std::size_t{1}, n / 2, n - 1})
            if (i < n)
                for (std::int64_t d : {-1, 0, 1}) {
                    const std::int64_t t = ticks[i];
                    // A neighbour is added only where t + d still fits, since signed overflow is
                    // undefined.
                    if ((d < 0 && t > kMin) || d == 0 || (d > 0 && t < kMax)) probes.push_back(t + d);
                }
        // All pairs are tried, so many windows have their end before their start; both forms must
        // agree on those too.
        for (std::int64_t start : probes)
            for (std::int64_t end : probes)
                for (bool inclusive : {false, true}) {
                    auto a = counted->window(start, end, inclusive), b = buffered->window(start, end, inclusive);
                    same(a, b);
                    if (a->size() > 1) same(a->slice(1, a->size() - 1), b->slice(1, b->size() - 1));
                }
        // Asked for as a buffer, the ticks are written once; a numeric result keeps the rule.
        const auto& written = counted->ticks();
        EXPECT_EQ(&written, &counted->ticks());
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(written[i], ticks[i]);
        auto doubled = counted->with_values(Column{Buffer<double>::own(std::vector<double>(n, 2.0)), 0});
        EXPECT_TRUE(doubled->ticks_counted());
        // The same data pointer shows that the derived collection shares the ticks already written
        // and does not write them again.
        EXPECT_EQ(doubled->ticks().data, written.data);
        EXPECT_THROW(counted->with_values(Column{Buffer<double>::own(std::vector<double>(n + 1)), 0}), InvalidArgument);
    }
    // A step of zero is refused even for a single observation, where no second tick would need it.
    EXPECT_THROW(ObservationCollection::from_tick_range(0, 0, Column{Buffer<double>::own({1.0}), 0}, nullptr),
                 InvalidArgument);
}

TEST(EngineSeries, WithTRSRebasesTicksAndNeedsASourceReference) {
    auto trs_ms = std::make_shared<TRS>(1, 0, 0);
    auto trs_s = std::make_shared<TRS>(1000, 0, 0);
    auto c = ObservationCollection::from_buffers(ticks({0, 1500, 3000}), doubles({1, 2, 3}), true, nullptr);
    auto bare = TimeSeries::from_observations(c, nullptr);
    // Without a source reference there is nothing to convert the ticks from.
    EXPECT_THROW(bare->with_trs(trs_s), InvalidArgument);
    // The first argument of a TRS is its granularity in milliseconds. Tick 1500 at 1 ms is 1.5 s
    // and becomes tick 1 at a granularity of 1000; 3000 becomes 3.
    auto ts = TimeSeries::from_observations(c, trs_ms)->with_trs(trs_s);
    auto m = ts->materialize();
    EXPECT_EQ(m->tick(0), 0);
    EXPECT_EQ(m->tick(1), 1);  // floor(1.5)
    EXPECT_EQ(m->tick(2), 3);
    // A new reference changes the ticks only, so the numbers stay in a buffer.
    EXPECT_TRUE(m->buffer_backed());
    EXPECT_EQ(m->trs(), trs_s);
    EXPECT_THROW(TRS(0, 0, 0), InvalidArgument);
    TRS far(1, 0, 0);
    // The largest tick at 1000 ms would need a thousand times that number of 1 ms ticks; it is
    // refused instead of wrapping.
    EXPECT_THROW(TRS::rebase(std::numeric_limits<std::int64_t>::max(), TRS(1000, 0, 0), far), InvalidArgument);
}

TEST(EngineSeries, ZonedDateTimeParsesOffsetsAndTheTRSStartsThere) {
    auto fmt = DateTimeFormatter::of_pattern("yyyy-MM-dd'T'HH:mm:ss.SSSSSS[XXX][X]");
    EXPECT_EQ(ZonedDateTime::parse("1970-01-01T00:00:01.500000+0000", *fmt)->epoch_micros, 1500000);
    // 05:30 at an offset of +05:30 is midnight UTC, hence 0. The offset itself is 5.5 * 3600 =
    // 19800 seconds, and it may be written with or without the colon.
    EXPECT_EQ(ZonedDateTime::parse("1970-01-01T05:30:00.000000+05:30", *fmt)->epoch_micros, 0);
    EXPECT_EQ(ZonedDateTime::parse("1970-01-01T05:30:00.000000+0530", *fmt)->offset_seconds, 19800);
    // A text without an offset is read as UTC.
    EXPECT_EQ(ZonedDateTime::parse("2000-03-01T00:00:00.000000", *fmt)->epoch_micros, 951868800000000LL);
    for (const char* bad : {"1970-13-01T00:00:00.000000", "1970-01-01", "1970-01-01T00:00:00.000000+", "x"})
        EXPECT_THROW(ZonedDateTime::parse(bad, *fmt), InvalidArgument) << bad;
    // Offsets end at 18 hours either way (the stored texts of a series hold no other): +18:59 was
    // taken, and a series on it was written as a text that could not be read back.
    EXPECT_EQ(ZonedDateTime::parse("1970-01-01T00:00:00.000000+18:00", *fmt)->offset_seconds, 64800);
    EXPECT_EQ(ZonedDateTime::parse("1970-01-01T00:00:00.000000-1800", *fmt)->offset_seconds, -64800);
    for (const char* bad :
         {"1970-01-01T00:00:00.000000+18:01", "1970-01-01T00:00:00.000000-18:59", "1970-01-01T00:00:00.000000+1830",
          "1970-01-01T00:00:00.000000+19", "1970-01-01T00:00:00.000000-23:59", "1970-01-01T00:00:00.000000+05:60"})
        EXPECT_THROW(ZonedDateTime::parse(bad, *fmt), InvalidArgument) << bad;
    // Days that no month has are refused, not rolled over into the next month.
    for (const char* bad : {"2021-02-31T00:00:00", "2021-02-30T00:00:00", "2021-04-31T00:00:00", "2021-06-31T00:00:00",
                            "2021-09-31T00:00:00", "2021-11-31T00:00:00", "2021-02-29T00:00:00", "1900-02-29T00:00:00",
                            "2100-02-29T00:00:00", "2021-01-00T00:00:00", "2021-01-32T00:00:00", "2021-00-10T00:00:00",
                            "2021-01-01T24:00:00", "2021-01-01T25:00:00", "2021-01-01T00:60:00", "2021-01-01T00:00:60",
                            "2021-01-01T00:00:61"})
        EXPECT_THROW(ZonedDateTime::parse(bad, *fmt), InvalidArgument) << bad;
    // The fraction of a second may be absent although the pattern does not bracket it. 2000 and
    // 1600 are divisible by 400 and have a 29 February, while 1900 and 2100, refused above, do
    // not. Times before 1970 count as negative microseconds.
    EXPECT_EQ(ZonedDateTime::parse("2000-02-29T00:00:00", *fmt)->epoch_micros, 951782400000000LL);
    EXPECT_EQ(ZonedDateTime::parse("2024-02-29T00:00:00", *fmt)->epoch_micros, 1709164800000000LL);
    EXPECT_EQ(ZonedDateTime::parse("1600-02-29T00:00:00", *fmt)->epoch_micros, -11670998400000000LL);
    EXPECT_EQ(ZonedDateTime::parse("2021-12-31T23:59:59.999999Z", *fmt)->epoch_micros, 1640995199999999LL);
    // The pattern is checked when the formatter is made, before there is a text to parse.
    EXPECT_THROW(DateTimeFormatter::of_pattern("dd/MM/yyyy"), InvalidArgument);
}

TEST(EngineSeries, MapCallsTheFunctionPerValueAndPropagatesItsErrors) {
    auto c = ObservationCollection::from_buffers(ticks({1, 2, 3}), doubles({1, 2, 3}), true, nullptr);
    auto ts = TimeSeries::from_observations(c, nullptr);
    auto plus = std::make_shared<NativeUnaryFunction>([](const Value& v) { return Value(v.to_double() + 1); });
    auto m = ts->map(plus)->materialize(2, 3, false);
    ASSERT_EQ(m->size(), 2u);
    // The window keeps ticks 2 and 3, so position 1 is the value 3 plus 1.
    EXPECT_EQ(m->value(1).as_double(), 4.0);
    // Results of a caller's function do not count as buffer-backed, even when each of them is a
    // double.
    EXPECT_FALSE(m->buffer_backed());
    auto boom = std::make_shared<NativeUnaryFunction>([](const Value&) -> Value { throw std::runtime_error("boom"); });
    EXPECT_THROW(ts->map(boom)->materialize(), std::runtime_error);
}

namespace {

// Runs `work` on a thread with a stack of 512 KiB and waits for it.
void on_a_small_stack(std::function<void()> work) {
    // std::thread has no way to set the stack size, hence the pthread calls. If one of the
    // assertions fails, the function returns without having run the work.
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
    pthread_t thread;
    // A lambda without captures converts to the plain function pointer pthread_create asks for, so
    // the work travels as the void pointer. Nothing catches an exception here: one that left the
    // work would end the process.
    auto body = [](void* w) -> void* {
        (*static_cast<std::function<void()>*>(w))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, body, &work), 0);
    // The thread uses `work`, which lives in this frame, and whatever the caller captured by
    // reference, so the function may not return before the thread has ended.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

// Lets everything through, so a filter adds a level to the chain without changing its
// observations.
struct KeepAll : FilterFunction {
    bool test(const Value&) const override { return true; }
};

// A transform evaluates its input from within its own apply, so stacked transforms nest their
// calls on the stack; this is the kind of level that TimeSeries::kMaxTransforms limits. A window
// that is not set stands for the whole series, which has its own materialize call.
struct Unchanged : UnaryTransform {
    CollectionPtr apply(const TimeSeries& input, Window window, bool inclusive_bounds) const override {
        return window ? input.materialize(window->first, window->second, inclusive_bounds) : input.materialize();
    }
};

}  // namespace

// Maps, filters and new time references used to be evaluated one call inside another and freed one
// destructor inside another: some 25,000 of them overflowed an 8 MiB stack. They run in a loop now.
TEST(EngineSeries, ALongChainOfMapsFiltersAndReferencesEvaluatesAndFreesOnASmallStack) {
    auto trs = std::make_shared<const TRS>(1, 0, 0);
    auto c = ObservationCollection::from_buffers(ticks({1, 4, 7}), doubles({1, 2, 3}), true, trs);
    // The series is given no reference of its own, but the collection carries one, and that is
    // what with_trs converts from. Source and target are the same reference, so the ticks stay 1,
    // 4, 7.
    std::shared_ptr<const TimeSeries> ts = TimeSeries::from_observations(c, nullptr);
    auto plus = std::make_shared<NativeUnaryFunction>([](const Value& v) { return Value(v.to_double() + 1); });
    auto keep = std::make_shared<KeepAll>();
    constexpr int kLevels = 300'000;
    // The levels take turns: map, filter, new reference. Of the 300,000 levels 100,000 are maps
    // that add 1, so the first value ends at 100,001 and the third at 100,003.
    for (int i = 0; i < kLevels; ++i)
        ts = i % 3 == 0 ? ts->map(plus) : i % 3 == 1 ? ts->filter(keep) : ts->with_trs(trs);
    on_a_small_stack([&] {
        EXPECT_EQ(ts->materialize()->value(0).to_double(), 1.0 + kLevels / 3);
        const auto window = ts->materialize(2, 5, true);  // with the neighbours 1 and 7
        ASSERT_EQ(window->size(), 3u);
        EXPECT_EQ(window->value(2).to_double(), 3.0 + kLevels / 3);
        // The chain has no other owner, so this frees every level on the small stack, which is
        // half of what the test is about.
        ts.reset();
    });
    // The work captured ts by reference. A failed ASSERT inside it would have returned before the
    // reset, so a null pointer here shows that it ran to its end.
    EXPECT_EQ(ts, nullptr);
}

TEST(EngineSeries, ASeriesTransformedBeyondTheLimitIsRefusedAndTheDeepestAllowedEvaluates) {
    auto c = ObservationCollection::from_buffers(ticks({1, 2, 3}), doubles({1, 2, 3}), true, nullptr);
    std::shared_ptr<const TimeSeries> ts = TimeSeries::from_observations(c, nullptr);
    auto plus = std::make_shared<NativeUnaryFunction>([](const Value& v) { return Value(v.to_double() + 1); });
    auto same = std::make_shared<Unchanged>();
    // Each round adds one transform and one map, so the loop ends with exactly the allowed number
    // of transforms, and the maps have added 1 to the first value as many times.
    for (std::size_t i = 0; i < TimeSeries::kMaxTransforms; ++i) ts = ts->transform(same)->map(plus);
    EXPECT_EQ(ts->materialize()->value(0).to_double(), 1.0 + TimeSeries::kMaxTransforms);
    // The transform beyond the limit is refused by the call that would add it, without waiting for
    // an evaluation. Maps do not count towards the limit: the next line still adds one and
    // evaluates it.
    EXPECT_THROW(ts->transform(same), InvalidArgument);
    EXPECT_EQ(ts->map(plus)->materialize()->value(0).to_double(), 2.0 + TimeSeries::kMaxTransforms);
}

TEST(EngineMultiSeries, FromObservationsGroupsByKeyInFirstAppearanceOrder) {
    List pairs;
    auto add = [&](Value k, std::int64_t t, Value v) {
        pairs.items.emplace_back(
            std::make_shared<Pair>(std::move(k), Value(std::make_shared<Observation>(t, std::move(v)))));
    };
    add("b", 5, 1);
    add("a", 1, 2);
    add("b", 2, 3);
    add(1, 0, "x");
    auto mts = MultiTimeSeries::from_observations(pairs);
    auto bound = mts->materialize();
    ASSERT_EQ(bound->size(), 3u);
    EXPECT_EQ(bound->entries()[0].first.as_string(), "b");
    // Keys stay in order of first appearance, but within a key the observations are sorted by
    // tick: b received tick 5 before tick 2.
    EXPECT_EQ(bound->get(Value("b"))->to_string(), "[(2, 3), (5, 1)]");
    EXPECT_EQ(bound->get(Value(1.0))->value(0).as_string(), "x");
    // An unknown key gives a null pointer here, whereas the column lookup of a collection throws
    // NotFound.
    EXPECT_EQ(bound->get(Value("zz")), nullptr);
    List junk;
    junk.items.emplace_back(1);
    // An item that is not a pair is refused as a wrong type, not skipped.
    EXPECT_THROW(MultiTimeSeries::from_observations(junk), TypeMismatch);
    Map m;
    m.put("k", 3);
    EXPECT_THROW(MultiTimeSeries::from_map(m), TypeMismatch);
    EXPECT_EQ(MultiTimeSeries::from_map(Map())->size(), 0u);
}

TEST(EngineMultiSeries, NaNKeysOfAnySignOrPayloadAreOneKey) {
    // NaNs can differ in sign and payload bits, so a hash taken over the raw bits would spread
    // them over several keys.
    const double nan = std::nan(""), other = std::nan("7");
    ASSERT_FALSE(Value(nan) == Value(nan));  // as values, NaN equals nothing
    List pairs;
    std::int64_t t = 0;
    for (double k : {nan, -nan, other})
        pairs.items.emplace_back(
            std::make_shared<Pair>(Value(k), Value(std::make_shared<Observation>(t++, Value(1.0)))));
    auto bound = MultiTimeSeries::from_observations(pairs)->materialize();
    ASSERT_EQ(bound->size(), 1u);
    EXPECT_EQ(bound->get(Value(-other))->size(), 3u);
    Map m;
    m.put(nan, 1);
    // The put finds the entry stored under another NaN, replaces its value and hands back the old
    // one, 1.
    EXPECT_EQ(m.put(-other, 2).as_int(), 1);
    EXPECT_EQ(m.size(), 1u);
    EXPECT_EQ(m.find(Value(nan))->as_int(), 2);
}

TEST(EngineSerial, CollectionsRoundTripAndMalformedTextIsRefused) {
    ObservationCollection::KeyedColumns cols;
    // JSON has no number for NaN, so the text must carry it in another way. The same collection
    // also covers vectors of length 2, an integer key and a null value.
    cols.emplace_back(Value("a"), doubles({1.5, std::nan(""), 3, 4}, 2));
    Column texts;
    texts.data = Buffer<Value>::own({Value("x"), Value()});
    cols.emplace_back(Value(7), texts);
    auto c = ObservationCollection::from_keyed_buffers(ticks({1, 2}), std::move(cols), true,
                                                       std::make_shared<TRS>(60000, 1000, 3600));
    const std::string text = serial::write_collection(*c);
    auto back = serial::read_collection(text);
    // Compared as text, because a NaN does not equal itself; the NaN is checked separately below.
    EXPECT_EQ(back->to_string(), c->to_string());
    EXPECT_EQ(back->trs()->granularity_ms, 60000);
    EXPECT_TRUE(std::isnan(back->column(Value("a")).element(1).as_double()));

    std::string wrong_len = text;
    // 13 is the length of the text searched for. If the writer ever spelled it differently, find
    // would return npos and replace would throw, so the test could not pass on an unchanged text.
    wrong_len.replace(wrong_len.find("\"ticks\":[1,2]"), 13, "\"ticks\":[1,2,3]");
    auto patched = nlohmann::json::parse(text);
    patched["version"] = 99;
    const std::string wrong_version = patched.dump();
    // The version goes back to 1 so that the column type is the only thing wrong with the next
    // text.
    patched["version"] = 1;
    patched["state"]["columns"][0]["type"] = "complex";
    const std::string wrong_type = patched.dump();
    for (const std::string& bad :
         {std::string("{"), std::string("[]"), wrong_len,
          std::string(R"({"format":"varnex-engine","version":1,"type":"x","state":{}})"), wrong_version, wrong_type}) {
        EXPECT_THROW(serial::read_collection(bad), InvalidArgument) << bad.substr(0, 60);
    }
}

TEST(EngineSerial, TruncatedAndHostileTextIsRefusedWithoutCrashing) {
    ObservationCollection::KeyedColumns cols;
    cols.emplace_back(Value("a"), doubles({1.5, std::nan(""), 3, 4}, 2));
    Column texts;
    auto nested = std::make_shared<List>(std::vector<Value>{Value(1), Value("y")});
    texts.data = Buffer<Value>::own({Value("x"), Value(nested)});
    cols.emplace_back(Value(7), texts);
    auto c = ObservationCollection::from_keyed_buffers(ticks({1, 2}), std::move(cols), true,
                                                       std::make_shared<TRS>(60000, 1000, 3600));
    const std::string text = serial::write_collection(*c);
    // Every proper prefix of a valid text is refused.
    for (std::size_t n = 0; n < text.size(); ++n)
        EXPECT_THROW(serial::read_collection(text.substr(0, n)), InvalidArgument) << n;

    // Parses the valid text afresh for each change, so every patched text is wrong in one place
    // only and a refusal can be put down to that place.
    const auto patched = [&](const std::function<void(nlohmann::json&)>& change) {
        auto j = nlohmann::json::parse(text);
        change(j);
        return j.dump();
    };
    // Nested far deeper than any value the engine writes (built as text: dumping it would recurse).
    std::string deep = patched([](auto& j) { j["state"]["columns"][1]["data"][1] = "DEEP"; });
    // The placeholder is 6 characters with its quotes, and they are replaced too, so the brackets
    // stand in the text as nested arrays and not as a string.
    deep.replace(deep.find("\"DEEP\""), 6, std::string(100000, '[') + std::string(100000, ']'));
    // 18446744073709551615 is 2^64 - 1, which would turn into -1 if it were cast to a signed
    // 64-bit integer. A vector length of -1 would become a huge unsigned size, and a length of 3
    // does not fit four numbers at two ticks. The remaining texts have a value of the wrong kind,
    // one out of range, or a member that is missing or contradicts the others.
    const std::vector<std::string> hostile = {
        patched([](auto& j) { j["version"] = 18446744073709551615ULL; }),
        patched([](auto& j) { j["state"]["ticks"][1] = 18446744073709551615ULL; }),
        patched([](auto& j) { j["state"]["ticks"][1] = 2.5; }),
        patched([](auto& j) { j["state"]["trs"]["granularity_ms"] = 0; }),
        patched([](auto& j) { j["state"]["trs"]["start_epoch_micros"] = INT64_MAX; }),
        patched([](auto& j) { j["state"]["trs"]["offset_seconds"] = 1 << 30; }),
        patched([](auto& j) { j["state"]["columns"][0]["vector_length"] = -1; }),
        patched([](auto& j) { j["state"]["columns"][0]["vector_length"] = 3; }),
        patched([](auto& j) { j["state"]["columns"][0]["data"] = "1,2"; }),
        deep,
        patched([](auto& j) {
            // A map whose one entry is not a key with its value.
            j["state"]["columns"][1]["data"][1] = {{"map", {{1}}}};
        }),
        patched([](auto& j) { j["state"]["columns"][1]["data"][1] = 18446744073709551615ULL; }),
        patched([](auto& j) { j["state"]["keyed"] = false; }),
        patched([](auto& j) { j["state"].erase("columns"); }),
        patched([](auto& j) { j["type"] = 5; }),
        patched([](auto& j) { j["state"] = nullptr; }),
    };
    for (const std::string& bad : hostile)
        EXPECT_THROW(serial::read_collection(bad), InvalidArgument) << bad.substr(0, 80);
}

// A value whose hash runs the caller's code, as a Python object's hash does.
class CallingBack : public Foreign {
public:
    explicit CallingBack(std::function<void()> f) : f_(std::move(f)) {}
    std::size_t hash() const override {
        f_();
        return 1;
    }
    // Equality is identity, so two of these objects are different keys although all of them hash
    // to 1.
    bool equals(const Object& other) const override { return this == &other; }

private:
    std::function<void()> f_;
};

TEST(EngineValues, CodeRunByAnItemsHashMayNotChangeTheContainerUnderTheWalk) {
    Map m;
    int refused = 0;
    auto key = std::make_shared<CallingBack>([&] {
        (void)m.find("x");  // a lookup inside the put's lookup: refused as well, the index is changing
        m.put("other", 1);
    });
    // The StateError starts in the nested call, passes through the key's hash and leaves the outer
    // put. That put must not leave a half-made entry behind, which the size of 0 confirms.
    try {
        m.put(Value(key), 1);
    } catch (const StateError&) {
        ++refused;
    }
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(m.size(), 0u);
    Set set;
    auto item = std::make_shared<CallingBack>([&] { set.add(2); });
    EXPECT_THROW(set.add(Value(item)), StateError);

    // A list hashed, compared and printed while an item's hash grows it: the walk reads its own copy.
    auto list = std::make_shared<List>();
    // Growing the vector can move its items to new storage, which would leave a walk over the
    // original with dangling references. The list is captured by reference, so the grower does not
    // own the list that owns it.
    auto grower = std::make_shared<CallingBack>([&] {
        for (int i = 0; i < 100; ++i) list->items.emplace_back(i);
    });
    list->items = {Value(grower), Value(2), Value(3)};
    (void)Value(list).hash();
    // 3 items plus 100: the grower's hash ran exactly once for one hash of the list.
    EXPECT_EQ(list->size(), 103u);
}

TEST(EngineValues, ReleasingValuesNestedAMillionDeepLeavesTheStackAlone) {
    Value v(1);
    // Each level owns the one before it. If releasing a level released the next from inside its
    // own destructor, the nesting of calls would be as deep as the value.
    for (int i = 0; i < 1'000'000; ++i) v = Value(std::make_shared<List>(std::vector<Value>{std::move(v)}));
    for (int i = 0; i < 1'000'000; ++i) v = Value(std::make_shared<Pair>(std::move(v), Value(i)));
    auto shared = v.object_as<Pair>();
    v = Value();  // another reference holds the chain: nothing is released yet
    EXPECT_EQ(shared->right.as_int(), 999'999);
    shared.reset();  // the two million levels, one after another
}

TEST(EngineValues, DeepOrSelfContainingValuesRaiseInsteadOfOverflowingTheStack) {
    auto list = std::make_shared<List>();
    // A list that owns itself never reaches a reference count of zero, so it has to be emptied by
    // hand at the end.
    list->items.emplace_back(Value(list));  // contains itself
    EXPECT_THROW(Value(list).to_string(), InvalidArgument);
    EXPECT_THROW((void)Value(list).hash(), InvalidArgument);
    auto twin = std::make_shared<List>();
    twin->items.emplace_back(Value(twin));
    // Two separate lists of the same shape: a list compared with itself could be settled by
    // identity, but these two have to be walked.
    EXPECT_THROW((void)(Value(list) == Value(twin)), InvalidArgument);
    EXPECT_THROW(serial::value_to_json(Value(list)), InvalidArgument);
    Map m;
    // Hashing the key fails before an entry is made, so the map stays empty.
    EXPECT_THROW(m.put(Value(list), Value(1)), InvalidArgument);
    EXPECT_EQ(m.size(), 0u);
    list->items.clear();  // break the cycles
    twin->items.clear();

    Value v(1);
    // kMaxDepth lists around a number is the deepest value that still prints and survives the trip
    // through JSON. The one list added after these checks makes printing raise.
    for (int i = 0; i < NestingGuard::kMaxDepth; ++i) v = Value(std::make_shared<List>(std::vector<Value>{v}));
    EXPECT_NO_THROW(v.to_string());
    EXPECT_NO_THROW(serial::value_from_json(serial::value_to_json(v)));
    v = Value(std::make_shared<List>(std::vector<Value>{v}));
    EXPECT_THROW(v.to_string(), InvalidArgument);
}

TEST(EngineFiles, OnlyRegularFilesAreRead) {
    const std::string dir = ::testing::TempDir();
    const std::string file = dir + "/varnex_regular_file.txt";
    {
        std::FILE* f = std::fopen(file.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("abc", f);
        std::fclose(f);
    }
    // The number is the largest size accepted, in bytes. Three bytes pass at a limit of 3; at 2
    // the file is refused, not cut short.
    EXPECT_EQ(varnex::engine::read_regular_file(file, 3), "abc");
    EXPECT_THROW(varnex::engine::read_regular_file(file, 2), InvalidArgument);
    // A FIFO without a writer would block a plain read for ever; a directory or device is no file.
    const std::string fifo = dir + "/varnex_regular_file.fifo";
    ::unlink(fifo.c_str());
    // mkfifo fails on a name that exists, so one left by an interrupted run is unlinked first.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Reading /dev/zero would never reach an end, so the kind of file matters as well as the size
    // limit.
    for (const std::string& path : {fifo, dir, std::string("/dev/zero"), dir + "/no_such_file"})
        EXPECT_THROW(varnex::engine::read_regular_file(path, 1 << 20), InvalidArgument) << path;
    // The system would read the path up to the NUL: the file above.
    EXPECT_THROW(varnex::engine::read_regular_file(file + std::string("\0.other", 7), 1 << 20), InvalidArgument);
    ::unlink(fifo.c_str());
    ::unlink(file.c_str());
}

TEST(EngineFiles, ReplacedFileKeepsItsModeAndLeavesNoTemporaryFile) {
    const std::string dir = ::testing::TempDir() + "/varnex_replace_file";
    std::filesystem::remove_all(dir);
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    const std::string file = dir + "/out.json";
    using varnex::engine::read_regular_file;
    using varnex::engine::replace_file;
    replace_file(file, "first", "the file");
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    // The mode was changed after the first write, so 0640 can only survive if the replacement
    // takes it over from the file it replaces.
    replace_file(file, "second", "the file");
    EXPECT_EQ(read_regular_file(file, 100), "second");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask drops the file type, which st_mode holds along with the permission bits.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    // The next three targets cannot be written: the directory is missing, a file stands where a
    // directory is needed, or the target is a directory itself. None of the attempts may leave
    // anything in this directory, which the listing at the end checks.
    EXPECT_THROW(replace_file(dir + "/missing/out.json", "x", "the file"), StateError);
    EXPECT_THROW(replace_file(file + "/under-a-file", "x", "the file"), StateError);
    EXPECT_THROW(replace_file(dir, "x", "the file"), StateError);
    // The length 7 is passed because a string built from the literal alone would stop at the NUL
    // and name the ordinary file.
    EXPECT_THROW(replace_file(file + std::string("\0.other", 7), "x", "the file"), InvalidArgument);
    // A name of 255 bytes: the temporary name beside it is shorter.
    const std::string longest = dir + "/" + std::string(255, 'n');
    // 255 bytes is the usual limit for a file name, so a temporary name made by adding to this one
    // would be rejected by the system.
    replace_file(longest, "long", "the file");
    EXPECT_EQ(read_regular_file(longest, 100), "long");
    ::unlink(longest.c_str());
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"out.json"});
    std::filesystem::remove_all(dir);
}

TEST(Buffers, ThreadedCopiesRangesAndOrderChecks) {
    const std::size_t n = 3'000'000;  // several pieces of work
    std::vector<std::int64_t> x(n);
    // Gives 0, 0, 0, 1, 1, 1 and so on: equal neighbours count as ascending.
    for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<std::int64_t>(i / 3);
    EXPECT_TRUE(ascending(x));
    // A descent exactly at the border of two pieces (1 MiB of ticks each) and inside one.
    for (const std::size_t at : {std::size_t{131072}, std::size_t{2'000'001}}) {
        auto y = x;
        // Only the pair at - 1, at descends: x[131071] is 43690, so y[131072] becomes 43689. When
        // that pair straddles two pieces, neither piece sees the descent by looking at its own
        // ticks alone.
        y[at] = y[at - 1] - 1;
        EXPECT_FALSE(ascending(y)) << at;
    }
    const auto copy = Buffer<std::int64_t>::copy_of(x);
    ASSERT_EQ(copy.size, n);
    EXPECT_TRUE(std::equal(x.begin(), x.end(), copy.data));
    // A copy has storage of its own and does not point into the source vector.
    EXPECT_NE(copy.data, x.data());

    // 3 * 2^62 does not fit in int64 although the tick it leads to does, so a plain signed product
    // of position and step would overflow on the way.
    const auto r = tick_range(std::numeric_limits<std::int64_t>::min(), std::int64_t{1} << 62, 4);
    EXPECT_EQ(r[3], std::int64_t{1} << 62);  // -2^63 + 3 * 2^62
    const auto big = tick_range(-5, 3, n);
    EXPECT_EQ(big[0], -5);
    EXPECT_EQ(big[n - 1], -5 + 3 * static_cast<std::int64_t>(n - 1));
}
