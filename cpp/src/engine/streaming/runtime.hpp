// The stream runtime behind Stream, shared by the files of this folder: pipelines, nodes, sources,
// partitions, outputs and the stage nodes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "varnex/engine/collections/join_rule.hpp"
#include "varnex/engine/errors.hpp"
#include "varnex/engine/streaming/stream.hpp"

namespace varnex::engine::streaming {

class SourceNode;
class PartitionNode;

// Prefix of the engine class names of the stream classes.
inline const std::string kStreamPackage = std::string(kEnginePackage) + ".streaming.";

// Wide integers for tick arithmetic that must not overflow.
__extension__ typedef __int128 Wide;

// Thrown inside engine threads to unwind when their pipeline stops or fails.
struct Stopped {};

// Guards the graph structure of every pipeline: node lists, children, merges, handle counts.
std::mutex& topology_mutex();

// While it lives, the calling thread has given up what a caller's code needs (set_let_go), so
// that an engine thread that holds a lock while it runs such code can finish and release it.
class LetGo {
public:
    LetGo();
    ~LetGo();
    LetGo(const LetGo&) = delete;
    LetGo& operator=(const LetGo&) = delete;

private:
    void* token_ = nullptr;
};

// Locks `lk` (made with std::defer_lock); when the lock is taken, gives up what a caller's code
// needs until `let_go` is reset. Callers reset it once they hold no engine lock.
inline void lock_letting_go(std::unique_lock<std::mutex>& lk, std::optional<LetGo>& let_go) {
    if (lk.try_lock()) return;
    let_go.emplace();
    lk.lock();
}

// Counts the forks this process descends from (0 in the process that loaded the engine).
inline std::atomic<std::uint64_t> g_fork_generation{0};

class Pipeline : public std::enable_shared_from_this<Pipeline> {
public:
    enum class State { Idle, Running, Finished, Failed, Stopped };

    Pipeline();
    ~Pipeline();

    // The pipeline this one was merged into (itself when none). Topology lock held.
    Pipeline* resolve();
    std::shared_ptr<Pipeline> resolve_shared();

    // Adds a node (topology lock held by the caller).
    void adopt(std::shared_ptr<Node> n);
    // Moves every node of `other` here (neither running). Topology lock held.
    void merge(Pipeline& other);

    // Starts the driver (and partition workers) once.
    void start();
    // Ends the threads; the outputs report the end (Stopped) or the failure.
    void stop();
    void fail(std::exception_ptr e);
    // A pipeline that was running when the process forked has no threads in the child: there it
    // reads as stopped.
    State state() const {
        const State s = state_.load(std::memory_order_acquire);
        if (s == State::Running &&
            started_in_.load(std::memory_order_relaxed) != g_fork_generation.load(std::memory_order_relaxed))
            return State::Stopped;
        return s;
    }
    // Running when the process this one was forked from forked: its engine threads are not here,
    // and the locks they may have held at the fork are never released. Such a pipeline has ended in
    // this process, and nothing here locks or waits on it. (One that had ended before the fork
    // hands out what its outputs hold, as in the parent.)
    bool inherited() const {
        return state_.load(std::memory_order_acquire) == State::Running &&
               started_in_.load(std::memory_order_relaxed) != g_fork_generation.load(std::memory_order_relaxed);
    }
    bool halted() const {
        const State s = state();
        return s == State::Failed || s == State::Stopped;
    }
    // Throws the failure, or Stopped when stopped.
    void check() const;
    // Rethrows the failure when there is one.
    void rethrow_failure() const;
    // Wakes the driver (a source has items, a consumer was attached).
    void wake();

    // Blocks the calling engine thread while `full()` holds; throws Stopped when halted.
    template <class Full>
    void wait_space(std::unique_lock<std::mutex>& lk, Full&& full) {
        while (full()) {
            if (halted()) throw Stopped{};
            cv.wait(lk);
        }
        if (halted()) throw Stopped{};
    }
    // Waits on behalf of a caller until `ready()`; lets `interrupt` run every 100 ms at most (or
    // every `interval_ms` when positive and shorter), with the lock released.
    // StateError when the caller is one of this pipeline's own threads (a callback of the stream):
    // what it would wait for can only come from the thread that waits.
    template <class Ready>
    void wait_caller(std::unique_lock<std::mutex>& lk, Ready&& ready, std::int64_t interval_ms,
                     const Interrupt& interrupt) {
        if (!ready() && on_own_thread())
            throw StateError(
                "a stream's callback cannot wait for the stream's own results: they come from the "
                "thread that runs the callback");
        const auto slice = std::chrono::milliseconds(interval_ms > 0 && interval_ms < 100 ? interval_ms : 100);
        while (!ready()) {
            if (interrupt) {
                cv.wait_for(lk, slice);
                if (ready()) break;
                lk.unlock();
                try {
                    interrupt();
                } catch (...) {
                    lk.lock();
                    throw;
                }
                lk.lock();
            } else if (interval_ms > 0) {
                cv.wait_for(lk, slice);
            } else {
                cv.wait(lk);
            }
        }
    }

