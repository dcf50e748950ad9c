// Tile search and image-level control for the error-bounded and target-driven lossy options.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "../v2_core.h"
#include "mode_selection.h"

namespace kelp::v2::detail {

// The smallest payload among the candidate modes whose decoded samples all lie within
// +-options.max_error of `original`. `stored` is the tile as the container holds it (the
// colour transform applied when `colour`), which raw and exact modes code.
TileChoice select_bounded_tile(const ImageView& original, const ImageView& stored,
                               const EncodeOptions& options, bool colour);

// The metadata entry that marks a container whose samples are within +-max_error:
// "K2NL", u32 max_error, u32 entry length (12), appended after the caller's metadata.
constexpr size_t kErrorBoundEntrySize = 12;
void append_error_bound_entry(std::string& metadata, uint32_t max_error);

}  // namespace kelp::v2::detail
