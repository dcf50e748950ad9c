// The wavelet transform's entry points: samples to quantised coefficients and back, with
// clamped, rounded samples; and the index helpers used around the transform.
#include <cmath>
#include <stdexcept>

#include "../core/internal.h"
#include "wavelet.h"

namespace kelp::v2 {
namespace detail {

// Each level halves a side, rounding up, so the deepest one works on values 2^(levels-1) apart.
// With levels = 3 that pitch is 4: a width of 5 still leaves two values to lift, at 0 and 4, while
// a width of 4 leaves one and gives true.
bool lifts_single_value_line(uint64_t width, uint64_t height, unsigned int levels) {
    if (levels == 0 || width == 0 || height == 0) return false;
    // Shifting a 64-bit one by 64 or more is undefined, and no 64-bit side could exceed such a
    // pitch anyway.
    if (levels > 64) return true;
    const uint64_t last_pitch = uint64_t{1} << (levels - 1);
    return width <= last_pitch || height <= last_pitch;
}

uint32_t next_power_of_two(uint32_t value) {
    // Doubling must stop here: for a value above 2^31 the next shift would wrap to 0 and the loop
    // would never end.
    constexpr uint32_t kLargest = uint32_t{1} << 31;
    const uint32_t target = std::max<uint32_t>(value, 2);
    uint32_t power = 1;
    while (power < target && power < kLargest) power <<= 1;
    return power;
}

uint32_t symmetric_index(uint32_t index, uint32_t length) {
    if (length <= 1) return 0;
    // Held in 64 bits because twice a length of 2^31 or more overflows 32. For length 4 the period
    // is 8 and indices 0 to 7 give 0 1 2 3 3 2 1 0; index 5 becomes 8 - 1 - 5 = 2.
    const uint64_t period = uint64_t{2} * length;
    const uint64_t folded = index % period;
    return static_cast<uint32_t>(folded < length ? folded : period - 1 - folded);
}

}  // namespace detail

std::vector<int64_t> wavelet_forward(const uint8_t* data, uint32_t w, uint32_t h, uint8_t bps,
                                     bool rev, unsigned int levels, double q) {
    if (data == nullptr || w == 0 || h == 0 || q == 0.0 || levels > detail::kMaxWaveletLevels ||
        detail::lifts_single_value_line(w, h, levels)) {
        throw std::invalid_argument("invalid wavelet input");
    }
    const size_t count = detail::checked_mul(w, h);
    if (rev) {
        // Samples are below 2^16, so the integer route applies.
        std::vector<int64_t> ints(count);
        if (bps == 1) {
            for (size_t i = 0; i < count; ++i) ints[i] = data[i];
        } else {
            // Low byte first: bytes 0x34, 0x12 give 52 + 256 * 18 = 4660.
            for (size_t i = 0; i < count; ++i) ints[i] = data[2 * i] + 256 * data[2 * i + 1];
        }
        detail::forward_transform_int(ints, w, h, levels);
        std::vector<int64_t> coefficients(count);
        for (size_t i = 0; i < count; ++i) {
            // Quantising rounds halves away from zero: with q = 2, 7 becomes 4 and -7 becomes -4.
            coefficients[i] = detail::round_to_int64(static_cast<double>(ints[i]) / q);
        }
        return coefficients;
    }
    std::vector<double> plane(count);
    if (bps == 1) {
        for (size_t i = 0; i < count; ++i) plane[i] = data[i];
    } else {
        for (size_t i = 0; i < count; ++i) plane[i] = data[2 * i] + 256.0 * data[2 * i + 1];
    }
    // The reversible case has returned above, so `rev` is false here and this runs the 9/7 scheme.
    detail::forward_transform(plane, w, h, rev, levels);
    std::vector<int64_t> coefficients(count);
    for (size_t i = 0; i < count; ++i) coefficients[i] = detail::round_to_int64(plane[i] / q);
    return coefficients;
}

std::vector<uint8_t> wavelet_inverse(const int64_t* coeff, size_t count, uint32_t w, uint32_t h,
                                     uint8_t bps, bool rev, unsigned int levels, double q) {
    // Widening before the multiplication keeps a large w x h from wrapping in 32 bits and matching
    // a wrong count.
    if (count != static_cast<uint64_t>(w) * h || bps == 0 ||
        detail::lifts_single_value_line(w, h, levels)) {
        throw std::invalid_argument("invalid coefficient count");
    }
    std::vector<uint8_t> out(detail::checked_mul(count, bps), 0);
    const uint32_t maximum = bps == 1 ? 0xFF : 0xFFFF;
    if (detail::integer_inverse_applies(rev, levels) && bps == 1) {
        // The integer route when every dequantised value allows it, with no binary64 plane.
        std::vector<int64_t> ints(count);
        bool inside = true;
        for (size_t i = 0; i < count; ++i) {
            const double v = static_cast<double>(coeff[i]) * q;
            // The flag stays false after the first value out of range, so the next line never
            // casts such a value or a NaN to an integer, which would be undefined.
            inside &= std::fabs(v) <= detail::kExactIntegerLimit;  // false for NaN
            ints[i] = inside ? static_cast<int64_t>(v) : 0;
        }
        // Otherwise `ints` is dropped and the coefficients are dequantised afresh below, since the
        // transform needs the whole plane.
        if (inside) {
            detail::inverse_transform_int(ints, w, h, levels);
            for (size_t i = 0; i < count; ++i) {
                out[i] = static_cast<uint8_t>(detail::to_sample(static_cast<double>(ints[i]), maximum));
            }
            return out;
        }
    }
    std::vector<double> plane(count);
    for (size_t i = 0; i < count; ++i) plane[i] = static_cast<double>(coeff[i]) * q;
    std::vector<int64_t> ints;
    // The level test comes first because truncating is wrong when nothing is lifted: at level 0 a
    // value of 2.5 must round to 3, not be cut to 2. One-byte planes refused above fail the same
    // limit again and take the binary64 route.
    if (detail::integer_inverse_applies(rev, levels) && detail::truncate_plane(plane, ints)) {
        detail::inverse_transform_int(ints, w, h, levels);
        for (size_t i = 0; i < count; ++i) plane[i] = static_cast<double>(ints[i]);
    } else {
        detail::inverse_transform(plane, w, h, rev, levels);
    }
    if (bps == 1) {
        for (size_t i = 0; i < count; ++i) {
            out[i] = static_cast<uint8_t>(detail::to_sample(plane[i], maximum));
        }
        return out;
    }
    for (size_t i = 0; i < count; ++i) {
        // Clamping has to precede the split into bytes: 70000 is stored as 65535, where its low 16
        // bits alone would give 4464.
        const uint32_t value = detail::to_sample(plane[i], maximum);
        out[i * bps] = static_cast<uint8_t>(value);
        // With 3 or more bytes per sample only the low byte is written; the rest stay zero.
        if (bps == 2) out[i * bps + 1] = static_cast<uint8_t>(value >> 8);
    }
    return out;
}

}  // namespace kelp::v2
