/*
 * Carries out the operations on keyed sets of series: maps, filters, gap filling, resampling,
 * reductions, joins and segmentation. Many of them pass a function for one series to per_key,
 * which runs it for the keys in parallel and gathers a new table. A user function that comes with
 * a gate runs inside gated. Where values are plain doubles, fast paths work on buffers and fall
 * back to boxed values when an interpolator or function declines by returning false. Segmentation
 * first finds (first, count) runs of positions, which segments_of then turns into a collection of
 * Segment values.
 */
#include "varnex/engine/collections/keyed.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <locale>
#include <queue>
#include <sstream>
#include <unordered_map>

#include "varnex/engine/errors.hpp"
#include "varnex/foundation/moments.hpp"
#include "varnex/foundation/ticks.hpp"

namespace varnex::engine::collections {

namespace {

std::string pkg(const char* rest) { return std::string(kEnginePackage) + rest; }

using Table = KeyedTable<CollectionPtr>;

// Runs one computation per key on engine threads and collects the results in key order.
template <class Per>
BoundPtr per_key(const BoundMultiTimeSeries& in, Per&& per) {
    const auto& e = in.entries();
    std::vector<CollectionPtr> out(e.size());
    // Each task writes only its own slot, so the tasks need no lock. The table is shared state and
    // is filled afterwards on the calling thread.
    parallel_for(e.size(), [&](std::size_t i) { out[i] = per(e[i].first, e[i].second); });
    Table t;
    for (std::size_t i = 0; i < e.size(); ++i) t.put(e[i].first, std::move(out[i]));
    return std::make_shared<BoundMultiTimeSeries>(std::move(t));
}

std::vector<std::int64_t> tick_vector(const ObservationCollection& c) {
    return std::vector<std::int64_t>(c.ticks().span().begin(), c.ticks().span().end());
}

// The scalar numbers of a collection as doubles (a view of a double buffer, or converted into
// `store`); false when the values are not scalar numbers.
bool read_doubles(const ObservationCollection& c, std::vector<double>& store, std::span<const double>& out) {
    // On success `out` points either into the collection's buffer or into `store`, so both must
    // outlive its use.
    if (c.keyed() || !c.buffer_backed()) return false;
    const Column& col = c.column();
    if (!col.is_numeric() || col.vector_length != 0) return false;
    if (const auto* d = std::get_if<Buffer<double>>(&col.data)) {
        out = d->span();
        return true;
    }
    store.resize(col.elements());
    for (std::size_t k = 0; k < store.size(); ++k) store[k] = col.element(k).to_double();
    out = store;
    return true;
}

// The values of a scalar column of doubles, read in place; false for any other column. The paths
// that build a column of doubles from the values they keep use this: integers and booleans would
// come out as doubles there (2^60 + 1 rounded, true as 1.0), unlike the values they are.
bool double_column(const ObservationCollection& c, std::span<const double>& out) {
    if (c.keyed() || !c.buffer_backed()) return false;
    const Column& col = c.column();
    const auto* d = std::get_if<Buffer<double>>(&col.data);
    if (!d || col.vector_length != 0) return false;
    out = d->span();
    return true;
}

// `m` is the vector length of the column: 0 for scalars, 2 for the pairs of a join, where `v`
// holds two numbers for each tick. The ticks must already be in order, since they are handed over
// as a sorted buffer.
CollectionPtr doubles_collection(std::vector<std::int64_t> ticks, const std::vector<double>& v, std::size_t m,
                                 TRSPtr trs) {
    auto [buf, data] = Buffer<double>::allocate(v.size());
    std::copy(v.begin(), v.end(), data);
    return ObservationCollection::from_sorted_buffers(Buffer<std::int64_t>::own(std::move(ticks)),
                                                      Column{std::move(buf), m}, std::move(trs));
}

// Null and NaN stand for each other here: with either as the null value, both count as missing.
// With some other null value, such as -1, only values equal to it match, and a NaN in the series
// is then no gap.
bool matches_null(const Value& v, const Value& null_value) {
    const bool nan = v.is_double() && std::isnan(v.as_double());
    if (null_value.is_null()) return v.is_null() || nan;
    if (null_value.is_double() && std::isnan(null_value.as_double())) return nan || v.is_null();
    return v == null_value;
}

using varnex::tick_span;

// a + k (k < 2^64 and the result within range).
std::int64_t advance(std::int64_t a, std::uint64_t k) {
    // The sum is taken unsigned, where wrapping is defined, because k may exceed the largest
    // signed value even when the result fits. For a = -5 and k = 3 the wrapped sum is 2^64 - 2,
    // which converts back to -2.
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + k);
}

// Refuses a grid of more than 10^8 points (ticks from `first` to `last` every `step`).
void check_grid(std::int64_t first, std::int64_t last, std::int64_t step, const char* what) {
    // The difference is taken in doubles because the span between two 64-bit ticks can overflow a
    // signed integer. The rounding this brings does not matter for a limit this coarse.
    if ((static_cast<double>(last) - static_cast<double>(first)) / static_cast<double>(step) > 1e8)
        throw InvalidArgument(std::string(what) + " would make more than 10^8 windows or ticks for one series");
}

// Refuses time windows of which more than 10^8 would hold an observation. Windows without one are
// skipped, so the windows made are at most one per step of the span and at most ceil(window / step)
// per observation (a window starting every `step` ticks holds a tick for that many starts).
void check_time_windows(std::span<const std::int64_t> t, std::int64_t window, std::int64_t step) {
    // `t` must not be empty. With window 10 and step 3 a tick lies in at most ceil(10 / 3) = 4
    // windows, so two ticks very far apart count as 8 windows at most, however many steps lie
    // between them.
    const double steps = (static_cast<double>(t.back()) - static_cast<double>(t.front())) / static_cast<double>(step);
    const double per_tick = std::ceil(static_cast<double>(window) / static_cast<double>(step));
    if (std::min(steps, per_tick * static_cast<double>(t.size())) > 1e8)
        throw InvalidArgument("the step would make more than 10^8 windows or ticks for one series");
}

void check_positive(std::int64_t v, const char* what) {
    if (v < 1) throw InvalidArgument(std::string(what) + " must be at least 1");
}

// Interpolated values at `at` from `series` (numeric when both the series and the interpolator allow).
std::vector<Value> interpolate(const Interp& interp, const ObservationCollection& series,
                               std::span<const std::int64_t> at) {
    std::vector<Value> out;
    if (at.empty()) return out;
    // Without an interpolator every requested tick gets a default-constructed Value, so callers
    // need no case of their own for it.
    if (!interp.f) return std::vector<Value>(at.size());
    gated(interp.gate, [&] { out = interp.f->values_at(series, at); });
    // Callers walk this result with a running index, one value per missing tick, so a shorter one
    // would make them read past its end.
    if (out.size() != at.size()) throw StateError("the interpolator gave a wrong number of values");
    return out;
}

// Segment collection of one series from (first, count) runs.
CollectionPtr segments_of(const CollectionPtr& c, const std::vector<std::pair<std::size_t, std::size_t>>& runs,
                          const std::vector<std::pair<std::int64_t, std::int64_t>>* bounds = nullptr) {
    std::vector<std::int64_t> ticks;
    std::vector<Value> values;
    ticks.reserve(runs.size());
    values.reserve(runs.size());
    for (std::size_t k = 0; k < runs.size(); ++k) {
        const auto [first, count] = runs[k];
        auto view = c->slice(first, count);
        // Without explicit bounds a segment spans the ticks of its first and last observation, and
        // an empty run gets 0 and 0.
        std::int64_t s = count ? c->tick(first) : 0, e = count ? c->tick(first + count - 1) : 0;
        // Window segmentation passes the window's own limits, which may lie outside the
        // observations: a window from 0 to 9 that holds ticks 2 and 5 keeps the bounds 0 and 9.
        if (bounds) std::tie(s, e) = (*bounds)[k];
        // The segment's start is also its tick in the resulting collection.
        ticks.push_back(s);
        values.emplace_back(std::make_shared<Segment>(std::move(view), s, e));
    }
    return ObservationCollection::from_values(std::move(ticks), std::move(values), c->trs());
}

// Segment operations read their input through this check, so a collection of plain values ends in
// TypeMismatch rather than a null pointer.
std::shared_ptr<const Segment> segment_at(const ObservationCollection& c, std::size_t i) {
    auto s = c.value(i).object_as<Segment>();
    if (!s) throw TypeMismatch("the collection does not hold segments");
    return s;
}

// Serves an interpolator that answers one tick at a time from the observations before and after
// it. The requested ticks must ascend, because the split position only moves forward from one tick
// to the next.
class PerTick : public TickInterpolator {
public:
    explicit PerTick(std::shared_ptr<const transforms::Interpolator> i) : i_(std::move(i)) {}
    std::vector<Value> values_at(const ObservationCollection& series, std::span<const std::int64_t> at) const override {
        std::vector<Value> out;
        out.reserve(at.size());
        const auto t = series.ticks().span();
        std::size_t j = 0;  // first observation after the tick
        for (std::int64_t tick : at) {
            while (j < t.size() && t[j] <= tick) ++j;
            // Steps back over the observations at the tick itself, which belong to neither side.
            // For ticks {1, 2, 2, 3} and tick 2, j is 3 and h is 1: the history is {1} and the
            // future {3}.
            std::size_t h = j;
            while (h > 0 && t[h - 1] == tick) --h;
            out.push_back(i_->interpolate(*series.slice(0, h), *series.slice(j, t.size() - j), tick));
        }
        return out;
    }

private:
    std::shared_ptr<const transforms::Interpolator> i_;
};

}  // namespace

