// The 2-D wavelet transform: reversible integer 5/3 and binary64 9/7 lifting, quantisation,
// reconstruction with clamping, and the index helpers used around it.
#include "wavelet.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "../core/internal.h"
#include "../v2_simd.h"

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

// Lines lifted together. A block of columns reads short contiguous runs of each row instead
// of striding one value per row, and a block of rows gives the lifting loops enough lanes
// to vectorise.
constexpr size_t kBlock = 16;

// The lifting steps work on `lanes` independent lines at once: value k of lane l of the even
// part sits at even[k * lanes + l], likewise for the odd part.
// Neighbours extend symmetrically: R(i) = min(i+1, half-1), L(i) = max(i-1, 0),
// M(i) = min(i, odds-1).

// target = target +/- (left + right) * c in every lane, as three separately rounded
// operations. A full block has a fixed lane count, which the compiler vectorises.
template <bool Subtract>
void lift97_lanes(double* target, const double* left, const double* right, size_t lanes, double c) {
    simd::lift97_step(target, left, right, lanes, c, Subtract);
}

// o[i] = o[i] +/- (e[i] + e[R(i)]) * c.
// A single line: the same operations per value, in a loop over the line that vectorises.
template <bool Subtract>
inline void lift97_value(double& target, double left, double right, double c) {
    const double change = (left + right) * c;
    target = Subtract ? target - change : target + change;
}

template <bool Subtract>
void predict97(double* odd, const double* even, size_t half, size_t odds, size_t lanes, double c) {
    if (lanes == 1) {
        // R(i) = i + 1 for every i below half - 1.
        const size_t inner = std::min(odds, half - 1);
        simd::lift97_step(odd, even, even + 1, inner, c, Subtract);
        for (size_t i = inner; i < odds; ++i) {
            lift97_value<Subtract>(odd[i], even[i], even[std::min(i + 1, half - 1)], c);
        }
        return;
    }
    for (size_t i = 0; i < odds; ++i) {
        const double* left = even + i * lanes;
        const double* right = even + std::min(i + 1, half - 1) * lanes;
        lift97_lanes<Subtract>(odd + i * lanes, left, right, lanes, c);
    }
}

// e[i] = e[i] +/- (o[L(i)] + o[M(i)]) * c.
template <bool Subtract>
void update97(double* even, const double* odd, size_t half, size_t odds, size_t lanes, double c) {
    if (lanes == 1) {
        // L(i) = i - 1 and M(i) = i for 1 <= i < odds.
        lift97_value<Subtract>(even[0], odd[0], odd[0], c);
        if (odds > 1) simd::lift97_step(even + 1, odd, odd + 1, odds - 1, c, Subtract);
        for (size_t i = std::max<size_t>(odds, 1); i < half; ++i) {
            lift97_value<Subtract>(even[i], odd[i - 1], odd[std::min(i, odds - 1)], c);
        }
        return;
    }
    for (size_t i = 0; i < half; ++i) {
        const double* left = odd + (i == 0 ? 0 : i - 1) * lanes;
        const double* right = odd + std::min(i, odds - 1) * lanes;
        lift97_lanes<Subtract>(even + i * lanes, left, right, lanes, c);
    }
}

// Arithmetic right shifts are the floor divisions by 2 and 4 of the 5/3 steps.
// o[i] -/+= floor((e[i] + e[R(i)]) / 2).
template <bool Forward, class Int>
inline void predict53_value(Int& target, Int left, Int right) {
    const Int step = (left + right) >> 1;
    target = Forward ? target - step : target + step;
}

template <bool Forward, class Int>
inline void update53_value(Int& target, Int left, Int right) {
    const Int step = (left + right + 2) >> 2;
    target = Forward ? target + step : target - step;
}

