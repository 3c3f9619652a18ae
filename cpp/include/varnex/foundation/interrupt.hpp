// Requests to stop long work early (a Ctrl-C of the caller), seen by the loops that poll for them.
// The layer that embeds the library installs the check; without one, polling does nothing.
#pragma once

namespace varnex {

// What a check throws to end the work in progress. Not a varnex::Error nor a std::exception, so that
// the handlers that skip a failed attempt (a candidate model that cannot be fitted) let it through.
class Interrupted {
public:
    virtual ~Interrupted() = default;
};

// A check: returns when the work may go on, throws (an Interrupted) when it is to stop.
using InterruptCheck = void (*)();

// Installs the check that poll_interrupt calls (nullptr: none). Installed once, before any work runs.
void set_interrupt_check(InterruptCheck check) noexcept;

// Calls the installed check, unless the calling thread holds requests to stop (HeldInterrupts). On a
// thread that runs items of a parallel_for loop in which an item has already failed, it throws an
// Interrupted itself: the loop rethrows its first failure, and the other items end early. Long loops call it between
// steps of some milliseconds, outside any lock and at a point where the work done so far can be dropped: what they
// change of their object is committed only after the last step.
void poll_interrupt();

// For its lifetime, the calling thread's polls do nothing: work that changes its object in place, and
// so cannot stop halfway, runs whole even where the steps it calls would poll.
class HeldInterrupts {
public:
    HeldInterrupts() noexcept;
    ~HeldInterrupts();
    HeldInterrupts(const HeldInterrupts&) = delete;
    HeldInterrupts& operator=(const HeldInterrupts&) = delete;
};

}  // namespace varnex
