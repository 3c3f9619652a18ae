// Stages of one input: value maps and filters, new time references, sinks, gap filling and
// resampling.
#include <algorithm>
#include <cmath>
#include <limits>

#include "runtime.hpp"
#include "varnex/engine/errors.hpp"

namespace varnex::engine::streaming {

namespace {

// A stage that works on each batch as a whole and keeps nothing between batches.
class Stateless : public Node {
public:
    Stateless(Pipeline* p, Node* in) : Node(p, {in}, in->keyed(), in->trs(), in->lanes_below()) {}

protected:
    virtual void apply(Batch& b) = 0;
    void process(std::size_t, std::size_t lane, Batch& b) override {
        if (!b.empty()) apply(b);
        emit(lane, b, input_wm(lane, 0));
    }
};

class MapNode : public Stateless {
public:
    MapNode(Pipeline* p, Node* in, UnaryFn f) : Stateless(p, in), f_(std::move(f)) {}

protected:
    void apply(Batch& b) override {
        if (!f_.gate && std::all_of(b.values.begin(), b.values.end(), [](const Value& v) { return v.is_double(); })) {
            thread_local std::vector<double> x, y;  // kept from batch to batch
            x.resize(b.size());
            y.resize(b.size());
            for (std::size_t i = 0; i < x.size(); ++i) x[i] = b.values[i].as_double();
            if (f_.f->apply_doubles(x, y)) {
                for (std::size_t i = 0; i < y.size(); ++i) b.values[i] = Value(y[i]);
                return;
            }
        }
        collections::gated(f_.gate, [&] {
            for (Value& v : b.values) v = f_.f->apply(v);
        });
    }

private:
    UnaryFn f_;
};

class MapWithKeyNode : public Stateless {
public:
    MapWithKeyNode(Pipeline* p, Node* in, BinaryFn f) : Stateless(p, in), f_(std::move(f)) {}

protected:
    void apply(Batch& b) override {
        collections::gated(f_.gate, [&] {
            const Value none;
            for (std::size_t i = 0; i < b.size(); ++i)
                b.values[i] = f_.f->apply(b.keys.empty() ? none : b.keys[i], b.values[i]);
        });
    }

private:
    BinaryFn f_;
};

class FilterNode : public Stateless {
public:
    FilterNode(Pipeline* p, Node* in, FilterFn f) : Stateless(p, in), f_(std::move(f)) {}

protected:
    void apply(Batch& b) override {
        std::size_t kept = 0;
        collections::gated(f_.gate, [&] {
            for (std::size_t i = 0; i < b.size(); ++i) {
                if (!f_.f->test(b.values[i])) continue;
                if (kept != i) {
                    if (!b.keys.empty()) b.keys[kept] = std::move(b.keys[i]);
                    b.ticks[kept] = b.ticks[i];
                    b.values[kept] = std::move(b.values[i]);
                }
                ++kept;
            }
        });
        if (!b.keys.empty()) b.keys.resize(kept);
        b.ticks.resize(kept);
        b.values.resize(kept);
    }

private:
    FilterFn f_;
};

class FlatMapNode : public Stateless {
public:
    FlatMapNode(Pipeline* p, Node* in, UnaryFn f) : Stateless(p, in), f_(std::move(f)) {}

protected:
    void apply(Batch& b) override {
        Batch out;
        collections::gated(f_.gate, [&] {
            for (std::size_t i = 0; i < b.size(); ++i) {
                const Value r = f_.f->apply(b.values[i]);
                auto l = r.object_as<List>();
                if (!l) throw TypeMismatch("the function of lisvorn must return a list");
                for (const Value& x : l->values()) {
                    if (!b.keys.empty()) out.keys.push_back(b.keys[i]);
                    out.add(b.ticks[i], x);
                }
            }
        });
        b = std::move(out);
    }

private:
    UnaryFn f_;
};

class WithTrsNode : public Node {
public:
    WithTrsNode(Pipeline* p, Node* in, TRSPtr trs)
        : Node(p, {in}, in->keyed(), std::move(trs), in->lanes_below()), from_(in->trs()) {}

protected:
    void process(std::size_t, std::size_t lane, Batch& b) override {
        for (auto& t : b.ticks) t = TRS::rebase(t, *from_, *trs_);
        const std::int64_t wm = input_wm(lane, 0);
        const bool edge = wm == kEndTick || wm == std::numeric_limits<std::int64_t>::min();
        emit(lane, b, edge ? wm : TRS::rebase(wm, *from_, *trs_));
    }

private:
    TRSPtr from_;
};

class SinkNode : public Node {
public:
    SinkNode(Pipeline* p, Node* in, std::shared_ptr<Sink> sink)
        : Node(p, {in}, in->keyed(), in->trs(), in->lanes_below()), sink_(std::move(sink)) {}

protected:
    void process(std::size_t, std::size_t lane, Batch& b) override {
        if (!b.empty()) sink_->dump(b, keyed_);
        emit(lane, b, input_wm(lane, 0));
    }

private:
    std::shared_ptr<Sink> sink_;
};

bool matches_null(const Value& v, const Value& null_value) {
    const bool nan = v.is_double() && std::isnan(v.as_double());
    if (null_value.is_null()) return v.is_null() || nan;
    if (null_value.is_double() && std::isnan(null_value.as_double())) return nan || v.is_null();
    return v == null_value;
}

// Values equal to the null value are filled once a known value follows them (or the input ends);
// a local interpolator sees the retained known values before them and all that arrived after,
// any other the window of stream_window.
class FillnaNode : public Node {
public:
    FillnaNode(Pipeline* p, Node* in, Interp interp, Value null_value)
        : Node(p, {in}, in->keyed(), in->trs(), in->lanes_below()),
          interp_(std::move(interp)),
          null_(std::move(null_value)),
          keys_(in->lanes_below(), in->keyed()) {}

protected:
    struct State {
        Run known;
        Fifo<std::tuple<std::int64_t, Value, bool>> pending;  // tick, value, is null
        std::optional<std::int64_t> last_known;
    };

