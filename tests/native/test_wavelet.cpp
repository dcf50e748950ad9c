// Wavelet transform: lifting, the blocked 2-D passes against line-by-line lifting, index
// helpers, band order, rounding and the kernels' refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "codecs/wavelet.h"
#include "error_text.h"
#include "v2_core.h"

using namespace kelp::v2;
using namespace kelp::v2::detail;

namespace {

// The 2-D transform as plain line-by-line lifting: every row, then every column, one line at
// a time. The production passes lift several columns at once and must give the same bits.
void reference_forward(std::vector<double>& plane, size_t w, size_t h, bool rev,
                       unsigned int levels) {
    // Both lifts take a line and return it with the low-pass values first and the high-pass values
    // after them, which is why the next level can work on the top-left corner alone.
    const auto lift = rev ? lift53_forward : lift97_forward;
    size_t rw = w, rh = h;
    for (unsigned int level = 0; level < levels; ++level) {
        for (size_t y = 0; y < rh; ++y) {
            // Rows stay `w` apart in the plane even when the active part has shrunk to `rw`
            // values, so offsets use `w` and lengths use `rw`.
            std::vector<double> line(plane.begin() + y * w, plane.begin() + y * w + rw);
            line = lift(line);
            std::copy(line.begin(), line.end(), plane.begin() + y * w);
        }
        // Columns must follow rows here and come first in the inverse. The 5/3 lift rounds and the
        // 9/7 lift works in floating point, so swapping the two passes can change the bits.
        for (size_t x = 0; x < rw; ++x) {
            std::vector<double> line(rh);
            for (size_t y = 0; y < rh; ++y) line[y] = plane[y * w + x];
            line = lift(line);
            for (size_t y = 0; y < rh; ++y) plane[y * w + x] = line[y];
        }
        // The low-pass half gets the extra value of an odd length, so sizes halve rounding up: 5,
        // 3, 2.
        rw = (rw + 1) / 2;
        rh = (rh + 1) / 2;
    }
}

void reference_inverse(std::vector<double>& plane, size_t w, size_t h, bool rev,
                       unsigned int levels) {
    const auto lift = rev ? lift53_inverse : lift97_inverse;
    // Counts from levels - 1 down to 0 without the unsigned counter wrapping inside the body; with
    // zero levels the body never runs.
    for (unsigned int level = levels; level-- > 0;) {
        // The size the forward pass had at this level, w / 2^level rounded up: w = 5 at level 1
        // gives (2 + 5 - 1) >> 1 = 3, the same as halving step by step.
        const size_t rw = ((size_t{1} << level) + w - 1) >> level;
        const size_t rh = ((size_t{1} << level) + h - 1) >> level;
        // Undoes the forward pass in reverse, columns before rows, starting from the smallest
        // corner.
        for (size_t x = 0; x < rw; ++x) {
            std::vector<double> line(rh);
            for (size_t y = 0; y < rh; ++y) line[y] = plane[y * w + x];
            line = lift(line);
            for (size_t y = 0; y < rh; ++y) plane[y * w + x] = line[y];
        }
        for (size_t y = 0; y < rh; ++y) {
            std::vector<double> line(plane.begin() + y * w, plane.begin() + y * w + rw);
            line = lift(line);
            std::copy(line.begin(), line.end(), plane.begin() + y * w);
        }
    }
}

// Compares bytes instead of values, so 0.0 and -0.0 count as different and two NaNs match when
// their bits do. The size test comes first because memcmp reads the length of `a` from both.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// The 9/7 constants, as the decimals of the format.
constexpr double kA = -1.586134342, kB = -0.05298011854, kG = 0.8829110762, kD = 0.4435068522,
                 kK = 1.149604398;

}  // namespace

TEST(Lift53, WorkedExamples) {
    // Evens are 3 and 5, the odd is 0. Predict: 0 - ((3 + 5) >> 1) = -4. Update: (-4 - 4 + 2) >> 2
    // = -2, which turns 3 and 5 into 1 and 3.
    EXPECT_EQ(lift53_forward({3, 0, 5}), (std::vector<double>{1, 3, -4}));
    EXPECT_EQ(lift53_inverse({1, 3, -4}), (std::vector<double>{3, 0, 5}));
    // With two values both neighbours of each are the same one: 20 - ((10 + 10) >> 1) = 10, then
    // 10 + ((10 + 10 + 2) >> 2) = 15.
    EXPECT_EQ(lift53_forward({10, 20}), (std::vector<double>{15, 10}));
    EXPECT_EQ(lift53_inverse({15, 10}), (std::vector<double>{10, 20}));
}

TEST(Lift53, TruncatesTowardZeroOnInput) {
    // The inverse after a non-unit quantiser sees fractions: -2.7 becomes -2, 2.7 becomes 2.
    EXPECT_EQ(lift53_inverse({2.7, -2.7}), lift53_inverse({2, -2}));
}

