/*
 * Keeps a time series as a graph of derivation nodes and computes it when it is materialized; no
 * result is cached, so materializing again computes again. The window asked for travels down the
 * chain of map, filter and re-basing nodes, each widening or dropping it as its derivation
 * requires, and the observations travel back up while each node derives its own. A transform
 * instead holds whole series and reads them by itself, so transforms nest calls and their depth is
 * limited. Destructors hand what they own to one release queue per thread, which keeps the stack
 * flat. Keyed series apply the same operations key by key.
 */
#include "varnex/engine/core/series.hpp"

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "varnex/engine/errors.hpp"

namespace varnex::engine {

namespace {

// Without a window the very same collection is returned, shared and not copied.
CollectionPtr apply_window(const CollectionPtr& c, Window window, bool inclusive_bounds) {
    if (!window) return c;
    return c->window(window->first, window->second, inclusive_bounds);
}

// Drops `part` without one destructor running inside another: what a destructor drops while this
// thread is already dropping a part is queued and dropped after it, so a chain of nodes (or of
// series over series) of any length is freed in a loop.
void release(std::shared_ptr<const void> part) noexcept {
    // Points at the queue of the outermost call running on this thread and is null otherwise. Each
    // thread has its own, so threads freeing different chains do not meet.
    thread_local std::vector<std::shared_ptr<const void>>* pending = nullptr;
    if (pending) {
        pending->push_back(std::move(part));
        return;
    }
    std::vector<std::shared_ptr<const void>> queue;
    pending = &queue;
    // If this was the last owner, the destructor run here calls release again and lands in the
    // branch above. For a chain B to C to D, dropping B queues C, and the loop then drops C, which
    // queues D.
    part.reset();
    while (!queue.empty()) {
        // The part leaves the queue before it is dropped, because dropping it can push onto the
        // same vector and move its storage.
        std::shared_ptr<const void> next = std::move(queue.back());
        queue.pop_back();
        next.reset();
    }
    // The queue dies with this call, so the pointer is cleared first; otherwise the next release
    // on this thread would push into a dead vector.
    pending = nullptr;
}

// The end of a chain. It is no ChainNode, so the loop in ChainNode::evaluate stops here.
class SourceNode : public SeriesNode {
public:
    explicit SourceNode(CollectionPtr c) : c_(std::move(c)) {}
    CollectionPtr evaluate(Window window, bool inclusive_bounds) const override {
        return apply_window(c_, window, inclusive_bounds);
    }

private:
    CollectionPtr c_;
};

// A derivation that reads a window of its input's observations and derives its own from them.
// A chain of such nodes, however long, is evaluated in a loop, one node after another, and never
// one call inside another.
class ChainNode : public SeriesNode {
public:
    explicit ChainNode(NodePtr input) : input_(std::move(input)) {}
    // Leaving the input to the member's own destruction would nest one destructor call per node.
    // An input that other nodes still share just loses one owner.
    ~ChainNode() override { release(std::move(input_)); }
    CollectionPtr evaluate(Window window, bool inclusive_bounds) const final;

protected:
    // The window (and bounds) this node reads of its input for its own `window`.
    virtual std::pair<Window, bool> input_window(Window window, bool inclusive_bounds) const {
        // Passing the window through suits a node whose observations sit at the same ticks as its
        // input's. An override that reads more than `window` has to cut the result in derive.
        return {window, inclusive_bounds};
    }
    // The node's observations of `window` from what it read of its input.
    virtual CollectionPtr derive(const CollectionPtr& in, Window window, bool inclusive_bounds) const = 0;

private:
    NodePtr input_;
};

// Works in two passes: down the chain to collect what each node must read, then back up to derive.
// For a map over a re-based source and the window 10 to 20, both levels record 10 to 20, the
// source is read whole, the re-basing node cuts to 10 to 20, and the map works on that cut.
CollectionPtr ChainNode::evaluate(Window window, bool inclusive_bounds) const {
    struct Level {
        const ChainNode* node;
        Window window;
        bool inclusive_bounds;
    };
    std::vector<Level> levels;
    const SeriesNode* node = this;
    while (const auto* chain = dynamic_cast<const ChainNode*>(node)) {
        // The level keeps the window asked of this node; the next line overwrites it with the one
        // asked of its input.
        levels.push_back({chain, window, inclusive_bounds});
        std::tie(window, inclusive_bounds) = chain->input_window(window, inclusive_bounds);
        node = chain->input_.get();
    }
    // The first node that is no ChainNode, a source or a transform, evaluates itself.
    CollectionPtr out = node->evaluate(window, inclusive_bounds);
    // Deepest node first, since each derivation takes the result of the one below it.
    for (auto level = levels.rbegin(); level != levels.rend(); ++level)
        out = level->node->derive(out, level->window, level->inclusive_bounds);
    return out;
}

class RebaseNode : public ChainNode {
public:
    RebaseNode(NodePtr input, TRSPtr from, TRSPtr to)
        : ChainNode(std::move(input)), from_(std::move(from)), to_(std::move(to)) {}

protected:
    // The window counts ticks of the new system while the input counts in the old one, so the
    // input is read whole and the cut follows in derive.
    std::pair<Window, bool> input_window(Window, bool) const override { return {std::nullopt, false}; }
    CollectionPtr derive(const CollectionPtr& all, Window window, bool inclusive_bounds) const override {
        // Rounding down can bring ticks together: from one-second to one-minute ticks with the
        // same start, 0, 59 and 60 become 0, 0 and 1. Ascending ticks never get out of order.
        std::vector<std::int64_t> ticks(all->size());
        for (std::size_t i = 0; i < ticks.size(); ++i) ticks[i] = TRS::rebase(all->tick(i), *from_, *to_);
        CollectionPtr rebased = all->with_ticks(Buffer<std::int64_t>::own(std::move(ticks)), to_);
        return apply_window(rebased, window, inclusive_bounds);
    }

private:
    TRSPtr from_, to_;
};

class MapNode : public ChainNode {
public:
    MapNode(NodePtr input, std::shared_ptr<const UnaryFunction> f) : ChainNode(std::move(input)), f_(std::move(f)) {}

protected:
    CollectionPtr derive(const CollectionPtr& in, Window, bool) const override {
        // A null result means that the numeric form does not apply here, not that mapping failed.
        // The loop below then applies the function value by value. The window needs no further
        // cut, as the input was read with the same one.
        if (CollectionPtr fast = map_numeric(in)) return fast;
        std::vector<std::int64_t> ticks(in->ticks().span().begin(), in->ticks().span().end());
        std::vector<Value> values;
        values.reserve(in->size());
        for (std::size_t i = 0; i < in->size(); ++i) values.push_back(f_->apply(in->value(i)));
        return ObservationCollection::from_values(std::move(ticks), std::move(values), in->trs());
    }

private:
    // Scalar numeric columns go through the function's numeric form, buffer to buffer.
    CollectionPtr map_numeric(const CollectionPtr& in) const {
        // Keyed collections and those without buffers go value by value, as do columns of vectors,
        // whose vector_length is not 0.
        if (in->keyed() || !in->buffer_backed()) return nullptr;
        const Column& col = in->column();
        if (!col.is_numeric() || col.vector_length != 0) return nullptr;
        // Declared outside the branch because `x` may view it until the function has run. Doubles
        // are viewed in place; other numeric types are converted first.
        std::vector<double> converted;
        std::span<const double> x;
        if (const auto* d = std::get_if<Buffer<double>>(&col.data)) {
            x = d->span();
        } else {
            converted.resize(col.elements());
            for (std::size_t k = 0; k < converted.size(); ++k) converted[k] = col.element(k).to_double();
            x = converted;
        }
        auto [out, data] = Buffer<double>::allocate(x.size());
        // A function that declines the numeric form returns false; the new buffer is then dropped
        // and the caller falls back to the loop.
        if (!f_->apply_doubles(x, std::span<double>(data, x.size()))) return nullptr;
        // The result is a scalar column of doubles, whatever numeric type the input had.
        return in->with_values(Column{std::move(out), 0});
    }