// The const is cast away only to build the Value. The pointer still refers to the collection held
// by the input table, so whatever receives it must treat it as read-only.
Value collection_value(const CollectionPtr& c) { return Value(std::const_pointer_cast<ObservationCollection>(c)); }

// A segment is accepted as well and gives its observations; its bounds and annotations are dropped
// here.
CollectionPtr collection_of(const Value& v, const char* what) {
    if (auto c = v.object_as<ObservationCollection>()) return c;
    if (auto s = v.object_as<Segment>()) return s->observations;
    throw TypeMismatch(std::string(what) + " must give an observation collection");
}

// A null interpolator stays null, which the code that uses an Interp takes as having none.
std::shared_ptr<const TickInterpolator> per_tick(std::shared_ptr<const transforms::Interpolator> i) {
    if (!i) return nullptr;
    return std::make_shared<PerTick>(std::move(i));
}

// --- reducers, joins, segments, statistics objects ----------------------------------------

std::string NumericReducer::class_name() const { return pkg(".core.core_transforms.general.Reducer"); }
std::string NumericReducer::to_string() const {
    return kind_ == ReducerKind::Average ? "average" : "standardDeviation";
}

// Numeric columns are read in one span; other collections are read value by value and whatever is
// not a number is skipped, so {1, null, 3} averages to 2. When nothing is left to count, the
// result is a default Value instead of a number.
Value NumericReducer::reduce(const ObservationCollection& c) const {
    std::vector<double> store;
    std::span<const double> x;
    if (!read_doubles(c, store, x)) {
        store.clear();
        for (std::size_t i = 0; i < c.size(); ++i) {
            const Value v = c.value(i);
            if (v.is_number()) store.push_back(v.to_double());
        }
        x = store;
    }
    const Moments m = moments(x, true);
    if (m.count == 0) return Value();
    return kind_ == ReducerKind::Average ? m.mean() : m.sd();
}

std::string DefaultJoin::class_name() const { return pkg(".core.utils.DefaultJoinFunction"); }
// join_series recognises this class and, for two columns of doubles, builds the pairs as a vector
// column without calling this method. A change to the pair made here has to be matched there.
Value DefaultJoin::apply(const Value& a, const Value& b) const {
    return Value(std::make_shared<List>(std::vector<Value>{a, b}));
}

std::string Segment::class_name() const { return pkg(".core.timeseries.Segment"); }
std::string Segment::to_string() const {
    return "Segment(start=" + std::to_string(start) + ", end=" + std::to_string(end) + ", " +
           observations->to_string() + ")";
}

std::string Stats::class_name() const { return pkg(".core.timeseries.Stats"); }
std::string Stats::to_string() const {
    std::ostringstream os;
    os.imbue(std::locale::classic());  // not the global locale's digit grouping or decimal point
    os << "top: " << top.to_string() << "\nunique: " << unique << "\nfrequency: " << frequency
       << "\nfirst: " << (first ? first->to_string() : "null") << "\nlast: " << (last ? last->to_string() : "null")
       << "\ncount: " << count << "\nmin inter-arrival-time: " << min_iat << "\nmax inter-arrival-time: " << max_iat
       << "\nmean inter-arrival-time: " << mean_iat;
    return os.str();
}

namespace {

// unique, frequency and top of a column of scalar doubles, as the count by value keys gives them
// (equal numbers one element, 0.0 and -0.0 too, every NaN one; the top is the element of the
// largest count that appears first, as it appears first), from the positions sorted by value:
// 8 bytes per observation instead of a hash node and a boxed value per distinct value. False for
// any other column.
bool count_doubles(const ObservationCollection& c, Stats& s) {
    if (c.keyed() || !c.buffer_backed()) return false;
    const Column& col = c.column();
    const auto* buffer = std::get_if<Buffer<double>>(&col.data);
    if (!buffer || col.vector_length != 0) return false;
    const double* x = buffer->data;
    const std::size_t n = buffer->size;
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    // NaN after every number; equal values by position, so that each run starts at its first.
    auto before = [x](std::size_t a, std::size_t b) {
        // Comparing NaN with < is false both ways, which would break the strict weak ordering
        // std::sort relies on, so NaN is settled first. Breaking ties by position makes the order
        // total, and an unstable sort then gives one definite result.
        const bool na = std::isnan(x[a]), nb = std::isnan(x[b]);
        if (na != nb) return nb;
        if (!na && x[a] != x[b]) return x[a] < x[b];
        return a < b;
    };
    std::sort(order.begin(), order.end(), before);
    auto same = [x](std::size_t a, std::size_t b) { return std::isnan(x[a]) ? std::isnan(x[b]) : x[a] == x[b]; };
    std::int64_t unique = 0, best = 0;
    std::size_t top = 0;
    // Each pass takes one run [r, e) of equal values, and order[r] is where that value first
    // appears in the series.
    for (std::size_t r = 0; r < n;) {
        std::size_t e = r + 1;
        while (e < n && same(order[r], order[e])) ++e;
        ++unique;
        const auto k = static_cast<std::int64_t>(e - r);
        // Runs come in order of value, not of appearance, so a tie needs the position test. For
        // {2, 1, 2, 1} the run of 1 is seen first with top = 1; the run of 2 has the same count
        // but starts at position 0 and takes over.
        if (k > best || (k == best && order[r] < top)) best = k, top = order[r];
        r = e;
    }
    s.unique = unique;
    s.frequency = best;
    // The value is read back from the collection, so a run that mixes 0.0 and -0.0 reports the one
    // that appears first.
    s.top = c.value(top);
    return true;
}

}  // namespace