TEST(Lift97, FollowsTheStatedOperationOrder) {
    // Five values: half = 3, odds = 2; the right end mirrors e[2] into o[1]'s predict.
    const std::vector<double> x = {12.5, -3.0, 7.25, 100.0, 0.125};
    // The steps are written out one by one because the comparison below is bit for bit:
    // floating-point sums depend on their grouping, so a reordered or fused step could change the
    // last bit.
    double e[3] = {x[0], x[2], x[4]};
    double o[2] = {x[1], x[3]};
    o[0] = o[0] + (e[0] + e[1]) * kA;
    o[1] = o[1] + (e[1] + e[2]) * kA;
    // The first and last even values have a single odd neighbour, which is counted twice.
    e[0] = e[0] + (o[0] + o[0]) * kB;
    e[1] = e[1] + (o[0] + o[1]) * kB;
    e[2] = e[2] + (o[1] + o[1]) * kB;
    o[0] = o[0] + (e[0] + e[1]) * kG;
    o[1] = o[1] + (e[1] + e[2]) * kG;
    e[0] = e[0] + (o[0] + o[0]) * kD;
    e[1] = e[1] + (o[0] + o[1]) * kD;
    e[2] = e[2] + (o[1] + o[1]) * kD;
    const std::vector<double> expected = {e[0] * kK, e[1] * kK, e[2] * kK, o[0] / kK, o[1] / kK};
    EXPECT_TRUE(same_bits(lift97_forward(x), expected));

    const std::vector<double> back = lift97_inverse(lift97_forward(x));
    // Multiplying and dividing by the constants rounds, so the 9/7 round trip is close but not
    // exact, unlike the 5/3 one.
    for (size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(back[i], x[i], 1e-12);
}

namespace {

// Plain one-value-at-a-time lifting of a line of any length, straight from the definitions.
std::vector<double> plain_lift97_forward(const std::vector<double>& x) {
    // Five values give 3 evens and 2 odds, four give 2 and 2. The line needs at least two values:
    // with one, `odds` is 0 and the update step would index an empty vector.
    const size_t n = x.size(), half = (n + 1) / 2, odds = n / 2;
    std::vector<double> e(half), o(odds);
    for (size_t i = 0; i < half; ++i) e[i] = x[2 * i];
    for (size_t i = 0; i < odds; ++i) o[i] = x[2 * i + 1];
    const auto predict = [&](double c) {
        // For an even length the last odd value has no right neighbour, so the index is held at
        // the last even: with four values o[1] uses e[1] twice.
        for (size_t i = 0; i < odds; ++i) o[i] = o[i] + (e[i] + e[std::min(i + 1, half - 1)]) * c;
    };
    const auto update = [&](double c) {
        for (size_t i = 0; i < half; ++i) {
            // Clamps at both ends: the first even takes o[0] twice, and for an odd length the last
            // even takes the last odd twice. With five values, i = 2 reads o[1] and o[min(2, 1)].
            e[i] = e[i] + (o[i == 0 ? 0 : i - 1] + o[std::min(i, odds - 1)]) * c;
        }
    };
    // Each step reads what the one before it wrote, so the order of the four is part of the
    // result.
    predict(kA);
    update(kB);
    predict(kG);
    update(kD);
    std::vector<double> out;
    for (double v : e) out.push_back(v * kK);
    for (double v : o) out.push_back(v / kK);
    return out;
}

std::vector<double> plain_lift53_forward(const std::vector<double>& x) {
    const size_t n = x.size(), half = (n + 1) / 2, odds = n / 2;
    std::vector<int64_t> e(half), o(odds);
    // The cast drops the fraction toward zero, after which the whole lift runs in integers.
    for (size_t i = 0; i < half; ++i) e[i] = static_cast<int64_t>(x[2 * i]);
    for (size_t i = 0; i < odds; ++i) o[i] = static_cast<int64_t>(x[2 * i + 1]);
    // The right shift rounds down for negative sums as well, where a division would round toward
    // zero: -3 >> 1 is -2, but -3 / 2 is -1. The inverse can subtract the same amount again
    // because it sees the same evens.
    for (size_t i = 0; i < odds; ++i) o[i] -= (e[i] + e[std::min(i + 1, half - 1)]) >> 1;
    for (size_t i = 0; i < half; ++i) {
        // Adding 2 before the shift by 2 rounds the quarter to nearest: a sum of 6 gives 2, a sum
        // of 5 gives 1.
        e[i] += (o[i == 0 ? 0 : i - 1] + o[std::min(i, odds - 1)] + 2) >> 2;
    }
    std::vector<double> out;
    for (int64_t v : e) out.push_back(static_cast<double>(v));
    for (int64_t v : o) out.push_back(static_cast<double>(v));
    return out;
}

}  // namespace

// Every line length from 2 to 41 crosses the vector bodies and tails of the lifting loops.
TEST(Lift97, LinesOfEveryLengthMatchPlainLifting) {
    std::mt19937 random(17);
    std::uniform_real_distribution<double> value(-300.0, 300.0);
    for (size_t n = 2; n <= 41; ++n) {
        std::vector<double> x(n);
        for (auto& v : x) v = value(random);
        EXPECT_TRUE(same_bits(lift97_forward(x), plain_lift97_forward(x))) << n;
        std::vector<double> ints(n);
        // Whole numbers from -30000 to 29900, because the 5/3 lift would truncate fractions and
        // the exact round trip below could not hold.
        for (auto& v : ints) v = std::floor(value(random)) * 100;
        EXPECT_TRUE(same_bits(lift53_forward(ints), plain_lift53_forward(ints))) << n;
        EXPECT_TRUE(same_bits(lift53_inverse(lift53_forward(ints)), ints)) << n;
        const std::vector<double> back = lift97_inverse(lift97_forward(x));
        for (size_t i = 0; i < n; ++i) EXPECT_NEAR(back[i], x[i], 1e-9) << n;
    }
}

TEST(Lift97, ConstantLineIsNearlyAllLowPass) {
    const std::vector<double> out = lift97_forward(std::vector<double>(8, 100.0));
    // On a constant line the neighbours agree even at the ends, so every position of a kind has
    // the same value. The odds go from 100 to about -217.23, the evens to about 123.017, and the
    // second predict brings the odds back to nearly 0. Scaling gives 123.017 x 1.149604 = 141.42,
    // which is 100 times the square root of 2.
    for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(out[i], 141.421356, 1e-4);
    for (size_t i = 4; i < 8; ++i) EXPECT_LE(std::fabs(out[i]), 1e-6);
}

TEST(Transform, BlockedPassesMatchLineByLineLifting) {
    struct Case {
        size_t w, h;
        unsigned int levels;
    };
    // Widths below, at and across the column block, odd sizes, and every level count used.
    const Case cases[] = {{2, 2, 1},   {3, 5, 1},  {5, 3, 2},     {16, 16, 3},  {17, 9, 2},
                          {33, 40, 3}, {64, 8, 3}, {256, 256, 3}, {129, 130, 8}};
    std::mt19937 random(7);
    std::uniform_int_distribution<int> value(0, 65535);
    for (const bool rev : {true, false}) {
        // The 129 x 130 case goes as deep as its size allows: both sides shrink to 2 after seven
        // halvings, so the eighth level lifts a 2 x 2 corner.
        for (const auto& c : cases) {
            std::vector<double> plane(c.w * c.h);
            for (auto& v : plane) v = value(random);
            std::vector<double> expected = plane;
            forward_transform(plane, c.w, c.h, rev, c.levels);
            reference_forward(expected, c.w, c.h, rev, c.levels);
            EXPECT_TRUE(same_bits(plane, expected)) << c.w << "x" << c.h << " rev " << rev;

            // Perturb so the inverse sees non-integer input, as after a quantiser.
            for (auto& v : plane) v = v * 1.37 + 0.25;
            // Both inverses start from the same perturbed plane, so a mismatch here belongs to the
            // inverse and is not carried over from the forward pass.
            expected = plane;
            inverse_transform(plane, c.w, c.h, rev, c.levels);
            reference_inverse(expected, c.w, c.h, rev, c.levels);
            EXPECT_TRUE(same_bits(plane, expected)) << c.w << "x" << c.h << " rev " << rev;
        }
    }
}

// The integer route of the reversible transform gives the binary64 route's values for every
// plane it accepts, up to the deepest transform and at the edge of the accepted range, where
// alternating extremes grow the fastest.
TEST(Transform, IntegerRouteMatchesBinary64Route) {
    struct Case {
        size_t w, h;
        unsigned int levels;
        int64_t limit;
        bool alternating;
    };
    // The largest magnitude truncate_plane accepts, so the cases using it test the integer route
    // at its limit.
    const int64_t edge = static_cast<int64_t>(kExactIntegerLimit);
    const Case cases[] = {{2, 2, 1, 255, false},      {3, 5, 1, 65535, false},
                          {17, 9, 2, 65535, false},   {64, 64, 3, 1000, false},
                          {256, 256, 8, edge, true},  {256, 256, 8, edge, false},
                          {129, 130, 8, edge, true},  {40, 33, 3, edge, false}};
    std::mt19937_64 random(11);
    for (const auto& c : cases) {
        std::uniform_int_distribution<int64_t> value(-c.limit, c.limit);
        std::vector<int64_t> ints(c.w * c.h);
        for (size_t i = 0; i < ints.size(); ++i) {
            const bool odd = ((i % c.w) + (i / c.w)) % 2 == 1;
            // A checkerboard: x + y even gives +limit, odd gives -limit. Neighbours have opposite
            // signs along both axes, so the first predict already doubles the size: -L - ((L + L)
            // >> 1) = -2L.
            ints[i] = c.alternating ? (odd ? -c.limit : c.limit) : value(random);
        }
        std::vector<double> plane(ints.begin(), ints.end());
        std::vector<int64_t> truncated;
        // Must succeed even at the limit, otherwise the comparison below would cover planes the
        // integer route is not meant to take.
        ASSERT_TRUE(truncate_plane(plane, truncated));
        EXPECT_EQ(truncated, ints);

        std::vector<double> inverse = plane;
        // The raw values are fed to the inverse as if they were coefficients; the inverse has to
        // agree on any plane in range, not just on forward output.
        inverse_transform(inverse, c.w, c.h, true, c.levels);
        std::vector<int64_t> inverse_ints = ints;
        inverse_transform_int(inverse_ints, c.w, c.h, c.levels);
        // Converting an integer never gives -0.0, so the bit comparison also fails if the binary64
        // route leaves a negative zero.
        EXPECT_TRUE(same_bits(inverse, std::vector<double>(inverse_ints.begin(), inverse_ints.end())))
            << c.w << "x" << c.h << " levels " << c.levels;

        std::vector<double> forward = plane;
        forward_transform(forward, c.w, c.h, true, c.levels);
        std::vector<int64_t> forward_ints = ints;
        forward_transform_int(forward_ints, c.w, c.h, c.levels);
        EXPECT_TRUE(same_bits(forward, std::vector<double>(forward_ints.begin(), forward_ints.end())))
            << c.w << "x" << c.h << " levels " << c.levels;
    }
}

// wavelet_inverse of the reversible transform, whichever route it takes (integers when the
// dequantised values allow, binary64 otherwise), matches the plain binary64 inverse followed
// by clamped rounding, for each sample width.
TEST(Kernels, ReversibleInverseMatchesBinary64Route) {
    std::mt19937 random(23);
    std::uniform_int_distribution<int64_t> value(-3000, 3000);
    const size_t w = 24, h = 20;
    // Halves of q put exact ties into the products; without a level nothing truncates them.
    for (const unsigned int levels : {0U, 1U, 3U})
    for (const double q : {1.0, 1.37, 0.25, 0.5, 2.5, 4294967296.0}) {
        for (const uint8_t bps : {uint8_t{1}, uint8_t{2}}) {
            std::vector<int64_t> coefficients(w * h);
            for (auto& c : coefficients) c = value(random);
            coefficients[0] = 4000;  // a bright low-pass value
            const std::vector<uint8_t> got =
                wavelet_inverse(coefficients.data(), coefficients.size(), w, h, bps, true, levels, q);
            std::vector<double> plane(w * h);
            // The reference multiplies in binary64 and leaves fractions in place; where there are
            // levels, the 5/3 inverse itself truncates them. With q = 2^32 the products reach
            // about 1.7e13.
            for (size_t i = 0; i < plane.size(); ++i) plane[i] = static_cast<double>(coefficients[i]) * q;
            inverse_transform(plane, w, h, true, levels);
            std::vector<uint8_t> expected;
            const int64_t top = bps == 1 ? 255 : 65535;
            for (const double v : plane) {
                // Rounds first and clamps second, in 64 bits, so values far outside the sample
                // range end at 0 or `top` instead of wrapping.
                const int64_t s = std::clamp<int64_t>(round_to_int64(v), 0, top);
                expected.push_back(static_cast<uint8_t>(s));
                // Two-byte samples are stored low byte first: 300 becomes 0x2C, 0x01.
                if (bps == 2) expected.push_back(static_cast<uint8_t>(s >> 8));
            }
            EXPECT_EQ(got, expected) << "q " << q << " bps " << int(bps) << " levels " << levels;
        }
    }
}

TEST(Transform, TruncatePlaneRefusesOutsideTheRange) {
    std::vector<int64_t> ints;
    // The limit itself is still accepted, and fractions are cut toward zero.
    EXPECT_TRUE(truncate_plane({-2.7, 2.7, 0.0, kExactIntegerLimit}, ints));
    EXPECT_EQ(ints, (std::vector<int64_t>{-2, 2, 0, static_cast<int64_t>(kExactIntegerLimit)}));
    // One value out of range refuses the whole plane, even though the value before it fits.
    EXPECT_FALSE(truncate_plane({1.0, kExactIntegerLimit * 2}, ints));
    // NaN makes every ordered comparison false, so a check that looks for values above or below
    // the range would miss it.
    EXPECT_FALSE(truncate_plane({std::nan("")}, ints));
}

TEST(Transform, FiveThreeRoundTripsSixteenBitPlanes) {
    std::mt19937 random(3);
    std::uniform_int_distribution<int> byte(0, 255);
    struct Case {
        uint32_t w, h;
        unsigned int levels;
    };
    for (const auto& [w, h, levels] : {Case{3, 3, 1}, Case{7, 5, 2}, Case{100, 37, 3}}) {
        std::vector<uint8_t> plane(size_t{w} * h * 2);
        for (auto& b : plane) b = static_cast<uint8_t>(byte(random));
        plane[0] = plane[1] = 0xFF;  // 65535 survives the round trip
        // A quantiser of 1.0 leaves the integer coefficients unchanged, and the 5/3 lift is
        // reversible, so the bytes must come back exactly.
        const std::vector<int64_t> coefficients =
            wavelet_forward(plane.data(), w, h, 2, true, levels, 1.0);
        EXPECT_EQ(
            wavelet_inverse(coefficients.data(), coefficients.size(), w, h, 2, true, levels, 1.0),
            plane);
    }
}

TEST(Kernels, LevelZeroQuantisesAndClamps) {
    const uint8_t samples[] = {1, 2, 3, 5};
    // The quotients 0.5, 1, 1.5 and 2.5 round to 1, 1, 2 and 3, halves away from zero. A negative
    // quantiser is accepted and mirrors the results.
    EXPECT_EQ(wavelet_forward(samples, 2, 2, 1, false, 0, 2.0), (std::vector<int64_t>{1, 1, 2, 3}));
    EXPECT_EQ(wavelet_forward(samples, 2, 2, 1, true, 0, -2.0),
              (std::vector<int64_t>{-1, -1, -2, -3}));

    // -0.6 rounds to -1 and clamps to 0; 255.5 rounds to 256 and clamps to 255.
    const int64_t low[] = {-1, 1};
    EXPECT_EQ(wavelet_inverse(low, 2, 2, 1, 1, false, 0, 0.6), (std::vector<uint8_t>{0, 1}));
    const int64_t high[] = {1};
    EXPECT_EQ(wavelet_inverse(high, 1, 1, 1, 1, false, 0, 255.5), (std::vector<uint8_t>{255}));
    EXPECT_EQ(wavelet_inverse(high, 1, 1, 1, 2, false, 0, 70000.0),
              (std::vector<uint8_t>{0xFF, 0xFF}));
    // Three bytes per sample: the low byte of the clamped value, the others left zero.
    const int64_t wide[] = {300, 2};
    // The limit for this width is above 255, otherwise 300 would have become 0xFF. 300 is 0x12C,
    // and its low byte 0x2C is what gets stored.
    EXPECT_EQ(wavelet_inverse(wide, 2, 2, 1, 3, false, 0, 1.0),
              (std::vector<uint8_t>{0x2C, 0, 0, 2, 0, 0}));
}

// With no level there is no lift, so the dequantised product is rounded halves away from
// zero and clamped, by both transforms alike: nothing truncates it.
TEST(Kernels, LevelZeroRoundsProductsHalvesAwayFromZero) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        int64_t coefficient;
        double q;
        uint8_t bps;
        std::vector<uint8_t> expected;
    };
    // 0.49999999999999994 is the largest double below one half; adding 0.5 to it gives exactly
    // 1.0, so rounding by adding a half and flooring would return 1 instead of 0. 511.5 becomes
    // 512, stored as 0x00, 0x02, and a NaN product becomes 0.
    const Case cases[] = {
        {1, 254.5, 1, {255}},       {1, 2.5, 1, {3}},          {3, 0.5, 1, {2}},
        {1, 7.3, 2, {7, 0}},        {5, 0.5, 1, {3}},          {-1, 0.5, 1, {0}},
        {-3, -0.5, 1, {2}},         {1, 0.49999999999999994, 1, {0}},
        {1, 255.5, 1, {255}},       {1, 65534.5, 2, {0xFF, 0xFF}},
        {1, 511.5, 2, {0x00, 0x02}}, {-1, 511.5, 2, {0, 0}},  {1, nan, 1, {0}},
        {1, nan, 2, {0, 0}},
    };
    for (const auto& c : cases) {
        for (const bool rev : {true, false}) {
            EXPECT_EQ(wavelet_inverse(&c.coefficient, 1, 1, 1, c.bps, rev, 0, c.q), c.expected)
                << c.coefficient << " x " << c.q << " bps " << int{c.bps} << " rev " << rev;
        }
    }
    // The same rule over a whole plane, where the integer route would otherwise apply.
    std::vector<int64_t> odd(64);
    // Odd numbers times 0.5 are all exact ties: 1 gives 0.5 and rounds to 1, 127 gives 63.5 and
    // rounds to 64. Truncating would yield i instead of i + 1.
    for (size_t i = 0; i < odd.size(); ++i) odd[i] = static_cast<int64_t>(2 * i + 1);
    const std::vector<uint8_t> plane = wavelet_inverse(odd.data(), 64, 8, 8, 1, true, 0, 0.5);
    for (size_t i = 0; i < plane.size(); ++i) EXPECT_EQ(plane[i], i + 1) << i;
}

