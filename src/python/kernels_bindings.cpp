// Bindings: the tile kernels (classify, predictive and palette coding, wavelet transform).
#include <pybind11/numpy.h>

#include <cstring>
#include <string>

#include "../v2_core.h"
#include "bindings.h"

namespace kelp::v2::python {
namespace {

using Coefficients = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;

// Deepest wavelet decomposition the transform accepts.
constexpr unsigned int kDeepestLevels = 8;

// The raw-buffer kernels read the caller's memory in place, so a buffer they would read past
// is refused. Descriptions the kernel refuses before reading keep the kernel's own message.
const uint8_t* readable_bytes(const py::buffer_info& view, uint64_t needed) {
    uint64_t length = 0;
    if (!is_c_contiguous(view) || !buffer_byte_length(view, length)) {
        throw py::value_error("kernel input must be a C-contiguous buffer");
    }
    if (length < needed)
        throw py::value_error("kernel input is shorter than the samples it describes");
    return static_cast<const uint8_t*>(view.ptr);
}

// w x h x ch x bps, or 0 when the codec refuses the description without reading (an invalid
// view); UINT64_MAX when the product does not fit.
uint64_t tile_bytes(uint32_t w, uint32_t h, uint8_t ch, uint8_t bps) {
    if (w == 0 || h == 0 || ch == 0 || ch > 16 || (bps != 1 && bps != 2)) return 0;
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(uint64_t{w}, uint64_t{h}, &bytes) ||
        __builtin_mul_overflow(bytes, uint64_t{ch} * bps, &bytes)) {
        return UINT64_MAX;
    }
    return bytes;
}

ImageView tile_view(const py::buffer& data, py::buffer_info& view, uint32_t w, uint32_t h,
                    uint8_t ch, uint8_t bps) {
    view = data.request(false);
    const uint8_t* first = readable_bytes(view, tile_bytes(w, h, ch, bps));
    return ImageView{first, w, h, ch, bps, static_cast<size_t>(w) * ch * bps};
}

// Runs an encoding kernel on the buffer in place, without the interpreter lock.
template <class Kernel>
auto on_tile(const py::buffer& data, uint32_t w, uint32_t h, uint8_t ch, uint8_t bps,
             Kernel kernel) {
    py::buffer_info view;
    const ImageView tile = tile_view(data, view, w, h, ch, bps);
    py::gil_scoped_release release;
    return kernel(tile);
}

// Runs a decoding kernel on a private copy of the payload, without the interpreter lock.
template <class Kernel>
py::bytes on_payload(const py::bytes& payload, uint32_t w, uint32_t h, uint8_t ch, uint8_t bps,
                     Kernel kernel) {
    const std::string copy = payload;
    std::vector<uint8_t> out;
    {
        py::gil_scoped_release release;
        out = kernel(reinterpret_cast<const uint8_t*>(copy.data()), copy.size(), w, h, ch, bps);
    }
    return to_bytes(out);
}

using TileEncoder = std::vector<uint8_t> (*)(const ImageView&);
using TileDecoder = std::vector<uint8_t> (*)(const uint8_t*, size_t, uint32_t, uint32_t, uint8_t,
                                             uint8_t);

// (buffer, w, h, ch, bps) -> bytes, positional only.
void def_tile_encoder(py::module_& m, const char* name, TileEncoder kernel) {
    m.def(name, [kernel](const py::buffer& data, uint32_t w, uint32_t h, uint8_t ch, uint8_t bps) {
        return to_bytes(on_tile(data, w, h, ch, bps, kernel));
    });
}

// (bytes, w, h, ch, bps) -> bytes, positional only.
void def_tile_decoder(py::module_& m, const char* name, TileDecoder kernel) {
    m.def(name, [kernel](const py::bytes& payload, uint32_t w, uint32_t h, uint8_t ch,
                         uint8_t bps) { return on_payload(payload, w, h, ch, bps, kernel); });
}

}  // namespace

void register_kernels(py::module_& m) {
    m.def("classify", [](const py::buffer& data, uint32_t w, uint32_t h, uint8_t ch, uint8_t bps) {
        return static_cast<int>(on_tile(data, w, h, ch, bps, kelp::v2::classify_tile));
    });
    def_tile_encoder(m, "encode_predictive", kelp::v2::encode_predictive);
    def_tile_decoder(m, "decode_predictive", kelp::v2::decode_predictive);
    def_tile_encoder(m, "encode_palette", kelp::v2::encode_palette);
    def_tile_decoder(m, "decode_palette", kelp::v2::decode_palette);
    m.def("wavelet_forward", [](const py::buffer& data, uint32_t w, uint32_t h, uint8_t bps,
                                bool rev, unsigned int levels, double q) {
        const py::buffer_info view = data.request(false);
        // The kernel refuses these before reading the plane.
        const bool refused = q == 0.0 || levels > kDeepestLevels;
        const uint64_t needed = refused ? 0 : tile_bytes(w, h, 1, bps == 1 ? 1 : 2);
        const uint8_t* first = readable_bytes(view, needed);
        std::vector<int64_t> out;
        {
            py::gil_scoped_release release;
            out = kelp::v2::wavelet_forward(first, w, h, bps, rev, levels, q);
        }
        py::array_t<int64_t> result(static_cast<py::ssize_t>(out.size()));
        std::memcpy(result.mutable_data(), out.data(), out.size() * sizeof(int64_t));
        return result;
    });
    m.def("wavelet_inverse", [](const Coefficients& coefficients, uint32_t w, uint32_t h,
                                uint8_t bps, bool rev, unsigned int levels, double q) {
        const int64_t* first = coefficients.data();
        const size_t count = static_cast<size_t>(coefficients.size());
        std::vector<uint8_t> out;
        {
            py::gil_scoped_release release;
            out = kelp::v2::wavelet_inverse(first, count, w, h, bps, rev, levels, q);
        }
        return to_bytes(out);
    });
}

}  // namespace kelp::v2::python
