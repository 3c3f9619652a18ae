// Joins of two streams: the six temporal joins behind the watermarks of both inputs, and the
// interval join over a deque of recent right observations.
#include <algorithm>

#include "runtime.hpp"
#include "varnex/engine/errors.hpp"

namespace varnex::engine::streaming {

namespace {

using collections::JoinRows;
using collections::pair_equal_ticks;
using collections::Segment;

// One input of a join for one key: the observations received, of which the first `consumed` are
// done (kept as the interpolators' history) and the rest pending.
struct Side {
    Run obs;
    std::size_t consumed = 0;
    bool seen = false;
    std::optional<std::int64_t> last_known;  // tick of the latest known value

    bool pending() const { return obs.size() > consumed; }
    // Keeps kHistory done observations (and the latest known value before them).
    void trim() {
        if (consumed > kHistory) {
            const std::size_t before = obs.size();
            obs.drop_history(consumed - kHistory, consumed);
            consumed -= before - obs.size();
        }
    }
};

struct JoinState {
    Side side[2];
};

class JoinNode : public Node {
public:
    JoinNode(Pipeline* p, Node* left, Node* right, JoinKind kind, BinaryFn f, Interp li, Interp ri)
        : Node(p, {left, right}, left->keyed(), left->trs(), left->lanes_below()),
          kind_(kind),
          f_(std::move(f)),
          interp_{std::move(li), std::move(ri)},
          keep_(kind),
          keys_(left->lanes_below(), left->keyed()) {}

protected:
    void process(std::size_t input, std::size_t lane, Batch& b) override {
        keys_.by_key(lane, b, [&](const Value&, JoinState& s, std::span<const std::uint32_t> idx) {
            Side& side = s.side[input];
            for (std::uint32_t i : idx) {
                side.obs.push(b.ticks[i], std::move(b.values[i]));
                side.seen = true;
                if (known(side.obs.value(side.obs.size() - 1))) side.last_known = b.ticks[i];
            }
        });
        resolve_all(lane);
    }
    void input_ended(std::size_t, std::size_t lane) override { resolve_all(lane); }

private:
    struct Row {
        std::int64_t tick;
        std::ptrdiff_t at[2];  // position in each side's observations, -1 when missing
    };

    void resolve_all(std::size_t lane) {
        Batch& out = scratch(lane);
        const std::int64_t bound = min_input_wm(lane);
        const bool over[2] = {ended(lane, 0), ended(lane, 1)};
        under_gates({&f_.gate, &interp_[0].gate, &interp_[1].gate}, [&] {
            keys_.each(lane, [&](const Value& key, JoinState& s) {
                if (s.side[0].pending() || s.side[1].pending()) resolve(key, s, bound, over, out);
            });
        });
        std::int64_t wm = bound;
        keys_.each(lane, [&](const Value&, JoinState& s) {
            for (const Side& side : s.side)
                if (side.pending()) wm = std::min(wm, side.obs.tick(side.consumed));
        });
        emit(lane, out, wm);
    }

    // May the rows of side `own` at tick t, without an observation of the other side there, be
    // emitted? 0: wait (for a known value of the other side after t), 1: emit (the other side's
    // value interpolated), 2: drop (the other side of a keyed join ended without this key, so the
    // key is not joined at all; a single series that ended empty is still joined).
    int one_sided(const JoinState& s, std::size_t own, std::int64_t t, const bool over[2]) const {
        const std::size_t other = 1 - own;
        const Side& o = s.side[other];
        if (!o.seen && keyed_) return over[other] ? 2 : 0;
        if (over[other] || !interp_[other].f || (o.last_known && *o.last_known > t)) return 1;
        return 0;
    }

    void resolve(const Value& key, JoinState& s, std::int64_t bound, const bool over[2], Batch& out) {
        Side& L = s.side[0];
        Side& R = s.side[1];
        std::size_t pos[2] = {L.consumed, R.consumed};
        thread_local std::vector<Row> rows;  // kept from batch to batch
        thread_local std::vector<std::int64_t> missing[2];
        rows.clear();
        missing[0].clear();
        missing[1].clear();
        while (pos[0] < L.obs.size() || pos[1] < R.obs.size()) {
            std::int64_t t = std::numeric_limits<std::int64_t>::max();
            for (std::size_t k = 0; k < 2; ++k)
                if (pos[k] < s.side[k].obs.size()) t = std::min(t, s.side[k].obs.tick(pos[k]));
            // More observations at t may follow, unless both inputs ended (the end's watermark is
            // the last tick itself, which observations may hold).
            if (t >= bound && !(over[0] && over[1])) break;
            std::size_t run[2];
            for (std::size_t k = 0; k < 2; ++k) {
                std::size_t e = pos[k];
                while (e < s.side[k].obs.size() && s.side[k].obs.tick(e) == t) ++e;
                run[k] = e - pos[k];
            }
            if (run[0] && run[1]) {
                if (keep_.both)
                    pair_equal_ticks(run[0], run[1], [&](std::size_t a, std::size_t b) {
                        rows.push_back(
                            {t, {static_cast<std::ptrdiff_t>(pos[0] + a), static_cast<std::ptrdiff_t>(pos[1] + b)}});
                    });
            } else {
                const std::size_t own = run[0] ? 0 : 1;
                if (keep_.one_sided[own]) {
                    const int may = one_sided(s, own, t, over);
                    if (may == 0) break;
                    if (may == 1)
                        for (std::size_t k = 0; k < run[own]; ++k) {
                            Row r{t, {-1, -1}};
                            r.at[own] = static_cast<std::ptrdiff_t>(pos[own] + k);
                            rows.push_back(r);
                            missing[1 - own].push_back(t);
                        }
                }
            }
            pos[0] += run[0];
            pos[1] += run[1];
        }
        std::vector<Value> fill[2];
        for (std::size_t k = 0; k < 2; ++k)
            fill[k] = interpolate(interp_[k], s.side[k].obs.tick_span(), s.side[k].obs.value_span(), missing[k], trs_);
        std::size_t used[2] = {0, 0};
        for (const Row& r : rows) {
            Value v[2];
            for (std::size_t k = 0; k < 2; ++k)
                v[k] = r.at[k] >= 0 ? s.side[k].obs.value(static_cast<std::size_t>(r.at[k]))
                                    : std::move(fill[k][used[k]++]);
            if (keyed_) out.keys.push_back(key);
            out.add(r.tick, f_.f->apply(v[0], v[1]));
        }
        for (std::size_t k = 0; k < 2; ++k) {
            s.side[k].consumed = pos[k];
            s.side[k].trim();
        }
    }

