// Segmentations of a stream: count windows on a ring buffer, time windows, anchor windows and
// clock-time windows. Each segment is one observation at its first tick whose value is a Segment.
#include <algorithm>

#include "runtime.hpp"
#include "varnex/engine/errors.hpp"

namespace varnex::engine::streaming {

namespace {

using collections::Segment;

// The segment of the observations [first, first + count) of a run.
Value segment_value(const Run& r, std::size_t first, std::size_t count, std::int64_t start, std::int64_t end,
                    const TRSPtr& trs) {
    const auto t = r.tick_span().subspan(first, count);
    const auto v = r.value_span().subspan(first, count);
    auto c = collection_of(std::vector<std::int64_t>(t.begin(), t.end()), std::vector<Value>(v.begin(), v.end()), trs);
    return Value(std::make_shared<Segment>(std::move(c), start, end));
}

// Index of the first tick >= t in a run.
std::size_t lower(const Run& r, std::int64_t t) {
    const auto s = r.tick_span();
    return static_cast<std::size_t>(std::lower_bound(s.begin(), s.end(), t) - s.begin());
}
// Index of the first tick > t in a run.
std::size_t upper(const Run& r, std::int64_t t) {
    const auto s = r.tick_span();
    return static_cast<std::size_t>(std::upper_bound(s.begin(), s.end(), t) - s.begin());
}

// A segmentation with per-key state S: `add` takes one observation, `close` emits what the bound
// lets it (every tick below it is complete; with `end` every tick is), `lowest` is the lowest tick
// the key may still emit. A bound of the largest tick is no end: more observations may come at it.
template <class S>
class SegmentNode : public Node {
public:
    SegmentNode(Pipeline* p, Node* in)
        : Node(p, {in}, in->keyed(), in->trs(), in->lanes_below()),
          keys_(in->lanes_below(), in->keyed()),
          held_(in->lanes_below(), 0) {}

protected:
    // `i`: the observation's position in its batch.
    virtual void add(std::size_t lane, const Value& key, S& s, std::size_t i, std::int64_t t, Value v, Batch& out) = 0;
    virtual void close(std::size_t lane, const Value& key, S& s, std::int64_t bound, bool end, Batch& out) = 0;
    virtual std::optional<std::int64_t> lowest(const S& s) const = 0;
    // The lowest tick a key that has not been seen yet may emit, for input watermark wm.
    virtual std::int64_t lowest_new(std::int64_t wm) const { return wm; }
    virtual const collections::GatePtr* gate() const { return nullptr; }
    // Runs under the gate before a batch is added: what needs the caller's function.
    virtual void prepare(std::size_t lane, const Batch& b) { (void)lane, (void)b; }

    void process(std::size_t, std::size_t lane, Batch& b) override {
        Batch& out = scratch(lane);
        held_[lane] = 0;
        const std::int64_t wm = input_wm(lane, 0);
        // The gate is held for the caller's function only: the segments are cut without it, as a
        // part handed on may wait for room below, which a consumer holding the gate would not make.
        under_gates({gate()}, [&] { prepare(lane, b); });
        keys_.by_key(lane, b, [&](const Value& key, S& s, std::span<const std::uint32_t> idx) {
            for (std::uint32_t i : idx) add(lane, key, s, i, b.ticks[i], std::move(b.values[i]), out);
        });
        keys_.each(lane, [&](const Value& key, S& s) { close(lane, key, s, wm, false, out); });
        emit(lane, out, watermark(lane, wm));
    }

    void flush(std::size_t lane) override {
        Batch& out = scratch(lane);
        held_[lane] = 0;
        keys_.each(lane, [&](const Value& key, S& s) { close(lane, key, s, kEndTick, true, out); });
        emit(lane, out, kEndTick);
    }

    void put(const Value& key, std::int64_t tick, Value v, Batch& out) const {
        if (keyed_) out.keys.push_back(key);
        out.add(tick, std::move(v));
    }

