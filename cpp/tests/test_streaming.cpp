// Streams: every stage over a finite queue gives what the batch operation gives on the same data;
// resolution before the end, back-pressure, failures, ends and thread lifetimes. Every blocking
// call runs under a deadline, so a hang fails the test instead of blocking it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "varnex/engine/collections/gap_interpolation.hpp"
#include "varnex/engine/collections/keyed.hpp"
#include "varnex/engine/core/serial.hpp"
#include "varnex/engine/errors.hpp"
#include "varnex/engine/forecasting/interpolators.hpp"
#include "varnex/engine/streaming/stream.hpp"
#include "varnex/engine/streaming/writer.hpp"

using namespace varnex::engine;
namespace col = varnex::engine::collections;
namespace st = varnex::engine::streaming;

namespace {

// A type of its own, so that code such as the forked child below can catch a hang apart from the
// stream's normal end.
struct Deadline : std::runtime_error {
    Deadline() : std::runtime_error("deadline passed") {}
};

// An interrupt that ends a wait after `ms` milliseconds: long enough for a loaded machine, since
// only a hang should reach it.
st::Interrupt deadline(int ms = 60000) {
    // The end time is fixed when the interrupt is made, not when a wait begins. Several polls that
    // share one interrupt therefore share one time budget. The steady clock keeps it independent
    // of changes to the system time.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    return [until] {
        if (std::chrono::steady_clock::now() > until) throw Deadline();
    };
}

// Every result of a stream until its end.
st::Batch drain(const st::Stream& s, int ms = 60000) {
    // Collects batch after batch into one, which makes the result independent of how the engine
    // happened to cut its output. The only normal way out is EndOfStream; a passed deadline or a
    // failure of the pipeline goes on to the test.
    st::Batch all;
    const auto stop = deadline(ms);
    while (true) {
        st::Batch b;
        try {
            b = s.poll(0, stop);
        } catch (const st::EndOfStream&) {
            return all;
        }
        for (std::size_t i = 0; i < b.size(); ++i) {
            // Batches of an unkeyed stream have an empty key list. For keyed ones the key is
            // appended along with the tick and value, so the three lists stay parallel.
            if (!b.keys.empty()) all.keys.push_back(b.keys[i]);
            all.add(b.ticks[i], b.values[i]);
        }
    }
}

// A comparable text of a value: doubles to 9 digits, segments with their bounds and observations.
std::string text(const Value& v) {
    // NaN needs a text of its own because NaN does not equal itself, and two equal results would
    // otherwise compare as different. Nine digits hide the last-bit differences that two ways of
    // interpolating may leave.
    if (v.is_double()) {
        if (std::isnan(v.as_double())) return "nan";
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.9g", v.as_double());
        return buf;
    }
    // Whole numbers go through the double branch, so an int 2 and a double 2.0 both read "2".
    if (v.is_int()) return text(Value(static_cast<double>(v.as_int())));
    // Observations are rendered recursively, so a segment may hold doubles, lists or further
    // segments. An example is "seg[4,7](4:4 6:6 )", with a space after each observation that the
    // expected texts must repeat.
    if (auto s = v.object_as<col::Segment>()) {
        std::string out = "seg[" + std::to_string(s->start) + "," + std::to_string(s->end) + "](";
        for (std::size_t i = 0; i < s->observations->size(); ++i)
            out += std::to_string(s->observations->tick(i)) + ":" + text(s->observations->value(i)) + " ";
        return out + ")";
    }
    if (auto l = v.object_as<List>()) {
        std::string out = "[";
        for (const auto& x : l->items) out += text(x) + " ";
        return out + "]";
    }
    return v.to_string();
}

using Rows = std::map<std::string, std::vector<std::pair<std::int64_t, std::string>>>;

// Groups results by key and keeps the order within each key. How different keys interleave is left
// out of the comparison, since it may vary with batches and partitions. Unkeyed results all go
// under the empty string.
Rows rows_of(const st::Batch& b) {
    Rows r;
    for (std::size_t i = 0; i < b.size(); ++i)
        r[b.keys.empty() ? "" : b.keys[i].to_string()].emplace_back(b.ticks[i], text(b.values[i]));
    return r;
}

// Gives a batch result the same shape as drained stream rows. For unkeyed data the series still
// has its key "a" in the table, so the flag replaces it with the empty string that the stream side
// uses. A series without observations leaves no row on either side.
Rows rows_of(const BoundMultiTimeSeries& m, bool keyed) {
    Rows r;
    for (const auto& [k, c] : m.entries())
        for (std::size_t i = 0; i < c->size(); ++i)
            r[keyed ? k.to_string() : ""].emplace_back(c->tick(i), text(c->value(i)));
    return r;
}

// Keyed data: key -> (ticks, values); duplicates, gaps and NaN included.
struct Data {
    // A plain list instead of a map, so the order of the series is kept and one key may be listed
    // several times, which the NaN key test relies on.
    std::vector<std::pair<Value, std::pair<std::vector<std::int64_t>, std::vector<Value>>>> series;
};

// Series "a" repeats tick 1 twice and tick 8 three times, has NaN at 3 and 12, and jumps from 13
// to 20. Series "b" adds its own duplicate at 6 and a NaN at 3, so that state mixed up between
// keys would show.
Data sample(bool keyed) {
    Data d;
    auto add = [&](Value key, std::vector<std::int64_t> t, std::vector<double> v) {
        std::vector<Value> vals;
        for (double x : v) vals.emplace_back(x);
        d.series.push_back({std::move(key), {std::move(t), std::move(vals)}});
    };
    const double nan = std::nan("");
    add(Value("a"), {0, 1, 1, 3, 4, 7, 8, 8, 8, 12, 13, 20}, {1, 2, 3, nan, 5, 6, 7, 8, 9, nan, 11, 12});
    if (keyed) add(Value("b"), {2, 3, 5, 6, 6, 9, 14, 15}, {10, nan, 30, 40, 50, 60, 70, 80});
    return d;
}

