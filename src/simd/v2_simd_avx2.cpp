// AVX2 kernels: the left filter and the none/up/left predictive row decoders, 32 bytes per
// step, and the binary64 lifting steps, four values per step (separate multiply and add, as
// this unit is built without FMA). The only unit built with -mavx2; nothing here runs unless the dispatcher saw AVX2.
#include <immintrin.h>

#include <cstddef>
#include <cstring>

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

namespace {
// lift97_steps with the step count and the division fixed, so that every row pointer and
// constant stays in a register; lanes from `i` on, four at a time, as far as they go.
template <size_t Count, bool Divide>
size_t lift97_steps_fixed(double* quotient, const double* dividend, double divisor,
                          const Lift97Step* steps, size_t n) {
    double* target[Count > 0 ? Count : 1];
    const double* left[Count > 0 ? Count : 1];
    const double* right[Count > 0 ? Count : 1];
    __m256d c[Count > 0 ? Count : 1];
#pragma GCC unroll 4
    for (size_t s = 0; s < Count; ++s) {
        target[s] = steps[s].target;
        left[s] = steps[s].left;
        right[s] = steps[s].right;
        c[s] = _mm256_set1_pd(steps[s].c);
    }
    const __m256d d = _mm256_set1_pd(divisor);
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        if (Divide) {
            _mm256_storeu_pd(quotient + i, _mm256_div_pd(_mm256_loadu_pd(dividend + i), d));
        }
#pragma GCC unroll 4
        for (size_t s = 0; s < Count; ++s) {
            const __m256d change = _mm256_mul_pd(
                _mm256_add_pd(_mm256_loadu_pd(left[s] + i), _mm256_loadu_pd(right[s] + i)), c[s]);
            _mm256_storeu_pd(target[s] + i, _mm256_sub_pd(_mm256_loadu_pd(target[s] + i), change));
        }
    }
    return i;
}

template <bool Divide>
size_t lift97_steps_fixed(double* quotient, const double* dividend, double divisor,
                          const Lift97Step* steps, size_t count, size_t n) {
    switch (count) {
        case 0: return lift97_steps_fixed<0, Divide>(quotient, dividend, divisor, steps, n);
        case 1: return lift97_steps_fixed<1, Divide>(quotient, dividend, divisor, steps, n);
        case 2: return lift97_steps_fixed<2, Divide>(quotient, dividend, divisor, steps, n);
        case 3: return lift97_steps_fixed<3, Divide>(quotient, dividend, divisor, steps, n);
        case 4: return lift97_steps_fixed<4, Divide>(quotient, dividend, divisor, steps, n);
        default: return 0;
    }
}
}  // namespace

namespace {
// A full round of a column pass: each step's target is a neighbour of the next one (update
// E from O1 and O0, predict O1 from E1 and E, update E1 from O2 and O1, predict O2 from E2 and
// E1), the division, if any, filling E. Such a round keeps those rows in registers between
// the steps instead of storing and reloading them.
bool chained_round(const double* quotient, const Lift97Step* s, size_t count) {
    return count == 4 && (quotient == nullptr || quotient == s[0].target) &&
           s[0].left == s[1].target && s[1].right == s[0].target &&
           s[2].target == s[1].left && s[2].right == s[1].target &&
           s[3].target == s[2].left && s[3].right == s[2].target;
}

template <bool Divide>
size_t chained_round(const double* dividend, double divisor, const Lift97Step* s, size_t n) {
    double* const e0 = s[0].target;
    double* const o1 = s[1].target;
    double* const e1 = s[2].target;
    double* const o2 = s[3].target;
    const double* const o0 = s[0].right;
    const double* const e2 = s[3].left;
    const __m256d d = _mm256_set1_pd(divisor);
    const __m256d c0 = _mm256_set1_pd(s[0].c), c1 = _mm256_set1_pd(s[1].c);
    const __m256d c2 = _mm256_set1_pd(s[2].c), c3 = _mm256_set1_pd(s[3].c);
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        __m256d e = Divide ? _mm256_div_pd(_mm256_loadu_pd(dividend + i), d)
                           : _mm256_loadu_pd(e0 + i);
        __m256d odd1 = _mm256_loadu_pd(o1 + i);
        e = _mm256_sub_pd(e, _mm256_mul_pd(_mm256_add_pd(odd1, _mm256_loadu_pd(o0 + i)), c0));
        _mm256_storeu_pd(e0 + i, e);
        __m256d even1 = _mm256_loadu_pd(e1 + i);
        odd1 = _mm256_sub_pd(odd1, _mm256_mul_pd(_mm256_add_pd(even1, e), c1));
        _mm256_storeu_pd(o1 + i, odd1);
        __m256d odd2 = _mm256_loadu_pd(o2 + i);
        even1 = _mm256_sub_pd(even1, _mm256_mul_pd(_mm256_add_pd(odd2, odd1), c2));
        _mm256_storeu_pd(e1 + i, even1);
        odd2 = _mm256_sub_pd(odd2, _mm256_mul_pd(_mm256_add_pd(_mm256_loadu_pd(e2 + i), even1), c3));
        _mm256_storeu_pd(o2 + i, odd2);
    }
    return i;
}
}  // namespace

