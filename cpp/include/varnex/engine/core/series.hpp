// Lazy series, keyed multi-series and keyed collections.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "varnex/engine/core/callbacks.hpp"
#include "varnex/engine/core/observations.hpp"
#include "varnex/engine/core/trs.hpp"
#include "varnex/engine/core/value.hpp"

namespace varnex::engine {

// A node of a series' expression graph. Evaluating it gives the observations of a tick window.
class SeriesNode {
public:
    virtual ~SeriesNode() = default;
    // Whole series when `window` is empty; else ticks in [first, second] (see
    // ObservationCollection::window for `inclusive_bounds`).
    virtual CollectionPtr evaluate(std::optional<std::pair<std::int64_t, std::int64_t>> window,
                                   bool inclusive_bounds) const = 0;
};

using NodePtr = std::shared_ptr<const SeriesNode>;
using Window = std::optional<std::pair<std::int64_t, std::int64_t>>;

class TimeSeries;

// A transform of one series: the observations of a tick window (whole series when empty) of the
// transformed input. Implementations decide how much of the input they read.
class UnaryTransform {
public:
    virtual ~UnaryTransform() = default;
    virtual CollectionPtr apply(const TimeSeries& input, Window window, bool inclusive_bounds) const = 0;
    // The transform that a keyed series or collection applies to the series of `key`: empty for
    // this one. A transform that changes state of its own as it runs (a model it trains) gives
    // each key its own, made when the key is first asked for and the same for it afterwards, so
    // that the keys, evaluated side by side, never share that state.
    virtual std::shared_ptr<const UnaryTransform> for_key(const Value& key) const;
};

// `t`'s transform for the series of `key` (see UnaryTransform::for_key).
std::shared_ptr<const UnaryTransform> transform_for_key(const std::shared_ptr<const UnaryTransform>& t,
                                                        const Value& key);

// A transform of two series into one.
class BinaryTransform {
public:
    virtual ~BinaryTransform() = default;
    virtual CollectionPtr apply(const TimeSeries& left, const TimeSeries& right, Window window,
                                bool inclusive_bounds) const = 0;
};

// core.timeseries.TimeSeries: a lazy series, optionally on a time reference system.
class TimeSeries : public Object {
public:
    // Transforms a series may stand at over one another from its observations: evaluating a chain
    // of transforms goes one level deeper per transform, on a thread's stack (a few hundred bytes a
    // level, a few times that under a sanitizer), so the deepest chain fits in 512 KiB. Maps,
    // filters and new time references are evaluated (and freed) in a loop and do not count.
    static constexpr std::size_t kMaxTransforms = 1'000;

    // `depth`: transforms over one another from the observations (0 for a series over them).
    TimeSeries(NodePtr node, TRSPtr trs, std::size_t depth = 0)
        : node_(std::move(node)), trs_(std::move(trs)), depth_(depth) {}
    // Frees a chain of any length without one destructor running inside another.
    ~TimeSeries() override;
    TimeSeries(const TimeSeries&) = delete;
    TimeSeries& operator=(const TimeSeries&) = delete;

    // A series over `observations`; `trs` (or, when null, the collection's own) is its reference.
    static std::shared_ptr<TimeSeries> from_observations(CollectionPtr observations, TRSPtr trs);

    std::string class_name() const override;
    std::string to_string() const override;

    const TRSPtr& trs() const { return trs_; }
    // The same observations on `trs`; throws InvalidArgument when this series has no reference.
    std::shared_ptr<TimeSeries> with_trs(TRSPtr trs) const;
    // Values mapped one by one through `f` (ticks kept); evaluated when materialised.
    std::shared_ptr<TimeSeries> map(std::shared_ptr<const UnaryFunction> f) const;
    // The observations whose value passes `f` (ticks and values kept).
    std::shared_ptr<TimeSeries> filter(std::shared_ptr<const FilterFunction> f) const;
    // The series transformed by `t` (with `other` as its right-hand input for a binary one).
    std::shared_ptr<TimeSeries> transform(std::shared_ptr<const UnaryTransform> t) const;
    std::shared_ptr<TimeSeries> transform(std::shared_ptr<const TimeSeries> other,
                                          std::shared_ptr<const BinaryTransform> t) const;

    CollectionPtr materialize() const;
    CollectionPtr materialize(std::int64_t start, std::int64_t end, bool inclusive_bounds) const;

private:
    // The depth of a transform of this series (and `other`): InvalidArgument beyond kMaxTransforms.
    std::size_t transformed_depth(const TimeSeries* other = nullptr) const;

    NodePtr node_;
    TRSPtr trs_;
    std::size_t depth_;
};

using SeriesPtr = std::shared_ptr<const TimeSeries>;

// Ordered key -> item table shared by the keyed types (keys keep their first insertion order).
template <class Item>
class KeyedTable {
public:
    void put(const Value& key, Item item) {
        auto it = index_.find(key);
        if (it != index_.end()) {
            entries_[it->second].second = std::move(item);
            return;
        }
        index_.emplace(key, entries_.size());
        entries_.emplace_back(key, std::move(item));
    }
    const Item* find(const Value& key) const {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &entries_[it->second].second;
    }
    std::size_t size() const { return entries_.size(); }
    const std::vector<std::pair<Value, Item>>& entries() const { return entries_; }

private:
    std::vector<std::pair<Value, Item>> entries_;
    std::unordered_map<Value, std::size_t, ValueHash, KeyEqual> index_;
};

// The keyed collection behind the library's keyed views: key -> observation collection.
class BoundMultiTimeSeries : public Object {
public:
    explicit BoundMultiTimeSeries(KeyedTable<CollectionPtr> table) : table_(std::move(table)) {}
    std::string class_name() const override;
    std::string to_string() const override;
    std::size_t size() const { return table_.size(); }
    // Null when the key is absent.
    CollectionPtr get(const Value& key) const;
    bool contains(const Value& key) const { return table_.find(key) != nullptr; }
    const std::vector<std::pair<Value, CollectionPtr>>& entries() const { return table_.entries(); }

private:
    KeyedTable<CollectionPtr> table_;
};

// core.timeseries.MultiTimeSeries: key -> series.
class MultiTimeSeries : public Object {
public:
    explicit MultiTimeSeries(KeyedTable<SeriesPtr> table) : table_(std::move(table)) {}
    // One series per entry of `map`, whose values must be series (TypeMismatch otherwise).
    static std::shared_ptr<MultiTimeSeries> from_map(const Map& map);
    // Pairs (key, Observation) grouped by key in order of first appearance, ticks sorted stably.
    static std::shared_ptr<MultiTimeSeries> from_observations(const List& pairs);

    std::string class_name() const override;
    std::string to_string() const override;
    std::size_t size() const { return table_.size(); }
    const std::vector<std::pair<Value, SeriesPtr>>& entries() const { return table_.entries(); }
    std::shared_ptr<BoundMultiTimeSeries> materialize() const;
    std::shared_ptr<BoundMultiTimeSeries> materialize(std::int64_t start, std::int64_t end,
                                                      bool inclusive_bounds) const;
    // Every member series transformed by `t`, keys kept.
    std::shared_ptr<MultiTimeSeries> transform(std::shared_ptr<const UnaryTransform> t) const;

private:
    KeyedTable<SeriesPtr> table_;
};

}  // namespace varnex::engine