TEST(Kernels, ForwardRefusals) {
    // Sized for the largest shape in the table, so the accepted cases read within it.
    const std::vector<uint8_t> plane(129 * 130, 9);
    const uint8_t* p = plane.data();
    struct Case {
        const uint8_t* data;
        uint32_t w, h;
        unsigned int levels;
        double q;
        bool accepted;
    };
    // A level needs at least 2 values on both sides. 129 x 130 still has 2 x 2 at its eighth level
    // but not at a ninth; 3 x 4 shrinks to 2 x 2 and allows two levels, while 2 x 4 shrinks to 1 x
    // 2 and does not. Negative zero equals zero and is refused as a quantiser, while -3.0 is
    // accepted.
    const Case cases[] = {
        {p, 129, 130, 8, 1.0, true}, {p, 129, 130, 9, 1.0, false},   {p, 4, 4, 1, 0.0, false},
        {p, 4, 4, 1, -0.0, false},   {nullptr, 4, 4, 1, 1.0, false}, {p, 0, 4, 1, 1.0, false},
        {p, 4, 0, 1, 1.0, false},    {p, 4, 4, 1, -3.0, true},       {p, 3, 4, 2, 1.0, true},
        {p, 2, 4, 2, 1.0, false},  // rw would reach 1
        {p, 1, 1, 0, 1.0, true},     {p, 1, 4, 1, 1.0, false},
    };
    for (const auto& c : cases) {
        const std::string text = error_text<std::invalid_argument>(
            [&] { wavelet_forward(c.data, c.w, c.h, 1, true, c.levels, c.q); });
        EXPECT_EQ(text, c.accepted ? "accepted" : "invalid wavelet input")
            << c.w << "x" << c.h << " levels " << c.levels << " q " << c.q;
    }
}

