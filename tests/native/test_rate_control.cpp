// Target PSNR and target size: the image lands on the target, the ordinary decoder reads it,
// and the step-driven wavelet payload reconstructs exactly as decoded.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <tuple>

#include "codecs/wavelet_rdo.h"
#include "codecs/wavelet_tile.h"
#include "v2_core.h"

using namespace kelp::v2;

namespace {

// Drives the lossy encoder with a target PSNR or a target size and measures what comes out. photo
// makes a repeatable image; encode compresses it, decodes the bytes again and compares the two
// images, so the PSNR it returns belongs to the decoded pixels and is not an encoder's estimate.
// The tests give encode a nonzero value for one target and 0 for the other. The last test works a
// level lower, on single wavelet tiles.
std::vector<uint8_t> photo(uint32_t w, uint32_t h, uint8_t ch, uint8_t depth) {
    const uint32_t top = (1u << depth) - 1;
    std::vector<uint8_t> px;
    uint32_t state = 99u;
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            for (uint8_t c = 0; c < ch; ++c) {
                state = state * 1664525u + 1013904223u;
                // The waves and the noise, at most 255 / 4000, keep v between 0.1 and about 0.964,
                // so nothing is clipped. The first wave moves by 5 pixels from one channel to the
                // next.
                const double v = 0.5 + 0.3 * std::sin((x + 5.0 * c) / 11.0) * std::cos(y / 7.0) +
                                 0.1 * std::sin(x * y / 500.0) + (state >> 24) / 4000.0;
                const uint32_t s = static_cast<uint32_t>(std::lround(std::min(1.0, v) * top));
                px.push_back(static_cast<uint8_t>(s));
                // Deeper samples take two bytes, low byte first, matching the bps of 2 used with
                // them.
                if (depth != 8) px.push_back(static_cast<uint8_t>(s >> 8));
            }
        }
    }
    return px;
}

struct Encoded {
    std::vector<uint8_t> data;
    double psnr = 0;
};

Encoded encode(const std::vector<uint8_t>& px, uint32_t w, uint32_t h, uint8_t ch, uint8_t depth,
               double psnr, uint64_t size) {
    const uint8_t bps = depth == 8 ? 1 : 2;
    EncodeOptions o;
    o.bit_depth = depth;
    o.lossless = false;
    o.target_psnr = psnr;
    o.target_size = size;
    o.tile_size = 64;
    const ImageView view{px.data(), w, h, ch, bps, static_cast<size_t>(w) * ch * bps};
    Encoded e;
    const Status status = encode_image(view, o, e.data, nullptr);
    // EXPECT, because a fatal ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(static_cast<bool>(status)) << status.message;
    DecodeResult decoded;
    EXPECT_TRUE(static_cast<bool>(decode_image(e.data.data(), e.data.size(), {}, decoded)));
    const ImageView a{px.data(), w, h, ch, bps, static_cast<size_t>(w) * ch * bps};
    const ImageView b{decoded.pixels.data(), w, h, ch, bps, static_cast<size_t>(w) * ch * bps};
    CompareResult compared;
    EXPECT_TRUE(static_cast<bool>(compare_images(a, b, depth, compared)));
    e.psnr = compared.psnr;
    return e;
}

}  // namespace

struct PsnrCase {
    uint8_t ch, depth;
    double psnr;
};

class TargetPsnr : public ::testing::TestWithParam<PsnrCase> {};

TEST_P(TargetPsnr, LandsWithinATenthOfADecibel) {
    const PsnrCase c = GetParam();
    const auto px = photo(200, 150, c.ch, c.depth);
    const Encoded e = encode(px, 200, 150, c.ch, c.depth, c.psnr, 0);
    EXPECT_NEAR(e.psnr, c.psnr, 0.1);
    const ContainerInfo info = parse_container(e.data.data(), e.data.size());
    EXPECT_EQ(info.flags, 0);  // lossy, no colour transform
}

// The fields are channels, bit depth and target in dB. The 10- and 16-bit cases go through
// two-byte samples.
INSTANTIATE_TEST_SUITE_P(Images, TargetPsnr,
                         ::testing::Values(PsnrCase{3, 8, 38}, PsnrCase{1, 8, 42},
                                           PsnrCase{3, 8, 30}, PsnrCase{1, 16, 60},
                                           PsnrCase{2, 10, 45}));

TEST(TargetPsnr, HigherTargetsCostMoreBytes) {
    const auto px = photo(160, 120, 3, 8);
    size_t previous = 0;
    // Each step of 6 dB roughly halves the RMS error, which has to be paid for in bytes. previous
    // starts at 0, so the first size passes if it is not empty.
    for (const double psnr : {32.0, 38.0, 44.0}) {
        const size_t size = encode(px, 160, 120, 3, 8, psnr, 0).data.size();
        EXPECT_GT(size, previous) << psnr;
        previous = size;
    }
}

// Never above the target; close below it (a tile changing mode moves the size in steps).
TEST(TargetSize, AtMostTheTargetAndCloseToIt) {
    const auto px = photo(200, 150, 3, 8);
    // The raw image is 90,000 bytes, so the targets ask for 1/15, 1/6 and 1/3 of it. The lower
    // bounds are 5700, 14,250 and 28,500 bytes.
    for (const uint64_t target : {6000u, 15000u, 30000u}) {
        const Encoded e = encode(px, 200, 150, 3, 8, 0, target);
        EXPECT_LE(e.data.size(), target);
        EXPECT_GE(e.data.size(), 0.95 * target) << target;
    }
}

TEST(TargetSize, ATargetBelowTheSmallestEncodingFails) {
    const auto px = photo(64, 64, 1, 8);
    EncodeOptions o;
    o.lossless = false;
    o.target_size = 100;  // header and index alone take more
    // Gives 16 tiles, so 100 bytes would leave about 6 per tile even without a header.
    o.tile_size = 16;
    const ImageView view{px.data(), 64, 64, 1, 1, 64};
    std::vector<uint8_t> out{1, 2, 3};
    const Status status = encode_image(view, o, out, nullptr);
    EXPECT_EQ(status.code, ErrorCode::InvalidArgument);
    EXPECT_EQ(status.message, "target size is out of reach");
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));
}

TEST(WaveletStep, ReconstructionIsWhatTheDecoderReturns) {
    // The first element fixes the tuple type for the braced ones after it. The shapes include odd
    // sides and a single pixel, which has no neighbour in either direction.
    for (const auto& [w, h, ch, depth] : {std::tuple<uint32_t, uint32_t, uint8_t, uint8_t>{
                                              256, 256, 3, 8},
                                          {37, 70, 1, 16}, {1, 1, 2, 8}, {100, 9, 4, 10}}) {
        const auto px = photo(w, h, ch, depth);
        const uint8_t bps = depth == 8 ? 1 : 2;
        const ImageView tile{px.data(), w, h, ch, bps, static_cast<size_t>(w) * ch * bps};
        for (const auto rounding : {detail::Rounding::Nearest, detail::Rounding::DeadZone}) {
            std::vector<uint8_t> reconstructed;
            // The decoder is told neither the step nor the rounding mode, so whatever it needs of
            // them must travel in the payload. Equality below lets a caller measure the error on
            // reconstructed without decoding.
            const auto payload = detail::encode_wavelet_step(tile, 3.5f, rounding, &reconstructed);
            const auto decoded =
                detail::decode_wavelet_tile(payload.data(), payload.size(), w, h, ch, bps);
            EXPECT_EQ(decoded, reconstructed) << w << "x" << h;
        }
    }
}
