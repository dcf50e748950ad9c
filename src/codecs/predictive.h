// Internal interface of the predictive tile codec beyond the public kernel functions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelp::v2::detail {

// Decodes a predictive payload straight into caller memory: `h` rows of `w` interleaved
// pixels of `ch` samples of `bps` bytes, row y at dest + y x dest_stride (dest_stride at
// least w x ch x bps). With `recorrelate`, byte samples of three or more channels get
// channel 1 added to channels 0 and 2 (modulo 256) as they are written. Throws std::runtime_error for a payload of the wrong size or an unknown
// predictor, std::invalid_argument for bps other than 1 or 2. On failure the destination
// rows hold unspecified samples.
void decode_predictive_into(const uint8_t* data, size_t size, uint32_t w, uint32_t h,
                            uint8_t ch, uint8_t bps, uint8_t* dest, size_t dest_stride,
                            bool recorrelate);

}  // namespace kelp::v2::detail
