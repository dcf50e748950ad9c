// Decoding into caller memory: agreement with decode_image over strides, regions, edge tiles
// and modes; targets that do not fit; failures that stay inside the target; entries that
// share or overlap stored bytes; the 10-bit sample range check.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/internal.h"
#include "pipeline/entropy.h"
#include "v2_core.h"

using namespace kelp::v2;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint8_t kGuard = 0xA5;
// The tests patch encoded containers by byte position: index entry n starts at kHeader + kEntry *
// n, so entry 1 starts at 58. Within an entry they use byte 9 for the entropy stage, 12 for the
// payload offset, 20 for its size, 24 for the raw size and 28 for the checksum, the last four
// little-endian.
constexpr size_t kHeader = 26;
constexpr size_t kEntry = 32;

// Photo-like samples: smooth ramps with a little texture, so that every mode can win.
Bytes samples(uint32_t w, uint32_t h, uint8_t ch, uint8_t bps, uint32_t seed = 1) {
    Bytes px(static_cast<size_t>(w) * h * ch * bps);
    // The loop runs over bytes, not samples. Each byte is its column plus three times its row plus
    // a texture of 0 to 4, reduced modulo 256; with one byte per pixel and w = 16, byte 17 is 1 +
    // 3 plus texture. Both bytes of a 16-bit sample get this treatment, and equal arguments give
    // equal images.
    for (size_t i = 0; i < px.size(); ++i) {
        px[i] = static_cast<uint8_t>((i / (ch * bps)) % w + 3 * (i / (w * ch * bps)) +
                                     (((i * 2654435761u) >> 13) + seed) % 5);
    }
    return px;
}

Bytes encode(const Bytes& px, uint32_t w, uint32_t h, uint8_t ch, uint8_t bit_depth,
             CodecMode codec, uint16_t tile_size = 16) {
    // Depths above 8, 10 as well as 16, take two bytes per sample, and the view is packed without
    // row padding.
    const uint8_t bps = bit_depth == 8 ? 1 : 2;
    const ImageView view{px.data(), w, h, ch, bps, static_cast<size_t>(w) * ch * bps};
    EncodeOptions options;
    options.bit_depth = bit_depth;
    options.codec = codec;
    options.tile_size = tile_size;
    options.preset = SearchPreset::Fast;
    Bytes out;
    const Status status = encode_image(view, options, out, nullptr);
    // EXPECT rather than ASSERT, since a function that returns a value cannot use ASSERT; a failed
    // encode is recorded and the caller carries on with whatever `out` holds.
    EXPECT_TRUE(status) << status.message;
    return out;
}

DecodeOptions region_options(uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                             unsigned int threads = 1) {
    DecodeOptions options;
    options.use_roi = true;
    options.roi_x = x;
    options.roi_y = y;
    options.roi_width = w;
    options.roi_height = h;
    options.threads = threads;
    return options;
}

// Decodes through decode_into into rows `extra` bytes longer than the region's, with guard
// bytes around them; checks that the guards survive and returns the region packed.
Bytes decode_strided(const Bytes& data, const DecodeOptions& options, size_t extra,
                     Status& status, CodecStats* stats = nullptr) {
    // Planning comes first because the region's byte count and height determine how much memory to
    // allocate. If planning fails, the result is empty and `status` holds the reason, so callers
    // must look at it before using the bytes.
    const ContainerInfo info = parse_container(data.data(), data.size());
    DecodeRegion region;
    status = plan_decode(info, options, region);
    if (!status) return {};
    const size_t row = static_cast<size_t>(region.bytes / region.height);
    const size_t stride = row + extra;
    // There are 64 guard bytes before the first row and 64 after the last stride.
    Bytes memory(stride * region.height + 2 * 64, kGuard);
    // The size passed on ends at the last row's final sample, leaving out that row's padding. For
    // 30 rows of 120 bytes with 13 extra, the stride is 133 and the size 3990 - 13 = 3977, the
    // smallest target that still fits.
    const DecodeTarget target{memory.data() + 64, stride * region.height - extra, stride};
    status = decode_into(data.data(), data.size(), info, options, target, stats);
    Bytes packed;
    for (size_t i = 0; i < memory.size(); ++i) {
        const size_t at = i - 64;
        // For i below 64 the unsigned `at` wraps to a huge number, so i is tested first. The
        // remainder test then separates samples from the padding between rows. This scan also runs
        // after a failed decode, which lets the damage test rely on it.
        const bool in_rows = i >= 64 && at < stride * region.height && at % stride < row;
        if (in_rows) {
            packed.push_back(memory[i]);
        } else {
            EXPECT_EQ(memory[i], kGuard) << "byte " << i << " outside the rows";
        }
    }
    return packed;
}

