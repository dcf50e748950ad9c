// AVX2 left-filter kernels: 32 residuals per step. The only unit built with -mavx2; nothing
// here runs unless the dispatcher saw AVX2.
#include <immintrin.h>

#include "../v2_simd.h"

namespace kelp::v2::simd::avx2 {
namespace {

inline uint64_t residual(uint8_t r) { return r < 128 ? r : 256U - r; }

}  // namespace

uint64_t left_filter_cost(const uint8_t* row, size_t width) {
    if (width == 0) return 0;
    uint64_t cost = residual(row[0]);
    size_t x = 1;
    const __m256i zero = _mm256_setzero_si256();
    __m256i acc = _mm256_setzero_si256();
    for (; x + 32 <= width; x += 32) {
        const __m256i cur = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + x));
        const __m256i left = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + x - 1));
        const __m256i diff = _mm256_sub_epi8(cur, left);
        const __m256i negated = _mm256_sub_epi8(left, cur);
        const __m256i magnitude = _mm256_min_epu8(diff, negated);
        acc = _mm256_add_epi64(acc, _mm256_sad_epu8(magnitude, zero));
    }
    const __m128i lo = _mm256_castsi256_si128(acc);
    const __m128i hi = _mm256_extracti128_si256(acc, 1);
    const __m128i sum = _mm_add_epi64(lo, hi);
    cost += static_cast<uint64_t>(_mm_cvtsi128_si64(sum)) +
            static_cast<uint64_t>(_mm_extract_epi64(sum, 1));
    for (; x < width; ++x) cost += residual(static_cast<uint8_t>(row[x] - row[x - 1]));
    return cost;
}

void left_filter_emit(const uint8_t* row, uint8_t* out, size_t width) {
    if (width == 0) return;
    out[0] = row[0];
    size_t x = 1;
    for (; x + 32 <= width; x += 32) {
        const __m256i cur = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + x));
        const __m256i left = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + x - 1));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), _mm256_sub_epi8(cur, left));
    }
    for (; x < width; ++x) out[x] = static_cast<uint8_t>(row[x] - row[x - 1]);
}

}  // namespace kelp::v2::simd::avx2
