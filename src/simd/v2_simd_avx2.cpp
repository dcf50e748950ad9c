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

// Paeth predictions of 16 byte columns from their left (a), upper (b) and upper-left (c)
// neighbours, in 16-bit lanes: distances |b - c|, |a - c|, |a + b - 2c|; ties go to the left,
// then the upper neighbour.
inline __m128i paeth16(const uint8_t* a8, const uint8_t* b8, const uint8_t* c8) {
    const __m256i a = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a8)));
    const __m256i b = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b8)));
    const __m256i c = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c8)));
    const __m256i pa = _mm256_abs_epi16(_mm256_sub_epi16(b, c));
    const __m256i pb = _mm256_abs_epi16(_mm256_sub_epi16(a, c));
    const __m256i pc = _mm256_abs_epi16(_mm256_sub_epi16(_mm256_add_epi16(a, b), _mm256_add_epi16(c, c)));
    // not_a: pa > pb or pa > pc; take_c: pb > pc.
    const __m256i not_a = _mm256_or_si256(_mm256_cmpgt_epi16(pa, pb), _mm256_cmpgt_epi16(pa, pc));
    const __m256i take_c = _mm256_cmpgt_epi16(pb, pc);
    const __m256i b_or_c = _mm256_blendv_epi8(b, c, take_c);
    const __m256i prediction = _mm256_blendv_epi8(a, b_or_c, not_a);
    const __m256i packed = _mm256_packus_epi16(prediction, prediction);
    return _mm256_castsi256_si128(_mm256_permute4x64_epi64(packed, 0x08));
}

inline uint64_t residual_cost(__m128i residual) {
    const __m128i magnitude = _mm_min_epu8(residual, _mm_sub_epi8(_mm_setzero_si128(), residual));
    const __m128i sums = _mm_sad_epu8(magnitude, _mm_setzero_si128());
    return static_cast<uint64_t>(_mm_cvtsi128_si64(sums)) +
           static_cast<uint64_t>(_mm_extract_epi64(sums, 1));
}

inline uint32_t paeth_scalar(int32_t a, int32_t b, int32_t c) {
    const int32_t pa = b > c ? b - c : c - b;
    const int32_t pb = a > c ? a - c : c - a;
    const int32_t pc = a + b - 2 * c > 0 ? a + b - 2 * c : 2 * c - a - b;
    const int32_t b_or_c = pb <= pc ? b : c;
    return static_cast<uint32_t>((pa <= pb && pa <= pc) ? a : b_or_c);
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

void predictive_costs8(const uint8_t* row, const uint8_t* up, size_t width, uint64_t costs[3]) {
    uint64_t none = 0, upper = 0, paeth_cost = 0;
    const auto column = [&](size_t x) {
        const int32_t a = x == 0 ? 0 : row[x - 1];
        const int32_t c = x == 0 ? 0 : up[x - 1];
        none += residual(row[x]);
        upper += residual(static_cast<uint8_t>(row[x] - up[x]));
        paeth_cost += residual(static_cast<uint8_t>(row[x] - paeth_scalar(a, up[x], c)));
    };
    if (width > 0) column(0);
    size_t x = 1;
    for (; x + 16 <= width; x += 16) {
        const __m128i value = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
        const __m128i above = _mm_loadu_si128(reinterpret_cast<const __m128i*>(up + x));
        none += residual_cost(value);
        upper += residual_cost(_mm_sub_epi8(value, above));
        paeth_cost += residual_cost(_mm_sub_epi8(value, paeth16(row + x - 1, up + x, up + x - 1)));
    }
    for (; x < width; ++x) column(x);
    costs[0] = none;
    costs[1] = upper;
    costs[2] = paeth_cost;
}

void paeth_emit8(const uint8_t* row, const uint8_t* up, uint8_t* out, size_t width) {
    if (width == 0) return;
    out[0] = static_cast<uint8_t>(row[0] - paeth_scalar(0, up[0], 0));
    size_t x = 1;
    for (; x + 16 <= width; x += 16) {
        const __m128i value = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x),
                         _mm_sub_epi8(value, paeth16(row + x - 1, up + x, up + x - 1)));
    }
    for (; x < width; ++x) {
        out[x] = static_cast<uint8_t>(row[x] - paeth_scalar(row[x - 1], up[x], up[x - 1]));
    }
}

}  // namespace kelp::v2::simd::avx2
