// Processor kernels of the KELP v2 codec: CRC-32 and the left-filter kernels, each with a
// portable variant, an AVX2 variant where one helps, and a run-time dispatcher.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelp::v2::simd {

bool has_avx2();
bool has_hardware_crc32();

// CRC-32 (reflected 0xEDB88320, init and final xor 0xFFFFFFFF).
uint32_t crc32(const uint8_t* data, size_t size);
uint32_t crc32_table(const uint8_t* data, size_t size);

// Left residual r[x] = row[x] - row[x-1] (mod 256), r[0] = row[0].
// Cost: sum of min(r, 256 - r). Emit: writes r to out (no overlap with row).
uint64_t left_filter_cost(const uint8_t* row, size_t width);
void left_filter_emit(const uint8_t* row, uint8_t* out, size_t width);

namespace scalar {
uint64_t left_filter_cost(const uint8_t* row, size_t width);
void left_filter_emit(const uint8_t* row, uint8_t* out, size_t width);
}  // namespace scalar

namespace avx2 {
// Only call when has_avx2() is true.
uint64_t left_filter_cost(const uint8_t* row, size_t width);
void left_filter_emit(const uint8_t* row, uint8_t* out, size_t width);
}  // namespace avx2

}  // namespace kelp::v2::simd
