// Observations and observation collections.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "varnex/engine/core/trs.hpp"
#include "varnex/engine/core/value.hpp"

namespace varnex::engine {

// Uninitialised storage of `bytes` bytes (at least one), aligned for any element type; blocks of
// 32 MiB and more are offered transparent huge pages, which spares most page faults of filling them.
std::shared_ptr<void> allocate_block(std::size_t bytes);

// Copies `bytes` bytes from `from` to `to` (not overlapping), large runs on the engine's threads.
void copy_bytes(const void* from, void* to, std::size_t bytes);
// True when `x` never decreases; large inputs are checked on the engine's threads.
bool ascending(std::span<const std::int64_t> x);

// A read-only run of elements kept alive by a shared owner, so that slices share storage.
template <class T>
struct Buffer {
    std::shared_ptr<const void> owner;
    const T* data = nullptr;
    std::size_t size = 0;

    static Buffer own(std::vector<T> v) {
        auto holder = std::make_shared<const std::vector<T>>(std::move(v));
        return Buffer{holder, holder->data(), holder->size()};
    }
    // n elements (trivial types) for the caller to fill through the returned pointer.
    static std::pair<Buffer, T*> allocate(std::size_t n) {
        static_assert(std::is_trivially_copyable_v<T>);
        std::shared_ptr<void> block = allocate_block(n * sizeof(T));
        T* p = static_cast<T*>(block.get());
        return {Buffer{std::move(block), p, n}, p};
    }
    // A buffer of its own holding a copy of `x` (trivial types).
    static Buffer copy_of(std::span<const T> x) {
        auto [b, p] = allocate(x.size());
        copy_bytes(x.data(), p, x.size() * sizeof(T));
        return b;
    }
    const T& operator[](std::size_t i) const { return data[i]; }
    std::span<const T> span() const { return {data, size}; }
    Buffer slice(std::size_t offset, std::size_t count) const { return Buffer{owner, data + offset, count}; }
};

// The ticks start, start + step, ..., n of them (the caller checks that they fit in 64 bits), written
// on the engine's threads when there are many.
Buffer<std::int64_t> tick_range(std::int64_t start, std::int64_t step, std::size_t n);

// Element types of a numeric column. Booleans are stored one per byte (0/1).
enum class NumericType { Bool, Int64, Float64 };

// One value column: numbers in a typed buffer, or values of any kind. A column of vectors of
// length m holds n * m elements, vector after vector; m == 0 means scalar values.
struct Column {
    std::variant<Buffer<std::uint8_t>, Buffer<std::int64_t>, Buffer<double>, Buffer<Value>> data;
    std::size_t vector_length = 0;

    bool is_numeric() const { return data.index() != 3; }
    NumericType numeric_type() const;
    std::size_t elements() const;
    std::size_t rows() const { return vector_length == 0 ? elements() : elements() / vector_length; }
    Value element(std::size_t k) const;
    // Value of row i: a scalar, or a List of the row's m elements.
    Value row(std::size_t i) const;
    Column slice_rows(std::size_t first, std::size_t count) const;
    Column gather_rows(std::span<const std::size_t> order) const;
};

// core.timeseries observation: a time tick and a value.
class Observation : public Object {
public:
    Observation(std::int64_t t, Value v) : tick(t), value(std::move(v)) {}
    std::string class_name() const override;
    bool equals(const Object& other) const override;
    std::size_t hash() const override;
    std::string to_string() const override;
    std::int64_t tick;
    Value value;
};

// An immutable sequence of observations in ascending tick order (stable for equal ticks).
// Buffer-backed collections keep their ticks and value columns in buffers (one column, or one
// column per key); value-backed collections hold one value per observation.
class ObservationCollection : public Object {
public:
    using KeyedColumns = std::vector<std::pair<Value, Column>>;