    JoinKind kind_;
    BinaryFn f_;
    Interp interp_[2];
    JoinRows keep_;
    PerKey<JoinState> keys_;
};

struct IntervalState {
    Fifo<std::pair<std::int64_t, Value>> anchors;  // accepted left observations
    Run right;
    std::int64_t right_last = std::numeric_limits<std::int64_t>::min();
};

// Each accepted left observation at t gives [left value, Segment of the right observations in
// [t - ld, t + rd]] at t, once the right side has passed t + rd.
class IntervalJoinNode : public Node {
public:
    IntervalJoinNode(Pipeline* p, Node* left, Node* right, FilterFn f, std::int64_t ld, std::int64_t rd)
        : Node(p, {left, right}, left->keyed(), left->trs(), left->lanes_below()),
          f_(std::move(f)),
          ld_(ld),
          rd_(rd),
          keys_(left->lanes_below(), left->keyed()) {}

protected:
    void process(std::size_t input, std::size_t lane, Batch& b) override {
        under_gates({&f_.gate}, [&] {
            keys_.by_key(lane, b, [&](const Value&, IntervalState& s, std::span<const std::uint32_t> idx) {
                for (std::uint32_t i : idx) {
                    if (input == 1) {
                        s.right.push(b.ticks[i], std::move(b.values[i]));
                        s.right_last = b.ticks[i];
                    } else if (f_.f->test(b.values[i])) {
                        s.anchors.emplace_back(b.ticks[i], std::move(b.values[i]));
                    }
                }
            });
        });
        resolve_all(lane);
    }
    void input_ended(std::size_t, std::size_t lane) override { resolve_all(lane); }

private:
    void resolve_all(std::size_t lane) {
        Batch& out = scratch(lane);
        std::size_t held = 0;  // observations in the segments `out` holds
        const std::int64_t right_wm = input_wm(lane, 1), left_wm = input_wm(lane, 0);
        const bool right_over = ended(lane, 1);
        std::int64_t wm = left_wm;
        keys_.each(lane, [&](const Value& key, IntervalState& s) {
            while (!s.anchors.empty()) {
                auto& [t, v] = s.anchors.front();
                const std::int64_t lo = sat_add(t, -ld_), hi = sat_add(t, rd_);
                if (!(right_over || hi < right_wm || s.right_last > hi)) break;
                const auto ticks = s.right.tick_span();
                const auto a =
                    static_cast<std::size_t>(std::lower_bound(ticks.begin(), ticks.end(), lo) - ticks.begin());
                const auto e =
                    static_cast<std::size_t>(std::upper_bound(ticks.begin(), ticks.end(), hi) - ticks.begin());
                auto c =
                    collection_of(std::vector<std::int64_t>(ticks.begin() + static_cast<std::ptrdiff_t>(a),
                                                            ticks.begin() + static_cast<std::ptrdiff_t>(e)),
                                  std::vector<Value>(s.right.value_span().begin() + static_cast<std::ptrdiff_t>(a),
                                                     s.right.value_span().begin() + static_cast<std::ptrdiff_t>(e)),
                                  trs_);
                Value pair(std::make_shared<List>(
                    std::vector<Value>{std::move(v), Value(std::make_shared<Segment>(std::move(c), lo, hi))}));
                if (keyed_) out.keys.push_back(key);
                out.add(t, std::move(pair));
                s.anchors.pop_front();
                hand_on_if_full(lane, out, held, e - a);
            }
            // Later anchors lie at or after the left watermark.
            std::int64_t keep = sat_add(left_wm, -ld_);
            if (!s.anchors.empty()) {
                keep = std::min(keep, sat_add(s.anchors.front().first, -ld_));
                wm = std::min(wm, s.anchors.front().first);
            }
            const auto ticks = s.right.tick_span();
            s.right.drop(static_cast<std::size_t>(std::lower_bound(ticks.begin(), ticks.end(), keep) - ticks.begin()));
        });
        emit(lane, out, wm);
    }

    FilterFn f_;
    std::int64_t ld_, rd_;
    PerKey<IntervalState> keys_;
};

}  // namespace

std::shared_ptr<Node> join_node(Pipeline* p, Node* left, Node* right, JoinKind kind, BinaryFn f, Interp li, Interp ri) {
    return std::make_shared<JoinNode>(p, left, right, kind, std::move(f), std::move(li), std::move(ri));
}

std::shared_ptr<Node> interval_join_node(Pipeline* p, Node* left, Node* right, FilterFn f, std::int64_t ld,
                                         std::int64_t rd) {
    return std::make_shared<IntervalJoinNode>(p, left, right, std::move(f), ld, rd);
}

}  // namespace varnex::engine::streaming