    void process(std::size_t, std::size_t lane, Batch& b) override {
        Batch& out = scratch(lane);
        under_gates({&interp_.gate}, [&] {
            keys_.by_key(lane, b, [&](const Value& key, State& s, std::span<const std::uint32_t> idx) {
                for (std::uint32_t i : idx) {
                    const bool null = matches_null(b.values[i], null_);
                    if (!null) {
                        // A NaN or null that is not the null value stays, but is no neighbour for
                        // an interpolator.
                        if (known(b.values[i])) s.last_known = b.ticks[i];
                        s.known.push(b.ticks[i], b.values[i]);
                    }
                    s.pending.emplace_back(b.ticks[i], std::move(b.values[i]), null);
                }
                resolve(key, s, false, out);
            });
        });
        emit(lane, out, watermark(lane));
    }

    void flush(std::size_t lane) override {
        Batch& out = scratch(lane);
        under_gates({&interp_.gate},
                    [&] { keys_.each(lane, [&](const Value& key, State& s) { resolve(key, s, true, out); }); });
        emit(lane, out, kEndTick);
    }

private:
    std::int64_t watermark(std::size_t lane) {
        std::int64_t wm = input_wm(lane, 0);
        keys_.each(lane, [&](const Value&, State& s) {
            if (!s.pending.empty()) wm = std::min(wm, std::get<0>(s.pending.front()));
        });
        return wm;
    }

    void resolve(const Value& key, State& s, bool ended, Batch& out) {
        const bool future = interp_.f != nullptr && !ended;
        std::size_t n = 0;
        std::vector<std::int64_t> at;
        for (const auto& [t, v, null] : s.pending) {
            if (null) {
                if (future && !(s.last_known && *s.last_known > t)) break;
                at.push_back(t);
            }
            ++n;
        }
        if (n == 0) return;
        std::vector<Value> filled;
        if (!fill_in_order(s, n, at.size(), filled))
            filled = interpolate(interp_, s.known.tick_span(), s.known.value_span(), at, trs_);
        for (std::size_t k = 0, g = 0; k < n; ++k) {
            auto& [t, v, null] = s.pending.front();
            if (keyed_) out.keys.push_back(key);
            out.add(t, null ? std::move(filled[g++]) : std::move(v));
            s.pending.pop_front();
        }
        // Keep the known values after the first pending gap, the last few before it and the latest
        // one that is no NaN before those.
        std::size_t keep_from = s.known.size();
        if (!s.pending.empty()) {
            const std::int64_t first = std::get<0>(s.pending.front());
            const auto ticks = s.known.tick_span();
            keep_from = static_cast<std::size_t>(std::lower_bound(ticks.begin(), ticks.end(), first) - ticks.begin());
        }
        s.known.drop_history(keep_from > kHistory ? keep_from - kHistory : 0, keep_from);
    }

