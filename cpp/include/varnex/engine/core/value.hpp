// Engine values: the scalar kinds plus references to engine objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "varnex/engine/core/object_lock.hpp"

namespace varnex::engine {

class Object;
using ObjectPtr = std::shared_ptr<Object>;

// null, boolean, 64-bit integer, double, UTF-8 string or an engine object.
class Value {
public:
    using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string, ObjectPtr>;

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    Value(int i) : v_(static_cast<std::int64_t>(i)) {}
    Value(long i) : v_(static_cast<std::int64_t>(i)) {}
    Value(long long i) : v_(static_cast<std::int64_t>(i)) {}
    Value(double d) : v_(d) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(const char* s) : v_(std::string(s)) {}
    template <class T, class = std::enable_if_t<std::is_base_of_v<Object, T>>>
    Value(std::shared_ptr<T> o) : v_(ObjectPtr(std::move(o))) {}
    Value(const Value&) = default;
    Value(Value&&) noexcept = default;
    Value& operator=(const Value&) = default;
    Value& operator=(Value&&) noexcept = default;
    // An object released here may hold values whose objects are released in turn, as deep as the
    // values nest (a list of a list of ...): past the first level those are released one after
    // another by the outermost release instead of one inside another, so that no nesting exhausts
    // the stack.
    ~Value() {
        if (auto* o = std::get_if<ObjectPtr>(&v_)) release(*o);
    }

    bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
    bool is_bool() const { return std::holds_alternative<bool>(v_); }
    bool is_int() const { return std::holds_alternative<std::int64_t>(v_); }
    bool is_double() const { return std::holds_alternative<double>(v_); }
    bool is_number() const { return is_bool() || is_int() || is_double(); }
    bool is_string() const { return std::holds_alternative<std::string>(v_); }
    bool is_object() const { return std::holds_alternative<ObjectPtr>(v_); }

    bool as_bool() const { return std::get<bool>(v_); }
    std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
    double as_double() const { return std::get<double>(v_); }
    // Any number as a double (booleans as 0/1); throws TypeMismatch otherwise.
    double to_double() const;
    const std::string& as_string() const { return std::get<std::string>(v_); }
    const ObjectPtr& as_object() const { return std::get<ObjectPtr>(v_); }
    template <class T>
    std::shared_ptr<T> object_as() const {
        return is_object() ? std::dynamic_pointer_cast<T>(as_object()) : nullptr;
    }

    const Storage& storage() const { return v_; }

    // Equality as map keys: numbers compare by value across kinds (1 == 1.0 == true),
    // strings by content, objects by Object::equals. NaN equals nothing (KeyEqual takes it as one key).
    friend bool operator==(const Value& a, const Value& b);
    // The same for values that are == and for every NaN.
    std::size_t hash() const;
    // Display text (null, true, 12, 1.5, text, the object's to_string()).
    std::string to_string() const;

private:
    static void release(ObjectPtr& o) noexcept;

    Storage v_;
};

// Bounds the recursion over nested values (lists in lists, maps in lists, values that contain
// themselves), so that such values raise InvalidArgument instead of exhausting the stack. Every
// function that descends into the elements of a value holds one guard per level.
class NestingGuard {
public:
    static constexpr int kMaxDepth = 256;
    NestingGuard();
    ~NestingGuard() { --depth_; }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;

private:
    static inline thread_local int depth_ = 0;
};

struct ValueHash {
    std::size_t operator()(const Value& v) const { return v.hash(); }
};

// Equality of keys (of maps, keyed collections and keyed streams): as ==, except that every NaN is
// one and the same key, so that items under a NaN key gather in one place and can be looked up.
struct KeyEqual {
    bool operator()(const Value& a, const Value& b) const;
};

// Root of every engine object.
class Object : public std::enable_shared_from_this<Object> {
public:
    virtual ~Object() = default;
    // Fully qualified class name under which the class registry knows the class.
    virtual std::string class_name() const = 0;
    virtual bool equals(const Object& other) const { return this == &other; }
    virtual std::size_t hash() const { return std::hash<const void*>{}(this); }
    virtual std::string to_string() const;
};

// java.util.ArrayList: an ordered, mutable sequence of values. Python may add to a list that the
// engine reads on another thread: once a list is shared, it changes through add() and is read
// through the members below, which hold its lock; `items` is for filling a new list.
class List : public Object {
public:
    List() = default;
    explicit List(std::vector<Value> xs) : items(std::move(xs)) {}
    std::string class_name() const override { return "java.util.ArrayList"; }
    bool equals(const Object& other) const override;
    std::size_t hash() const override;
    std::string to_string() const override;
    std::size_t size() const;
    bool empty() const { return size() == 0; }
    // Bounds-checked access (OutOfRange).
    Value at(std::int64_t i) const;
    // The item at i, nothing outside the list.
    std::optional<Value> item(std::int64_t i) const;
    void add(Value v);
    // A copy of the items.
    std::vector<Value> values() const;

