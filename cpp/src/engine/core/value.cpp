/*
 * Implements comparison, hashing, text and release for the engine's dynamically typed values, and
 * the containers built from them. Value handles null, numbers and strings itself and passes
 * objects on to the virtual equals, hash and to_string, whose containers call back into Value for
 * their items; NestingGuard bounds that recursion. Equality and hashing must agree, since Map and
 * Set find their keys through both. Both pair an index of positions with a vector that keeps
 * insertion order. List, Map and Set take their lock in each accessor and hand out copies, so no
 * reference to their contents outlives the lock.
 */
#include "varnex/engine/core/value.hpp"

#include <atomic>
#include <charconv>
#include <cmath>
#include <functional>
#include <locale>
#include <sstream>
#include <vector>

#include "varnex/engine/errors.hpp"

namespace varnex::engine {

namespace {

// A double that holds an integer exactly, as that integer.
bool integral_double(double d, std::int64_t& out) {
    if (!std::isfinite(d) || d != std::floor(d)) return false;
    // The lower bound, -2^63, is itself an int64 and is accepted; 2^63 is one past the largest and
    // is refused. Casting a double outside this range would be undefined behaviour.
    if (d < -9.2233720368547758e18 || d >= 9.2233720368547758e18) return false;
    out = static_cast<std::int64_t>(d);
    return true;
}

std::string double_text(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof(buf), d);
    // to_chars writes no terminating zero, so the end pointer sets the length.
    std::string s(buf, res.ptr);
    // Keeps a double distinguishable from an integer in text: 3.0 comes out of to_chars as "3" and
    // becomes "3.0", while "1e+22" already has its mark.
    if (s.find_first_of(".eE") == std::string::npos) s += ".0";
    return s;
}

// The result depends on the order of the arguments, so sequences with the same items in another
// order generally hash differently.
std::size_t mix(std::size_t seed, std::size_t h) {
    return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

}  // namespace

NestingGuard::NestingGuard() {
    if (depth_ >= kMaxDepth)
        throw InvalidArgument("a value is nested more than " + std::to_string(kMaxDepth) +
                              " levels deep or contains itself");
    // Counted only after the check: a constructor that throws gets no destructor call, so an
    // earlier increment would never be undone.
    ++depth_;
}

// Integers beyond 2^53 may be rounded here, which is why operator== does not compare through this
// method.
double Value::to_double() const {
    if (is_double()) return as_double();
    if (is_int()) return static_cast<double>(as_int());
    if (is_bool()) return as_bool() ? 1.0 : 0.0;
    throw TypeMismatch("expected a number, got " + to_string());
}

// Numbers compare by value across kinds, so true, 1 and 1.0 are equal; other values must be of the
// same kind.
bool operator==(const Value& a, const Value& b) {
    if (a.is_number() && b.is_number()) {
        if (a.is_double() || b.is_double()) {
            if (a.is_double() && b.is_double()) return a.as_double() == b.as_double();
            const double d = a.is_double() ? a.as_double() : b.as_double();
            const Value& other = a.is_double() ? b : a;
            std::int64_t i = 0;
            // A mixed comparison is made in integers. Converting the integer to double instead
            // would round 9007199254740993 to 9007199254740992.0 and call the two equal. A
            // fraction, NaN or infinity equals no integer.
            if (!integral_double(d, i)) return false;
            return i == (other.is_int() ? other.as_int() : static_cast<std::int64_t>(other.as_bool()));
        }
        const std::int64_t x = a.is_int() ? a.as_int() : static_cast<std::int64_t>(a.as_bool());
        const std::int64_t y = b.is_int() ? b.as_int() : static_cast<std::int64_t>(b.as_bool());
        return x == y;
    }
    if (a.storage().index() != b.storage().index()) return false;
    if (a.is_null()) return true;
    if (a.is_string()) return a.as_string() == b.as_string();
    const auto& oa = a.as_object();
    const auto& ob = b.as_object();
    // The same object is equal without a walk, even if it contains itself; two null pointers also
    // end here, so the next line sees at most one.
    if (oa == ob) return true;
    if (!oa || !ob) return false;
    // Held while equals runs, because the items come back through this operator and each object
    // level must count.
    NestingGuard guard;
    return oa->equals(*ob);
}

bool KeyEqual::operator()(const Value& a, const Value& b) const {
    // NaN is unequal to itself under ==, so without this case a NaN key could never be found again
    // and every put would add another entry.
    if (a.is_double() && b.is_double() && std::isnan(a.as_double()) && std::isnan(b.as_double())) return true;
    return a == b;
}

// Keeps the rule that equal keys hash equally: bools, integers and integral doubles all hash as
// int64, so true, 1 and 1.0 share a hash, and so do 0.0 and -0.0.
std::size_t Value::hash() const {
    if (is_null()) return 0x51ed27;
    if (is_bool()) return std::hash<std::int64_t>{}(as_bool() ? 1 : 0);
    if (is_int()) return std::hash<std::int64_t>{}(as_int());
    if (is_double()) {
        std::int64_t i = 0;
        if (integral_double(as_double(), i)) return std::hash<std::int64_t>{}(i);
        if (std::isnan(as_double())) return 0x7ff8;  // whatever its sign and payload
        return std::hash<double>{}(as_double());
    }
    if (is_string()) return std::hash<std::string>{}(as_string());
    if (!as_object()) return 0;
    NestingGuard guard;
    return as_object()->hash();
}

std::string Value::to_string() const {
    if (is_null()) return "null";
    if (is_bool()) return as_bool() ? "true" : "false";
    if (is_int()) return std::to_string(as_int());
    if (is_double()) return double_text(as_double());
    if (is_string()) return as_string();
    if (!as_object()) return "null";
    NestingGuard guard;
    return as_object()->to_string();
}

std::string Object::to_string() const {
    std::ostringstream out;
    out.imbue(std::locale::classic());  // not the global locale's digit grouping or decimal point
    out << class_name() << "@" << std::hex << reinterpret_cast<std::uintptr_t>(this);
    return out.str();
}

// --- release ------------------------------------------------------------------

void Value::release(ObjectPtr& o) noexcept {
    if (!o || o.use_count() != 1) return;  // not the last reference: nothing is released here
    thread_local bool releasing = false;
    thread_local std::vector<ObjectPtr> pending;
    if (releasing) {
        try {
            pending.push_back(std::move(o));  // released by the loop below, after its holder
        } catch (...) {
            o.reset();  // no room to defer it: released here, one level deeper
        }
        return;
    }
    releasing = true;
    o.reset();
    while (!pending.empty()) {
        // Moved out before it is reset, because the reset can queue further objects and reallocate
        // the vector.
        ObjectPtr next = std::move(pending.back());
        pending.pop_back();
        next.reset();
    }
    releasing = false;
}

// --- object locks ----------------------------------------------------------------

namespace {
std::atomic<LockWait> lock_wait{nullptr};
}  // namespace

void set_lock_wait(LockWait wait) { lock_wait.store(wait); }

void wait_for_lock(std::recursive_mutex& m) {
    // Loaded once, so the pointer tested is the pointer called even if another thread replaces the
    // hook. The hook stands in for m.lock() and must return with the mutex held.
    if (LockWait wait = lock_wait.load()) {
        wait(m);
    } else {
        m.lock();
    }
}

// --- List ---------------------------------------------------------------------

namespace {
// "[a, b, c]": the text of a list or a set.
std::string bracketed(const std::vector<Value>& items) {
    std::string s = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) s += ", ";
        s += items[i].to_string();
    }
    return s + "]";
}
}  // namespace