    // Counts a segment of `observations` just put into `out`, which is handed on in parts.
    void hand_on_if_full(std::size_t lane, Batch& out, std::size_t observations) {
        Node::hand_on_if_full(lane, out, held_[lane], observations);
    }

private:
    std::int64_t watermark(std::size_t lane, std::int64_t wm) {
        std::int64_t low = lowest_new(wm);
        keys_.each(lane, [&](const Value&, S& s) {
            if (auto l = lowest(s)) low = std::min(low, *l);
        });
        return low;
    }

    PerKey<S> keys_;
    std::vector<std::size_t> held_;  // per lane: observations in the segments `out` holds
};

struct CountState {
    Run ring;
    std::uint64_t seen = 0;
};

// Windows of exactly `window` observations, one every `step` observations.
class CountNode : public SegmentNode<CountState> {
public:
    CountNode(Pipeline* p, Node* in, std::int64_t window, std::int64_t step)
        : SegmentNode(p, in), w_(static_cast<std::uint64_t>(window)), s_(static_cast<std::uint64_t>(step)) {}

protected:
    void add(std::size_t lane, const Value& key, CountState& st, std::size_t, std::int64_t t, Value v,
             Batch& out) override {
        st.ring.push(t, std::move(v));
        ++st.seen;
        st.ring.keep_last(static_cast<std::size_t>(w_));
        if (st.seen >= w_ && (st.seen - w_) % s_ == 0) {
            put(key, st.ring.tick(0), segment_value(st.ring, 0, st.ring.size(), st.ring.tick(0), t, trs_), out);
            hand_on_if_full(lane, out, st.ring.size());
        }
    }
    void close(std::size_t, const Value&, CountState&, std::int64_t, bool, Batch&) override {}
    std::optional<std::int64_t> lowest(const CountState& st) const override {
        // The next window starts at observation k * step, the first k with k * step + window > seen.
        const std::uint64_t k = st.seen >= w_ ? (st.seen - w_) / s_ + 1 : 0;
        const std::uint64_t first = k * s_;
        if (first >= st.seen) return std::nullopt;  // not arrived yet: at or after the watermark
        return st.ring.tick(static_cast<std::size_t>(first - (st.seen - st.ring.size())));
    }

private:
    std::uint64_t w_, s_;
};

struct TimeState {
    bool started = false, finished = false;
    std::int64_t start = 0;  // of the next window
    std::int64_t last = 0;
    Run buf;  // the observations at or after `start`
};

// Windows [s, s + window - 1], s = first tick + k * step; windows without observations left out.
class TimeNode : public SegmentNode<TimeState> {
public:
    TimeNode(Pipeline* p, Node* in, std::int64_t window, std::int64_t step)
        : SegmentNode(p, in), w_(window), s_(step) {}

protected:
    void add(std::size_t lane, const Value& key, TimeState& st, std::size_t, std::int64_t t, Value v,
             Batch& out) override {
        if (!st.started) {
            st.started = true;
            st.start = t;
        }
        // The windows that end before t are complete.
        close(lane, key, st, t, false, out);
        st.buf.push(t, std::move(v));
        st.last = t;
    }
    void close(std::size_t lane, const Value& key, TimeState& st, std::int64_t bound, bool end, Batch& out) override {
        if (!st.started || st.finished) return;
        while (!(end && (st.buf.empty() || st.start > st.last))) {
            const std::int64_t e = sat_add(st.start, w_ - 1);
            if (!end && e >= bound) break;
            const std::size_t lo = lower(st.buf, st.start), hi = upper(st.buf, e);
            if (hi > lo) {
                put(key, st.start, segment_value(st.buf, lo, hi - lo, st.start, e, trs_), out);
                hand_on_if_full(lane, out, hi - lo);
            }
            if (!move_to(st, 1)) return;
            st.buf.drop(lower(st.buf, st.start));
            // Skip the windows that end before the next observation (with none waiting: before the
            // bound, as every observation below it has arrived).
            if (st.buf.empty() && end) break;
            const std::int64_t target = st.buf.empty() ? bound : st.buf.tick(0);
            const std::int64_t e2 = sat_add(st.start, w_ - 1);
            if (e2 < target) {
                const std::uint64_t gap = static_cast<std::uint64_t>(target) - static_cast<std::uint64_t>(e2);
                if (!move_to(st, (gap + static_cast<std::uint64_t>(s_) - 1) / static_cast<std::uint64_t>(s_))) return;
            }
        }
    }
    std::optional<std::int64_t> lowest(const TimeState& st) const override {
        if (!st.started || st.finished) return std::nullopt;
        return st.start;
    }

private:
    // Moves the next window k steps on; false (and finished) past the largest tick.
    bool move_to(TimeState& st, std::uint64_t k) const {
        const Wide next = static_cast<Wide>(st.start) + static_cast<Wide>(k) * s_;
        if (next > std::numeric_limits<std::int64_t>::max()) {
            st.finished = true;
            st.buf.drop(st.buf.size());
            return false;
        }
        st.start = static_cast<std::int64_t>(next);
        return true;
    }