template <bool Forward, class Int>
void predict53(Int* odd, const Int* even, size_t half, size_t odds, size_t lanes) {
    if (lanes == 1) {
        const size_t inner = std::min(odds, half - 1);
        for (size_t i = 0; i < inner; ++i) predict53_value<Forward>(odd[i], even[i], even[i + 1]);
        for (size_t i = inner; i < odds; ++i) {
            predict53_value<Forward>(odd[i], even[i], even[std::min(i + 1, half - 1)]);
        }
        return;
    }
    for (size_t i = 0; i < odds; ++i) {
        const Int* left = even + i * lanes;
        const Int* right = even + std::min(i + 1, half - 1) * lanes;
        Int* target = odd + i * lanes;
        for (size_t l = 0; l < lanes; ++l) {
            const Int step = (left[l] + right[l]) >> 1;
            target[l] = Forward ? target[l] - step : target[l] + step;
        }
    }
}

// e[i] +/-= floor((o[L(i)] + o[M(i)] + 2) / 4).
template <bool Forward, class Int>
void update53(Int* even, const Int* odd, size_t half, size_t odds, size_t lanes) {
    if (lanes == 1) {
        update53_value<Forward>(even[0], odd[0], odd[0]);
        for (size_t i = 1; i < odds; ++i) update53_value<Forward>(even[i], odd[i - 1], odd[i]);
        for (size_t i = std::max<size_t>(odds, 1); i < half; ++i) {
            update53_value<Forward>(even[i], odd[i - 1], odd[std::min(i, odds - 1)]);
        }
        return;
    }
    for (size_t i = 0; i < half; ++i) {
        const Int* left = odd + (i == 0 ? 0 : i - 1) * lanes;
        const Int* right = odd + std::min(i, odds - 1) * lanes;
        Int* target = even + i * lanes;
        for (size_t l = 0; l < lanes; ++l) {
            const Int step = (left[l] + right[l] + 2) >> 2;
            target[l] = Forward ? target[l] + step : target[l] - step;
        }
    }
}

// Both kinds of lifting work in place on blocks of binary64 values: `half` rows of `lanes`
// even-position values and `odds` rows of odd-position values.
class Lift97 {
public:
    void forward(double* even, double* odd, size_t half, size_t odds, size_t lanes) {
        predict97<false>(odd, even, half, odds, lanes, kAlpha);
        update97<false>(even, odd, half, odds, lanes, kBeta);
        predict97<false>(odd, even, half, odds, lanes, kGamma);
        update97<false>(even, odd, half, odds, lanes, kDelta);
        simd::scale_multiply(even, half * lanes, kScale);
        simd::scale_divide(odd, odds * lanes, kScale);
    }

    void inverse(double* even, double* odd, size_t half, size_t odds, size_t lanes) {
        simd::scale_divide(even, half * lanes, kScale);
        simd::scale_multiply(odd, odds * lanes, kScale);
        update97<true>(even, odd, half, odds, lanes, kDelta);
        predict97<true>(odd, even, half, odds, lanes, kGamma);
        update97<true>(even, odd, half, odds, lanes, kBeta);
        predict97<true>(odd, even, half, odds, lanes, kAlpha);
    }
};

// The 5/3 steps run on integers truncated toward zero. Blocks whose values all lie within
// +-2^60 cannot overflow int64 in either direction (every intermediate stays below 2^62);
// anything larger, which only damaged data produces, is lifted in 128 bits.
class Lift53 {
public:
    void forward(double* even, double* odd, size_t half, size_t odds, size_t lanes) {
        run<true>(even, odd, half, odds, lanes);
    }
    void inverse(double* even, double* odd, size_t half, size_t odds, size_t lanes) {
        run<false>(even, odd, half, odds, lanes);
    }

private:
    static constexpr int64_t kNarrowLimit = int64_t{1} << 60;

    template <bool Forward, class Int>
    static void lift(Int* even, Int* odd, size_t half, size_t odds, size_t lanes) {
        if (Forward) {
            predict53<true>(odd, even, half, odds, lanes);
            update53<true>(even, odd, half, odds, lanes);
        } else {
            update53<false>(even, odd, half, odds, lanes);
            predict53<false>(odd, even, half, odds, lanes);
        }
    }

