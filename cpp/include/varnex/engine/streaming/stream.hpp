// Streams: pipelines of stages over sources that the engine reads on its own threads.
//
// A stream is a node of a pipeline graph plus a handle on that pipeline. Every stage method adds a
// node below this one and returns a new stream; the receiver stays usable, and every stage sees
// every observation of its input. A single-series stream is a keyed stream whose items all carry
// the null key. Nothing runs until a stream is first driven (run, poll, peek, an observation
// stream); then one driver thread reads the sources that feed a consumer and pushes each batch
// through the stages. Outputs are bounded: a full one blocks the thread that fills it, and with it
// the readers. See docs/ENGINE.md (Streams) for resolution, watermarks and partitions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "varnex/engine/collections/keyed.hpp"
#include "varnex/engine/core/observations.hpp"
#include "varnex/engine/core/series.hpp"
#include "varnex/engine/core/trs.hpp"
#include "varnex/engine/core/value.hpp"

namespace varnex::engine::streaming {

using collections::BinaryFn;
using collections::FilterFn;
using collections::Interp;
using collections::JoinKind;
using collections::UnaryFn;

// The watermark of an input that has ended: no item will follow.
inline constexpr std::int64_t kEndTick = std::numeric_limits<std::int64_t>::max();

// A drained output of a pipeline that has ended (or was stopped). Not a library error (varnex::Error): the binding
// raises the library's end-of-stream exception, a StopIteration.
class EndOfStream : public std::runtime_error {
public:
    EndOfStream() : std::runtime_error("end of stream") {}
};

// The marker a reader hands over to end its source.
class EndOfSource : public Object {
public:
    static const std::shared_ptr<EndOfSource>& instance();
    std::string class_name() const override;
    std::string to_string() const override { return "END"; }
};

// Items moving through a pipeline: (key, tick, value). `keys` is empty in single-series streams
// (every item has the null key) and as long as `ticks` in keyed ones.
struct Batch {
    std::vector<Value> keys;
    std::vector<std::int64_t> ticks;
    std::vector<Value> values;

    std::size_t size() const { return ticks.size(); }
    bool empty() const { return ticks.empty(); }
    void add(std::int64_t t, Value v) {
        ticks.push_back(t);
        values.push_back(std::move(v));
    }
    void add(Value k, std::int64_t t, Value v) {
        keys.push_back(std::move(k));
        add(t, std::move(v));
    }
    void clear() {
        keys.clear();
        ticks.clear();
        values.clear();
    }
};

// A source of items. `read` appends what is waiting without blocking for long and returns false
// once the source has ended (after appending its last items). Keyed readers fill `keys`.
class Reader {
public:
    virtual ~Reader() = default;
    virtual bool read(Batch& out) = 0;
    // True for readers that call the wake function given to them whenever items arrive; the
    // others are polled with a back-off.
    virtual bool signals() const { return false; }
    virtual void set_wake(std::function<void()> wake) { (void)wake; }
};

// A thread-safe queue that C++ producers fill; the reader of a stream.
class QueueReader : public Reader {
public:
    explicit QueueReader(bool keyed) : keyed_(keyed) {}
    void push(std::int64_t tick, Value value);
    void push(Value key, std::int64_t tick, Value value);
    // No item follows.
    void close();
    bool read(Batch& out) override;
    bool signals() const override { return true; }
    void set_wake(std::function<void()> wake) override;

private:
    void notify();
    bool keyed_;
    std::mutex mu_;
    Batch items_;
    bool closed_ = false;
    std::function<void()> wake_;
};

// Receives the output of the stage it was added to, batch by batch, on engine threads.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void dump(const Batch& items, bool keyed) = 0;
};

// Called between the slices of a blocking wait (the binding lets Python signals through); it may
// throw to end the wait.
using Interrupt = std::function<void()>;

class Pipeline;
class Node;
class Output;

