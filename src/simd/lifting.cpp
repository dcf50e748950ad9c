// Wavelet lifting kernels, portable: the 9/7 steps on binary64 lines, the scalings, the fused
// steps of a column pass and the inverse of one line. Every operation is rounded on its own
// (the build never contracts a multiply and an add).
#include "kernels.h"

namespace kelp::v2::simd {
namespace scalar {

// The sum is rounded first, then the product, then the add or subtract. The AVX2 form does the
// same and passes its last n % 4 samples here, so a changed order could make results depend on
// position.
void lift97_step(double* target, const double* left, const double* right, size_t n, double c,
                 bool subtract) {
    for (size_t i = 0; i < n; ++i) {
        const double change = (left[i] + right[i]) * c;
        target[i] = subtract ? target[i] - change : target[i] + change;
    }
}

void scale_multiply(double* v, size_t n, double factor) {
    for (size_t i = 0; i < n; ++i) v[i] = v[i] * factor;
}

// A true division: multiplying by 1 / divisor would round twice and could change the last bit.
void scale_divide(double* v, size_t n, double divisor) {
    for (size_t i = 0; i < n; ++i) v[i] = v[i] / divisor;
}

// Runs every step at index i before moving on, so a step can use what earlier steps, or the
// quotient, just wrote at that index.
void lift97_steps(double* quotient, const double* dividend, double divisor,
                  const Lift97Step* steps, size_t count, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        // With a null quotient, dividend is never read and may be null too.
        if (quotient != nullptr) quotient[i] = dividend[i] / divisor;
        for (size_t s = 0; s < count; ++s) {
            const double change = (steps[s].left[i] + steps[s].right[i]) * steps[s].c;
            steps[s].target[i] = steps[s].target[i] - change;
        }
    }
}

// Predicting pair i reads even[i + 1], so each range must reach one pair past the next, up to
// half: with half 8 and last 3, middle is at least 4 and load at least 5.
void inverse97_line_from(double* even, double* odd, size_t half, size_t load, size_t middle,
                         size_t last, const double c[5], size_t scaled, size_t updated,
                         size_t done) {
    for (size_t i = scaled; i < load; ++i) even[i] = even[i] / c[0];
    for (size_t i = scaled; i < load; ++i) odd[i] = odd[i] * c[0];
    const auto update = [&](size_t from, size_t to, double k) {
        for (size_t i = from; i < to; ++i) {
            // Pair 0 has no left neighbour, so odd[0] counts twice.
            const double change = (odd[i == 0 ? 0 : i - 1] + odd[i]) * k;
            even[i] = even[i] - change;
        }
    };
    const auto predict = [&](size_t from, size_t to, double k) {
        for (size_t i = from; i < to; ++i) {
            // The clamp is at half, not at `to`, so only the line's true last pair counts its even
            // value twice.
            const double change = (even[i] + even[i + 1 < half ? i + 1 : half - 1]) * k;
            odd[i] = odd[i] - change;
        }
    };
    // Must precede the predict: resuming at scaled 8 and updated 4, it needs odd[7] scaled but not
    // yet predicted.
    update(scaled, load, c[1]);
    predict(updated, middle, c[2]);
    update(updated, middle, c[3]);
    predict(done, last, c[4]);
}

void inverse97_line(double* even, double* odd, size_t half, size_t load, size_t middle,
                    size_t last, const double c[5]) {
    inverse97_line_from(even, odd, half, load, middle, last, c, 0, 0, 0);
}

}  // namespace scalar

void install_lifting(Kernels& k) {
    k.lift97_step = scalar::lift97_step;
    k.scale_multiply = scalar::scale_multiply;
    k.scale_divide = scalar::scale_divide;
    k.lift97_steps = scalar::lift97_steps;
    k.inverse97_line = scalar::inverse97_line;
}

}  // namespace kelp::v2::simd
