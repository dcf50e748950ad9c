// Error-bounded encoding: every decoded sample within max_error of the original, through the
// ordinary decoder, over images that stress the closed loop, the colour transform and the
// sample range.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "codecs/near_lossless.h"
#include "v2_core.h"

using namespace kelp::v2;

namespace {

// Photo is smooth with slight noise, Noise covers the full range, and Flat is a faint checkerboard
// of 8 x 8 blocks. Extremes uses only the lowest and highest sample, and Stripes alternates
// columns between the highest sample and nearly zero, where a reconstruction can easily leave the
// range.
enum class Kind { Photo, Noise, Flat, Extremes, Stripes };

// Samples of `kind` on the full range of `depth`, as packed little-endian bytes.
std::vector<uint8_t> image(Kind kind, uint32_t w, uint32_t h, uint8_t ch, uint8_t depth) {
    // 255, 1023 or 65535 for depths 8, 10 and 16.
    const uint32_t top = (1u << depth) - 1;
    const uint8_t bps = depth == 8 ? 1 : 2;
    std::vector<uint8_t> px;
    // The xorshift state must not be zero, or it would stay zero. It advances once per sample
    // whatever the kind, so images are reproducible.
    uint32_t state = 2463534242u;
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            for (uint8_t c = 0; c < ch; ++c) {
                state ^= state << 13;
                state ^= state >> 17;
                state ^= state << 5;
                double v = 0;
                switch (kind) {
                    case Kind::Photo:
                        // Stays between 0.05 and about 0.96, clear of both ends of the range.
                        v = 0.5 + 0.35 * std::sin((x + 3.0 * c) / 9.0) * std::cos(y / 13.0) +
                            0.1 * std::sin((x * y) / 300.0) + (state % 7) / 700.0;
                        break;
                    // The remainder runs from 0 to 99999, so both 0.0 and 1.0 can occur.
                    case Kind::Noise: v = (state % 100000) / 99999.0; break;
                    case Kind::Flat: v = 0.3 + ((x / 8 + y / 8) % 2) * 0.01; break;
                    case Kind::Extremes: v = ((x + y + c) % 3 == 0) ? 0.0 : 1.0; break;
                    // The dark columns are not constant: at 8 bits, 0.003 x 255 = 0.765 rounds to
                    // 1, while 0.001 x 255 rounds to 0.
                    case Kind::Stripes: v = ((x + c) % 2) ? 1.0 : (state % 4) / 1000.0; break;
                }
                // Only the upper end is clamped, as no kind produces a negative value. At 10 bits,
                // 0.3 x 1023 = 306.9 becomes 307.
                const uint32_t s = static_cast<uint32_t>(std::lround(std::min(1.0, v) * top));
                px.push_back(static_cast<uint8_t>(s));
                if (bps == 2) px.push_back(static_cast<uint8_t>(s >> 8));
            }
        }
    }
    return px;
}

std::vector<uint8_t> encode(const std::vector<uint8_t>& px, uint32_t w, uint32_t h, uint8_t ch,
                            uint8_t depth, uint32_t max_error, uint16_t tile = 32,
                            CodecMode codec = CodecMode::Auto,
                            SearchPreset preset = SearchPreset::Balanced) {
    const uint8_t bps = depth == 8 ? 1 : 2;
    EncodeOptions o;
    o.bit_depth = depth;
    // A nonzero max_error together with lossless is refused as contradictory, so this has to be
    // off.
    o.lossless = false;
    o.max_error = max_error;
    o.tile_size = tile;
    o.codec = codec;
    o.preset = preset;
    const ImageView view{px.data(), w, h, ch, bps, static_cast<size_t>(w) * ch * bps};
    std::vector<uint8_t> out;
    const Status status = encode_image(view, o, out, nullptr);
    // ASSERT macros return without a value and cannot be used in a function that returns one.
    // After a failure the caller therefore goes on with whatever `out` holds.
    EXPECT_TRUE(static_cast<bool>(status)) << status.message;
    return out;
}

// Largest difference between two sample buffers.
uint32_t largest_error(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b,
                       uint8_t bps) {
    uint32_t worst = 0;
    // The length of `a` drives the loop, so `b` must be at least as long.
    for (size_t i = 0; i + bps <= a.size(); i += bps) {
        // Samples are joined low byte first and widened to signed integers, so the difference may
        // be negative before abs: bytes D0 07 give 0xD0 + 0x700 = 2000.
        const int32_t x = bps == 1 ? a[i] : a[i] | (a[i + 1] << 8);
        const int32_t y = bps == 1 ? b[i] : b[i] | (b[i + 1] << 8);
        worst = std::max<uint32_t>(worst, static_cast<uint32_t>(std::abs(x - y)));
    }
    return worst;
}

