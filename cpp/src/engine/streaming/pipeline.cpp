// Pipelines (the driver and the engine threads), nodes, the stages' shared helpers and the stream
// handle with the methods that add stages; sources, partitions and outputs have files of their own.
#include <cxxabi.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>

#include "runtime.hpp"
#include "varnex/engine/errors.hpp"
#include "varnex/foundation/parallel.hpp"

namespace varnex::engine::streaming {

namespace {

// Running engine threads and started pipelines of the process (never destroyed: engine threads
// may still touch it while the process exits).
struct Registry {
    // Guards the fields below. Other locks are not taken while it is held in this file.
    std::mutex mu;
    // Signalled when a thread ends or enters a caller's code, the two events that can let shutdown
    // or halt_all go on.
    std::condition_variable cv;
    std::size_t threads = 0;
    std::size_t in_caller_code = 0;  // threads that hold a CallerCode
    // Weak, so that being listed does not keep a pipeline alive; start clears out the expired
    // ones.
    std::vector<std::weak_ptr<Pipeline>> pipelines;
    bool halted = false;  // halt_all ran: a pipeline started later stops at once
};

// The slots return a reference to the pointer, so that the child of a fork can put a fresh object
// in place of one whose mutex may be locked by a thread that does not exist there.
Registry*& registry_slot();
std::mutex*& topology_slot();

// Runs in the child of a fork, where only the forking thread goes on: the engine threads counted
// in the registry, and the locks they may have held, stayed in the parent. The pipelines that ran
// there read as stopped in the child, and nothing there takes their locks (Pipeline::inherited).
void reset_in_child() {
    registry_slot() = new Registry();
    topology_slot() = new std::mutex();
    g_fork_generation.fetch_add(1, std::memory_order_relaxed);
}

Registry*& registry_slot() {
    static Registry* r = [] {
        pthread_atfork(nullptr, nullptr, reset_in_child);  // before the first engine thread starts
        return new Registry();
    }();
    return r;
}

Registry& registry() { return *registry_slot(); }

std::mutex*& topology_slot() {
    static auto* m = new std::mutex();
    return m;
}

// Only the default for pipelines built later: each pipeline copies it in its constructor and keeps
// that number.
std::atomic<std::size_t> g_capacity{65536};

std::atomic<void* (*)()> g_let_go{nullptr};
std::atomic<void (*)(void*)> g_take_back{nullptr};

// The pipeline whose engine thread this is (null on other threads), and how many CallerCode
// objects the thread holds.
thread_local Pipeline* t_pipeline = nullptr;
// A depth rather than a flag, because callbacks nest; only the outermost CallerCode touches the
// registry.
thread_local std::size_t t_caller_code = 0;
// The fork generation whose registry counts the calling engine thread (meaningful while
// t_pipeline is set): a thread that forked goes on in the child, where nothing counts it.
thread_local std::uint64_t t_counted_in = 0;

// 1 when the registry counts the calling thread (an engine thread, as in a callback it runs).
std::size_t own_count() {
    return t_pipeline != nullptr && t_counted_in == g_fork_generation.load(std::memory_order_relaxed) ? 1 : 0;
}

// Stops every started pipeline.
void stop_all() {
    // The list is swapped out and the pipelines are stopped without the registry's lock, since
    // stop takes the pipeline's and the topology lock, and the last reference to a pipeline may go
    // away in this loop.
    Registry& r = registry();
    std::vector<std::weak_ptr<Pipeline>> all;
    {
        std::lock_guard<std::mutex> lk(r.mu);
        all.swap(r.pipelines);
    }
    for (auto& w : all)
        if (auto p = w.lock()) p->stop();
}

}  // namespace

std::mutex& topology_mutex() { return *topology_slot(); }

// Zero is raised to 1: with a capacity of 0 an output would find no room for even its first
// result.
void set_capacity(std::size_t n) { g_capacity = std::max<std::size_t>(1, n); }
std::size_t capacity() { return g_capacity; }

void set_let_go(void* (*let_go)(), void (*take_back)(void*)) {
    // Stored first, so that a LetGo that already finds the first hook also finds the one that
    // undoes it.
    g_take_back = take_back;
    g_let_go = let_go;
}

// Gives up what the thread holds, through the installed hook, until the destructor takes it back
// with the token. Without a hook, or with a null token, both ends do nothing.
LetGo::LetGo() {
    if (auto f = g_let_go.load()) token_ = f();
}

LetGo::~LetGo() {
    if (token_ == nullptr) return;
    if (auto f = g_take_back.load()) f(token_);
}

std::size_t running_threads() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lk(r.mu);
    return r.threads;
}

// Stops every started pipeline and waits for their threads; returns whether all but the calling
// one ended in time. A timeout of 0 or less only looks at the count once.
bool shutdown(std::int64_t timeout_ms) {
    stop_all();
    Registry& r = registry();
    // Called from an engine thread (a stream's callback), the calling thread ends only once the
    // call has returned: the others are waited for.
    const std::size_t own = own_count();
    std::unique_lock<std::mutex> lk(r.mu);
    // A longer wait than a century is one: the deadline in the clock's nanoseconds would overflow
    // and lie in the past, so that the wait ended at once.
    constexpr std::int64_t kCenturyMs = 100LL * 366 * 24 * 3600 * 1000;
    return r.cv.wait_for(lk, std::chrono::milliseconds(std::clamp<std::int64_t>(timeout_ms, 0, kCenturyMs)),
                         [&] { return r.threads <= own; });
}