// Collects count, ends, distinct values and gaps between ticks. An empty series returns after the
// count is set, and a single observation leaves the inter-arrival fields as a new Stats has them,
// since there is no gap to measure.
std::shared_ptr<Stats> describe(const ObservationCollection& c) {
    auto s = std::make_shared<Stats>();
    const std::size_t n = c.size();
    s->count = static_cast<std::int64_t>(n);
    if (n == 0) return s;
    s->first = c.observation(0);
    s->last = c.observation(n - 1);
    // Every NaN is one element (as it is one key), however many observations hold it.
    if (!count_doubles(c, *s)) {
        std::unordered_map<Value, std::int64_t, ValueHash, KeyEqual> counts;
        // Keeps the distinct values in order of first appearance, which the hash map does not.
        // With the strict comparison below, the earliest of several equally frequent values wins.
        std::vector<Value> order;
        for (std::size_t i = 0; i < n; ++i) {
            Value v = c.value(i);
            auto [it, fresh] = counts.try_emplace(v, 0);
            if (fresh) order.push_back(v);
            ++it->second;
        }
        s->unique = static_cast<std::int64_t>(counts.size());
        for (const Value& v : order) {
            const std::int64_t k = counts[v];
            if (k > s->frequency) s->frequency = k, s->top = v;
        }
    }
    if (n > 1) {
        // Read tick by tick: the ticks of a counted range are not written into a buffer (that the
        // collection would keep) for this.
        const auto t = [&c](std::size_t i) { return c.tick(i); };
        // The extremes start at the opposite ends of the range, so the first gap replaces both.
        s->min_iat = std::numeric_limits<std::int64_t>::max();
        s->max_iat = std::numeric_limits<std::int64_t>::min();
        for (std::size_t i = 1; i < n; ++i) {
            // The gap is computed unsigned because two ticks can lie further apart than a signed
            // 64-bit number holds: from -2^63 to 2^63 - 1 it is 2^64 - 1. Such a gap is reported
            // as the largest signed value instead of turning negative.
            const std::uint64_t u = tick_span(t(i - 1), t(i));
            const std::int64_t d = u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                                       ? std::numeric_limits<std::int64_t>::max()
                                       : static_cast<std::int64_t>(u);
            s->min_iat = std::min(s->min_iat, d);
            s->max_iat = std::max(s->max_iat, d);
        }
        // The span exact in 64 bits: ticks as doubles beyond 2^53 would round it away.
        s->mean_iat = static_cast<double>(tick_span(t(0), t(n - 1))) / static_cast<double>(n - 1);
    }
    return s;
}

// --- per-observation maps and filters -------------------------------------------------------

namespace {

// Builds a series with the same ticks and one new value per observation. `each` gets the position
// and the value, in order, and gated is entered once for the whole series instead of once per
// value.
template <class Each>
CollectionPtr value_map(const CollectionPtr& c, const GatePtr& gate, Each&& each) {
    std::vector<Value> values;
    values.reserve(c->size());
    gated(gate, [&] {
        for (std::size_t i = 0; i < c->size(); ++i) values.push_back(each(i, c->value(i)));
    });
    return ObservationCollection::from_values(tick_vector(*c), std::move(values), c->trs());
}

// Ticks and values are appended together, so the two vectors stay aligned however many
// observations are dropped.
template <class Keep>
CollectionPtr keep_where(const CollectionPtr& c, const GatePtr& gate, Keep&& keep) {
    std::vector<std::int64_t> ticks;
    std::vector<Value> values;
    gated(gate, [&] {
        for (std::size_t i = 0; i < c->size(); ++i) {
            Value v = c->value(i);
            if (!keep(v)) continue;
            ticks.push_back(c->tick(i));
            values.push_back(std::move(v));
        }
    });
    return ObservationCollection::from_values(std::move(ticks), std::move(values), c->trs());
}

// Turns a missing function into a TypeMismatch that names the operation, before any series is
// touched. The reference it returns does not keep the function alive; the caller's function object
// has to do that until the parallel work is done.
template <class F>
const F& need(const std::shared_ptr<const F>& f, const char* what) {
    if (!f) throw TypeMismatch(std::string(what) + " needs a function");
    return *f;
}

}  // namespace

BoundPtr map(const BoundMultiTimeSeries& in, const UnaryFn& fn) {
    const UnaryFunction& f = need(fn.f, "map");
    return per_key(in, [&](const Value&, const CollectionPtr& c) -> CollectionPtr {
        std::vector<double> store;
        std::span<const double> x;
        // The bulk path is taken only without a gate. The function writes to a fresh buffer and
        // the input stays untouched, so when apply_doubles declines, the value-by-value path below
        // can start over from the original observations.
        if (!fn.gate && read_doubles(*c, store, x)) {
            auto [buf, data] = Buffer<double>::allocate(x.size());
            if (f.apply_doubles(x, std::span<double>(data, x.size())))
                return ObservationCollection::from_sorted_buffers(c->ticks(), Column{std::move(buf), 0}, c->trs());
        }
        return value_map(c, fn.gate, [&](std::size_t, const Value& v) { return f.apply(v); });
    });
}

// The index passed as first argument is the position inside each series, counted from 0 and
// starting again for every key. It is not the tick.
BoundPtr map_with_index(const BoundMultiTimeSeries& in, const BinaryFn& fn) {
    const BinaryFunction& f = need(fn.f, "mapWithIndex");
    return per_key(in, [&](const Value&, const CollectionPtr& c) {
        return value_map(c, fn.gate, [&](std::size_t i, const Value& v) {
            return f.apply(Value(static_cast<std::int64_t>(i)), v);
        });
    });
}

// Spelled out instead of using per_key because the annotations are looked up by entry position,
// which per_key does not pass on.
BoundPtr map_with_annotation(const BoundMultiTimeSeries& in, const BinaryFn& fn) {
    const BinaryFunction& f = need(fn.f, "mapWithAnnotation");
    const auto& e = in.entries();
    std::vector<CollectionPtr> out(e.size());
    parallel_for(e.size(), [&](std::size_t i) {
        // The copy is made once per series and passed to every call for it, so a function that
        // changes its notes changes neither the input's annotations nor those of another series.
        const Value notes(std::make_shared<Map>(*annotations_of(in, i)));  // the caller's own copy
        out[i] = value_map(e[i].second, fn.gate, [&](std::size_t, const Value& v) { return f.apply(v, notes); });
    });
    Table t;
    for (std::size_t i = 0; i < e.size(); ++i) t.put(e[i].first, std::move(out[i]));
    return std::make_shared<BoundMultiTimeSeries>(std::move(t));
}

// Every element of a returned list becomes an observation at the tick of its source, so a list of
// two at tick 5 gives two observations at tick 5, and an empty list removes the observation.
BoundPtr flat_map(const BoundMultiTimeSeries& in, const UnaryFn& fn) {
    const UnaryFunction& f = need(fn.f, "lisvorn");
    return per_key(in, [&](const Value&, const CollectionPtr& c) {
        std::vector<std::int64_t> ticks;
        std::vector<Value> values;
        gated(fn.gate, [&] {
            for (std::size_t i = 0; i < c->size(); ++i) {
                // Held in a local so that the list stays alive while its elements are read.
                const Value r = f.apply(c->value(i));
                auto l = r.object_as<List>();
                if (!l) throw TypeMismatch("the function of lisvorn must return a list");
                for (const Value& x : l->values()) ticks.push_back(c->tick(i)), values.push_back(x);
            }
        });
        return ObservationCollection::from_values(std::move(ticks), std::move(values), c->trs());
    });
}

// Here the function sees a whole series at once, and the collection it returns replaces that
// series with its own ticks and length. Returning a segment works too, through collection_of.
BoundPtr map_series(const BoundMultiTimeSeries& in, const UnaryFn& fn) {
    const UnaryFunction& f = need(fn.f, "lobrinet");
    return per_key(in, [&](const Value&, const CollectionPtr& c) {
        CollectionPtr out;
        gated(fn.gate, [&] { out = collection_of(f.apply(collection_value(c)), "the series function"); });
        return out;
    });
}

// Like map_series, with the key as first argument; the key itself stays as it is in the result.
BoundPtr map_series_with_key(const BoundMultiTimeSeries& in, const BinaryFn& fn) {
    const BinaryFunction& f = need(fn.f, "lobrinetWithKey");
    return per_key(in, [&](const Value& k, const CollectionPtr& c) {
        CollectionPtr out;
        gated(fn.gate, [&] { out = collection_of(f.apply(k, collection_value(c)), "the series function"); });
        return out;
    });
}

// Only the keys change; the collections are passed on as they are. It runs on the calling thread
// because every new key is checked against the table built so far.
BoundPtr map_series_key(const BoundMultiTimeSeries& in, const UnaryFn& fn) {
    const UnaryFunction& f = need(fn.f, "lobrinetKey");
    Table t;
    gated(fn.gate, [&] {
        for (const auto& [k, c] : in.entries()) {
            Value key = f.apply(k);
            // Two series under one key would leave only the last: the keys must stay distinct.
            if (t.find(key) != nullptr)
                throw InvalidArgument("lobrinetKey: the key function maps two keys to " + key.to_string());
            t.put(key, c);
        }
    });
    return std::make_shared<BoundMultiTimeSeries>(std::move(t));
}

BoundPtr filter(const BoundMultiTimeSeries& in, const FilterFn& fn) {
    const FilterFunction& f = need(fn.f, "filter");
    return per_key(in, [&](const Value&, const CollectionPtr& c) {
        return keep_where(c, fn.gate, [&](const Value& v) { return f.test(v); });
    });
}

