// The 2-D wavelet transform: reversible integer 5/3 and binary64 9/7 lifting, quantisation,
// reconstruction with clamping, and the index helpers used around it.
#include "wavelet.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "../core/internal.h"

namespace kelp::v2 {
namespace detail {
namespace {

// Lifting sums of two saturated int64 values plus a small constant need 66 bits; a 128-bit
// integer keeps every step exact, and results inside the int64 range are unchanged.
__extension__ typedef __int128 Wide;

// 9/7 lifting constants: the binary64 values nearest these decimals. The results are part
// of the stored format, so the constants must not be replaced by longer textbook values.
constexpr double kAlpha = -1.586134342;
constexpr double kBeta = -0.05298011854;
constexpr double kGamma = 0.8829110762;
constexpr double kDelta = 0.4435068522;
constexpr double kScale = 1.149604398;

// Columns lifted together: each row of the block is a short contiguous run of the plane, so
// the column pass streams through memory instead of striding one value per row.
constexpr size_t kColumnBlock = 16;

constexpr double kTwoTo63 = 9223372036854775808.0;

// The lifting steps work on `lanes` independent lines at once: value k of lane l of the even
// part sits at even[k * lanes + l], likewise for the odd part. Every lane goes through exactly
// the operations of a single line, in the same order, so the lane count never changes a bit.
// Neighbours extend symmetrically: R(i) = min(i+1, half-1), L(i) = max(i-1, 0),
// M(i) = min(i, odds-1).

// o[i] = o[i] +/- (e[i] + e[R(i)]) * c, as three separately rounded operations.
template <bool Subtract>
void predict97(double* odd, const double* even, size_t half, size_t odds, size_t lanes,
               double c) {
    for (size_t i = 0; i < odds; ++i) {
        const double* left = even + i * lanes;
        const double* right = even + std::min(i + 1, half - 1) * lanes;
        double* target = odd + i * lanes;
        for (size_t l = 0; l < lanes; ++l) {
            const double step = (left[l] + right[l]) * c;
            target[l] = Subtract ? target[l] - step : target[l] + step;
        }
    }
}

// e[i] = e[i] +/- (o[L(i)] + o[M(i)]) * c.
template <bool Subtract>
void update97(double* even, const double* odd, size_t half, size_t odds, size_t lanes,
              double c) {
    for (size_t i = 0; i < half; ++i) {
        const double* left = odd + (i == 0 ? 0 : i - 1) * lanes;
        const double* right = odd + std::min(i, odds - 1) * lanes;
        double* target = even + i * lanes;
        for (size_t l = 0; l < lanes; ++l) {
            const double step = (left[l] + right[l]) * c;
            target[l] = Subtract ? target[l] - step : target[l] + step;
        }
    }
}

// Arithmetic right shifts are floor divisions by 2 and 4.
inline Wide floor_half(Wide value) { return value >> 1; }
inline Wide floor_quarter(Wide value) { return value >> 2; }

// o[i] -/+= floor((e[i] + e[R(i)]) / 2).
template <bool Forward>
void predict53(Wide* odd, const Wide* even, size_t half, size_t odds, size_t lanes) {
    for (size_t i = 0; i < odds; ++i) {
        const Wide* left = even + i * lanes;
        const Wide* right = even + std::min(i + 1, half - 1) * lanes;
        Wide* target = odd + i * lanes;
        for (size_t l = 0; l < lanes; ++l) {
            const Wide step = floor_half(left[l] + right[l]);
            target[l] = Forward ? target[l] - step : target[l] + step;
        }
    }
}

// e[i] +/-= floor((o[L(i)] + o[M(i)] + 2) / 4).
template <bool Forward>
void update53(Wide* even, const Wide* odd, size_t half, size_t odds, size_t lanes) {
    for (size_t i = 0; i < half; ++i) {
        const Wide* left = odd + (i == 0 ? 0 : i - 1) * lanes;
        const Wide* right = odd + std::min(i, odds - 1) * lanes;
        Wide* target = even + i * lanes;
        for (size_t l = 0; l < lanes; ++l) {
            const Wide step = floor_quarter(left[l] + right[l] + 2);
            target[l] = Forward ? target[l] + step : target[l] - step;
        }
    }
}

struct Lift97 {
    using Value = double;
    static Value load(double v) { return v; }
    static double store(Value v) { return v; }