void halt_all() {
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lk(r.mu);
        // Set before the pipelines are stopped. start reads the flag and lists its pipeline under
        // the same lock, so a pipeline starting at this moment is either in the list that stop_all
        // takes or sees the flag and stops itself.
        r.halted = true;
    }
    stop_all();
    // A stopped pipeline's threads end at once, except those in a caller's code (or waiting for
    // one that is), which the engine cannot cut short; they end when that code returns, if ever.
    Registry& r = registry();
    std::unique_lock<std::mutex> lk(r.mu);
    r.cv.wait(lk, [&] { return r.threads <= r.in_caller_code; });
}

// Marks the calling engine thread as being in code the engine cannot interrupt; on other threads
// it does nothing. The throw comes before the depth is raised, because the destructor does not run
// for an object whose constructor threw.
CallerCode::CallerCode(bool starts_code) {
    if (t_pipeline == nullptr) return;
    if (starts_code && t_pipeline->halted()) throw Stopped{};
    if (t_caller_code++ != 0) return;
    Registry& r = registry();
    {
        std::lock_guard<std::mutex> lk(r.mu);
        ++r.in_caller_code;
    }
    // One more thread in a caller's code may be just what halt_all's condition was lacking.
    r.cv.notify_all();
}

// No notification is needed: a lower in_caller_code can only make halt_all's condition harder to
// meet.
CallerCode::~CallerCode() {
    if (t_pipeline == nullptr || --t_caller_code != 0) return;
    Registry& r = registry();
    std::lock_guard<std::mutex> lk(r.mu);
    --r.in_caller_code;
}

// --- small values --------------------------------------------------------------------------

const std::shared_ptr<EndOfSource>& EndOfSource::instance() {
    static const auto end = std::make_shared<EndOfSource>();
    return end;
}
std::string EndOfSource::class_name() const { return kStreamPackage + "EndOfSource"; }

std::string OptionalValue::to_string() const {
    return present_ ? "Optional[" + value_.to_string() + "]" : "Optional.empty";
}

const Value& OptionalValue::get() const {
    if (!present_) throw NotFound("no value present");
    return value_;
}

std::string KeyedObservation::class_name() const { return kStreamPackage + "KeyedObservation"; }
std::string KeyedObservation::to_string() const { return "(" + std::to_string(tick) + ", " + value->to_string() + ")"; }

// Builds a collection by one of two ways. Values that are all doubles, with ticks in order, are
// copied into a plain buffer and need no sorting; this also covers empty input. A single value of
// another type, or one tick out of order, sends everything through from_values.
CollectionPtr collection_of(std::vector<std::int64_t> ticks, std::vector<Value> values, TRSPtr trs) {
    const bool doubles = std::all_of(values.begin(), values.end(), [](const Value& v) { return v.is_double(); });
    if (doubles && std::is_sorted(ticks.begin(), ticks.end())) {
        auto [buf, data] = Buffer<double>::allocate(values.size());
        for (std::size_t i = 0; i < values.size(); ++i) data[i] = values[i].as_double();
        return ObservationCollection::from_sorted_buffers(Buffer<std::int64_t>::own(std::move(ticks)),
                                                          Column{std::move(buf), 0}, std::move(trs));
    }
    return ObservationCollection::from_values(std::move(ticks), std::move(values), std::move(trs));
}

// --- helpers of the stages -----------------------------------------------------------------

void Run::drop(std::size_t n) {
    // Dropping only moves the head, and an n beyond the size empties the run. The storage is
    // compacted once the dropped part is both over 256 and more than half: a head of 300 in 500
    // entries erases 300 and moves 200, while in 700 entries it stays. So fewer elements are moved
    // than are erased.
    head += std::min(n, size());
    if (head > 256 && head * 2 > ticks.size()) {
        ticks.erase(ticks.begin(), ticks.begin() + static_cast<std::ptrdiff_t>(head));
        values.erase(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(head));
        head = 0;
    }
}

// Drops n observations but keeps the latest known value among them if none of those from n up to
// end is known, since an interpolator would otherwise lose its last value. With n = 3, end = 5 and
// values 7, null, null, null, null, the 7 moves with its tick to index 2 and only two are dropped.
// Callers must therefore measure how far the run shrank.
void Run::drop_history(std::size_t n, std::size_t end) {
    n = std::min(n, size());
    if (n == 0) return;
    for (std::size_t i = n; i < std::min(end, size()); ++i)
        if (known(value(i))) return drop(n);
    for (std::size_t j = n; j-- > 0;) {
        if (!known(value(j))) continue;
        // In place of the last dropped observation: the ticks stay in order.
        ticks[head + n - 1] = ticks[head + j];
        values[head + n - 1] = values[head + j];
        return drop(n - 1);
    }
    drop(n);
}

// Runs the body exactly once, inside the first gate that is set, or directly if none is. Null
// pointers and empty gates are passed over.
void under_gates(std::initializer_list<const collections::GatePtr*> gates, const std::function<void()>& body) {
    for (const collections::GatePtr* g : gates)
        if (g && *g) {
            (*g)->enter(body);
            return;
        }
    body();
}