// Keeps a pipeline going: its threads stop when the last handle is gone.
class Handle {
public:
    explicit Handle(std::shared_ptr<Pipeline> p);
    ~Handle();
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    // The pipeline (after merges, the one it was merged into).
    std::shared_ptr<Pipeline> pipeline() const;
    // The same with the topology lock already held.
    std::shared_ptr<Pipeline> pipeline_locked() const;

private:
    std::shared_ptr<Pipeline> p_;
};

// java.util.Optional: a value or nothing.
class OptionalValue : public Object {
public:
    OptionalValue() = default;
    explicit OptionalValue(Value v) : value_(std::move(v)), present_(true) {}
    std::string class_name() const override { return "java.util.Optional"; }
    std::string to_string() const override;
    bool present() const { return present_; }
    // NotFound when empty.
    const Value& get() const;

private:
    Value value_;
    bool present_ = false;
};

// An observation of a keyed stream: one tick and the value of every key there.
class KeyedObservation : public Object {
public:
    KeyedObservation(std::int64_t t, std::shared_ptr<Map> v) : tick(t), value(std::move(v)) {}
    std::string class_name() const override;
    std::string to_string() const override;
    std::int64_t tick;
    std::shared_ptr<Map> value;
};

// Observations of a stream one at a time (single series: engine observations; keyed: keyed
// observations per tick).
class ObservationStream : public Object {
public:
    ObservationStream(std::shared_ptr<Handle> h, std::shared_ptr<Output> out, bool keyed);
    // Its output, which nothing can read any more, drops what arrives from now on.
    ~ObservationStream() override;
    std::string class_name() const override;
    std::string to_string() const override { return class_name(); }
    // Waits (interval <= 0: without a deadline) for the next observation; EndOfStream at the end.
    Value poll(std::int64_t interval_ms, const Interrupt& interrupt = {}) const;
    // The next observation without taking it.
    std::shared_ptr<OptionalValue> peek() const;

private:
    std::shared_ptr<Handle> handle_;
    std::shared_ptr<Output> out_;
    bool keyed_;
};

// The engine iterator of an observation stream: next() waits.
class ObservationIterator : public Object {
public:
    explicit ObservationIterator(std::shared_ptr<const ObservationStream> s) : s_(std::move(s)) {}
    std::string class_name() const override { return "java.util.Iterator"; }
    Value next(const Interrupt& interrupt = {}) const { return s_->poll(0, interrupt); }

private:
    std::shared_ptr<const ObservationStream> s_;
};

class Stream : public Object {
public:
    // A stream over a reader's items; `trs` is the reference of its ticks (or none).
    static std::shared_ptr<Stream> from_reader(std::shared_ptr<Reader> reader, bool keyed, TRSPtr trs);
    // The output of its poll and peek, which nothing can read any more, drops what arrives from now
    // on: left full, it would hold the pipeline back for every other consumer.
    ~Stream() override;

    std::string class_name() const override;
    std::string to_string() const override;
    bool keyed() const;
    const TRSPtr& trs() const;

    // Stages. Each returns a new stream below this one.
    std::shared_ptr<Stream> map(const UnaryFn& f) const;
    std::shared_ptr<Stream> map_with_key(const BinaryFn& f) const;
    std::shared_ptr<Stream> filter(const FilterFn& f) const;
    std::shared_ptr<Stream> flat_map(const UnaryFn& f) const;
    // An interpolator without a function fills with null and needs no later observation.
    std::shared_ptr<Stream> fillna(const Interp& interp, const Value& null_value) const;
    std::shared_ptr<Stream> resample(std::int64_t period, const Interp& interp) const;
    // InvalidArgument when this stream has no time reference system.
    std::shared_ptr<Stream> with_trs(TRSPtr trs) const;
    std::shared_ptr<Stream> segment(std::int64_t window, std::int64_t step) const;
    std::shared_ptr<Stream> segment_by_time(std::int64_t window, std::int64_t step) const;
    std::shared_ptr<Stream> segment_by_anchor(const FilterFn& anchor, std::int64_t left_delta,
                                              std::int64_t right_delta) const;
    std::shared_ptr<Stream> segment_by_clock_times(std::int64_t min_sample_size, std::vector<std::int64_t> clock_times,
                                                   std::int64_t factor) const;
    std::shared_ptr<Stream> join(const Stream& right, JoinKind kind, const BinaryFn& f, const Interp& left_interp,
                                 const Interp& right_interp) const;
    std::shared_ptr<Stream> interval_join(const Stream& right, const FilterFn& f, std::int64_t left_delta,
                                          std::int64_t right_delta) const;
    std::shared_ptr<Stream> partition(std::int64_t n, std::int64_t interval_ms) const;
    std::shared_ptr<Stream> add_sink(std::shared_ptr<Sink> sink) const;