// The right side of the joins. In series "a" ticks 1, 4, 8 and 13 meet a left tick, while 2, 10
// and 22 do not, and 22 lies past the left's last tick 20. Apart from the zeros of "c", the values
// are negative, which shows in a result which side a value came from.
Data right_sample(bool keyed) {
    Data d;
    auto add = [&](Value key, std::vector<std::int64_t> t, std::vector<double> v) {
        std::vector<Value> vals;
        for (double x : v) vals.emplace_back(x);
        d.series.push_back({std::move(key), {std::move(t), std::move(vals)}});
    };
    add(Value("a"), {1, 2, 4, 8, 8, 10, 13, 22}, {-1, -2, -4, -8, -9, -10, -13, -22});
    if (keyed) {
        add(Value("b"), {3, 4, 6, 15, 16}, {-3, -4, -6, -15, -16});
        add(Value("c"), {1, 2}, {0, 0});  // only on the right
    }
    return d;
}

// Builds the batch counterpart of stream_of from the same data, so both sides of a comparison
// start from identical observations.
std::shared_ptr<BoundMultiTimeSeries> bound(const Data& d) {
    KeyedTable<CollectionPtr> t;
    for (const auto& [k, s] : d.series) t.put(k, ObservationCollection::from_values(s.first, s.second, nullptr));
    return std::make_shared<BoundMultiTimeSeries>(std::move(t));
}

// A queue holding the data in tick order (keys interleaved), closed, in batches of `chunk`.
std::shared_ptr<st::Stream> stream_of(const Data& d, bool keyed, std::size_t chunk = 3, TRSPtr trs = nullptr) {
    struct Item {
        std::int64_t t;
        std::size_t order;
        Value k, v;
    };
    std::vector<Item> items;
    for (const auto& [k, s] : d.series)
        for (std::size_t i = 0; i < s.first.size(); ++i) items.push_back({s.first[i], items.size(), k, s.second[i]});
    // A source must deliver its ticks in order, or the stream fails as OrderIsChecked shows. The
    // stable sort keeps repeated ticks of a series in their given order, which matters because
    // their values differ.
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.t < b.t; });
    // A reader that hands over `chunk` items per read, so that batches split the data.
    class Chunked : public st::Reader {
    public:
        Chunked(std::vector<Item> items, bool keyed, std::size_t chunk)
            : items_(std::move(items)), keyed_(keyed), chunk_(chunk) {}
        // The result says whether more items remain, so the last items come together with false.
        // Twelve items in chunks of three take four reads, the fourth returning false. With no
        // items the first read gives an empty batch and false.
        bool read(st::Batch& out) override {
            for (std::size_t n = 0; n < chunk_ && next_ < items_.size(); ++n, ++next_) {
                if (keyed_)
                    out.add(items_[next_].k, items_[next_].t, items_[next_].v);
                else
                    out.add(items_[next_].t, items_[next_].v);
            }
            return next_ < items_.size();
        }

    private:
        std::vector<Item> items_;
        bool keyed_;
        std::size_t chunk_, next_ = 0;
    };
    return st::Stream::from_reader(std::make_shared<Chunked>(std::move(items), keyed, chunk), keyed, std::move(trs));
}

col::Interp linear() {
    return {col::gap_interpolation(std::make_shared<forecasting::GapInterpolator>(forecasting::GapRule::Linear, 0.0)),
            nullptr};
}

// Adding to NaN gives NaN, so missing values pass through the map stage as missing.
col::UnaryFn plus_one() {
    return {std::make_shared<NativeUnaryFunction>([](const Value& v) { return Value(v.to_double() + 1.0); }), nullptr};
}

// The comparison is strict: Above(2) lets 3 through but not 2. NaN and values that are not numbers
// never pass.
struct Above : FilterFunction {
    double x;
    explicit Above(double v) : x(v) {}
    bool test(const Value& v) const override { return v.is_number() && v.to_double() > x; }
};

// Gives two elements for each input, so that flat_map has to produce more results than it reads.
struct Pairs : UnaryFunction {
    Value apply(const Value& v) const override {
        return Value(std::make_shared<List>(std::vector<Value>{v, Value(-v.to_double())}));
    }
};

// The parameter says whether the data is keyed.
class StreamStages : public ::testing::TestWithParam<bool> {};

}  // namespace