// The walks below compare, hash and print copies of the items, taken under the lock and walked
// without it: an item that holds a Python object runs Python code, which may change the list (or
// the other one) meanwhile.

bool List::equals(const Object& other) const {
    const auto* o = dynamic_cast<const List*>(&other);
    if (o == nullptr) return false;
    // Each copy is taken under its own list's lock and never under both, so comparing a with b
    // while another thread compares b with a cannot deadlock.
    return values() == o->values();
}

std::size_t List::hash() const {
    std::size_t h = 0x11;
    for (const auto& v : values()) h = mix(h, v.hash());
    return h;
}

std::string List::to_string() const { return bracketed(values()); }

std::size_t List::size() const {
    const ObjectLock lock(mu_);
    return items.size();
}

Value List::at(std::int64_t i) const {
    const ObjectLock lock(mu_);
    // The negative test comes first, since a negative index cast to size_t would turn into a huge
    // one.
    if (i < 0 || static_cast<std::size_t>(i) >= items.size())
        throw OutOfRange("index " + std::to_string(i) + " out of range for a list of size " +
                         std::to_string(items.size()));
    return items[static_cast<std::size_t>(i)];
}

// Same bounds as at, but a bad index gives nullopt instead of an exception.
std::optional<Value> List::item(std::int64_t i) const {
    const ObjectLock lock(mu_);
    if (i < 0 || static_cast<std::size_t>(i) >= items.size()) return std::nullopt;
    return items[static_cast<std::size_t>(i)];
}

// Nothing stops a list from being added to itself; hashing or printing it then ends in
// NestingGuard's InvalidArgument.
void List::add(Value v) {
    const ObjectLock lock(mu_);
    items.push_back(std::move(v));
}

std::vector<Value> List::values() const {
    const ObjectLock lock(mu_);
    return items;
}

// --- Map ----------------------------------------------------------------------

// A map's and a set's lock is held while their index hashes and compares keys, which may run
// Python code; that code may use the container again on the same thread (the lock is recursive;
// IndexUse refuses what would change the index under the use in progress).

IndexUse::Read::Read(IndexUse& u) : u_(u) {
    if (u_.writing_) throw StateError("a map or set was used while one of its keys was compared");
    ++u_.readers_;
}

IndexUse::Write::Write(IndexUse& u) : u_(u) {
    if (u_.writing_ || u_.readers_ > 0) throw StateError("a map or set changed while one of its keys was compared");
    u_.writing_ = true;
}