struct IntoCase {
    const char* name;
    uint32_t width, height;
    uint8_t channels, bit_depth;
    CodecMode codec;
    uint32_t x, y, w, h;  // region; w == 0: the whole image
};

}  // namespace

TEST(DecodeInto, AgreesWithDecodeImage) {
    // With tiles of 16, a 70 x 45 image has a last column 6 pixels wide and a last row 13 pixels
    // high. The palette region crosses into that corner, the raw one is the very last pixel, and
    // the wavelet one covers exactly two whole interior tiles.
    const IntoCase cases[] = {
        {"rgb predictive whole", 70, 45, 3, 8, CodecMode::Predictive, 0, 0, 0, 0},
        {"rgb predictive straddling", 70, 45, 3, 8, CodecMode::Predictive, 5, 7, 40, 30},
        {"rgba palette edge tiles", 70, 45, 4, 8, CodecMode::Palette, 60, 40, 10, 5},
        {"grey raw one pixel", 70, 45, 1, 8, CodecMode::Raw, 69, 44, 1, 1},
        {"grey16 wavelet interior", 70, 45, 1, 16, CodecMode::Wavelet, 16, 16, 32, 16},
        {"two-channel 16 auto", 33, 50, 2, 16, CodecMode::Auto, 1, 2, 31, 47},
        {"rgb auto tile-aligned", 64, 64, 3, 8, CodecMode::Auto, 16, 32, 32, 32},
    };
    for (const IntoCase& c : cases) {
        SCOPED_TRACE(c.name);
        const uint8_t bps = c.bit_depth == 8 ? 1 : 2;
        Bytes px = samples(c.width, c.height, c.channels, bps);
        if (c.bit_depth == 16 && c.codec == CodecMode::Palette) px.assign(px.size(), 3);
        const Bytes data = encode(px, c.width, c.height, c.channels, c.bit_depth, c.codec);
        DecodeOptions options = c.w == 0 ? DecodeOptions{}
                                         : region_options(c.x, c.y, c.w, c.h);
        for (const unsigned int threads : {1u, 3u}) {
            options.threads = threads;
            DecodeResult expected;
            // The reference is decoded with the same region and thread count, so the pixels, the
            // tile counts and the effective thread count can all be compared directly.
            ASSERT_TRUE(decode_image(data.data(), data.size(), options, expected));
            for (const size_t extra : {size_t{0}, size_t{13}}) {
                Status status;
                CodecStats stats;
                const Bytes got = decode_strided(data, options, extra, status, &stats);
                ASSERT_TRUE(status) << status.message;
                EXPECT_EQ(got, expected.pixels) << "threads " << threads << " extra " << extra;
                EXPECT_EQ(stats.predictive_tiles, expected.stats.predictive_tiles);
                // Raw, palette and wavelet counts are compared as one sum, while predictive tiles
                // are compared on their own.
                EXPECT_EQ(stats.raw_tiles + stats.palette_tiles + stats.wavelet_tiles,
                          expected.stats.raw_tiles + expected.stats.palette_tiles +
                              expected.stats.wavelet_tiles);
                EXPECT_EQ(stats.effective_threads, expected.stats.effective_threads);
            }
        }
        // Lossless modes give back the samples that were encoded.
        if (c.codec != CodecMode::Wavelet && c.w != 0) {
            // Comparing with the source catches a mistake shared by both decoding paths, which the
            // comparison above cannot see.
            const size_t pixel = static_cast<size_t>(c.channels) * bps;
            Bytes cut;
            for (uint32_t y = c.y; y < c.y + c.h; ++y) {
                // The offset counts whole image rows before the region plus its left edge: for the
                // straddling case, row 7 starts at (7 * 70 + 5) * 3 = 1485.
                const auto from = px.begin() + (static_cast<size_t>(y) * c.width + c.x) * pixel;
                cut.insert(cut.end(), from, from + c.w * pixel);
            }
            Status status;
            EXPECT_EQ(decode_strided(data, options, 0, status), cut);
        }
    }
}

