// Error-bounded encoders whose payloads the ordinary tile decoders read: closed-loop
// predictive coding and palette merging, each within +-max_error of every sample.
#pragma once

#include <cstdint>
#include <vector>

#include "../v2_core.h"

namespace kelp::v2::detail {

// Largest sample value of a bit depth (8, 10 or 16).
uint32_t sample_maximum(uint8_t bit_depth);

// A predictive payload (decode_predictive reads it) of the packed tile `original` whose
// decoded samples all lie within +-max_error of the original ones and inside [0, maximum]
// (samples already above `maximum` only move down).
// With `colour` (three or four byte channels, stored as channels 0 and 2 minus channel 1
// modulo 256) channel 1 is coded first and channels 0 and 2 against its reconstruction, so
// that the bound holds after the decoder adds channel 1 back. `reconstructed` receives the
// tile as the decoder will return it, with the colour transform undone.
std::vector<uint8_t> encode_predictive_bounded(const ImageView& original, uint32_t max_error,
                                               uint32_t maximum, bool colour,
                                               std::vector<uint8_t>* reconstructed);

// The tile with its colours merged into at most 256 representatives, each sample within
// +-max_error of the original; empty when the tile needs more than 256 of them. Packed like
// `original`, untransformed.
std::vector<uint8_t> merge_colours(const ImageView& original, uint32_t max_error);

}  // namespace kelp::v2::detail