    // Drives the pipeline until it ends (rethrows its failure).
    void run(const Interrupt& interrupt = {}) const;
    // Waits (interval <= 0: without a deadline) until results are buffered and takes all of them;
    // EndOfStream once the pipeline has ended and everything was taken.
    Batch poll(std::int64_t interval_ms, const Interrupt& interrupt = {}) const;
    // The buffered results without taking them (nothing when none).
    std::optional<Batch> peek() const;
    std::shared_ptr<ObservationStream> observation_stream() const;

    // Results as engine series: one series, or one per key (keys in order of first appearance).
    std::shared_ptr<TimeSeries> series_of(const Batch& b) const;
    std::shared_ptr<MultiTimeSeries> multi_series_of(const Batch& b) const;

private:
    Stream(std::shared_ptr<Handle> h, std::shared_ptr<Node> node);
    std::shared_ptr<Stream> below(std::shared_ptr<Node> node) const;
    std::shared_ptr<Output> output() const;

    std::shared_ptr<Handle> handle_;
    std::shared_ptr<Node> node_;
    mutable std::mutex mu_;
    mutable std::shared_ptr<Output> output_, drain_;
};

// Capacity (observations) of the outputs and partition queues made from now on (at least 1).
void set_capacity(std::size_t n);
std::size_t capacity();

// Stops every pipeline and waits up to `timeout_ms` for the engine threads to end; true when they
// all did. Called on an engine thread (by a stream's callback), it waits for the others: the
// calling thread ends once its callback returns.
bool shutdown(std::int64_t timeout_ms);
// Stops every pipeline and waits, without a time limit, until each engine thread has ended or holds
// a CallerCode: code of a caller that the engine cannot cut short, and that may never return. The
// binding calls it when the interpreter exits; a pipeline started afterwards stops at once.
void halt_all();

// Held by an engine thread of a pipeline while it runs a caller's code (a callback, a reader, a
// sink) or waits for another engine thread that may be running one. Made with `starts_code`, it
// refuses to start such code once the pipeline has stopped: the thread then unwinds as at any stop,
// so that a stopped pipeline calls nothing after the call that was running. Nested ones count once;
// on other threads it does nothing.
class CallerCode {
public:
    explicit CallerCode(bool starts_code = true);
    ~CallerCode();
    CallerCode(const CallerCode&) = delete;
    CallerCode& operator=(const CallerCode&) = delete;
};
// Number of engine threads of pipelines still running.
std::size_t running_threads();

// How a caller's thread waits for a pipeline's lock that an engine thread holds, perhaps while it
// runs a caller's code: `let_go` runs first and gives up what that code needs (the binding: the
// GIL, which a thread holds when it drops a stream), and its result goes to `take_back` once the
// caller's thread holds no engine lock (unlike an object lock's wait, set_lock_wait, which takes
// the GIL back with the lock held). Unset, the thread just waits.
void set_let_go(void* (*let_go)(), void (*take_back)(void*));

// A collection of the items (ticks ascending as given): numbers in a double buffer when every
// value is a double, else values.
CollectionPtr collection_of(std::vector<std::int64_t> ticks, std::vector<Value> values, TRSPtr trs);

}  // namespace varnex::engine::streaming