namespace {
// `keep` has one flag per entry, in entry order. The surviving collections are shared with the
// input table, not rebuilt.
BoundPtr keep_keys(const BoundMultiTimeSeries& in, const std::vector<char>& keep) {
    Table t;
    for (std::size_t i = 0; i < keep.size(); ++i)
        if (keep[i]) t.put(in.entries()[i].first, in.entries()[i].second);
    return std::make_shared<BoundMultiTimeSeries>(std::move(t));
}
}  // namespace

BoundPtr filter_series(const BoundMultiTimeSeries& in, const FilterFn& fn) {
    const FilterFunction& f = need(fn.f, "filterSeries");
    // The flags are chars because tasks write neighbouring elements at the same time. vector<bool>
    // packs several flags into one word, and such writes would race.
    std::vector<char> keep(in.size());
    parallel_for(in.size(), [&](std::size_t i) {
        gated(fn.gate, [&] { keep[i] = f.test(collection_value(in.entries()[i].second)); });
    });
    return keep_keys(in, keep);
}

BoundPtr filter_series_key(const BoundMultiTimeSeries& in, const FilterFn& fn) {
    const FilterFunction& f = need(fn.f, "filterSeriesKey");
    std::vector<char> keep(in.size());
    gated(fn.gate, [&] {
        // Testing a key is one short call, so this loop stays on the calling thread under a single
        // gate.
        for (std::size_t i = 0; i < keep.size(); ++i) keep[i] = f.test(in.entries()[i].first);
    });
    return keep_keys(in, keep);
}

// Tries up to three ways in turn. The interpolator may fill the whole run in the order of
// observations; failing that, and only when the null value is null or NaN, it may give doubles at
// the gap ticks; otherwise it gives boxed values computed from the known observations alone. Known
// values keep their place in each case.
BoundPtr fillna(const BoundMultiTimeSeries& in, const Interp& interp, const Value& null_value) {
    return per_key(in, [&](const Value&, const CollectionPtr& c) -> CollectionPtr {
        std::vector<std::size_t> gaps;
        std::vector<std::int64_t> kt, at;
        std::vector<Value> kv;
        for (std::size_t i = 0; i < c->size(); ++i) {
            Value v = c->value(i);
            // Splits the series into gaps (position and tick) and known observations (tick and
            // value). Both lists keep the order of the series, which the merges below depend on.
            if (matches_null(v, null_value)) {
                gaps.push_back(i);
                at.push_back(c->tick(i));
            } else {
                kt.push_back(c->tick(i));
                kv.push_back(std::move(v));
            }
        }
        // A series without gaps is returned as the same collection, so neither its values nor
        // their types change.
        if (gaps.empty()) return c;
        // Tells whether the gaps already read as NaN in the doubles. With another null value, such
        // as -1, they hold ordinary numbers and have to be overwritten before a fill can see them.
        const bool nan_null = null_value.is_null() || (null_value.is_double() && std::isnan(null_value.as_double()));
        std::vector<double> store;
        std::span<const double> x;
        if (interp.f && read_doubles(*c, store, x)) {
            // In the order of the observations, as a series fills: at a repeated tick the known
            // values before a gap are its history and those after it its future. With another null
            // value the gaps are NaN here, and a NaN of the series' own, NaN too, is no neighbour.
            std::vector<double> ordered(x.begin(), x.end());
            if (!nan_null)
                for (std::size_t g : gaps) ordered[g] = std::numeric_limits<double>::quiet_NaN();
            bool in_order = false;
            gated(interp.gate, [&] { in_order = interp.f->fill_in_order(c->ticks().span(), ordered); });
            if (in_order && nan_null) return doubles_collection(tick_vector(*c), ordered, 0, c->trs());
            if (in_order) {  // the known values as they are (integers stay integers)
                std::vector<Value> values;
                values.reserve(c->size());
                // `gaps` ascends, so one running index is enough to tell whether position i is a
                // gap.
                for (std::size_t i = 0, g = 0; i < c->size(); ++i) {
                    const bool gap = g < gaps.size() && gaps[g] == i;
                    values.push_back(gap ? Value(ordered[i]) : c->value(i));
                    g += gap ? 1 : 0;
                }
                return ObservationCollection::from_values(tick_vector(*c), std::move(values), c->trs());
            }
            // For values {1, NaN, 3} at ticks {10, 20, 30}, the interpolator gets the known ticks
            // {10, 30} with {1, 3} and is asked for tick 20; its answer goes to position 1, the
            // entry of `gaps`.
            if (nan_null) {
                std::vector<double> known(kv.size()), out(at.size());
                for (std::size_t k = 0; k < kv.size(); ++k) known[k] = kv[k].to_double();
                bool ok = false;
                gated(interp.gate, [&] { ok = interp.f->doubles_at(kt, known, at, out); });
                if (ok) {
                    std::vector<double> all(x.begin(), x.end());
                    for (std::size_t k = 0; k < gaps.size(); ++k) all[gaps[k]] = out[k];
                    return doubles_collection(tick_vector(*c), all, 0, c->trs());
                }
            }
        }
        // The general path: the interpolator sees a series from which the gaps were removed, so it
        // cannot take a missing value for a neighbour. This also serves values that are not
        // numbers.
        auto known = ObservationCollection::from_values(std::move(kt), std::move(kv), c->trs());
        std::vector<Value> filled = interpolate(interp, *known, at);
        std::vector<Value> values;
        values.reserve(c->size());
        for (std::size_t i = 0, g = 0; i < c->size(); ++i) {
            if (g < gaps.size() && gaps[g] == i)
                values.push_back(std::move(filled[g++]));
            else
                values.push_back(c->value(i));
        }
        return ObservationCollection::from_values(tick_vector(*c), std::move(values), c->trs());
    });
}

// --- transforms, lags, resampling, reduction ---------------------------------------------------

namespace {
SeriesPtr series_of(const CollectionPtr& c) { return TimeSeries::from_observations(c, nullptr); }
}  // namespace

// The transform to apply is obtained from transform_for_key for each series, so one object given
// by the caller can act differently from key to key.
BoundPtr transform(const BoundMultiTimeSeries& in, std::shared_ptr<const UnaryTransform> t) {
    if (!t) throw TypeMismatch("transform needs a unary transform");
    return per_key(in, [&](const Value& k, const CollectionPtr& c) {
        return series_of(c)->transform(transform_for_key(t, k))->materialize();
    });
}

BoundPtr transform(const BoundMultiTimeSeries& in, const CollectionPtr& other,
                   std::shared_ptr<const BinaryTransform> t) {
    if (!t || !other) throw TypeMismatch("transform needs a series and a binary transform");
    // One right-hand series is built up front and shared by the tasks of all keys.
    auto right = series_of(other);
    return per_key(in, [&](const Value&, const CollectionPtr& c) {
        return series_of(c)->transform(right, t)->materialize();
    });
}

BoundPtr transform(const BoundMultiTimeSeries& in, const BoundMultiTimeSeries& other,
                   std::shared_ptr<const BinaryTransform> t) {
    if (!t) throw TypeMismatch("transform needs a binary transform");
    // Keys found on one side only are dropped before the parallel part, so the lookup of the other
    // series in it finds its key. The result follows the key order of the left side.
    Table common;
    for (const auto& [k, c] : in.entries())
        if (other.contains(k)) common.put(k, c);
    BoundMultiTimeSeries left(std::move(common));
    return per_key(left, [&](const Value& k, const CollectionPtr& c) {
        return series_of(c)->transform(series_of(other.get(k)), t)->materialize();
    });
}

BoundPtr pair_wise_transform(const BoundMultiTimeSeries& in, std::shared_ptr<const BinaryTransform> t) {
    if (!t) throw TypeMismatch("pairWiseTransform needs a binary transform");
    const auto& e = in.entries();
    const std::size_t n = e.size();
    // All ordered pairs, a series with itself included. Index p stands for row p / n and column p
    // % n: with n = 3, p = 5 pairs entry 1 on the left with entry 2 on the right. The work grows
    // with the square of the number of keys.
    std::vector<CollectionPtr> out(n * n);
    parallel_for(n * n, [&](std::size_t p) {
        out[p] = series_of(e[p / n].second)->transform(series_of(e[p % n].second), t)->materialize();
    });
    Table table;
    for (std::size_t p = 0; p < n * n; ++p)
        table.put(Value(std::make_shared<Pair>(e[p / n].first, e[p % n].first)), out[p]);
    return std::make_shared<BoundMultiTimeSeries>(std::move(table));
}