    std::int64_t w_, s_;
};

struct AnchorState {
    Run buf;
    Fifo<std::int64_t> anchors;
    std::int64_t last = std::numeric_limits<std::int64_t>::min();
};

// [t - ld, t + rd] around each observation that passes the filter.
class AnchorNode : public SegmentNode<AnchorState> {
public:
    AnchorNode(Pipeline* p, Node* in, FilterFn f, std::int64_t ld, std::int64_t rd)
        : SegmentNode(p, in), f_(std::move(f)), ld_(ld), rd_(rd), anchors_(in->lanes_below()) {}

protected:
    void prepare(std::size_t lane, const Batch& b) override {
        std::vector<char>& is = anchors_[lane];
        is.resize(b.size());
        for (std::size_t i = 0; i < b.size(); ++i) is[i] = f_.f->test(b.values[i]) ? 1 : 0;
    }
    void add(std::size_t lane, const Value& key, AnchorState& st, std::size_t i, std::int64_t t, Value v,
             Batch& out) override {
        // The segments that end before t are complete.
        close(lane, key, st, t, false, out);
        if (anchors_[lane][i]) st.anchors.push_back(t);
        st.buf.push(t, std::move(v));
        st.last = t;
    }
    void close(std::size_t lane, const Value& key, AnchorState& st, std::int64_t bound, bool end, Batch& out) override {
        while (!st.anchors.empty()) {
            const std::int64_t a = st.anchors.front(), s = sat_add(a, -ld_), e = sat_add(a, rd_);
            if (!end && e >= bound) break;
            const std::size_t lo = lower(st.buf, s), hi = upper(st.buf, e);
            put(key, s, segment_value(st.buf, lo, hi - lo, s, e, trs_), out);
            st.anchors.pop_front();
            hand_on_if_full(lane, out, hi - lo);
        }
        // Later anchors lie at or after the last tick.
        std::int64_t keep = sat_add(st.last, -ld_);
        if (!st.anchors.empty()) keep = std::min(keep, sat_add(st.anchors.front(), -ld_));
        st.buf.drop(lower(st.buf, keep));
    }
    std::optional<std::int64_t> lowest(const AnchorState& st) const override {
        if (st.anchors.empty()) return std::nullopt;
        return sat_add(st.anchors.front(), -ld_);
    }
    std::int64_t lowest_new(std::int64_t wm) const override { return sat_add(wm, -ld_); }
    const collections::GatePtr* gate() const override { return &f_.gate; }

private:
    FilterFn f_;
    std::int64_t ld_, rd_;
    std::vector<std::vector<char>> anchors_;  // per lane: whether each observation of the batch is an anchor
};

struct ClockState {
    bool open = false;
    std::int64_t start = 0, end = 0;  // the open segment [start, end]
    Run buf;
};

// The tick line cut into cycles of `factor` ticks, each cut at the clock times; a segment runs
// from one cut to the next.
class ClockNode : public SegmentNode<ClockState> {
public:
    ClockNode(Pipeline* p, Node* in, std::int64_t min_size, std::vector<std::int64_t> clock, std::int64_t factor)
        : SegmentNode(p, in), min_(static_cast<std::size_t>(min_size)), clock_(std::move(clock)), factor_(factor) {}

protected:
    void add(std::size_t lane, const Value& key, ClockState& st, std::size_t, std::int64_t t, Value v,
             Batch& out) override {
        if (st.open && t > st.end) close(lane, key, st, t, false, out);
        if (!st.open) {
            st.open = true;
            std::tie(st.start, st.end) = segment_around(t);
        }
        st.buf.push(t, std::move(v));
    }
    void close(std::size_t, const Value& key, ClockState& st, std::int64_t bound, bool end, Batch& out) override {
        if (!st.open || (!end && st.end >= bound)) return;
        if (st.buf.size() >= min_)
            put(key, st.start, segment_value(st.buf, 0, st.buf.size(), st.start, st.end, trs_), out);
        st.buf.drop(st.buf.size());
        st.open = false;
    }
    std::optional<std::int64_t> lowest(const ClockState& st) const override {
        if (!st.open) return std::nullopt;
        return st.start;
    }
    std::int64_t lowest_new(std::int64_t wm) const override {
        // (The largest tick is no end: a key not seen yet may still open the segment that holds it.)
        if (wm == std::numeric_limits<std::int64_t>::min()) return wm;
        return segment_around(wm).first;
    }

private:
    // The first and the last tick of the segment that holds t: from the last cut at or before t
    // to the tick before the next cut, held within the 64-bit range (a segment whose next cut lies
    // past the largest tick ends at the largest tick, which it holds).
    std::pair<std::int64_t, std::int64_t> segment_around(std::int64_t t) const {
        Wide cycle = static_cast<Wide>(t) / factor_;
        if (static_cast<Wide>(t) - cycle * factor_ < 0) --cycle;
        const auto offset = static_cast<std::int64_t>(static_cast<Wide>(t) - cycle * factor_);
        const auto it = std::upper_bound(clock_.begin(), clock_.end(), offset);
        const Wide start =
            it == clock_.begin() ? (cycle - 1) * factor_ + clock_.back() : cycle * factor_ + *std::prev(it);
        const Wide next = it == clock_.end() ? (cycle + 1) * factor_ + clock_.front() : cycle * factor_ + *it;
        auto clamp = [](Wide x) {
            return static_cast<std::int64_t>(std::clamp<Wide>(x, std::numeric_limits<std::int64_t>::min(),
                                                              std::numeric_limits<std::int64_t>::max()));
        };
        return {clamp(start), clamp(next - 1)};
    }

    std::size_t min_;
    std::vector<std::int64_t> clock_;
    std::int64_t factor_;
};

}  // namespace

std::shared_ptr<Node> segment_node(Pipeline* p, Node* in, std::int64_t window, std::int64_t step) {
    return std::make_shared<CountNode>(p, in, window, step);
}
std::shared_ptr<Node> segment_time_node(Pipeline* p, Node* in, std::int64_t window, std::int64_t step) {
    return std::make_shared<TimeNode>(p, in, window, step);
}
std::shared_ptr<Node> segment_anchor_node(Pipeline* p, Node* in, FilterFn f, std::int64_t ld, std::int64_t rd) {
    return std::make_shared<AnchorNode>(p, in, std::move(f), ld, rd);
}
std::shared_ptr<Node> segment_clock_node(Pipeline* p, Node* in, std::int64_t min_size, std::vector<std::int64_t> clock,
                                         std::int64_t factor) {
    return std::make_shared<ClockNode>(p, in, min_size, std::move(clock), factor);
}

}  // namespace varnex::engine::streaming
