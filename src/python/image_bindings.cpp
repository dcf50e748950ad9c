// Bindings: the whole-image functions, which report failure through a Status.
#include <string>
#include <vector>

#include "../v2_core.h"
#include "bindings.h"

namespace kelp::v2::python {

namespace {

// Every failed whole-image operation reaches Python as ValueError with the status text.
void check(const Status& status) {
    if (!status) throw py::value_error(status.message);
}

// The image-buffer rule: C-contiguous and exactly `expected` bytes long.
bool holds_image(const py::buffer_info& view, uint64_t expected) {
    uint64_t length = 0;
    return is_c_contiguous(view) && buffer_byte_length(view, length) && length == expected;
}

py::dict compare(const py::buffer& first, const py::buffer& second, uint32_t width,
                 uint32_t height, uint8_t channels, uint8_t bit_depth) {
    const py::buffer_info a = first.request(false);
    const py::buffer_info b = second.request(false);
    const uint8_t bps = image_sample_bytes(bit_depth);
    uint64_t expected = 0;
    const bool sized = image_byte_length(width, height, channels, bit_depth, expected);
    // One message for every mismatch: neither buffer may be strided or of another size.
    if (!sized || !holds_image(a, expected) || !holds_image(b, expected)) {
        throw py::value_error("comparison buffers do not match image properties");
    }
    const auto* a_bytes = static_cast<const uint8_t*>(a.ptr);
    const auto* b_bytes = static_cast<const uint8_t*>(b.ptr);
    const std::vector<uint8_t> left(a_bytes, a_bytes + expected);
    const std::vector<uint8_t> right(b_bytes, b_bytes + expected);
    const size_t row_stride = static_cast<size_t>(width) * channels * bps;
    const ImageView av{left.data(), width, height, channels, bps, row_stride};
    const ImageView bv{right.data(), width, height, channels, bps, row_stride};
    CompareResult output;
    Status status;
    {
        py::gil_scoped_release release;
        status = compare_images(av, bv, bit_depth, output);
    }
    check(status);
    using namespace py::literals;
    return py::dict("difference"_a = to_bytes(output.difference), "mse"_a = output.mse,
                    "maximum_error"_a = output.maximum_error, "psnr"_a = output.psnr);
}

py::bytes rewrite(const py::buffer& data, const py::bytes& metadata) {
    const std::vector<uint8_t> container = copy_byte_buffer(data);
    const std::string meta(metadata);
    std::vector<uint8_t> output;
    Status status;
    {
        py::gil_scoped_release release;
        status = rewrite_metadata(container.data(), container.size(), meta, output);
    }
    check(status);
    return to_bytes(output);
}

}  // namespace

void register_image_functions(py::module_& m) {
    // encode_image and decode_image are registered here, ahead of these two.
    m.def("compare_images", &compare, py::arg("first"), py::arg("second"), py::arg("width"),
          py::arg("height"), py::arg("channels"), py::arg("bit_depth"));
    m.def("rewrite_metadata", &rewrite, py::arg("data"), py::arg("metadata"));
}

}  // namespace kelp::v2::python
