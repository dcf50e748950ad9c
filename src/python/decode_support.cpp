// Decode pieces shared by the two extension modules.
#include "decode_support.h"

namespace kelp::v2::python {

using namespace py::literals;

void check(const Status& status) {
    if (!status) throw py::value_error(status.message);
}

py::dict stats_dict(const CodecStats& stats) {
    return py::dict("raw"_a = stats.raw_tiles, "predictive"_a = stats.predictive_tiles,
                    "palette"_a = stats.palette_tiles, "wavelet"_a = stats.wavelet_tiles,
                    "effective_threads"_a = stats.effective_threads);
}

void apply_roi(const py::object& roi, DecodeOptions& options) {
    if (roi.is_none()) return;
    // A tuple is borrowed, which adds a reference; for other iterables PySequence_Tuple makes a
    // new one that steal adopts. It returns null with a Python error set when the value cannot be
    // iterated.
    const py::tuple region = py::isinstance<py::tuple>(roi)
                                 ? py::reinterpret_borrow<py::tuple>(roi)
                                 : py::reinterpret_steal<py::tuple>(PySequence_Tuple(roi.ptr()));
    if (!region) throw py::error_already_set();
    if (region.size() != 4) throw py::value_error("ROI must contain four values");
    options.use_roi = true;
    // A value that is negative or above 32 bits fails in its cast, and the exception leaves
    // options partly filled, so the caller must drop them.
    options.roi_x = region[0].cast<uint32_t>();
    options.roi_y = region[1].cast<uint32_t>();
    options.roi_width = region[2].cast<uint32_t>();
    options.roi_height = region[3].cast<uint32_t>();
}

// Fields not assigned here, such as target_layer and max_output_bytes, keep their DecodeOptions
// defaults unless the caller sets them.
DecodeOptions decode_options(const py::object& roi, unsigned int threads, bool synchronous,
                             const TokenBinding& binding) {
    DecodeOptions options;
    options.threads = threads;
    options.execution = synchronous ? ExecutionPolicy::Synchronous : ExecutionPolicy::Threaded;
    options.control = binding.get();
    apply_roi(roi, options);
    return options;
}

// view_ stays a member so that the exported buffer is held as long as data_ may point into it.
ContainerBytes::ContainerBytes(const py::buffer& data, bool copy_mutable)
    : view_(data.request(false)) {
    if (view_.ndim != 1 || view_.itemsize != 1 || view_.strides[0] != 1) {
        throw py::value_error("KEL2 data must be a contiguous byte buffer");
    }
    const auto* first = static_cast<const uint8_t*>(view_.ptr);
    size_ = static_cast<size_t>(view_.size);
    // The test is on the object itself: a bytearray is copied, and so is a memoryview, even one
    // over bytes. When copy_mutable is false everything is read in place, and the caller must keep
    // the buffer unchanged.
    if (copy_mutable && !PyBytes_Check(data.ptr())) {
        copy_.assign(first, first + size_);
        data_ = copy_.data();
    } else {
        data_ = first;
    }
}

}  // namespace kelp::v2::python
