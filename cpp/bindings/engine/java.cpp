// The platform classes the library calls: java.lang and java.time (java.util lives in values.cpp).
#include <cmath>

#include "engine_py.hpp"
#include "varnex/engine/core/trs.hpp"
#include "varnex/foundation/parallel.hpp"

namespace varnex::bindings {

namespace {

struct Runtime {
    // The number comes from varnex::thread_budget(), so a caller that sizes its work by it follows
    // the library's own budget.
    int availableProcessors() const { return static_cast<int>(varnex::thread_budget()); }
};

struct DoubleStatics {};

}  // namespace

void bind_java(py::module_& m) {
    // pybind11 needs a base class registered before any class that names it, so Object must be
    // bound before Duration and the other classes derived from it; otherwise the import fails.
    ensure_object_bound(m);
    auto lang = submodule(m, "java.lang");
    auto time = submodule(m, "java.time");
    auto format = submodule(m, "java.time.format");

    auto dbl = py::class_<DoubleStatics>(lang, "Double");  // holder of the static field only
    // Set on the class itself, so Python reads Double.NaN without an instance.
    dbl.attr("NaN") = py::float_(std::nan(""));
    register_class("java.lang.Double", dbl);

    // Runtime holds no state, so getRuntime can hand out a new value on each call. Unlike the
    // java.time classes it has no Object base and no registered name.
    py::class_<Runtime>(lang, "Runtime")
        .def_static("getRuntime", [] { return Runtime{}; })
        .def("availableProcessors", &Runtime::availableProcessors);

    auto duration = py::class_<Duration, Object, std::shared_ptr<Duration>>(time, "Duration")
                        .def_static("ofMillis", [](std::int64_t ms) { return Duration::of_millis(ms); })
                        .def("toMillis", [](const Duration& d) { return d.millis; });
    register_class("java.time.Duration", duration);

    auto formatter =
        py::class_<DateTimeFormatter, Object, std::shared_ptr<DateTimeFormatter>>(format, "DateTimeFormatter")
            .def_static("ofPattern", [](const std::string& p) { return DateTimeFormatter::of_pattern(p); });
    register_class("java.time.format.DateTimeFormatter", formatter);

    // Bound after DateTimeFormatter, which parse takes, so that pybind11 can show that type's
    // Python name in the signature.
    auto zdt = py::class_<ZonedDateTime, Object, std::shared_ptr<ZonedDateTime>>(time, "ZonedDateTime")
                   .def_static("parse", [](const std::string& text,
                                           const DateTimeFormatter& f) { return ZonedDateTime::parse(text, f); })
                   .def("toEpochMicros", [](const ZonedDateTime& z) { return z.epoch_micros; })
                   .def("getOffsetSeconds", [](const ZonedDateTime& z) { return z.offset_seconds; });
    register_class("java.time.ZonedDateTime", zdt);
}

}  // namespace varnex::bindings