// Returns the replaced value, or null for a new key; a key that was mapped to null gives the same
// answer.
Value Map::put(const Value& key, Value value) {
    const ObjectLock lock(mu_);
    // Taken after the lock, which guards its counters, and so destroyed before the lock is
    // released.
    const IndexUse::Write use(use_);
    auto it = index_.find(key);
    if (it != index_.end()) {
        Value old = std::move(entries_[it->second].second);
        // The entry keeps its place and its first key: putting 1.0 over 1 changes the value, and
        // the key still prints as 1.
        entries_[it->second].second = std::move(value);
        return old;
    }
    // The size before the append is the new entry's position; positions, unlike pointers, stay
    // valid when the vector grows.
    index_.emplace(key, entries_.size());
    entries_.emplace_back(key, std::move(value));
    return Value();
}

std::optional<Value> Map::find(const Value& key) const {
    const ObjectLock lock(mu_);
    const IndexUse::Read use(use_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    return entries_[it->second].second;
}

std::size_t Map::size() const {
    const ObjectLock lock(mu_);
    return entries_.size();
}

std::vector<std::pair<Value, Value>> Map::entries() const {
    const ObjectLock lock(mu_);
    return entries_;
}

bool Map::equals(const Object& other) const {
    const auto* o = dynamic_cast<const Map*>(&other);
    // With equal sizes and distinct keys, finding each of our keys in the other map is enough;
    // order does not matter.
    if (o == nullptr || o->size() != size()) return false;
    for (const auto& [k, v] : entries()) {
        const std::optional<Value> theirs = o->find(k);
        if (!theirs || !(*theirs == v)) return false;
    }
    return true;
}

std::size_t Map::hash() const {
    std::size_t h = 0x22;
    // Addition commutes, which equals requires by ignoring order, while mix keeps the roles of key
    // and value apart.
    for (const auto& [k, v] : entries()) h += mix(k.hash(), v.hash());  // order-free
    return h;
}

std::string Map::to_string() const {
    const std::vector<std::pair<Value, Value>> copy = entries();
    std::string s = "{";
    for (std::size_t i = 0; i < copy.size(); ++i) {
        if (i) s += ", ";
        s += copy[i].first.to_string() + "=" + copy[i].second.to_string();
    }
    return s + "}";
}

// --- Set, MapEntry, Pair ----------------------------------------------------------

bool Set::add(const Value& v) {
    const ObjectLock lock(mu_);
    const IndexUse::Write use(use_);
    if (index_.count(v)) return false;
    index_.emplace(v, items_.size());
    items_.push_back(v);
    return true;
}

bool Set::contains(const Value& v) const {
    const ObjectLock lock(mu_);
    const IndexUse::Read use(use_);
    return index_.count(v) != 0;
}

std::size_t Set::size() const {
    const ObjectLock lock(mu_);
    return items_.size();
}

std::vector<Value> Set::items() const {
    const ObjectLock lock(mu_);
    return items_;
}

std::string Set::to_string() const { return bracketed(items()); }

std::string MapEntry::to_string() const { return key.to_string() + "=" + value.to_string(); }

std::string Pair::class_name() const { return std::string(kEnginePackage) + ".core.utils.Pair"; }

bool Pair::equals(const Object& other) const {
    const auto* o = dynamic_cast<const Pair*>(&other);
    return o != nullptr && o->left == left && o->right == right;
}

std::size_t Pair::hash() const { return mix(left.hash(), right.hash()); }

std::string Pair::to_string() const { return "(" + left.to_string() + ", " + right.to_string() + ")"; }

}  // namespace varnex::engine

namespace varnex::engine {

std::string PrimitiveArray::class_name() const {
    // Indexed by the variant's active alternative, so the names must stay in the order in which
    // data declares its types.
    static const char* kNames[] = {"double[]", "long[]", "boolean[]", "java.lang.String[]"};
    return kNames[data.index()];
}

std::size_t PrimitiveArray::size() const {
    return std::visit([](const auto& v) { return v.size(); }, data);
}

Value PrimitiveArray::at(std::int64_t i) const {
    if (i < 0 || static_cast<std::size_t>(i) >= size())
        throw OutOfRange("index " + std::to_string(i) + " out of range for an array of length " +
                         std::to_string(size()));
    const auto k = static_cast<std::size_t>(i);
    return std::visit(
        [k](const auto& v) -> Value {
            using T = typename std::decay_t<decltype(v)>::value_type;
            // Booleans are held as bytes; this branch makes them bool values, so they print as
            // true or false and not as numbers.
            if constexpr (std::is_same_v<T, std::uint8_t>) {
                return Value(v[k] != 0);
            } else {
                return Value(v[k]);
            }
        },
        data);
}

std::string PrimitiveArray::to_string() const {
    std::string s = "[";
    for (std::size_t i = 0; i < size(); ++i) {
        if (i) s += ", ";
        // Going through at gives items the same text as a Value, so doubles 1 and 2.5 print as
        // "[1.0, 2.5]".
        s += at(static_cast<std::int64_t>(i)).to_string();
    }
    return s + "]";
}

}  // namespace varnex::engine