void lift97_steps(double* quotient, const double* dividend, double divisor,
                  const Lift97Step* steps, size_t count, size_t n) {
    const size_t i =
        chained_round(quotient, steps, count)
            ? (quotient != nullptr ? chained_round<true>(dividend, divisor, steps, n)
                                   : chained_round<false>(dividend, divisor, steps, n))
        : quotient != nullptr
            ? lift97_steps_fixed<true>(quotient, dividend, divisor, steps, count, n)
            : lift97_steps_fixed<false>(quotient, dividend, divisor, steps, count, n);
    if (i == n) return;
    // The last lanes (and more than four steps) one at a time.
    Lift97Step rest[4];
    const Lift97Step* from = steps;
    if (count <= 4) {
        for (size_t s = 0; s < count; ++s) {
            rest[s] = {steps[s].target + i, steps[s].left + i, steps[s].right + i, steps[s].c};
        }
        from = rest;
    }
    const bool divide = quotient != nullptr;
    scalar::lift97_steps(divide ? quotient + i : nullptr, divide ? dividend + i : nullptr, divisor,
                         from, count, n - i);
}

namespace {
// Neighbour vectors for the line lifting, four values a block: [p3 c0 c1 c2] (the left
// neighbours of block c after block p), [c0 c0 c1 c2] (those of the first block, whose first
// value is its own left neighbour) and [c1 c2 c3 n0] (the right neighbours of block c
// before block n).
inline __m256d left_of(__m256d previous, __m256d current) {
    return _mm256_shuffle_pd(_mm256_permute2f128_pd(previous, current, 0x21), current, 5);
}
inline __m256d left_of_first(__m256d current) {
    return _mm256_permute4x64_pd(current, 0x90);
}
inline __m256d right_of(__m256d current, __m256d next) {
    return _mm256_shuffle_pd(current, _mm256_permute2f128_pd(current, next, 0x21), 5);
}
inline __m256d lifted(__m256d target, __m256d left, __m256d right, __m256d c) {
    return _mm256_sub_pd(target, _mm256_mul_pd(_mm256_add_pd(left, right), c));
}
}  // namespace

