// Buffer rules and result conversions shared by the binding files.
#include <stdexcept>

#include "bindings.h"

namespace kelp::v2::python {

// Walks from the last axis to the first, growing the stride that packed data would need. For shape
// (2, 3) and item size 2 it expects strides 2, then 6. With zero axes the loop does not run and
// the result is true, so callers that need a dimension test ndim themselves.
bool is_c_contiguous(const py::buffer_info& view) {
    py::ssize_t expected = view.itemsize;
    for (py::ssize_t axis = view.ndim - 1; axis >= 0; --axis) {
        const auto a = static_cast<size_t>(axis);
        if (view.shape[a] > 1 && view.strides[a] != expected) return false;
        expected *= view.shape[a];
    }
    return true;
}

bool buffer_byte_length(const py::buffer_info& view, uint64_t& length) {
    // Negative values are turned away before the casts, which would make them huge unsigned
    // numbers.
    if (view.itemsize < 0 || view.size < 0) return false;
    return !__builtin_mul_overflow(static_cast<uint64_t>(view.itemsize),
                                   static_cast<uint64_t>(view.size), &length);
}

std::vector<uint8_t> copy_byte_buffer(const py::buffer& data) {
    const py::buffer_info view = data.request(false);
    // The dimension test comes first because strides[0] exists only when there is an axis.
    if (view.ndim != 1 || view.itemsize != 1 || view.strides[0] != 1) {
        throw py::value_error("KEL2 data must be a contiguous byte buffer");
    }
    const auto* first = static_cast<const uint8_t*>(view.ptr);
    return std::vector<uint8_t>(first, first + view.size);
}

py::bytes to_bytes(const std::vector<uint8_t>& data) {
    return py::bytes(reinterpret_cast<const char*>(data.data()), data.size());
}

}  // namespace kelp::v2::python