    template <bool Forward, class Int>
    static void lift_through(std::vector<Int>& ints, double* even, double* odd, size_t even_count,
                             size_t odd_count, size_t half, size_t odds, size_t lanes) {
        Int* even_ints = ints.data();
        Int* odd_ints = ints.data() + even_count;
        // Narrow blocks hold only values within +-2^60, where the plain conversion is defined.
        const auto to_int = [](double v) -> Int {
            if constexpr (std::is_same_v<Int, int64_t>) {
                return static_cast<int64_t>(v);
            } else {
                return truncate_to_int64(v);
            }
        };
        for (size_t i = 0; i < even_count; ++i) even_ints[i] = to_int(even[i]);
        for (size_t i = 0; i < odd_count; ++i) odd_ints[i] = to_int(odd[i]);
        lift<Forward>(even_ints, odd_ints, half, odds, lanes);
        for (size_t i = 0; i < even_count; ++i) even[i] = static_cast<double>(even_ints[i]);
        for (size_t i = 0; i < odd_count; ++i) odd[i] = static_cast<double>(odd_ints[i]);
    }

    template <bool Forward>
    void run(double* even, double* odd, size_t half, size_t odds, size_t lanes) {
        const size_t even_count = half * lanes;
        const size_t odd_count = odds * lanes;
        const double limit = static_cast<double>(kNarrowLimit);
        bool narrow = true;
        for (size_t i = 0; i < even_count; ++i) narrow &= std::fabs(even[i]) <= limit;
        for (size_t i = 0; i < odd_count; ++i) narrow &= std::fabs(odd[i]) <= limit;
        if (narrow) {
            narrow_.resize(std::max(narrow_.size(), even_count + odd_count));
            lift_through<Forward>(narrow_, even, odd, even_count, odd_count, half, odds, lanes);
        } else {
            wide_.resize(std::max(wide_.size(), even_count + odd_count));
            lift_through<Forward>(wide_, even, odd, even_count, odd_count, half, odds, lanes);
        }
    }

    std::vector<int64_t> narrow_;
    std::vector<Wide> wide_;
};

// The 5/3 steps straight on int64 planes whose values are known to stay within +-2^53 (so
// the binary64 route would hold them exactly and always take its narrow path): the same
// integers come out without the conversions.
class Lift53Int {
public:
    void forward(int64_t* even, int64_t* odd, size_t half, size_t odds, size_t lanes) {
        predict53<true>(odd, even, half, odds, lanes);
        update53<true>(even, odd, half, odds, lanes);
    }
    void inverse(int64_t* even, int64_t* odd, size_t half, size_t odds, size_t lanes) {
        update53<false>(even, odd, half, odds, lanes);
        predict53<false>(odd, even, half, odds, lanes);
    }
};

// Lifts `lanes` parallel lines of n values in place. Value k of lane l sits at
// base[k * value_step + l * lane_step]: a block of columns has value_step = plane width and
// lane_step 1, a block of rows the other way round. Every lane goes through exactly the
// operations of a single line, so the blocking never changes a bit of the result.
template <class Lift, class T = double>
class Lifter {
public:
    void lift(bool forward, T* base, size_t n, size_t value_step, size_t lanes,
              size_t lane_step) {
        const Shape shape{n, (n + 1) / 2, value_step, lanes, lane_step};
        if (forward) {
            run<true>(base, shape);
        } else {
            run<false>(base, shape);
        }
    }

private:
    struct Shape {
        size_t n, half, value_step, lanes, lane_step;
    };

    // The forward lift takes a line in interleaved order (x0 x1 x2 ...) and leaves it split
    // (e0 e1 ... o0 o1 ...); the inverse goes the other way.
    template <bool Forward>
    void run(T* base, const Shape& shape) {
        if (shape.n < 2) return;
        prepare(shape);
        const size_t odds = shape.n / 2;
        transfer<true>(base, shape, Forward,
                       [&](size_t k) { return Forward ? interleaved(shape, k) : split(shape, k); });
        if (Forward) {
            lift_.forward(even_.data(), odd_.data(), shape.half, odds, shape.lanes);
        } else {
            lift_.inverse(even_.data(), odd_.data(), shape.half, odds, shape.lanes);
        }
        transfer<false>(base, shape, !Forward, [&](size_t k) {
            return Forward ? split(shape, k) : interleaved(shape, k);
        });
    }

