// Lossy wavelet tile payloads at a caller-chosen quantiser step, with rate-distortion
// optimised quantisation; decode_wavelet_tile reads them like any other 9/7 tile.
#pragma once

#include <cstdint>
#include <vector>

#include "../v2_core.h"

namespace kelp::v2::detail {

// How coefficients become quantiser indices.
enum class Rounding : uint8_t {
    Nearest,   // round half away from zero
    DeadZone,  // a wider zero bin, and +-1 indices dropped where their bits buy little
};

// The 9/7 payload of the packed tile at quantiser `step` (stored as binary32; at least the
// smallest normal binary32). `reconstructed`, when given, receives the tile exactly as the
// decoder returns it.
std::vector<uint8_t> encode_wavelet_step(const ImageView& tile, float step, Rounding rounding,
                                         std::vector<uint8_t>* reconstructed);

}  // namespace kelp::v2::detail