TEST(DecodeInto, IndexOutOfGridOrderSelectsTheSameTiles) {
    const uint32_t w = 50, h = 40;
    const Bytes px = samples(w, h, 3, 1);
    const Bytes data = encode(px, w, h, 3, 8, CodecMode::Auto);
    ContainerInfo info = parse_container(data.data(), data.size());
    // The payload bytes are copied into the records before the order changes, so each tile keeps
    // its own position and data while the writer lays them out anew.
    for (TileRecord& tile : info.tiles) tile.payload.assign(data.begin() + tile.offset,
                                                            data.begin() + tile.offset + tile.size);
    std::reverse(info.tiles.begin(), info.tiles.end());
    const Bytes reversed = write_container(info);
    // The region spans x 10 to 39 and y 12 to 31, touching six of the twelve tiles. Selection
    // therefore has to go by tile coordinates, as an entry's position in the index no longer
    // matches its place in the grid.
    for (const DecodeOptions& options : {DecodeOptions{}, region_options(10, 12, 30, 20)}) {
        DecodeResult forward, backward;
        ASSERT_TRUE(decode_image(data.data(), data.size(), options, forward));
        ASSERT_TRUE(decode_image(reversed.data(), reversed.size(), options, backward));
        EXPECT_EQ(forward.pixels, backward.pixels);
        EXPECT_EQ(forward.stats.predictive_tiles + forward.stats.raw_tiles +
                      forward.stats.palette_tiles + forward.stats.wavelet_tiles,
                  backward.stats.predictive_tiles + backward.stats.raw_tiles +
                      backward.stats.palette_tiles + backward.stats.wavelet_tiles);
    }
}

TEST(DecodeInto, TargetsThatDoNotFitAreRefusedUntouched) {
    const Bytes data = encode(samples(40, 30, 3, 1), 40, 30, 3, 8, CodecMode::Auto);
    const ContainerInfo info = parse_container(data.data(), data.size());
    const DecodeOptions options = region_options(3, 4, 20, 10);
    // A row is 60 bytes and the region 600; the buffer has one more row of room for the strided
    // success at the end.
    const size_t row = 20 * 3, bytes = row * 10;
    Bytes memory(bytes + row, kGuard);
    struct Case {
        const char* name;
        DecodeTarget target;
    };
    // A target needs nine strides plus one row. A stride of 61 needs 9 * 61 + 60 = 609 bytes, more
    // than the 600 offered, and nine strides of SIZE_MAX / 4 exceed what size_t can hold, so the
    // fit must be decided without a wrapped product. A stride of 0 stands for packed rows, as the
    // successful call below shows.
    const Case cases[] = {
        {"null", {nullptr, bytes, 0}},
        {"one byte short", {memory.data(), bytes - 1, 0}},
        {"stride shorter than a row", {memory.data(), bytes, row - 1}},
        {"last row past the end", {memory.data(), bytes, row + 1}},
        {"stride overflowing", {memory.data(), bytes, SIZE_MAX / 4}},
    };
    for (const Case& c : cases) {
        const Status status = decode_into(data.data(), data.size(), info, options, c.target,
                                          nullptr);
        EXPECT_EQ(status.code, ErrorCode::InvalidArgument) << c.name;
        EXPECT_EQ(status.message, "decode target does not fit the region") << c.name;
        // The refusals share one buffer and must all run before the successful decodes, which
        // overwrite the guard pattern.
        EXPECT_TRUE(std::all_of(memory.begin(), memory.end(),
                                [](uint8_t b) { return b == kGuard; }))
            << c.name;
    }
    // Exactly the region's bytes, and the last row ending exactly at the end, both fit.
    EXPECT_TRUE(decode_into(data.data(), data.size(), info, options, {memory.data(), bytes, 0},
                            nullptr));
    // A stride of 66 needs 9 * 66 + 60 = 654 bytes, which is 600 plus nine gaps of 6.
    EXPECT_TRUE(decode_into(data.data(), data.size(), info, options,
                            {memory.data(), bytes + 9 * 6, row + 6}, nullptr));
}

