// Lifting kernels, AVX2: the binary64 9/7 steps four values per step, with a separate
// multiply and add (the unit is built with -mavx2 and no FMA, and never contracts). Nothing
// here runs unless the dispatch saw AVX2.
#include "kernels.h"

#if defined(KELP_HAVE_AVX2)
#include <immintrin.h>

namespace kelp::v2::simd::avx2 {
namespace {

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
    scalar::lift97_step(target + i, left + i, right + i, n - i, c, subtract);
}

void scale_multiply(double* v, size_t n, double factor) {
    const __m256d k = _mm256_set1_pd(factor);
    size_t i = 0;
    for (; i + 4 <= n; i += 4) _mm256_storeu_pd(v + i, _mm256_mul_pd(_mm256_loadu_pd(v + i), k));
    scalar::scale_multiply(v + i, n - i, factor);
}

void scale_divide(double* v, size_t n, double divisor) {
    const __m256d k = _mm256_set1_pd(divisor);
    size_t i = 0;
    for (; i + 4 <= n; i += 4) _mm256_storeu_pd(v + i, _mm256_div_pd(_mm256_loadu_pd(v + i), k));
    scalar::scale_divide(v + i, n - i, divisor);
}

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
    scalar::inverse97_line_from(even, odd, half, load, middle, last, c, first, second, third);
}

}  // namespace
}  // namespace kelp::v2::simd::avx2

namespace kelp::v2::simd {

void install_lifting_avx2(Kernels& k) {
    k.lift97_step = avx2::lift97_step;
    k.scale_multiply = avx2::scale_multiply;
    k.scale_divide = avx2::scale_divide;
    k.lift97_steps = avx2::lift97_steps;
    k.inverse97_line = avx2::inverse97_line;
}

}  // namespace kelp::v2::simd

#else

namespace kelp::v2::simd {
void install_lifting_avx2(Kernels&) {}
}  // namespace kelp::v2::simd

#endif
