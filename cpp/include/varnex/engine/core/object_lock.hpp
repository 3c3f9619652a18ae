// The lock of an engine object that several threads may share (Python hands the same object to
// any thread): every public member that reads or changes the object's state holds it.
#pragma once

#include <mutex>

namespace varnex::engine {

// A recursive mutex that belongs to one object: a copy (or an assignment) of the object gets a
// fresh, unlocked mutex of its own instead of copying this one. Recursive, so that a locked
// member may call another public member of the same object.
class ObjectMutex {
public:
    ObjectMutex() = default;
    ObjectMutex(const ObjectMutex&) noexcept {}
    ObjectMutex& operator=(const ObjectMutex&) noexcept { return *this; }
    void lock() const { m_.lock(); }
    void unlock() const { m_.unlock(); }
    bool try_lock() const { return m_.try_lock(); }

private:
    mutable std::recursive_mutex m_;
};

using ObjectLock = std::lock_guard<const ObjectMutex>;

}  // namespace varnex::engine
