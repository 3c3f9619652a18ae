// Eager operations of keyed collections: per-key maps, filters, joins, resampling, segments,
// reductions and statistics. Each runs over the keys on engine threads and reads each series once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "varnex/engine/collections/join_rule.hpp"
#include "varnex/engine/core/callbacks.hpp"
#include "varnex/engine/core/observations.hpp"
#include "varnex/engine/core/series.hpp"
#include "varnex/engine/core/value.hpp"
#include "varnex/engine/parallel.hpp"
#include "varnex/engine/transforms/transformers.hpp"

namespace varnex::engine::collections {

using BoundPtr = std::shared_ptr<const BoundMultiTimeSeries>;

// The keyed operations run on the engine's threads (see parallel.hpp).
using engine::parallel_for;
using engine::set_thread_count;
using engine::thread_count;

// How a caller's function is entered for one key's batch of calls (the binding's Python functions
// take the interpreter lock once per batch). A null gate calls directly.
class Gate {
public:
    virtual ~Gate() = default;
    virtual void enter(const std::function<void()>& body) const = 0;
};
using GatePtr = std::shared_ptr<const Gate>;

// A caller's function and the gate it is called under.
template <class F>
struct Fn {
    std::shared_ptr<const F> f;
    GatePtr gate;
};
using UnaryFn = Fn<UnaryFunction>;
using BinaryFn = Fn<BinaryFunction>;
using FilterFn = Fn<FilterFunction>;

inline void gated(const GatePtr& g, const std::function<void()>& body) {
    if (g)
        g->enter(body);
    else
        body();
}

// A value holding a collection (series functions receive it; the binding shows it as a view).
Value collection_value(const CollectionPtr& c);
// The collection a series function returned (TypeMismatch for anything else).
CollectionPtr collection_of(const Value& v, const char* what);

// Values at ticks where a series has no observation, from the series' observations.
class TickInterpolator {
public:
    virtual ~TickInterpolator() = default;
    // One value per tick of `at` (ascending, none of them a tick of `series`).
    virtual std::vector<Value> values_at(const ObservationCollection& series,
                                         std::span<const std::int64_t> at) const = 0;
    // Numeric form over scalar numbers (NaN = missing); false when there is none.
    virtual bool doubles_at(std::span<const std::int64_t> ticks, std::span<const double> values,
                            std::span<const std::int64_t> at, std::span<double> out) const {
        (void)ticks, (void)values, (void)at, (void)out;
        return false;
    }
    // Fills the NaN values of a series of scalar numbers in place, each from the known values before
    // and after it in the order of the observations (at a repeated tick, a known value that comes
    // after a gap is its next one, one that comes before it its previous one); false when there is
    // no such form.
    virtual bool fill_in_order(std::span<const std::int64_t> ticks, std::span<double> values) const {
        (void)ticks, (void)values;
        return false;
    }
    // True when a filled value depends only on the nearest known values before and after it.
    virtual bool local() const { return false; }
};
struct Interp {
    std::shared_ptr<const TickInterpolator> f;
    GatePtr gate;
};

// A per-tick interpolator f(history, future, tick) as a tick interpolator: history and future
// are windows (views) of the series before and after the tick.
std::shared_ptr<const TickInterpolator> per_tick(std::shared_ptr<const transforms::Interpolator> i);

// One value from a whole series.
class Reducer {
public:
    virtual ~Reducer() = default;
    virtual Value reduce(const ObservationCollection& c) const = 0;
};
enum class ReducerKind { Average, StandardDeviation };
// Mean and population standard deviation of the numbers (NaN skipped; null for none).
class NumericReducer : public Object, public Reducer {
public:
    explicit NumericReducer(ReducerKind k) : kind_(k) {}
    std::string class_name() const override;
    std::string to_string() const override;
    Value reduce(const ObservationCollection& c) const override;

private:
    ReducerKind kind_;
};

// The default join function: [left, right].
class DefaultJoin : public Object, public BinaryFunction {
public:
    std::string class_name() const override;
    std::string to_string() const override { return "defaultJoinFunction"; }
    Value apply(const Value& a, const Value& b) const override;
};

// A run of a series' observations [offset, offset + length), sharing its storage.
class Segment : public Object {
public:
    Segment(CollectionPtr obs, std::int64_t s, std::int64_t e, std::shared_ptr<const Map> notes = nullptr)
        : observations(std::move(obs)), start(s), end(e), annotations(std::move(notes)) {}
    std::string class_name() const override;
    std::string to_string() const override;
    CollectionPtr observations;
    std::int64_t start, end;
    std::shared_ptr<const Map> annotations;  // null: none
};

// A keyed collection whose series carry annotations (name -> value, one map per key).
class AnnotatedBound : public BoundMultiTimeSeries {
public:
    AnnotatedBound(KeyedTable<CollectionPtr> table, std::vector<std::shared_ptr<const Map>> notes)
        : BoundMultiTimeSeries(std::move(table)), annotations(std::move(notes)) {}
    std::vector<std::shared_ptr<const Map>> annotations;
};
// The annotations of the series at position i (an empty map when it has none).
std::shared_ptr<const Map> annotations_of(const BoundMultiTimeSeries& in, std::size_t i);

using ReduceFn = std::function<Value(const CollectionPtr&)>;
// Every series annotated with r(series) under `key`.
BoundPtr add_annotation(const BoundMultiTimeSeries& in, const Value& key, const ReduceFn& r, const GatePtr& gate);
// Every segment annotated with r(segment) under `key`.
BoundPtr add_segment_annotation(const BoundMultiTimeSeries& in, const Value& key, const ReduceFn& r,
                                const GatePtr& gate);

// The statistics of one series.
class Stats : public Object {
public:
    std::string class_name() const override;
    std::string to_string() const override;
    Value top;
    std::int64_t unique = 0, frequency = 0, count = 0;
    std::shared_ptr<Observation> first, last;
    std::int64_t min_iat = 0, max_iat = 0;
    double mean_iat = 0.0;
};
std::shared_ptr<Stats> describe(const ObservationCollection& c);

// --- operations ------------------------------------------------------------------------
BoundPtr map(const BoundMultiTimeSeries& in, const UnaryFn& f);
BoundPtr map_with_index(const BoundMultiTimeSeries& in, const BinaryFn& f);
BoundPtr map_with_annotation(const BoundMultiTimeSeries& in, const BinaryFn& f);
BoundPtr flat_map(const BoundMultiTimeSeries& in, const UnaryFn& f);
BoundPtr map_series(const BoundMultiTimeSeries& in, const UnaryFn& f);
BoundPtr map_series_key(const BoundMultiTimeSeries& in, const UnaryFn& f);
BoundPtr map_series_with_key(const BoundMultiTimeSeries& in, const BinaryFn& f);
BoundPtr filter(const BoundMultiTimeSeries& in, const FilterFn& f);
BoundPtr filter_series(const BoundMultiTimeSeries& in, const FilterFn& f);
BoundPtr filter_series_key(const BoundMultiTimeSeries& in, const FilterFn& f);
// Values equal to `null_value` (NaN matches NaN, null matches null) filled by the interpolator.
BoundPtr fillna(const BoundMultiTimeSeries& in, const Interp& interp, const Value& null_value);
BoundPtr transform(const BoundMultiTimeSeries& in, std::shared_ptr<const UnaryTransform> t);
BoundPtr transform(const BoundMultiTimeSeries& in, const CollectionPtr& other,
                   std::shared_ptr<const BinaryTransform> t);
BoundPtr transform(const BoundMultiTimeSeries& in, const BoundMultiTimeSeries& other,
                   std::shared_ptr<const BinaryTransform> t);
BoundPtr pair_wise_transform(const BoundMultiTimeSeries& in, std::shared_ptr<const BinaryTransform> t);
BoundPtr lag(const BoundMultiTimeSeries& in, std::int64_t n);
BoundPtr shift(const BoundMultiTimeSeries& in, std::int64_t n, const Value& default_value);
BoundPtr resample(const BoundMultiTimeSeries& in, std::int64_t period, const Interp& interp);
// Key -> reduced value, in key order.
std::shared_ptr<Map> reduce(const BoundMultiTimeSeries& in, const ReduceFn& r, const GatePtr& gate);

// One series over the union of the ticks: at each tick f(list of the values there, in key order).
CollectionPtr aggregate(const BoundMultiTimeSeries& in, const UnaryFn& f);

BoundPtr join(const BoundMultiTimeSeries& left, const BoundMultiTimeSeries& right, JoinKind kind, const BinaryFn& f,
              const Interp& left_interp, const Interp& right_interp);
// One series: the join of two collections.
CollectionPtr join_series(const ObservationCollection& left, const ObservationCollection& right, JoinKind kind,
                          const BinaryFn& f, const Interp& left_interp, const Interp& right_interp);

BoundPtr segment(const BoundMultiTimeSeries& in, std::int64_t window, std::int64_t step, bool enforce_size);
BoundPtr segment_by_time(const BoundMultiTimeSeries& in, std::int64_t window, std::int64_t step);
BoundPtr segment_by_anchor(const BoundMultiTimeSeries& in, const FilterFn& anchor, std::int64_t left_delta,
                           std::int64_t right_delta, std::optional<double> perc);
// Null `f`: a segment starts where the value changes; else where f(previous, value) is true.
BoundPtr segment_by_change_point(const BoundMultiTimeSeries& in, const BinaryFn& f);
// Segments keyed by f(value): consecutive observations with equal keys (every NaN one key) form one segment.
BoundPtr segment_by(const BoundMultiTimeSeries& in, const UnaryFn& f);
BoundPtr segment_by_marker(const BoundMultiTimeSeries& in, const FilterFn& marker, bool start_inclusive,
                           bool end_inclusive, bool requires_start_and_end);
BoundPtr segment_by_markers(const BoundMultiTimeSeries& in, const FilterFn& start, const FilterFn& end,
                            bool start_inclusive, bool end_inclusive, bool start_on_first, bool end_on_first);

// Segment collections.
BoundPtr segments_filter(const BoundMultiTimeSeries& in, const FilterFn& f);
BoundPtr map_segments(const BoundMultiTimeSeries& in, const BinaryFn& f);
BoundPtr transform_segments(const BoundMultiTimeSeries& in, std::shared_ptr<const UnaryTransform> t);
// One series per key of all segments' observations; with `key_f`, keyed by key_f(key).
BoundPtr flatten(const BoundMultiTimeSeries& in, const UnaryFn& key_f);

}  // namespace varnex::engine::collections