    std::shared_ptr<const UnaryFunction> f_;
};

class FilterNode : public ChainNode {
public:
    FilterNode(NodePtr input, std::shared_ptr<const FilterFunction> f)
        : ChainNode(std::move(input)), f_(std::move(f)) {}

protected:
    // The neighbours that an inclusive window adds are those of the filtered series: the input's
    // own neighbours of the bounds may not pass, and an input observation at a bound that does
    // not pass leaves the filtered series without one there. Such a window is cut after filtering.
    std::pair<Window, bool> input_window(Window window, bool inclusive_bounds) const override {
        // Take ticks 1, 2, 5 and 8, a filter that rejects 2, and the inclusive window 4 to 6.
        // Cutting first would bring in 2 and 8 and lose 2 to the filter, although 1 is the left
        // neighbour in the filtered series.
        if (window && inclusive_bounds) return {std::nullopt, false};
        return {window, inclusive_bounds};
    }
    CollectionPtr derive(const CollectionPtr& in, Window window, bool inclusive_bounds) const override {
        // The condition has to match the one in input_window: just in this case was the input read
        // whole. In the other cases it is already cut.
        if (window && inclusive_bounds) return apply_window(kept(in), window, true);
        return kept(in);
    }

private:
    // Ticks and values are appended together, so they stay parallel. If nothing passes, the
    // collection is built from two empty vectors.
    CollectionPtr kept(const CollectionPtr& in) const {
        std::vector<std::int64_t> ticks;
        std::vector<Value> values;
        for (std::size_t i = 0; i < in->size(); ++i) {
            Value v = in->value(i);
            if (!f_->test(v)) continue;
            ticks.push_back(in->tick(i));
            values.push_back(std::move(v));
        }
        return ObservationCollection::from_values(std::move(ticks), std::move(values), in->trs());
    }

