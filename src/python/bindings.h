// Pieces shared by the binding files of the kelp_v2_cpp module: one registration function
// per area (called in the module's fixed order) and the buffer rules.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kelp::v2::python {

namespace py = pybind11;

void register_token(py::module_& m);                // OperationToken
void register_runtime_info(py::module_& m);         // runtime_info
void register_kernels(py::module_& m);              // classify .. wavelet_inverse
void register_crc32(py::module_& m);                // crc32
void register_container_functions(py::module_& m);  // write_container, inspect_container
void register_image_functions(py::module_& m);      // encode/decode/compare/rewrite

// C-contiguity of a buffer request; axes of extent 0 or 1 are never checked.
bool is_c_contiguous(const py::buffer_info& view);

// Item size x item count; false when the product does not fit in 64 bits.
bool buffer_byte_length(const py::buffer_info& view, uint64_t& length);

// The byte-buffer rule of the container arguments: one dimension, item size 1, stride 1,
// else ValueError "KEL2 data must be a contiguous byte buffer". Returns a private copy.
std::vector<uint8_t> copy_byte_buffer(const py::buffer& data);

// A byte vector of the codec as a bytes object of exactly its length.
py::bytes to_bytes(const std::vector<uint8_t>& data);

}  // namespace kelp::v2::python
