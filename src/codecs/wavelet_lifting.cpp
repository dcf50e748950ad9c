// The wavelet lifting: the 5/3 and 9/7 schemes on lines and on blocks of lines, the
// copy-in/copy-out lifter that feeds them from rows and columns of a plane, and the levels
// of the 2-D transform in both directions.
#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "../v2_simd.h"
#include "wavelet.h"

namespace kelp::v2::detail {
namespace {

// Lifting sums of two saturated int64 values plus a small constant need 66 bits; a 128-bit
// integer keeps every step exact, and results inside the int64 range are unchanged.
__extension__ typedef __int128 Wide;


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

    // Copies between the plane and the scratch rows (into the scratch when Gather): a single
    // line along a row, or a block of lanes side by side in the plane (columns), where each
    // line position is one contiguous run. `in_interleaved_order` says which order the plane
    // side is in; `row` gives the scratch row of each line position in that order.
    template <bool Gather, class Row>
    void transfer(T* base, const Shape& s, bool in_interleaved_order, Row&& row) {
        if (s.lanes == 1 && s.value_step == 1) {
            transfer_line<Gather>(base, s, in_interleaved_order);
            return;
        }
        assert(s.lane_step == 1);
        for (size_t k = 0; k < s.n; ++k) {
            T* plane = base + k * s.value_step;
            T* scratch = row(k);
            if (Gather) {
                std::memcpy(scratch, plane, s.lanes * sizeof(T));
            } else {
                std::memcpy(plane, scratch, s.lanes * sizeof(T));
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

}  // namespace kelp::v2::detail