namespace {
std::vector<Value> interpolate_all(const Interp& interp, std::span<const std::int64_t> ticks,
                                   std::span<const Value> values, std::span<const std::int64_t> at, const TRSPtr& trs);
}  // namespace

// Gives one value for each tick in `at`, which must be ascending. Without a function the values
// are all null. A local interpolator gets the observations as they are; any other gets a window
// chosen around the ticks asked for.
std::vector<Value> interpolate(const Interp& interp, std::span<const std::int64_t> ticks, std::span<const Value> values,
                               std::span<const std::int64_t> at, const TRSPtr& trs) {
    if (at.empty()) return {};
    if (!interp.f) return std::vector<Value>(at.size());
    if (interp.f->local()) return interpolate_all(interp, ticks, values, at, trs);
    // The ticks between the same two observations share their window.
    std::vector<Value> out;
    out.reserve(at.size());
    std::vector<std::int64_t> wt;
    std::vector<Value> wv;
    for (std::size_t g = 0; g < at.size();) {
        const auto lb = static_cast<std::size_t>(std::lower_bound(ticks.begin(), ticks.end(), at[g]) - ticks.begin());
        const auto ub = static_cast<std::size_t>(std::upper_bound(ticks.begin(), ticks.end(), at[g]) - ticks.begin());
        // Extends the group to ticks that lie in the same gap. With observations at 10 and 20 and
        // `at` of 12, 15, 20, 25, the groups are 12 and 15, then 20, then 25: a tick that hits an
        // observation groups only with its equals, and behind the last observation everything is
        // one group.
        std::size_t h = g + 1;
        while (h < at.size() && (at[h] == at[g] || (lb == ub && (lb == ticks.size() || at[h] < ticks[lb])))) ++h;
        const StreamWindow w = stream_window(ticks, lb, at[g], [&](std::size_t i) { return known(values[i]); });
        wt.clear();
        wv.clear();
        // One observation from outside [lo, hi) that the window also needs, placed ahead of it; a
        // negative index means there is none.
        if (w.extra >= 0) {
            wt.push_back(ticks[static_cast<std::size_t>(w.extra)]);
            wv.push_back(values[static_cast<std::size_t>(w.extra)]);
        }
        wt.insert(wt.end(), ticks.begin() + static_cast<std::ptrdiff_t>(w.lo),
                  ticks.begin() + static_cast<std::ptrdiff_t>(w.hi));
        wv.insert(wv.end(), values.begin() + static_cast<std::ptrdiff_t>(w.lo),
                  values.begin() + static_cast<std::ptrdiff_t>(w.hi));
        std::vector<Value> part = interpolate_all(interp, wt, wv, at.subspan(g, h - g), trs);
        for (Value& v : part) out.push_back(std::move(v));
        g = h;
    }
    return out;
}

namespace {
std::vector<Value> interpolate_all(const Interp& interp, std::span<const std::int64_t> ticks,
                                   std::span<const Value> values, std::span<const std::int64_t> at, const TRSPtr& trs) {
    std::vector<Value> out;
    // Numbers are tried first as plain doubles. The interpolator may decline by returning false,
    // and then the general way below is taken with the same input.
    if (std::all_of(values.begin(), values.end(), [](const Value& v) { return v.is_number(); })) {
        thread_local std::vector<double> x, y;  // kept from call to call
        x.resize(values.size());
        y.resize(at.size());
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = values[i].to_double();
        bool ok = false;
        collections::gated(interp.gate, [&] { ok = interp.f->doubles_at(ticks, x, at, y); });
        if (ok) return std::vector<Value>(y.begin(), y.end());
    }
    auto c = ObservationCollection::from_values(std::vector<std::int64_t>(ticks.begin(), ticks.end()),
                                                std::vector<Value>(values.begin(), values.end()), trs);
    collections::gated(interp.gate, [&] { out = interp.f->values_at(*c, at); });
    // The callers pair results with ticks by position, so a short answer would be read past its
    // end.
    if (out.size() != at.size()) throw StateError("the interpolator gave a wrong number of values");
    return out;
}
}  // namespace

// --- pipeline ------------------------------------------------------------------------------

Pipeline::Pipeline() : capacity(g_capacity.load()) {}

Pipeline::~Pipeline() = default;

// Follows the chain of merges to the pipeline that now owns the nodes: if a was merged into b and
// b into c, a gives c. The callers hold the topology lock, as a merge changes the chain.
Pipeline* Pipeline::resolve() {
    Pipeline* p = this;
    while (p->merged_into_) p = p->merged_into_.get();
    return p;
}

std::shared_ptr<Pipeline> Pipeline::resolve_shared() {
    std::shared_ptr<Pipeline> p = shared_from_this();
    while (p->merged_into_) p = p->merged_into_;
    return p;
}

// The pipeline owns its nodes, while nodes refer to each other by plain pointers; a node has to be
// adopted before it is linked.
void Pipeline::adopt(std::shared_ptr<Node> n) { nodes.push_back(std::move(n)); }

