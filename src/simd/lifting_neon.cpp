// Lifting kernels, NEON: the binary64 9/7 steps two values per step with a separate multiply
// and add (the build never contracts them into a fused multiply-add), and the inverse of one
// line built from those steps. Advanced SIMD belongs to every AArch64 processor.
#include "kernels.h"

#if defined(KELP_HAVE_NEON)
#include <arm_neon.h>

namespace kelp::v2::simd::neon {
namespace {

void lift97_step(double* target, const double* left, const double* right, size_t n, double c,
                 bool subtract) {
    const float64x2_t k = vdupq_n_f64(c);
    size_t i = 0;
    if (subtract) {
        for (; i + 2 <= n; i += 2) {
            const float64x2_t change = vmulq_f64(vaddq_f64(vld1q_f64(left + i), vld1q_f64(right + i)), k);
            vst1q_f64(target + i, vsubq_f64(vld1q_f64(target + i), change));
        }
    } else {
        for (; i + 2 <= n; i += 2) {
            const float64x2_t change = vmulq_f64(vaddq_f64(vld1q_f64(left + i), vld1q_f64(right + i)), k);
            vst1q_f64(target + i, vaddq_f64(vld1q_f64(target + i), change));
        }
    }
    scalar::lift97_step(target + i, left + i, right + i, n - i, c, subtract);
}

void scale_multiply(double* v, size_t n, double factor) {
    const float64x2_t k = vdupq_n_f64(factor);
    size_t i = 0;
    for (; i + 2 <= n; i += 2) vst1q_f64(v + i, vmulq_f64(vld1q_f64(v + i), k));
    scalar::scale_multiply(v + i, n - i, factor);
}

void scale_divide(double* v, size_t n, double divisor) {
    const float64x2_t k = vdupq_n_f64(divisor);
    size_t i = 0;
    for (; i + 2 <= n; i += 2) vst1q_f64(v + i, vdivq_f64(vld1q_f64(v + i), k));
    scalar::scale_divide(v + i, n - i, divisor);
}

// Lanes are independent: two at a time, each going through the division and the steps in
// order, is what one lane at a time does.
void lift97_steps(double* quotient, const double* dividend, double divisor,
                  const Lift97Step* steps, size_t count, size_t n) {
    constexpr size_t kMaxSteps = 4;  // a full round of the column pass
    if (count > kMaxSteps) {
        scalar::lift97_steps(quotient, dividend, divisor, steps, count, n);
        return;
    }
    const float64x2_t d = vdupq_n_f64(divisor);
    size_t i = 0;
    for (; i + 2 <= n; i += 2) {
        if (quotient != nullptr) vst1q_f64(quotient + i, vdivq_f64(vld1q_f64(dividend + i), d));
        for (size_t s = 0; s < count; ++s) {
            const float64x2_t change =
                vmulq_f64(vaddq_f64(vld1q_f64(steps[s].left + i), vld1q_f64(steps[s].right + i)),
                          vdupq_n_f64(steps[s].c));
            vst1q_f64(steps[s].target + i, vsubq_f64(vld1q_f64(steps[s].target + i), change));
        }
    }
    if (i == n) return;
    Lift97Step rest[kMaxSteps];
    for (size_t s = 0; s < count; ++s) {
        rest[s] = {steps[s].target + i, steps[s].left + i, steps[s].right + i, steps[s].c};
    }
    const bool divide = quotient != nullptr;
    scalar::lift97_steps(divide ? quotient + i : nullptr, divide ? dividend + i : nullptr, divisor,
                         rest, count, n - i);
}

// Each step of the line inverse reads one half of the line and writes the other, so it runs
// as one vector step over its inner values; the edge values, whose neighbour repeats, are
// done on their own.
void update(double* even, const double* odd, size_t to, double k) {
    if (to == 0) return;
    even[0] = even[0] - (odd[0] + odd[0]) * k;
    lift97_step(even + 1, odd, odd + 1, to - 1, k, true);
}

void predict(double* odd, const double* even, size_t half, size_t to, double k) {
    const size_t inner = to < half - 1 ? to : half - 1;
    lift97_step(odd, even, even + 1, inner, k, true);
    if (to > inner) odd[half - 1] = odd[half - 1] - (even[half - 1] + even[half - 1]) * k;
}

void inverse97_line(double* even, double* odd, size_t half, size_t load, size_t middle,
                    size_t last, const double c[5]) {
    scale_divide(even, load, c[0]);
    scale_multiply(odd, load, c[0]);
    update(even, odd, load, c[1]);
    predict(odd, even, half, middle, c[2]);
    update(even, odd, middle, c[3]);
    predict(odd, even, half, last, c[4]);
}

}  // namespace
}  // namespace kelp::v2::simd::neon

namespace kelp::v2::simd {

void install_lifting_neon(Kernels& k) {
    k.lift97_step = neon::lift97_step;
    k.scale_multiply = neon::scale_multiply;
    k.scale_divide = neon::scale_divide;
    k.lift97_steps = neon::lift97_steps;
    k.inverse97_line = neon::inverse97_line;
}

}  // namespace kelp::v2::simd

#else

namespace kelp::v2::simd {
void install_lifting_neon(Kernels&) {}
}  // namespace kelp::v2::simd

#endif