TEST(DecodeInto, ChecksBeforeTilesMatchDecodeImage) {
    const Bytes data = encode(samples(40, 30, 1, 1), 40, 30, 1, 8, CodecMode::Auto);
    const ContainerInfo info = parse_container(data.data(), data.size());
    // Columns 30 to 40 are asked for, but the image ends at column 39.
    DecodeOptions outside = region_options(30, 0, 11, 1);
    DecodeOptions limited;
    // The grey image decodes to 1200 bytes, so the limit is one byte too small.
    limited.max_output_bytes = 40 * 30 - 1;
    bool cancel = true;
    OperationControl control;
    // The control points at a local flag and the options point at the control; both must stay
    // alive until the last decode below.
    control.context = &cancel;
    control.is_cancelled = [](void* flag) { return *static_cast<bool*>(flag); };
    DecodeOptions cancelled = outside;  // cancellation wins over a bad region
    cancelled.control = &control;
    const std::pair<DecodeOptions, ErrorCode> cases[] = {
        {outside, ErrorCode::InvalidArgument},
        {limited, ErrorCode::ResourceLimit},
        {cancelled, ErrorCode::Cancelled},
    };
    // The buffer holds the whole image, so a refusal cannot come from the target and must come
    // from the options.
    Bytes memory(40 * 30);
    for (const auto& [options, code] : cases) {
        DecodeResult decoded;
        const Status whole = decode_image(data.data(), data.size(), options, decoded);
        DecodeRegion region;
        const Status planned = plan_decode(info, options, region);
        const Status into = decode_into(data.data(), data.size(), info, options,
                                        {memory.data(), memory.size(), 0}, nullptr);
        EXPECT_EQ(whole.code, code);
        // Planning alone and decoding into memory must give the same code and text as
        // decode_image, so callers see one behaviour whichever entry point they use.
        for (const Status& s : {planned, into}) {
            EXPECT_EQ(s.code, whole.code);
            EXPECT_EQ(s.message, whole.message);
        }
    }
}

// Every payload damaged in turn, its checksum made to match: whatever a tile codec makes of
// it, nothing is written outside the target's rows (the sanitizer build also watches the
// reads) and a tile that fails reports CorruptData.
TEST(DecodeInto, DamagedPayloadsStayInsideTheTarget) {
    for (const CodecMode codec : {CodecMode::Predictive, CodecMode::Palette, CodecMode::Raw,
                                  CodecMode::Wavelet}) {
        const Bytes original = encode(samples(37, 21, 3, 1), 37, 21, 3, 8, codec);
        const ContainerInfo info = parse_container(original.data(), original.size());
        // The 37 x 21 image has six tiles, and the step of two damages entries 0, 2 and 4.
        for (size_t t = 0; t < info.tiles.size(); t += 2) {
            const TileRecord& tile = info.tiles[t];
            // The first, second, middle and last bytes are damaged one at a time, each in a fresh
            // copy, so headers and tails of a payload are both reached.
            for (const size_t at :
                 {size_t{0}, size_t{1}, size_t{tile.size / 2}, size_t{tile.size - 1}}) {
                Bytes data = original;
                data[tile.offset + at] ^= 0x5A;
                // Without a matching checksum the decoder would stop at the mismatch and the tile
                // codec would never see the damaged byte.
                const uint32_t crc = crc32(data.data() + tile.offset, tile.size);
                const size_t entry = kHeader + kEntry * t + 28;
                for (int k = 0; k < 4; ++k) {
                    data[entry + k] = static_cast<uint8_t>(crc >> (8 * k));
                }
                Status status;
                // The region spans x 2 to 34 and y 3 to 19, touching all six tiles, so the damaged
                // one is always decoded. The returned samples are ignored; what counts is the
                // guard check inside decode_strided, here with two threads and five padding bytes
                // per row.
                decode_strided(data, region_options(2, 3, 33, 17, 2), 5, status);
                // Success is allowed, because a changed byte may still decode to different but
                // well-formed samples.
                if (!status) {
                    EXPECT_EQ(status.code, ErrorCode::CorruptData) << status.message;
                }
            }
        }
    }
}

