// Wavelet tile payload: varints, zigzag, both packings, the exact header and golden bytes,
// lossless round trips, the lossy reconstruction, and every decoder message.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "codecs/wavelet_tile.h"
#include "error_text.h"
#include "v2_core.h"

using namespace kelp::v2;
using namespace kelp::v2::detail;

namespace {

using Bytes = std::vector<uint8_t>;

// Owns its sample bytes, while view() only hands out a pointer into them, so a Tile has to outlive
// any view taken from it. The row stride is exactly width * channels * bps, with no gap between
// rows.
struct Tile {
    uint32_t width, height;
    uint8_t channels, bps;
    Bytes samples;

    ImageView view() const {
        return ImageView{samples.data(), width, height,
                         channels,       bps,   size_t{width} * channels * bps};
    }
};

Tile random_tile(uint32_t width, uint32_t height, uint8_t channels, uint8_t bps, uint32_t seed) {
    // A fixed seed makes a failing tile repeatable with the same library. The distribution's
    // output is implementation-defined, though, so golden bytes must not be built from this
    // helper.
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    Tile tile{width, height, channels, bps, Bytes(size_t{width} * height * channels * bps)};
    for (auto& b : tile.samples) b = static_cast<uint8_t>(byte(random));
    return tile;
}

// Builds the ten header bytes by hand so decoder tests can use values the encoder would not
// choose. Height comes before width, both little-endian, and levels_byte is written as given, so
// the caller supplies the 0x80 bit.
Bytes header(uint16_t padded_height, uint16_t padded_width, uint8_t levels_byte, uint8_t variant,
             float quantizer) {
    Bytes out = {static_cast<uint8_t>(padded_height),
                 static_cast<uint8_t>(padded_height >> 8),
                 static_cast<uint8_t>(padded_width),
                 static_cast<uint8_t>(padded_width >> 8),
                 levels_byte,
                 variant};
    append_float(out, quantizer);
    return out;
}

// Appends one channel section: a four-byte little-endian length, then the packed bytes. The
// payload is taken and returned by value, so calls can be nested, the innermost giving channel 0.
Bytes with_section(Bytes payload, const Bytes& packed) {
    const uint32_t size = static_cast<uint32_t>(packed.size());
    for (int shift = 0; shift < 32; shift += 8)
        payload.push_back(static_cast<uint8_t>(size >> shift));
    payload.insert(payload.end(), packed.begin(), packed.end());
    return payload;
}

}  // namespace