// Gives each tick the value from n observations earlier and drops the first n ticks, which have
// none. With n = 1, values {a, b, c} at ticks {1, 2, 3} become {a, b} at ticks {2, 3}. The lag
// counts observations, not time.
BoundPtr lag(const BoundMultiTimeSeries& in, std::int64_t n) {
    if (n < 0) throw InvalidArgument("the lag must not be negative");
    return per_key(in, [&](const Value&, const CollectionPtr& c) -> CollectionPtr {
        // Capping the lag at the series length makes a longer one give an empty series instead of
        // a negative size.
        const std::size_t size = c->size(),
                          k = static_cast<std::size_t>(std::min<std::int64_t>(n, static_cast<std::int64_t>(size)));
        std::vector<std::int64_t> ticks(c->ticks().span().begin() + static_cast<std::ptrdiff_t>(k),
                                        c->ticks().span().end());
        std::vector<Value> values;
        values.reserve(size - k);
        for (std::size_t i = k; i < size; ++i) values.push_back(c->value(i - k));
        return ObservationCollection::from_values(std::move(ticks), std::move(values), c->trs());
    });
}

// Unlike lag, this keeps every tick and fills the free places with the default. For {a, b, c}, n =
// 1 gives {default, a, b} and n = -1 gives {b, c, default}.
BoundPtr shift(const BoundMultiTimeSeries& in, std::int64_t n, const Value& default_value) {
    return per_key(in, [&](const Value&, const CollectionPtr& c) -> CollectionPtr {
        const auto size = static_cast<std::int64_t>(c->size());
        // A shift by the whole length already replaces every value, so the clamp loses nothing,
        // and it keeps i - k from overflowing for extreme n.
        const std::int64_t k = std::clamp(n, -size, size);
        std::vector<Value> values;
        values.reserve(c->size());
        for (std::int64_t i = 0; i < size; ++i) {
            const std::int64_t src = i - k;
            values.push_back(src >= 0 && src < size ? c->value(static_cast<std::size_t>(src)) : default_value);
        }
        return ObservationCollection::from_values(tick_vector(*c), std::move(values), c->trs());
    });
}

// Puts a series on an even grid that starts at its first tick and does not go past its last. Ticks
// {0, 4, 10} with period 5 give the grid {0, 5, 10}: 0 and 10 are taken from the series and 5 is
// interpolated. The observation at 4 is not in the result but is still part of what the
// interpolator reads.
BoundPtr resample(const BoundMultiTimeSeries& in, std::int64_t period, const Interp& interp) {
    check_positive(period, "the period");
    return per_key(in, [&](const Value&, const CollectionPtr& c) -> CollectionPtr {
        const auto t = c->ticks().span();
        if (t.empty()) return c;
        // Checked before the grid is allocated, since a tiny period over a long span would
        // otherwise ask for an enormous vector.
        check_grid(t.front(), t.back(), period, "the period");
        const auto count =
            static_cast<std::size_t>(tick_span(t.front(), t.back()) / static_cast<std::uint64_t>(period)) + 1;
        std::vector<std::int64_t> grid(count);
        // For each grid point, the position of the observation at that tick, or -1 when it has to
        // be interpolated. The points marked -1 appear in `at` in the same order.
        std::vector<std::ptrdiff_t> src(count, -1);
        std::vector<std::int64_t> at;
        std::size_t j = 0;
        for (std::size_t k = 0; k < count; ++k) {
            grid[k] = advance(t.front(), static_cast<std::uint64_t>(k) * static_cast<std::uint64_t>(period));
            while (j < t.size() && t[j] < grid[k]) ++j;
            // The scan stops at the first observation that is not before the grid point, so among
            // several at one tick the first is used.
            if (j < t.size() && t[j] == grid[k])
                src[k] = static_cast<std::ptrdiff_t>(j);
            else
                at.push_back(grid[k]);
        }
        std::span<const double> x;
        if (interp.f && double_column(*c, x)) {
            std::vector<double> out(at.size());
            // When the grid falls on observations throughout, there is nothing to ask of the
            // interpolator and the call is skipped.
            bool ok = at.empty();
            if (!ok) gated(interp.gate, [&] { ok = interp.f->doubles_at(t, x, at, out); });
            if (ok) {
                std::vector<double> v(count);
                // `g` moves on only at points without an observation, which keeps it in step with
                // `at`. The boxed loop further down works the same way.
                for (std::size_t k = 0, g = 0; k < count; ++k)
                    v[k] = src[k] >= 0 ? x[static_cast<std::size_t>(src[k])] : out[g++];
                return doubles_collection(std::move(grid), v, 0, c->trs());
            }
        }
        std::vector<Value> filled = interpolate(interp, *c, at);
        std::vector<Value> values(count);
        for (std::size_t k = 0, g = 0; k < count; ++k)
            values[k] = src[k] >= 0 ? c->value(static_cast<std::size_t>(src[k])) : std::move(filled[g++]);
        return ObservationCollection::from_values(std::move(grid), std::move(values), c->trs());
    });
}

// `i` is an entry position. An input that carries no annotations, or none for this entry, gives an
// empty map, so callers can copy or read the result without a null check.
std::shared_ptr<const Map> annotations_of(const BoundMultiTimeSeries& in, std::size_t i) {
    if (const auto* a = dynamic_cast<const AnnotatedBound*>(&in))
        if (i < a->annotations.size() && a->annotations[i]) return a->annotations[i];
    return std::make_shared<const Map>();
}

namespace {
// Adds the note to a copy, because the old map may be shared with the input and with other results
// derived from it.
std::shared_ptr<Map> with_note(const std::shared_ptr<const Map>& old, const Value& key, Value v) {
    auto m = old ? std::make_shared<Map>(*old) : std::make_shared<Map>();
    m->put(key, std::move(v));
    return m;
}
}  // namespace

// Reduces every series to one value in parallel, then attaches the values as annotations. The
// collections are passed on unchanged, and notes the input already had are carried over.
BoundPtr add_annotation(const BoundMultiTimeSeries& in, const Value& key, const ReduceFn& r, const GatePtr& gate) {
    const auto& e = in.entries();
    std::vector<Value> values(e.size());
    parallel_for(e.size(), [&](std::size_t i) { gated(gate, [&] { values[i] = r(e[i].second); }); });
    Table t;
    std::vector<std::shared_ptr<const Map>> notes;
    for (std::size_t i = 0; i < e.size(); ++i) {
        t.put(e[i].first, e[i].second);
        notes.push_back(with_note(annotations_of(in, i), key, std::move(values[i])));
    }
    return std::make_shared<AnnotatedBound>(std::move(t), std::move(notes));
}

BoundPtr add_segment_annotation(const BoundMultiTimeSeries& in, const Value& key, const ReduceFn& r,
                                const GatePtr& gate) {
    return per_key(in, [&](const Value&, const CollectionPtr& c) {
        std::vector<Value> values;
        gated(gate, [&] {
            for (std::size_t i = 0; i < c->size(); ++i) {
                auto s = segment_at(*c, i);
                // A new Segment is built around the same observations and bounds; the input's
                // segment keeps its own annotations.
                values.emplace_back(std::make_shared<Segment>(s->observations, s->start, s->end,
                                                              with_note(s->annotations, key, r(s->observations))));
            }
        });
        return ObservationCollection::from_values(tick_vector(*c), std::move(values), c->trs());
    });
}

// The values are computed in parallel into slots and put into the map afterwards, as the map is
// not written from several threads.
std::shared_ptr<Map> reduce(const BoundMultiTimeSeries& in, const ReduceFn& r, const GatePtr& gate) {
    const auto& e = in.entries();
    std::vector<Value> out(e.size());
    parallel_for(e.size(), [&](std::size_t i) { gated(gate, [&] { out[i] = r(e[i].second); }); });
    auto m = std::make_shared<Map>();
    for (std::size_t i = 0; i < e.size(); ++i) m->put(e[i].first, std::move(out[i]));
    return m;
}

