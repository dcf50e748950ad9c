// Packing kernels, NEON: wavelet samples rounded two at a time and stored eight pairs per
// step, and byte planes of two to four channels interleaved 16 pixels per structured store.
#include "kernels.h"

#if defined(KELP_HAVE_NEON)
#include <arm_neon.h>

#include <cstring>

namespace kelp::v2::simd::neon {
namespace {

// round_sample(value, 255) of two values, as whole binary64 values: a value that is not at
// least 0 (negative, or NaN) clamps to 0, the rest to at most 255; then the part toward zero
// plus one for a fraction of at least one half, all exact.
inline float64x2_t rounded2(float64x2_t value) {
    const float64x2_t zero = vdupq_n_f64(0.0);
    const float64x2_t clamped =
        vbslq_f64(vcgeq_f64(value, zero), vminq_f64(value, vdupq_n_f64(255.0)), zero);
    const float64x2_t whole = vrndq_f64(clamped);
    const uint64x2_t up = vcgeq_f64(vsubq_f64(clamped, whole), vdupq_n_f64(0.5));
    return vaddq_f64(whole, vbslq_f64(up, vdupq_n_f64(1.0), zero));
}

// Eight rounded values as bytes.
inline uint8x8_t bytes8(const double* v) {
    const uint32x4_t low = vcombine_u32(vmovn_u64(vcvtq_u64_f64(rounded2(vld1q_f64(v)))),
                                        vmovn_u64(vcvtq_u64_f64(rounded2(vld1q_f64(v + 2)))));
    const uint32x4_t high = vcombine_u32(vmovn_u64(vcvtq_u64_f64(rounded2(vld1q_f64(v + 4)))),
                                         vmovn_u64(vcvtq_u64_f64(rounded2(vld1q_f64(v + 6)))));
    return vmovn_u16(vcombine_u16(vmovn_u32(low), vmovn_u32(high)));
}

void wavelet_samples8(const double* even, const double* odd, size_t pairs, uint8_t* out) {
    size_t i = 0;
    for (; i + 8 <= pairs; i += 8) {
        const uint8x8x2_t both = {{bytes8(even + i), bytes8(odd + i)}};
        vst2_u8(out + 2 * i, both);
    }
    scalar::wavelet_samples8(even + i, odd + i, pairs - i, out + 2 * i);
}

void interleave8(const uint8_t* const* planes, size_t channels, uint8_t* out, size_t width,
                 bool recorrelate) {
    size_t x = 0;
    switch (channels) {
        case 1:
            if (width != 0) std::memcpy(out, planes[0], width);
            return;
        case 2:
            for (; x + 16 <= width; x += 16) {
                const uint8x16x2_t pixels = {{vld1q_u8(planes[0] + x), vld1q_u8(planes[1] + x)}};
                vst2q_u8(out + 2 * x, pixels);
            }
            break;
        case 3:
            for (; x + 16 <= width; x += 16) {
                uint8x16x3_t pixels = {
                    {vld1q_u8(planes[0] + x), vld1q_u8(planes[1] + x), vld1q_u8(planes[2] + x)}};
                if (recorrelate) {
                    pixels.val[0] = vaddq_u8(pixels.val[0], pixels.val[1]);
                    pixels.val[2] = vaddq_u8(pixels.val[2], pixels.val[1]);
                }
                vst3q_u8(out + 3 * x, pixels);
            }
            break;
        case 4:
            for (; x + 16 <= width; x += 16) {
                uint8x16x4_t pixels = {{vld1q_u8(planes[0] + x), vld1q_u8(planes[1] + x),
                                        vld1q_u8(planes[2] + x), vld1q_u8(planes[3] + x)}};
                if (recorrelate) {
                    pixels.val[0] = vaddq_u8(pixels.val[0], pixels.val[1]);
                    pixels.val[2] = vaddq_u8(pixels.val[2], pixels.val[1]);
                }
                vst4q_u8(out + 4 * x, pixels);
            }
            break;
        default:
            break;
    }
    scalar::interleave8_from(planes, channels, out, x, width, recorrelate);
}

}  // namespace
}  // namespace kelp::v2::simd::neon

namespace kelp::v2::simd {

void install_packing_neon(Kernels& k) {
    k.wavelet_samples8 = neon::wavelet_samples8;
    k.interleave8 = neon::interleave8;
}

}  // namespace kelp::v2::simd

#else

namespace kelp::v2::simd {
void install_packing_neon(Kernels&) {}
}  // namespace kelp::v2::simd

#endif