// Moves everything of `other` into this pipeline; both must be idle, and the caller holds the
// topology lock. The emptied pipeline stays as a forwarding entry for handles that still point to
// it.
void Pipeline::merge(Pipeline& other) {
    auto self = shared_from_this();
    for (auto& n : other.nodes) {
        n->set_pipeline(this);
        nodes.push_back(n);
    }
    for (SourceNode* s : other.sources) {
        sources.push_back(s);
        // The reader's wake call is directed to this pipeline. It holds a weak reference, so that
        // a reader does not keep alive the pipeline that owns it.
        s->reader().set_wake([w = std::weak_ptr<Pipeline>(self)] {
            if (auto p = w.lock()) p->wake();
        });
    }
    for (PartitionNode* p : other.partitions) partitions.push_back(p);
    // Handles of `other` resolve to this pipeline from now on and will count down here: with 2 and
    // 1 handles, the third to go is the one that stops it.
    handles += other.handles;
    other.handles = 0;
    other.nodes.clear();
    other.sources.clear();
    other.partitions.clear();
    other.merged_into_ = self;
}

bool Pipeline::on_own_thread() const { return t_pipeline == this; }

// Starts an engine thread that holds the pipeline alive while the body runs. The body has to deal
// with its own exceptions, as the start_workers and drive bodies do.
void Pipeline::spawn(std::function<void(Pipeline&)> body) {
    Registry& r = registry();
    const std::uint64_t generation = g_fork_generation.load(std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lk(r.mu);
        // Counted before the thread exists, so that a shutdown at this moment already waits for
        // it; the catch below takes the count back if no thread could be started.
        ++r.threads;
    }
    try {
        varnex::start_thread([self = shared_from_this(), body = std::move(body), generation]() mutable {
            {
                auto p = std::move(self);
                auto f = std::move(body);
                t_counted_in = generation;
                t_pipeline = p.get();
                f(*p);
                // Cleared before the pipeline's reference goes, so the thread does not keep a
                // pointer to a destroyed pipeline.
                t_pipeline = nullptr;
            }  // the pipeline may be destroyed here, before the thread stops counting
            Registry& reg = registry();
            std::lock_guard<std::mutex> lk(reg.mu);
            --reg.threads;
            reg.cv.notify_all();
        });
    } catch (...) {
        std::lock_guard<std::mutex> lk(r.mu);
        --r.threads;
        r.cv.notify_all();
        throw;
    }
}

void Pipeline::start_workers(PartitionNode* part) {
    // Counted without the pipeline's lock: a caller that partitions a running stream holds the GIL
    // and the topology lock here, and an engine thread may hold the pipeline's lock while it needs
    // the GIL (to compare Python keys). Only the count's fall to 0 wakes the driver (worker_done).
    workers_.fetch_add(part->count());
    for (std::size_t lane = 0; lane < part->count(); ++lane) {
        // A stop ends the worker quietly and another exception fails the whole pipeline. In both
        // cases worker_done follows, since the driver waits for the count of workers to reach 0.
        spawn([part, lane](Pipeline& p) {
            try {
                part->work(lane);
            } catch (const Stopped&) {
            } catch (abi::__forced_unwind&) {
                throw;  // the thread is being ended (pthread_exit): the unwinding must go on
            } catch (...) {
                p.fail(std::current_exception());
            }
            p.worker_done();
        });
    }
}

void Pipeline::worker_done() {
    {
        // Lowered under the lock although it is atomic: otherwise the driver could test the count,
        // miss this change and the notification after it, and sleep on.
        std::lock_guard<std::mutex> lk(mu);
        --workers_;
    }
    cv.notify_all();
}

// Called under the topology lock. On a pipeline that is still idle the partition is only noted,
// and start launches its workers.
void Pipeline::add_partition(PartitionNode* part) {
    partitions.push_back(part);
    if (state() == State::Running) start_workers(part);
}

// Takes the pipeline from idle to running once; later calls return without effect. The workers are
// started before the driver that feeds them.
void Pipeline::start() {
    std::vector<PartitionNode*> parts;
    {
        // Under the topology lock, so that a partition added meanwhile is started exactly once.
        std::lock_guard<std::mutex> lk(topology_mutex());
        State idle = State::Idle;
        if (state_.load() != State::Idle) return;
        started_in_.store(g_fork_generation.load(std::memory_order_relaxed), std::memory_order_relaxed);
        // An exchange and not a plain store, because stop does not take the topology lock and may
        // have changed the state since the check above.
        if (!state_.compare_exchange_strong(idle, State::Running)) return;
        // Copied under the lock: partitions added after this see the state Running and start their
        // own workers.
        parts = partitions;
    }
    bool halted = false;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lk(r.mu);
        std::erase_if(r.pipelines, [](const std::weak_ptr<Pipeline>& w) { return w.expired(); });
        halted = r.halted;
        if (!halted) r.pipelines.push_back(weak_from_this());
    }
    // Once every pipeline was halted (the interpreter exits), a pipeline that a caller starts later
    // ends at once: its consumers would otherwise wait, with the GIL held, for engine threads that
    // need the GIL to read.
    if (halted) {
        stop();
        return;
    }
    try {
        for (PartitionNode* part : parts) start_workers(part);
        spawn([](Pipeline& p) { p.drive(); });
    } catch (...) {
        // Workers that were already started see the failed state and end; the caller gets the
        // exception as well.
        fail(std::current_exception());
        throw;
    }
}

