// Translation of the library's errors into Python exceptions (see errors.hpp).
#include "common/errors.hpp"

#include <cstring>
#include <exception>

#include "varnex/foundation/errors.hpp"

namespace varnex::bindings {

namespace {

// The module's exception for StateError; a reference kept for the life of the process.
PyObject* g_state_error = nullptr;

// Sets `type` with the text `what`. A text that names a caller's bytes (a path that is no
// UTF-8, a name cut inside a character) is decoded with replacement characters: read as strict
// UTF-8 it raised UnicodeDecodeError in place of the error it tells.
void set_error(PyObject* type, const char* what) {
    PyObject* text = PyUnicode_DecodeUTF8(what, static_cast<Py_ssize_t>(std::strlen(what)), "replace");
    if (text == nullptr) return;  // out of memory: that error stands
    PyErr_SetObject(type, text);
    Py_DECREF(text);
}

void translate(std::exception_ptr p) {
    try {
        if (p) std::rethrow_exception(p);
    } catch (const TypeMismatch& e) {
        set_error(PyExc_TypeError, e.what());
    } catch (const InvalidArgument& e) {
        set_error(PyExc_ValueError, e.what());
    } catch (const NotFound& e) {
        set_error(PyExc_KeyError, e.what());
    } catch (const OutOfRange& e) {
        set_error(PyExc_IndexError, e.what());
    } catch (const StateError& e) {
        set_error(g_state_error != nullptr ? g_state_error : PyExc_RuntimeError, e.what());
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
