// Image comparison: mean squared error, PSNR, largest difference and the difference image.
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "../core/internal.h"

namespace kelp::v2 {

namespace {

// Two images are measured against each other in one pass that yields the mean squared error, the
// PSNR, the largest absolute difference and a packed image of the differences. Both views are
// validated first, then required to agree in shape, sample size and bit depth. That agreement has
// to come before the measuring, which takes its loop bounds from the first image alone and reads
// the second at the same coordinates.
bool comparable(const ImageView& first, const ImageView& second, uint8_t bit_depth) {
    return first.width == second.width && first.height == second.height &&
           first.channels == second.channels &&
           first.bytes_per_sample == second.bytes_per_sample &&
           detail::valid_bit_depth(bit_depth) &&
           first.bytes_per_sample == detail::sample_bytes(bit_depth);
}

CompareResult measure(const ImageView& first, const ImageView& second, uint8_t bit_depth) {
    uint64_t sample_count = 0;
    uint64_t byte_count = 0;
    // The products are checked in sequence, so a size that wraps 64 bits is refused before it
    // reaches the allocation.
    if (__builtin_mul_overflow(static_cast<uint64_t>(first.width), first.height, &sample_count) ||
        __builtin_mul_overflow(sample_count, first.channels, &sample_count) ||
        __builtin_mul_overflow(sample_count, first.bytes_per_sample, &byte_count)) {
        throw std::bad_alloc();
    }

    CompareResult result;
    result.difference.assign(byte_count, 0);
    uint8_t* out = result.difference.data();
    const bool wide = first.bytes_per_sample == 2;
    // Extended precision keeps the sum exact far beyond what a double could.
    long double squared = 0.0L;
    for (uint32_t y = 0; y < first.height; ++y) {
        for (uint32_t x = 0; x < first.width; ++x) {
            for (uint8_t c = 0; c < first.channels; ++c) {
                const uint32_t a = detail::sample(first, x, y, c);
                const uint32_t b = detail::sample(second, x, y, c);
                // The operands are unsigned, so the smaller is taken from the larger: 3 and 5 give
                // 2 in either order instead of wrapping.
                const uint32_t delta = a > b ? a - b : b - a;
                result.maximum_error = std::max(result.maximum_error, delta);
                *out++ = static_cast<uint8_t>(delta);
                // Low byte first: a difference of 300 (0x012C) is stored as 2C 01.
                if (wide) *out++ = static_cast<uint8_t>(delta >> 8);
                squared += static_cast<long double>(delta) * delta;
            }
        }
    }
    result.mse = static_cast<double>(squared / static_cast<long double>(sample_count));
    const double peak = std::ldexp(1.0, bit_depth) - 1.0;
    // Identical images would divide by zero, hence infinity. At 8 bits peak is 255, so an mse of 1
    // gives about 48.13 dB.
    result.psnr = result.mse == 0.0 ? std::numeric_limits<double>::infinity()
                                    : 10.0 * std::log10(peak * peak / result.mse);
    return result;
}

}  // namespace

Status compare_images(const ImageView& first, const ImageView& second, uint8_t bit_depth,
                      CompareResult& compared) {
    return detail::run_guarded(detail::Operation::Compare, [&] {
        detail::validate(first);
        detail::validate(second);
        if (!comparable(first, second, bit_depth)) {
            throw std::invalid_argument("images are not comparable");
        }
        // Built aside and moved in, so a failure never leaves a half-written result.
        compared = measure(first, second, bit_depth);
    });
}

}  // namespace kelp::v2