    // Scratch row of line position k when the line is interleaved (x0 o0 x1 o1 ...) ...
    T* interleaved(const Shape& s, size_t k) {
        return ((k & 1) ? odd_.data() : even_.data()) + (k >> 1) * s.lanes;
    }
    // ... and when it is split (e0 e1 ... o0 o1 ...).
    T* split(const Shape& s, size_t k) {
        return k < s.half ? even_.data() + k * s.lanes : odd_.data() + (k - s.half) * s.lanes;
    }

    // Copies between the plane and the scratch rows (into the scratch when Gather). The loop
    // order follows the plane's contiguous direction, so rows are read and written in runs.
    // `in_interleaved_order` says which order the plane side is in; `row` gives the scratch
    // row of each line position in that order.
    template <bool Gather, class Row>
    void transfer(T* base, const Shape& s, bool in_interleaved_order, Row&& row) {
        if (s.lanes == 1 && s.value_step == 1) {
            transfer_line<Gather>(base, s, in_interleaved_order);
            return;
        }
        const auto move = [&](size_t k, size_t l) {
            T& plane = base[k * s.value_step + l * s.lane_step];
            T& scratch = row(k)[l];
            if (Gather) {
                scratch = plane;
            } else {
                plane = scratch;
            }
        };
        if (s.value_step == 1) {
            for (size_t l = 0; l < s.lanes; ++l) {
                for (size_t k = 0; k < s.n; ++k) move(k, l);
            }
        } else if (s.lane_step == 1) {
            // Lanes side by side in the plane: each position is one contiguous run.
            for (size_t k = 0; k < s.n; ++k) {
                T* plane = base + k * s.value_step;
                T* scratch = row(k);
                if (Gather) {
                    std::memcpy(scratch, plane, s.lanes * sizeof(T));
                } else {
                    std::memcpy(plane, scratch, s.lanes * sizeof(T));
                }
            }
        } else {
            for (size_t k = 0; k < s.n; ++k) {
                for (size_t l = 0; l < s.lanes; ++l) move(k, l);
            }
        }
    }

    // One contiguous line, without the per-position scratch lookup.
    template <bool Gather>
    void transfer_line(T* base, const Shape& s, bool interleaved) {
        T* even = even_.data();
        T* odd = odd_.data();
        const size_t odds = s.n / 2;
        if (interleaved) {
            for (size_t i = 0; i < odds; ++i) {
                if (Gather) {
                    even[i] = base[2 * i];
                    odd[i] = base[2 * i + 1];
                } else {
                    base[2 * i] = even[i];
                    base[2 * i + 1] = odd[i];
                }
            }
            if (s.half > odds) {
                if (Gather) {
                    even[odds] = base[2 * odds];
                } else {
                    base[2 * odds] = even[odds];
                }
            }
        } else {
            for (size_t i = 0; i < s.half; ++i) {
                if (Gather) {
                    even[i] = base[i];
                } else {
                    base[i] = even[i];
                }
            }
            for (size_t i = 0; i < odds; ++i) {
                if (Gather) {
                    odd[i] = base[s.half + i];
                } else {
                    base[s.half + i] = odd[i];
                }
            }
        }
    }

    void prepare(const Shape& s) {
        if (even_.size() < s.half * s.lanes) even_.resize(s.half * s.lanes);
        if (odd_.size() < (s.n / 2) * s.lanes) odd_.resize((s.n / 2) * s.lanes);
    }

    Lift lift_;
    std::vector<T> even_;
    std::vector<T> odd_;
};

template <class Lift>
std::vector<double> lift_line(const std::vector<double>& line, bool forward) {
    std::vector<double> out = line;
    Lifter<Lift> lifter;
    lifter.lift(forward, out.data(), out.size(), 1, 1, 1);
    return out;
}

// Lifts `lines` lines of n values, kBlock lines at a time: line j starts at
// base + j * line_step and its values lie value_step apart. Rows of the plane have
// value_step 1 and line_step = width, columns the other way round.
template <class Lift, class T>
void lift_lines(Lifter<Lift, T>& lifter, bool forward, T* base, size_t lines, size_t n,
                size_t value_step, size_t line_step) {
    if (value_step == 1) {
        // Rows are lifted one by one along the row, which needs no transposition.
        for (size_t j = 0; j < lines; ++j) lifter.lift(forward, base + j * line_step, n, 1, 1, 1);
        return;
    }
    for (size_t j = 0; j < lines; j += kBlock) {
        const size_t lanes = std::min(kBlock, lines - j);
        lifter.lift(forward, base + j * line_step, n, value_step, lanes, line_step);
    }
}

