// Rate control for the target-driven lossy options: one quantiser step for the whole image
// (equal slope across tiles), searched in a bounded number of passes.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "../core/internal.h"
#include "mode_selection.h"

namespace kelp::v2::detail {

// The tile choices that put the image on options.target_psnr or options.target_size.
// `pixels(i)` returns the packed samples of tile i of `grid`; `overhead` is the container's
// size without payloads. std::invalid_argument "target size is out of reach" when even the
// coarsest step stores more than target_size bytes.
std::vector<TileChoice> encode_to_target(
    const ImageView& image, const EncodeOptions& options, const TileGrid& grid,
    unsigned int workers, uint64_t overhead,
    const std::function<std::vector<uint8_t>(size_t)>& pixels);

// The last closed-loop predictive coding of a tile (max_error 0: none yet).
struct ClosedLoopMemo {
    uint32_t max_error = 0;
    TileChoice choice;
    double sse = 0.0;
};

// One tile at quantiser `step`: the candidate with the smallest bytes + sse / lambda(step),
// its sum of squared sample errors in `sse`. `exact` is the tile's best lossless choice;
// `memo`, when given, holds the tile's closed-loop coding across calls.
TileChoice select_step_tile(const ImageView& tile, const EncodeOptions& options, float step,
                            const TileChoice& exact, double& sse,
                            ClosedLoopMemo* memo = nullptr);

// The better of the two wavelet roundings at `step`, by the same score.
TileChoice select_wavelet_tile(const ImageView& tile, const EncodeOptions& options, float step,
                               double& sse);

// The smallest lossless payload among the candidate modes of options.codec.
TileChoice select_exact_tile(const ImageView& tile, const EncodeOptions& options);

}  // namespace kelp::v2::detail