// The steps run staggered over blocks of four pairs held in registers: round b reads and
// scales block b and gives it the first update, gives block b - 1 the first predict and the
// second update, and block b - 2 the last predict, after which block b - 2 is final. Each
// step sees exactly the neighbours it would see step by step, since the blocks it reads are
// one step ahead of it. The pairs past the last whole block that `load` allows are finished
// one at a time.
void inverse97_line(double* even, double* odd, size_t half, size_t load, size_t middle,
                    size_t last, const double c[5]) {
    const size_t blocks = load / 4;
    if (blocks == 0) {
        scalar::inverse97_line(even, odd, half, load, middle, last, c);
        return;
    }
    const __m256d scale = _mm256_set1_pd(c[0]);
    const __m256d delta = _mm256_set1_pd(c[1]), gamma = _mm256_set1_pd(c[2]);
    const __m256d beta = _mm256_set1_pd(c[3]), alpha = _mm256_set1_pd(c[4]);
    // Block b - 1: even after the first update, odd scaled. Block b - 2: even final, odd
    // after the first predict.
    __m256d e1 = _mm256_setzero_pd(), o1 = _mm256_setzero_pd();
    __m256d e2 = _mm256_setzero_pd(), o2 = _mm256_setzero_pd();
    for (size_t b = 0; b < blocks; ++b) {
        const size_t i = 4 * b;
        const __m256d o = _mm256_mul_pd(_mm256_loadu_pd(odd + i), scale);
        __m256d e = _mm256_div_pd(_mm256_loadu_pd(even + i), scale);
        e = lifted(e, b == 0 ? left_of_first(o) : left_of(o1, o), o, delta);
        if (b >= 1) {
            o1 = lifted(o1, e1, right_of(e1, e), gamma);
            e1 = lifted(e1, b == 1 ? left_of_first(o1) : left_of(o2, o1), o1, beta);
            if (b >= 2) {
                o2 = lifted(o2, e2, right_of(e2, e1), alpha);
                _mm256_storeu_pd(even + i - 8, e2);
                _mm256_storeu_pd(odd + i - 8, o2);
            }
        }
        e2 = e1;
        o2 = o1;
        e1 = e;
        o1 = o;
    }
    // Back to memory where the rounds left off, then the rest step by step.
    const size_t first = 4 * blocks;
    _mm256_storeu_pd(even + first - 4, e1);
    _mm256_storeu_pd(odd + first - 4, o1);
    if (blocks >= 2) {
        _mm256_storeu_pd(even + first - 8, e2);
        _mm256_storeu_pd(odd + first - 8, o2);
    }
    const size_t second = first - 4;                       // predicted and updated below this
    const size_t third = blocks >= 2 ? first - 8 : 0;      // final below this
    for (size_t i = first; i < load; ++i) even[i] = even[i] / c[0];
    for (size_t i = first; i < load; ++i) odd[i] = odd[i] * c[0];
    const auto update = [&](size_t from, size_t to, double k) {
        for (size_t i = from; i < to; ++i) {
            const double change = (odd[i == 0 ? 0 : i - 1] + odd[i]) * k;
            even[i] = even[i] - change;
        }
    };
    const auto predict = [&](size_t from, size_t to, double k) {
        for (size_t i = from; i < to; ++i) {
            const double change = (even[i] + even[i + 1 < half ? i + 1 : half - 1]) * k;
            odd[i] = odd[i] - change;
        }
    };
    update(first, load, c[1]);
    predict(second, middle, c[2]);
    update(second, middle, c[3]);
    predict(third, last, c[4]);
}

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
}  // namespace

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