    std::vector<Value> items;

private:
    ObjectMutex mu_;
};

// The uses of a hashed index whose keys may run Python code while they are hashed or compared
// (values that hold Python objects): that code may use the container again. A lookup may start
// inside a lookup; nothing may start inside a change, and no change inside a lookup, which would
// change the index under the hands of the use in progress: StateError instead. A copy starts
// unused.
class IndexUse {
public:
    IndexUse() = default;
    IndexUse(const IndexUse&) noexcept {}
    IndexUse& operator=(const IndexUse&) noexcept { return *this; }

    class Read {
    public:
        explicit Read(IndexUse& u);
        ~Read() { --u_.readers_; }
        Read(const Read&) = delete;
        Read& operator=(const Read&) = delete;

    private:
        IndexUse& u_;
    };
    class Write {
    public:
        explicit Write(IndexUse& u);
        ~Write() { u_.writing_ = false; }
        Write(const Write&) = delete;
        Write& operator=(const Write&) = delete;

    private:
        IndexUse& u_;
    };

private:
    int readers_ = 0;
    bool writing_ = false;
};

// java.util.HashMap with insertion order: keys keep the order of their first put. Every member
// holds the map's lock (Python may put while the engine reads on another thread).
class Map : public Object {
public:
    std::string class_name() const override { return "java.util.HashMap"; }
    bool equals(const Object& other) const override;
    std::size_t hash() const override;
    std::string to_string() const override;

    // Returns the previous value of the key (null when there was none).
    Value put(const Value& key, Value value);
    std::optional<Value> find(const Value& key) const;
    bool contains(const Value& key) const { return find(key).has_value(); }
    std::size_t size() const;
    // A copy of the entries, in insertion order.
    std::vector<std::pair<Value, Value>> entries() const;

private:
    std::vector<std::pair<Value, Value>> entries_;
    std::unordered_map<Value, std::size_t, ValueHash, KeyEqual> index_;
    mutable IndexUse use_;
    ObjectMutex mu_;
};

// java.util.HashSet with insertion order; locked like a map.
class Set : public Object {
public:
    std::string class_name() const override { return "java.util.HashSet"; }
    std::string to_string() const override;
    bool add(const Value& v);
    bool contains(const Value& v) const;
    std::size_t size() const;
    // A copy of the items, in insertion order.
    std::vector<Value> items() const;

private:
    std::vector<Value> items_;
    std::unordered_map<Value, std::size_t, ValueHash> index_;
    mutable IndexUse use_;
    ObjectMutex mu_;
};

// One entry of a map or keyed collection, as entrySet() hands it out.
class MapEntry : public Object {
public:
    MapEntry(Value k, Value v) : key(std::move(k)), value(std::move(v)) {}
    std::string class_name() const override { return "java.util.Map$Entry"; }
    std::string to_string() const override;
    Value key, value;
};

// core.utils.Pair: two values; printed "(a, b)".
class Pair : public Object {
public:
    Pair(Value l, Value r) : left(std::move(l)), right(std::move(r)) {}
    std::string class_name() const override;
    bool equals(const Object& other) const override;
    std::size_t hash() const override;
    std::string to_string() const override;
    Value left, right;
};

// A value owned by the host language that the engine carries without interpreting it.
// The binding implements it (equality, hash and text come from the host).
class Foreign : public Object {
public:
    std::string class_name() const override { return "python.object"; }
};

// Package prefix of the engine's classes.
inline constexpr const char* kEnginePackage = "com.norvell.research.time_series";

}  // namespace varnex::engine

namespace varnex::engine {

// A primitive Java-style array (double[], long[], boolean[] or String[]).
class PrimitiveArray : public Object {
public:
    using Data = std::variant<std::vector<double>, std::vector<std::int64_t>, std::vector<std::uint8_t>,
                              std::vector<std::string>>;
    explicit PrimitiveArray(Data d) : data(std::move(d)) {}
    std::string class_name() const override;
    std::string to_string() const override;
    std::size_t size() const;
    // Bounds-checked element (OutOfRange).
    Value at(std::int64_t i) const;
    Data data;
};

}  // namespace varnex::engine