    // Whether the calling thread is an engine thread of this pipeline.
    bool on_own_thread() const;
    // Registers an engine thread of this pipeline (counted until it has dropped the pipeline).
    void spawn(std::function<void(Pipeline&)> body);
    // Adds a partition; its workers start at once when the pipeline runs. Topology lock held.
    void add_partition(PartitionNode* p);
    // A partition worker has ended.
    void worker_done();

    std::mutex mu;  // outputs, partition queues, state changes
    std::condition_variable cv;
    std::size_t handles = 0;  // topology lock
    std::size_t capacity;

    std::vector<std::shared_ptr<Node>> nodes;  // topology lock
    std::vector<SourceNode*> sources;          // topology lock
    std::vector<PartitionNode*> partitions;    // topology lock

private:
    void drive();
    void start_workers(PartitionNode* p);
    // Wakes every thread that waits on the pipeline.
    void wake_all();

    std::atomic<State> state_{State::Idle};
    std::atomic<std::uint64_t> started_in_{0};  // the fork generation that started the pipeline
    std::exception_ptr error_;
    std::shared_ptr<Pipeline> merged_into_;
    std::uint64_t wakes_ = 0;              // mu
    std::atomic<std::size_t> workers_{0};  // partition workers still running (falls under mu)
};

// A node of the graph. Inputs call receive/finish on the thread of a lane; a node with two inputs
// takes a lock per lane around them, so its stages below see one caller per lane at a time.
class Node {
public:
    // Stages a node may stand below its sources: a batch is handed down the stages, one level
    // deeper on a thread's stack per stage (a few hundred bytes a stage), so the deepest stream
    // fits in 512 KiB.
    static constexpr std::size_t kMaxDepth = 1'000;

    // `out_lanes`: lanes of the nodes below (a partition's worker count; else `lanes`).
    // InvalidArgument when the node would stand more than kMaxDepth stages below its sources.
    Node(Pipeline* p, std::vector<Node*> inputs, bool keyed, TRSPtr trs, std::size_t lanes, std::size_t out_lanes = 0);
    virtual ~Node() = default;
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    void receive(std::size_t input, std::size_t lane, Batch& b, std::int64_t wm);
    void finish(std::size_t input, std::size_t lane);

    // A consumer is attached below: this node and its inputs do their work. Topology lock held.
    void activate();
    bool active() const { return active_.load(std::memory_order_acquire); }
    // Topology lock held.
    void add_child(Node* child, std::size_t as_input);

    Pipeline* pipeline() const { return pipeline_; }
    void set_pipeline(Pipeline* p) { pipeline_ = p; }
    bool keyed() const { return keyed_; }
    const TRSPtr& trs() const { return trs_; }
    std::size_t lanes() const { return lanes_; }
    const std::vector<Node*>& inputs() const { return inputs_; }
    // Sources only: polled by the driver.
    virtual bool is_source() const { return false; }
    // Lanes of the nodes below (a partition fans out).
    std::size_t lanes_below() const { return out_lanes_; }

protected:
    virtual void process(std::size_t input, std::size_t lane, Batch& b) = 0;
    // An input of the lane has ended (the others may not have).
    virtual void input_ended(std::size_t input, std::size_t lane) { (void)input, (void)lane; }
    // Every input of the lane has ended: emit what is left.
    virtual void flush(std::size_t lane) { (void)lane; }
    // Every input of the lane has ended: flush, then hand the end on.
    virtual void close(std::size_t lane);