// Runs every stage twice, once as a stream and once as a batch operation, and compares the rows.
// The batch result is the reference, so a change of meaning has to be made on both sides.
TEST_P(StreamStages, EqualBatchResults) {
    const bool keyed = GetParam();
    const Data d = sample(keyed), r = right_sample(keyed);
    auto b = bound(d), rb = bound(r);
    const col::BinaryFn join{std::make_shared<col::DefaultJoin>(), nullptr};
    // The default-made Interp is the case without interpolation, used by resample_null and by half
    // of the joins.
    const col::Interp lin = linear(), none{};
    const col::FilterFn above{std::make_shared<Above>(4.5), nullptr};

    // Pairs a stage with its batch equivalent. The stream builder gets a left and a right stream;
    // stages with one input ignore the right one.
    struct Case {
        const char* name;
        std::function<std::shared_ptr<st::Stream>(const st::Stream&, const st::Stream&)> stream;
        std::function<col::BoundPtr()> batch;
    };
    std::vector<Case> cases = {
        {"map", [&](const st::Stream& s, const st::Stream&) { return s.map(plus_one()); },
         [&] { return col::map(*b, plus_one()); }},
        {"filter", [&](const st::Stream& s, const st::Stream&) { return s.filter(above); },
         [&] { return col::filter(*b, above); }},
        {"lisvorn",
         [&](const st::Stream& s, const st::Stream&) {
             // An input of 5 becomes the list of 5 and -5, which both sides must spread in the
             // same order.
             return s.flat_map({std::make_shared<Pairs>(), nullptr});
         },
         [&] {
             return col::flat_map(*b, {std::make_shared<Pairs>(), nullptr});
         }},
        {"fillna", [&](const st::Stream& s, const st::Stream&) { return s.fillna(lin, Value()); },
         [&] { return col::fillna(*b, lin, Value()); }},
        {"resample", [&](const st::Stream& s, const st::Stream&) { return s.resample(2, lin); },
         [&] { return col::resample(*b, 2, lin); }},
        {"resample_null", [&](const st::Stream& s, const st::Stream&) { return s.resample(3, none); },
         [&] { return col::resample(*b, 3, none); }},
        {"segment", [&](const st::Stream& s, const st::Stream&) { return s.segment(3, 2); },
         [&] { return col::segment(*b, 3, 2, true); }},
        {"segment_by_time", [&](const st::Stream& s, const st::Stream&) { return s.segment_by_time(4, 3); },
         [&] { return col::segment_by_time(*b, 4, 3); }},
        {"segment_by_time_gaps", [&](const st::Stream& s, const st::Stream&) { return s.segment_by_time(2, 2); },
         [&] { return col::segment_by_time(*b, 2, 2); }},
        {"segment_by_anchor", [&](const st::Stream& s, const st::Stream&) { return s.segment_by_anchor(above, 2, 3); },
         [&] { return col::segment_by_anchor(*b, above, 2, 3, std::nullopt); }},
    };
    // Kinds and names are matched by position, so a kind added here needs its name at the same
    // index below, and the loop bound must grow with them.
    const col::JoinKind kinds[] = {col::JoinKind::Inner,     col::JoinKind::Left,       col::JoinKind::Right,
                                   col::JoinKind::LeftOuter, col::JoinKind::RightOuter, col::JoinKind::Full};
    const char* names[] = {"inner", "left", "right", "left_outer", "right_outer", "full"};
    for (int k = 0; k < 6; ++k) {
        for (const bool interpolate : {true, false}) {
            const col::Interp& i = interpolate ? lin : none;
            // The lambdas run only after this loop has ended, so k and the interpolation are
            // captured by value. The tables and the data are captured by reference, as they live
            // until the end of the test.
            cases.push_back(
                {names[k],
                 [&, k, i](const st::Stream& s, const st::Stream& rs) { return s.join(rs, kinds[k], join, i, i); },
                 [&, k, i] { return col::join(*b, *rb, kinds[k], join, i, i); }});
        }
    }
    for (const auto& c : cases) {
        // Chunks of 1 and 4 cut the data at many places, also between repeated ticks, while 100
        // puts everything into one batch. The results must not depend on it.
        for (std::size_t chunk : {1u, 4u, 100u}) {
            // New streams are built for each run, since a drained stream has ended. The right side
            // uses another chunk size, so the two sides of a join do not advance in step.
            auto left = stream_of(d, keyed, chunk), right = stream_of(r, keyed, chunk + 1);
            auto s = c.stream(*left, *right);
            EXPECT_EQ(rows_of(drain(*s)), rows_of(*c.batch(), keyed)) << c.name << " in batches of " << chunk;
        }
    }
}

// Each value of the parameter gives one run: false for a single series, true for keyed data.
INSTANTIATE_TEST_SUITE_P(SingleAndKeyed, StreamStages, ::testing::Values(false, true));

// Partitioning may change which worker handles a key and how keys interleave, but not the rows of
// any key. A stateful chain, resample and then segment, is checked with one, three and eight
// partitions.
TEST(Streams, PartitionsGiveTheSameResults) {
    Data d;
    for (int k = 0; k < 20; ++k) {
        std::vector<std::int64_t> t;
        std::vector<Value> v;
        // Keys are offset by 0, 1 or 2 ticks, so together they cover every tick while each key
        // alone leaves gaps of three for the resampling to fill.
        for (int i = 0; i < 50; ++i) t.push_back(i * 3 + k % 3), v.emplace_back(static_cast<double>(i * k));
        d.series.push_back({Value(static_cast<std::int64_t>(k)), {t, v}});
    }
    auto b = bound(d);
    for (std::int64_t n : {1, 3, 8}) {
        // The last polling interval passes what the clock's arithmetic holds; the lanes wait on.
        const std::int64_t interval = n == 8 ? std::numeric_limits<std::int64_t>::max() : 5;
        // The stages after partition keep their state per key, so a key whose items were spread
        // over lanes or reordered would give different segments.
        auto s = stream_of(d, true, 7)->partition(n, interval)->resample(2, linear())->segment(4, 3);
        auto want = col::segment(*col::resample(*b, 2, linear()), 4, 3, true);
        EXPECT_EQ(rows_of(drain(*s)), rows_of(*want, true)) << n << " partitions";
    }
    // Both sides of a join partitioned alike.
    auto l = stream_of(d, true, 5)->partition(4, 0), r = stream_of(d, true, 9)->partition(4, 0);
    const col::BinaryFn join{std::make_shared<col::DefaultJoin>(), nullptr};
    // The same data is joined with itself, so in an inner join each tick finds a partner. The
    // sides are read in batches of 5 and 9 and still have to line up.
    EXPECT_EQ(rows_of(drain(*l->join(*r, col::JoinKind::Inner, join, {}, {}))),
              rows_of(*col::join(*b, *b, col::JoinKind::Inner, join, {}, {}), true));
}

// Checks that a join gives out what is already settled while its inputs are still open, and holds
// back what later input could change.
TEST(Streams, ResultsArriveBeforeTheEnd) {
    auto left = std::make_shared<st::QueueReader>(false), right = std::make_shared<st::QueueReader>(false);
    auto l = st::Stream::from_reader(left, false, nullptr), r = st::Stream::from_reader(right, false, nullptr);
    const col::BinaryFn join{std::make_shared<col::DefaultJoin>(), nullptr};
    auto j = l->join(*r, col::JoinKind::Inner, join, {}, {});
    for (int t = 0; t < 5; ++t)
        left->push(t, Value(static_cast<double>(t))), right->push(t, Value(static_cast<double>(-t)));
    // Ticks 0..3 are resolved: both sides have passed them; tick 4 may still get a partner.
    std::vector<std::int64_t> got;
    const auto stop = deadline();
    // The four results may come in one poll or in several, so the loop gathers until it has them.
    // If the join waited for the end of its inputs, the deadline would stop the loop.
    while (got.size() < 4) {
        auto b = j->poll(0, stop);
        got.insert(got.end(), b.ticks.begin(), b.ticks.end());
    }
    EXPECT_EQ(got, (std::vector<std::int64_t>{0, 1, 2, 3}));
    // Peeking does not wait, and it must find nothing: tick 4 is the newest on both sides, and a
    // further item at tick 4 could still arrive.
    EXPECT_FALSE(j->peek().has_value());
    // Closing both queues rules out further items, which settles tick 4.
    left->close();
    right->close();
    auto last = j->poll(0, stop);
    EXPECT_EQ(last.ticks, (std::vector<std::int64_t>{4}));
    EXPECT_THROW(j->poll(0, stop), st::EndOfStream);
    // The end is a lasting state: a second poll reports it again and does not wait for more input.
    EXPECT_THROW(j->poll(0, stop), st::EndOfStream);
}

