// Per-tile choice of the coding mode: candidate lists and the scored trials.
#pragma once

#include <cstdint>
#include <vector>

#include "../v2_core.h"

namespace kelp::v2::detail {

std::vector<TileMode> candidate_modes(const ImageView& tile, const EncodeOptions& options);

struct TileChoice {
    TileMode mode = TileMode::Raw;
    std::vector<uint8_t> raw;      // the winning mode's payload before the zstd stage
    std::vector<uint8_t> payload;  // raw after the zstd stage at `payload_level`
    int payload_level = 9;
};

// Codes the packed tile in every candidate mode and keeps the best by score, then size,
// then the lower mode number.
TileChoice select_tile_mode(const ImageView& tile, const EncodeOptions& options);

}  // namespace kelp::v2::detail