    std::int64_t input_wm(std::size_t lane, std::size_t input) const { return lane_[lane].wm[input]; }
    // The smallest watermark of the lane's inputs.
    std::int64_t min_input_wm(std::size_t lane) const;
    bool ended(std::size_t lane, std::size_t input) const { return lane_[lane].ended[input] != 0; }
    // Hands `out` (moved from) and the lowest tick this node may still emit to the nodes below.
    void emit(std::size_t lane, Batch& out, std::int64_t out_wm);
    // Counts `observations` more in what `out` holds (`held`, which the caller resets with `out`)
    // and hands `out` on once that is a stream buffer's worth, the watermark kept: a gap that makes
    // many windows, or a batch that makes many long overlapping ones, is handed on in parts, each
    // waiting for room below, instead of being held whole. Stopped once the pipeline halts (a part
    // that nothing waits for, as a drained or dropped output's, would otherwise go on to the last
    // window). Never under a gate: the part may wait for a consumer that needs it.
    void hand_on_if_full(std::size_t lane, Batch& out, std::size_t& held, std::size_t observations);
    // An empty batch of the lane to build output in; it keeps its storage from batch to batch.
    Batch& scratch(std::size_t lane) {
        Batch& b = scratch_[lane];
        b.clear();
        return b;
    }
    void emit_end(std::size_t lane);
    // The lock of a lane of a node with two inputs (none for other nodes).
    std::unique_lock<std::mutex> lock_lane(std::size_t lane);

    Pipeline* pipeline_;
    bool keyed_;
    TRSPtr trs_;
    std::size_t lanes_, out_lanes_;

private:
    struct Edge {
        Node* node;
        std::size_t input;
    };
    struct LaneState {
        std::vector<std::int64_t> wm;
        std::vector<char> ended;
        bool done = false;
    };
    std::vector<Node*> inputs_;
    std::size_t depth_ = 0;  // stages below the sources
    std::vector<LaneState> lane_;
    std::vector<std::int64_t> emitted_wm_;   // per lane below
    std::vector<Batch> scratch_;             // per lane
    std::unique_ptr<std::mutex[]> lane_mu_;  // nodes with two inputs
    std::mutex children_mu_;
    std::shared_ptr<const std::vector<Edge>> children_;
    std::atomic<bool> active_{false};
};

// A source: the driver reads its reader and checks the order of the ticks.
class SourceNode : public Node {
public:
    SourceNode(Pipeline* p, std::shared_ptr<Reader> r, bool keyed, TRSPtr trs);
    bool is_source() const override { return true; }
    // Reads once and hands the items on; false when nothing arrived.
    bool pump();
    bool has_ended() const { return ended_; }
    bool signals() const { return reader_->signals(); }
    Reader& reader() { return *reader_; }

protected:
    void process(std::size_t, std::size_t, Batch&) override {}

private:
    std::shared_ptr<Reader> reader_;
    bool ended_ = false;
    bool any_ = false;
    std::int64_t last_ = std::numeric_limits<std::int64_t>::min();
};

// Splits batches by key hash over worker lanes.
class PartitionNode : public Node {
public:
    PartitionNode(Pipeline* p, Node* input, std::size_t n, std::int64_t interval_ms);
    // Runs worker `lane` until its input ends or the pipeline halts.
    void work(std::size_t lane);
    // Wakes every worker (the pipeline halted).
    void wake_workers();
    std::size_t count() const { return n_; }

protected:
    void process(std::size_t input, std::size_t lane, Batch& b) override;
    void close(std::size_t lane) override;

private:
    struct Message {
        Batch items;
        std::int64_t wm;
        bool end;
    };
    struct Queue {
        std::deque<Message> messages;
        std::size_t items = 0;
        std::int64_t sent_wm = std::numeric_limits<std::int64_t>::min();
        bool full_waiter = false;       // the driver waits for space
        std::condition_variable ready;  // the worker waits for messages
    };
    void enqueue(std::size_t lane, Message m);
    std::size_t n_;
    std::int64_t interval_ms_;
    std::deque<Queue> queues_;  // pipeline mu
};

// Where results collect for a consumer.
class Output : public Node {
public:
    enum class Kind { Series, Observations, KeyedObservations, Drain };
    Output(Pipeline* p, Node* input, Kind k);

    // Waits for results and takes them all (Series) or one (Observations kinds).
    Batch take(bool all, std::int64_t interval_ms, const Interrupt& interrupt);
    // A copy of the waiting results (Series: all of them; else the first), nothing when none.
    std::optional<Batch> look(bool all);
    // Nothing will read the output any more: what it holds and what arrives later is dropped, and
    // a stage waiting for room in it goes on.
    void abandon();
    Kind kind() const { return kind_; }

protected:
    void process(std::size_t input, std::size_t lane, Batch& b) override;
    void flush(std::size_t lane) override;

private:
    // Ticks below the watermark of every lane are complete (keyed observations).
    void release_groups();
    // What the output holds against its capacity: a segment counts as the observations it holds
    // (at least one), any other value as one.
    std::size_t held() const { return ready_weight_ + grouped_; }