namespace {

// A grey image of tile_count 16 x 16 tiles whose index entries all point at one stored raw
// tile (the writer's sharing form).
Bytes shared_raw_container(uint32_t columns, uint32_t rows, const Bytes& tile_samples) {
    ContainerInfo info;
    info.bit_depth = 8;
    info.channels = 1;
    info.width = 16 * columns;
    info.height = 16 * rows;
    info.tile_size = 16;
    for (uint32_t r = 0; r < rows; ++r) {
        for (uint32_t c = 0; c < columns; ++c) {
            TileRecord tile;
            tile.x = static_cast<uint16_t>(16 * c);
            tile.y = static_cast<uint16_t>(16 * r);
            tile.width = tile.height = 16;
            tile.layers = 1;
            tile.raw_size = 256;
            // Only the first record carries bytes, which must be the 256 samples of one 16 x 16
            // tile.
            if (info.tiles.empty()) tile.payload = tile_samples;
            info.tiles.push_back(tile);
        }
    }
    // The vector names, for each entry, the entry whose payload it uses; all zeros send every
    // entry to the first one's bytes.
    return detail::write_container_shared(info, std::vector<uint32_t>(info.tiles.size(), 0));
}

// Points entry n at another byte range and stores the checksum of that range, so a later refusal
// is about the range and not its contents. The range must lie inside `data`, because the checksum
// reads it. The raw size field is left as it was.
void set_entry(Bytes& data, size_t n, uint64_t offset, uint32_t size) {
    const size_t entry = kHeader + kEntry * n;
    for (int k = 0; k < 8; ++k) data[entry + 12 + k] = static_cast<uint8_t>(offset >> (8 * k));
    for (int k = 0; k < 4; ++k) data[entry + 20 + k] = static_cast<uint8_t>(size >> (8 * k));
    const uint32_t crc = crc32(data.data() + offset, size);
    for (int k = 0; k < 4; ++k) data[entry + 28 + k] = static_cast<uint8_t>(crc >> (8 * k));
}

}  // namespace

