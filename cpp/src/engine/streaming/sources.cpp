// Where streams begin: the queue reader that callers push into, the source nodes that the driver
// reads, and the stream made from a reader.
#include <algorithm>

#include "runtime.hpp"
#include "varnex/engine/errors.hpp"

namespace varnex::engine::streaming {

// --- queue reader --------------------------------------------------------------------------

void QueueReader::push(std::int64_t tick, Value value) {
    // The key rule is checked before the queue is touched, so a push of the wrong form leaves it
    // unchanged.
    if (keyed_) throw TypeMismatch("a keyed queue takes a key with each observation");
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (closed_) throw StateError("the queue is closed");
        items_.add(tick, std::move(value));
    }
    // Called after the block has released mu_: notify locks mu_ itself, and a std::mutex cannot be
    // locked twice by one thread.
    notify();
}

void QueueReader::push(Value key, std::int64_t tick, Value value) {
    if (!keyed_) throw TypeMismatch("a single-series queue takes no key");
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (closed_) throw StateError("the queue is closed");
        items_.add(std::move(key), tick, std::move(value));
    }
    notify();
}

void QueueReader::close() {
    {
        std::lock_guard<std::mutex> lk(mu_);
        closed_ = true;
    }
    notify();
}

// Takes everything queued since the last read in one swap; whatever the caller left in out is
// dropped. False may come together with the last items, and none can follow, since push refuses
// once closed_ is set under the same lock.
bool QueueReader::read(Batch& out) {
    std::lock_guard<std::mutex> lk(mu_);
    std::swap(out, items_);
    items_.clear();
    return !closed_;
}

void QueueReader::set_wake(std::function<void()> wake) {
    std::lock_guard<std::mutex> lk(mu_);
    wake_ = std::move(wake);
}

// The callback is copied under the lock but run without it, so it may itself push to or read this
// queue.
void QueueReader::notify() {
    std::function<void()> w;
    {
        std::lock_guard<std::mutex> lk(mu_);
        w = wake_;
    }
    if (w) w();
}

// --- sources -------------------------------------------------------------------------------

SourceNode::SourceNode(Pipeline* p, std::shared_ptr<Reader> r, bool keyed, TRSPtr trs)
    : Node(p, {}, keyed, std::move(trs), 1), reader_(std::move(r)) {}

// Returns whether items were read, not whether the stream goes on; the end shows in ended_.
bool SourceNode::pump() {
    Batch b;
    const bool more = reader_->read(b);
    if (b.values.size() != b.ticks.size() || (keyed_ ? b.keys.size() != b.ticks.size() : !b.keys.empty()))
        throw StateError("the reader gave items of the wrong shape");
    for (std::size_t i = 0; i < b.size(); ++i) {
        // last_ outlives the batch, so order holds across reads: 5, 5, 7 pass, then a batch
        // starting at 6 throws before any of it is emitted.
        if (any_ && b.ticks[i] < last_)
            throw InvalidArgument("a stream's observations must come in time order: tick " +
                                  std::to_string(b.ticks[i]) + " came after tick " + std::to_string(last_));
        last_ = b.ticks[i];
        any_ = true;
    }
    const bool got = !b.empty();
    if (got) emit(0, b, last_);
    if (!more) {
        ended_ = true;
        emit_end(0);
    }
    return got;
}

// --- streams from readers ------------------------------------------------------------------

std::shared_ptr<Stream> Stream::from_reader(std::shared_ptr<Reader> reader, bool keyed, TRSPtr trs) {
    if (!reader) throw TypeMismatch("a stream needs a reader");
    auto p = std::make_shared<Pipeline>();
    auto src = std::make_shared<SourceNode>(p.get(), reader, keyed, std::move(trs));
    {
        std::lock_guard<std::mutex> lk(topology_mutex());
        p->adopt(src);
        p->sources.push_back(src.get());
    }
    // The reader may outlive the pipeline, so it gets a weak pointer; a wake after the pipeline
    // has gone does nothing.
    reader->set_wake([w = std::weak_ptr<Pipeline>(p)] {
        if (auto q = w.lock()) q->wake();
    });
    return std::shared_ptr<Stream>(new Stream(std::make_shared<Handle>(p), src));
}

}  // namespace varnex::engine::streaming