// Calls the function once per distinct tick with the list of all values at that tick over all
// series. With series A {1: a, 2: b} and B {1: c}, it gets [a, c] at tick 1 and [b] at tick 2, so
// the list's length varies from tick to tick.
CollectionPtr aggregate(const BoundMultiTimeSeries& in, const UnaryFn& fn) {
    const UnaryFunction& f = need(fn.f, "aggregate");
    const auto& e = in.entries();
    // For each series, the position of its first observation not yet used.
    std::vector<std::size_t> pos(e.size(), 0);
    std::vector<std::int64_t> ticks;
    std::vector<Value> values;
    // The next tick of every series that has one, smallest first and, at one tick, in key order:
    // each tick visits only the series that hold it (a scan of every key at every tick made many
    // keys with few observations each quadratic in the number of observations).
    using Head = std::pair<std::int64_t, std::size_t>;
    std::priority_queue<Head, std::vector<Head>, std::greater<Head>> heads;
    for (std::size_t k = 0; k < e.size(); ++k)
        if (e[k].second->size()) heads.emplace(e[k].second->tick(0), k);
    std::vector<std::size_t> here;
    gated(fn.gate, [&] {
        while (!heads.empty()) {
            const std::int64_t t = heads.top().first;
            // All series at the smallest tick are taken off the heap before any is put back. Each
            // series therefore has at most one head in it, and the heads at one tick come out in
            // key order.
            here.clear();
            while (!heads.empty() && heads.top().first == t) here.push_back(heads.top().second), heads.pop();
            auto l = std::make_shared<List>();
            for (std::size_t k : here) {
                // A series that repeats a tick adds all its values there to the same list, and its
                // new head is then strictly later.
                const ObservationCollection& c = *e[k].second;
                while (pos[k] < c.size() && c.tick(pos[k]) == t) l->items.push_back(c.value(pos[k]++));
                if (pos[k] < c.size()) heads.emplace(c.tick(pos[k]), k);
            }
            ticks.push_back(t);
            values.push_back(f.apply(Value(std::move(l))));
        }
    });
    // The result takes the time reference of the first series, or none when there are no series.
    return ObservationCollection::from_values(std::move(ticks), std::move(values),
                                              e.empty() ? nullptr : e.front().second->trs());
}

// --- joins ----------------------------------------------------------------------------

CollectionPtr join_series(const ObservationCollection& L, const ObservationCollection& R, JoinKind kind,
                          const BinaryFn& fn, const Interp& left_interp, const Interp& right_interp) {
    // Works in steps: a merge by tick lists the rows to produce as pairs of positions, the missing
    // sides are interpolated in one call per side, and the values are then put together row by
    // row. Interpolating in bulk needs all missing ticks known first, which is why the rows are
    // listed before any value is read.
    const BinaryFunction& f = need(fn.f, "the join");
    const auto lt = L.ticks().span(), rt = R.ticks().span();
    constexpr std::ptrdiff_t kNone = -1;
    // One output row: positions in the left and right series, with kNone for a side that has no
    // observation at the tick. At least one side is present.
    struct Row {
        std::int64_t tick;
        std::ptrdiff_t l, r;
    };
    std::vector<Row> rows;
    // Only a first guess: an outer join of series with no common tick yields the sum of both
    // lengths, and the vector then grows.
    rows.reserve(std::max(lt.size(), rt.size()));
    // Translates the join kind into which rows survive: those of the left alone, of the right
    // alone, and of both.
    const JoinRows keep(kind);
    std::size_t i = 0, j = 0;
    while (i < lt.size() || j < rt.size()) {
        if (j == rt.size() || (i < lt.size() && lt[i] < rt[j])) {
            if (keep.one_sided[0]) rows.push_back({lt[i], static_cast<std::ptrdiff_t>(i), kNone});
            ++i;
        } else if (i == lt.size() || rt[j] < lt[i]) {
            if (keep.one_sided[1]) rows.push_back({rt[j], kNone, static_cast<std::ptrdiff_t>(j)});
            ++j;
        } else {
            // Finds the whole run of this tick on both sides, [i, ie) and [j, je).
            // pair_equal_ticks decides which offsets within the two runs are matched.
            std::size_t ie = i + 1, je = j + 1;
            while (ie < lt.size() && lt[ie] == lt[i]) ++ie;
            while (je < rt.size() && rt[je] == rt[j]) ++je;
            if (keep.both)
                pair_equal_ticks(ie - i, je - j, [&](std::size_t a, std::size_t b) {
                    rows.push_back({lt[i], static_cast<std::ptrdiff_t>(i + a), static_cast<std::ptrdiff_t>(j + b)});
                });
            // Both runs are passed in full even when the join kind keeps no matched rows;
            // otherwise their observations would come up again as one-sided.
            i = ie;
            j = je;
        }
    }
    std::vector<std::int64_t> left_missing, right_missing;
    for (const Row& row : rows) {
        // The missing ticks are gathered in row order, and a tick is repeated when several rows
        // need it. Left {1} against right {2, 2} in a full join asks the left interpolator for {2,
        // 2}. This lets the loops below take fills with a running index.
        if (row.l == kNone) left_missing.push_back(row.tick);
        if (row.r == kNone) right_missing.push_back(row.tick);
    }
    std::vector<std::int64_t> ticks(rows.size());
    for (std::size_t k = 0; k < rows.size(); ++k) ticks[k] = rows[k].tick;
    // Doubles joined by the default function: a vector column [left, right].
    std::span<const double> lx, rx;
    if (dynamic_cast<const DefaultJoin*>(fn.f.get()) && double_column(L, lx) && double_column(R, rx)) {
        std::vector<double> lfill(left_missing.size()), rfill(right_missing.size());
        bool ok = true;
        if (!left_missing.empty()) {
            // A missing interpolator cannot give doubles, so the join goes to the boxed path,
            // where the absent side becomes a default Value.
            ok = left_interp.f != nullptr;
            if (ok) gated(left_interp.gate, [&] { ok = left_interp.f->doubles_at(lt, lx, left_missing, lfill); });
        }
        if (ok && !right_missing.empty()) {
            ok = right_interp.f != nullptr;
            if (ok) gated(right_interp.gate, [&] { ok = right_interp.f->doubles_at(rt, rx, right_missing, rfill); });
        }
        if (ok) {
            std::vector<double> v(2 * rows.size());
            for (std::size_t k = 0, a = 0, b = 0; k < rows.size(); ++k) {
                // Row k takes the places 2k and 2k + 1, left before right, the same order as in
                // the list DefaultJoin makes.
                v[2 * k] = rows[k].l != kNone ? lx[static_cast<std::size_t>(rows[k].l)] : lfill[a++];
                v[2 * k + 1] = rows[k].r != kNone ? rx[static_cast<std::size_t>(rows[k].r)] : rfill[b++];
            }
            return doubles_collection(std::move(ticks), v, 2, L.trs());
        }
    }
    // The general path, for other join functions, values that are not doubles, and interpolators
    // that gave no doubles. It interpolates afresh and uses nothing of the attempt above.
    std::vector<Value> lfill = interpolate(left_interp, L, left_missing);
    std::vector<Value> rfill = interpolate(right_interp, R, right_missing);
    std::vector<Value> values;
    values.reserve(rows.size());
    gated(fn.gate, [&] {
        for (std::size_t k = 0, a = 0, b = 0; k < rows.size(); ++k) {
            const Value lv = rows[k].l != kNone ? L.value(static_cast<std::size_t>(rows[k].l)) : lfill[a++];
            const Value rv = rows[k].r != kNone ? R.value(static_cast<std::size_t>(rows[k].r)) : rfill[b++];
            values.push_back(f.apply(lv, rv));
        }
    });
    return ObservationCollection::from_values(std::move(ticks), std::move(values), L.trs());
}

BoundPtr join(const BoundMultiTimeSeries& left, const BoundMultiTimeSeries& right, JoinKind kind, const BinaryFn& f,
              const Interp& left_interp, const Interp& right_interp) {
    // Only keys present on both sides are joined, whatever the join kind: the kind governs ticks
    // within a pair of series, not keys.
    Table common;
    for (const auto& [k, c] : left.entries())
        if (right.contains(k)) common.put(k, c);
    BoundMultiTimeSeries l(std::move(common));
    return per_key(l, [&](const Value& k, const CollectionPtr& c) {
        return join_series(*c, *right.get(k), kind, f, left_interp, right_interp);
    });
}

