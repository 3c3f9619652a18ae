// Translation of the library's errors into Python exceptions (see errors.hpp).
#include "common/errors.hpp"

#include <chrono>
#include <csignal>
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
// signal.getsignal and signal.default_int_handler, kept for the life of the process.
PyObject* g_getsignal = nullptr;
PyObject* g_default_int_handler = nullptr;
// The calling thread's depth of HandlersAtPolls scopes.
thread_local int t_handlers_at_polls = 0;

// Whether SIGINT has arrived, for work that may not run the caller's handlers: a SIGINT under the
// interpreter's own handler is the KeyboardInterrupt that handler raises, set as the error (true);
// one under a handler of the caller's is marked as arrived again, for its handler to run once the
// call has returned, as it did before (false).
bool keyboard_interrupt() {
    if (PyOS_InterruptOccurred() == 0) return false;  // clears the mark of SIGINT alone
    PyObject* handler = PyObject_CallFunction(g_getsignal, "i", SIGINT);
    const bool own = handler == g_default_int_handler;
    Py_XDECREF(handler);
    PyErr_Clear();
    if (own)
        PyErr_SetNone(PyExc_KeyboardInterrupt);
    else
        PyErr_SetInterruptEx(SIGINT);
    return own;
}

// Looks for the signals that arrived since the last check, on the main thread (elsewhere, on a worker
// of the pool or a caller's other thread, it does nothing). Inside HandlersAtPolls the Python
// handlers run and the exception one raises ends the work; elsewhere the work may hold a lock of an
// engine object that a handler would use (a model during its fit), so only Ctrl-C under the
// interpreter's own handler ends it, and every other handler runs once the call has returned.
// Work that holds the GIL checks at every poll (a read of the interpreter's flags). Work that gave the
// GIL up takes it back for the check at its first poll, then at most every 100 ms: a Python thread
// that runs meanwhile holds the check up for the interpreter's switch interval (5 ms) at most.
void check_python_signals() {
    if (PyThread_get_thread_ident() != g_main_thread) return;
    auto stops = [] { return t_handlers_at_polls > 0 ? PyErr_CheckSignals() != 0 : keyboard_interrupt(); };
    if (PyGILState_Check() != 0) {
        if (stops()) throw PythonInterrupt();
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
        if (stops()) raised.emplace();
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
    if (g_getsignal == nullptr) {
        const py::module_ signal = py::module_::import("signal");
        g_getsignal = py::object(signal.attr("getsignal")).release().ptr();
        g_default_int_handler = py::object(signal.attr("default_int_handler")).release().ptr();
    }
    set_interrupt_check(&check_python_signals);
}

HandlersAtPolls::HandlersAtPolls() noexcept { ++t_handlers_at_polls; }
HandlersAtPolls::~HandlersAtPolls() { --t_handlers_at_polls; }

void bind_state_error(py::module_& m, const char* name, const char* doc) {
    py::exception<StateError> cls(m, name, PyExc_Exception);
    cls.attr("__doc__") = doc;
    g_state_error = cls.release().ptr();
}

}  // namespace varnex::bindings