TEST(Kernels, InverseRefusals) {
    // One more value than 4 x 4 needs, so the call with a count of 17 still describes memory that
    // exists.
    const std::vector<int64_t> c(17, 0);
    const auto call = [&](size_t count, uint32_t w, uint32_t h, uint8_t bps, unsigned levels) {
        return error_text<std::invalid_argument>(
            [&] { wavelet_inverse(c.data(), count, w, h, bps, true, levels, 1.0); });
    };
    EXPECT_EQ(call(16, 4, 4, 1, 2), "accepted");
    EXPECT_EQ(call(17, 4, 4, 1, 2), "invalid coefficient count");
    EXPECT_EQ(call(15, 4, 4, 1, 2), "invalid coefficient count");
    EXPECT_EQ(call(16, 4, 4, 0, 2), "invalid coefficient count");
    // A side of 4 is 2, then 1 after two levels, so a third level would have nothing to pair.
    EXPECT_EQ(call(16, 4, 4, 1, 3), "invalid coefficient count");  // 4 <= 2^2
    // A level count this large must be refused before it is used as a shift, since shifting a
    // 64-bit value by 64 or more is undefined.
    EXPECT_EQ(call(4, 2, 2, 1, 100), "invalid coefficient count");
    EXPECT_EQ(call(0, 0, 5, 1, 1000), "accepted");  // nothing to lift
}

