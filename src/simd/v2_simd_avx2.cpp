// AVX2 kernels: the left filter and the none/up/left predictive row decoders, 32 bytes per
// step, and the binary64 lifting steps, four values per step (separate multiply and add, as
// this unit is built without FMA). The only unit built with -mavx2; nothing here runs unless the dispatcher saw AVX2.
#include <immintrin.h>

#include "../v2_simd.h"

namespace kelp::v2::simd::avx2 {
namespace {

inline uint64_t residual(uint8_t r) { return r < 128 ? r : 256U - r; }

inline __m256i load(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
inline void store(void* p, __m256i v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }

inline uint32_t residual16(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8);
}

// The last byte (or 16-bit word) of v in every byte (word) of the result.
inline __m256i broadcast_last8(__m256i v) {
    const __m256i last = _mm256_shuffle_epi8(v, _mm256_set1_epi8(15));
    return _mm256_permute4x64_epi64(last, 0xFF);
}
inline __m256i broadcast_last16(__m256i v) {
    const __m256i last = _mm256_shuffle_epi8(v, _mm256_set1_epi16(0x0F0E));
    return _mm256_permute4x64_epi64(last, 0xFF);
}

// Running sums of the 32 bytes (16 words) of v, plus the carry from the previous block:
// prefix sums inside each 128-bit half, then the low half's total into the high half.
inline __m256i prefix8(__m256i v, __m256i carry) {
    v = _mm256_add_epi8(v, _mm256_slli_si256(v, 1));
    v = _mm256_add_epi8(v, _mm256_slli_si256(v, 2));
    v = _mm256_add_epi8(v, _mm256_slli_si256(v, 4));
    v = _mm256_add_epi8(v, _mm256_slli_si256(v, 8));
    const __m256i low_total = _mm256_shuffle_epi8(v, _mm256_set1_epi8(15));
    v = _mm256_add_epi8(v, _mm256_permute2x128_si256(low_total, low_total, 0x08));
    return _mm256_add_epi8(v, carry);
}
inline __m256i prefix16(__m256i v, __m256i carry) {
    v = _mm256_add_epi16(v, _mm256_slli_si256(v, 2));
    v = _mm256_add_epi16(v, _mm256_slli_si256(v, 4));
    v = _mm256_add_epi16(v, _mm256_slli_si256(v, 8));
    const __m256i low_total = _mm256_shuffle_epi8(v, _mm256_set1_epi16(0x0F0E));
    v = _mm256_add_epi16(v, _mm256_permute2x128_si256(low_total, low_total, 0x08));
    return _mm256_add_epi16(v, carry);
}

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

void unfilter_up8(const uint8_t* res, const uint8_t* up, uint8_t* out, size_t width) {
    size_t x = 0;
    for (; x + 32 <= width; x += 32) store(out + x, _mm256_add_epi8(load(res + x), load(up + x)));
    for (; x < width; ++x) out[x] = static_cast<uint8_t>(res[x] + up[x]);
}

void unfilter_up16(const uint8_t* res, const uint16_t* up, uint16_t* out, size_t width) {
    size_t x = 0;
    for (; x + 16 <= width; x += 16) {
        store(out + x, _mm256_add_epi16(load(res + 2 * x), load(up + x)));
    }
    for (; x < width; ++x) out[x] = static_cast<uint16_t>(residual16(res + 2 * x) + up[x]);
}

void unfilter_left8(const uint8_t* res, uint8_t* out, size_t width) {
    size_t x = 0;
    __m256i carry = _mm256_setzero_si256();
    for (; x + 32 <= width; x += 32) {
        const __m256i sums = prefix8(load(res + x), carry);
        store(out + x, sums);
        carry = broadcast_last8(sums);
    }
    uint8_t left = static_cast<uint8_t>(_mm256_extract_epi8(carry, 0));
    for (; x < width; ++x) out[x] = left = static_cast<uint8_t>(left + res[x]);
}

void unfilter_left16(const uint8_t* res, uint16_t* out, size_t width) {
    size_t x = 0;
    __m256i carry = _mm256_setzero_si256();
    for (; x + 16 <= width; x += 16) {
        const __m256i sums = prefix16(load(res + 2 * x), carry);
        store(out + x, sums);
        carry = broadcast_last16(sums);
    }
    uint16_t left = static_cast<uint16_t>(_mm256_extract_epi16(carry, 0));
    for (; x < width; ++x) out[x] = left = static_cast<uint16_t>(left + residual16(res + 2 * x));
}

void lift97_step(double* target, const double* left, const double* right, size_t n, double c,
                 bool subtract) {
    const __m256d k = _mm256_set1_pd(c);
    size_t i = 0;
    if (subtract) {
        for (; i + 4 <= n; i += 4) {
            const __m256d change =
                _mm256_mul_pd(_mm256_add_pd(_mm256_loadu_pd(left + i), _mm256_loadu_pd(right + i)), k);
            _mm256_storeu_pd(target + i, _mm256_sub_pd(_mm256_loadu_pd(target + i), change));
        }
    } else {
        for (; i + 4 <= n; i += 4) {
            const __m256d change =
                _mm256_mul_pd(_mm256_add_pd(_mm256_loadu_pd(left + i), _mm256_loadu_pd(right + i)), k);
            _mm256_storeu_pd(target + i, _mm256_add_pd(_mm256_loadu_pd(target + i), change));
        }
    }
    for (; i < n; ++i) {
        const double change = (left[i] + right[i]) * c;
        target[i] = subtract ? target[i] - change : target[i] + change;
    }
}

void scale_multiply(double* v, size_t n, double factor) {
    const __m256d k = _mm256_set1_pd(factor);
    size_t i = 0;
    for (; i + 4 <= n; i += 4) _mm256_storeu_pd(v + i, _mm256_mul_pd(_mm256_loadu_pd(v + i), k));
    for (; i < n; ++i) v[i] = v[i] * factor;
}

void scale_divide(double* v, size_t n, double divisor) {
    const __m256d k = _mm256_set1_pd(divisor);
    size_t i = 0;
    for (; i + 4 <= n; i += 4) _mm256_storeu_pd(v + i, _mm256_div_pd(_mm256_loadu_pd(v + i), k));
    for (; i < n; ++i) v[i] = v[i] / divisor;
}

}  // namespace kelp::v2::simd::avx2