    // Buffer-backed collection over one column. `iat_given` says that the caller claimed the ticks
    // are in order: unsorted ticks are then refused, otherwise sorted stably.
    static std::shared_ptr<ObservationCollection> from_buffers(Buffer<std::int64_t> ticks, Column values,
                                                               bool iat_given, TRSPtr trs);
    static std::shared_ptr<ObservationCollection> from_keyed_buffers(Buffer<std::int64_t> ticks, KeyedColumns columns,
                                                                     bool iat_given, TRSPtr trs);
    // Buffer-backed collection over ticks that the caller derived from an ordered collection, so that
    // they are ascending already (engine results; not checked again).
    static std::shared_ptr<ObservationCollection> from_sorted_buffers(Buffer<std::int64_t> ticks, Column values,
                                                                      TRSPtr trs);
    // Buffer-backed collection over the ticks first, first + step, ... (step > 0; one per row of
    // `values`; the caller checks that the last one fits in 64 bits). The ticks are kept as that rule
    // and written into a buffer only when something asks for them as one.
    static std::shared_ptr<ObservationCollection> from_tick_range(std::int64_t first, std::int64_t step, Column values,
                                                                  TRSPtr trs);
    // Value-backed collection; observations are sorted stably by tick.
    static std::shared_ptr<ObservationCollection> from_values(std::vector<std::int64_t> ticks,
                                                              std::vector<Value> values, TRSPtr trs);

    std::string class_name() const override;
    std::string to_string() const override;

    std::size_t size() const { return ticks_.size; }
    bool buffer_backed() const { return buffer_backed_; }
    bool keyed() const { return keyed_; }
    // The ticks as a buffer; the ticks of a range are written on the first call (once, whichever
    // thread asks).
    const Buffer<std::int64_t>& ticks() const;
    std::int64_t tick(std::size_t i) const { return range_ ? range_->at(i) : ticks_[i]; }
    // True when the ticks are kept as the rule first, first + step, ... (see from_tick_range).
    bool ticks_counted() const { return range_ != nullptr; }
    // Value of observation i: a scalar, a List for vectors, a Map key -> value for keyed columns.
    Value value(std::size_t i) const;
    std::shared_ptr<Observation> observation(std::size_t i) const;
    const TRSPtr& trs() const { return trs_; }

    // The column (keyed collections: the column of `key`; throws NotFound for an absent key).
    const Column& column() const;
    const Column& column(const Value& key) const;
    const KeyedColumns& keyed_columns() const { return columns_; }

    // Observations with start <= tick <= end; with `inclusive_bounds` also the nearest observation
    // before start and the nearest after end. A buffer-backed collection gives a slice of itself.
    std::shared_ptr<ObservationCollection> window(std::int64_t start, std::int64_t end, bool inclusive_bounds) const;
    // Same observations with new ticks (same count, ascending) and another reference system.
    std::shared_ptr<ObservationCollection> with_ticks(Buffer<std::int64_t> ticks, TRSPtr trs) const;
    // The same ticks (a counted range stays one) and reference system with the value column `values`
    // (one row per tick).
    std::shared_ptr<ObservationCollection> with_values(Column values) const;
    // Observations [first, first + count) (within the collection), sharing its storage.
    std::shared_ptr<ObservationCollection> slice(std::size_t first, std::size_t count) const;

private:
    ObservationCollection() = default;

    // Ticks first + i * step, written into `buffer` on first use.
    struct TickRange {
        TickRange(std::int64_t f, std::int64_t s) : first(f), step(s) {}
        std::int64_t at(std::size_t i) const {
            return static_cast<std::int64_t>(static_cast<std::uint64_t>(first) +
                                             static_cast<std::uint64_t>(i) * static_cast<std::uint64_t>(step));
        }
        std::int64_t first, step;
        std::once_flag written;
        Buffer<std::int64_t> buffer;
    };

    // Position of every key among the keyed columns, built on the first look-up by key (once,
    // whichever thread asks). Copies that keep the columns in their order (slices, windows, new
    // ticks) share it.
    struct KeyIndex {
        std::once_flag built;
        std::unordered_map<Value, std::size_t, ValueHash, KeyEqual> position;
    };

    Buffer<std::int64_t> ticks_;  // of a range: no storage, only the count
    std::shared_ptr<TickRange> range_;
    KeyedColumns columns_;  // one unnamed column when not keyed
    // Of keyed collections only.
    std::shared_ptr<KeyIndex> key_index_;
    bool keyed_ = false;
    bool buffer_backed_ = true;
    TRSPtr trs_;
};

using CollectionPtr = std::shared_ptr<const ObservationCollection>;

// Integer ticks from doubles that hold whole numbers; NaN, infinities and fractions are refused.
Buffer<std::int64_t> ticks_from_doubles(std::span<const double> ticks);

}  // namespace varnex::engine