TEST(Varint, EncodingAndLimits) {
    struct Case {
        uint64_t value;
        Bytes bytes;
    };
    // Groups of seven bits go out lowest first, with 0x80 set while more follow: 300 is 2 * 128 +
    // 44, giving 0x2C | 0x80 = 0xAC and then 0x02. UINT64_MAX fills nine groups (63 bits), leaving
    // a single bit for the tenth byte.
    const Case cases[] = {
        {0, {0x00}},
        {127, {0x7F}},
        {128, {0x80, 0x01}},
        {300, {0xAC, 0x02}},
        {UINT64_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
    };
    for (const auto& c : cases) {
        Bytes out;
        append_varint(out, c.value);
        EXPECT_EQ(out, c.bytes) << c.value;
        // read_varint advances position past what it consumed; callers read consecutive fields
        // this way, so the end position matters as much as the value.
        size_t position = 0;
        EXPECT_EQ(read_varint(out.data(), out.size(), position), c.value);
        EXPECT_EQ(position, out.size());
    }
}

TEST(Varint, TenthByteAndErrors) {
    // Only bit 0 of the tenth byte counts (as bit 63); its other payload bits are ignored.
    const Bytes ignored = {0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7F};
    size_t position = 0;
    EXPECT_EQ(read_varint(ignored.data(), ignored.size(), position), (uint64_t{1} << 63) | 1);
    EXPECT_EQ(position, 10U);

    // Ten continuation bytes also exhaust the buffer, so this case pins which error wins: the
    // length limit is reported, not truncation.
    const Bytes oversized(10, 0x80);
    const Bytes truncated = {0x80, 0x80};
    const auto read_all = [](const Bytes& b) {
        size_t at = 0;
        return error_text<std::runtime_error>([&] { read_varint(b.data(), b.size(), at); });
    };
    EXPECT_EQ(read_all(oversized), "oversized coefficient varint");
    EXPECT_EQ(read_all(truncated), "truncated coefficient varint");
    EXPECT_EQ(read_all({}), "truncated coefficient varint");
}

TEST(Zigzag, MapsSignsAlternately) {
    // The index of each value is its expected code, so one loop checks both directions.
    const int64_t values[] = {0, -1, 1, -2, 2};
    for (uint64_t i = 0; i < 5; ++i) {
        EXPECT_EQ(zigzag_encode(values[i]), i);
        EXPECT_EQ(zigzag_decode(i), values[i]);
    }
    for (const int64_t v :
         {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}) {
        EXPECT_EQ(zigzag_decode(zigzag_encode(v)), v);
    }
    // The most negative value takes the largest code. Its magnitude does not fit in int64_t, so an
    // encoder that negated it would overflow.
    EXPECT_EQ(zigzag_encode(std::numeric_limits<int64_t>::min()), UINT64_MAX);
}

TEST(Packing, BothFormatsGolden) {
    // Format 1 writes a 0x00 marker, a zero run and a zigzag value per nonzero coefficient: run 2
    // with 5 (code 10), then run 1 with -1 (code 1). Format 2 drops the markers. The last two
    // zeros are not stored, which is why the unpackers need the count 7.
    const std::vector<int64_t> coefficients = {0, 0, 5, 0, -1, 0, 0};
    const Bytes format1 = {0x00, 0x02, 0x0A, 0x00, 0x01, 0x01};
    const Bytes format2 = {0x02, 0x0A, 0x01, 0x01};
    EXPECT_EQ(pack_coefficients(coefficients), format1);
    EXPECT_EQ(pack_coefficients_unmarked(coefficients), format2);
    EXPECT_EQ(unpack_coefficients(format1.data(), format1.size(), 7), coefficients);
    EXPECT_EQ(unpack_coefficients_unmarked(format2.data(), format2.size(), 7), coefficients);
    // With no nonzero value there is nothing to write, and an empty section must unpack to all
    // zeros, even from a null pointer with size 0.
    EXPECT_TRUE(pack_coefficients(std::vector<int64_t>(9, 0)).empty());
    EXPECT_EQ(unpack_coefficients_unmarked(nullptr, 0, 3), std::vector<int64_t>(3, 0));
}

TEST(Packing, RunReachingTheCountEndsTheSection) {
    // The pack functions leave trailing zeros out, but the decoder also accepts them spelled out:
    // after position 1 a run of 2 reaches the count 4, and no value may follow it.
    const Bytes format1 = {0x00, 0x01, 0x04, 0x00, 0x02};  // value 2 at 1, then a run of 2
    EXPECT_EQ(unpack_coefficients(format1.data(), format1.size(), 4),
              (std::vector<int64_t>{0, 2, 0, 0}));
    const Bytes format2 = {0x03};
    EXPECT_EQ(unpack_coefficients_unmarked(format2.data(), format2.size(), 3),
              std::vector<int64_t>(3, 0));
}

TEST(Packing, UnpackErrors) {
    struct Case {
        Bytes bytes;
        bool format1;
        const char* message;
    };
    // All cases unpack to four coefficients. A run of 5 overshoots, while a run of 4 is legal and
    // makes the byte after it trailing data. In the last case four records fill the section, so
    // the extra 0x00 must be reported as trailing and not be read as the marker of a fifth record.
    const Case cases[] = {
        {{0x01, 0x00, 0x02}, true, "invalid coefficient marker"},
        {{0x00, 0x05}, true, "coefficient zero run exceeds tile"},
        {{0x05}, false, "coefficient zero run exceeds tile"},
        {{0x00}, true, "truncated coefficient varint"},
        {{0x00, 0x00, 0x80}, true, "truncated coefficient varint"},
        {{0x00, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80},
         true,
         "oversized coefficient varint"},
        {{0x04, 0x00}, false, "trailing coefficient data"},
        {{0x00, 0x00, 0x02, 0x00, 0x00, 0x02, 0x00, 0x00, 0x02, 0x00, 0x00, 0x02, 0x00},
         true,
         "trailing coefficient data"},
    };
    for (const auto& c : cases) {
        const std::string text = error_text<std::runtime_error>([&] {
            if (c.format1) {
                unpack_coefficients(c.bytes.data(), c.bytes.size(), 4);
            } else {
                unpack_coefficients_unmarked(c.bytes.data(), c.bytes.size(), 4);
            }
        });
        EXPECT_EQ(text, c.message);
    }
}

TEST(WaveletTile, LosslessOnePixelGolden) {
    const Tile tile{1, 1, 1, 1, {5}};
    // Ten header bytes (2 x 2 padded, 0x81 for one level, variant 1, quantizer 1.0), a section
    // length of 3, then marker, run 0 and 0x0A, the zigzag code of 5. The other three coefficients
    // of the padded block are zero and so are absent.
    const Bytes expected = {0x02, 0x00, 0x02, 0x00, 0x81, 0x01, 0x00, 0x00, 0x80,
                            0x3F, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0A};
    const Bytes payload = encode_wavelet_tile(tile.view(), 8, true, nullptr, 1.0f);
    EXPECT_EQ(payload, expected);
    EXPECT_EQ(decode_wavelet_tile(payload.data(), payload.size(), 1, 1, 1, 1), tile.samples);
}

TEST(WaveletTile, PaddingAndLevels) {
    struct Case {
        uint32_t width, height;
        bool lossless;
        Bytes head;  // padded height, padded width, levels | 0x80, variant
    };
    // Each side grows to a power of two, at least 2: 5 becomes 8, 3 becomes 4, 200 becomes 256
    // (bytes 0, 1). The smaller padded side limits the levels: 4 allows two, 8 allows three, and
    // 256 x 256 still gets three.
    const Case cases[] = {
        {1, 1, true, {2, 0, 2, 0, 0x81, 1}},     {5, 3, true, {4, 0, 8, 0, 0x82, 1}},
        {256, 256, true, {0, 1, 0, 1, 0x83, 1}}, {8, 256, true, {0, 1, 8, 0, 0x83, 1}},
        {4, 256, true, {0, 1, 4, 0, 0x82, 1}},   {20, 200, false, {0, 1, 32, 0, 0x83, 2}},
    };
    for (const auto& c : cases) {
        const Tile tile = random_tile(c.width, c.height, 1, 1, c.width);
        const Bytes payload = encode_wavelet_tile(tile.view(), 5, c.lossless, nullptr, 1.0f);
        // Only the first six bytes are compared, because the quantizer that follows depends on the
        // samples in the lossy case.
        EXPECT_EQ(Bytes(payload.begin(), payload.begin() + 6), c.head)
            << c.width << "x" << c.height;
    }
}

TEST(WaveletTile, ConstantChannelsPackTheLowBandOnly) {
    // 8 x 4, two levels: a 2 x 1 low band of value 7 (zigzag 14), nothing for the high bands;
    // the all-zero second channel packs to nothing.
    Tile tile{8, 4, 2, 1, Bytes(64, 0)};
    // Channels are interleaved, so even offsets belong to channel 0 and channel 1 stays zero.
    for (size_t i = 0; i < 64; i += 2) tile.samples[i] = 7;
    const Bytes payload = encode_wavelet_tile(tile.view(), 8, true, nullptr, 1.0f);
    // The first section has length 6 and holds two records, each with run 0 and value 0x0E. The
    // second is just a zero length: an empty channel still needs its length field, or the decoder
    // would lose count of the sections.
    const Bytes expected_sections = {6, 0, 0, 0, 0x00, 0x00, 0x0E, 0x00, 0x00, 0x0E, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(payload.begin() + 10, payload.end()), expected_sections);
    EXPECT_EQ(decode_wavelet_tile(payload.data(), payload.size(), 8, 4, 2, 1), tile.samples);
}

TEST(WaveletTile, LosslessRoundTrips) {
    struct Case {
        uint32_t width, height;
        uint8_t channels, bps;
    };
    // The sizes mix tiles that need padding with ones that already fit, both sample widths, and up
    // to 16 channels.
    const Case cases[] = {{1, 1, 1, 2},   {2, 3, 3, 1},   {5, 3, 4, 2},     {16, 16, 1, 1},
                          {17, 33, 2, 2}, {64, 48, 3, 1}, {256, 256, 1, 2}, {3, 100, 16, 1}};
    for (const auto& c : cases) {
        const Tile tile =
            random_tile(c.width, c.height, c.channels, c.bps, c.width * 31 + c.height);
        // Quality 1 is passed on purpose with lossless set: the result must still match exactly.
        const Bytes payload = encode_wavelet_tile(tile.view(), 1, true, nullptr, 1.0f);
        EXPECT_EQ(decode_wavelet_tile(payload.data(), payload.size(), c.width, c.height, c.channels,
                                      c.bps),
                  tile.samples)
            << c.width << "x" << c.height << " ch " << int{c.channels} << " bps " << int{c.bps};
    }
}

TEST(WaveletTile, LossyReconstructionIsWhatTheDecoderReturns) {
    struct Case {
        uint32_t width, height;
        uint8_t channels, bps, quality;
        float scale;
    };
    const Case cases[] = {{5, 3, 1, 1, 8, 1.0f},
                          {20, 200, 3, 1, 3, 0.9f},
                          {64, 64, 4, 2, 10, 1.0f},
                          {33, 17, 2, 2, 1, 0.9f},
                          {256, 256, 3, 1, 6, 1.0f},
                          {40, 24, 2, 1, 7, 1.0f},
                          {88, 144, 4, 1, 5, 0.9f}};
    for (const auto& c : cases) {
        // A smooth ramp plus noise, so the quantiser leaves some coefficients nonzero.
        Tile tile = random_tile(c.width, c.height, c.channels, c.bps, c.height);
        for (size_t i = 0; i < tile.samples.size(); ++i) {
            // The sum is at most 15 + 199 = 214, so it fits a byte and the ramp never wraps within
            // a step.
            tile.samples[i] = static_cast<uint8_t>((tile.samples[i] & 0x0F) + (i % 200));
        }
        // Starts with stale bytes to show that the encoder replaces the buffer's contents and does
        // not append to them.
        Bytes reconstructed = {1, 2, 3};
        const Bytes payload =
            encode_wavelet_tile(tile.view(), c.quality, false, &reconstructed, c.scale);
        EXPECT_EQ(payload[5], 2);
        // Equality is byte for byte, with no tolerance: a caller may use the encoder's
        // reconstruction in place of decoding, so both sides must round and clamp alike.
        EXPECT_EQ(reconstructed, decode_wavelet_tile(payload.data(), payload.size(), c.width,
                                                     c.height, c.channels, c.bps))
            << c.width << "x" << c.height;
    }
}

TEST(WaveletTile, LossyQuantizer) {
    struct Case {
        Tile tile;
        uint8_t quality;
        float scale;
        Bytes quantizer;  // binary32, little-endian
    };
    // 64 x 64 sampled every 2nd pixel: the odd columns never count, so it reads as flat.
    Tile striped{64, 64, 1, 1, Bytes(64 * 64, 100)};
    // The width is even, so odd offsets are odd columns in every row.
    for (size_t i = 1; i < striped.samples.size(); i += 2) striped.samples[i] = 0;
    // The quantizer is a base step times a factor that grows with contrast: a flat tile gives 7.5
    // x 0.5 = 3.75, or 0x40700000. The 2 x 2 tile {0, 40, 0, 40} must count its odd column;
    // skipping it, as in the 64 x 64 tile, would read as flat and also give 3.75.
    const Case cases[] = {
        {{4, 4, 1, 1, Bytes(16, 9)}, 8, 1.0f, {0x00, 0x00, 0x70, 0x40}},      // 7.5 x 0.5
        {{2, 2, 1, 1, {0, 40, 0, 40}}, 8, 1.0f, {0xA4, 0xB4, 0xA9, 0x40}},    // 7.5 x 0.7071
        {{2, 2, 1, 1, {0, 255, 255, 0}}, 3, 0.9f, {0x00, 0x00, 0x10, 0x42}},  // 18 x 2
        {striped, 8, 1.0f, {0x00, 0x00, 0x70, 0x40}},
    };
    for (const auto& c : cases) {
        const Bytes payload =
            encode_wavelet_tile(c.tile.view(), c.quality, false, nullptr, c.scale);
        EXPECT_EQ(Bytes(payload.begin() + 6, payload.begin() + 10), c.quantizer);
    }
}

TEST(WaveletTile, VariantZeroIsFormatOneWithNineSeven) {
    // 0xC8 0x01 is 72 + 128 = 200, the zigzag code of 100.
    const Bytes packed = {0x00, 0x00, 0xC8, 0x01};  // 100 at position 0
    // Assembled by hand because the encoder tests here produce only variants 1 and 2. The expected
    // samples come from wavelet_inverse itself, called with its reversible flag false.
    const Bytes payload = with_section(header(2, 2, 0x81, 0, 1.0f), packed);
    const int64_t coefficients[] = {100, 0, 0, 0};
    EXPECT_EQ(decode_wavelet_tile(payload.data(), payload.size(), 2, 2, 1, 1),
              wavelet_inverse(coefficients, 4, 2, 2, 1, false, 1, 1.0));
}

// A reversible payload without levels decodes through the same rule as wavelet_inverse:
// the dequantised value rounded halves away from zero, then clamped.
TEST(WaveletTile, ReversibleWithoutLevelsRoundsHalvesAwayFromZero) {
    struct Case {
        uint8_t zigzag;  // of the single coefficient
        float q;
        uint8_t bps;
        Bytes expected;
    };
    // Code 2 is coefficient 1, so q = 2.5 gives 2.5 and must become 3, where rounding to even
    // would give 2. Code 1 is -1: -2.5 rounds to -3 and clamps to 0. With two-byte samples 511.5
    // becomes 512, stored as {0, 2}.
    const Case cases[] = {
        {2, 254.5f, 1, {255}}, {2, 2.5f, 1, {3}},   {6, 0.5f, 1, {2}}, {2, 7.3f, 2, {7, 0}},
        {1, 2.5f, 1, {0}},     {2, 511.5f, 2, {0, 2}}, {10, 0.5f, 2, {3, 0}},
    };
    for (const auto& c : cases) {
        // 0x80 means zero levels, which lets the padded size stay 1 x 1. The codes used are below
        // 0x80, so each is a complete one-byte varint.
        const Bytes payload = with_section(header(1, 1, 0x80, 1, c.q), {0x00, 0x00, c.zigzag});
        EXPECT_EQ(decode_wavelet_tile(payload.data(), payload.size(), 1, 1, 1, c.bps), c.expected)
            << "zigzag " << int{c.zigzag} << " q " << c.q;
    }
    // Two channels of a 2 x 2 tile with every product a tie: 1.5, 2.5, 3.5, 4.5 and their
    // negatives (which clamp to 0).
    const Bytes positive = {0x00, 0x00, 6, 0x00, 0x00, 10, 0x00, 0x00, 14, 0x00, 0x00, 18};
    const Bytes negative = {0x00, 0x00, 5, 0x00, 0x00, 9, 0x00, 0x00, 13, 0x00, 0x00, 17};
    const Bytes payload =
        with_section(with_section(header(2, 2, 0x80, 1, 0.5f), positive), negative);
    EXPECT_EQ(decode_wavelet_tile(payload.data(), payload.size(), 2, 2, 2, 1),
              (Bytes{2, 0, 3, 0, 4, 0, 5, 0}));
}

TEST(WaveletTile, DecoderMessages) {
    // The 17-byte base for the cases below: header at 0 to 9, section length at 10, marker at 14,
    // run at 15, value at 16. The temporary Tile lives until the full expression ends, so its view
    // stays valid during the call.
    const Bytes valid = encode_wavelet_tile(Tile{1, 1, 1, 1, {5}}.view(), 8, true, nullptr, 1.0f);
    // Overwrites bytes in place without changing the size, so at plus the patch length must stay
    // within the 17 bytes.
    const auto patched = [&](size_t at, std::vector<uint8_t> bytes) {
        Bytes out = valid;
        std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
        return out;
    };
    Bytes extra = valid;
    extra.push_back(0);
    struct Case {
        Bytes payload;
        uint32_t width;
        const char* message;
    };
    // Cases follow the decoder's path from header to sections to coefficients. Cutting at 10
    // leaves no length field and at 13 only three of its bytes; a length of 4 exceeds the 3 bytes
    // left. A run of 5 exceeds the four coefficients of a 2 x 2 block, and 0x8A promises another
    // byte that is not there.
    const Case cases[] = {
        {Bytes(valid.begin(), valid.begin() + 9), 1, "truncated wavelet tile"},
        {valid, 3, "invalid wavelet dimensions"},                           // padded below the tile
        {patched(2, {0x2C, 0x01}), 1, "invalid wavelet dimensions"},        // padded width 300
        {patched(4, {0x89}), 1, "invalid wavelet dimensions"},              // 9 levels
        {patched(5, {3}), 1, "invalid wavelet dimensions"},                 // variant 3
        {patched(6, {0, 0, 0, 0}), 1, "invalid wavelet dimensions"},        // quantizer 0
        {patched(6, {0, 0, 0x80, 0xBF}), 1, "invalid wavelet dimensions"},  // -1
        {patched(6, {0, 0, 0x80, 0x7F}), 1, "invalid wavelet dimensions"},  // +inf
        {patched(6, {0, 0, 0xC0, 0x7F}), 1, "invalid wavelet dimensions"},  // NaN
        {patched(4, {0x83}), 1, "invalid wavelet dimensions"},  // 2 x 2 cannot take 3 levels
        {Bytes(valid.begin(), valid.begin() + 10), 1, "truncated wavelet channel"},
        {Bytes(valid.begin(), valid.begin() + 13), 1, "truncated wavelet channel"},
        {patched(10, {4}), 1, "truncated wavelet coefficients"},
        {patched(14, {1}), 1, "invalid coefficient marker"},
        {patched(15, {5}), 1, "coefficient zero run exceeds tile"},
        {patched(16, {0x8A}), 1, "truncated coefficient varint"},
        {extra, 1, "trailing wavelet tile data"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_text<std::runtime_error>([&] {
                      decode_wavelet_tile(c.payload.data(), c.payload.size(), c.width, 1, 1, 1);
                  }),
                  c.message);
    }
}

TEST(WaveletTile, FloatBitPattern) {
    Bytes out;
    append_float(out, 1.0f);
    // 1.0f is 0x3F800000, stored lowest byte first whatever the host order.
    EXPECT_EQ(out, (Bytes{0x00, 0x00, 0x80, 0x3F}));
    EXPECT_EQ(read_float(out.data()), 1.0f);
}
