// The whole-image encode shared by kelp_v2_cpp.encode_image and the package's module
// kelp_v2._ext: the pixel-buffer rules, the options and the encode without the interpreter lock.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

namespace kelp::v2::python {

namespace py = pybind11;

// (container bytes, stats) of `pixels`, a C-contiguous buffer of exactly the image's bytes
// (else ValueError "pixels must be a contiguous buffer" or "pixel buffer length does not match
// image properties"). `copy_pixels`: the samples are copied first, so nothing the caller does
// to the buffer meanwhile reaches the encode (kelp_v2_cpp). Without it they are read in place
// (kelp_v2._ext, which saves a copy of the image): the export keeps the memory alive and its
// size fixed, and the encoder copies each tile once before any work on it, so a caller writing
// to the array meanwhile can change which samples are coded, never the coder's own invariants.
py::tuple encode_pixels(const py::buffer& pixels, uint32_t width, uint32_t height,
                        uint8_t channels, uint8_t bit_depth, uint8_t quality, bool lossless,
                        const std::string& preset, const std::string& codec,
                        uint16_t tile_size, unsigned int threads, const py::bytes& metadata,
                        bool synchronous, const py::object& token, uint32_t max_error,
                        double target_psnr, uint64_t target_size, bool copy_pixels);

}  // namespace kelp::v2::python
