// Partitions of a keyed stream: batches split by key hash over worker lanes, each lane run by an
// engine thread of its own.
#include <algorithm>

#include "runtime.hpp"
#include "varnex/engine/errors.hpp"

namespace varnex::engine::streaming {

// --- partitions ----------------------------------------------------------------------------

PartitionNode::PartitionNode(Pipeline* p, Node* input, std::size_t n, std::int64_t interval_ms)
    : Node(p, {input}, true, input->trs(), 1, n), n_(n), interval_ms_(interval_ms), queues_(n) {}

// The workers sleep on their own queue's condition, not on the pipeline's, so a stop or failure
// has to reach them here.
void PartitionNode::wake_workers() {
    for (Queue& q : queues_) q.ready.notify_all();
}

void PartitionNode::enqueue(std::size_t lane, Message m) {
    Pipeline& p = *pipeline_;
    std::unique_lock<std::mutex> lk(p.mu);
    Queue& q = queues_[lane];
    const std::size_t n = m.items.size();
    // Waits while the lane's queue is full. An empty queue takes a batch of any size, since one
    // larger than the capacity would otherwise wait forever. The test also records that the sender
    // is waiting, which tells the worker whether a notification is needed.
    p.wait_space(lk, [&] { return (q.full_waiter = q.items > 0 && q.items + n > p.capacity); });
    q.full_waiter = false;
    q.sent_wm = m.wm;
    q.items += n;
    q.messages.push_back(std::move(m));
    lk.unlock();
    q.ready.notify_one();
}

// Splits a batch by key hash, so that a key stays in one lane and its observations keep their
// order: with 4 lanes, a hash of 10 goes to lane 2.
void PartitionNode::process(std::size_t, std::size_t, Batch& b) {
    std::vector<Batch> parts(n_);
    for (std::size_t i = 0; i < b.size(); ++i) {
        Batch& part = parts[b.keys[i].hash() % n_];
        part.add(std::move(b.keys[i]), b.ticks[i], std::move(b.values[i]));
    }
    const std::int64_t wm = input_wm(0, 0);
    for (std::size_t lane = 0; lane < n_; ++lane) {
        std::int64_t sent;
        {
            std::lock_guard<std::mutex> lk(pipeline_->mu);
            sent = queues_[lane].sent_wm;
        }
        // A lane that got no rows is still told of a higher watermark; without it the stages below
        // that lane could not release what they hold.
        if (!parts[lane].empty() || wm > sent) enqueue(lane, Message{std::move(parts[lane]), wm, false});
    }
}

void PartitionNode::close(std::size_t) {
    // The workers hand the end on once they have handed on everything before it.
    for (std::size_t lane = 0; lane < n_; ++lane) enqueue(lane, Message{Batch{}, kEndTick, true});
}

// The loop of one lane's thread: takes a message, then runs the stages below on it without the
// pipeline's lock. It returns at the end message, or when the pipeline halts, in which case queued
// messages are dropped.
void PartitionNode::work(std::size_t lane) {
    Pipeline& p = *pipeline_;
    while (true) {
        bool notify = false;
        Message m;
        {
            std::unique_lock<std::mutex> lk(p.mu);
            Queue& q = queues_[lane];
            // Woken by a message; checks the pipeline at least every interval (100 ms without one,
            // at least once a day: a longer wait would overflow the clock's arithmetic).
            constexpr std::int64_t kDayMs = 24LL * 3600 * 1000;
            const std::int64_t wait_ms = interval_ms_ > 0 ? std::min(interval_ms_, kDayMs) : 100;
            while (q.messages.empty()) {
                if (p.halted()) return;
                q.ready.wait_for(lk, std::chrono::milliseconds(wait_ms));
            }
            if (p.halted()) return;
            m = std::move(q.messages.front());
            q.messages.pop_front();
            // The space is given back when the message is taken, so the capacity bounds what waits
            // in the queue and not the batch being worked on.
            q.items -= m.items.size();
            notify = q.full_waiter;
        }
        if (notify) p.cv.notify_all();
        if (m.end) {
            emit_end(lane);
            return;
        }
        emit(lane, m.items, m.wm);
    }
}

// --- partitioned streams -------------------------------------------------------------------

std::shared_ptr<Stream> Stream::partition(std::int64_t n, std::int64_t interval_ms) const {
    if (!keyed()) throw InvalidArgument("only a keyed stream can be partitioned");
    if (n < 1) throw InvalidArgument("the number of partitions must be at least 1");
    if (interval_ms < 0) throw InvalidArgument("the polling interval must not be negative");
    if (n > 4096) throw InvalidArgument("at most 4096 partitions");
    if (node_->lanes_below() > 1) throw InvalidArgument("the stream is partitioned already");
    std::shared_ptr<Pipeline> p = handle_->pipeline();
    auto node = std::make_shared<PartitionNode>(p.get(), node_.get(), static_cast<std::size_t>(n), interval_ms);
    {
        std::lock_guard<std::mutex> lk(topology_mutex());
        p->adopt(node);
        node_->add_child(node.get(), 0);
        p->add_partition(node.get());
    }
    return std::shared_ptr<Stream>(new Stream(std::make_shared<Handle>(p), std::move(node)));
}

}  // namespace varnex::engine::streaming