namespace {

// Transposes within each 128-bit half: 8 rows of 16 bytes in, 16 columns out, column j as
// eight 16-bit lanes (lane k = row k).
inline void rows_to_columns(const __m256i r[8], __m256i d[16]) {
    const __m256i a0 = _mm256_unpacklo_epi8(r[0], r[1]), a1 = _mm256_unpackhi_epi8(r[0], r[1]);
    const __m256i b0 = _mm256_unpacklo_epi8(r[2], r[3]), b1 = _mm256_unpackhi_epi8(r[2], r[3]);
    const __m256i c0 = _mm256_unpacklo_epi8(r[4], r[5]), c1 = _mm256_unpackhi_epi8(r[4], r[5]);
    const __m256i e0 = _mm256_unpacklo_epi8(r[6], r[7]), e1 = _mm256_unpackhi_epi8(r[6], r[7]);
    const __m256i ab[4] = {_mm256_unpacklo_epi16(a0, b0), _mm256_unpackhi_epi16(a0, b0),
                           _mm256_unpacklo_epi16(a1, b1), _mm256_unpackhi_epi16(a1, b1)};
    const __m256i ce[4] = {_mm256_unpacklo_epi16(c0, e0), _mm256_unpackhi_epi16(c0, e0),
                           _mm256_unpacklo_epi16(c1, e1), _mm256_unpackhi_epi16(c1, e1)};
    const __m256i zero = _mm256_setzero_si256();
    for (int q = 0; q < 4; ++q) {
        const __m256i low = _mm256_unpacklo_epi32(ab[q], ce[q]);
        const __m256i high = _mm256_unpackhi_epi32(ab[q], ce[q]);
        d[4 * q] = _mm256_unpacklo_epi8(low, zero);
        d[4 * q + 1] = _mm256_unpackhi_epi8(low, zero);
        d[4 * q + 2] = _mm256_unpacklo_epi8(high, zero);
        d[4 * q + 3] = _mm256_unpackhi_epi8(high, zero);
    }
}

// The inverse: 16 columns of eight 16-bit lanes (values below 256) per half in, 8 rows of 16
// bytes per half out.
inline void columns_to_rows(const __m256i d[16], __m256i r[8]) {
    __m256i w[8];
    for (int m = 0; m < 8; ++m) {
        const __m256i lo = _mm256_packus_epi16(d[2 * m], d[2 * m]);
        const __m256i hi = _mm256_packus_epi16(d[2 * m + 1], d[2 * m + 1]);
        w[m] = _mm256_unpacklo_epi8(lo, hi);
    }
    __m256i x[8];
    for (int q = 0; q < 4; ++q) {
        x[2 * q] = _mm256_unpacklo_epi16(w[2 * q], w[2 * q + 1]);
        x[2 * q + 1] = _mm256_unpackhi_epi16(w[2 * q], w[2 * q + 1]);
    }
    for (int h = 0; h < 2; ++h) {
        const __m256i c01_lo = _mm256_unpacklo_epi32(x[h], x[2 + h]);
        const __m256i c01_hi = _mm256_unpackhi_epi32(x[h], x[2 + h]);
        const __m256i c23_lo = _mm256_unpacklo_epi32(x[4 + h], x[6 + h]);
        const __m256i c23_hi = _mm256_unpackhi_epi32(x[4 + h], x[6 + h]);
        r[4 * h] = _mm256_unpacklo_epi64(c01_lo, c23_lo);
        r[4 * h + 1] = _mm256_unpackhi_epi64(c01_lo, c23_lo);
        r[4 * h + 2] = _mm256_unpacklo_epi64(c01_hi, c23_hi);
        r[4 * h + 3] = _mm256_unpackhi_epi64(c01_hi, c23_hi);
    }
}

// Row k of a band decodes column t - band_lag(k) at step t. Rows 0-7 ride the low half of the
// vector, rows 8-15 the high half, which runs two steps behind row 7 instead of one: row 8's
// upper neighbours then come from row 7's result two and three steps back, off the chain that
// links one step to the next.
constexpr std::ptrdiff_t band_lag(size_t k) { return static_cast<std::ptrdiff_t>(k < 8 ? k : k + 1); }

// Per-lane constants that turn the Paeth selection into each row's own predictor: added to
// the distances pa and pb they force the outcome (distances are at most 510, the biases
// 0x4000), so the lanes of all predictors share one chain of operations. Left and none
// lanes always keep a (pa lowered), up lanes always take b (pa raised, pb lowered below pc);
// none lanes see a as zero.
struct BandKinds {
    __m256i bias_a, bias_b, none;
};

// One step of the wave. `prev` and `prev2` are the results of the last two steps, `prev_b`
// the upper neighbours of the last step, `d` this step's residuals; `up_t` is the upper
// neighbour of row 0 (up[t]). The upper-left neighbour of every lane is the upper neighbour
// its lane had one step earlier.
inline __m256i band_step(__m256i& prev, __m256i& prev2, __m256i& prev_b, __m256i d, int up_t,
                         const BandKinds& kinds) {
    const __m256i row7 = _mm256_srli_si256(_mm256_permute2x128_si256(prev2, prev2, 0x08), 14);
    const __m256i feed = _mm256_or_si256(row7, _mm256_zextsi128_si256(_mm_cvtsi32_si128(up_t)));
    const __m256i a = prev;
    const __m256i b = _mm256_or_si256(_mm256_slli_si256(prev, 2), feed);
    const __m256i c = prev_b;
    const __m256i pa = _mm256_add_epi16(_mm256_abs_epi16(_mm256_sub_epi16(b, c)), kinds.bias_a);
    const __m256i pb = _mm256_add_epi16(_mm256_abs_epi16(_mm256_sub_epi16(a, c)), kinds.bias_b);
    const __m256i pc = _mm256_abs_epi16(_mm256_sub_epi16(_mm256_add_epi16(a, b), _mm256_add_epi16(c, c)));
    // a unless pa > pb or pa > pc; then b unless pb > pc.
    const __m256i not_a = _mm256_or_si256(_mm256_cmpgt_epi16(pa, pb), _mm256_cmpgt_epi16(pa, pc));
    const __m256i b_or_c = _mm256_blendv_epi8(b, c, _mm256_cmpgt_epi16(pb, pc));
    const __m256i prediction = _mm256_blendv_epi8(_mm256_andnot_si256(kinds.none, a), b_or_c, not_a);
    // Every lane holds a byte in its low half: a byte-wise add wraps modulo 256 and leaves the
    // high half zero.
    const __m256i value = _mm256_add_epi8(prediction, d);
    prev_b = b;
    prev2 = prev;
    return value;
}

}  // namespace

