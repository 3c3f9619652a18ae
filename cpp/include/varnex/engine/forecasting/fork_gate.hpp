// The gate that forks wait at for the forecasters' calls under way. A forked child has only the
// thread that forked: a forecaster whose lock another thread held at the fork would stay locked
// there for ever, half changed. A call that holds a forecaster's lock passes the gate first; a fork
// closes it and waits until no call is inside, so that each forecaster of the child is in the state
// a finished call left. Only calls that never need the interpreter while inside may pass it (a fork
// is made by a thread that holds the interpreter's lock).
#pragma once

#include <mutex>

#include "varnex/engine/core/object_lock.hpp"

namespace varnex::engine::forecasting {

// Inside the gate for the object's lifetime (a call inside already passes at once).
class InForkGate {
public:
    InForkGate();
    ~InForkGate();
    InForkGate(const InForkGate&) = delete;
    InForkGate& operator=(const InForkGate&) = delete;
};

// `m` held inside the gate: the gate is passed before the lock is taken and left after it is let go.
template <class Mutex>
class GatedLock {
public:
    explicit GatedLock(Mutex& m) : lock_(m) {}

private:
    InForkGate gate_;
    std::lock_guard<Mutex> lock_;
};

// An object's lock held inside the gate, taken as it is whoever holds the interpreter: a waiter that
// let the interpreter go would take it back with the lock held, inside the gate, and so hold up a
// fork waiting for the gate (the forking thread holds the interpreter).
class GatedObjectLock {
public:
    explicit GatedObjectLock(const ObjectMutex& m) : m_(m) { m_.lock_as_is(); }
    ~GatedObjectLock() { m_.unlock(); }
    GatedObjectLock(const GatedObjectLock&) = delete;
    GatedObjectLock& operator=(const GatedObjectLock&) = delete;

private:
    InForkGate gate_;  // passed before the lock is taken, left after it is let go
    const ObjectMutex& m_;
};

}  // namespace varnex::engine::forecasting
