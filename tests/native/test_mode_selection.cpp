// Candidate lists of the tile mode search, and the Fast lossless search on grey tiles.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "pipeline/mode_selection.h"
#include "v2_core.h"

using namespace kelp::v2;
using M = TileMode;

namespace {

// 64 x 64 photo-like samples: smooth shading and mild texture, so every 8-bit grey tile
// holds fewer than 257 values (ranked palette) yet predicts far better than it palettes.
std::vector<uint8_t> photo(uint8_t channels, uint8_t bytes) {
    std::vector<uint8_t> px;
    for (uint32_t y = 0; y < 64; ++y) {
        for (uint32_t x = 0; x < 64; ++x) {
            for (uint8_t c = 0; c < channels; ++c) {
                // The terms add up to between 15 and about 214, so the value fits a byte without
                // clamping.
                const double v = 40 + 1.5 * x + 0.8 * y + 25 * std::sin((x * 3 + y + 17 * c) / 7.0) +
                                 ((x * 7 + y * 13 + c) % 5);
                // The fraction is dropped before scaling, so two-byte samples are multiples of
                // 200, at most 213 x 200 = 42,600, which fits 16 bits.
                const uint32_t s = static_cast<uint32_t>(v) * (bytes == 2 ? 200 : 1);
                px.push_back(static_cast<uint8_t>(s));
                // Low byte first, then the high byte.
                if (bytes == 2) px.push_back(static_cast<uint8_t>(s >> 8));
            }
        }
    }
    return px;
}

EncodeOptions options(SearchPreset preset, bool lossless) {
    // Only preset and losslessness vary between the tests; everything else is pinned so that a
    // different candidate list can be traced to those two or to the tile.
    EncodeOptions o;
    o.bit_depth = 8;
    o.quality = 6;
    o.lossless = lossless;
    o.preset = preset;
    o.codec = CodecMode::Auto;
    o.tile_size = 64;
    return o;
}

}  // namespace

TEST(CandidateModes, PaletteRankedTiles) {
    struct Case {
        uint8_t channels, bytes;
        SearchPreset preset;
        bool lossless;
        // Compared as a vector, so the order of the candidates counts as well as their set.
        std::vector<TileMode> expected;
    };
    const auto F = SearchPreset::Fast, B = SearchPreset::Balanced;
    // Few colours: every one of these tiles ranks palette.
    const Case cases[] = {
        {1, 1, F, true, {M::Palette, M::Predictive, M::Raw}},  // grey photos must predict
        {1, 1, F, false, {M::Palette, M::Wavelet, M::Raw}},
        {3, 1, F, true, {M::Palette, M::Raw}},
        {1, 2, F, true, {M::Palette, M::Raw}},
        {2, 1, F, true, {M::Palette, M::Raw}},
        {1, 1, B, true, {M::Palette, M::Predictive, M::Raw}},
        {1, 1, B, false, {M::Palette, M::Predictive, M::Wavelet, M::Raw}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> px(16 * 16 * c.channels * c.bytes);
        // Cycling bytes through 0, 1, 2 keeps the colours few in each layout: a two-channel tile
        // has just the pixels (0,1), (2,0) and (1,2), and a three-channel tile only (0,1,2).
        for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i % 3);
        const ImageView tile{px.data(), 16, 16, c.channels, c.bytes,
                             size_t{16} * c.channels * c.bytes};
        // The expected lists hold for palette-ranked tiles only, so a change in the ranking stops
        // the test here instead of showing up as a wrong list.
        ASSERT_EQ(classify_tile(tile), M::Palette);
        EXPECT_EQ(detail::candidate_modes(tile, options(c.preset, c.lossless)), c.expected)
            << int(c.channels) << "x" << int(c.bytes) << " preset " << int(c.preset)
            << (c.lossless ? " lossless" : " lossy");
    }
}

TEST(FastLossless, GreyPhotoTilePredicts) {
    const auto px = photo(1, 1);
    const ImageView tile{px.data(), 64, 64, 1, 1, 64};
    // If the tile ranked predictive, the result below would not show that Fast tries prediction on
    // palette-ranked grey tiles.
    ASSERT_EQ(classify_tile(tile), M::Palette);
    const detail::TileChoice fast = detail::select_tile_mode(tile, options(SearchPreset::Fast, true));
    const detail::TileChoice balanced =
        detail::select_tile_mode(tile, options(SearchPreset::Balanced, true));
    EXPECT_EQ(fast.mode, M::Predictive);
    EXPECT_EQ(balanced.mode, M::Predictive);
    // Agreeing on the mode is not enough: both presets must arrive at the same bytes here.
    EXPECT_EQ(fast.raw, balanced.raw);
}

TEST(CandidateModes, FastLossyPredictiveRankedTilesGetAWaveletTrial) {
    // Noisy colour: many colours and steep steps, so the tile ranks predictive.
    std::vector<uint8_t> px(32 * 32 * 3);
    // A fixed seed gives the same noise on every run, and the unsigned arithmetic wraps modulo
    // 2^32 by definition.
    uint32_t state = 12345;
    for (uint8_t& v : px) {
        state = state * 1103515245U + 12345U;
        // Bits 16 to 23 are taken because the lowest bits of such a generator repeat after very
        // short periods.
        v = static_cast<uint8_t>(state >> 16);
    }
    const ImageView tile{px.data(), 32, 32, 3, 1, 32 * 3};
    ASSERT_EQ(classify_tile(tile), M::Predictive);
    const auto F = SearchPreset::Fast, B = SearchPreset::Balanced;
    // Lossy Fast must offer the same three modes as lossy Balanced further down; the lossless list
    // between them has no wavelet entry.
    EXPECT_EQ(detail::candidate_modes(tile, options(F, false)),
              (std::vector<TileMode>{M::Predictive, M::Wavelet, M::Raw}));
    EXPECT_EQ(detail::candidate_modes(tile, options(F, true)),
              (std::vector<TileMode>{M::Predictive, M::Raw}));
    EXPECT_EQ(detail::candidate_modes(tile, options(B, false)),
              (std::vector<TileMode>{M::Predictive, M::Wavelet, M::Raw}));
}
