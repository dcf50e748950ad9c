// Private to the kernel layer: the rules every variant shares (written once here), the
// portable pieces vector kernels hand their last samples to, and the functions through
// which each instruction set's units override entries of a dispatch table.
//
// Each instruction set has one guard macro, set by the build for the units it compiles with
// that set's flags: KELP_HAVE_AVX2, KELP_HAVE_PCLMUL, KELP_HAVE_VPCLMUL, KELP_HAVE_NEON,
// KELP_HAVE_ARM_CRC. A unit whose macro is unset compiles to an install function that
// changes nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../v2_simd.h"

namespace kelp::v2::simd {

// Magnitude of a byte residual read as signed: min(r, 256 - r).
inline uint32_t abs_residual(uint8_t r) { return r < 128 ? r : 256U - r; }

inline uint32_t load16le(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8);
}

inline uint32_t load32le(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Paeth prediction with the tie order left, upper, upper-left. With p = a + b - c the three
// distances are |b - c|, |a - c| and |a + b - 2c|; selects, no branches.
inline uint32_t paeth(int32_t a, int32_t b, int32_t c) {
    const int32_t pa = b > c ? b - c : c - b;
    const int32_t pb = a > c ? a - c : c - a;
    const int32_t pc = a + b - 2 * c > 0 ? a + b - 2 * c : 2 * c - a - b;
    const int32_t b_or_c = pb <= pc ? b : c;
    return static_cast<uint32_t>((pa <= pb && pa <= pc) ? a : b_or_c);
}

// Portable pieces for vector tails: each finishes a kernel from position `from` on, where
// the vector loop stopped, with the state the loop carried.
namespace scalar {
// Slice-by-8 over `size` bytes from the register value `crc` (before the final inversion).
uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t size);
// Columns [from, width) with from >= 1.
uint64_t left_filter_cost_from(const uint8_t* row, size_t from, size_t width);
void left_filter_emit_from(const uint8_t* row, uint8_t* out, size_t from, size_t width);
// Running sums continuing from `left`, the sample before res[0].
void unfilter_left8_from(const uint8_t* res, uint8_t* out, size_t width, uint8_t left);
void unfilter_left16_from(const uint8_t* res, uint16_t* out, size_t width, uint16_t left);
// Adds the costs of columns [from, width) to costs[].
void predictive_costs8_from(const uint8_t* row, const uint8_t* up, size_t from, size_t width,
                            uint64_t costs[3]);
void paeth_emit8_from(const uint8_t* row, const uint8_t* up, uint8_t* out, size_t from,
                      size_t width);
// Pixels [from, width).
void interleave8_from(const uint8_t* const* planes, size_t channels, uint8_t* out,
                      size_t from, size_t width, bool recorrelate);
// inverse97_line where the vector form left off: values below `scaled` are scaled and have
// had the first update, those below `updated` the middle predict and update too, those
// below `done` are final.
void inverse97_line_from(double* even, double* odd, size_t half, size_t load, size_t middle,
                         size_t last, const double c[5], size_t scaled, size_t updated,
                         size_t done);
}  // namespace scalar

// CRC-32 through a folding kernel that advances the register over whole 16-byte blocks
// (at least kFoldMinimum bytes); the table finishes the last few bytes and short inputs,
// where the folding set-up costs more than the table saves.
constexpr size_t kFoldMinimum = 64;
template <uint32_t (*Fold)(uint32_t state, const uint8_t* data, size_t size)>
uint32_t crc32_by_folding(const uint8_t* data, size_t size) {
    if (size < kFoldMinimum) return scalar::crc32_table(data, size);
    const size_t body = size & ~size_t{15};
    const uint32_t state = Fold(0xFFFFFFFFU, data, body);
    return ~(body == size ? state : scalar::crc32_update(state, data + body, size - body));
}

// Fill a table with the portable kernels.
void install_crc32(Kernels& k);
void install_predictive(Kernels& k);
void install_lifting(Kernels& k);
void install_packing(Kernels& k);

// Override the entries an instruction set speeds up; each does nothing when the build left
// the set out. Only call when the processor has the set.
void install_crc32_pclmul(Kernels& k);
void install_crc32_vpclmul(Kernels& k);
void install_crc32_arm(Kernels& k);
void install_predictive_avx2(Kernels& k);
void install_lifting_avx2(Kernels& k);
void install_packing_avx2(Kernels& k);
void install_predictive_neon(Kernels& k);
void install_lifting_neon(Kernels& k);
void install_packing_neon(Kernels& k);

}  // namespace kelp::v2::simd
