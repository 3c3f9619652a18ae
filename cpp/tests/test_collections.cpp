/*
 * Runs the collection operations (join, map, segment, resample, aggregate, flatten and a few more)
 * on small keyed sets of series built in memory. A helper turns lists of ticks into a bound
 * multi-series, each test passes it to an operation, and the result is read back through its
 * entries as ticks, sizes or values. Much of the work is at the edges: empty series, partial
 * windows, zero widths, ticks at both ends of int64 and functions that throw. The number of worker
 * threads is set by a free function, so a test that raises it has to put it back.
 */
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "varnex/engine/collections/keyed.hpp"
#include "varnex/engine/errors.hpp"

using namespace varnex::engine;
namespace col = varnex::engine::collections;

namespace {

// Each inner list becomes one series whose key is its position: {{1, 2}, {3}} gives key 0 the
// ticks 1 and 2 and key 1 the tick 3. Each value is its own tick as a double.
std::shared_ptr<BoundMultiTimeSeries> keyed(std::vector<std::vector<std::int64_t>> ticks) {
    KeyedTable<CollectionPtr> t;
    for (std::size_t k = 0; k < ticks.size(); ++k) {
        std::vector<Value> v;
        for (auto x : ticks[k]) v.emplace_back(static_cast<double>(x));
        t.put(Value(static_cast<std::int64_t>(k)), ObservationCollection::from_values(ticks[k], std::move(v), nullptr));
    }
    return std::make_shared<BoundMultiTimeSeries>(std::move(t));
}

struct Thrower : UnaryFunction {
    Value apply(const Value&) const override { throw std::runtime_error("stop"); }
};

}  // namespace

