// Image comparison: strides, identities, error codes and an untouched result on failure.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "v2_core.h"

using namespace kelp::v2;
using Bytes = std::vector<uint8_t>;

// Both images hold 12 samples but differ in row length, so reading either one with the other's
// stride would pair the second row wrongly.
TEST(CompareImages, ReadsThroughEachViewsOwnStride) {
    // 3 x 2 pixels, 2 channels, 16-bit: packed rows of 12 bytes.
    const Bytes packed = {1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0,
                          7, 0, 8, 0, 9, 0, 10, 0, 11, 0, 0xFF, 0xFF};
    // The same samples, minus 1 in sample 0 and 0xFFFF in the last, in rows of 15 bytes whose
    // padding holds garbage that must never be read.
    const Bytes padded = {0, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 0xAA, 0xBB, 0xCC,
                          7, 0, 8, 0, 9, 0, 10, 0, 11, 0, 0, 0, 0xDD, 0xEE, 0xFF};
    // The numbers are width, height, channels, bytes per sample and row stride, here 3 * 2 * 2 =
    // 12 bytes for a packed row.
    const ImageView a{packed.data(), 3, 2, 2, 2, 12};
    const ImageView b{padded.data(), 3, 2, 2, 2, 15};
    CompareResult result;
    ASSERT_TRUE(compare_images(a, b, 16, result));
    // The difference comes back packed, 24 bytes without padding, with 16-bit samples stored low
    // byte first. The last sample, 0xFFFF against 0, fills bytes 22 and 23.
    Bytes expected(24, 0);
    expected[0] = 1;
    expected[22] = 0xFF;
    expected[23] = 0xFF;
    EXPECT_EQ(result.difference, expected);
    EXPECT_EQ(result.maximum_error, 65535U);
    // The mean is over samples, not pixels: 3 * 2 * 2 = 12. The sum, 4294836226, is divided in
    // long double and rounded to double once, because the comparison is exact.
    const long double squared = 1.0L + 65535.0L * 65535.0L;
    EXPECT_EQ(result.mse, static_cast<double>(squared / 12));
    // The peak is the full 16-bit range, 65535. With an error close to peak squared over 12, this
    // gives about 10.8 dB.
    EXPECT_EQ(result.psnr, 10.0 * std::log10(65535.0 * 65535.0 / result.mse));

    // Symmetric, and the same through the packed copy of the padded image.
    const Bytes repacked = {0, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0,
                            7, 0, 8, 0, 9, 0, 10, 0, 11, 0, 0, 0};
    CompareResult again;
    // With the arguments swapped, sample 0 is 0 against 1, so a plain unsigned subtraction would
    // wrap where an absolute difference gives 1.
    ASSERT_TRUE(compare_images(ImageView{repacked.data(), 3, 2, 2, 2, 12}, a, 16, again));
    EXPECT_EQ(again.difference, result.difference);
    EXPECT_EQ(again.mse, result.mse);
}

TEST(CompareImages, IdenticalImages) {
    const Bytes pixels = {10, 20, 30, 40, 50, 60};
    const ImageView view{pixels.data(), 2, 1, 3, 1, 6};
    CompareResult result;
    result.difference = {1, 2, 3, 4, 5, 6, 7, 8};  // replaced, not appended to
    ASSERT_TRUE(compare_images(view, view, 8, result));
    EXPECT_EQ(result.difference, Bytes(6, 0));
    EXPECT_EQ(result.mse, 0.0);
    EXPECT_EQ(result.maximum_error, 0U);
    // Zero error leaves no finite ratio, and the contract is infinity, not NaN or a large number.
    EXPECT_EQ(result.psnr, std::numeric_limits<double>::infinity());
}

TEST(CompareImages, RefusalsLeaveTheResultUntouched) {
    const Bytes pixels(64, 7);
    const uint8_t* p = pixels.data();
    struct Case {
        ImageView first, second;
        uint8_t bit_depth;
        ErrorCode code;
        const char* message;
    };
    // The first three rows each contain one view that is invalid by itself. The next four pair
    // valid views that differ in channels, width, height or sample size. The last three match each
    // other but not the bit depth: 12 is refused with two-byte samples, 10 needs two bytes and 8
    // needs one.
    const Case cases[] = {
        {{nullptr, 2, 2, 1, 1, 2}, {p, 2, 2, 1, 1, 2}, 8, ErrorCode::InvalidArgument,
         "invalid image view"},
        {{p, 2, 2, 1, 1, 2}, {p, 2, 2, 17, 1, 34}, 8, ErrorCode::InvalidArgument,
         "invalid image view"},
        {{p, 2, 2, 1, 1, 1}, {p, 2, 2, 1, 1, 2}, 8, ErrorCode::InvalidArgument,
         "row stride is too small"},
        {{p, 2, 2, 1, 1, 2}, {p, 2, 2, 2, 1, 4}, 8, ErrorCode::InvalidArgument,
         "images are not comparable"},
        {{p, 2, 2, 1, 1, 2}, {p, 1, 2, 1, 1, 2}, 8, ErrorCode::InvalidArgument,
         "images are not comparable"},
        {{p, 2, 2, 1, 1, 2}, {p, 2, 1, 1, 1, 2}, 8, ErrorCode::InvalidArgument,
         "images are not comparable"},
        {{p, 2, 2, 1, 2, 4}, {p, 2, 2, 1, 1, 4}, 16, ErrorCode::InvalidArgument,
         "images are not comparable"},
        {{p, 2, 2, 1, 2, 4}, {p, 2, 2, 1, 2, 4}, 12, ErrorCode::InvalidArgument,
         "images are not comparable"},
        {{p, 2, 2, 1, 1, 2}, {p, 2, 2, 1, 1, 2}, 10, ErrorCode::InvalidArgument,
         "images are not comparable"},
        {{p, 2, 2, 1, 2, 4}, {p, 2, 2, 1, 2, 4}, 8, ErrorCode::InvalidArgument,
         "images are not comparable"},
    };
    for (const Case& c : cases) {
        CompareResult result;
        // These marker values must survive the call, so every check has to come before the first
        // write to the result.
        result.difference = {5};
        result.mse = 2.5;
        const Status status = compare_images(c.first, c.second, c.bit_depth, result);
        EXPECT_EQ(status.code, c.code) << c.message;
        EXPECT_EQ(status.message, c.message);
        EXPECT_EQ(result.difference, Bytes{5});
        EXPECT_EQ(result.mse, 2.5);
    }
}

TEST(CompareImages, SampleCountBeyond64BitsIsAResourceLimit) {
    // Never read: the size check fails before any sample is touched.
    const uint8_t byte = 0;
    // Width times height alone still fits in 64 bits, and the 16 channels push the count past
    // 2^64. The stride is exactly one row, so the view is not refused earlier for a short stride.
    const ImageView huge{&byte, 0xFFFFFFFFU, 0xFFFFFFFFU, 16, 1, 16ULL * 0xFFFFFFFFU};
    CompareResult result;
    result.mse = 1.5;
    const Status status = compare_images(huge, huge, 8, result);
    EXPECT_EQ(status.code, ErrorCode::ResourceLimit);
    EXPECT_EQ(result.mse, 1.5);
}
