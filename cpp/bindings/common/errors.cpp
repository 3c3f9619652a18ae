// Translation of the library's errors into Python exceptions (see errors.hpp).
#include "common/errors.hpp"

#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>

#include "common/gil.hpp"
#include "varnex/foundation/errors.hpp"
#include "varnex/foundation/interrupt.hpp"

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

// The exception that a Python signal handler raised while native work polled for requests to stop
// (KeyboardInterrupt for Ctrl-C), carried through the engine's frames as an Interrupted.
class PythonInterrupt : public Interrupted {
public:
    PythonInterrupt() : error_(std::make_shared<py::error_already_set>()) {}
    void restore() const { error_->restore(); }

private:
    std::shared_ptr<py::error_already_set> error_;
};

// The interpreter's main thread, the one thread on which Python runs signal handlers.
unsigned long g_main_thread = 0;

// Runs the Python handlers of the signals that arrived since the last check, on the main thread
// (elsewhere, on a worker of the pool or a caller's other thread, it does nothing). Work that holds
// the GIL checks at every poll (a read of the interpreter's flag). Work that gave the GIL up takes it
// back for the check at its first poll, then at most every 100 ms: a Python thread that runs
// meanwhile holds the check up for the interpreter's switch interval (5 ms) at most.
void check_python_signals() {
    if (PyThread_get_thread_ident() != g_main_thread) return;
    if (PyGILState_Check() != 0) {
        if (PyErr_CheckSignals() != 0) throw PythonInterrupt();
        return;
    }
    using Clock = std::chrono::steady_clock;
    static Clock::time_point next{};  // the main thread's alone
    const auto now = Clock::now();
    if (!t_gil_given_up && now < next) return;
    t_gil_given_up = false;
    next = now + std::chrono::milliseconds(100);
    std::optional<PythonInterrupt> raised;
    {
        py::gil_scoped_acquire gil;
        if (PyErr_CheckSignals() != 0) raised.emplace();
    }
    if (raised) throw *raised;
}

void translate(std::exception_ptr p) {
    try {
        if (p) std::rethrow_exception(p);
    } catch (const PythonInterrupt& e) {
        e.restore();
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

void register_error_translation() {
    py::register_local_exception_translator(&translate);
    g_main_thread = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    set_interrupt_check(&check_python_signals);
}

void bind_state_error(py::module_& m, const char* name, const char* doc) {
    py::exception<StateError> cls(m, name, PyExc_Exception);
    cls.attr("__doc__") = doc;
    g_state_error = cls.release().ptr();
}

}  // namespace varnex::bindings