// Has an effect only on an idle or running pipeline, so a failure or a regular finish is not
// overwritten. A pipeline stopped while idle cannot be started afterwards.
void Pipeline::stop() {
    if (inherited()) return;
    // Declared outside the block so that it outlives the lock: what was let go is taken back only
    // once the lock is free. Waiting for it with the lock held could block an engine thread that
    // has it and needs the lock.
    std::optional<LetGo> let_go;
    {
        std::unique_lock<std::mutex> lk(mu, std::defer_lock);
        lock_letting_go(lk, let_go);
        State s = state();
        if (s == State::Idle || s == State::Running) state_.store(State::Stopped, std::memory_order_release);
    }
    let_go.reset();
    wake_all();
}

// Reaches both kinds of waiters: the driver, consumers and blocked senders on the pipeline's
// condition, and the partition workers on their queues. It takes the topology lock, so callers
// must not hold it.
void Pipeline::wake_all() {
    cv.notify_all();
    std::vector<PartitionNode*> parts;
    {
        std::lock_guard<std::mutex> lk(topology_mutex());
        parts = partitions;
    }
    for (PartitionNode* part : parts) part->wake_workers();
}

// The first failure is kept; one that arrives after a stop, a finish or another failure is
// ignored.
void Pipeline::fail(std::exception_ptr e) {
    if (inherited()) return;
    std::optional<LetGo> let_go;
    {
        std::unique_lock<std::mutex> lk(mu, std::defer_lock);
        lock_letting_go(lk, let_go);
        State s = state();
        if (s == State::Idle || s == State::Running) {
            // Written before the state, since rethrow_failure reads error_ without a lock of its
            // own as soon as it sees Failed.
            error_ = std::move(e);
            state_.store(State::Failed, std::memory_order_release);
        }
    }
    let_go.reset();
    wake_all();
}

void Pipeline::rethrow_failure() const {
    if (state() == State::Failed) std::rethrow_exception(error_);
}

void Pipeline::check() const {
    rethrow_failure();
    if (state() == State::Stopped) throw Stopped{};
}

// Tells the driver that a source may have data or that the set of active nodes changed. After a
// merge the call ends up at the pipeline that took over.
void Pipeline::wake() {
    Pipeline* p = this;
    {
        std::lock_guard<std::mutex> lk(topology_mutex());
        p = resolve();
    }
    if (p->inherited()) return;
    {
        std::lock_guard<std::mutex> lk(p->mu);
        // A counter, so that a wake during a read is not lost: the driver compares it with the
        // number it noted before reading.
        ++p->wakes_;
    }
    p->cv.notify_all();
}

// The driver's loop: reads each active source in turn, and since batches are passed on by direct
// calls, the stages down to a partition or an output run on this thread too. Once all active
// sources have ended it waits for the partition workers and then marks the pipeline finished.
void Pipeline::drive() {
    try {
        auto backoff = std::chrono::milliseconds(1);
        while (true) {
            if (halted()) return;
            // Collected anew in each round, because a consumer attached meanwhile may have
            // activated further sources.
            std::vector<SourceNode*> active;
            {
                std::lock_guard<std::mutex> lk(topology_mutex());
                for (SourceNode* s : sources)
                    if (s->active()) active.push_back(s);
            }
            // Without an active source all_ended is false, so the driver waits for a consumer
            // instead of finishing at once.
            bool progressed = false, all_ended = !active.empty(), all_signal = true;
            std::uint64_t seen;
            {
                std::lock_guard<std::mutex> lk(mu);
                // Noted before the sources are read: data that arrives after a source was found
                // empty then changes the count and the wait below returns immediately.
                seen = wakes_;
            }
            for (SourceNode* s : active) {
                if (s->has_ended()) continue;
                all_ended = false;
                all_signal = all_signal && s->signals();
                // A source that ends without giving data also counts as progress, so the next
                // round finds the end without a pause.
                if (s->pump() || s->has_ended()) progressed = true;
                if (halted()) return;
            }
            if (all_ended) break;
            if (progressed) {
                backoff = std::chrono::milliseconds(1);
                continue;
            }
            // Nothing arrived: wait for a signal, or read again after a back-off.
            std::unique_lock<std::mutex> lk(mu);
            // Sources that all signal are only looked at every 100 ms as a fallback. If one does
            // not, the pauses run 1, 2, 4, 8, 16 ms and stay at 16 until something arrives.
            const bool idle = active.empty() || all_signal;
            cv.wait_for(lk, idle ? std::chrono::milliseconds(100) : backoff,
                        [&] { return wakes_ != seen || halted(); });
            if (!idle) backoff = std::min(backoff * 2, std::chrono::milliseconds(16));
        }
        std::unique_lock<std::mutex> lk(mu);
        cv.wait(lk, [&] { return workers_ == 0 || halted(); });
        State running = State::Running;
        // Leaves the state alone if the pipeline was stopped or failed while the workers finished.
        state_.compare_exchange_strong(running, State::Finished);
        lk.unlock();
        cv.notify_all();
    } catch (const Stopped&) {
    } catch (abi::__forced_unwind&) {
        throw;  // the thread is being ended (pthread_exit): the unwinding must go on
    } catch (...) {
        fail(std::current_exception());
    }
}

// --- nodes ---------------------------------------------------------------------------------

