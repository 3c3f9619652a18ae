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
// error's text. Also makes the native loops that poll for requests to stop run the Python signal
// handlers (varnex/foundation/interrupt.hpp): the exception a handler raises (KeyboardInterrupt)
// ends the native call and reaches its caller. Called once per module, before its functions are bound.
void register_error_translation();

// Makes the attribute `name` of `m` the Python exception (a subclass of Exception) that StateError
// becomes, with the docstring `doc`.
void bind_state_error(py::module_& m, const char* name, const char* doc);

}  // namespace varnex::bindings
