// Packing kernels, AVX2: wavelet samples rounded four at a time and byte planes of one to
// four channels interleaved 16 pixels at a time. Built with -mavx2; nothing here runs unless
// the dispatch saw AVX2.
#include "kernels.h"

#if defined(KELP_HAVE_AVX2)
#include <immintrin.h>

#include <cstring>

namespace kelp::v2::simd::avx2 {
namespace {

// Four samples rounded, as whole binary64 values: max and min take their second operand for
// NaN and ties, which is how the portable clamp treats them; then the whole part plus one
// for a fraction of at least one half, all exact.
inline __m256d rounded4(__m256d value) {
    const __m256d clamped = _mm256_min_pd(_mm256_max_pd(value, _mm256_setzero_pd()),
                                          _mm256_set1_pd(255.0));
    const __m256d whole = _mm256_round_pd(clamped, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    const __m256d up = _mm256_cmp_pd(_mm256_sub_pd(clamped, whole), _mm256_set1_pd(0.5),
                                     _CMP_GE_OQ);
    return _mm256_add_pd(whole, _mm256_and_pd(up, _mm256_set1_pd(1.0)));
}

// Four pairs as 32-bit words even + 256 x odd: little-endian, the two bytes in output order.
inline __m128i pairs4(const double* even, const double* odd) {
    const __m256d e = rounded4(_mm256_loadu_pd(even));
    const __m256d o = rounded4(_mm256_loadu_pd(odd));
    return _mm256_cvttpd_epi32(_mm256_add_pd(e, _mm256_mul_pd(o, _mm256_set1_pd(256.0))));
}

void wavelet_samples8(const double* even, const double* odd, size_t pairs, uint8_t* out) {
    size_t i = 0;
    for (; i + 8 <= pairs; i += 8) {
        const __m128i low = pairs4(even + i, odd + i);
        const __m128i high = pairs4(even + i + 4, odd + i + 4);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_packus_epi32(low, high));
    }
    if (i + 4 <= pairs) {
        const __m128i low = pairs4(even + i, odd + i);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 2 * i), _mm_packus_epi32(low, low));
        i += 4;
    }
    if (i < pairs) scalar::wavelet_samples8(even + i, odd + i, pairs - i, out + 2 * i);
}

// Byte shuffles that spread 16 samples of each of three planes over 48 interleaved bytes:
// output block o takes, for each byte, sample n / 3 of plane n % 3 (n = 16 o + byte); the
// other planes' masks hold 0x80 there, which shuffles in zero.
struct ThreeWayMasks {
    alignas(16) uint8_t bytes[3][3][16];
    constexpr ThreeWayMasks() : bytes{} {
        for (int o = 0; o < 3; ++o) {
            for (int plane = 0; plane < 3; ++plane) {
                for (int i = 0; i < 16; ++i) {
                    const int n = 16 * o + i;
                    bytes[o][plane][i] = static_cast<uint8_t>(n % 3 == plane ? n / 3 : 0x80);
                }
            }
        }
    }
};
constexpr ThreeWayMasks kThreeWay;

inline __m128i load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store16(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

void interleave8(const uint8_t* const* planes, size_t channels, uint8_t* out, size_t width,
                 bool recorrelate) {
    size_t x = 0;
    switch (channels) {
        case 1:
            if (width != 0) std::memcpy(out, planes[0], width);
            return;
        case 2:
            for (; x + 16 <= width; x += 16) {
                const __m128i p0 = load16(planes[0] + x), p1 = load16(planes[1] + x);
                store16(out + 2 * x, _mm_unpacklo_epi8(p0, p1));
                store16(out + 2 * x + 16, _mm_unpackhi_epi8(p0, p1));
            }
            break;
        case 3: {
            __m128i m[3][3];
            for (int o = 0; o < 3; ++o) {
                for (int p = 0; p < 3; ++p) {
                    m[o][p] = _mm_load_si128(reinterpret_cast<const __m128i*>(kThreeWay.bytes[o][p]));
                }
            }
            for (; x + 16 <= width; x += 16) {
                __m128i p0 = load16(planes[0] + x);
                const __m128i p1 = load16(planes[1] + x);
                __m128i p2 = load16(planes[2] + x);
                if (recorrelate) {
                    p0 = _mm_add_epi8(p0, p1);
                    p2 = _mm_add_epi8(p2, p1);
                }
                for (int o = 0; o < 3; ++o) {
                    store16(out + 3 * x + 16 * o,
                            _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(p0, m[o][0]),
                                                      _mm_shuffle_epi8(p1, m[o][1])),
                                         _mm_shuffle_epi8(p2, m[o][2])));
                }
            }
            break;
        }
        case 4:
            for (; x + 16 <= width; x += 16) {
                __m128i p0 = load16(planes[0] + x);
                const __m128i p1 = load16(planes[1] + x);
                __m128i p2 = load16(planes[2] + x);
                const __m128i p3 = load16(planes[3] + x);
                if (recorrelate) {
                    p0 = _mm_add_epi8(p0, p1);
                    p2 = _mm_add_epi8(p2, p1);
                }
                const __m128i lo01 = _mm_unpacklo_epi8(p0, p1), hi01 = _mm_unpackhi_epi8(p0, p1);
                const __m128i lo23 = _mm_unpacklo_epi8(p2, p3), hi23 = _mm_unpackhi_epi8(p2, p3);
                store16(out + 4 * x, _mm_unpacklo_epi16(lo01, lo23));
                store16(out + 4 * x + 16, _mm_unpackhi_epi16(lo01, lo23));
                store16(out + 4 * x + 32, _mm_unpacklo_epi16(hi01, hi23));
                store16(out + 4 * x + 48, _mm_unpackhi_epi16(hi01, hi23));
            }
            break;
        default:
            break;
    }
    scalar::interleave8_from(planes, channels, out, x, width, recorrelate);
}

}  // namespace
}  // namespace kelp::v2::simd::avx2

namespace kelp::v2::simd {

void install_packing_avx2(Kernels& k) {
    k.wavelet_samples8 = avx2::wavelet_samples8;
    k.interleave8 = avx2::interleave8;
}

}  // namespace kelp::v2::simd

#else

namespace kelp::v2::simd {
void install_packing_avx2(Kernels&) {}
}  // namespace kelp::v2::simd

#endif
