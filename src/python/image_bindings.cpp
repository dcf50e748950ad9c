// Bindings: the whole-image functions, which report failure through a Status.
#include <new>
#include <string>
#include <vector>

#include "../v2_core.h"
#include "bindings.h"
#include "decode_support.h"
#include "encode_support.h"
#include "token.h"

namespace kelp::v2::python {
namespace {

using namespace py::literals;

// The image-buffer rule: C-contiguous and exactly `expected` bytes long.
bool holds_image(const py::buffer_info& view, uint64_t expected) {
    // A strided view is turned away before its length is computed, and a length that
    // buffer_byte_length cannot give counts as a mismatch, so true means that exactly `expected`
    // bytes can be read from the view's pointer.
    uint64_t length = 0;
    return is_c_contiguous(view) && buffer_byte_length(view, length) && length == expected;
}

// Checks both buffers against one image description, copies them, then compares the copies without
// the interpreter lock.
py::dict compare(const py::buffer& first, const py::buffer& second, uint32_t width,
                 uint32_t height, uint8_t channels, uint8_t bit_depth) {
    const py::buffer_info a = first.request(false);
    const py::buffer_info b = second.request(false);
    const uint8_t bps = image_sample_bytes(bit_depth);
    uint64_t expected = 0;
    // A false result must be tested before `expected` is used, which is why it comes first in the
    // condition below.
    const bool sized = image_byte_length(width, height, channels, bit_depth, expected);
    // One message for every mismatch: neither buffer may be strided or of another size.
    if (!sized || !holds_image(a, expected) || !holds_image(b, expected)) {
        throw py::value_error("comparison buffers do not match image properties");
    }
    const auto* a_bytes = static_cast<const uint8_t*>(a.ptr);
    const auto* b_bytes = static_cast<const uint8_t*>(b.ptr);
    // The copies are taken while the interpreter lock is still held. Once it is released, another
    // Python thread may write to the arrays, and the comparison must not see samples change under
    // it.
    const std::vector<uint8_t> left(a_bytes, a_bytes + expected);
    const std::vector<uint8_t> right(b_bytes, b_bytes + expected);
    // Rows are packed without padding, which the contiguity check guarantees: 100 pixels of 3
    // channels with 2-byte samples give a stride of 600 bytes.
    const size_t row_stride = static_cast<size_t>(width) * channels * bps;
    const ImageView av{left.data(), width, height, channels, bps, row_stride};
    const ImageView bv{right.data(), width, height, channels, bps, row_stride};
    CompareResult output;
    Status status;
    {
        py::gil_scoped_release release;
        status = compare_images(av, bv, bit_depth, output);
    }
    // The lock is held again here, as it must be before a failed status becomes a Python exception
    // or the dict is built.
    check(status);
    return py::dict("difference"_a = to_bytes(output.difference), "mse"_a = output.mse,
                    "maximum_error"_a = output.maximum_error, "psnr"_a = output.psnr);
}

// Both inputs become C++ copies before the lock is released, so rewrite_metadata touches no Python
// object while other threads run.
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

// Applies to decode below, where the module allocates the result itself. The decoder of
// kelp_v2._ext sets no such limit, because there the caller supplies the memory.
constexpr uint64_t kMaxOutputBytes = 0x40000000;  // 1 GiB

py::tuple encode(const py::buffer& pixels, uint32_t width, uint32_t height, uint8_t channels,
                 uint8_t bit_depth, uint8_t quality, bool lossless, const std::string& preset,
                 const std::string& codec, uint16_t tile_size, unsigned int threads,
                 const py::bytes& metadata, bool synchronous, const py::object& token,
                 uint32_t max_error, double target_psnr, uint64_t target_size) {
    return encode_pixels(pixels, width, height, channels, bit_depth, quality, lossless, preset,
                         codec, tile_size, threads, metadata, synchronous, token, max_error,
                         target_psnr, target_size, /*copy_pixels=*/true);
}

// A bytes object of `size` bytes whose contents the caller fills; ValueError "std::bad_alloc"
// (the codec's report of a failed allocation) when there is no memory for it.
py::bytes uninitialised_bytes(size_t size) {
    // A null source makes Python allocate the object without setting its contents, so it must not
    // reach the caller until all `size` bytes are written.
    PyObject* const object = PyBytes_FromStringAndSize(nullptr, static_cast<py::ssize_t>(size));
    if (object == nullptr) {
        // Python has already set its own MemoryError; it is dropped so that the ValueError is the
        // only error reported.
        PyErr_Clear();
        throw py::value_error(std::bad_alloc().what());
    }
    // The call above returned a new reference. Taking it over without another increment lets the
    // object be freed when its last owner goes.
    return py::reinterpret_steal<py::bytes>(object);
}

// Works in two unlocked phases, parse with plan and then decode, with the lock taken back between
// them to allocate the result.
py::dict decode(const py::buffer& data, const py::object& roi, uint8_t target_layer,
                unsigned int threads, bool synchronous, const py::object& token) {
    const ContainerBytes container(data, true);
    // Stays in scope until the function returns, so the token's native object outlives both
    // unlocked phases even if Python drops the token.
    const TokenBinding binding(token);
    DecodeOptions options = decode_options(roi, threads, synchronous, binding);
    options.target_layer = target_layer;
    options.max_output_bytes = kMaxOutputBytes;

    // Parse and plan first, so that the result can be allocated as the bytes object the
    // samples are decoded into (no second copy, no zero-filling).
    ContainerInfo info;
    DecodeRegion region;
    Status status;
    {
        py::gil_scoped_release release;
        status = parse_for_decode(container.data(), container.size(), info);
        // Planning reads the parsed header, so it runs only after a successful parse; otherwise
        // the parse error is the one kept.
        if (status) status = plan_decode(info, options, region);
    }
    // The region's size is used only once both steps have succeeded, so no allocation is made from
    // an unfilled plan.
    check(status);
    const size_t size = static_cast<size_t>(region.bytes);
    py::bytes pixels = uninitialised_bytes(size);
    // Writing into a bytes object is allowed here because no other code holds a reference to it
    // yet. The target is only a pointer, so `pixels` must stay alive through decode_into.
    const DecodeTarget target{reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(pixels.ptr())), size,
                              0};
    CodecStats stats;
    {
        py::gil_scoped_release release;
        status = decode_into(container.data(), container.size(), info, options, target, &stats);
    }
    // On failure the exception leaves before the dict is built, and the partly written bytes
    // object is freed with `pixels`.
    check(status);
    // Width and height come from the decoded region and not from the container header, so they
    // describe the returned samples when a roi is given.
    return py::dict("pixels"_a = std::move(pixels), "width"_a = region.width,
                    "height"_a = region.height, "channels"_a = info.channels,
                    "bit_depth"_a = info.bit_depth, "metadata"_a = py::bytes(info.metadata),
                    "stats"_a = stats_dict(stats));
}

}  // namespace

// pybind11 pairs these names with the C++ parameters by position, so their order must follow the
// signatures above. The names and defaults of encode_image match those in kelp_v2._ext.
void register_image_functions(py::module_& m) {
    m.def("encode_image", &encode, "pixels"_a, "width"_a, "height"_a, "channels"_a,
          "bit_depth"_a, "quality"_a, "lossless"_a, "preset"_a, "codec"_a, "tile_size"_a,
          "threads"_a = 0, "metadata"_a = py::bytes(), "synchronous"_a = false,
          "token"_a = py::none(), "max_error"_a = 0, "target_psnr"_a = 0.0,
          "target_size"_a = 0);
    m.def("decode_image", &decode, "data"_a, "roi"_a = py::none(), "target_layer"_a = 2,
          "threads"_a = 0, "synchronous"_a = false, "token"_a = py::none());
    m.def("compare_images", &compare, py::arg("first"), py::arg("second"), py::arg("width"),
          py::arg("height"), py::arg("channels"), py::arg("bit_depth"));
    m.def("rewrite_metadata", &rewrite, py::arg("data"), py::arg("metadata"));
}

}  // namespace kelp::v2::python