    // The values of the first `gaps` gaps among the first `n` pending observations, filled as the
    // batch operation fills them: over the retained history and the pending observations in their
    // order of arrival (at a repeated tick a known value after a gap is its next one). With another
    // null value a NaN of the series' own is NaN here too: no neighbour, and its value is not taken.
    // False when the interpolator has no such form or a value is no number.
    bool fill_in_order(const State& s, std::size_t n, std::size_t gaps, std::vector<Value>& filled) const {
        if (!interp_.f || gaps == 0) return false;
        std::size_t later_known = 0;  // the pending known values: the last of s.known
        for (const auto& p : s.pending)
            if (!std::get<2>(p)) ++later_known;
        const std::size_t history = s.known.size() - later_known;
        std::vector<std::int64_t> ticks;
        std::vector<double> values;
        std::vector<char> gap;
        ticks.reserve(history + s.pending.size());
        values.reserve(history + s.pending.size());
        for (std::size_t i = 0; i < history; ++i) {
            const Value& v = s.known.value(i);
            if (!v.is_number()) return false;
            ticks.push_back(s.known.tick(i));
            values.push_back(v.to_double());
            gap.push_back(0);
        }
        for (const auto& [t, v, null] : s.pending) {
            if (!null && !v.is_number()) return false;
            ticks.push_back(t);
            values.push_back(null ? std::numeric_limits<double>::quiet_NaN() : v.to_double());
            gap.push_back(null ? 1 : 0);
        }
        bool ok = false;
        if (interp_.f->local())
            collections::gated(interp_.gate, [&] { ok = interp_.f->fill_in_order(ticks, values); });
        else
            ok = fill_windows(ticks, values, gap, history + n);
        if (!ok) return false;
        filled.clear();
        std::size_t k = 0;
        for (const auto& p : s.pending) {
            if (k == n) break;
            if (std::get<2>(p)) filled.emplace_back(values[history + k]);
            ++k;
        }
        return filled.size() == gaps;
    }

    // fill_in_order of an interpolator that is not local: the gaps before `end`, each over the
    // window of stream_window among the other observations (the known ones and NaN values of the
    // series' own), in their order; gaps with no other observation between them share one.
    bool fill_windows(const std::vector<std::int64_t>& ticks, std::vector<double>& values, const std::vector<char>& gap,
                      std::size_t end) const {
        std::vector<std::int64_t> kt;
        std::vector<double> kv;
        std::vector<std::size_t> at, place;  // a gap's position, and the other observations before it
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (!gap[i]) {
                kt.push_back(ticks[i]), kv.push_back(values[i]);
            } else if (i < end) {
                at.push_back(i), place.push_back(kt.size());
            }
        }
        auto is_known = [&](std::size_t i) { return !std::isnan(kv[i]); };
        std::vector<std::int64_t> wt;
        std::vector<double> wv;
        for (std::size_t g = 0; g < at.size();) {
            const std::int64_t t = ticks[at[g]];
            const auto from = static_cast<std::size_t>(std::lower_bound(kt.begin(), kt.end(), t) - kt.begin());
            const StreamWindow w = stream_window(std::span<const std::int64_t>(kt), from, t, is_known);
            std::size_t h = g + 1;
            while (h < at.size() && place[h] == place[g] && ticks[at[h]] == t) ++h;
            wt.clear();
            wv.clear();
            if (w.extra >= 0) {
                wt.push_back(kt[static_cast<std::size_t>(w.extra)]);
                wv.push_back(kv[static_cast<std::size_t>(w.extra)]);
            }
            for (std::size_t k = w.lo; k < place[g]; ++k) wt.push_back(kt[k]), wv.push_back(kv[k]);
            const std::size_t first = wt.size();
            for (std::size_t k = g; k < h; ++k) wt.push_back(t), wv.push_back(std::numeric_limits<double>::quiet_NaN());
            for (std::size_t k = place[g]; k < w.hi; ++k) wt.push_back(kt[k]), wv.push_back(kv[k]);
            bool ok = false;
            collections::gated(interp_.gate, [&] { ok = interp_.f->fill_in_order(wt, wv); });
            if (!ok) return false;
            for (std::size_t k = g; k < h; ++k) values[at[k]] = wv[first + (k - g)];
            g = h;
        }
        return true;
    }