TEST(SharedPayloads, EntriesSharingOneRangeDecodeAndRewriteOnce) {
    const Bytes tile = samples(16, 16, 1, 1);
    const Bytes data = shared_raw_container(8, 4, tile);
    // The size proves the sharing: 26 + 32 * 32 + 256 = 1306 bytes, with the payload stored once
    // for 32 entries.
    EXPECT_EQ(data.size(), kHeader + kEntry * 32 + tile.size());
    for (const unsigned int threads : {1u, 4u}) {
        DecodeOptions options;
        options.threads = threads;
        DecodeResult decoded;
        const Status status = decode_image(data.data(), data.size(), options, decoded);
        ASSERT_TRUE(status) << status.message;
        for (uint32_t y = 0; y < decoded.height; ++y) {
            for (uint32_t x = 0; x < decoded.width; ++x) {
                // Coordinates modulo 16 map each pixel back to the one stored tile; ASSERT stops
                // at the first mismatch instead of reporting thousands.
                ASSERT_EQ(decoded.pixels[y * decoded.width + x], tile[(y % 16) * 16 + x % 16]);
            }
        }
    }
    // The rewrite keeps one copy: its output grows by the metadata alone.
    Bytes rewritten;
    ASSERT_TRUE(rewrite_metadata(data.data(), data.size(), "meta", rewritten));
    // Writing the payload out per entry would add 31 * 256 = 7936 bytes on top of the four of
    // metadata.
    EXPECT_EQ(rewritten.size(), data.size() + 4);
    DecodeResult before, after;
    ASSERT_TRUE(decode_image(data.data(), data.size(), {}, before));
    ASSERT_TRUE(decode_image(rewritten.data(), rewritten.size(), {}, after));
    EXPECT_EQ(before.pixels, after.pixels);
    // One damaged shared copy fails every decode that touches it; so does one entry whose
    // checksum field no longer matches the others', whichever of them is read first.
    Bytes damaged = data;
    // The payload lies at the end of the container, so the last byte belongs to the shared copy;
    // its checksum is deliberately left stale.
    damaged.at(damaged.size() - 1) ^= 1;
    Bytes one_checksum = data;
    // Entry 13 is neither first nor last, so the mismatch is found only if each entry's own
    // checksum field is compared, not just that of the entry whose bytes were read.
    one_checksum[kHeader + kEntry * 13 + 28] ^= 1;
    for (const Bytes* bad : {&damaged, &one_checksum}) {
        for (const unsigned int threads : {1u, 4u}) {
            DecodeResult failed;
            EXPECT_EQ(decode_image(bad->data(), bad->size(), region_options(0, 0, 128, 64, threads),
                                   failed)
                          .message,
                      "KELP v2 tile checksum mismatch");
        }
        Bytes untouched = {1};
        // A rewrite has to verify stored bytes as well, or it would carry the damage into a new
        // container.
        EXPECT_EQ(rewrite_metadata(bad->data(), bad->size(), "", untouched).message,
                  "KELP v2 tile checksum mismatch");
    }
}