Node::Node(Pipeline* p, std::vector<Node*> inputs, bool keyed, TRSPtr trs, std::size_t lanes, std::size_t out_lanes)
    : pipeline_(p),
      keyed_(keyed),
      trs_(std::move(trs)),
      lanes_(lanes),
      out_lanes_(out_lanes ? out_lanes : lanes),
      inputs_(std::move(inputs)),
      lane_(lanes),
      emitted_wm_(out_lanes_, std::numeric_limits<std::int64_t>::min()),
      scratch_(lanes),
      children_(std::make_shared<const std::vector<Edge>>()) {
    // One more than the deepest input. Batches go down by nested calls of receive and emit, so
    // this limit also bounds how deep the call stack gets.
    for (const Node* in : inputs_) depth_ = std::max(depth_, in->depth_ + 1);
    if (depth_ > kMaxDepth)
        throw InvalidArgument("a stream can have at most " + std::to_string(kMaxDepth) + " stages below its source");
    for (LaneState& l : lane_) {
        // A node without inputs still gets one slot, so that taking the minimum over the inputs
        // has something to look at.
        l.wm.assign(std::max<std::size_t>(1, inputs_.size()), std::numeric_limits<std::int64_t>::min());
        l.ended.assign(std::max<std::size_t>(1, inputs_.size()), 0);
    }
    // Two inputs may be run by different threads, for instance by the workers of two partitions;
    // with one input a lane has a single feeding thread and needs no lock.
    if (inputs_.size() > 1) lane_mu_ = std::make_unique<std::mutex[]>(lanes);
}

// Tries the lock first, so that the thread is counted as waiting for a caller's code only when it
// really has to wait. A node with one input gets an empty lock.
std::unique_lock<std::mutex> Node::lock_lane(std::size_t lane) {
    if (!lane_mu_) return {};
    std::unique_lock<std::mutex> lk(lane_mu_[lane], std::try_to_lock);
    if (!lk.owns_lock()) {
        // The other input's thread holds the lane, perhaps running a caller's function.
        CallerCode waits(false);
        lk.lock();
    }
    return lk;
}

// The watermark is stored before process runs, since the stages read it there through input_wm.
// The lane stays locked while the results travel on to the stages below.
void Node::receive(std::size_t input, std::size_t lane, Batch& b, std::int64_t wm) {
    const auto lk = lock_lane(lane);
    lane_[lane].wm[input] = wm;
    process(input, lane, b);
}

// Marks one input of a lane as ended and closes the lane when all its inputs have. A repeated end
// is ignored, which keeps close to one call per lane.
void Node::finish(std::size_t input, std::size_t lane) {
    const auto lk = lock_lane(lane);
    LaneState& l = lane_[lane];
    if (l.ended[input]) return;
    l.ended[input] = 1;
    // Raised before input_ended is called, so that a join resolving its rows there no longer waits
    // for this side.
    l.wm[input] = kEndTick;
    input_ended(input, lane);
    if (l.done || std::any_of(l.ended.begin(), l.ended.end(), [](char e) { return e == 0; })) return;
    l.done = true;
    close(lane);
}

// Results that a stage still holds go out first, because the stages below take nothing more after
// the end. PartitionNode replaces this, as its workers must hand on their queues before the end.
void Node::close(std::size_t lane) {
    flush(lane);
    emit_end(lane);
}

std::int64_t Node::min_input_wm(std::size_t lane) const {
    const auto& wm = lane_[lane].wm;
    return *std::min_element(wm.begin(), wm.end());
}

// Marks the node and everything above it as wanted; emit skips nodes that are not. The walk stops
// at an active node, whose inputs were marked when it was.
void Node::activate() {
    if (active_.exchange(true)) return;
    for (Node* in : inputs_) in->activate();
}

void Node::add_child(Node* child, std::size_t as_input) {
    if (pipeline_->inherited()) return;  // nothing runs it here
    std::lock_guard<std::mutex> lk(children_mu_);
    // The list is replaced, not changed: emit may be going through the old one without the lock on
    // another thread, and its shared pointer keeps that one valid.
    auto next = std::make_shared<std::vector<Edge>>(*children_);
    next->push_back({child, as_input});
    children_ = std::move(next);
}

// Passes a large result on in pieces, so that one long resolve does not build everything in
// memory. A row weighs at least 1: with a capacity of 100 and segments of 40 the sum goes 40, 80,
// 120, and the third row triggers it.
void Node::hand_on_if_full(std::size_t lane, Batch& out, std::size_t& held, std::size_t observations) {
    held += std::max<std::size_t>(1, observations);
    if (held < pipeline_->capacity) return;
    if (pipeline_->halted()) throw Stopped{};
    // The lowest watermark leaves the last one in force, since rows at ticks already in reach are
    // still to come.
    emit(lane, out, std::numeric_limits<std::int64_t>::min());
    out.clear();
    held = 0;
}

void Node::emit(std::size_t lane, Batch& out, std::int64_t out_wm) {
    std::int64_t& last = emitted_wm_[lane];
    // A batch without rows is worth sending only if it raises the watermark.
    if (out.empty() && out_wm <= last) return;
    // The watermark passed on does not go back, even if a stage reports a lower one.
    last = std::max(last, out_wm);
    std::shared_ptr<const std::vector<Edge>> kids;
    {
        std::lock_guard<std::mutex> lk(children_mu_);
        kids = children_;
    }
    // The last active child gets the batch itself and may move the values out of it; the others
    // get copies. The caller must therefore not rely on the contents of `out` afterwards.
    const Edge* final_edge = nullptr;
    for (const Edge& e : *kids)
        if (e.node->active()) final_edge = &e;
    for (const Edge& e : *kids) {
        if (!e.node->active()) continue;
        if (&e == final_edge) {
            e.node->receive(e.input, lane, out, last);
        } else {
            Batch copy = out;
            e.node->receive(e.input, lane, copy, last);
        }
    }
}

