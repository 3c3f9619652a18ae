// Binding of the per-segment origin-window kernel.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <vector>

#include "varnex/kernels/windows/segment_window.hpp"

#include "common/checked_arrays.hpp"
#include "common/gil.hpp"

namespace varnex::bindings {

// Checks the Python arguments, sizes the output and runs the segment-window kernel on flat spans
// without the GIL. Conversion and allocation come before the release, because they work on Python
// objects; the kernel then writes straight into the memory of the array that is returned.
void bind_segment_window(py::module_& m) {
    m.def(
        "segment_windows",
        [](const py::object& seg_obj, std::ptrdiff_t row, const py::object& shifts_obj, const py::object& ahead_obj) {
            const auto seg = real_array(seg_obj, "segment_windows", "seg");
            const auto shifts = index_vector(shifts_obj, "segment_windows", "shifts");
            const auto ahead_columns = index_vector(ahead_obj, "segment_windows", "ahead_columns");
            // The rank must be settled before shape(1) and shape(2) are read below, which need
            // three axes.
            if (seg.ndim() != 3) throw InvalidArgument("segment_windows: expected a three-dimensional segment table");
            const auto n = static_cast<std::size_t>(seg.shape(0));
            const auto r = static_cast<std::size_t>(seg.shape(1));
            const auto cols = static_cast<std::size_t>(seg.shape(2));
            const std::size_t width = varnex::window::segment_window_width(cols, shifts.size(), ahead_columns.size());
            // One output row per segment: the r rows of a segment are reduced to a single row of
            // width columns.
            py::array_t<double> out({seg.shape(0), static_cast<py::ssize_t>(width)});
            {
                GilRelease release;
                // The table goes in as one flat span: 2 segments of 5 rows by 3 columns make 30
                // values.
                varnex::window::segment_windows({seg.data(), n * r * cols}, n, r, cols, row, shifts, ahead_columns,
                                                {out.mutable_data(), n * width});
            }
            return out;
        },
        py::arg("seg"), py::arg("row"), py::arg("shifts"), py::arg("ahead_columns"),
        "Lag window of one row of every segment of an n x r x m table (positive shift = back in time, NaN "
        "outside the segment), followed by the next row's values at ahead_columns.");
}

}  // namespace varnex::bindings