    Kind kind_;
    // All under the pipeline's mu.
    std::deque<std::tuple<Value, std::int64_t, Value>> ready_;
    std::map<std::int64_t, std::shared_ptr<Map>> groups_;
    std::size_t grouped_ = 0;
    std::size_t ready_weight_ = 0;  // of the values in ready_
    std::vector<std::int64_t> lane_wm_;
    std::size_t lanes_done_ = 0;
    std::size_t capacity_;
    bool abandoned_ = false;
};

// What a value counts against an output's capacity: a segment (alone or in a list, as an interval
// join gives it) the observations it holds, at least one.
std::size_t observations_held(const Value& v);

// Per-key state of a stateful stage, one table per lane; keys keep their first order.
template <class S>
class PerKey {
public:
    PerKey(std::size_t lanes, bool keyed) : keyed_(keyed), lanes_(lanes) {}
    // The position of `key`'s state in the lane (created when new).
    std::size_t slot(std::size_t lane, const Value& key) {
        Lane& l = lanes_[lane];
        if (!keyed_) {
            if (l.entries.empty())
                l.entries.emplace_back(std::piecewise_construct, std::forward_as_tuple(), std::forward_as_tuple());
            return 0;
        }
        auto [it, fresh] = l.index.emplace(key, l.entries.size());
        if (fresh)
            l.entries.emplace_back(std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple());
        return it->second;
    }
    S& get(std::size_t lane, const Value& key) { return lanes_[lane].entries[slot(lane, key)].second; }
    template <class F>
    void each(std::size_t lane, F&& f) {
        for (auto& [k, s] : lanes_[lane].entries) f(k, s);
    }
    // Groups the items of a batch by key, in order of first appearance: f(key, state, indices).
    template <class F>
    void by_key(std::size_t lane, const Batch& b, F&& f) {
        if (b.empty()) return;
        Lane& l = lanes_[lane];
        if (!keyed_) {
            thread_local std::vector<std::uint32_t> all;  // kept from batch to batch
            all.resize(b.size());
            for (std::uint32_t i = 0; i < all.size(); ++i) all[i] = i;
            auto& e = l.entries[slot(lane, Value())];
            f(e.first, e.second, std::span<const std::uint32_t>(all));
            return;
        }
        std::vector<std::pair<std::size_t, std::vector<std::uint32_t>>> groups;
        std::unordered_map<std::size_t, std::size_t> where;
        for (std::uint32_t i = 0; i < b.size(); ++i) {
            const std::size_t s = slot(lane, b.keys[i]);
            auto [it, fresh] = where.emplace(s, groups.size());
            if (fresh) groups.emplace_back(s, std::vector<std::uint32_t>{});
            groups[it->second].second.push_back(i);
        }
        for (auto& [s, idx] : groups) {
            auto& e = l.entries[s];
            f(e.first, e.second, std::span<const std::uint32_t>(idx));
        }
    }

private:
    struct Lane {
        std::deque<std::pair<Value, S>> entries;
        std::unordered_map<Value, std::size_t, ValueHash, KeyEqual> index;
    };
    bool keyed_;
    std::vector<Lane> lanes_;
};

// Stage nodes (stages.cpp, joins.cpp, segments.cpp).
std::shared_ptr<Node> map_node(Pipeline* p, Node* in, UnaryFn f);
std::shared_ptr<Node> map_with_key_node(Pipeline* p, Node* in, BinaryFn f);
std::shared_ptr<Node> filter_node(Pipeline* p, Node* in, FilterFn f);
std::shared_ptr<Node> flat_map_node(Pipeline* p, Node* in, UnaryFn f);
std::shared_ptr<Node> fillna_node(Pipeline* p, Node* in, Interp interp, Value null_value);
std::shared_ptr<Node> resample_node(Pipeline* p, Node* in, std::int64_t period, Interp interp);
std::shared_ptr<Node> with_trs_node(Pipeline* p, Node* in, TRSPtr trs);
std::shared_ptr<Node> sink_node(Pipeline* p, Node* in, std::shared_ptr<Sink> sink);
std::shared_ptr<Node> segment_node(Pipeline* p, Node* in, std::int64_t window, std::int64_t step);
std::shared_ptr<Node> segment_time_node(Pipeline* p, Node* in, std::int64_t window, std::int64_t step);
std::shared_ptr<Node> segment_anchor_node(Pipeline* p, Node* in, FilterFn f, std::int64_t ld, std::int64_t rd);
std::shared_ptr<Node> segment_clock_node(Pipeline* p, Node* in, std::int64_t min_size, std::vector<std::int64_t> clock,
                                         std::int64_t factor);
std::shared_ptr<Node> join_node(Pipeline* p, Node* left, Node* right, JoinKind kind, BinaryFn f, Interp li, Interp ri);
std::shared_ptr<Node> interval_join_node(Pipeline* p, Node* left, Node* right, FilterFn f, std::int64_t ld,
                                         std::int64_t rd);

// Shared helpers of the stage nodes.
// Observations kept for interpolation before the pending ticks.
inline constexpr std::size_t kHistory = 32;

// A run of observations (ticks ascending) from which the oldest can be dropped cheaply.
struct Run {
    std::vector<std::int64_t> ticks;
    std::vector<Value> values;
    std::size_t head = 0;