    std::shared_ptr<const FilterFunction> f_;
};

// Not a ChainNode: the transform gets the series itself and decides what to read of it. It must
// honour the window, as the node does not cut what comes back.
class TransformNode : public SeriesNode {
public:
    TransformNode(SeriesPtr input, std::shared_ptr<const UnaryTransform> t)
        : input_(std::move(input)), t_(std::move(t)) {}
    ~TransformNode() override { release(std::move(input_)); }
    CollectionPtr evaluate(Window window, bool inclusive_bounds) const override {
        CollectionPtr out = t_->apply(*input_, window, inclusive_bounds);
        // Stopping a null result here lets the nodes above use their input without a check.
        if (!out) throw TypeMismatch("the transform gave no observation collection");
        return out;
    }

private:
    SeriesPtr input_;
    std::shared_ptr<const UnaryTransform> t_;
};

class BinaryTransformNode : public SeriesNode {
public:
    BinaryTransformNode(SeriesPtr left, SeriesPtr right, std::shared_ptr<const BinaryTransform> t)
        : left_(std::move(left)), right_(std::move(right)), t_(std::move(t)) {}
    // Both sides go through the queue. The same series may stand on both; the first release then
    // merely gives up one of its owners.
    ~BinaryTransformNode() override {
        release(std::move(left_));
        release(std::move(right_));
    }
    CollectionPtr evaluate(Window window, bool inclusive_bounds) const override {
        CollectionPtr out = t_->apply(*left_, *right_, window, inclusive_bounds);
        if (!out) throw TypeMismatch("the transform gave no observation collection");
        return out;
    }

private:
    SeriesPtr left_, right_;
    std::shared_ptr<const BinaryTransform> t_;
};

}  // namespace

// --- TimeSeries ----------------------------------------------------------------------

std::shared_ptr<TimeSeries> TimeSeries::from_observations(CollectionPtr observations, TRSPtr trs) {
    if (!observations) throw TypeMismatch("fromObservations needs an observation collection");
    // Without a system of its own the series takes over the collection's.
    if (!trs) trs = observations->trs();
    // This relabels and does not re-base: tick 5 stays 5 but is now counted in `trs`. Use with_trs
    // to keep the instants instead.
    if (trs != observations->trs()) observations = observations->with_ticks(observations->ticks(), trs);
    return std::make_shared<TimeSeries>(std::make_shared<SourceNode>(std::move(observations)), std::move(trs));
}

std::string TimeSeries::class_name() const { return std::string(kEnginePackage) + ".core.timeseries.TimeSeries"; }

// Evaluates the whole series, with the full cost of its derivations.
std::string TimeSeries::to_string() const { return materialize()->to_string(); }

TimeSeries::~TimeSeries() { release(std::move(node_)); }

// Counts transforms on the longest path: sides of depth 2 and 5 give 6. Map, filter and with_trs
// pass the depth on unchanged because they are evaluated in a loop, while transforms run inside
// one another and use up stack.
std::size_t TimeSeries::transformed_depth(const TimeSeries* other) const {
    const std::size_t depth = std::max(depth_, other ? other->depth_ : 0) + 1;
    if (depth > kMaxTransforms)
        throw InvalidArgument("a series can be transformed at most " + std::to_string(kMaxTransforms) +
                              " times over from its observations; materialize it and go on from the result");
    return depth;
}

std::shared_ptr<TimeSeries> TimeSeries::with_trs(TRSPtr trs) const {
    if (!trs) throw TypeMismatch("withTRS needs a time reference system");
    if (!trs_) throw InvalidArgument("the series has no time reference system and cannot be re-based");
    // The new node shares this series' node, so the series itself stays as it was. `trs` is copied
    // for both uses, not moved, since the order in which arguments are evaluated is not fixed.
    return std::make_shared<TimeSeries>(std::make_shared<RebaseNode>(node_, trs_, trs), trs, depth_);
}

std::shared_ptr<TimeSeries> TimeSeries::map(std::shared_ptr<const UnaryFunction> f) const {
    if (!f) throw TypeMismatch("map needs a unary function");
    return std::make_shared<TimeSeries>(std::make_shared<MapNode>(node_, std::move(f)), trs_, depth_);
}

std::shared_ptr<TimeSeries> TimeSeries::filter(std::shared_ptr<const FilterFunction> f) const {
    if (!f) throw TypeMismatch("filter needs a filter function");
    return std::make_shared<TimeSeries>(std::make_shared<FilterNode>(node_, std::move(f)), trs_, depth_);
}

// Null says that the transform has no version of its own for the key.
std::shared_ptr<const UnaryTransform> UnaryTransform::for_key(const Value&) const { return {}; }

std::shared_ptr<const UnaryTransform> transform_for_key(const std::shared_ptr<const UnaryTransform>& t,
                                                        const Value& key) {
    auto own = t->for_key(key);
    return own ? own : t;
}

std::shared_ptr<TimeSeries> TimeSeries::transform(std::shared_ptr<const UnaryTransform> t) const {
    if (!t) throw TypeMismatch("transform needs a unary transform");
    // The depth is checked before a node is built, so a refused transform leaves nothing behind.
    const std::size_t depth = transformed_depth();
    // The node becomes an owner of this series, which therefore has to be held by a shared_ptr
    // already; otherwise shared_from_this throws.
    auto self = std::static_pointer_cast<const TimeSeries>(shared_from_this());
    return std::make_shared<TimeSeries>(std::make_shared<TransformNode>(std::move(self), std::move(t)), trs_, depth);
}

// The result takes the time reference system of the left series. The right one is handed over as
// it is, without re-basing.
std::shared_ptr<TimeSeries> TimeSeries::transform(std::shared_ptr<const TimeSeries> other,
                                                  std::shared_ptr<const BinaryTransform> t) const {
    if (!other) throw TypeMismatch("transform needs a right-hand series");
    if (!t) throw TypeMismatch("transform needs a binary transform");
    const std::size_t depth = transformed_depth(other.get());
    auto self = std::static_pointer_cast<const TimeSeries>(shared_from_this());
    return std::make_shared<TimeSeries>(std::make_shared<BinaryTransformNode>(std::move(self), std::move(other),
                                                                              std::move(t)),
                                        trs_, depth);
}

CollectionPtr TimeSeries::materialize() const { return node_->evaluate(std::nullopt, false); }

CollectionPtr TimeSeries::materialize(std::int64_t start, std::int64_t end, bool inclusive_bounds) const {
    // The bounds are ticks in the series' own system, so after with_trs they count in the new one.
    return node_->evaluate(std::make_pair(start, end), inclusive_bounds);
}

// --- BoundMultiTimeSeries ------------------------------------------------------------------

std::string BoundMultiTimeSeries::class_name() const {
    return std::string(kEnginePackage) + ".core.timeseries.BoundMultiTimeSeries";
}

std::string BoundMultiTimeSeries::to_string() const {
    std::string s = "{";
    bool first = true;
    for (const auto& [k, c] : table_.entries()) {
        if (!first) s += ", ";
        first = false;
        s += k.to_string() + "=" + c->to_string();
    }
    return s + "}";
}

// An absent key gives null and does not throw.
CollectionPtr BoundMultiTimeSeries::get(const Value& key) const {
    const CollectionPtr* c = table_.find(key);
    return c ? *c : nullptr;
}

// --- MultiTimeSeries ---------------------------------------------------------------------

std::shared_ptr<MultiTimeSeries> MultiTimeSeries::from_map(const Map& map) {
    KeyedTable<SeriesPtr> table;
    for (const auto& [k, v] : map.entries()) {
        auto ts = v.object_as<TimeSeries>();
        // One wrong value fails the whole call; no partial result is returned.
        if (!ts) throw TypeMismatch("the map value under the key " + k.to_string() + " is not a time series");
        table.put(k, std::move(ts));
    }
    return std::make_shared<MultiTimeSeries>(std::move(table));
}

// Sorts the observations into one group per key, in input order. Keys a, b, a give group 0 with
// the first and third observation and group 1 with the second.
std::shared_ptr<MultiTimeSeries> MultiTimeSeries::from_observations(const List& pairs) {
    KeyedTable<std::size_t> group_of;
    std::vector<std::pair<std::vector<std::int64_t>, std::vector<Value>>> groups;
    const std::vector<Value> items = pairs.values();
    for (std::size_t i = 0; i < items.size(); ++i) {
        auto pair = items[i].object_as<Pair>();
        auto obs = pair ? pair->right.object_as<Observation>() : nullptr;
        if (!obs) throw TypeMismatch("element " + std::to_string(i) + " is not a pair of a key and an observation");
        const std::size_t* g = group_of.find(pair->left);
        // A new key gets the index of the group appended below, so the put and the emplace_back
        // belong together.
        std::size_t gi = g ? *g : groups.size();
        if (!g) {
            group_of.put(pair->left, gi);
            groups.emplace_back();
        }
        groups[gi].first.push_back(obs->tick);
        groups[gi].second.push_back(obs->value);
    }
    KeyedTable<SeriesPtr> table;
    // Each index stands under one key, so each group is moved from just once.
    for (const auto& [key, gi] : group_of.entries()) {
        auto coll =
            ObservationCollection::from_values(std::move(groups[gi].first), std::move(groups[gi].second), nullptr);
        table.put(key, TimeSeries::from_observations(std::move(coll), nullptr));
    }
    return std::make_shared<MultiTimeSeries>(std::move(table));
}

std::string MultiTimeSeries::class_name() const {
    return std::string(kEnginePackage) + ".core.timeseries.MultiTimeSeries";
}

std::string MultiTimeSeries::to_string() const { return materialize()->to_string(); }

std::shared_ptr<BoundMultiTimeSeries> MultiTimeSeries::materialize() const {
    KeyedTable<CollectionPtr> t;
    for (const auto& [k, s] : table_.entries()) t.put(k, s->materialize());
    return std::make_shared<BoundMultiTimeSeries>(std::move(t));
}

std::shared_ptr<BoundMultiTimeSeries> MultiTimeSeries::materialize(std::int64_t start, std::int64_t end,
                                                                   bool inclusive_bounds) const {
    KeyedTable<CollectionPtr> t;
    // Every key gets the same bounds, and each series reads them in its own ticks.
    for (const auto& [k, s] : table_.entries()) t.put(k, s->materialize(start, end, inclusive_bounds));
    return std::make_shared<BoundMultiTimeSeries>(std::move(t));
}

std::shared_ptr<MultiTimeSeries> MultiTimeSeries::transform(std::shared_ptr<const UnaryTransform> t) const {
    if (!t) throw TypeMismatch("transform needs a unary transform");
    KeyedTable<SeriesPtr> out;
    // A transform may supply its own version for a key; otherwise all keys share `t`. The depth
    // limit is checked for each series, and one failure fails the call.
    for (const auto& [k, s] : table_.entries()) out.put(k, s->transform(transform_for_key(t, k)));
    return std::make_shared<MultiTimeSeries>(std::move(out));
}

}  // namespace varnex::engine
