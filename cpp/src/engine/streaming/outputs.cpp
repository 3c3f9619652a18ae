// Where results collect for consumers: the output nodes, observation streams, and the stream
// methods that attach them (polling, peeking, running to the end, results as series).
#include <algorithm>
#include <unordered_map>

#include "runtime.hpp"
#include "varnex/engine/errors.hpp"

namespace varnex::engine::streaming {

// Weighs one result in observations, the unit the capacity is counted in. It looks at the value
// itself and one level into a list, so an interval join's pair of left value and segment of 5
// weighs 5. A plain number or an empty segment gives 0 there and is raised to 1, so that a long
// run of small results still fills the output.
std::size_t observations_held(const Value& v) {
    auto in_segment = [](const Value& x) -> std::size_t {
        auto seg = x.object_as<collections::Segment>();
        return seg && seg->observations ? seg->observations->size() : 0;
    };
    std::size_t n = in_segment(v);
    if (auto list = v.object_as<List>())
        for (const Value& x : list->items) n += in_segment(x);
    return std::max<std::size_t>(1, n);
}

// --- outputs -------------------------------------------------------------------------------

Output::Output(Pipeline* p, Node* input, Kind k)
    : Node(p, {input}, input->keyed(), input->trs(), input->lanes_below()),
      kind_(k),
      lane_wm_(lanes_, std::numeric_limits<std::int64_t>::min()),
      capacity_(p->capacity) {}

// Moves finished ticks from groups_ to ready_, lowest tick first; the caller holds the pipeline's
// lock. A tick is finished once the slowest lane has passed it: with lane watermarks 10 and 7,
// groups at 5 and 6 leave and one at 7 stays, since the second lane may still add keys to it.
void Output::release_groups() {
    const std::int64_t wm = *std::min_element(lane_wm_.begin(), lane_wm_.end());
    // A watermark of the largest tick is no end: more values may come at that tick until every
    // lane has ended.
    const bool ended = lanes_done_ == lanes_;
    while (!groups_.empty() && (groups_.begin()->first < wm || ended)) {
        auto node = groups_.extract(groups_.begin());
        grouped_ -= std::min(grouped_, node.mapped()->size());
        ready_.emplace_back(Value(), node.key(), Value(std::move(node.mapped())));
        // A group counts as one result from here on, however many keys it has; take subtracts the
        // same weight when it hands the map out.
        ++ready_weight_;
    }
}

// Runs on an engine thread and holds it back when consumers are slow: it stores what fits, wakes
// the consumers, then waits for space and goes on at index i with the rest of the batch.
void Output::process(std::size_t, std::size_t lane, Batch& b) {
    if (kind_ == Kind::Drain) return;
    Pipeline& p = *pipeline_;
    std::unique_lock<std::mutex> lk(p.mu);
    std::size_t i = 0;
    const std::size_t n = b.size();
    while (true) {
        if (abandoned_) return;
        if (kind_ == Kind::KeyedObservations) {
            // Until the whole batch is in, ticks are complete only below the previous watermark.
            // Groups that cannot be released yet may exceed the capacity while nothing is ready.
            for (; i < n && (held() < capacity_ || ready_.empty()); ++i) {
                auto& g = groups_[b.ticks[i]];
                if (!g) g = std::make_shared<Map>();
                // The growth of the map is counted rather than the put, because a key that is
                // already at this tick leaves the size as it was.
                const std::size_t before = g->size();
                g->put(b.keys[i], std::move(b.values[i]));
                grouped_ += g->size() - before;
            }
            if (i == n) lane_wm_[lane] = input_wm(lane, 0);
            release_groups();
        } else {
            // Space is checked before a result is added, not after, so one heavy result may
            // overshoot: with capacity 100 and 99 held, a segment of 50 is still taken and 149 are
            // held. Otherwise a result larger than the capacity could not get in at all.
            for (; i < n && held() < capacity_; ++i) {
                ready_weight_ += observations_held(b.values[i]);
                ready_.emplace_back(keyed_ ? std::move(b.keys[i]) : Value(), b.ticks[i], std::move(b.values[i]));
            }
        }
        lk.unlock();
        p.cv.notify_all();
        if (i == n) return;
        lk.lock();
        // Waits only while something is ready, because only a consumer's take makes room.
        p.wait_space(lk, [&] { return !abandoned_ && held() >= capacity_ && !ready_.empty(); });
    }
}

// Ends the collecting for good: the flag makes process return at once, also when it is waiting for
// space, so a dropped consumer does not block the engine thread that feeds its siblings.
void Output::abandon() {
    Pipeline& p = *pipeline_;
    if (p.inherited()) return;
    std::deque<std::tuple<Value, std::int64_t, Value>> ready;
    std::map<std::int64_t, std::shared_ptr<Map>> groups;
    {
        // The thread that drops a stream may hold what an engine thread needs to finish its work
        // under the lock (the GIL, to compare Python keys).
        std::optional<LetGo> let_go;
        std::unique_lock<std::mutex> lk(p.mu, std::defer_lock);
        lock_letting_go(lk, let_go);
        abandoned_ = true;
        ready.swap(ready_);
        groups.swap(groups_);
        grouped_ = 0;
        ready_weight_ = 0;
        lk.unlock();
    }
    p.cv.notify_all();
}  // the values are released without the lock: releasing one may run a caller's code

// Called when a lane has ended. The lane must be counted in lanes_done_ before the release, since
// groups at the largest tick leave only when every lane is counted.
void Output::flush(std::size_t lane) {
    Pipeline& p = *pipeline_;
    {
        std::lock_guard<std::mutex> lk(p.mu);
        lane_wm_[lane] = kEndTick;
        ++lanes_done_;
        release_groups();
    }
    p.cv.notify_all();
}

// Removes the oldest result, or all that are ready, waiting until there is one or nothing more can
// come. A stopped or finished pipeline still hands out what is ready before EndOfStream; a failed
// one throws its error even if results are left.
Batch Output::take(bool all, std::int64_t interval_ms, const Interrupt& interrupt) {
    Pipeline& p = *pipeline_;
    if (p.inherited()) throw EndOfStream();
    std::unique_lock<std::mutex> lk(p.mu);
    auto over = [&] {
        const auto s = p.state();
        return s == Pipeline::State::Finished || s == Pipeline::State::Failed || s == Pipeline::State::Stopped ||
               lanes_done_ == lanes_;
    };
    p.wait_caller(
        lk, [&] { return !ready_.empty() || over(); }, interval_ms, interrupt);
    if (ready_.empty() || p.state() == Pipeline::State::Failed) {
        p.rethrow_failure();
        throw EndOfStream();
    }
    Batch out;
    const std::size_t n = all ? ready_.size() : 1;
    for (std::size_t k = 0; k < n; ++k) {
        auto& [key, tick, value] = ready_.front();
        ready_weight_ -= std::min(ready_weight_, observations_held(value));
        // Keys go along only for keyed series. For keyed observations the key slot is null, as the
        // keys are inside the map.
        if (keyed_ && kind_ == Kind::Series)
            out.add(std::move(key), tick, std::move(value));
        else
            out.add(tick, std::move(value));
        ready_.pop_front();
    }
    lk.unlock();
    // An engine thread may be waiting in process for the space just freed.
    p.cv.notify_all();
    return out;
}

// Copies what take would return and leaves it in place, without waiting: nothing ready gives
// nullopt, even when the stream has ended.
std::optional<Batch> Output::look(bool all) {
    Pipeline& p = *pipeline_;
    if (p.inherited()) return std::nullopt;
    std::lock_guard<std::mutex> lk(p.mu);
    p.rethrow_failure();
    if (ready_.empty()) return std::nullopt;
    Batch out;
    const std::size_t n = all ? ready_.size() : 1;
    for (std::size_t k = 0; k < n; ++k) {
        const auto& [key, tick, value] = ready_[k];
        if (keyed_ && kind_ == Kind::Series)
            out.add(key, tick, value);
        else
            out.add(tick, value);
    }
    return out;
}

// --- observation streams -------------------------------------------------------------------

ObservationStream::ObservationStream(std::shared_ptr<Handle> h, std::shared_ptr<Output> out, bool keyed)
    : handle_(std::move(h)), out_(std::move(out)), keyed_(keyed) {}

ObservationStream::~ObservationStream() { out_->abandon(); }

std::string ObservationStream::class_name() const {
    return kStreamPackage + (keyed_ ? "KeyedObservationStream" : "ObservationStream");
}

namespace {
// Reads row 0 only, so the batch must hold at least one row, as take and look give with all set to
// false.
Value observation_value(const Batch& b, bool keyed) {
    if (keyed) return Value(std::make_shared<KeyedObservation>(b.ticks[0], b.values[0].object_as<Map>()));
    return Value(std::make_shared<Observation>(b.ticks[0], b.values[0]));
}
}  // namespace

Value ObservationStream::poll(std::int64_t interval_ms, const Interrupt& interrupt) const {
    return observation_value(out_->take(false, interval_ms, interrupt), keyed_);
}

std::shared_ptr<OptionalValue> ObservationStream::peek() const {
    auto b = out_->look(false);
    if (!b) return std::make_shared<OptionalValue>();
    return std::make_shared<OptionalValue>(observation_value(*b, keyed_));
}

// --- consuming streams ---------------------------------------------------------------------

namespace {
// Hooks a new output below a node. Activation runs up to the sources, so it comes after the output
// is owned and linked. The pipeline is started after the block because start takes the topology
// lock itself; the wake is for a driver that already runs and may be waiting without an active
// source.
std::shared_ptr<Output> attach(const std::shared_ptr<Pipeline>& p, Node& node, Output::Kind kind) {
    std::shared_ptr<Output> out;
    {
        std::lock_guard<std::mutex> lk(topology_mutex());
        out = std::make_shared<Output>(p.get(), &node, kind);
        p->adopt(out);
        node.add_child(out.get(), 0);
        out->activate();
    }
    p->start();
    p->wake();
    return out;
}
}  // namespace

Stream::~Stream() {
    if (output_) output_->abandon();
}

// The output is attached at the first poll or peek and shared by later ones, so two callers that
// poll the same stream divide the results between them.
std::shared_ptr<Output> Stream::output() const {
    std::lock_guard<std::mutex> lk(mu_);
    if (!output_) output_ = attach(handle_->pipeline(), *node_, Output::Kind::Series);
    return output_;
}

void Stream::run(const Interrupt& interrupt) const {
    std::shared_ptr<Pipeline> p = handle_->pipeline();
    {
        std::lock_guard<std::mutex> lk(mu_);
        // A drain output throws its batches away; it is there to make the stages above active, so
        // that sinks and functions run without anything piling up.
        if (!drain_) drain_ = attach(p, *node_, Output::Kind::Drain);
    }
    p->start();
    if (p->inherited()) return;
    std::unique_lock<std::mutex> lk(p->mu);
    p->wait_caller(
        lk,
        [&] {
            const auto s = p->state();
            return s != Pipeline::State::Idle && s != Pipeline::State::Running;
        },
        0, interrupt);
    p->rethrow_failure();
}

Batch Stream::poll(std::int64_t interval_ms, const Interrupt& interrupt) const {
    return output()->take(true, interval_ms, interrupt);
}

std::optional<Batch> Stream::peek() const { return output()->look(true); }

// Attaches an output of its own at each call, so observation streams of one stream do not take
// results from each other or from poll.
std::shared_ptr<ObservationStream> Stream::observation_stream() const {
    auto out =
        attach(handle_->pipeline(), *node_, keyed() ? Output::Kind::KeyedObservations : Output::Kind::Observations);
    return std::make_shared<ObservationStream>(handle_, out, keyed());
}

std::shared_ptr<TimeSeries> Stream::series_of(const Batch& b) const {
    return TimeSeries::from_observations(collection_of(b.ticks, b.values, trs()), trs());
}

// Splits a batch by key into one series per key. Keys keep the order in which they first appear:
// rows a, b, a give parts[0] with the two rows of a and parts[1] with the one of b. A batch
// without keys becomes a single series under the null key.
std::shared_ptr<MultiTimeSeries> Stream::multi_series_of(const Batch& b) const {
    std::unordered_map<Value, std::size_t, ValueHash, KeyEqual> where;
    std::vector<std::pair<std::vector<std::int64_t>, std::vector<Value>>> parts;
    std::vector<Value> order;
    for (std::size_t i = 0; i < b.size(); ++i) {
        const Value& k = b.keys.empty() ? Value() : b.keys[i];
        auto [it, fresh] = where.emplace(k, parts.size());
        if (fresh) {
            parts.emplace_back();
            order.push_back(k);
        }
        parts[it->second].first.push_back(b.ticks[i]);
        parts[it->second].second.push_back(b.values[i]);
    }
    KeyedTable<SeriesPtr> table;
    for (std::size_t g = 0; g < parts.size(); ++g)
        table.put(order[g], TimeSeries::from_observations(collection_of(std::move(parts[g].first),
                                                                        std::move(parts[g].second), trs()),
                                                          trs()));
    return std::make_shared<MultiTimeSeries>(std::move(table));
}

}  // namespace varnex::engine::streaming