TEST(SharedPayloads, RangesOverlappingWithoutBeingIdenticalAreRefused) {
    // Four tiles, each with a stored raw payload of 256 bytes and 300 bytes of spare room.
    const Bytes tile = samples(16, 16, 1, 1);
    ContainerInfo info;
    info.bit_depth = 8;
    info.channels = 1;
    info.width = info.height = 32;
    info.tile_size = 16;
    // Tiles go left to right and then down: n = 1 is at (16, 0) and n = 2 at (0, 16).
    for (uint16_t n = 0; n < 4; ++n) {
        TileRecord record;
        record.x = static_cast<uint16_t>(16 * (n % 2));
        record.y = static_cast<uint16_t>(16 * (n / 2));
        record.width = record.height = 16;
        record.layers = 1;
        record.raw_size = 256;
        record.payload = tile;
        info.tiles.push_back(record);
    }
    Bytes base = write_container(info);
    // Payloads begin after the header and four entries, at 26 + 128 = 154, and follow one another
    // every 256 bytes.
    const uint64_t first = kHeader + kEntry * 4;
    // The spare bytes give entry 1 a range past entry 3 that is still inside the data.
    base.resize(base.size() + 300, 0);
    struct Case {
        const char* name;
        uint64_t offset;  // of entry 1, whose range is 256 bytes long
        uint32_t size;
        bool refused;
    };
    // Entry 0 occupies bytes 154 to 409, so a range starting at 409 shares exactly one byte with
    // it. Entry 2 occupies 666 to 921; the range 665 to 922 encloses it and also takes the first
    // byte of entry 3. Identical ranges count as sharing, adjacent ones do not touch, and an empty
    // range overlaps nothing even when its offset lies inside another.
    const Case cases[] = {
        {"one byte into entry 0", first + 255, 256, true},
        {"containing entry 2", first + 2 * 256 - 1, 258, true},
        {"identical to entry 0", first, 256, false},
        {"just after entry 3", first + 4 * 256, 256, false},
        {"empty inside entry 0", first + 10, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes data = base;
        // Moving entry 1 leaves its old 256 bytes unreferenced, so they take no part in the
        // overlap check.
        set_entry(data, 1, c.offset, c.size);
        DecodeResult decoded;
        const Status status = decode_image(data.data(), data.size(), {}, decoded);
        Bytes rewritten;
        const Status rewrite = rewrite_metadata(data.data(), data.size(), "", rewritten);
        if (c.refused) {
            for (const Status& s : {status, rewrite}) {
                EXPECT_EQ(s.code, ErrorCode::CorruptData);
                EXPECT_EQ(s.message, "overlapping KEL2 tile payloads");
            }
            // A region that avoids the damaged entry still decodes.
            DecodeResult part;
            // The bottom half uses entries 2 and 3 only. Overlap is therefore judged among the
            // entries a region needs, even when entry 1 encloses entry 2.
            EXPECT_TRUE(decode_image(data.data(), data.size(), region_options(0, 16, 32, 16),
                                     part));
        } else {
            // Not a valid tile for an empty range, but never refused for overlapping.
            EXPECT_NE(status.message, "overlapping KEL2 tile payloads");
            EXPECT_NE(rewrite.message, "overlapping KEL2 tile payloads");
            // Pointing entry 1 elsewhere leaves unused bytes behind, and a successful rewrite must
            // not grow by duplicating a shared range.
            if (rewrite) {
                EXPECT_LE(rewritten.size(), data.size());
            }
        }
    }
}

TEST(SharedPayloads, DistinctPayloadsRewriteExactlyAsTheWriterLaysThemOut) {
    const Bytes data = encode(samples(50, 40, 3, 1), 50, 40, 3, 8, CodecMode::Auto);
    ContainerInfo info = parse_container(data.data(), data.size());
    for (TileRecord& tile : info.tiles) {
        tile.payload.assign(data.begin() + tile.offset, data.begin() + tile.offset + tile.size);
    }
    info.metadata = "xyz";
    Bytes rewritten;
    ASSERT_TRUE(rewrite_metadata(data.data(), data.size(), "xyz", rewritten));
    // The rewrite must match the writer byte for byte, index order and payload placement included,
    // not merely decode to the same image.
    EXPECT_EQ(rewritten, write_container(info));
    std::vector<uint32_t> own(info.tiles.size());
    // When each entry names itself as the owner of its bytes, the sharing writer must produce the
    // same container as the plain one.
    for (uint32_t t = 0; t < own.size(); ++t) own[t] = t;
    EXPECT_EQ(detail::write_container_shared(info, own), write_container(info));
}

TEST(SharedPayloads, EntriesSharingOneFrameMustAgreeOnItsStage) {
    // Every entry points at one zstd frame of a raw tile: the group expands it once, and an
    // entry that claims another raw size or no entropy stage for the same bytes is damaged.
    const Bytes tile = samples(16, 16, 1, 1, 3);
    const Bytes frame = detail::compress_zstd(tile, SearchPreset::Fast);
    ContainerInfo info;
    info.bit_depth = 8;
    info.channels = 1;
    info.width = 64;
    info.height = 32;
    info.tile_size = 16;
    // Two rows of four tiles make eight entries, numbered along the rows, so entry 5 is at (16,
    // 16) and entry 6 at (32, 16).
    for (uint16_t y = 0; y < 32; y += 16) {
        for (uint16_t x = 0; x < 64; x += 16) {
            TileRecord record;
            record.x = x;
            record.y = y;
            record.width = record.height = 16;
            record.layers = 1;
            // The entropy value 1 marks the payload as a zstd frame, and raw_size is the 256 bytes
            // it expands to.
            record.entropy = 1;
            record.raw_size = 256;
            if (info.tiles.empty()) record.payload = frame;
            info.tiles.push_back(record);
        }
    }
    const Bytes data =
        detail::write_container_shared(info, std::vector<uint32_t>(info.tiles.size(), 0));
    for (const unsigned int threads : {1u, 3u}) {
        DecodeOptions options;
        options.threads = threads;
        DecodeResult decoded;
        const Status status = decode_image(data.data(), data.size(), options, decoded);
        ASSERT_TRUE(status) << status.message;
        for (uint32_t y = 0; y < 32; ++y) {
            for (uint32_t x = 0; x < 64; ++x) {
                ASSERT_EQ(decoded.pixels[y * 64 + x], tile[(y % 16) * 16 + x % 16]);
            }
        }
        // The count is per tile drawn, so it is eight although only one frame is stored.
        EXPECT_EQ(decoded.stats.raw_tiles, 8u);
    }
    Bytes other_size = data;
    // The raw size 256 is stored as bytes 0x00, 0x01; setting the low byte to 255 makes it 0x01FF,
    // which the frame does not expand to.
    other_size[kHeader + kEntry * 5 + 24] = 255;  // entry 5 claims a raw size of 511
    Bytes stored = data;
    stored[kHeader + kEntry * 6 + 9] = 0;  // entry 6 says the bytes are the payload itself
    // Neither patch touches the payload or its checksum, so the decoder can notice them only by
    // comparing each entry's own fields with the shared frame.
    for (const auto& [bad, message] :
         {std::pair{&other_size, "invalid zstd tile payload"},
          std::pair{&stored, "invalid KEL2 tile entry"}}) {
        DecodeResult failed;
        EXPECT_EQ(decode_image(bad->data(), bad->size(), {}, failed).message, message);
        // A region that leaves the odd entry out decodes.
        EXPECT_TRUE(decode_image(bad->data(), bad->size(), region_options(0, 0, 16, 16, 1),
                                 failed));
    }
}

TEST(SampleRange, TenBitContainerWithLargerSamplesIsRefusedOnRequest) {
    const uint32_t w = 40, h = 20;
    Bytes px(static_cast<size_t>(w) * h * 2);
    for (size_t i = 0; i < px.size(); i += 2) {
        // The remainder keeps each value below 1024, the 10-bit limit; it is then stored low byte
        // first.
        const uint16_t v = static_cast<uint16_t>((i * 37) % 1024);
        px[i] = static_cast<uint8_t>(v);
        px[i + 1] = static_cast<uint8_t>(v >> 8);
    }
    const Bytes in_range = encode(px, w, h, 1, 10, CodecMode::Auto);
    Bytes relabelled = px;
    // This is the high byte of the sample at x = 37, y = 13. Its value was 258, or 0x0102, and
    // becomes 0xFE02 = 65026, which is valid for the 16-bit encode that follows.
    relabelled[2 * (w * 13 + 37) + 1] = 0xFE;  // one sample of 65,0xx in the last column
    Bytes big = encode(relabelled, w, h, 1, 16, CodecMode::Auto);
    // Depths 10 and 16 both use two bytes per sample, so the tile sizes still agree and only the
    // range check can object.
    big[6] = 10;  // bit depth byte: the same stored tiles now claim 10 bits
    struct Case {
        const char* name;
        const Bytes& data;
        DecodeOptions options;
        bool refused;
    };
    DecodeOptions checked;
    checked.check_sample_range = true;
    // Columns 0 to 29 lie in the first two tile columns, while the large sample is in the third,
    // so its tile is not needed at all.
    DecodeOptions checked_region = region_options(0, 0, 30, 20);  // avoids the sample
    checked_region.check_sample_range = true;
    // The check is opt-in: without the flag the relabelled container decodes successfully. With
    // it, the same bytes are refused when the sample is inside the decoded area.
    const Case cases[] = {
        {"in range, checked", in_range, checked, false},
        {"above 1023, unchecked", big, DecodeOptions{}, false},
        {"above 1023, checked", big, checked, true},
        {"above 1023 outside the region, checked", big, checked_region, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DecodeResult decoded;
        const Status status = decode_image(c.data.data(), c.data.size(), c.options, decoded);
        if (c.refused) {
            EXPECT_EQ(status.code, ErrorCode::CorruptData);
            EXPECT_EQ(status.message, "KELP v2 sample exceeds the bit depth");
        } else {
            EXPECT_TRUE(status) << status.message;
        }
    }
}