    static void forward(Value* even, Value* odd, size_t half, size_t odds, size_t lanes) {
        predict97<false>(odd, even, half, odds, lanes, kAlpha);
        update97<false>(even, odd, half, odds, lanes, kBeta);
        predict97<false>(odd, even, half, odds, lanes, kGamma);
        update97<false>(even, odd, half, odds, lanes, kDelta);
        for (size_t i = 0; i < half * lanes; ++i) even[i] = even[i] * kScale;
        for (size_t i = 0; i < odds * lanes; ++i) odd[i] = odd[i] / kScale;
    }

    static void inverse(Value* even, Value* odd, size_t half, size_t odds, size_t lanes) {
        for (size_t i = 0; i < half * lanes; ++i) even[i] = even[i] / kScale;
        for (size_t i = 0; i < odds * lanes; ++i) odd[i] = odd[i] * kScale;
        update97<true>(even, odd, half, odds, lanes, kDelta);
        predict97<true>(odd, even, half, odds, lanes, kGamma);
        update97<true>(even, odd, half, odds, lanes, kBeta);
        predict97<true>(odd, even, half, odds, lanes, kAlpha);
    }
};

struct Lift53 {
    using Value = Wide;
    static Value load(double v) { return truncate_to_int64(v); }
    static double store(Value v) { return static_cast<double>(v); }

    static void forward(Value* even, Value* odd, size_t half, size_t odds, size_t lanes) {
        predict53<true>(odd, even, half, odds, lanes);
        update53<true>(even, odd, half, odds, lanes);
    }

    static void inverse(Value* even, Value* odd, size_t half, size_t odds, size_t lanes) {
        update53<false>(even, odd, half, odds, lanes);
        predict53<false>(odd, even, half, odds, lanes);
    }
};

// Lifts `lanes` parallel lines of n values in place. Value k of lane l is at
// base[k * step + l]: a row is one lane with step 1, a block of columns has step = width.
// The scratch buffers are kept between calls to avoid an allocation per line.
template <class Lift>
class Lifter {
public:
    void forward(double* base, size_t n, size_t step, size_t lanes) {
        if (n < 2) return;
        const size_t half = (n + 1) / 2;
        const size_t odds = n / 2;
        prepare(half, odds, lanes);
        for (size_t k = 0; k < n; ++k) {
            Value* target = ((k & 1) ? odd_.data() : even_.data()) + (k >> 1) * lanes;
            const double* source = base + k * step;
            for (size_t l = 0; l < lanes; ++l) target[l] = Lift::load(source[l]);
        }
        Lift::forward(even_.data(), odd_.data(), half, odds, lanes);
        for (size_t k = 0; k < n; ++k) {
            const Value* source =
                k < half ? even_.data() + k * lanes : odd_.data() + (k - half) * lanes;
            double* target = base + k * step;
            for (size_t l = 0; l < lanes; ++l) target[l] = Lift::store(source[l]);
        }
    }

    void inverse(double* base, size_t n, size_t step, size_t lanes) {
        if (n < 2) return;
        const size_t half = (n + 1) / 2;
        const size_t odds = n / 2;
        prepare(half, odds, lanes);
        for (size_t k = 0; k < n; ++k) {
            Value* target = k < half ? even_.data() + k * lanes : odd_.data() + (k - half) * lanes;
            const double* source = base + k * step;
            for (size_t l = 0; l < lanes; ++l) target[l] = Lift::load(source[l]);
        }
        Lift::inverse(even_.data(), odd_.data(), half, odds, lanes);
        for (size_t k = 0; k < n; ++k) {
            const Value* source = ((k & 1) ? odd_.data() : even_.data()) + (k >> 1) * lanes;
            double* target = base + k * step;
            for (size_t l = 0; l < lanes; ++l) target[l] = Lift::store(source[l]);
        }
    }

private:
    using Value = typename Lift::Value;

    void prepare(size_t half, size_t odds, size_t lanes) {
        if (even_.size() < half * lanes) even_.resize(half * lanes);
        if (odd_.size() < odds * lanes) odd_.resize(odds * lanes);
    }