template <class Lift, class T = double>
void forward_levels(std::vector<T>& plane, size_t width, size_t height, unsigned int levels) {
    Lifter<Lift, T> lifter;
    size_t rw = width;
    size_t rh = height;
    for (unsigned int level = 0; level < levels; ++level) {
        lift_lines(lifter, true, plane.data(), rh, rw, 1, width);  // rows
        lift_lines(lifter, true, plane.data(), rw, rh, width, 1);  // columns
        rw = (rw + 1) / 2;
        rh = (rh + 1) / 2;
    }
}

template <class Lift, class T = double>
void inverse_levels(std::vector<T>& plane, size_t width, size_t height, unsigned int levels) {
    if (width == 0 || height == 0) return;
    Lifter<Lift, T> lifter;
    for (unsigned int level = levels; level-- > 0;) {
        // ceil(size / 2^level): the region the forward pass lifted at this level.
        const size_t rw = static_cast<size_t>(((uint64_t{1} << level) + width - 1) >> level);
        const size_t rh = static_cast<size_t>(((uint64_t{1} << level) + height - 1) >> level);
        lift_lines(lifter, false, plane.data(), rw, rh, width, 1);  // columns
        lift_lines(lifter, false, plane.data(), rh, rw, 1, width);  // rows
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

// ---- The 9/7 inverse straight from the stored bands ---------------------------------------
//
// Each level runs as one streaming pass. The column lifting walks down the region one row
// pair (an even and an odd row) at a time with its four steps staggered, the rows being the
// lanes of every step, so that pair j is final once pair j + 2 has been read; it is then
// lifted along its rows and written out interleaved, either into the next level's low band
// or as samples. Band rows come straight from the list of stored coefficients: zeros are
// neither scaled nor copied around. Every value goes through exactly the operations of
// inverse_transform, in the same order, so the blocking changes no bit.
//
// A line is lifted only as far as the wanted output reaches. In the inverse, final value i
// of the even part depends on the inputs up to pair i + 1 and final value i of the odd part
// on those up to pair i + 2, so the first p pairs need p + 2 pairs read, first updated and
// scaled, p + 1 predicted and updated again and p given the last predict (all of them when
// the line is not longer than that: the edge repeats its last value there).
struct Reach {
    size_t load, middle, last;
};

Reach reach(size_t half, size_t pairs) {
    const size_t load = std::min(half, pairs + 2);
    if (load == half) return {half, half, half};
    return {load, load - 1, load - 2};
}

// The inverse of one line of `half` pairs in split form, as far as `r` says.
void inverse_line(double* even, double* odd, size_t half, const Reach& r) {
    static constexpr double kConstants[5] = {kScale, kDelta, kGamma, kBeta, kAlpha};
    simd::inverse97_line(even, odd, half, r.load, r.middle, r.last, kConstants);
}

// The stored coefficients of one band (entries [next, end) of the list), read row by row.
struct BandReader {
    const uint32_t* stored;
    const double* values;
    size_t next, end;
    uint64_t start;  // stored position of the band's first value
    size_t width;

    BandReader(const uint32_t* s, const double* v, size_t nonzeros, uint64_t first,
               size_t band_width, size_t band_height)
        : stored(s), values(v), start(first), width(band_width) {
        const uint64_t last = first + uint64_t{band_width} * band_height;
        next = static_cast<size_t>(std::lower_bound(s, s + nonzeros, first) - s);
        end = static_cast<size_t>(std::lower_bound(s + next, s + nonzeros, last) - s);
    }

    // The first `count` values of band row `row`, divided by the scale (the even rows of the
    // columns) or multiplied by it (the odd rows). Zeros stay zero either way. Products are
    // formed as the values are placed; quotients too when few values are stored, else the
    // row is divided four values at a time afterwards.
    template <bool Divide>
    void read(size_t row, double* out, size_t count) {
        std::fill(out, out + count, 0.0);
        const uint64_t first = start + uint64_t{row} * width;
        const uint64_t last = first + width;
        while (next < end && stored[next] < first) ++next;
        if (!Divide) {
            for (; next < end && stored[next] < last; ++next) {
                const uint64_t column = stored[next] - first;
                if (column < count) out[column] = values[next] * kScale;
            }
            return;
        }
        const size_t begin = next;
        size_t placed = 0;
        for (; next < end && stored[next] < last; ++next) {
            const uint64_t column = stored[next] - first;
            if (column < count) {
                out[column] = values[next];
                ++placed;
            }
        }
        if (2 * placed > count) {
            simd::scale_divide(out, count, kScale);
            return;
        }
        for (size_t k = begin; k < next; ++k) {
            const uint64_t column = stored[k] - first;
            if (column < count) out[column] = out[column] / kScale;
        }
    }
};

// Rounded samples of one output row held in split form, x < count.
void write_samples(const double* even, const double* odd, size_t count, uint8_t bytes_per_sample,
                   uint8_t* out, size_t sample_step, std::vector<uint8_t>& bytes) {
    if (bytes_per_sample == 1) {
        const size_t pairs = (count + 1) / 2;
        if (bytes.size() < 2 * pairs) bytes.resize(2 * pairs);
        const uint8_t* const row = bytes.data();  // a local: `out` may alias anything
        simd::wavelet_samples8(even, odd, pairs, bytes.data());
        if (sample_step == 1) {
            std::memcpy(out, row, count);
        } else {
            for (size_t x = 0; x < count; ++x) out[x * sample_step] = row[x];
        }
        return;
    }
    for (size_t x = 0; x < count; ++x) {
        const uint32_t value = to_sample((x & 1) ? odd[x >> 1] : even[x >> 1], 0xFFFF);
        out[x * sample_step] = static_cast<uint8_t>(value);
        out[x * sample_step + 1] = static_cast<uint8_t>(value >> 8);
    }
}

void check_band_shape(uint32_t width, uint32_t height, unsigned int levels, uint32_t out_width,
                      uint32_t out_height) {
    if (!inverse97_bands_applies(width, height, levels) || out_width == 0 || out_height == 0 ||
        out_width > width || out_height > height) {
        throw std::invalid_argument("invalid wavelet band shape");
    }
}

constexpr size_t kRingPad = 8;  // binary64 values: one cache line

struct BandScratch {
    std::vector<double> ring;    // four even and four odd rows of the column pass
    std::vector<double> low[2];  // a level's low band in, the next one's out
};

BandScratch& band_scratch() {
    thread_local BandScratch scratch;
    return scratch;
}

// The levels of the band-wise inverse (see inverse97_bands); emit(y, even, odd) receives
// each wanted output row y in split form, final.
template <class Emit>
void band_inverse(const uint32_t* stored, const double* values, size_t nonzeros,
                  uint32_t width, uint32_t height, unsigned int levels, uint32_t out_width,
                  uint32_t out_height, Emit&& emit) {
    BandScratch& scratch = band_scratch();
    const size_t w = width, h = height;
    if (scratch.ring.size() < 8 * (w + kRingPad)) scratch.ring.resize(8 * (w + kRingPad));
    for (auto& low : scratch.low) {
        if (low.size() < (w / 2) * (h / 2)) low.resize((w / 2) * (h / 2));
    }

    // What each level has to deliver: level 1 the wanted samples, a coarser level what the
    // next one reads of its low band.
    size_t want_w[kMaxWaveletLevels + 2], want_h[kMaxWaveletLevels + 2];
    want_w[1] = out_width;
    want_h[1] = out_height;
    for (unsigned int level = 1; level <= levels; ++level) {
        want_w[level + 1] = reach(w >> level, (want_w[level] + 1) / 2).load;
        want_h[level + 1] = reach(h >> level, (want_h[level] + 1) / 2).load;
    }

    // The coarsest band is small and dense.
    const size_t coarse = (w >> levels) * (h >> levels);
    double* source = scratch.low[0].data();
    std::fill(source, source + coarse, 0.0);
    for (size_t k = 0; k < nonzeros && stored[k] < coarse; ++k) source[stored[k]] = values[k];
    int which = 0;

    uint64_t band_start = coarse;
    double* const ring = scratch.ring.data();
    for (unsigned int level = levels; level >= 1; --level) {
        const size_t hw = w >> level, hh = h >> level, rw = 2 * hw;
        const size_t band = hw * hh;
        BandReader high_low(stored, values, nonzeros, band_start, hw, hh);
        BandReader low_high(stored, values, nonzeros, band_start + band, hw, hh);
        BandReader high_high(stored, values, nonzeros, band_start + 2 * band, hw, hh);
        band_start += 3 * band;

        const size_t out_w = want_w[level], out_h = want_h[level];
        const Reach across = reach(hw, (out_w + 1) / 2);
        const Reach down = reach(hh, (out_h + 1) / 2);
        const size_t pairs = (out_h + 1) / 2;
        double* const target = level > 1 ? scratch.low[1 - which].data() : nullptr;
        // Rows a little more than their length apart, so that no two start a multiple of
        // 4 KiB apart (a load and a store that far apart look alike to the processor).
        const size_t pitch = rw + kRingPad;
        const auto even = [&](size_t j) { return ring + (j & 3) * pitch; };
        const auto odd = [&](size_t j) { return ring + (4 + (j & 3)) * pitch; };

        for (size_t t = 0; t < pairs + 2; ++t) {
            // The steps of this round on the wanted lanes of the left half, in order, the
            // even row's division by the scale first when a row is read.
            simd::Lift97Step steps[4];
            size_t count = 0;
            double* quotient = nullptr;
            const double* dividend = nullptr;
            if (t < down.load) {
                double* const e = even(t);
                double* const o = odd(t);
                quotient = e;
                dividend = source + t * hw;
                high_low.read<true>(t, e + hw, across.load);
                low_high.read<false>(t, o, across.load);
                high_high.read<false>(t, o + hw, across.load);
                steps[count++] = {e, odd(t == 0 ? 0 : t - 1), o, kDelta};
            }
            if (t >= 1 && t - 1 < down.middle) {
                steps[count++] = {odd(t - 1), even(t - 1), even(std::min(t, hh - 1)), kGamma};
                steps[count++] = {even(t - 1), odd(t >= 2 ? t - 2 : 0), odd(t - 1), kBeta};
            }
            if (t >= 2 && t - 2 < down.last) {
                const size_t j = t - 2;
                steps[count++] = {odd(j), even(j), even(std::min(j + 1, hh - 1)), kAlpha};
            }
            simd::lift97_steps(quotient, dividend, kScale, steps, count, across.load);
            // The right half: its even rows came divided from the band.
            for (size_t s = 0; s < count; ++s) {
                steps[s] = {steps[s].target + hw, steps[s].left + hw, steps[s].right + hw,
                            steps[s].c};
            }
            simd::lift97_steps(nullptr, nullptr, kScale, steps, count, across.load);
            if (t < 2) continue;
            const size_t j = t - 2;
            if (j >= pairs) continue;
            // Pair j is final: rows 2j and 2j + 1 of this level's output.
            for (size_t part = 0; part < 2; ++part) {
                const size_t y = 2 * j + part;
                if (y >= out_h) break;
                double* const row = part == 0 ? even(j) : odd(j);
                inverse_line(row, row + hw, hw, across);
                if (target != nullptr) {
                    double* const to = target + y * rw;
                    for (size_t i = 0; i < (out_w + 1) / 2; ++i) {
                        to[2 * i] = row[i];
                        to[2 * i + 1] = row[hw + i];
                    }
                } else {
                    emit(y, row, row + hw);
                }
            }
        }
        source = target;
        which = 1 - which;
    }
}

}  // namespace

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
    rev ? forward_levels<Lift53>(plane, width, height, levels)
        : forward_levels<Lift97>(plane, width, height, levels);
}