// Unlike emit, this also tells inactive children, so that they are closed as well.
void Node::emit_end(std::size_t lane) {
    std::shared_ptr<const std::vector<Edge>> kids;
    {
        std::lock_guard<std::mutex> lk(children_mu_);
        kids = children_;
    }
    for (const Edge& e : *kids) e.node->finish(e.input, lane);
}

// --- handles -------------------------------------------------------------------------------

Handle::Handle(std::shared_ptr<Pipeline> p) : p_(std::move(p)) {
    std::lock_guard<std::mutex> lk(topology_mutex());
    ++p_->resolve()->handles;
}

Handle::~Handle() {
    Pipeline* q;
    {
        std::lock_guard<std::mutex> lk(topology_mutex());
        q = p_->resolve();
        // Counted on the pipeline that the merges lead to, under the lock that merges hold. The
        // stop comes after the block because stop takes the same lock in wake_all; p_ keeps the
        // pipeline alive until then.
        if (--q->handles != 0) return;
    }
    q->stop();
}

std::shared_ptr<Pipeline> Handle::pipeline() const {
    std::lock_guard<std::mutex> lk(topology_mutex());
    return p_->resolve_shared();
}

// For callers that already hold the topology lock, which pipeline() would try to take a second
// time.
std::shared_ptr<Pipeline> Handle::pipeline_locked() const { return p_->resolve_shared(); }

// --- streams -------------------------------------------------------------------------------

Stream::Stream(std::shared_ptr<Handle> h, std::shared_ptr<Node> node) : handle_(std::move(h)), node_(std::move(node)) {}

std::string Stream::class_name() const {
    return kStreamPackage + (keyed() ? "StreamMultiTimeSeries" : "StreamTimeSeries");
}
std::string Stream::to_string() const { return keyed() ? "StreamMultiTimeSeries" : "StreamTimeSeries"; }
bool Stream::keyed() const { return node_->keyed(); }
const TRSPtr& Stream::trs() const { return node_->trs(); }

// Adds a stage with one input: owned by the pipeline, then linked. The stage stays inactive, so
// nothing reaches it until an output or a sink below it is activated.
std::shared_ptr<Stream> Stream::below(std::shared_ptr<Node> node) const {
    std::shared_ptr<Pipeline> p = handle_->pipeline();
    {
        std::lock_guard<std::mutex> lk(topology_mutex());
        p->adopt(node);
        node_->add_child(node.get(), 0);
    }
    // The handle is made after the lock is released, as its constructor takes that lock to count
    // itself.
    return std::shared_ptr<Stream>(new Stream(std::make_shared<Handle>(p), std::move(node)));
}

std::shared_ptr<Stream> Stream::map(const UnaryFn& f) const {
    if (!f.f) throw TypeMismatch("map needs a function");
    return below(map_node(handle_->pipeline().get(), node_.get(), f));
}
std::shared_ptr<Stream> Stream::map_with_key(const BinaryFn& f) const {
    if (!f.f) throw TypeMismatch("mapWithKey needs a function");
    return below(map_with_key_node(handle_->pipeline().get(), node_.get(), f));
}
std::shared_ptr<Stream> Stream::filter(const FilterFn& f) const {
    if (!f.f) throw TypeMismatch("filter needs a filter function");
    return below(filter_node(handle_->pipeline().get(), node_.get(), f));
}
std::shared_ptr<Stream> Stream::flat_map(const UnaryFn& f) const {
    if (!f.f) throw TypeMismatch("lisvorn needs a function");
    return below(flat_map_node(handle_->pipeline().get(), node_.get(), f));
}
std::shared_ptr<Stream> Stream::fillna(const Interp& interp, const Value& null_value) const {
    return below(fillna_node(handle_->pipeline().get(), node_.get(), interp, null_value));
}
std::shared_ptr<Stream> Stream::resample(std::int64_t period, const Interp& interp) const {
    if (period < 1) throw InvalidArgument("the period must be at least 1");
    return below(resample_node(handle_->pipeline().get(), node_.get(), period, interp));
}
std::shared_ptr<Stream> Stream::with_trs(TRSPtr trs) const {
    if (!trs) throw TypeMismatch("withTRS needs a time reference system");
    if (!node_->trs())
        throw InvalidArgument("the stream has no time reference system, so it cannot be given a new one");
    return below(with_trs_node(handle_->pipeline().get(), node_.get(), std::move(trs)));
}
std::shared_ptr<Stream> Stream::segment(std::int64_t window, std::int64_t step) const {
    if (window < 1) throw InvalidArgument("the window must be at least 1");
    if (step < 1) throw InvalidArgument("the step must be at least 1");
    return below(segment_node(handle_->pipeline().get(), node_.get(), window, step));
}
std::shared_ptr<Stream> Stream::segment_by_time(std::int64_t window, std::int64_t step) const {
    if (window < 1) throw InvalidArgument("the window must be at least 1");
    if (step < 1) throw InvalidArgument("the step must be at least 1");
    return below(segment_time_node(handle_->pipeline().get(), node_.get(), window, step));
}
std::shared_ptr<Stream> Stream::segment_by_anchor(const FilterFn& anchor, std::int64_t left_delta,
                                                  std::int64_t right_delta) const {
    if (!anchor.f) throw TypeMismatch("segmentByAnchor needs a filter function");
    if (left_delta < 0 || right_delta < 0) throw InvalidArgument("the deltas must not be negative");
    return below(segment_anchor_node(handle_->pipeline().get(), node_.get(), anchor, left_delta, right_delta));
}
std::shared_ptr<Stream> Stream::segment_by_clock_times(std::int64_t min_sample_size,
                                                       std::vector<std::int64_t> clock_times,
                                                       std::int64_t factor) const {
    if (factor < 1) throw InvalidArgument("the factor (the ticks of one cycle) must be at least 1");
    if (min_sample_size < 1) throw InvalidArgument("the minimum sample size must be at least 1");
    if (clock_times.empty()) throw InvalidArgument("segmentByAutoClockTime needs at least one clock time");
    for (std::int64_t c : clock_times)
        if (c < 0 || c >= factor) throw InvalidArgument("a clock time must lie in [0, factor): " + std::to_string(c));
    // Sorted and without duplicates for the stage: with a factor of 24, times 18, 6, 6 become 6,
    // 18. A time of 24 is refused above, because it would be 0 of the next cycle.
    std::sort(clock_times.begin(), clock_times.end());
    clock_times.erase(std::unique(clock_times.begin(), clock_times.end()), clock_times.end());
    return below(
        segment_clock_node(handle_->pipeline().get(), node_.get(), min_sample_size, std::move(clock_times), factor));
}