DecodeResult decode(const std::vector<uint8_t>& data) {
    DecodeOptions d;
    d.check_sample_range = true;  // 10-bit samples must stay within 0..1023
    DecodeResult result;
    const Status status = decode_image(data.data(), data.size(), d, result);
    EXPECT_TRUE(static_cast<bool>(status)) << status.message;
    return result;
}

}  // namespace

struct BoundCase {
    Kind kind;
    uint32_t w, h;
    uint8_t ch, depth;
    uint32_t max_error;
};

// Empty because it only carries the parameter to the test body.
class NearLosslessBound : public ::testing::TestWithParam<BoundCase> {};

TEST_P(NearLosslessBound, EverySampleWithinTheBound) {
    const BoundCase c = GetParam();
    const uint8_t bps = c.depth == 8 ? 1 : 2;
    const auto px = image(c.kind, c.w, c.h, c.ch, c.depth);
    const auto data = encode(px, c.w, c.h, c.ch, c.depth, c.max_error);
    const ContainerInfo info = parse_container(data.data(), data.size());
    EXPECT_EQ(info.flags & 1, 0) << "flagged lossless";
    // Bit 1 is expected exactly for 8-bit images with 3 or 4 channels; the five-channel and the
    // deeper images must leave it clear.
    EXPECT_EQ((info.flags & 2) != 0, c.depth == 8 && (c.ch == 3 || c.ch == 4));
    const DecodeResult result = decode(data);
    // Must stop the test on a mismatch, since largest_error indexes the decoded buffer by the size
    // of the original.
    ASSERT_EQ(result.pixels.size(), px.size());
    EXPECT_LE(largest_error(px, result.pixels, bps), c.max_error);
}

// Most sizes are no multiple of the 32-pixel tile, which leaves partial tiles: 70 x 45 gives 3 x 2
// tiles, the last column 6 wide and the last row 13 high. The 8-bit case with bound 255 accepts
// any sample value, so it checks the flags, the size and that coding succeeds.
INSTANTIATE_TEST_SUITE_P(
    Images, NearLosslessBound,
    ::testing::Values(
        BoundCase{Kind::Photo, 70, 45, 1, 8, 1}, BoundCase{Kind::Photo, 70, 45, 3, 8, 2},
        BoundCase{Kind::Photo, 70, 45, 4, 8, 4}, BoundCase{Kind::Photo, 50, 33, 3, 16, 3},
        BoundCase{Kind::Photo, 50, 33, 16, 10, 2}, BoundCase{Kind::Noise, 40, 37, 3, 8, 1},
        BoundCase{Kind::Noise, 40, 37, 2, 16, 700}, BoundCase{Kind::Noise, 33, 40, 1, 10, 5},
        BoundCase{Kind::Flat, 64, 64, 3, 8, 1}, BoundCase{Kind::Flat, 64, 64, 1, 16, 2},
        BoundCase{Kind::Extremes, 35, 34, 3, 8, 3}, BoundCase{Kind::Extremes, 35, 34, 1, 10, 7},
        BoundCase{Kind::Extremes, 35, 34, 4, 16, 9}, BoundCase{Kind::Stripes, 45, 40, 3, 8, 2},
        BoundCase{Kind::Stripes, 45, 40, 5, 8, 1}, BoundCase{Kind::Photo, 1, 1, 3, 8, 1},
        BoundCase{Kind::Noise, 20, 3, 3, 8, 200}, BoundCase{Kind::Noise, 20, 3, 1, 8, 255}));

TEST(NearLossless, EveryCodecAndPresetKeepsTheBound) {
    const auto px = image(Kind::Photo, 70, 50, 3, 8);
    for (const CodecMode codec : {CodecMode::Auto, CodecMode::Predictive, CodecMode::Palette,
                                  CodecMode::Wavelet, CodecMode::Raw}) {
        for (const SearchPreset preset :
             {SearchPreset::Fast, SearchPreset::Balanced, SearchPreset::Extreme}) {
            // A forced codec has to honour the bound just as the automatic choice does.
            const auto data = encode(px, 70, 50, 3, 8, 3, 32, codec, preset);
            EXPECT_LE(largest_error(px, decode(data).pixels, 1), 3u)
                << int(codec) << " " << int(preset);
        }
    }
}