void inverse_transform(std::vector<double>& plane, size_t width, size_t height, bool rev,
                       unsigned int levels) {
    rev ? inverse_levels<Lift53>(plane, width, height, levels)
        : inverse_levels<Lift97>(plane, width, height, levels);
}

void forward_transform_int(std::vector<int64_t>& plane, size_t width, size_t height,
                           unsigned int levels) {
    forward_levels<Lift53Int>(plane, width, height, levels);
}

void inverse_transform_int(std::vector<int64_t>& plane, size_t width, size_t height,
                           unsigned int levels) {
    inverse_levels<Lift53Int>(plane, width, height, levels);
}

bool truncate_plane(const std::vector<double>& plane, std::vector<int64_t>& ints) {
    ints.resize(plane.size());
    bool inside = true;
    for (size_t i = 0; i < plane.size(); ++i) {
        const double v = plane[i];
        inside &= std::fabs(v) <= kExactIntegerLimit;  // false for NaN
        ints[i] = inside ? static_cast<int64_t>(v) : 0;
    }
    return inside;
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

std::vector<uint32_t> subband_positions(uint32_t width, uint32_t height, unsigned int levels) {
    std::vector<uint32_t> positions;
    positions.reserve(static_cast<size_t>(width) * height);
    walk_subbands(width, height, levels,
                  [&](size_t index) { positions.push_back(static_cast<uint32_t>(index)); });
    return positions;
}

bool inverse97_bands_applies(uint32_t width, uint32_t height, unsigned int levels) {
    if (levels == 0 || levels > kMaxWaveletLevels || width == 0 || height == 0) return false;
    const uint32_t unit = uint32_t{1} << levels;
    return width % unit == 0 && height % unit == 0;
}

void inverse97_bands(const uint32_t* stored, const double* values, size_t nonzeros,
                     uint32_t width, uint32_t height, unsigned int levels, uint32_t out_width,
                     uint32_t out_height, uint8_t bytes_per_sample, uint8_t* out,
                     size_t row_stride, size_t sample_step) {
    check_band_shape(width, height, levels, out_width, out_height);
    if (bytes_per_sample != 1 && bytes_per_sample != 2) {
        throw std::invalid_argument("invalid wavelet band shape");
    }
    thread_local std::vector<uint8_t> row_bytes;
    std::vector<uint8_t>& bytes = row_bytes;  // one thread-local lookup, not one per row
    band_inverse(stored, values, nonzeros, width, height, levels, out_width, out_height,
                 [&](size_t y, const double* even, const double* odd) {
                     write_samples(even, odd, out_width, bytes_per_sample, out + y * row_stride,
                                   sample_step, bytes);
                 });
}

void inverse97_band_values(const uint32_t* stored, const double* values, size_t nonzeros,
                           uint32_t width, uint32_t height, unsigned int levels,
                           uint32_t out_width, uint32_t out_height, double* out,
                           size_t row_stride) {
    check_band_shape(width, height, levels, out_width, out_height);
    band_inverse(stored, values, nonzeros, width, height, levels, out_width, out_height,
                 [&](size_t y, const double* even, const double* odd) {
                     double* const to = out + y * row_stride;
                     for (size_t x = 0; x < out_width; ++x) {
                         to[x] = (x & 1) ? odd[x >> 1] : even[x >> 1];
                     }
                 });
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
            for (size_t i = 0; i < count; ++i) ints[i] = data[2 * i] + 256 * data[2 * i + 1];
        }
        detail::forward_transform_int(ints, w, h, levels);
        std::vector<int64_t> coefficients(count);
        for (size_t i = 0; i < count; ++i) {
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
    const uint32_t maximum = bps == 1 ? 0xFF : 0xFFFF;
    if (detail::integer_inverse_applies(rev, levels) && bps == 1) {
        // The integer route when every dequantised value allows it, with no binary64 plane.
        std::vector<int64_t> ints(count);
        bool inside = true;
        for (size_t i = 0; i < count; ++i) {
            const double v = static_cast<double>(coeff[i]) * q;
            inside &= std::fabs(v) <= detail::kExactIntegerLimit;  // false for NaN
            ints[i] = inside ? static_cast<int64_t>(v) : 0;
        }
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
        const uint32_t value = detail::to_sample(plane[i], maximum);
        out[i * bps] = static_cast<uint8_t>(value);
        // With 3 or more bytes per sample only the low byte is written; the rest stay zero.
        if (bps == 2) out[i * bps + 1] = static_cast<uint8_t>(value >> 8);
    }
    return out;
}

}  // namespace kelp::v2
