// Predictive kernels, NEON: the left filter and the none/up/left row decoders 16 bytes per
// step, the encoder's Paeth costs and residuals 16 columns per step, and bands of rows
// decoded eight at a time as one wavefront in the lanes of a vector.
#include "kernels.h"

#if defined(KELP_HAVE_NEON)
#include <arm_neon.h>

#include <cstddef>

namespace kelp::v2::simd::neon {
namespace {

// Sum of the 16 bytes of v, widened.
inline uint64x2_t add_bytes(uint64x2_t acc, uint8x16_t v) {
    return vpadalq_u32(acc, vpaddlq_u16(vpaddlq_u8(v)));
}

// min(r, 256 - r) of every byte: the residual's magnitude read as signed (0x80 gives 128).
inline uint8x16_t magnitude(uint8x16_t r) { return vminq_u8(r, vsubq_u8(vdupq_n_u8(0), r)); }

inline uint64_t total(uint64x2_t acc) { return vgetq_lane_u64(acc, 0) + vgetq_lane_u64(acc, 1); }

uint64_t left_filter_cost(const uint8_t* row, size_t width) {
    if (width == 0) return 0;
    uint64x2_t acc = vdupq_n_u64(0);
    size_t x = 1;
    for (; x + 16 <= width; x += 16) {
        acc = add_bytes(acc, magnitude(vsubq_u8(vld1q_u8(row + x), vld1q_u8(row + x - 1))));
    }
    return abs_residual(row[0]) + total(acc) + scalar::left_filter_cost_from(row, x, width);
}

void left_filter_emit(const uint8_t* row, uint8_t* out, size_t width) {
    if (width == 0) return;
    out[0] = row[0];
    size_t x = 1;
    for (; x + 16 <= width; x += 16) {
        vst1q_u8(out + x, vsubq_u8(vld1q_u8(row + x), vld1q_u8(row + x - 1)));
    }
    scalar::left_filter_emit_from(row, out, x, width);
}

void unfilter_up8(const uint8_t* res, const uint8_t* up, uint8_t* out, size_t width) {
    size_t x = 0;
    for (; x + 16 <= width; x += 16) vst1q_u8(out + x, vaddq_u8(vld1q_u8(res + x), vld1q_u8(up + x)));
    scalar::unfilter_up8(res + x, up + x, out + x, width - x);
}

// Running sums of the 16 bytes of v plus the carry (the previous block's last sum in every
// byte): v plus itself moved up by 1, 2, 4 and 8 lanes.
inline uint8x16_t prefix8(uint8x16_t v, uint8x16_t carry) {
    const uint8x16_t zero = vdupq_n_u8(0);
    v = vaddq_u8(v, vextq_u8(zero, v, 15));
    v = vaddq_u8(v, vextq_u8(zero, v, 14));
    v = vaddq_u8(v, vextq_u8(zero, v, 12));
    v = vaddq_u8(v, vextq_u8(zero, v, 8));
    return vaddq_u8(v, carry);
}

void unfilter_left8(const uint8_t* res, uint8_t* out, size_t width) {
    size_t x = 0;
    uint8x16_t carry = vdupq_n_u8(0);
    for (; x + 16 <= width; x += 16) {
        const uint8x16_t sums = prefix8(vld1q_u8(res + x), carry);
        vst1q_u8(out + x, sums);
        carry = vdupq_laneq_u8(sums, 15);
    }
    scalar::unfilter_left8_from(res + x, out + x, width - x, vgetq_lane_u8(carry, 0));
}

#if !defined(__AARCH64EB__)
// Residual pairs are little-endian, as the lanes of this byte order.
void unfilter_up16(const uint8_t* res, const uint16_t* up, uint16_t* out, size_t width) {
    size_t x = 0;
    for (; x + 8 <= width; x += 8) {
        const uint16x8_t r = vreinterpretq_u16_u8(vld1q_u8(res + 2 * x));
        vst1q_u16(out + x, vaddq_u16(r, vld1q_u16(up + x)));
    }
    scalar::unfilter_up16(res + 2 * x, up + x, out + x, width - x);
}

void unfilter_left16(const uint8_t* res, uint16_t* out, size_t width) {
    const uint16x8_t zero = vdupq_n_u16(0);
    size_t x = 0;
    uint16x8_t carry = zero;
    for (; x + 8 <= width; x += 8) {
        uint16x8_t v = vreinterpretq_u16_u8(vld1q_u8(res + 2 * x));
        v = vaddq_u16(v, vextq_u16(zero, v, 7));
        v = vaddq_u16(v, vextq_u16(zero, v, 6));
        v = vaddq_u16(v, vextq_u16(zero, v, 4));
        v = vaddq_u16(v, carry);
        vst1q_u16(out + x, v);
        carry = vdupq_laneq_u16(v, 7);
    }
    scalar::unfilter_left16_from(res + 2 * x, out + x, width - x, vgetq_lane_u16(carry, 0));
}
#endif

// Paeth predictions of eight columns from their left (a), upper (b) and upper-left (c)
// neighbours in 16-bit lanes: a unless |b - c| > |a - c| or |b - c| > |a + b - 2c|; then b
// unless |a - c| > |a + b - 2c|; then c.
inline int16x8_t paeth8(int16x8_t a, int16x8_t b, int16x8_t c) {
    const int16x8_t pa = vabdq_s16(b, c);
    const int16x8_t pb = vabdq_s16(a, c);
    const int16x8_t pc = vabsq_s16(vsubq_s16(vaddq_s16(a, b), vaddq_s16(c, c)));
    const uint16x8_t not_a = vorrq_u16(vcgtq_s16(pa, pb), vcgtq_s16(pa, pc));
    const int16x8_t b_or_c = vbslq_s16(vcgtq_s16(pb, pc), c, b);
    return vbslq_s16(not_a, b_or_c, a);
}

inline int16x8_t widen_low(uint8x16_t v) { return vreinterpretq_s16_u16(vmovl_u8(vget_low_u8(v))); }
inline int16x8_t widen_high(uint8x16_t v) { return vreinterpretq_s16_u16(vmovl_high_u8(v)); }

// Paeth predictions of the 16 columns from x on (x >= 1).
inline uint8x16_t paeth16(const uint8_t* row, const uint8_t* up, size_t x) {
    const uint8x16_t a = vld1q_u8(row + x - 1), b = vld1q_u8(up + x), c = vld1q_u8(up + x - 1);
    const int16x8_t low = paeth8(widen_low(a), widen_low(b), widen_low(c));
    const int16x8_t high = paeth8(widen_high(a), widen_high(b), widen_high(c));
    return vcombine_u8(vmovn_u16(vreinterpretq_u16_s16(low)), vmovn_u16(vreinterpretq_u16_s16(high)));
}

void predictive_costs8(const uint8_t* row, const uint8_t* up, size_t width, uint64_t costs[3]) {
    costs[0] = costs[1] = costs[2] = 0;
    if (width == 0) return;
    // Column 0 has no left neighbours; the reference takes it and the last columns.
    scalar::predictive_costs8_from(row, up, 0, 1, costs);
    uint64x2_t none = vdupq_n_u64(0), upper = none, paeth_cost = none;
    size_t x = 1;
    for (; x + 16 <= width; x += 16) {
        const uint8x16_t value = vld1q_u8(row + x);
        none = add_bytes(none, magnitude(value));
        upper = add_bytes(upper, magnitude(vsubq_u8(value, vld1q_u8(up + x))));
        paeth_cost = add_bytes(paeth_cost, magnitude(vsubq_u8(value, paeth16(row, up, x))));
    }
    costs[0] += total(none);
    costs[1] += total(upper);
    costs[2] += total(paeth_cost);
    scalar::predictive_costs8_from(row, up, x, width, costs);
}

void paeth_emit8(const uint8_t* row, const uint8_t* up, uint8_t* out, size_t width) {
    if (width == 0) return;
    scalar::paeth_emit8_from(row, up, out, 0, 1);
    size_t x = 1;
    for (; x + 16 <= width; x += 16) {
        vst1q_u8(out + x, vsubq_u8(vld1q_u8(row + x), paeth16(row, up, x)));
    }
    scalar::paeth_emit8_from(row, up, out, x, width);
}

// ---- Bands of eight rows as one wavefront ---------------------------------------------
//
// Lane k of a vector is row k of the band; at step t it decodes column t - k, whose upper
// neighbour row k - 1 decoded one step earlier, so every lane's inputs are ready and the
// eight dependency chains run side by side. The rows' residuals are read and the results
// written eight steps at a time through 8 x 8 byte transpositions.
constexpr size_t kLanes = 8;

// Rows to columns: in[k] holds row k's bytes of eight steps; out[j] lane k holds byte j of
// row k. The same exchange turns columns back into rows.
inline void transpose8(const uint8x8_t in[8], uint8x8_t out[8]) {
    const uint8x8x2_t t01 = vtrn_u8(in[0], in[1]), t23 = vtrn_u8(in[2], in[3]);
    const uint8x8x2_t t45 = vtrn_u8(in[4], in[5]), t67 = vtrn_u8(in[6], in[7]);
    const uint16x4x2_t u02 = vtrn_u16(vreinterpret_u16_u8(t01.val[0]), vreinterpret_u16_u8(t23.val[0]));
    const uint16x4x2_t u13 = vtrn_u16(vreinterpret_u16_u8(t01.val[1]), vreinterpret_u16_u8(t23.val[1]));
    const uint16x4x2_t u46 = vtrn_u16(vreinterpret_u16_u8(t45.val[0]), vreinterpret_u16_u8(t67.val[0]));
    const uint16x4x2_t u57 = vtrn_u16(vreinterpret_u16_u8(t45.val[1]), vreinterpret_u16_u8(t67.val[1]));
    const uint32x2x2_t v04 = vtrn_u32(vreinterpret_u32_u16(u02.val[0]), vreinterpret_u32_u16(u46.val[0]));
    const uint32x2x2_t v15 = vtrn_u32(vreinterpret_u32_u16(u13.val[0]), vreinterpret_u32_u16(u57.val[0]));
    const uint32x2x2_t v26 = vtrn_u32(vreinterpret_u32_u16(u02.val[1]), vreinterpret_u32_u16(u46.val[1]));
    const uint32x2x2_t v37 = vtrn_u32(vreinterpret_u32_u16(u13.val[1]), vreinterpret_u32_u16(u57.val[1]));
    out[0] = vreinterpret_u8_u32(v04.val[0]);
    out[1] = vreinterpret_u8_u32(v15.val[0]);
    out[2] = vreinterpret_u8_u32(v26.val[0]);
    out[3] = vreinterpret_u8_u32(v37.val[0]);
    out[4] = vreinterpret_u8_u32(v04.val[1]);
    out[5] = vreinterpret_u8_u32(v15.val[1]);
    out[6] = vreinterpret_u8_u32(v26.val[1]);
    out[7] = vreinterpret_u8_u32(v37.val[1]);
}

// Per-lane constants that turn the Paeth selection into each row's own predictor: added to
// the distances pa and pb they force the outcome (distances are at most 510, the biases
// 0x4000), so the lanes of all predictors share one chain of operations. Left and none
// lanes always keep a (pa lowered), up lanes always take b (pa raised, pb lowered below pc);
// none lanes see a as zero.
struct BandKinds {
    int16x8_t bias_a, bias_b;
    uint16x8_t keep_a_value;  // all ones except in none lanes
};

// One step: `prev` holds the results of the last step (each lane's left neighbour), `prev_b`
// the upper neighbours of the last step (this step's upper-left ones); the upper neighbour
// of lane k is lane k - 1's last result, of lane 0 the row above at this column.
inline uint16x8_t band_step(uint16x8_t& prev, uint16x8_t& prev_b, uint16x8_t d, uint16_t up_t,
                            const BandKinds& kinds) {
    const uint16x8_t b = vsetq_lane_u16(up_t, vextq_u16(vdupq_n_u16(0), prev, 7), 0);
    const int16x8_t a = vreinterpretq_s16_u16(vandq_u16(prev, kinds.keep_a_value));
    const int16x8_t sb = vreinterpretq_s16_u16(b), sc = vreinterpretq_s16_u16(prev_b);
    const int16x8_t pa = vaddq_s16(vabdq_s16(sb, sc), kinds.bias_a);
    const int16x8_t pb = vaddq_s16(vabdq_s16(vreinterpretq_s16_u16(prev), sc), kinds.bias_b);
    const int16x8_t pc = vabsq_s16(vsubq_s16(vaddq_s16(vreinterpretq_s16_u16(prev), sb), vaddq_s16(sc, sc)));
    const uint16x8_t not_a = vorrq_u16(vcgtq_s16(pa, pb), vcgtq_s16(pa, pc));
    const int16x8_t b_or_c = vbslq_s16(vcgtq_s16(pb, pc), sc, sb);
    const int16x8_t prediction = vbslq_s16(not_a, b_or_c, a);
    const uint16x8_t value =
        vandq_u16(vaddq_u16(vreinterpretq_u16_s16(prediction), d), vdupq_n_u16(0xFF));
    prev_b = b;
    prev = value;
    return value;
}

// Up to eight rows; rows past the band repeat the last one and are not stored.
void unfilter_band8_wave(const uint8_t* kinds, const uint8_t* const* res, const uint8_t* up,
                         uint8_t* const* out, size_t rows, size_t width) {
    if (rows == 0 || width == 0) return;
    int16_t bias_a[kLanes], bias_b[kLanes];
    uint16_t keep[kLanes];
    const uint8_t* source[kLanes];
    for (size_t k = 0; k < kLanes; ++k) {
        const size_t row = k < rows ? k : rows - 1;
        const uint8_t kind = k < rows ? kinds[k] : 0;
        bias_a[k] = kind == 2 ? 0x4000 : kind == 3 ? 0 : -0x4000;
        bias_b[k] = kind == 2 ? -0x4000 : 0;
        keep[k] = kind == 0 ? 0 : 0xFFFF;
        source[k] = res[row] - static_cast<std::ptrdiff_t>(k);
    }
    const BandKinds masks{vld1q_s16(bias_a), vld1q_s16(bias_b), vld1q_u16(keep)};
    uint16x8_t prev = vdupq_n_u16(0), prev_b = prev;
    const size_t steps = width + kLanes - 1;
    for (size_t t0 = 0; t0 < steps; t0 += kLanes) {
        uint8x8_t r[kLanes], d[kLanes];
        for (size_t k = 0; k < kLanes; ++k) r[k] = vld1_u8(source[k] + t0);
        transpose8(r, d);
        uint8x8_t result[kLanes];
        for (size_t j = 0; j < kLanes; ++j) {
            uint16x8_t value = band_step(prev, prev_b, vmovl_u8(d[j]), up[t0 + j], masks);
            if (t0 == 0) {
                // Lanes that have not reached column 0 stay zero: the missing left and
                // upper-left neighbours of column 0.
                static const uint16_t kLag[kLanes] = {0, 1, 2, 3, 4, 5, 6, 7};
                const uint16x8_t active = vcleq_u16(vld1q_u16(kLag), vdupq_n_u16(static_cast<uint16_t>(j)));
                value = vandq_u16(value, active);
                prev = value;
            }
            result[j] = vmovn_u16(value);
        }
        transpose8(result, r);
        for (size_t k = 0; k < rows && k < kLanes; ++k) {
            vst1_u8(out[k] + t0 - k, r[k]);
        }
    }
}

// Any number of rows, eight at a time.
void unfilter_band8(const uint8_t* kinds, const uint8_t* const* res, const uint8_t* up,
                    uint8_t* const* out, size_t rows, size_t width) {
    while (rows > 0) {
        const size_t n = rows < kLanes ? rows : kLanes;
        unfilter_band8_wave(kinds, res, up, out, n, width);
        up = out[n - 1];
        kinds += n;
        res += n;
        out += n;
        rows -= n;
    }
}

}  // namespace
}  // namespace kelp::v2::simd::neon

namespace kelp::v2::simd {

void install_predictive_neon(Kernels& k) {
    k.left_filter_family = "neon";
    k.left_filter_cost = neon::left_filter_cost;
    k.left_filter_emit = neon::left_filter_emit;
    k.unfilter_up8 = neon::unfilter_up8;
    k.unfilter_left8 = neon::unfilter_left8;
#if !defined(__AARCH64EB__)
    k.unfilter_up16 = neon::unfilter_up16;
    k.unfilter_left16 = neon::unfilter_left16;
#endif
    k.unfilter_band8 = neon::unfilter_band8;
    k.predictive_costs8 = neon::predictive_costs8;
    k.paeth_emit8 = neon::paeth_emit8;
}

}  // namespace kelp::v2::simd

#else

namespace kelp::v2::simd {
void install_predictive_neon(Kernels&) {}
}  // namespace kelp::v2::simd

#endif