    std::vector<Value> even_;
    std::vector<Value> odd_;
};

template <class Lift>
std::vector<double> lift_line(const std::vector<double>& line, bool forward) {
    std::vector<double> out = line;
    Lifter<Lift> lifter;
    if (forward) {
        lifter.forward(out.data(), out.size(), 1, 1);
    } else {
        lifter.inverse(out.data(), out.size(), 1, 1);
    }
    return out;
}

// The columns 0..rw-1 of rows 0..rh-1, kColumnBlock columns at a time.
template <class Lift>
void lift_columns(Lifter<Lift>& lifter, double* plane, size_t width, size_t rw, size_t rh,
                  bool forward) {
    for (size_t x = 0; x < rw; x += kColumnBlock) {
        const size_t lanes = std::min(kColumnBlock, rw - x);
        if (forward) {
            lifter.forward(plane + x, rh, width, lanes);
        } else {
            lifter.inverse(plane + x, rh, width, lanes);
        }
    }
}

template <class Lift>
void forward_levels(std::vector<double>& plane, size_t width, size_t height,
                    unsigned int levels) {
    Lifter<Lift> lifter;
    size_t rw = width;
    size_t rh = height;
    for (unsigned int level = 0; level < levels; ++level) {
        for (size_t y = 0; y < rh; ++y) lifter.forward(plane.data() + y * width, rw, 1, 1);
        lift_columns(lifter, plane.data(), width, rw, rh, true);
        rw = (rw + 1) / 2;
        rh = (rh + 1) / 2;
    }
}

template <class Lift>
void inverse_levels(std::vector<double>& plane, size_t width, size_t height,
                    unsigned int levels) {
    if (width == 0 || height == 0) return;
    Lifter<Lift> lifter;
    for (unsigned int level = levels; level-- > 0;) {
        // ceil(size / 2^level): the region the forward pass lifted at this level.
        const size_t rw = static_cast<size_t>(((uint64_t{1} << level) + width - 1) >> level);
        const size_t rh = static_cast<size_t>(((uint64_t{1} << level) + height - 1) >> level);
        lift_columns(lifter, plane.data(), width, rw, rh, false);
        for (size_t y = 0; y < rh; ++y) lifter.inverse(plane.data() + y * width, rw, 1, 1);
    }
}

uint32_t shift_right(uint32_t value, unsigned int levels) {
    return levels >= 32 ? 0 : value >> levels;
}

// Visits the bands in stored order and hands each (raster index) to `visit`.
template <class Visit>
void walk_subbands(uint32_t width, uint32_t height, unsigned int levels, Visit&& visit) {
    const auto block = [&](size_t x0, size_t y0, size_t block_width, size_t block_height) {
        for (size_t y = y0; y < y0 + block_height; ++y) {
            for (size_t x = x0; x < x0 + block_width; ++x) visit(y * width + x);
        }
    };
    block(0, 0, shift_right(width, levels), shift_right(height, levels));
    for (unsigned int level = std::min(levels, 32U); level >= 1; --level) {
        const uint32_t sw = shift_right(width, level);
        const uint32_t sh = shift_right(height, level);
        block(sw, 0, sw, sh);
        block(0, sh, sw, sh);
        block(sw, sh, sw, sh);
    }
}

void check_band_input(size_t size, uint32_t width, uint32_t height) {
    if (size != static_cast<uint64_t>(width) * height) {
        throw std::invalid_argument("invalid coefficient count");
    }
}

}  // namespace

int64_t truncate_to_int64(double value) {
    if (std::isnan(value)) return 0;
    if (value >= kTwoTo63) return std::numeric_limits<int64_t>::max();
    if (value < -kTwoTo63) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(value);
}

int64_t round_to_int64(double value) {
    if (std::isnan(value)) return 0;
    if (value >= kTwoTo63) return std::numeric_limits<int64_t>::max();
    if (value < -kTwoTo63) return std::numeric_limits<int64_t>::min();
    const int64_t whole = static_cast<int64_t>(value);
    // Exact: below 2^52 both terms are representable, above it `value` is already whole.
    const double fraction = value - static_cast<double>(whole);
    if (fraction >= 0.5) return whole + 1;
    if (fraction <= -0.5) return whole - 1;
    return whole;
}

std::vector<double> lift53_forward(const std::vector<double>& line) {
    return lift_line<Lift53>(line, true);
}
std::vector<double> lift53_inverse(const std::vector<double>& line) {
    return lift_line<Lift53>(line, false);
}
std::vector<double> lift97_forward(const std::vector<double>& line) {
    return lift_line<Lift97>(line, true);
}
std::vector<double> lift97_inverse(const std::vector<double>& line) {
    return lift_line<Lift97>(line, false);
}

void forward_transform(std::vector<double>& plane, size_t width, size_t height, bool rev,
                       unsigned int levels) {
    if (rev) {
        forward_levels<Lift53>(plane, width, height, levels);
    } else {
        forward_levels<Lift97>(plane, width, height, levels);
    }
}

void inverse_transform(std::vector<double>& plane, size_t width, size_t height, bool rev,
                       unsigned int levels) {
    if (rev) {
        inverse_levels<Lift53>(plane, width, height, levels);
    } else {
        inverse_levels<Lift97>(plane, width, height, levels);
    }
}

bool lifts_single_value_line(uint64_t width, uint64_t height, unsigned int levels) {
    if (levels == 0 || width == 0 || height == 0) return false;
    if (levels > 64) return true;
    const uint64_t last_pitch = uint64_t{1} << (levels - 1);
    return width <= last_pitch || height <= last_pitch;
}

uint32_t next_power_of_two(uint32_t value) {
    constexpr uint32_t kLargest = uint32_t{1} << 31;
    const uint32_t target = std::max<uint32_t>(value, 2);
    uint32_t power = 1;
    while (power < target && power < kLargest) power <<= 1;
    return power;
}

uint32_t symmetric_index(uint32_t index, uint32_t length) {
    if (length <= 1) return 0;
    const uint64_t period = uint64_t{2} * length;
    const uint64_t folded = index % period;
    return static_cast<uint32_t>(folded < length ? folded : period - 1 - folded);
}

std::vector<int64_t> reorder_subbands(const std::vector<int64_t>& coefficients, uint32_t width,
                                      uint32_t height, unsigned int levels) {
    check_band_input(coefficients.size(), width, height);
    std::vector<int64_t> ordered(coefficients.size(), 0);
    size_t position = 0;
    walk_subbands(width, height, levels,
                  [&](size_t raster) { ordered[position++] = coefficients[raster]; });
    return ordered;
}

std::vector<int64_t> restore_raster_order(const std::vector<int64_t>& ordered, uint32_t width,
                                          uint32_t height, unsigned int levels) {
    check_band_input(ordered.size(), width, height);
    std::vector<int64_t> raster(ordered.size(), 0);
    size_t position = 0;
    walk_subbands(width, height, levels,
                  [&](size_t index) { raster[index] = ordered[position++]; });
    return raster;
}

}  // namespace detail

std::vector<int64_t> wavelet_forward(const uint8_t* data, uint32_t w, uint32_t h, uint8_t bps,
                                     bool rev, unsigned int levels, double q) {
    if (data == nullptr || w == 0 || h == 0 || q == 0.0 || levels > detail::kMaxWaveletLevels ||
        detail::lifts_single_value_line(w, h, levels)) {
        throw std::invalid_argument("invalid wavelet input");
    }
    const size_t count = detail::checked_mul(w, h);
    std::vector<double> plane(count);
    if (bps == 1) {
        for (size_t i = 0; i < count; ++i) plane[i] = data[i];
    } else {
        for (size_t i = 0; i < count; ++i) plane[i] = data[2 * i] + 256.0 * data[2 * i + 1];
    }
    detail::forward_transform(plane, w, h, rev, levels);
    std::vector<int64_t> coefficients(count);
    for (size_t i = 0; i < count; ++i) coefficients[i] = detail::round_to_int64(plane[i] / q);
    return coefficients;
}

std::vector<uint8_t> wavelet_inverse(const int64_t* coeff, size_t count, uint32_t w, uint32_t h,
                                     uint8_t bps, bool rev, unsigned int levels, double q) {
    if (count != static_cast<uint64_t>(w) * h || bps == 0 ||
        detail::lifts_single_value_line(w, h, levels)) {
        throw std::invalid_argument("invalid coefficient count");
    }
    std::vector<uint8_t> out(detail::checked_mul(count, bps), 0);
    std::vector<double> plane(count);
    for (size_t i = 0; i < count; ++i) plane[i] = static_cast<double>(coeff[i]) * q;
    detail::inverse_transform(plane, w, h, rev, levels);
    const int64_t maximum = bps == 1 ? 0xFF : 0xFFFF;
    for (size_t i = 0; i < count; ++i) {
        const int64_t value = std::clamp<int64_t>(detail::round_to_int64(plane[i]), 0, maximum);
        out[i * bps] = static_cast<uint8_t>(value);
        // With 3 or more bytes per sample only the low byte is written; the rest stay zero.
        if (bps == 2) out[i * bps + 1] = static_cast<uint8_t>(value >> 8);
    }
    return out;
}

}  // namespace kelp::v2
