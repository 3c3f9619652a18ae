/*
 * Builds and reads time series held as int64 ticks beside columns with one row per tick. The
 * factories check row counts; from_buffers goes through from_keyed_buffers, which sorts unordered
 * input, while from_sorted_buffers and from_tick_range skip sorting. Ticks are either a stored
 * buffer or a first tick and step, written out on the first call of ticks(). Slices, windows and
 * replaced values or ticks come from copying the collection and then swapping the parts that
 * differ. Large copies, order checks and tick ranges are cut into pieces for parallel_for.
 */
#include "varnex/engine/core/observations.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <numeric>

#include "varnex/engine/errors.hpp"
#include "varnex/engine/parallel.hpp"

namespace varnex::engine {

namespace {

// Bool columns keep one byte per element, so a nonzero byte must be turned into a boolean here;
// other element types go to Value as they are.
template <class T>
Value element_value(const Buffer<T>& b, std::size_t k) {
    if constexpr (std::is_same_v<T, std::uint8_t>) {
        return Value(b[k] != 0);
    } else {
        return Value(b[k]);
    }
}

// `order` holds row numbers, not element numbers, and output row r is input row order[r]. With m =
// 2 and order {1, 0} the elements are taken in the order 2, 3, 0, 1. An m of 0 means plain rows of
// one element.
template <class T>
Buffer<T> gather(const Buffer<T>& b, std::span<const std::size_t> order, std::size_t m) {
    const std::size_t w = m == 0 ? 1 : m;
    std::vector<T> out;
    out.reserve(order.size() * w);
    for (std::size_t i : order)
        for (std::size_t j = 0; j < w; ++j) out.push_back(b[i * w + j]);
    return Buffer<T>::own(std::move(out));
}

}  // namespace

// The cases are the positions of the alternatives in `data`, so reordering the variant would
// silently change the answer. A column of Values throws even when each Value in it is a number.
NumericType Column::numeric_type() const {
    switch (data.index()) {
        case 0: return NumericType::Bool;
        case 1: return NumericType::Int64;
        case 2: return NumericType::Float64;
        default: throw TypeMismatch("the column does not hold numbers");
    }
}

// Counts stored elements, not rows: three rows with vector_length 2 give 6.
std::size_t Column::elements() const {
    return std::visit([](const auto& b) { return b.size; }, data);
}

Value Column::element(std::size_t k) const {
    return std::visit([k](const auto& b) { return element_value(b, k); }, data);
}

// A plain column gives the element itself, a vector column a newly built List on each call. With
// vector_length 3, row 2 gathers elements 6, 7 and 8. The index is not checked here;
// ObservationCollection::value does that before calling.
Value Column::row(std::size_t i) const {
    if (vector_length == 0) return element(i);
    auto list = std::make_shared<List>();
    list->items.reserve(vector_length);
    for (std::size_t j = 0; j < vector_length; ++j) list->items.push_back(element(i * vector_length + j));
    return Value(list);
}

// `first` and `count` are in rows and are scaled to elements, so a vector is never cut in two:
// with vector_length 3, slice_rows(2, 4) takes 12 elements starting at element 6.
Column Column::slice_rows(std::size_t first, std::size_t count) const {
    const std::size_t w = vector_length == 0 ? 1 : vector_length;
    Column c;
    c.vector_length = vector_length;
    // The explicit return type wraps the result in the variant, because std::visit needs the same
    // return type for all alternatives.
    c.data = std::visit([&](const auto& b) -> decltype(data) { return b.slice(first * w, count * w); }, data);
    return c;
}

// Applies one row permutation to the column. from_keyed_buffers passes the same `order` for all
// its columns, which keeps the rows lined up with the sorted ticks.
Column Column::gather_rows(std::span<const std::size_t> order) const {
    Column c;
    c.vector_length = vector_length;
    c.data = std::visit([&](const auto& b) -> decltype(data) { return gather(b, order, vector_length); }, data);
    return c;
}

// --- Observation ----------------------------------------------------------------

std::string Observation::class_name() const { return std::string(kEnginePackage) + ".core.observation.Observation"; }

// The pointer form of dynamic_cast yields null for another class, so comparing with a different
// kind of object is false rather than an error.
bool Observation::equals(const Object& other) const {
    const auto* o = dynamic_cast<const Observation*>(&other);
    return o != nullptr && o->tick == tick && o->value == value;
}

// Mixes the same two fields that equals() compares, so equal observations share a hash as long as
// equal values do. The shift keeps the two hashes from cancelling out when they are the same
// number.
std::size_t Observation::hash() const { return std::hash<std::int64_t>{}(tick) ^ (value.hash() << 1); }

std::string Observation::to_string() const { return "(" + std::to_string(tick) + ", " + value.to_string() + ")"; }

// --- ObservationCollection -----------------------------------------------------------

Buffer<std::int64_t> ticks_from_doubles(std::span<const double> ticks) {
    // One bad tick rejects the whole input: the checks below throw with the index of the first
    // offender, and the output vector is dropped.
    std::vector<std::int64_t> out(ticks.size());
    for (std::size_t i = 0; i < ticks.size(); ++i) {
        const double d = ticks[i];
        if (std::isnan(d)) throw InvalidArgument("time tick " + std::to_string(i) + " is NaN");
        // Infinity equals its own floor, so the whole-number test alone would let it through;
        // isfinite must be asked as well.
        if (!std::isfinite(d) || d != std::floor(d))
            throw InvalidArgument("time tick " + std::to_string(i) + " (" + Value(d).to_string() +
                                  ") is not a whole number of ticks");
        // The limits are -2^63 and 2^63, both exact as doubles. The lower one is a valid tick and
        // is let in; the upper one is one more than the largest int64 and is refused. Casting a
        // double outside this range would be undefined behaviour.
        if (d < -9.2233720368547758e18 || d >= 9.2233720368547758e18)
            throw InvalidArgument("time tick " + std::to_string(i) + " (" + Value(d).to_string() +
                                  ") lies beyond the 64-bit signed range of ticks");
        out[i] = static_cast<std::int64_t>(d);
    }
    return Buffer<std::int64_t>::own(std::move(out));
}

// Stores the values as a single column under a null key, which also makes the shared check say
// "the values" in its message. keyed_ is then cleared so that value() returns the row itself
// instead of a Map.
std::shared_ptr<ObservationCollection> ObservationCollection::from_buffers(Buffer<std::int64_t> ticks, Column values,
                                                                           bool iat_given, TRSPtr trs) {
    KeyedColumns cols;
    cols.emplace_back(Value(), std::move(values));
    auto c = from_keyed_buffers(std::move(ticks), std::move(cols), iat_given, std::move(trs));
    c->keyed_ = false;
    return c;
}

std::shared_ptr<ObservationCollection> ObservationCollection::from_keyed_buffers(Buffer<std::int64_t> ticks,
                                                                                 KeyedColumns columns, bool iat_given,
                                                                                 TRSPtr trs) {
    const std::size_t n = ticks.size;
    for (const auto& [key, col] : columns) {
        const std::size_t w = col.vector_length == 0 ? 1 : col.vector_length;
        // The remainder has to be tested too, since division alone would hide a partial vector: 7
        // elements of width 2 divide to 3 and would seem to match 3 ticks.
        if (col.elements() % w != 0 || col.elements() / w != n) {
            std::string what = key.is_null() ? std::string("the values") : "the column '" + key.to_string() + "'";
            throw InvalidArgument(what + " hold " + std::to_string(col.elements() / w) +
                                  " observations but there are " + std::to_string(n) + " time ticks");
        }
    }
    auto c = std::shared_ptr<ObservationCollection>(new ObservationCollection());
    c->keyed_ = true;
    // Starts out empty; column(key) fills it on the first lookup that needs it.
    c->key_index_ = std::make_shared<KeyIndex>();
    c->trs_ = std::move(trs);
    const auto span = ticks.span();
    // Ticks already in order are the cheap case: both buffers are moved in and no row is touched.
    // Equal neighbouring ticks count as ordered.
    if (ascending(span)) {
        c->ticks_ = std::move(ticks);
        c->columns_ = std::move(columns);
        return c;
    }
    // A caller who gives an inter-arrival range promises ordered ticks, so disorder is an error
    // here and not something to sort away.
    if (iat_given)
        throw InvalidArgument("the time ticks are not in ascending order although an inter-arrival range was given");
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Sorts row numbers rather than ticks, so that the columns can follow the same permutation.
    // Stability keeps observations with equal ticks in their input order: ticks {5, 3, 5} give
    // order {1, 0, 2}. `span` still points at `ticks`, which is moved away only on the ordered
    // path above.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return span[a] < span[b]; });
    std::vector<std::int64_t> sorted(n);
    for (std::size_t i = 0; i < n; ++i) sorted[i] = span[order[i]];
    c->ticks_ = Buffer<std::int64_t>::own(std::move(sorted));
    for (auto& [key, col] : columns) c->columns_.emplace_back(key, col.gather_rows(order));
    return c;
}

// Work of fewer bytes runs on the calling thread; more is cut into pieces of kPiece bytes.
constexpr std::size_t kParallelBytes = std::size_t{4} << 20, kPiece = std::size_t{1} << 20;

// The two blocks must not overlap, as memcpy requires and as the pieces may be copied in any
// order.
void copy_bytes(const void* from, void* to, std::size_t bytes) {
    if (bytes == 0) return;
    if (bytes < kParallelBytes) {
        std::memcpy(to, from, bytes);
        return;
    }
    const auto* src = static_cast<const unsigned char*>(from);
    auto* dst = static_cast<unsigned char*>(to);
    // The piece count is rounded up and the last piece is cut to what remains: 5 MiB plus one byte
    // makes six pieces, the last of one byte.
    parallel_for((bytes + kPiece - 1) / kPiece, [&](std::size_t k) {
        const std::size_t at = k * kPiece;
        std::memcpy(dst + at, src + at, std::min(kPiece, bytes - at));
    });
}

// Not strict: equal neighbours pass, and so do empty and one-element spans.
bool ascending(std::span<const std::int64_t> x) {
    constexpr std::size_t kStep = kPiece / sizeof(std::int64_t);
    if (x.size() * sizeof(std::int64_t) < kParallelBytes) return std::is_sorted(x.begin(), x.end());
    const std::size_t pieces = (x.size() + kStep - 1) / kStep;
    // One char per piece, because threads write their own elements at the same time; vector<bool>
    // packs several flags into one word, which would make those writes race.
    std::vector<char> ok(pieces, 0);
    parallel_for(pieces, [&](std::size_t k) {
        // Each piece also looks one element back, so that the pieces' borders are checked too.
        const std::size_t first = k == 0 ? 0 : k * kStep - 1, last = std::min(x.size(), (k + 1) * kStep);
        ok[k] = std::is_sorted(x.begin() + static_cast<std::ptrdiff_t>(first),
                               x.begin() + static_cast<std::ptrdiff_t>(last));
    });
    return std::all_of(ok.begin(), ok.end(), [](char c) { return c != 0; });
}

Buffer<std::int64_t> tick_range(std::int64_t start, std::int64_t step, std::size_t n) {
    constexpr std::size_t kStep = kPiece / sizeof(std::int64_t);
    auto [buffer, p] = Buffer<std::int64_t>::allocate(n);
    parallel_for((n + kStep - 1) / kStep, [&, p = p](std::size_t k) {
        const std::size_t last = std::min(n, (k + 1) * kStep);
        // In unsigned arithmetic: every tick fits, but i * step alone may not.
        for (std::size_t i = k * kStep; i < last; ++i)
            p[i] = static_cast<std::int64_t>(static_cast<std::uint64_t>(start) +
                                             static_cast<std::uint64_t>(i) * static_cast<std::uint64_t>(step));
    });
    return buffer;
}

// Returns uninitialised memory whose deleter matches the way it was obtained, so callers can drop
// the pointer without knowing which branch was taken. Failure is std::bad_alloc in both branches.
std::shared_ptr<void> allocate_block(std::size_t bytes) {
    // Below the C library's largest mmap threshold freed blocks are reused without new faults.
    constexpr std::size_t kHuge = std::size_t{1} << 21, kLarge = std::size_t{32} << 20;
    if (bytes < kLarge)
        return std::shared_ptr<void>(::operator new(std::max<std::size_t>(bytes, 1)),
                                     [](void* p) { ::operator delete(p); });
    // aligned_alloc wants a size that is a multiple of the alignment, so the request is rounded up
    // to whole 2 MiB units: 33 MiB becomes 34 MiB.
    const std::size_t rounded = (bytes + kHuge - 1) / kHuge * kHuge;
    void* p = std::aligned_alloc(kHuge, rounded);
    // aligned_alloc reports failure by returning null, unlike operator new above, so it is turned
    // into the same exception here.
    if (p == nullptr) throw std::bad_alloc();
    ::madvise(p, rounded, MADV_HUGEPAGE);
    return std::shared_ptr<void>(p, [](void* q) { std::free(q); });
}

// Checks the counts but not the order: ascending ticks are the caller's duty, because nothing here
// sorts them and window() finds its bounds by binary search.
std::shared_ptr<ObservationCollection> ObservationCollection::from_sorted_buffers(Buffer<std::int64_t> ticks,
                                                                                  Column values, TRSPtr trs) {
    const std::size_t w = values.vector_length == 0 ? 1 : values.vector_length;
    if (values.elements() % w != 0 || values.elements() / w != ticks.size)
        throw InvalidArgument("the values hold " + std::to_string(values.elements() / w) +
                              " observations but there are " + std::to_string(ticks.size) + " time ticks");
    auto c = std::shared_ptr<ObservationCollection>(new ObservationCollection());
    c->trs_ = std::move(trs);
    c->ticks_ = std::move(ticks);
    c->columns_.emplace_back(Value(), std::move(values));
    return c;
}

std::shared_ptr<ObservationCollection> ObservationCollection::from_tick_range(std::int64_t first, std::int64_t step,
                                                                              Column values, TRSPtr trs) {
    // window() divides by the step and expects later rows to have later ticks, so zero and
    // negative steps are refused.
    if (step <= 0) throw InvalidArgument("a range of time ticks must count up");
    const std::size_t w = values.vector_length == 0 ? 1 : values.vector_length;
    if (values.elements() % w != 0) throw InvalidArgument("the values do not fill whole vectors");
    auto c = std::shared_ptr<ObservationCollection>(new ObservationCollection());
    c->trs_ = std::move(trs);
    // No ticks are stored yet. The buffer's size alone records the row count, and ticks() reads it
    // to know how many to write.
    c->ticks_.size = values.elements() / w;
    c->range_ = std::make_shared<TickRange>(first, step);
    c->columns_.emplace_back(Value(), std::move(values));
    return c;
}

std::shared_ptr<ObservationCollection> ObservationCollection::from_values(std::vector<std::int64_t> ticks,
                                                                          std::vector<Value> values, TRSPtr trs) {
    if (ticks.size() != values.size())
        throw InvalidArgument("there are " + std::to_string(values.size()) + " values for " +
                              std::to_string(ticks.size()) + " time ticks");
    Column col;
    col.data = Buffer<Value>::own(std::move(values));
    // Passing false for iat_given lets unordered ticks be sorted together with their values.
    auto c = from_buffers(Buffer<std::int64_t>::own(std::move(ticks)), std::move(col), false, std::move(trs));
    // Records that the data came as single Values. The serialiser stores this flag, and its reader
    // uses it to come back through this factory.
    c->buffer_backed_ = false;
    return c;
}

std::string ObservationCollection::class_name() const {
    return std::string(kEnginePackage) + ".core.timeseries.BoundTimeSeries";
}

std::string ObservationCollection::to_string() const {
    constexpr std::size_t kShown = 20;
    std::string s = "[";
    // Prints at most 20 observations and then the total, so 21 observations show 20 pairs followed
    // by "... (21 observations)".
    for (std::size_t i = 0; i < size() && i < kShown; ++i) {
        if (i) s += ", ";
        s += "(" + std::to_string(tick(i)) + ", " + value(i).to_string() + ")";
    }
    if (size() > kShown) s += ", ... (" + std::to_string(size()) + " observations)";
    return s + "]";
}

// For a keyed collection this builds a new Map on each call, with one entry put per column; code
// that reads many rows does less work through column().
Value ObservationCollection::value(std::size_t i) const {
    if (i >= size()) throw OutOfRange("observation " + std::to_string(i) + " of " + std::to_string(size()));
    if (!keyed_) return columns_.front().second.row(i);
    auto map = std::make_shared<Map>();
    for (const auto& [key, col] : columns_) map->put(key, col.row(i));
    return Value(map);
}

std::shared_ptr<Observation> ObservationCollection::observation(std::size_t i) const {
    return std::make_shared<Observation>(tick(i), value(i));
}

const Buffer<std::int64_t>& ObservationCollection::ticks() const {
    if (!range_) return ticks_;
    // Concurrent first callers wait until one of them has written the buffer. Collections made by
    // with_values share this TickRange and have the same size, so one buffer serves them all; a
    // collection of another size must get its own TickRange, as slice() does.
    std::call_once(range_->written, [this] { range_->buffer = tick_range(range_->first, range_->step, ticks_.size); });
    return range_->buffer;
}

// The copy carries over the ticks or tick range and the trs, so only the columns change. The
// result is unkeyed and buffer-backed, whatever this collection was.
std::shared_ptr<ObservationCollection> ObservationCollection::with_values(Column values) const {
    if (values.rows() != size() || (values.vector_length != 0 && values.elements() % values.vector_length != 0))
        throw InvalidArgument("the new values do not match the time ticks");
    auto c = std::shared_ptr<ObservationCollection>(new ObservationCollection(*this));
    c->columns_.clear();
    c->columns_.emplace_back(Value(), std::move(values));
    c->keyed_ = false;
    // The index describes the old keys and may be shared with the collection being copied, so it
    // is let go rather than cleared.
    c->key_index_.reset();
    c->buffer_backed_ = true;
    return c;
}

const Column& ObservationCollection::column() const {
    if (keyed_) throw TypeMismatch("the collection holds its values per key");
    return columns_.front().second;
}

const Column& ObservationCollection::column(const Value& key) const {
    // Keys compare as keys (every NaN is one key); a collection of many columns looks them up in
    // its index, so that reading every column by key takes time linear in their number.
    constexpr std::size_t kScanned = 16;
    if (key_index_ && columns_.size() > kScanned) {
        // The index maps keys to column positions, not to columns. Copies made by slice() and
        // with_ticks() can therefore share it, since they keep the columns in the same order.
        std::call_once(key_index_->built, [&] {
            for (std::size_t i = 0; i < columns_.size(); ++i) key_index_->position.emplace(columns_[i].first, i);
        });
        const auto it = key_index_->position.find(key);
        if (it != key_index_->position.end()) return columns_[it->second].second;
    } else {
        // Reached with up to 16 columns, or without an index; here a scan with KeyEqual does the
        // job.
        for (const auto& [k, col] : columns_)
            if (KeyEqual{}(k, key)) return col;
    }
    throw NotFound("the collection has no values under the key " + key.to_string());
}

std::shared_ptr<ObservationCollection> ObservationCollection::slice(std::size_t first, std::size_t count) const {
    auto c = std::shared_ptr<ObservationCollection>(new ObservationCollection(*this));
    if (range_) {
        c->ticks_.size = count;
        // A new TickRange is needed because the old one may already hold a buffer written for the
        // old start and size. Slicing first 100, step 10 with slice(3, 4) gives first 130 and four
        // rows.
        c->range_ = std::make_shared<TickRange>(range_->at(first), range_->step);
    } else {
        c->ticks_ = ticks_.slice(first, count);
    }
    c->columns_.clear();
    for (const auto& [key, col] : columns_) c->columns_.emplace_back(key, col.slice_rows(first, count));
    return c;
}

// Finds the half-open row range [lo, hi) of ticks from start to end, both ends included, and hands
// it to slice(). With inclusive_bounds the range grows by a neighbouring row on a side where no
// tick falls exactly on the bound.
std::shared_ptr<ObservationCollection> ObservationCollection::window(std::int64_t start, std::int64_t end,
                                                                     bool inclusive_bounds) const {
    if (end < start) return slice(0, 0);
    const std::size_t n = size();
    std::size_t lo = 0, hi = 0;
    if (range_) {
        // The ticks below start and those up to end, counted in unsigned arithmetic (the
        // distances fit in 64 bits unsigned, the ticks themselves may not fit in their sum).
        const auto first = static_cast<std::uint64_t>(range_->first), step = static_cast<std::uint64_t>(range_->step);
        if (start > range_->first) {
            // Division rounded up, written so that it cannot overflow. With first 100 and step 10,
            // start 125 gives (25 - 1) / 10 + 1 = 3, tick 130, while start 120 gives 2, tick 120
            // itself.
            const std::uint64_t below = (static_cast<std::uint64_t>(start) - first - 1) / step + 1;
            lo = below >= n ? n : static_cast<std::size_t>(below);
        }
        if (end >= range_->first) {
            const std::uint64_t upto = (static_cast<std::uint64_t>(end) - first) / step;
            // `upto` is the row of the last tick not after end, and hi is one past it: end 145 in
            // the same range gives row 4 and hi 5. Comparing with n before adding one avoids a
            // wrap.
            hi = upto >= n ? n : static_cast<std::size_t>(upto) + 1;
        }
    } else {
        const auto span = ticks_.span();
        lo = static_cast<std::size_t>(std::lower_bound(span.begin(), span.end(), start) - span.begin());
        hi = static_cast<std::size_t>(std::upper_bound(span.begin(), span.end(), end) - span.begin());
    }
    if (hi < lo) hi = lo;  // only if shared tick storage was reordered behind the engine's back
    if (inclusive_bounds) {
        // With ticks 100, 110, 120, 130 and the window 105 to 115, lo moves from 1 to 0 and hi
        // from 2 to 3, giving 100, 110, 120. The tests lo == n and hi == 0 come first because
        // there is no tick to read in those cases.
        if (lo > 0 && (lo == n || tick(lo) != start)) --lo;
        if (hi < n && (hi == 0 || tick(hi - 1) != end)) ++hi;
    }
    return slice(lo, hi - lo);
}

// Keeps the columns and puts new ticks beside them row by row. Only the count is checked, so the
// caller must supply ascending ticks.
std::shared_ptr<ObservationCollection> ObservationCollection::with_ticks(Buffer<std::int64_t> ticks, TRSPtr trs) const {
    if (ticks.size != size()) throw InvalidArgument("the new time ticks do not match the observations");
    auto c = std::shared_ptr<ObservationCollection>(new ObservationCollection(*this));
    c->ticks_ = std::move(ticks);
    // While range_ is set, ticks() ignores ticks_, so leaving it would bring the old ticks back.
    c->range_.reset();
    c->trs_ = std::move(trs);
    return c;
}

}  // namespace varnex::engine