TEST(NearLossless, SmallerThanLosslessAndShrinksWithTheBound) {
    const auto px = image(Kind::Photo, 128, 96, 3, 8);
    const uint8_t bps = 1;
    EncodeOptions o;
    // The baseline keeps the default options apart from the tile size, which matches the 64 passed
    // to the bounded encodes below.
    o.tile_size = 64;
    const ImageView view{px.data(), 128, 96, 3, bps, 128 * 3};
    std::vector<uint8_t> lossless;
    ASSERT_TRUE(static_cast<bool>(encode_image(view, o, lossless, nullptr)));
    size_t previous = lossless.size();
    for (const uint32_t n : {1u, 2u, 4u}) {
        const size_t size = encode(px, 128, 96, 3, 8, n, 64).size();
        // Each size must be strictly below the one before: bound 1 below the baseline, 2 below 1,
        // and 4 below 2.
        EXPECT_LT(size, previous) << "N = " << n;
        previous = size;
    }
}

TEST(NearLossless, TenBitSamplesOutsideTheirRangeKeepTheBound) {
    auto px = image(Kind::Photo, 40, 30, 1, 10);
    // Sample 77 starts at byte 154, in row 1, column 37 of this 40-pixel-wide image.
    px[2 * 77] = 0xD0;  // 2000, above 1023
    px[2 * 77 + 1] = 0x07;
    const auto data = encode(px, 40, 30, 1, 10, 2);
    DecodeResult result;
    // Default options instead of the decode() helper, which turns on the sample range check that
    // this image does not meet.
    ASSERT_TRUE(static_cast<bool>(decode_image(data.data(), data.size(), {}, result)));
    // The odd sample must come back as 1998 to 2002, so clamping it to 1023 would fail.
    EXPECT_LE(largest_error(px, result.pixels, 2), 2u);
}

TEST(NearLossless, ReconstructionIsWhatTheDecoderReturns) {
    // 3-channel 8-bit tiles are coded against the reconstructed channel 1.
    const auto px = image(Kind::Photo, 40, 30, 3, 8);
    const ImageView view{px.data(), 40, 30, 3, 1, 40 * 3};
    std::vector<uint8_t> reconstructed;
    const std::vector<uint8_t> payload =
        detail::encode_predictive_bounded(view, 2, 255, true, &reconstructed);
    std::vector<uint8_t> decoded = decode_predictive(payload.data(), payload.size(), 40, 30, 3, 1);
    // Channels 0 and 2 come back as differences from channel 1, modulo 256. An original of 10
    // beside a channel 1 of 250 is held as 16, and 16 + 250 = 266 wraps to 10.
    for (size_t p = 0; p < decoded.size(); p += 3) {
        decoded[p] = static_cast<uint8_t>(decoded[p] + decoded[p + 1]);
        decoded[p + 2] = static_cast<uint8_t>(decoded[p + 2] + decoded[p + 1]);
    }
    // Exact equality, not just closeness: if the encoder's own reconstruction drifted from the
    // decoder's, later predictions would start from different values and the bound would no longer
    // hold.
    EXPECT_EQ(decoded, reconstructed);
    EXPECT_LE(largest_error(px, decoded, 1), 2u);
}

TEST(NearLossless, MarksTheContainerWithItsBound) {
    const auto px = image(Kind::Photo, 20, 20, 1, 8);
    const std::vector<uint8_t> data = encode(px, 20, 20, 1, 8, 6);
    const ContainerInfo info = parse_container(data.data(), data.size());
    // The length is given because the string contains zero bytes, at which a plain literal would
    // end. After the four letters come two little-endian 32-bit numbers, the bound 6 and then 12.
    const std::string expected("K2NL\x06\0\0\0\x0c\0\0\0", 12);
    EXPECT_EQ(info.metadata, expected);
}

TEST(NearLossless, RefusesContradictoryOptions) {
    const auto px = image(Kind::Flat, 8, 8, 1, 8);
    const ImageView view{px.data(), 8, 8, 1, 1, 8};
    struct Case {
        bool lossless;
        uint32_t max_error;
        double psnr;
        uint64_t size;
    };
    // In order: lossless with a bound, a bound with a PSNR target, both targets at once, a bound
    // above the largest 16-bit difference of 65535, a negative PSNR, NaN, and lossless with a size
    // target. NaN needs its own case because every ordered comparison with it is false.
    for (const Case& c : {Case{true, 1, 0, 0}, Case{false, 1, 40, 0}, Case{false, 0, 40, 900},
                          Case{false, 65536, 0, 0}, Case{false, 0, -1, 0},
                          Case{false, 0, NAN, 0}, Case{true, 0, 0, 500}}) {
        EncodeOptions o;
        o.lossless = c.lossless;
        o.max_error = c.max_error;
        o.target_psnr = c.psnr;
        o.target_size = c.size;
        std::vector<uint8_t> out;
        const Status status = encode_image(view, o, out, nullptr);
        EXPECT_EQ(status.code, ErrorCode::InvalidArgument);
        EXPECT_EQ(status.message, "invalid encode options");
    }
}