TEST(Streams, FullOutputsHoldTheReaderBack) {
    // The capacity applies to the whole process, so it is set before the pipeline is built and put
    // back afterwards for the other tests.
    st::set_capacity(100);
    struct Counting : st::Reader {
        // Atomic because the test reads the counter while an engine thread advances it. The
        // counter also supplies the ticks, which therefore rise from 0 without gaps.
        std::atomic<std::int64_t> handed{0};
        bool read(st::Batch& out) override {
            for (int i = 0; i < 10; ++i, ++handed) out.add(handed, Value(1.0));
            return true;
        }
    };
    auto reader = std::make_shared<Counting>();
    {
        auto s = st::Stream::from_reader(reader, false, nullptr);
        auto m = s->map(plus_one());
        m->peek();  // starts the pipeline
        // Wait, however slow the machine, until the reader has handed over an output's worth: the
        // output then holds all but the batch in hand at most.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (reader->handed < 100 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_GE(reader->handed, 100);
        // Nobody consumes: the reader is not read beyond the full output and the batch in hand, however
        // long it is given.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_LE(reader->handed, 100 + 10);
        auto b = m->poll(0, deadline());
        EXPECT_GE(b.size(), 90u);
        // Back-pressure must delay the reader and not drop items, so the first tick handed over is
        // still the first one polled.
        EXPECT_EQ(b.ticks.front(), 0);
    }
    st::set_capacity(65536);
    // The handles are gone: the threads end.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Threads end some time after the last handle is dropped, so the count is polled with a time
    // limit before it is checked.
    while (st::running_threads() != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(st::running_threads(), 0u);
}

// A failure in one stage has to reach callers on every handle of the pipeline, now and later,
// through poll as well as run.
TEST(Streams, AFailureStopsThePipelineAndReachesEveryCaller) {
    struct Thrower : UnaryFunction {
        Value apply(const Value& v) const override {
            if (v.to_double() > 5) throw std::runtime_error("bad value");
            return v;
        }
    };
    // This queue is never closed, so the stream cannot end normally and only the failure can
    // finish the polls.
    auto q = std::make_shared<st::QueueReader>(false);
    auto s = st::Stream::from_reader(q, false, nullptr);
    auto m = s->map({std::make_shared<Thrower>(), nullptr});
    for (int t = 0; t < 10; ++t) q->push(t, Value(static_cast<double>(t)));
    const auto stop = deadline();
    // Values 0 to 5 pass and 6 is the first to throw. Polls may first return good results, so the
    // loop goes on until one throws.
    EXPECT_THROW(
        {
            while (true) m->poll(0, stop);
        },
        std::runtime_error);
    // The failure is kept: later calls throw it again and do not wait.
    EXPECT_THROW(m->poll(0, stop), std::runtime_error);
    EXPECT_THROW(m->run(stop), std::runtime_error);
    EXPECT_THROW(s->map(plus_one())->run(stop), std::runtime_error);  // the same pipeline
}

// Tick 3 after tick 5 is accepted by the queue. The refusal comes when the pipeline processes the
// items, so it is run that throws.
TEST(Streams, OrderIsChecked) {
    auto q = std::make_shared<st::QueueReader>(false);
    auto s = st::Stream::from_reader(q, false, nullptr);
    q->push(5, Value(1.0));
    q->push(3, Value(1.0));
    q->close();
    EXPECT_THROW(s->run(deadline()), InvalidArgument);
}

TEST(Streams, RunEndsAndFeedsSinks) {
    // Gathers the ticks without a lock; the test reads them only after run has returned.
    struct Collect : st::Sink {
        std::vector<std::int64_t> ticks;
        void dump(const st::Batch& b, bool) override { ticks.insert(ticks.end(), b.ticks.begin(), b.ticks.end()); }
    };
    auto sink = std::make_shared<Collect>();
    auto q = std::make_shared<st::QueueReader>(false);
    auto s = st::Stream::from_reader(q, false, nullptr);
    // The pipeline must keep the filter stage alive for its sink, although no handle to it remains
    // here.
    s->filter({std::make_shared<Above>(2), nullptr})->add_sink(sink);  // the returned stream is dropped
    for (int t = 0; t < 6; ++t) q->push(t, Value(static_cast<double>(t)));
    q->close();
    s->run(deadline());
    // The filter is strict, so 2 is left out and 3, 4 and 5 arrive.
    EXPECT_EQ(sink->ticks, (std::vector<std::int64_t>{3, 4, 5}));
    // Running has used up the stream, so a poll afterwards finds only the end.
    EXPECT_THROW(s->poll(0, deadline()), st::EndOfStream);
}

// An observation stream gives one object per poll. Keyed input is gathered by tick, so one object
// holds the values of all keys at that tick, while unkeyed input gives plain observations.
TEST(Streams, ObservationStreams) {
    auto q = std::make_shared<st::QueueReader>(true);
    auto s = st::Stream::from_reader(q, true, nullptr);
    auto obs = s->observation_stream();
    // Nothing has been pushed yet, so peeking gives a value that is not present and does not wait
    // for one.
    EXPECT_FALSE(obs->peek()->present());
    q->push(Value("x"), 1, Value(1.0));
    q->push(Value("y"), 1, Value(2.0));
    q->push(Value("x"), 2, Value(3.0));
    q->push(Value("x"), 2, Value(4.0));
    q->close();
    const auto stop = deadline();
    auto first = obs->poll(0, stop).object_as<st::KeyedObservation>();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->tick, 1);
    // Tick 1 holds both "x" and "y", pushed as separate items.
    EXPECT_EQ(first->value->size(), 2u);
    auto second = obs->poll(0, stop).object_as<st::KeyedObservation>();
    EXPECT_EQ(second->tick, 2);
    EXPECT_EQ(second->value->find(Value("x"))->as_double(), 4.0);  // the later value of a repeated tick
    EXPECT_THROW(obs->poll(0, stop), st::EndOfStream);

    auto q2 = std::make_shared<st::QueueReader>(false);
    auto single = st::Stream::from_reader(q2, false, nullptr)->observation_stream();
    // This queue stays open, so the observation has to come without waiting for the end. The text
    // value shows that values need not be numbers.
    q2->push(7, Value("seven"));
    auto o = single->poll(0, stop).object_as<Observation>();
    EXPECT_EQ(o->tick, 7);
    EXPECT_EQ(o->value.as_string(), "seven");
}