TEST(Kernels, ExtremeCoefficientsStayDefined) {
    // Only damaged data carries such values; the result is clamped samples, never UB.
    const int64_t max = std::numeric_limits<int64_t>::max();
    const int64_t min = std::numeric_limits<int64_t>::min();
    const std::vector<int64_t> c = {max, min, max, min, min, max, min, max,
                                    max, max, min, min, 0,   max, min, 1};
    for (const bool rev : {true, false}) {
        // Large coefficients times 1e300 overflow to infinity, and the zero coefficient times
        // infinity is NaN, so both reach the lifting and the rounding. The size is asserted, 16
        // samples of 2 bytes, because the values themselves carry no meaning.
        for (const double q : {1.0, 1e300, std::nan(""), std::numeric_limits<double>::infinity()}) {
            EXPECT_EQ(wavelet_inverse(c.data(), 16, 4, 4, 2, rev, 2, q).size(), 32U);
        }
    }
    const uint8_t samples[16] = {255, 0, 255, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // Dividing by a subnormal this small overflows to infinity, which the rounding has to
    // saturate.
    EXPECT_EQ(wavelet_forward(samples, 4, 4, 1, false, 2, 1e-320).size(), 16U);
    // A NaN quantiser is not refused as zero is; the quotients are NaN and round to 0.
    EXPECT_EQ(wavelet_forward(samples, 4, 4, 1, true, 2, std::nan("")),
              std::vector<int64_t>(16, 0));
}

TEST(Rounding, HalvesAwayFromZeroAndSaturates) {
    const double inf = std::numeric_limits<double>::infinity();
    const int64_t max = std::numeric_limits<int64_t>::max();
    const int64_t min = std::numeric_limits<int64_t>::min();
    struct Case {
        double value;
        int64_t rounded, truncated;
    };
    // 4503599627370497 is 2^52 + 1, where doubles are 1 apart: adding 0.5 would round to the even
    // neighbour, 2^52 + 2. -2^63 is exactly the smallest int64_t and passes unchanged, while
    // infinities and 1e300 saturate.
    const Case cases[] = {
        {2.5, 3, 2},
        {-2.5, -3, -2},
        {0.49999999999999994, 0, 0},
        {-0.5, -1, 0},
        {1.5, 2, 1},
        {4503599627370497.0, 4503599627370497, 4503599627370497},
        {std::nan(""), 0, 0},
        {inf, max, max},
        {-inf, min, min},
        {1e300, max, max},
        {-9223372036854775808.0, min, min},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(round_to_int64(c.value), c.rounded) << c.value;
        EXPECT_EQ(truncate_to_int64(c.value), c.truncated) << c.value;
    }
}

// The sample conversion of the inverse equals clamping round_to_int64, at and around every
// boundary: halves, the ends of the range, NaN and infinities.
TEST(Rounding, SampleConversionMatchesClampedRounding) {
    // Ties are listed with their closest neighbours on either side, since a conversion that adds
    // 0.5 or clamps before rounding would go wrong there first.
    const double specials[] = {-1e300, -65536.5, -1.0, -0.5, -0.49999999999999994, -0.0, 0.0,
                               0.25, 0.49999999999999994, 0.5, 0.5000000000000001, 1.5, 2.5,
                               254.49999999999997, 254.5, 254.50000000000003, 255.0, 255.4,
                               255.5, 256.0, 65534.5, 65535.49999999999, 65535.5, 65536.0,
                               1e18, 1e300, std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::quiet_NaN()};
    std::mt19937 random(5);
    std::uniform_real_distribution<double> spread(-10.0, 70000.0);
    std::vector<double> values(std::begin(specials), std::end(specials));
    for (int i = 0; i < 20000; ++i) values.push_back(spread(random));
    // Uniform draws almost never land on a tie, so exact halves are made on purpose by flooring
    // and adding 0.5.
    for (int i = 0; i < 2000; ++i) values.push_back(std::floor(spread(random)) + 0.5);
    for (const uint32_t maximum : {0xFFu, 0xFFFFu}) {
        for (const double v : values) {
            const int64_t expected =
                std::clamp<int64_t>(round_to_int64(v), 0, static_cast<int64_t>(maximum));
            EXPECT_EQ(static_cast<int64_t>(to_sample(v, maximum)), expected) << v;
        }
    }
}

TEST(Indices, NextPowerOfTwo) {
    // The result is at least 2, even for 0 and 1, and stops at 2^31, because the next power does
    // not fit in 32 bits.
    const std::pair<uint32_t, uint32_t> cases[] = {{0, 2},
                                                   {1, 2},
                                                   {2, 2},
                                                   {3, 4},
                                                   {5, 8},
                                                   {200, 256},
                                                   {256, 256},
                                                   {257, 512},
                                                   {1u << 31, 1u << 31},
                                                   {0xFFFFFFFF, 1u << 31}};
    for (const auto& [value, power] : cases) EXPECT_EQ(next_power_of_two(value), power) << value;
}

TEST(Indices, SymmetricIndexRepeatsTheEdge) {
    // The pattern runs forward, then backward, with both edges repeated, so its period is twice
    // the length: for 3 that is 6, and index 7 reads the same as index 1.
    const uint32_t expected[] = {0, 1, 2, 2, 1, 0, 0, 1};
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(symmetric_index(i, 3), expected[i]) << i;
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(symmetric_index(i, 1), 0U);
    // 5 wide padded to 8: columns 5, 6, 7 repeat 4, 3, 2.
    EXPECT_EQ(symmetric_index(5, 5), 4U);
    EXPECT_EQ(symmetric_index(6, 5), 3U);
    EXPECT_EQ(symmetric_index(7, 5), 2U);
    // Twice this length is 2^32, which is 0 in 32 bits, so the period has to be computed in a
    // wider type. The first index past the end repeats the last one, 0x7FFFFFFF.
    EXPECT_EQ(symmetric_index(0x80000000, 0x80000000), 0x7FFFFFFFU);  // no 32-bit wrap
}

TEST(Subbands, OrderAndInverse) {
    // 4 x 4, one level: LL (2x2), then HL, LH, HH blocks.
    std::vector<int64_t> raster(16);
    // Each value is its own raster position, so the expected list reads directly as the order in
    // which positions are visited.
    for (int i = 0; i < 16; ++i) raster[i] = i;
    const std::vector<int64_t> expected = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};
    EXPECT_EQ(reorder_subbands(raster, 4, 4, 1), expected);
    EXPECT_EQ(restore_raster_order(expected, 4, 4, 1), raster);

    std::vector<int64_t> wide(8 * 4);
    for (size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<int64_t>(i) * 3 - 40;
    // All values differ and some are negative, so a swapped or dropped position shows up. Two
    // levels take 8 x 4 down to a 2 x 1 low-pass block.
    EXPECT_EQ(restore_raster_order(reorder_subbands(wide, 8, 4, 2), 8, 4, 2), wide);
}

TEST(Subbands, UncoveredPositionsStayZero) {
    // 3 x 3 with one level: LL 1x1 and three 1x1 bands cover 4 of 9 positions.
    const std::vector<int64_t> raster = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // The band sides are 3 >> 1 = 1, so the positions holding 1, 2, 4 and 5 are taken and the rest
    // of the output stays 0.
    EXPECT_EQ(reorder_subbands(raster, 3, 3, 1), (std::vector<int64_t>{1, 2, 4, 5, 0, 0, 0, 0, 0}));
    EXPECT_EQ(restore_raster_order(raster, 3, 3, 1),
              (std::vector<int64_t>{1, 2, 0, 3, 4, 0, 0, 0, 0}));
    // Nine values cannot fill 4 x 3 = 12 positions.
    EXPECT_THROW(reorder_subbands(raster, 4, 3, 1), std::invalid_argument);
}

// The band-wise 9/7 inverse gives the samples of the raster-plane route bit for bit: whole
// planes and the top-left parts it lifts only as far as needed, every level count, one and
// two bytes per sample, sparse and dense bands, and values large enough to overflow to
// infinities and NaN.
TEST(BandInverse, MatchesTheRasterPlaneRoute) {
    struct Case {
        uint32_t width, height;
        unsigned int levels;
        uint32_t out_width, out_height;
    };
    const Case cases[] = {
        {256, 256, 3, 256, 256}, {256, 256, 3, 200, 144}, {128, 256, 3, 88, 144},
        {16, 16, 3, 16, 16},     {16, 16, 3, 1, 1},       {8, 4, 2, 5, 3},
        {2, 2, 1, 1, 1},         {2, 2, 1, 2, 2},         {64, 32, 5, 33, 17},
        {256, 8, 3, 256, 1},     {24, 40, 3, 23, 40},     {48, 16, 4, 47, 9},
        {256, 256, 8, 255, 7},   {32, 64, 2, 3, 64},      {64, 64, 3, 12, 13},
    };
    struct Fill {
        double density, magnitude, q;
    };
    // The last fill overflows on purpose: 4e18 still fits in int64_t, but times 1e300 it becomes
    // infinite, and opposite infinities add up to NaN.
    const Fill fills[] = {{0.05, 40, 9.5}, {0.9, 300, 0.75}, {0.5, 4e18, 1e300}};
    std::mt19937_64 rng(20261216);
    for (const auto& c : cases) {
        const size_t count = size_t{c.width} * c.height;
        for (const auto& fill : fills) {
            std::uniform_real_distribution<double> uniform(0.0, 1.0);
            std::vector<int64_t> ordered(count, 0);
            std::vector<uint32_t> positions;
            std::vector<double> values;
            for (size_t k = 0; k < count; ++k) {
                // Skipped positions are left out of the sparse lists and stay 0 in `ordered`. A
                // kept value can still truncate to 0, so the lists may contain explicit zeros.
                if (uniform(rng) >= fill.density) continue;
                ordered[k] = static_cast<int64_t>((uniform(rng) * 2 - 1) * fill.magnitude);
                positions.push_back(static_cast<uint32_t>(k));
                // The band-wise route takes dequantised values, formed here by the same
                // multiplication as the raster reference so that both start from equal bits.
                values.push_back(static_cast<double>(ordered[k]) * fill.q);
            }
            const std::vector<int64_t> raster =
                restore_raster_order(ordered, c.width, c.height, c.levels);
            // The reconstructed values themselves, bit for bit.
            std::vector<double> plane_values(count);
            for (size_t i = 0; i < count; ++i) {
                plane_values[i] = static_cast<double>(raster[i]) * fill.q;
            }
            inverse_transform(plane_values, c.width, c.height, false, c.levels);
            // Three spare values per row, prefilled with -7.0 in both buffers, reveal any write
            // beyond the requested width.
            const size_t values_stride = c.out_width + 3;
            std::vector<double> got_values(values_stride * c.out_height, -7.0);
            std::vector<double> want_values = got_values;
            inverse97_band_values(positions.data(), values.data(), positions.size(), c.width,
                                  c.height, c.levels, c.out_width, c.out_height,
                                  got_values.data(), values_stride);
            for (size_t y = 0; y < c.out_height; ++y) {
                // The reference lifts the full plane and is cropped afterwards, which is what the
                // partial inverse must reproduce.
                std::copy_n(&plane_values[y * c.width], c.out_width,
                            &want_values[y * values_stride]);
            }
            // Which NaN comes out of a sum of two NaNs is the compiler's choice of operand
            // order; a NaN anywhere rounds to sample 0, so any NaN stands for any other.
            for (size_t i = 0; i < got_values.size(); ++i) {
                // Both sides must be NaN to be treated as equal; a NaN on one side alone still
                // fails the comparison.
                if (std::isnan(got_values[i]) && std::isnan(want_values[i])) {
                    got_values[i] = want_values[i] = 0.0;
                }
            }
            EXPECT_TRUE(same_bits(got_values, want_values))
                << c.width << "x" << c.height << "/" << c.levels << " -> " << c.out_width << "x"
                << c.out_height << " density " << fill.density;
            for (const uint8_t bps : {1, 2}) {
                const std::vector<uint8_t> plane = wavelet_inverse(
                    raster.data(), count, c.width, c.height, bps, false, c.levels, fill.q);
                // Written as the middle channel of three, rows a little apart.
                const size_t step = 3 * size_t{bps};
                // For 200 columns of two bytes the step is 6 and the stride 1205. The 0xA5 fill in
                // the other channels and in the 5 spare bytes has to survive.
                const size_t stride = c.out_width * step + 5;
                std::vector<uint8_t> got(stride * c.out_height, 0xA5);
                ASSERT_TRUE(inverse97_bands_applies(c.width, c.height, c.levels));
                inverse97_bands(positions.data(), values.data(), positions.size(), c.width,
                                c.height, c.levels, c.out_width, c.out_height, bps,
                                got.data() + bps, stride, step);
                std::vector<uint8_t> want(got.size(), 0xA5);
                for (size_t y = 0; y < c.out_height; ++y) {
                    for (size_t x = 0; x < c.out_width; ++x) {
                        // Copies one sample from the tightly packed reference into the interleaved
                        // layout, shifted by `bps` to hit the middle channel.
                        std::memcpy(&want[y * stride + x * step + bps],
                                    &plane[(y * c.width + x) * bps], bps);
                    }
                }
                EXPECT_EQ(got, want) << c.width << "x" << c.height << "/" << c.levels << " -> "
                                     << c.out_width << "x" << c.out_height << " bps "
                                     << int{bps} << " density " << fill.density;
            }
        }
    }
}

TEST(BandInverse, ShapesItTakes) {
    EXPECT_TRUE(inverse97_bands_applies(256, 256, 3));
    // 24 = 3 x 8 shows that sides need to be multiples of 2^levels, not powers of two.
    EXPECT_TRUE(inverse97_bands_applies(24, 8, 3));
    EXPECT_FALSE(inverse97_bands_applies(20, 8, 3));  // 20 is not a multiple of 8
    EXPECT_FALSE(inverse97_bands_applies(8, 8, 0));
    // Zero is a multiple of everything, so an empty side needs its own refusal.
    EXPECT_FALSE(inverse97_bands_applies(0, 8, 1));
    // Divisibility is not the reason here, as 512 is a multiple of 2^9.
    EXPECT_FALSE(inverse97_bands_applies(512, 512, 9));
    const double value = 1.0;
    const uint32_t position = 0;
    uint8_t out[4] = {};
    // Asks for 5 columns of a plane 4 wide. The refusal has to come before any write, because
    // `out` holds just 4 bytes.
    EXPECT_EQ(error_text<std::invalid_argument>([&] {
                  inverse97_bands(&position, &value, 1, 4, 4, 1, 5, 1, 1, out, 4, 1);
              }),
              "invalid wavelet band shape");
}
