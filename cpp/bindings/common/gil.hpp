// The GIL given up around native work, and what becomes of a thread that the interpreter ends while
// the thread takes the GIL back. Shared by every module built from cpp/bindings/.
#pragma once

#include <pybind11/pybind11.h>
#include <cxxabi.h>
#include <unistd.h>

namespace varnex::bindings {

namespace py = pybind11;

// Once the interpreter is being finalised, it ends every thread but its own that waits for the GIL
// (pthread_exit: an unwinding of the whole stack). The frames of the binding hold Python references
// and a thread state that nothing may touch by then, so such a thread parks for good instead, as a
// blocked daemon thread would; the process exits past it.
[[noreturn]] inline void park_for_good() noexcept {
    for (;;) pause();
}

// Set on a thread each time it gives the GIL up through GilRelease: its next check for Python signals
// (errors.cpp) is made at once, whatever the time since the last one.
inline thread_local bool t_gil_given_up = false;

// The GIL given up for the scope, as py::gil_scoped_release does. A daemon thread whose native work
// ends while the interpreter is being finalised is ended when it takes the GIL back; that unwinding
// would leave this destructor, which may not throw, and abort the process: the thread parks for
// good instead.
class GilRelease {
public:
    GilRelease() {
        py::detail::get_internals();  // as py::gil_scoped_release: set up before any thread acquires
        t_gil_given_up = true;
        state_ = PyEval_SaveThread();
    }
    ~GilRelease() {
        try {
            PyEval_RestoreThread(state_);
        } catch (abi::__forced_unwind&) {
            park_for_good();
        }
    }
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

private:
    PyThreadState* state_ = nullptr;
};

}  // namespace varnex::bindings