// --- segmentation ------------------------------------------------------------------------

BoundPtr segment(const BoundMultiTimeSeries& in, std::int64_t window, std::int64_t step, bool enforce_size) {
    check_positive(window, "the window");
    check_positive(step, "the step");
    const auto w = static_cast<std::size_t>(window), s = static_cast<std::size_t>(step);
    return per_key(in, [&](const Value&, const CollectionPtr& c) {
        std::vector<std::pair<std::size_t, std::size_t>> runs;
        // A window starts at every step inside the series; those that run past its end are
        // cut short there, and dropped with enforce_size.
        for (std::size_t first = 0; first < c->size(); first += s) {
            const std::size_t count = std::min(w, c->size() - first);
            // Later starts leave even fewer observations, so the first short window ends the loop.
            // For 5 observations, window 3 and step 2 the runs are (0, 3), (2, 3) and (4, 1), and
            // enforce_size drops the last.
            if (count < w && enforce_size) break;
            runs.emplace_back(first, count);
            if (s > c->size() - first) break;  // the next start lies past the end (and may overflow)
        }
        return segments_of(c, runs);
    });
}

// Windows start at the first tick and then every `step`, each covering s to s + window - 1 with
// both ends included. The bounds of a segment are those of its window, not of the observations in
// it.
BoundPtr segment_by_time(const BoundMultiTimeSeries& in, std::int64_t window, std::int64_t step) {
    check_positive(window, "the window");
    check_positive(step, "the step");
    return per_key(in, [&](const Value&, const CollectionPtr& c) {
        std::vector<std::pair<std::size_t, std::size_t>> runs;
        std::vector<std::pair<std::int64_t, std::int64_t>> bounds;
        const auto t = c->ticks().span();
        // The observations of the current window are [lo, hi). Starts and ends both ascend, so
        // neither index moves back and the scan over the series is linear even when windows
        // overlap.
        std::size_t lo = 0, hi = 0;
        if (!t.empty()) check_time_windows(t, window, step);
        for (std::int64_t s = t.empty() ? 0 : t.front(); !t.empty() && s <= t.back(); s += step) {
            // The addition saturates because a large window near the end of the tick range would
            // overflow.
            const std::int64_t e = sat_add(s, window - 1);
            while (lo < t.size() && t[lo] < s) ++lo;
            // With a step larger than the window, lo can pass the old hi; without this line hi -
            // lo would wrap around.
            hi = std::max(hi, lo);
            while (hi < t.size() && t[hi] <= e) ++hi;
            if (hi > lo) {  // windows without observations are left out
                runs.emplace_back(lo, hi - lo);
                bounds.emplace_back(s, e);
            } else if (lo < t.size() && tick_span(e, t[lo]) > static_cast<std::uint64_t>(step)) {
                // skip the windows that end before the next tick
                s = advance(s,
                            tick_span(e, t[lo]) / static_cast<std::uint64_t>(step) * static_cast<std::uint64_t>(step) -
                                static_cast<std::uint64_t>(step));
            }
            // Leaves before the loop's own addition, which could overflow when the last tick lies
            // near the end of the range.
            if (tick_span(s, t.back()) < static_cast<std::uint64_t>(step)) break;
        }
        return segments_of(c, runs, &bounds);
    });
}

// Makes one segment around each observation that passes the filter, from left_delta before its
// tick to right_delta after it, both ends included. Close anchors give overlapping segments.
BoundPtr segment_by_anchor(const BoundMultiTimeSeries& in, const FilterFn& fn, std::int64_t left_delta,
                           std::int64_t right_delta, std::optional<double> perc) {
    const FilterFunction& f = need(fn.f, "segmentByAnchor");
    if (left_delta < 0 || right_delta < 0) throw InvalidArgument("the deltas must not be negative");
    // Written as a negated range test so that NaN is refused as well.
    if (perc && !(*perc >= 0.0 && *perc <= 1.0)) throw InvalidArgument("perc must lie in [0, 1]");
    return per_key(in, [&](const Value&, const CollectionPtr& c) {
        std::vector<std::size_t> anchors;
        gated(fn.gate, [&] {
            for (std::size_t i = 0; i < c->size(); ++i)
                if (f.test(c->value(i))) anchors.push_back(i);
        });
        if (perc) {
            // An evenly spread share of the anchors.
            const auto keep = static_cast<std::size_t>(std::floor(*perc * static_cast<double>(anchors.size()) + 1e-9));
            std::vector<std::size_t> kept;
            // The 1e-9 in `keep` makes up for products that land just below a whole number, as
            // 0.29 * 100 does in doubles. The kept anchors are spread by integer division: 3 of 10
            // gives positions 0, 3 and 6. With keep at 0 the loop does not run, so nothing is
            // divided by zero.
            for (std::size_t k = 0; k < keep; ++k) kept.push_back(anchors[k * anchors.size() / keep]);
            anchors.swap(kept);
        }
        const auto t = c->ticks().span();
        std::vector<std::pair<std::size_t, std::size_t>> runs;
        std::vector<std::pair<std::int64_t, std::int64_t>> bounds;
        std::size_t lo = 0, hi = 0;
        for (std::size_t a : anchors) {
            // Negating left_delta cannot overflow, since it was checked not to be negative. Both
            // limits saturate at the ends of the tick range.
            const std::int64_t s = sat_add(t[a], -left_delta), e = sat_add(t[a], right_delta);
            while (lo < t.size() && t[lo] < s) ++lo;
            // The anchor lies within its own window, so hi may start there. Together with lo never
            // passing the anchor, this means each run holds at least one observation.
            hi = std::max(hi, a);
            while (hi < t.size() && t[hi] <= e) ++hi;
            runs.emplace_back(lo, hi - lo);
            bounds.emplace_back(s, e);
        }
        return segments_of(c, runs, &bounds);
    });
}

namespace {
// Cuts a series wherever `starts` says that observation i begins a new segment. It is asked from i
// = 1 on, so it may look at i - 1. The runs cover the series without gaps or overlap, and an empty
// series gives no runs.
template <class Starts>
BoundPtr split_where(const BoundMultiTimeSeries& in, const GatePtr& gate, Starts&& starts) {
    return per_key(in, [&](const Value&, const CollectionPtr& c) {
        std::vector<std::pair<std::size_t, std::size_t>> runs;
        gated(gate, [&] {
            std::size_t first = 0;
            for (std::size_t i = 1; i < c->size(); ++i)
                if (starts(*c, i)) runs.emplace_back(first, i - first), first = i;
            if (c->size()) runs.emplace_back(first, c->size() - first);
        });
        return segments_of(c, runs);
    });
}
}  // namespace

BoundPtr segment_by_change_point(const BoundMultiTimeSeries& in, const BinaryFn& fn) {
    if (!fn.f)
        // A run of NaN values is no change (NaN compares as one value, as keys do).
        return split_where(in, nullptr, [](const ObservationCollection& c, std::size_t i) {
            return !KeyEqual{}(c.value(i), c.value(i - 1));
        });
    const BinaryFunction& f = *fn.f;
    return split_where(in, fn.gate, [&](const ObservationCollection& c, std::size_t i) {
        const Value r = f.apply(c.value(i - 1), c.value(i));
        // A boolean counts as it is, a number as a change unless it is zero, and anything else as
        // a change unless it is null.
        return r.is_bool() ? r.as_bool() : (r.is_number() ? r.to_double() != 0.0 : !r.is_null());
    });
}

// Groups neighbours that share a key, not all observations with that key: keys a, a, b, a give the
// runs (0, 2), (2, 1) and (3, 1). The previous key is kept between steps, so the function is
// called once per observation.
BoundPtr segment_by(const BoundMultiTimeSeries& in, const UnaryFn& fn) {
    const UnaryFunction& f = need(fn.f, "segmentBy");
    return per_key(in, [&](const Value&, const CollectionPtr& c) {
        std::vector<std::pair<std::size_t, std::size_t>> runs;
        gated(fn.gate, [&] {
            std::size_t first = 0;
            Value prev;
            for (std::size_t i = 0; i < c->size(); ++i) {
                Value k = f.apply(c->value(i));
                if (i > 0 && !KeyEqual{}(k, prev)) runs.emplace_back(first, i - first), first = i;
                prev = std::move(k);
            }
            if (c->size()) runs.emplace_back(first, c->size() - first);
        });
        return segments_of(c, runs);
    });
}

