// Translation of the library's errors into Python exceptions (see errors.hpp).
#include "common/errors.hpp"

#include <exception>

#include "varnex/foundation/errors.hpp"

namespace varnex::bindings {

namespace {

// The module's exception for StateError; a reference kept for the life of the process.
PyObject* g_state_error = nullptr;

void translate(std::exception_ptr p) {
    try {
        if (p) std::rethrow_exception(p);
    } catch (const TypeMismatch& e) {
        PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const InvalidArgument& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const NotFound& e) {
        PyErr_SetString(PyExc_KeyError, e.what());
    } catch (const OutOfRange& e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const StateError& e) {
        PyErr_SetString(g_state_error != nullptr ? g_state_error : PyExc_RuntimeError, e.what());
    }
}

}  // namespace

void register_error_translation() { py::register_local_exception_translator(&translate); }

void bind_state_error(py::module_& m, const char* name, const char* doc) {
    py::exception<StateError> cls(m, name, PyExc_Exception);
    cls.attr("__doc__") = doc;
    g_state_error = cls.release().ptr();
}

}  // namespace varnex::bindings