    Interp interp_;
    Value null_;
    PerKey<State> keys_;
};

// Grid ticks first tick + k * period up to each key's latest tick: the first observation at a grid
// tick keeps its value, the others are interpolated once a later known value has arrived.
class ResampleNode : public Node {
public:
    ResampleNode(Pipeline* p, Node* in, std::int64_t period, Interp interp)
        : Node(p, {in}, in->keyed(), in->trs(), in->lanes_below()),
          period_(period),
          interp_(std::move(interp)),
          keys_(in->lanes_below(), in->keyed()) {}

protected:
    // An observation at a grid tick, or `count` grid ticks from `tick` on to be interpolated.
    struct Slot {
        std::int64_t tick;
        Value value;
        bool interpolated;
        std::uint64_t count = 1;
    };
    struct State {
        bool started = false, done = false;
        std::int64_t next = 0;
        std::optional<std::int64_t> last_known;
        Run history;
        Fifo<Slot> pending;
    };

    // The interpolator is entered under its gate for each run of ticks it fills, so that a long
    // gap can be handed on in parts, each waiting for room below without holding the gate.
    void process(std::size_t, std::size_t lane, Batch& b) override {
        Batch& out = scratch(lane);
        keys_.by_key(lane, b, [&](const Value& key, State& s, std::span<const std::uint32_t> idx) {
            for (std::uint32_t i : idx) {
                const std::int64_t t = b.ticks[i];
                if (!s.started) {
                    s.started = true;
                    s.next = t;
                }
                if (!s.done && t > s.next) {
                    const std::uint64_t gap = static_cast<std::uint64_t>(t) - static_cast<std::uint64_t>(s.next);
                    const std::uint64_t n = (gap - 1) / static_cast<std::uint64_t>(period_) + 1;  // grid ticks < t
                    if (n - 1 >= 100000000)
                        throw InvalidArgument("the period would make more than 10^8 ticks for one series");
                    s.pending.push_back({s.next, Value(), true, n});
                    advance(s, n);
                }
                if (!s.done && t == s.next) {
                    s.pending.push_back({t, b.values[i], false});
                    advance(s, 1);
                }
                if (known(b.values[i])) s.last_known = t;
                s.history.push(t, std::move(b.values[i]));
            }
            resolve(lane, key, s, false, out);
        });
        std::int64_t wm = input_wm(lane, 0);
        keys_.each(lane, [&](const Value&, State& s) {
            if (!s.pending.empty())
                wm = std::min(wm, s.pending.front().tick);
            else if (s.started && !s.done)
                wm = std::min(wm, s.next);
        });
        emit(lane, out, wm);
    }

    void flush(std::size_t lane) override {
        Batch& out = scratch(lane);
        keys_.each(lane, [&](const Value& key, State& s) { resolve(lane, key, s, true, out); });
        emit(lane, out, kEndTick);
    }

private:
    // Moves the next grid tick k periods on; done past the largest tick.
    void advance(State& s, std::uint64_t k) const {
        const Wide next = static_cast<Wide>(s.next) + static_cast<Wide>(k) * period_;
        if (next > std::numeric_limits<std::int64_t>::max())
            s.done = true;
        else
            s.next = static_cast<std::int64_t>(next);
    }

    // The grid tick k periods after `from` (one that the run holds, so within the 64-bit range).
    std::int64_t grid_tick(std::int64_t from, std::uint64_t k) const {
        return static_cast<std::int64_t>(static_cast<std::uint64_t>(from) + k * static_cast<std::uint64_t>(period_));
    }