TEST(Streams, IntervalJoinAndClockSegments) {
    Data l, r;
    // Only the 9s at ticks 5 and 10 pass Above(5), and each becomes an anchor. With 1 tick before
    // and 2 after, anchor 5 covers [4,7] and finds 4 and 6, while anchor 10 covers [9,12] and
    // finds 11 and 12. Right ticks 3 and 14 fall in neither.
    l.series.push_back({Value(), {{0, 5, 10, 15}, {Value(1.0), Value(9.0), Value(9.0), Value(1.0)}}});
    r.series.push_back(
        {Value(),
         {{3, 4, 6, 11, 12, 14}, {Value(3.0), Value(4.0), Value(6.0), Value(11.0), Value(12.0), Value(14.0)}}});
    auto j =
        stream_of(l, false, 1)->interval_join(*stream_of(r, false, 2), {std::make_shared<Above>(5), nullptr}, 1, 2);
    EXPECT_EQ(rows_of(drain(*j)), (Rows{{"", {{5, "[9 seg[4,7](4:4 6:6 ) ]"}, {10, "[9 seg[9,12](11:11 12:12 ) ]"}}}}));

    Data c;
    // Tick -3 checks that cycles also run backwards from 0: it belongs to [-6, 0) and not to a
    // cycle starting at 0.
    c.series.push_back({Value(), {{-3, 1, 2, 5, 7, 9, 13, 14, 25}, std::vector<Value>(9, Value(1.0))}});
    // Cycles of 10 ticks cut at 0 and 4: [-6, 0), [0, 4), [4, 10), [10, 14), [14, 20), [24, 30).
    auto seg = stream_of(c, false, 2)->segment_by_clock_times(2, {4, 0}, 10);
    const auto got = rows_of(drain(*seg));
    std::vector<std::int64_t> starts;
    for (const auto& [t, v] : got.at("")) starts.push_back(t);
    // [0, 4) holds ticks 1 and 2, and [4, 10) holds 5, 7 and 9. The segments around -3, 13, 14 and
    // 25 have one observation each and are left out. The cut times were given as 4, 0, so their
    // order does not matter.
    EXPECT_EQ(starts, (std::vector<std::int64_t>{0, 4}));  // segments with at least two observations
    // A cut time has to lie inside the cycle, and 10 in a cycle of 10 is already the start of the
    // next one.
    EXPECT_THROW(stream_of(c, false)->segment_by_clock_times(1, {10}, 10), InvalidArgument);
}

// First converts ticks between two time references, then goes through the combinations that must
// be refused when the stream is built, before any data flows.
TEST(Streams, TimeReferenceAndRefusals) {
    auto trs = std::make_shared<TRS>(1000, 0, 0);
    Data d;
    d.series.push_back({Value(), {{0, 1500, 3000}, {Value(1.0), Value(2.0), Value(3.0)}}});
    auto s = stream_of(d, false, 1, std::make_shared<TRS>(1, 0, 0))->with_trs(trs);
    auto got = drain(*s);
    // One new tick spans 1000 old ones, so 1500 becomes 1 by rounding down and 3000 becomes 3.
    EXPECT_EQ(got.ticks, (std::vector<std::int64_t>{0, 1, 3}));
    // Without a time reference of its own the stream has nothing to convert from.
    EXPECT_THROW(stream_of(d, false)->with_trs(trs), InvalidArgument);
    // Partitions divide the keys, so a stream without keys cannot be partitioned.
    EXPECT_THROW(stream_of(d, false)->partition(2, 0), InvalidArgument);
    Data k = sample(true);
    EXPECT_THROW(stream_of(k, true)->partition(0, 0), InvalidArgument);
    EXPECT_THROW(stream_of(k, true)->partition(2, -1), InvalidArgument);
    EXPECT_THROW(stream_of(k, true)->partition(2, 0)->partition(2, 0), InvalidArgument);
    const col::BinaryFn join{std::make_shared<col::DefaultJoin>(), nullptr};
    // Both sides of a join must be partitioned alike; here only the left one is.
    EXPECT_THROW(stream_of(k, true)->partition(2, 0)->join(*stream_of(k, true), col::JoinKind::Inner, join, {}, {}),
                 InvalidArgument);
    EXPECT_THROW(stream_of(k, true)->join(*stream_of(d, false), col::JoinKind::Inner, join, {}, {}), TypeMismatch);
    auto running = stream_of(d, false);
    // Peeking starts the pipeline, and a running pipeline can no longer be joined with another
    // one.
    running->peek();
    EXPECT_THROW(running->join(*stream_of(d, false), col::JoinKind::Inner, join, {}, {}), InvalidArgument);
}