void unfilter_band8(const uint8_t* kinds, const uint8_t* const* res, const uint8_t* up,
                    uint8_t* const* out, size_t rows, size_t width) {
    if (rows == 0 || width == 0) return;
    alignas(32) int16_t lane_kind[kBandRows] = {};
    alignas(32) int16_t lane_lag[kBandRows];
    // Lanes past the band read the last row's residuals: their results feed only lanes below
    // them, which are not stored either.
    const uint8_t* source[kBandRows];
    for (size_t k = 0; k < kBandRows; ++k) {
        const size_t row = k < rows ? k : rows - 1;
        if (k < rows) lane_kind[k] = kinds[k];
        lane_lag[k] = static_cast<int16_t>(band_lag(k));
        source[k] = res[row] - band_lag(k);
    }
    // Lane order in the vector: rows 0-7 in the low half, 8-15 in the high half.
    const __m256i kind = _mm256_load_si256(reinterpret_cast<const __m256i*>(lane_kind));
    const __m256i up_rows = _mm256_cmpeq_epi16(kind, _mm256_set1_epi16(2));
    const __m256i none_rows = _mm256_cmpeq_epi16(kind, _mm256_setzero_si256());
    const __m256i keep_a = _mm256_or_si256(none_rows, _mm256_cmpeq_epi16(kind, _mm256_set1_epi16(1)));
    const __m256i bias = _mm256_set1_epi16(0x4000);
    const BandKinds masks{_mm256_sub_epi16(_mm256_and_si256(up_rows, bias), _mm256_and_si256(keep_a, bias)),
                          _mm256_sub_epi16(_mm256_setzero_si256(), _mm256_and_si256(up_rows, bias)),
                          none_rows};
    const __m256i lag = _mm256_load_si256(reinterpret_cast<const __m256i*>(lane_lag));
    __m256i prev = _mm256_setzero_si256(), prev2 = prev, prev_b = prev;
    const size_t steps = width + static_cast<size_t>(band_lag(kBandRows - 1));
    for (size_t t0 = 0; t0 < steps; t0 += 16) {
        __m256i r[8];
        for (size_t k = 0; k < 8; ++k) {
            const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source[k] + t0));
            const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source[k + 8] + t0));
            r[k] = _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
        }
        __m256i d[16];
        rows_to_columns(r, d);
        if (t0 == 0) {
            // Lanes that have not reached column 0 stay zero: the missing left and upper-left
            // neighbours of column 0.
            for (size_t j = 0; j < 16; ++j) {
                const __m256i active = _mm256_cmpgt_epi16(_mm256_set1_epi16(static_cast<short>(j + 1)), lag);
                prev = d[j] = _mm256_and_si256(band_step(prev, prev2, prev_b, d[j], up[j], masks), active);
            }
        } else {
            for (size_t j = 0; j < 16; ++j) {
                prev = d[j] = band_step(prev, prev2, prev_b, d[j], up[t0 + j], masks);
            }
        }
        columns_to_rows(d, r);
        for (size_t k = 0; k < 8 && k < rows; ++k) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out[k] + (static_cast<std::ptrdiff_t>(t0) - band_lag(k))),
                             _mm256_castsi256_si128(r[k]));
        }
        for (size_t k = 8; k < rows; ++k) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out[k] + (static_cast<std::ptrdiff_t>(t0) - band_lag(k))),
                             _mm256_extracti128_si256(r[k - 8], 1));
        }
    }
}

namespace {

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

}  // namespace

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
    for (; x < width; ++x) {
        uint8_t* pixel = out + x * channels;
        for (size_t c = 0; c < channels; ++c) pixel[c] = planes[c][x];
        if (recorrelate) {
            pixel[0] = static_cast<uint8_t>(pixel[0] + pixel[1]);
            pixel[2] = static_cast<uint8_t>(pixel[2] + pixel[1]);
        }
    }
}

}  // namespace kelp::v2::simd::avx2