    std::size_t size() const { return ticks.size() - head; }
    bool empty() const { return size() == 0; }
    std::int64_t tick(std::size_t i) const { return ticks[head + i]; }
    const Value& value(std::size_t i) const { return values[head + i]; }
    void push(std::int64_t t, Value v) {
        ticks.push_back(t);
        values.push_back(std::move(v));
    }
    // Drops the first n.
    void drop(std::size_t n);
    // Drops the first n of an interpolators' history, but keeps the latest known value among them
    // when none of the observations n to end - 1 (those before the ticks still to be interpolated)
    // is known: behind a run of unknown values it is the neighbour that a gap interpolator needs.
    void drop_history(std::size_t n, std::size_t end);
    // Keeps the last n.
    void keep_last(std::size_t n) {
        if (size() > n) drop(size() - n);
    }
    std::span<const std::int64_t> tick_span() const { return {ticks.data() + head, size()}; }
    std::span<const Value> value_span() const { return {values.data() + head, size()}; }
};

// A first-in-first-out queue over one vector (fewer allocations than a deque).
template <class T>
class Fifo {
public:
    bool empty() const { return head_ == items_.size(); }
    std::size_t size() const { return items_.size() - head_; }
    T& front() { return items_[head_]; }
    const T& front() const { return items_[head_]; }
    template <class... A>
    void emplace_back(A&&... a) {
        items_.emplace_back(std::forward<A>(a)...);
    }
    void push_back(T x) { items_.push_back(std::move(x)); }
    void pop_front() {
        if (++head_ > 256 && head_ * 2 > items_.size()) {
            items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
    }
    auto begin() { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
    auto end() { return items_.end(); }
    auto begin() const { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
    auto end() const { return items_.end(); }

private:
    std::vector<T> items_;
    std::size_t head_ = 0;
};

// Values at ticks `at` (ascending) from the observations `ticks`/`values`; a null interpolator
// function gives nulls. Numeric interpolators run over doubles when every value is a number. An
// interpolator that is not local is shown, for each tick, only the window of `stream_window`.
std::vector<Value> interpolate(const Interp& interp, std::span<const std::int64_t> ticks, std::span<const Value> values,
                               std::span<const std::int64_t> at, const TRSPtr& trs);

// The observations that a stream shows an interpolator that is not local for a tick t, whose
// history starts at `from` (the first observation that is not before t in the order of the
// stream): [lo, hi), with `extra` (or -1) before them. These are the kHistory observations before
// `from`, and the latest known one before those (`extra`) when none of them is known, as the
// stages keep them; then those from `from` on through the first known one at a tick after t,
// whose arrival lets t be filled (all, when there is none). What arrived after that one is not
// shown: the filled value does not depend on where the input was cut.
struct StreamWindow {
    std::ptrdiff_t extra;
    std::size_t lo, hi;
    bool operator==(const StreamWindow&) const = default;
};
template <class Known>
StreamWindow stream_window(std::span<const std::int64_t> ticks, std::size_t from, std::int64_t t, Known&& is_known) {
    StreamWindow w{-1, from > kHistory ? from - kHistory : 0, from};
    bool any = false;
    for (std::size_t i = w.lo; i < from && !any; ++i) any = is_known(i);
    for (std::size_t j = w.lo; !any && j-- > 0;)
        if (is_known(j)) w.extra = static_cast<std::ptrdiff_t>(j), any = true;
    std::size_t k = from;
    while (k < ticks.size() && !(ticks[k] > t && is_known(k))) ++k;
    w.hi = k < ticks.size() ? k + 1 : ticks.size();
    return w;
}

// A value that interpolators count as known: neither null nor NaN.
inline bool known(const Value& v) { return !v.is_null() && !(v.is_double() && v.as_double() != v.as_double()); }

using collections::sat_add;

// Runs `body` under the first gate of `gates` that is set (once for a whole batch).
void under_gates(std::initializer_list<const collections::GatePtr*> gates, const std::function<void()>& body);

}  // namespace varnex::engine::streaming