TEST(Streams, WriterText) {
    KeyedTable<SeriesPtr> t;
    t.put(Value("a"),
          TimeSeries::from_observations(ObservationCollection::from_values({1, 2}, {Value(1.5), Value("x")}, nullptr),
                                        nullptr));
    st::MultiTimeSeriesWriter w(std::make_shared<MultiTimeSeries>(std::move(t)));
    w.option(Value("sep"), Value(","));
    // Setting an option again replaces its value, so the text has one entry holding ";" and not
    // two.
    w.option(Value("sep"), Value(";"));
    const auto state = serial::read(w.object_text(), w.class_name());
    EXPECT_EQ(state["options"].size(), 1u);
    EXPECT_EQ(state["options"][0][1], ";");
    EXPECT_EQ(state["series"][0]["key"], "a");
    EXPECT_EQ(state["series"][0]["ticks"], nlohmann::json::array({1, 2}));
    EXPECT_EQ(state["series"][0]["values"][1], "x");
    w.encode_value(
        {std::make_shared<NativeUnaryFunction>([](const Value& v) { return Value("<" + v.to_string() + ">"); }),
         nullptr});
    // The encoder changes what is written, not the series: the value 1.5 appears as the text
    // "<1.5>".
    EXPECT_EQ(serial::read(w.object_text(), w.class_name())["series"][0]["values"][0], "<1.5>");
    const std::string path = ::testing::TempDir() + "/writer.json";
    w.object_file(path);
    std::ifstream f(path);
    std::stringstream text;
    text << f.rdbuf();
    // The file has to hold exactly the object text, with nothing added at its end.
    EXPECT_EQ(text.str(), w.object_text());
    EXPECT_THROW(w.object_file("/nonexistent-dir/x.json"), StateError);
    // The system would read the path up to the NUL and write another file.
    const std::string cut = ::testing::TempDir() + "/writer-cut.json";
    // A file left by an earlier run would make the last check fail, so it is removed first.
    std::remove(cut.c_str());
    // The length 7 is given because the text starts with a NUL, and without it the string would be
    // taken as empty. The path has to be refused as a whole, so that not even the shortened name
    // is created.
    EXPECT_THROW(w.object_file(cut + std::string("\0.other", 7)), InvalidArgument);
    EXPECT_FALSE(std::ifstream(cut).good());
}

TEST(Streams, NaNKeysAreOneKey) {
    const double nan = std::nan(""), other = std::nan("7");
    // Items of one series under NaN keys of every sign and payload, and of a key "a".
    Data d;
    d.series.push_back({Value(nan), {{0}, {Value(0.0)}}});
    d.series.push_back({Value("a"), {{1}, {Value(1.0)}}});
    d.series.push_back({Value(-nan), {{2}, {Value(2.0)}}});
    // Tick 4 comes twice under this key, with the values 4 and 5, to show which one each kind of
    // result keeps.
    d.series.push_back({Value(other), {{4, 4}, {Value(4.0), Value(5.0)}}});
    for (std::int64_t lanes : {0, 3}) {
        // Makes a new stream on every call, because each one is read to its end. Zero lanes means
        // no partitioning.
        auto source = [&] {
            auto s = stream_of(d, true, 2);
            return lanes ? s->partition(lanes, 0) : s;
        };
        auto s = source()->resample(1, linear());
        const auto mts = s->multi_series_of(drain(*s))->materialize();
        // Four input series but two keys: all NaN keys count as one, and "a" is the other.
        ASSERT_EQ(mts->size(), 2u) << lanes << " partitions";
        // The NaN series has ticks 0, 2 and 4, so 1 and 3 are filled in linearly, which works only
        // if its parts were joined into one series. For the repeated tick 4 resampling keeps the
        // first value, 4.0.
        EXPECT_EQ(mts->get(Value(nan))->to_string(), "[(0, 0.0), (1, 1.0), (2, 2.0), (3, 3.0), (4, 4.0)]");
        auto obs = source()->observation_stream();
        const auto stop = deadline();
        std::vector<std::string> per_tick;
        while (true) {
            try {
                auto o = obs->poll(0, stop).object_as<st::KeyedObservation>();
                per_tick.push_back(std::to_string(o->tick) + " " + o->value->to_string());
            } catch (const st::EndOfStream&) {
                break;
            }
        }
        // Here the later value of tick 4 wins, 5.0. Tick 3 is missing because nothing was
        // resampled.
        EXPECT_EQ(per_tick, (std::vector<std::string>{"0 {NaN=0.0}", "1 {a=1.0}", "2 {NaN=2.0}", "4 {NaN=5.0}"}))
            << lanes;
    }
}

namespace {

// A function that runs as a caller's function does in the binding (inside a CallerCode), counts its
// calls and holds each until released.
struct Held : UnaryFunction {
    // Sits behind a pointer so that the const methods can change it, and is guarded by its mutex,
    // as engine threads and the test both use it.
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        int calls = 0;
        bool released = false;
    };
    std::shared_ptr<State> state = std::make_shared<State>();
    Value apply(const Value& v) const override {
        st::CallerCode code;
        std::unique_lock<std::mutex> lk(state->mu);
        // Counted before the wait, so wait_calls can see a call that is still being held.
        ++state->calls;
        state->cv.notify_all();
        // The flag is never taken back, so after release later calls pass straight through.
        state->cv.wait(lk, [&] { return state->released; });
        return v;
    }
    void wait_calls(int n) const {
        std::unique_lock<std::mutex> lk(state->mu);
        // The wait is bounded, so a function that is never called fails the test and does not hang
        // it.
        ASSERT_TRUE(state->cv.wait_for(lk, std::chrono::seconds(30), [&] { return state->calls >= n; }));
    }
    void release() const {
        std::lock_guard<std::mutex> lk(state->mu);
        state->released = true;
        state->cv.notify_all();
    }
    int calls() const {
        std::lock_guard<std::mutex> lk(state->mu);
        return state->calls;
    }
};

// Runs halt_all on a thread; true when it returned within 30 s (else `held` is released, so that
// the test fails instead of hanging).
bool halts(const Held& held) {
    auto done = std::async(std::launch::async, [] { st::halt_all(); });
    const bool returned = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // The future of std::async waits for its thread when it is destroyed. If halt_all is stuck
    // behind the held call, leaving this function without the release would block for ever.
    if (!returned) held.release();
    return returned;
}

