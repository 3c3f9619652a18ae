// The lock of an engine object that several threads may share (Python hands the same object to
// any thread): every public member that reads or changes the object's state holds it.
#pragma once

#include <mutex>

namespace varnex::engine {

// How a thread waits for an object lock that another thread holds. The bindings install a wait
// that lets go of the interpreter's lock meanwhile: the holder may need the interpreter to finish
// (a map hashing a key that is a Python object), and a waiter that kept it would wait for ever.
using LockWait = void (*)(std::recursive_mutex&);
void set_lock_wait(LockWait wait);
void wait_for_lock(std::recursive_mutex& m);

// A recursive mutex that belongs to one object: a copy (or an assignment) of the object gets a
// fresh, unlocked mutex of its own instead of copying this one. Recursive, so that a locked
// member may call another public member of the same object.
class ObjectMutex {
public:
    ObjectMutex() = default;
    ObjectMutex(const ObjectMutex&) noexcept {}
    ObjectMutex& operator=(const ObjectMutex&) noexcept { return *this; }
    void lock() const {
        if (!m_.try_lock()) wait_for_lock(m_);
    }
    void unlock() const { m_.unlock(); }
    // Taken without the wait above: the thread keeps the interpreter while it waits (for objects
    // whose holders never need it).
    void lock_as_is() const { m_.lock(); }
    bool try_lock() const { return m_.try_lock(); }

private:
    mutable std::recursive_mutex m_;
};

using ObjectLock = std::lock_guard<const ObjectMutex>;

}  // namespace varnex::engine
