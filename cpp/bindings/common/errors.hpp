// The one translation of the library's errors (varnex/foundation/errors.hpp) into Python
// exceptions, for every module built from cpp/bindings/. A binding that refuses an argument throws
// one of those errors and never builds a Python exception by hand.
#pragma once

#include <pybind11/pybind11.h>

namespace varnex::bindings {

namespace py = pybind11;

// Translates, for the functions of the module being built: InvalidArgument and FormatError to ValueError,
// TypeMismatch to TypeError, OutOfRange to IndexError, NotFound to KeyError and StateError to the
// exception made by bind_state_error (RuntimeError in a module without one). The message is the
// error's text. Also makes the native loops that poll for requests to stop (varnex/foundation/
// interrupt.hpp) end at Ctrl-C: the KeyboardInterrupt reaches the caller of the native call, and inside
// HandlersAtPolls so does the exception of any Python signal handler. Called once per module, before
// its functions are bound.
void register_error_translation();

// For its lifetime, the polls of the calling thread run the Python signal handlers: for native work
// that holds no lock of an engine object (a handler may use any object), such as a pure computation
// on arrays the binding made.
class HandlersAtPolls {
public:
    HandlersAtPolls() noexcept;
    ~HandlersAtPolls();
    HandlersAtPolls(const HandlersAtPolls&) = delete;
    HandlersAtPolls& operator=(const HandlersAtPolls&) = delete;
};

// Makes the attribute `name` of `m` the Python exception (a subclass of Exception) that StateError
// becomes, with the docstring `doc`.
void bind_state_error(py::module_& m, const char* name, const char* doc);

}  // namespace varnex::bindings