// Each marker ends one segment and begins the next; observations before the first marker belong to
// none. With markers at 1 and 4 among 6 observations and both ends included, the segments cover
// positions 1 to 4 and, unless requires_start_and_end is set, 4 to 5.
BoundPtr segment_by_marker(const BoundMultiTimeSeries& in, const FilterFn& fn, bool start_inclusive, bool end_inclusive,
                           bool requires_start_and_end) {
    const FilterFunction& f = need(fn.f, "segmentByMarker");
    return per_key(in, [&](const Value&, const CollectionPtr& c) {
        std::vector<std::size_t> marks;
        gated(fn.gate, [&] {
            for (std::size_t i = 0; i < c->size(); ++i)
                if (f.test(c->value(i))) marks.push_back(i);
        });
        std::vector<std::pair<std::size_t, std::size_t>> runs;
        auto add = [&](std::size_t a, std::size_t b,
                       bool incl_b) {  // from marker a to b (exclusive end when b is no marker)
            const std::size_t first = start_inclusive ? a : a + 1;
            const std::size_t last = incl_b ? b + 1 : b;
            // Two neighbouring markers with both ends left out enclose nothing, and such a pair
            // gives no segment.
            if (last > first) runs.emplace_back(first, last - first);
        };
        for (std::size_t k = 0; k + 1 < marks.size(); ++k) add(marks[k], marks[k + 1], end_inclusive);
        // The tail runs to the end of the series, which is not a marker, so end_inclusive does not
        // apply to it.
        if (!marks.empty() && !requires_start_and_end) add(marks.back(), c->size(), false);
        return segments_of(c, runs);
    });
}

// Walks each series once as a small state machine: waiting for a start, waiting for an end, or,
// when end_on_first is off, holding an end that a later one may still replace. Segments do not
// overlap, because a new one opens only after the previous one was emitted.
BoundPtr segment_by_markers(const BoundMultiTimeSeries& in, const FilterFn& sfn, const FilterFn& efn,
                            bool start_inclusive, bool end_inclusive, bool start_on_first, bool end_on_first) {
    const FilterFunction& sf = need(sfn.f, "segmentByMarker");
    const FilterFunction& ef = need(efn.f, "segmentByMarker");
    return per_key(in, [&](const Value&, const CollectionPtr& c) {
        const std::size_t n = c->size();
        // Both filters are evaluated over the whole series first, each under its own gate, so each
        // sees every observation once whatever state the walk is in.
        std::vector<char> is_start(n), is_end(n);
        gated(sfn.gate, [&] {
            for (std::size_t i = 0; i < n; ++i) is_start[i] = sf.test(c->value(i));
        });
        gated(efn.gate, [&] {
            for (std::size_t i = 0; i < n; ++i) is_end[i] = ef.test(c->value(i));
        });
        std::vector<std::pair<std::size_t, std::size_t>> runs;
        // Positions of the pending start and end, with -1 for none. `close` is set only while
        // `open` is.
        std::ptrdiff_t open = -1, close = -1;
        // Records the pending segment and returns to waiting for a start. A segment left empty by
        // excluded ends is dropped, but the state is still reset.
        auto emit = [&] {
            const auto a = static_cast<std::size_t>(open), b = static_cast<std::size_t>(close);
            const std::size_t first = start_inclusive ? a : a + 1, last = end_inclusive ? b + 1 : b;
            if (last > first) runs.emplace_back(first, last - first);
            open = close = -1;
        };
        for (std::size_t i = 0; i < n; ++i) {
            const auto here = static_cast<std::ptrdiff_t>(i);
            if (open < 0) {
                // While waiting for a start, an observation that passes both filters only opens
                // the segment; it does not close it as well.
                if (is_start[i]) open = here;
            } else if (close < 0) {
                // Once a segment is open the end test comes first, so here an observation that
                // passes both filters closes it and is not used as a new start.
                if (is_end[i]) {
                    close = here;
                    if (end_on_first) emit();
                } else if (is_start[i] && !start_on_first) {
                    // Without start_on_first a later start replaces the pending one, so the
                    // segment begins at the last start before its end.
                    open = here;
                }
            } else if (is_start[i]) {  // the segment ends at its last end marker before the next start
                emit();
                open = here;
            } else if (is_end[i]) {
                // A later end extends the segment. With starts at 0 and 5 and ends at 2 and 3,
                // `close` moves from 2 to 3, and the start at 5 then emits the segment from 0 to
                // 3.
                close = here;
            }
        }
        // A held end is emitted when the series runs out; a start that met no end gives no
        // segment.
        if (open >= 0 && close >= 0) emit();
        return segments_of(c, runs);
    });
}

// --- segment collections ----------------------------------------------------------------

BoundPtr segments_filter(const BoundMultiTimeSeries& in, const FilterFn& fn) { return filter(in, fn); }

// The function gets the series key and the segment, and its result becomes the value at the
// segment's tick. The result need not be a segment, so segment operations may no longer apply to
// the output.
BoundPtr map_segments(const BoundMultiTimeSeries& in, const BinaryFn& fn) {
    const BinaryFunction& f = need(fn.f, "mapSegments");
    return per_key(in, [&](const Value& k, const CollectionPtr& c) {
        return value_map(c, fn.gate, [&](std::size_t, const Value& v) { return f.apply(k, v); });
    });
}

BoundPtr transform_segments(const BoundMultiTimeSeries& in, std::shared_ptr<const UnaryTransform> t) {
    if (!t) throw TypeMismatch("transformSegments needs a unary transform");
    return per_key(in, [&](const Value& k, const CollectionPtr& c) {
        // Obtained once per series and then applied to all of its segments.
        const auto own = transform_for_key(t, k);
        std::vector<Value> values;
        for (std::size_t i = 0; i < c->size(); ++i) {
            auto s = segment_at(*c, i);
            // The new segment keeps the bounds and annotations of the old one, even if the
            // transform changes which ticks its observations have.
            values.emplace_back(std::make_shared<Segment>(series_of(s->observations)->transform(own)->materialize(),
                                                          s->start, s->end, s->annotations));
        }
        return ObservationCollection::from_values(tick_vector(*c), std::move(values), c->trs());
    });
}

// Undoes segmentation by writing the observations of all segments one after another. Those shared
// by overlapping segments come out once per segment: ticks 0 to 2 and 1 to 3 give 0, 1, 2, 1, 2,
// 3.
BoundPtr flatten(const BoundMultiTimeSeries& in, const UnaryFn& key_f) {
    const auto& e = in.entries();
    std::vector<CollectionPtr> out(e.size());
    parallel_for(e.size(), [&](std::size_t k) {
        const CollectionPtr& c = e[k].second;
        std::vector<std::int64_t> ticks;
        std::vector<Value> values;
        for (std::size_t i = 0; i < c->size(); ++i) {
            auto s = segment_at(*c, i);
            for (std::size_t j = 0; j < s->observations->size(); ++j)
                ticks.push_back(s->observations->tick(j)), values.push_back(s->observations->value(j));
        }
        out[k] = ObservationCollection::from_values(std::move(ticks), std::move(values), c->trs());
    });
    Table t;
    // The key function runs after the parallel part, on the calling thread, because every new key
    // is checked against the table built so far. Without a key function the old keys are kept.
    gated(key_f.gate, [&] {
        for (std::size_t k = 0; k < e.size(); ++k) {
            Value key = key_f.f ? key_f.f->apply(e[k].first) : e[k].first;
            // Two series under one key would leave only the last: the keys must stay distinct.
            if (t.find(key) != nullptr)
                throw InvalidArgument("flatten: the key function maps two keys to " + key.to_string());
            t.put(key, out[k]);
        }
    });
    return std::make_shared<BoundMultiTimeSeries>(std::move(t));
}

}  // namespace varnex::engine::collections