// Halting does not wait for a caller's function, so threads may still be on their way out. The
// count is polled for up to 30 s and then has to be zero.
void wait_for_no_threads() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (st::running_threads() != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(st::running_threads(), 0u);
}

}  // namespace

TEST(StreamThreads, HaltLeavesACallerFunctionRunningAndStartsNoOther) {
    auto held = std::make_shared<Held>();
    Data d;
    d.series.push_back({Value(), {{0, 1, 2, 3, 4}, std::vector<Value>(5, Value(1.0))}});
    auto s = stream_of(d, false, 5)->map({held, nullptr});  // one batch of five
    s->peek();
    // The halt must find the function in the middle of a call, so the test first waits until the
    // first of the five values has arrived.
    held->wait_calls(1);
    EXPECT_TRUE(halts(*held));  // the running call may never return
    held->release();
    wait_for_no_threads();
    // Four values of the batch were still to come when the halt took place. After the release the
    // worker has to notice the halt before it calls the function for the next one.
    EXPECT_EQ(held->calls(), 1);  // the stopped pipeline called nothing after it
}

TEST(StreamThreads, HaltLeavesThreadsWaitingBehindACallerFunction) {
    // Both sides of a join run on partition workers; while the join function is held on one
    // worker, the other waits for the join's lane.
    auto held = std::make_shared<Held>();
    // Passes its left value to the held function, so join calls are counted and held like any
    // other call.
    struct Join : BinaryFunction {
        std::shared_ptr<Held> held;
        Value apply(const Value& a, const Value&) const override { return held->apply(a); }
    };
    auto join = std::make_shared<Join>();
    join->held = held;
    const Data d = sample(true), r = right_sample(true);
    auto j = stream_of(d, true, 1)
                 ->partition(1, 0)
                 ->join(*stream_of(r, true, 1)->partition(1, 0), col::JoinKind::Inner, {join, nullptr}, {}, {});
    j->peek();
    // The two samples share ticks, so an inner join is certain to call the function.
    held->wait_calls(1);
    EXPECT_TRUE(halts(*held));
    held->release();
    wait_for_no_threads();
}

// A shutdown called from inside a caller's function cannot wait for its own thread. The cases
// check that it waits for all others, and that it reports honestly when one of them does not end
// in time.
TEST(StreamThreads, AShutdownFromACallbackWaitsForTheOtherThreads) {
    // A function that shuts the streams down on its engine thread, once, and gives what that said.
    struct ShutsDown : UnaryFunction {
        std::int64_t timeout_ms = 0;
        // Both the answer and the flag are shared through pointers, since apply is const and the
        // test has to reach the same promise.
        std::shared_ptr<std::promise<std::pair<bool, std::size_t>>> said =
            std::make_shared<std::promise<std::pair<bool, std::size_t>>>();
        std::shared_ptr<std::atomic<bool>> once = std::make_shared<std::atomic<bool>>(false);
        Value apply(const Value& v) const override {
            st::CallerCode code;
            // The function may run for further values, but a promise takes only one answer and
            // shutdown is to be called once, so the exchange lets just the first call in.
            if (!once->exchange(true)) {
                const bool ended = st::shutdown(timeout_ms);
                // Read on the calling thread right after the shutdown. That thread is still
                // running and counts itself, so 1 is the lowest possible number.
                said->set_value({ended, st::running_threads()});
            }
            return v;
        }
    };
    // Keeps returning empty batches and never ends, so its threads stop only because of the
    // shutdown.
    struct Idle : st::Reader {
        bool read(st::Batch&) override { return true; }
    };
    // Others: pipelines that run meanwhile (none; idle ones, partitioned among them; one whose
    // function is held until the shutdown has answered).
    enum class Others { None, Idle, Held };
    const struct {
        Others others;
        std::int64_t timeout_ms;
        bool ended;
        std::size_t threads;  // still counted once the shutdown answered: the caller's (and the held one's)
    } cases[] = {{Others::None, 0, true, 1}, {Others::Idle, 60000, true, 1}, {Others::Held, 0, false, 2}};
    Data one;
    one.series.push_back({Value(), {{0, 1, 2}, std::vector<Value>(3, Value(1.0))}});
    for (const auto& c : cases) {
        std::vector<std::shared_ptr<st::Stream>> others;
        auto held = std::make_shared<Held>();
        if (c.others == Others::Idle) {
            others.push_back(st::Stream::from_reader(std::make_shared<Idle>(), false, nullptr)->map(plus_one()));
            // Partitioned with a polling interval, so there are lanes without data that the
            // shutdown has to stop as well.
            others.push_back(st::Stream::from_reader(std::make_shared<Idle>(), true, nullptr)->partition(3, 10));
        } else if (c.others == Others::Held) {
            others.push_back(stream_of(one, false, 3)->map({held, nullptr}));
        }
        for (const auto& o : others) o->peek();
        // The held call must have begun before the shutdown starts, or the expected two threads
        // would depend on timing.
        if (c.others == Others::Held) held->wait_calls(1);
        auto f = std::make_shared<ShutsDown>();
        f->timeout_ms = c.timeout_ms;
        auto answer = f->said->get_future();
        auto s = stream_of(one, false, 3)->map({f, nullptr});
        s->peek();
        // This limit is longer than the 60 s given to the shutdown itself, so a shutdown that runs
        // out of time still gets to answer.
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(120)), std::future_status::ready);
        const auto [ended, threads] = answer.get();
        EXPECT_EQ(ended, c.ended) << static_cast<int>(c.others);
        EXPECT_EQ(threads, c.threads) << static_cast<int>(c.others);
        held->release();
        wait_for_no_threads();
        // With the held function released and all threads gone, a shutdown from the test's own
        // thread has nothing left to wait for.
        EXPECT_TRUE(st::shutdown(60000));
    }
    // Pipelines started afterwards run to their end.
    EXPECT_EQ(drain(*stream_of(one, false, 1)->map(plus_one())).size(), 3u);
}

