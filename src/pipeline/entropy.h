// The zstd stage every non-raw tile payload passes through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "../v2_core.h"

namespace kelp::v2::detail {

// zstd level of a preset: Fast 3, Balanced 9, Extreme 19, anything else 9.
int zstd_level(SearchPreset preset);

// zstd level of the tiles of the error-bounded and target-driven options: Fast 3 (its own),
// Balanced 17, Extreme 19. Their closed-loop residuals and sparse coefficient runs gain 3 to
// 20% from the optimal parser of these levels; 17 gives within 1% of 19's sizes in about 60%
// of its time. Every decoder reads the frames alike.
int targeted_zstd_level(SearchPreset preset);

// One zstd frame holding `input`, compressed with this thread's context.
std::vector<uint8_t> compress_zstd(const std::vector<uint8_t>& input, SearchPreset preset);
// The same at a zstd level (1 to 19).
std::vector<uint8_t> compress_zstd_at(const std::vector<uint8_t>& input, int level);

// Exactly `expected` bytes, or std::runtime_error "invalid zstd tile payload".
std::vector<uint8_t> decompress_zstd(const uint8_t* input, size_t size, size_t expected);

// The same into caller memory of at least `expected` bytes at `output`; on failure the
// output holds unspecified bytes.
void decompress_zstd_into(const uint8_t* input, size_t size, uint8_t* output, size_t expected);

// True when the frame header proves the stored bytes cannot expand to `expected` (checked
// before sizing any output for them).
bool zstd_states_other_size(const uint8_t* input, size_t size, size_t expected);

}  // namespace kelp::v2::detail