    // Emits the pending slots that can be resolved, interpolating at most a stream buffer's worth
    // of ticks at a time and handing the output on once it holds that many.
    void resolve(std::size_t lane, const Value& key, State& s, bool ended, Batch& out) {
        const bool future = interp_.f != nullptr && !ended;
        const std::size_t chunk = std::max<std::size_t>(1, pipeline_->capacity);
        std::vector<std::int64_t> at;
        while (true) {
            // Whole slots, then the ticks taken from the run after them.
            std::size_t n = 0;
            std::uint64_t part = 0;
            at.clear();
            for (const Slot& slot : s.pending) {
                if (slot.interpolated) {
                    if (future && !(s.last_known && *s.last_known > slot.tick)) break;
                    const std::uint64_t take = std::min<std::uint64_t>(slot.count, chunk - at.size());
                    for (std::uint64_t k = 0; k < take; ++k) at.push_back(grid_tick(slot.tick, k));
                    if (take < slot.count) {
                        part = take;
                        break;
                    }
                }
                ++n;
                if (at.size() >= chunk) break;
            }
            if (n == 0 && part == 0) break;
            std::vector<Value> filled = interpolate(interp_, s.history.tick_span(), s.history.value_span(), at, trs_);
            std::size_t g = 0;
            auto put = [&](std::int64_t t, Value v) {
                if (keyed_) out.keys.push_back(key);
                out.add(t, std::move(v));
            };
            for (std::size_t k = 0; k < n; ++k) {
                Slot& slot = s.pending.front();
                if (slot.interpolated)
                    for (std::uint64_t c = 0; c < slot.count; ++c) put(at[g], std::move(filled[g])), ++g;
                else
                    put(slot.tick, std::move(slot.value));
                s.pending.pop_front();
            }
            if (part) {
                Slot& slot = s.pending.front();
                for (std::uint64_t c = 0; c < part; ++c) put(at[g], std::move(filled[g])), ++g;
                slot.tick = grid_tick(slot.tick, part);
                slot.count -= part;
            }
            if (out.size() >= chunk) {
                if (pipeline_->halted()) throw Stopped{};
                emit(lane, out, std::numeric_limits<std::int64_t>::min());
                out.clear();
            }
        }
        // Keep the history after the first pending grid tick, the last few before it and the latest
        // known value before those.
        const auto ticks = s.history.tick_span();
        std::size_t keep_from = ticks.size();
        if (!s.pending.empty())
            keep_from = static_cast<std::size_t>(std::lower_bound(ticks.begin(), ticks.end(), s.pending.front().tick) -
                                                 ticks.begin());
        s.history.drop_history(keep_from > kHistory ? keep_from - kHistory : 0, keep_from);
    }

    std::int64_t period_;
    Interp interp_;
    PerKey<State> keys_;
};

}  // namespace

std::shared_ptr<Node> map_node(Pipeline* p, Node* in, UnaryFn f) {
    return std::make_shared<MapNode>(p, in, std::move(f));
}
std::shared_ptr<Node> map_with_key_node(Pipeline* p, Node* in, BinaryFn f) {
    return std::make_shared<MapWithKeyNode>(p, in, std::move(f));
}
std::shared_ptr<Node> filter_node(Pipeline* p, Node* in, FilterFn f) {
    return std::make_shared<FilterNode>(p, in, std::move(f));
}
std::shared_ptr<Node> flat_map_node(Pipeline* p, Node* in, UnaryFn f) {
    return std::make_shared<FlatMapNode>(p, in, std::move(f));
}
std::shared_ptr<Node> with_trs_node(Pipeline* p, Node* in, TRSPtr trs) {
    return std::make_shared<WithTrsNode>(p, in, std::move(trs));
}
std::shared_ptr<Node> sink_node(Pipeline* p, Node* in, std::shared_ptr<Sink> sink) {
    return std::make_shared<SinkNode>(p, in, std::move(sink));
}
std::shared_ptr<Node> fillna_node(Pipeline* p, Node* in, Interp interp, Value null_value) {
    return std::make_shared<FillnaNode>(p, in, std::move(interp), std::move(null_value));
}
std::shared_ptr<Node> resample_node(Pipeline* p, Node* in, std::int64_t period, Interp interp) {
    return std::make_shared<ResampleNode>(p, in, period, std::move(interp));
}

}  // namespace varnex::engine::streaming