// Waits up to 120 s for a forked child; kills it when it has not ended, so that the test fails
// instead of waiting for ever. True when the child exited with 0.
bool child_succeeds(pid_t pid) {
    int status = 0;
    pid_t waited = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // With WNOHANG waitpid returns 0 while the child is still running, so the loop can watch the
    // clock between calls.
    while ((waited = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (waited == 0) {
        kill(pid, SIGKILL);
        // After the kill a blocking wait is fine, and it collects the child so that no zombie
        // process stays behind.
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "the forked child did not end within 120 s";
        return false;
    }
    // A failed waitpid returns -1 and a child ended by a signal has no exit code; both count as
    // failure.
    return waited == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(Streams, AForkedChildCountsNoneOfTheParentsEngineThreads) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's runtime may deadlock in the child of a fork with live threads";
#endif
    struct Endless : st::Reader {
        std::atomic<std::int64_t> handed{0};
        bool read(st::Batch& out) override {
            for (int i = 0; i < 10; ++i, ++handed) out.add(handed, Value(1.0));
            return true;
        }
    };
    // The small capacity stops the endless reader soon, so the output that the child inherits and
    // drains is finite.
    st::set_capacity(100);
    auto reader = std::make_shared<Endless>();
    auto s = st::Stream::from_reader(reader, false, nullptr)->map(plus_one());
    s->peek();  // starts the pipeline
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (reader->handed < 10 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Without a live engine thread at the time of the fork the test would show nothing.
    ASSERT_GT(st::running_threads(), 0u);
    // Only the calling thread exists in the child, while the memory, including the parent's thread
    // count and queues, is copied.
    const pid_t pid = fork();
    if (pid == 0) {
        // The parent's pipeline has no thread here: a poll hands out what its output holds and
        // then ends, and nothing is left to wait for.
        bool ok = true;
        try {
            // The child's 30 s are well below the 120 s its parent waits, so a hang ends as an
            // exit code of 1 and not as a kill.
            drain(*s, 30000);
        } catch (const Deadline&) {
            ok = false;
        }
        ok = ok && st::running_threads() == 0 && st::shutdown(30000);
        // _exit leaves out static destructors and the flushing of buffers copied from the parent,
        // and it keeps the child from going on with the remaining tests.
        _exit(ok ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(child_succeeds(pid));
    st::set_capacity(65536);
    EXPECT_GE(s->poll(0, deadline()).size(), 1u);  // the parent's stream goes on
}

TEST(Streams, AForkedChildWaitsForNoLockThatAnEngineThreadOfTheParentHeld) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's runtime may deadlock in the child of a fork with live threads";
#endif
    // Keys that collide: the output's map compares them under the pipeline's lock, and the
    // comparison is held there until released, so the process forks while an engine thread holds
    // that lock. In the child it is never released: there the stream has ended, and polling,
    // peeking, dropping it and shutting down return at once.
    struct Gate {
        // Two signals in one: entered tells the test that a comparison has begun, and open lets
        // that comparison and all later ones finish.
        std::mutex mu;
        std::condition_variable cv;
        bool entered = false, open = false;
    };
    auto gate = std::make_shared<Gate>();
    struct Colliding : Object {
        std::shared_ptr<Gate> gate;
        int id;
        Colliding(std::shared_ptr<Gate> g, int i) : gate(std::move(g)), id(i) {}
        std::string class_name() const override { return "Colliding"; }
        // The same hash for every key sends both to the same place in the map, which forces a call
        // of equals.
        std::size_t hash() const override { return 7; }
        bool equals(const Object& other) const override {
            std::unique_lock<std::mutex> lk(gate->mu);
            gate->entered = true;
            gate->cv.notify_all();
            gate->cv.wait(lk, [&] { return gate->open; });
            return id == static_cast<const Colliding&>(other).id;
        }
    };
    auto open_gate = [&] {
        std::lock_guard<std::mutex> lk(gate->mu);
        gate->open = true;
        gate->cv.notify_all();
    };
    Data d;
    d.series.push_back({Value(std::make_shared<Colliding>(gate, 1)), {{0}, {Value(1.0)}}});
    // Both keys come at tick 0, so they go into one keyed observation, and its map has to compare
    // them.
    d.series.push_back({Value(std::make_shared<Colliding>(gate, 2)), {{0}, {Value(2.0)}}});
    auto s = stream_of(d, true, 2);
    // Made on another thread: starting the pipeline wakes it under the lock that the comparison holds.
    auto made = std::async(std::launch::async, [&] { return s->observation_stream(); });
    {
        std::unique_lock<std::mutex> lk(gate->mu);
        if (!gate->cv.wait_for(lk, std::chrono::seconds(60), [&] { return gate->entered; })) {
            // open_gate takes the same mutex, so it has to be unlocked first. The gate is opened
            // before giving up because the future `made` waits for its thread when it is
            // destroyed.
            lk.unlock();
            open_gate();
            FAIL() << "the keys were never compared";
        }
    }
    // At this point the comparing thread waits inside equals, so the child gets a copy of a
    // pipeline lock that no thread of its own will ever release.
    const pid_t pid = fork();
    if (pid == 0) {
        bool ok = false;
        try {
            // Only EndOfStream counts as success. A passed deadline or another exception leaves ok
            // false.
            s->poll(0, deadline(30000));
        } catch (const st::EndOfStream&) {
            ok = true;
        } catch (...) {
        }
        ok = ok && !s->peek();
        // Dropping the last handle would also need the held lock, so it is done before exiting to
        // show that it returns.
        s.reset();
        _exit(ok && st::running_threads() == 0 && st::shutdown(30000) ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    const bool child_ok = child_succeeds(pid);
    // Opened after the child has ended and before any check, because the parent's own pipeline
    // stays blocked until then and made.get() would not return.
    open_gate();
    EXPECT_TRUE(child_ok);
    const auto obs = made.get();
    const Value first = obs->poll(0, deadline());  // the parent's stream goes on
    EXPECT_EQ(first.object_as<st::KeyedObservation>()->tick, 0);
}
