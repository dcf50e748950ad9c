// Internal interface of the palette tile codec beyond the public kernel functions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelp::v2::detail {

// Decodes a palette payload straight into caller memory: `h` rows of `w` interleaved pixels
// of `ch` samples of `bps` bytes, row y at dest + y x dest_stride (dest_stride at least
// w x ch x bps). Throws std::runtime_error for a malformed payload, std::invalid_argument for
// bps other than 1 or 2. The payload is checked in full before anything is written except
// for an index out of range, which may stop it halfway: the rows then hold unspecified
// samples.
void decode_palette_into(const uint8_t* data, size_t size, uint32_t w, uint32_t h, uint8_t ch,
                         uint8_t bps, uint8_t* dest, size_t dest_stride);

}  // namespace kelp::v2::detail