std::shared_ptr<Stream> Stream::add_sink(std::shared_ptr<Sink> sink) const {
    if (!sink) throw TypeMismatch("addSink needs a sink");
    auto s = below(sink_node(handle_->pipeline().get(), node_.get(), std::move(sink)));
    {
        std::lock_guard<std::mutex> lk(topology_mutex());
        // A sink is wanted as soon as it is added, without an output below it. The pipeline is not
        // started here; run, poll, peek or an observation stream does that.
        s->node_->activate();
    }
    return s;
}

namespace {
// Puts two streams into one pipeline (refused once either runs) and checks that they fit.
std::shared_ptr<Pipeline> common_pipeline(const std::shared_ptr<Pipeline>& a, const std::shared_ptr<Pipeline>& b,
                                          const Node& l, const Node& r) {
    // Both checks come before the merge, so a refused join leaves the two pipelines as they were.
    if (l.keyed() != r.keyed()) throw TypeMismatch("a keyed stream can only be joined with a keyed stream");
    if (l.lanes_below() != r.lanes_below()) throw InvalidArgument("both sides of a join must be partitioned alike");
    if (a.get() != b.get()) {
        if (a->state() != Pipeline::State::Idle || b->state() != Pipeline::State::Idle)
            throw InvalidArgument("streams whose pipelines already run cannot be joined");
        a->merge(*b);
    }
    return a;
}
}  // namespace

std::shared_ptr<Stream> Stream::join(const Stream& right, JoinKind kind, const BinaryFn& f, const Interp& left_interp,
                                     const Interp& right_interp) const {
    if (!f.f) throw TypeMismatch("a join needs a join function");
    std::shared_ptr<Pipeline> p;
    std::shared_ptr<Node> node;
    {
        // Held from the state check to the linking: start takes the same lock, so neither pipeline
        // can begin to run halfway through the merge.
        std::lock_guard<std::mutex> lk(topology_mutex());
        p = common_pipeline(handle_->pipeline_locked(), right.handle_->pipeline_locked(), *node_, *right.node_);
        node = join_node(p.get(), node_.get(), right.node_.get(), kind, f, left_interp, right_interp);
        p->adopt(node);
        // The input numbers tell the sides apart, 0 for left and 1 for right. A stream joined with
        // itself gets two edges to the same node and each batch arrives once for each side.
        node_->add_child(node.get(), 0);
        right.node_->add_child(node.get(), 1);
    }
    return std::shared_ptr<Stream>(new Stream(std::make_shared<Handle>(p), std::move(node)));
}

std::shared_ptr<Stream> Stream::interval_join(const Stream& right, const FilterFn& f, std::int64_t left_delta,
                                              std::int64_t right_delta) const {
    if (!f.f) throw TypeMismatch("intervalJoin needs a filter function");
    if (left_delta < 0 || right_delta < 0) throw InvalidArgument("the deltas must not be negative");
    std::shared_ptr<Pipeline> p;
    std::shared_ptr<Node> node;
    {
        std::lock_guard<std::mutex> lk(topology_mutex());
        p = common_pipeline(handle_->pipeline_locked(), right.handle_->pipeline_locked(), *node_, *right.node_);
        // Made inside the lock because the pipeline is known only after the merge; the node must
        // belong to the one that both sides now share.
        node = interval_join_node(p.get(), node_.get(), right.node_.get(), f, left_delta, right_delta);
        p->adopt(node);
        node_->add_child(node.get(), 0);
        right.node_->add_child(node.get(), 1);
    }
    return std::shared_ptr<Stream>(new Stream(std::make_shared<Handle>(p), std::move(node)));
}

}  // namespace varnex::engine::streaming