// The outer kinds hold only ticks without a partner: LeftOuter gives 1 alone, not 1, 3, 4. Full is
// the union of both sides.
TEST(Collections, JoinKindsKeepTheirTicks) {
    auto l = keyed({{1, 3, 4}}), r = keyed({{2, 3, 4, 5}});
    const col::BinaryFn join{std::make_shared<col::DefaultJoin>(), nullptr};
    const col::Interp none{};
    auto ticks = [&](col::JoinKind k) {
        // Copying the pointer out keeps the collection alive after the temporary result of the
        // join is gone.
        auto c = col::join(*l, *r, k, join, none, none)->entries().front().second;
        return std::vector<std::int64_t>(c->ticks().span().begin(), c->ticks().span().end());
    };
    EXPECT_EQ(ticks(col::JoinKind::Inner), (std::vector<std::int64_t>{3, 4}));
    EXPECT_EQ(ticks(col::JoinKind::LeftOuter), (std::vector<std::int64_t>{1}));
    EXPECT_EQ(ticks(col::JoinKind::RightOuter), (std::vector<std::int64_t>{2, 5}));
    EXPECT_EQ(ticks(col::JoinKind::Full), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
}

// Six series for four threads, and each call fails. An exception that left a thread's own function
// would end the process, so it has to be carried to the caller.
TEST(Collections, FirstErrorOfAWorkerReachesTheCaller) {
    col::set_thread_count(4);
    auto b = keyed({{1, 2}, {3}, {4}, {5}, {6}, {7}});
    EXPECT_THROW(col::map(*b, col::UnaryFn{std::make_shared<Thrower>(), nullptr}), std::runtime_error);
    // EXPECT_THROW records a failure without leaving the test, so later tests get one thread in
    // either case.
    col::set_thread_count(1);
}

TEST(Collections, WindowsAndChecks) {
    auto b = keyed({{0, 1, 2, 3, 4}});
    // Starts are 0, 2 and 4. The window at 4 holds one observation, so it is dropped when the size
    // is enforced and kept otherwise.
    EXPECT_EQ(col::segment(*b, 2, 2, true)->entries().front().second->size(), 2u);
    EXPECT_EQ(col::segment(*b, 2, 2, false)->entries().front().second->size(), 3u);
    // Without enforce_size every start inside the series keeps its window, cut short at the end.
    auto sizes = [&](std::int64_t w, std::int64_t s, bool enforce) {
        std::vector<std::size_t> out;
        const auto segs = col::segment(*b, w, s, enforce)->entries().front().second;
        for (std::size_t i = 0; i < segs->size(); ++i)
            out.push_back(segs->value(i).object_as<col::Segment>()->observations->size());
        return out;
    };
    EXPECT_EQ(sizes(3, 1, false), (std::vector<std::size_t>{3, 3, 3, 2, 1}));
    EXPECT_EQ(sizes(3, 1, true), (std::vector<std::size_t>{3, 3, 3}));
    EXPECT_EQ(sizes(7, 1, false), (std::vector<std::size_t>{5, 4, 3, 2, 1}));
    EXPECT_TRUE(sizes(7, 1, true).empty());
    // The start after 0 would be the int64 maximum, where adding the window length no longer fits.
    EXPECT_EQ(sizes(2, std::numeric_limits<std::int64_t>::max(), false), (std::vector<std::size_t>{2}));
    EXPECT_THROW(col::segment(*b, 0, 1, true), InvalidArgument);
    EXPECT_THROW(col::resample(*b, 0, col::Interp{}), InvalidArgument);
    auto empty = keyed({{}});
    EXPECT_EQ(col::describe(*empty->entries().front().second)->count, 0);
    EXPECT_EQ(col::resample(*empty, 3, col::Interp{})->entries().front().second->size(), 0u);
}

TEST(Collections, ExtremeTicksAndAmountsStayInRange) {
    constexpr auto lo = std::numeric_limits<std::int64_t>::min(), hi = std::numeric_limits<std::int64_t>::max();
    auto b = keyed({{lo, 0, hi}});
    // From lo to 0 is 2^63 ticks, one more than int64 holds; the largest gap is reported as the
    // maximum, not as a wrapped negative number.
    EXPECT_EQ(col::describe(*b->entries().front().second)->max_iat, hi);
    // The grid is -2^63, -2^62, 0 and 2^62; a fifth point would be 2^63, outside int64.
    EXPECT_EQ(col::resample(*b, std::int64_t{1} << 62, col::Interp{})->entries().front().second->size(), 4u);
    EXPECT_THROW(col::resample(*b, 1, col::Interp{}), InvalidArgument);
    EXPECT_EQ(col::segment_by_time(*b, hi, std::int64_t{1} << 62)->entries().front().second->size(), 4u);
    // A step of one tick over a span of 2^64 ticks: only the windows that hold one of the three
    // observations are made; windows that many would hold the observations are refused.
    EXPECT_EQ(col::segment_by_time(*b, 1, 1)->entries().front().second->size(), 3u);
    // One start holds lo, since none lies before it, 1000 hold 0 and 1000 hold hi: 2001 windows.
    EXPECT_EQ(col::segment_by_time(*b, 1000, 1)->entries().front().second->size(), 2001u);
    EXPECT_THROW(col::segment_by_time(*b, std::int64_t{1} << 40, 1), InvalidArgument);
    EXPECT_EQ(col::shift(*b, lo, Value())->entries().front().second->size(), 3u);
    struct All : FilterFunction {
        bool test(const Value&) const override { return true; }
    };
    auto anchored = col::segment_by_anchor(*b, col::FilterFn{std::make_shared<All>(), nullptr}, hi, hi, std::nullopt);
    EXPECT_EQ(anchored->entries().front().second->size(), 3u);
}

TEST(Collections, AggregateGathersEachTickInKeyOrder) {
    // Key "k" holds ticks 5, 5, 9; key "a" ticks 1, 5; key "e" nothing; key "z" tick 9: each value
    // names its key and its position.
    const std::vector<std::pair<std::string, std::vector<std::int64_t>>> series = {{"k", {5, 5, 9}},
                                                                                   {"a", {1, 5}},
                                                                                   {"e", {}},
                                                                                   {"z", {9}}};
    KeyedTable<CollectionPtr> t;
    for (const auto& [key, ticks] : series) {
        std::vector<Value> v;
        for (std::size_t i = 0; i < ticks.size(); ++i) v.emplace_back(key + std::to_string(i));
        t.put(Value(key), ObservationCollection::from_values(ticks, std::move(v), nullptr));
    }
    // The function receives all values of one tick as a List; joining them shows both their number
    // and their order.
    struct Joined : UnaryFunction {
        Value apply(const Value& v) const override {
            std::string s;
            for (const Value& x : v.object_as<List>()->values()) s += x.to_string() + " ";
            return Value(s);
        }
    };
    auto c = col::aggregate(BoundMultiTimeSeries(std::move(t)), col::UnaryFn{std::make_shared<Joined>(), nullptr});
    EXPECT_EQ(std::vector<std::int64_t>(c->ticks().span().begin(), c->ticks().span().end()),
              (std::vector<std::int64_t>{1, 5, 9}));
    ASSERT_EQ(c->size(), 3u);
    EXPECT_EQ(c->value(0).to_string(), "a0 ");
    // Keys count in the order they were put in, so k comes before a, and both observations of k at
    // tick 5 are kept.
    EXPECT_EQ(c->value(1).to_string(), "k0 k1 a1 ");
    EXPECT_EQ(c->value(2).to_string(), "k2 z0 ");
}

TEST(Collections, FlattenRefusesAKeyFunctionThatMergesTwoSeries) {
    auto segments = col::segment(*keyed({{0, 1}, {2}}), 1, 1, true);
    struct Same : UnaryFunction {
        Value apply(const Value&) const override { return Value(std::int64_t{7}); }
    };
    // The function answers 7 for both series, and one may not silently replace the other.
    EXPECT_THROW(col::flatten(*segments, col::UnaryFn{std::make_shared<Same>(), nullptr}), InvalidArgument);
    EXPECT_EQ(col::flatten(*segments, col::UnaryFn{})->size(), 2u);
}
