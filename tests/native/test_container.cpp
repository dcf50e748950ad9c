// KEL2 container: writer layout, parser refusals and acceptance, the tile grid.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/internal.h"
#include "v2_core.h"

using namespace kelp::v2;
using Bytes = std::vector<uint8_t>;

namespace {

// Magic 4 bytes, then version, flags, bit depth and channels at 4 to 7, width at 8, height at 12,
// tile size at 16, metadata size at 18 and tile count at 22. The metadata follows at 26.
constexpr size_t kHeader = 26;
// Within an entry: x, y, width and height as 16-bit values from 0, mode at 8, entropy at 9, layers
// at 10, a reserved byte at 11, the 64-bit offset at 12, then size at 20, raw size at 24 and
// checksum at 28.
constexpr size_t kEntry = 32;

// A container description whose tiles cover the grid row-major, each with a small payload of
// its own length and content.
ContainerInfo grid_info(uint32_t width, uint32_t height, uint16_t tile_size, uint8_t channels,
                        uint8_t bit_depth, const std::string& metadata) {
    ContainerInfo info;
    info.flags = 1;
    info.bit_depth = bit_depth;
    info.channels = channels;
    info.width = width;
    info.height = height;
    info.tile_size = tile_size;
    info.metadata = metadata;
    const detail::TileGrid grid = detail::tile_grid(width, height, tile_size);
    for (uint32_t row = 0; row < grid.rows; ++row) {
        for (uint32_t column = 0; column < grid.columns; ++column) {
            TileRecord tile;
            tile.x = static_cast<uint16_t>(column * tile_size);
            tile.y = static_cast<uint16_t>(row * tile_size);
            tile.width = static_cast<uint16_t>(detail::tile_extent(width, tile.x, tile_size));
            tile.height = static_cast<uint16_t>(detail::tile_extent(height, tile.y, tile_size));
            // Cycling through modes 0 to 3 and entropy 0 and 1 stays within what the parser
            // accepts, and four tiles are enough to use each value.
            tile.mode = static_cast<uint8_t>(info.tiles.size() % 4);
            tile.entropy = static_cast<uint8_t>(info.tiles.size() % 2);
            tile.layers = 1;
            tile.raw_size = static_cast<uint32_t>(100 + info.tiles.size());
            // Payload n is 3 + n bytes long, so a 2 x 2 grid stores 3 + 4 + 5 + 6 = 18 bytes. Its
            // fill values are 0xA0, 0xA1, 0xA4 and 0xA5, so a swapped payload shows up.
            tile.payload.assign(3 + info.tiles.size(), static_cast<uint8_t>(0xA0 + row * 4 + column));
            info.tiles.push_back(tile);
        }
    }
    return info;
}

// 100 x 100 pixels in 64-pixel tiles: four entries, the right and bottom ones 36 wide/high.
ContainerInfo small_info() { return grid_info(100, 100, 64, 1, 8, "meta"); }

// Finds entry n through the metadata size stored in the header, so that field must still be intact
// when this is called. With the 4 bytes of "meta", entry 0 is at 30, entry 1 at 62 and entry 3 at
// 126.
size_t entry_at(const Bytes& bytes, size_t n) {
    return kHeader + detail::read32(bytes.data() + 18) + kEntry * n;
}

// The poke helpers write low byte first by shifting, which matches the container on any host.
void poke16(Bytes& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void poke32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void poke64(Bytes& b, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The parser's message, or "" when it accepts the bytes.
std::string parse_message(const uint8_t* data, size_t size) {
    // Only std::runtime_error counts as a refusal. Another type, such as std::bad_alloc from
    // sizing memory by a hostile count, escapes and fails the test.
    try {
        parse_container(data, size);
        return "";
    } catch (const std::runtime_error& error) {
        return error.what();
    }
}
std::string parse_message(const Bytes& bytes) { return parse_message(bytes.data(), bytes.size()); }

// Compares tiles by position, so index order matters. The parsed size is checked against the
// written payload's length because the writer does not rely on the record's own size field. Parsed
// payloads must be empty: parsing records where the bytes are and does not copy them. Offsets and
// checksums are left to the callers.
void expect_same_index(const ContainerInfo& parsed, const ContainerInfo& written) {
    // A fatal failure here leaves only this helper, which is enough to keep the loop from indexing
    // past the shorter list.
    ASSERT_EQ(parsed.tiles.size(), written.tiles.size());
    for (size_t n = 0; n < parsed.tiles.size(); ++n) {
        const TileRecord& p = parsed.tiles[n];
        const TileRecord& w = written.tiles[n];
        EXPECT_EQ(p.x, w.x);
        EXPECT_EQ(p.y, w.y);
        EXPECT_EQ(p.width, w.width);
        EXPECT_EQ(p.height, w.height);
        EXPECT_EQ(p.mode, w.mode);
        EXPECT_EQ(p.entropy, w.entropy);
        EXPECT_EQ(p.layers, w.layers);
        EXPECT_EQ(p.raw_size, w.raw_size);
        EXPECT_EQ(p.size, w.payload.size());
        EXPECT_TRUE(p.payload.empty());
    }
}

}  // namespace

TEST(TileGrid, ColumnsRowsAndEdgeTiles) {
    const detail::TileGrid grid = detail::tile_grid(100, 100, 64);
    EXPECT_EQ(grid.columns, 2U);
    EXPECT_EQ(grid.rows, 2U);
    EXPECT_EQ(grid.count(), 4U);
    EXPECT_EQ(detail::tile_extent(100, 0, 64), 64U);
    // The second tile starts at 64, so 100 - 64 = 36 pixels remain.
    EXPECT_EQ(detail::tile_extent(100, 64, 64), 36U);
    EXPECT_EQ(detail::tile_grid(256, 16, 16).count(), 16U);
    // Rounding up must not wrap for the widest image.
    const detail::TileGrid widest = detail::tile_grid(0xFFFFFFFFU, 0xFFFFFFFFU, 16);
    // Adding 15 to 0xFFFFFFFF in 32 bits would wrap to 14 and give 0 columns. The right answer is
    // 2^28, and the count of 2^56 needs a 64-bit product.
    EXPECT_EQ(widest.columns, 0x10000000U);
    EXPECT_EQ(widest.count(), 0x100000000000000ULL);
}

TEST(WriteContainer, LayoutOffsetsSizesAndChecksums) {
    ContainerInfo info = small_info();
    // Stale storage fields in the records are ignored: the writer computes its own.
    for (TileRecord& tile : info.tiles) {
        tile.offset = 7;
        tile.size = 9;
        tile.checksum = 0xDEADBEEF;
    }
    const Bytes bytes = write_container(info);

    const uint8_t header[kHeader] = {'K', 'E', 'L', '2', 2, 1, 8, 1, 100, 0, 0, 0, 100, 0,
                                     0,   0,   64,  0,   4, 0, 0, 0, 4,   0, 0, 0};
    // Fatal, because the comparison below reads kHeader bytes from the buffer.
    ASSERT_GE(bytes.size(), kHeader);
    EXPECT_EQ(0, std::memcmp(bytes.data(), header, kHeader));
    EXPECT_EQ(std::string(bytes.begin() + kHeader, bytes.begin() + kHeader + 4), "meta");

    // 26 + 4 + 4 * 32 = 158. The payloads then follow without gaps at 158, 161, 165 and 170, and
    // the container ends at 176.
    uint64_t expected_offset = kHeader + 4 + kEntry * 4;  // the first payload follows the index
    for (size_t n = 0; n < info.tiles.size(); ++n) {
        const uint8_t* entry = bytes.data() + entry_at(bytes, n);
        const Bytes& payload = info.tiles[n].payload;
        EXPECT_EQ(entry[11], 0) << "reserved byte";
        EXPECT_EQ(detail::read64(entry + 12), expected_offset);
        EXPECT_EQ(detail::read32(entry + 20), payload.size());
        EXPECT_EQ(detail::read32(entry + 28), crc32(payload.data(), payload.size()));
        EXPECT_EQ(0, std::memcmp(bytes.data() + expected_offset, payload.data(), payload.size()));
        expected_offset += payload.size();
    }
    EXPECT_EQ(bytes.size(), expected_offset) << "the container ends with the last payload";

    const ContainerInfo parsed = parse_container(bytes.data(), bytes.size());
    EXPECT_EQ(parsed.flags, 1);
    EXPECT_EQ(parsed.bit_depth, 8);
    EXPECT_EQ(parsed.channels, 1);
    EXPECT_EQ(parsed.width, 100U);
    EXPECT_EQ(parsed.height, 100U);
    EXPECT_EQ(parsed.tile_size, 64);
    EXPECT_EQ(parsed.metadata, "meta");
    expect_same_index(parsed, info);
    for (size_t n = 0; n < parsed.tiles.size(); ++n) {
        const uint8_t* entry = bytes.data() + entry_at(bytes, n);
        // Offset and checksum are compared with the raw entry bytes, since the input records hold
        // the stale values set above.
        EXPECT_EQ(parsed.tiles[n].offset, detail::read64(entry + 12));
        EXPECT_EQ(parsed.tiles[n].checksum, detail::read32(entry + 28));
    }
}

// The writer does not compare the number of tiles with the grid, but the parser does: 100 x 100
// pixels in 64-pixel tiles need four entries, and the header says zero.
TEST(WriteContainer, EmptyTileListIsHeaderAndMetadataOnly) {
    ContainerInfo info = small_info();
    info.tiles.clear();
    const Bytes bytes = write_container(info);
    EXPECT_EQ(bytes.size(), kHeader + 4);
    EXPECT_EQ(parse_message(bytes), "KEL2 tile count mismatch");
}

TEST(WriteContainer, RefusesHeaderValuesOutOfRange) {
    // Each function spoils one field of a valid description, so a refusal can only come from that
    // field. The values sit just outside the ranges of 1 to 16 channels and tile sizes of 16 to
    // 256.
    const std::vector<std::function<void(ContainerInfo&)>> breakers = {
        [](ContainerInfo& c) { c.width = 0; },
        [](ContainerInfo& c) { c.height = 0; },
        [](ContainerInfo& c) { c.channels = 0; },
        [](ContainerInfo& c) { c.channels = 17; },
        [](ContainerInfo& c) { c.bit_depth = 12; },
        [](ContainerInfo& c) { c.tile_size = 15; },
        [](ContainerInfo& c) { c.tile_size = 257; },
        [](ContainerInfo& c) { c.metadata.assign(detail::kMaxMetadata + 1, 'm'); },
    };
    for (size_t i = 0; i < breakers.size(); ++i) {
        ContainerInfo info = small_info();
        breakers[i](info);
        try {
            write_container(info);
            ADD_FAILURE() << "case " << i << " was written";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "invalid KEL2 container") << "case " << i;
        }
    }
    // The largest metadata block is still written; tiles are written as given, unchecked.
    ContainerInfo info = small_info();
    info.metadata.assign(detail::kMaxMetadata, 'm');
    info.tiles[0].mode = 9;
    info.tiles[1].layers = 0;
    // The 18 is the total length of the four payloads. Mode 9 and layers 0 pass here although the
    // parser would refuse both.
    EXPECT_EQ(write_container(info).size(), kHeader + detail::kMaxMetadata + kEntry * 4 + 18);
}

// Each row changes one thing in a correct container and names what the parser must say.
TEST(ParseContainer, RefusalsAndAcceptedVariants) {
    const Bytes base = write_container(small_info());
    // In this container entries 0, 1 and 3 start at 30, 62 and 126, and the payloads at 158. Entry
    // 1 is the right-hand tile at (64, 0) and entry 3 the corner tile at (64, 64).
    const size_t e0 = entry_at(base, 0);
    const size_t e1 = entry_at(base, 1);
    const size_t e3 = entry_at(base, 3);
    const uint64_t data_start = e0 + kEntry * 4;
    constexpr const char* kUnsupported = "not a supported KEL2 container";
    constexpr const char* kProperties = "invalid KEL2 properties";
    constexpr const char* kTruncated = "truncated KEL2 index";
    constexpr const char* kCount = "KEL2 tile count mismatch";
    constexpr const char* kEntryRule = "invalid KEL2 tile entry";
    struct Case {
        const char* name;
        std::function<void(Bytes&)> change;
        const char* message;  // "" when the result must parse
    };
    // The rows follow the parser from header to index length, tile count and entries. A change
    // must get past the earlier checks to reach the one it names. Five entries would end the index
    // at 30 + 160 = 190, beyond the 176 bytes of the base, so that row also grows the buffer by
    // 32. The metadata size 0xFFFFFF is within the limit and therefore fails as truncation, not as
    // a bad property.
    const Case cases[] = {
        {"unchanged", [](Bytes&) {}, ""},
        {"25 bytes", [](Bytes& b) { b.resize(25); }, kUnsupported},
        {"magic", [](Bytes& b) { b[3] = '3'; }, kUnsupported},
        {"version 1", [](Bytes& b) { b[4] = 1; }, kUnsupported},
        {"version 3", [](Bytes& b) { b[4] = 3; }, kUnsupported},
        {"flags are not interpreted", [](Bytes& b) { b[5] = 0xFF; }, ""},
        {"bit depth 12", [](Bytes& b) { b[6] = 12; }, kProperties},
        {"bit depth 10", [](Bytes& b) { b[6] = 10; }, ""},
        {"channels 0", [](Bytes& b) { b[7] = 0; }, kProperties},
        {"channels 17", [](Bytes& b) { b[7] = 17; }, kProperties},
        {"width 0", [](Bytes& b) { poke32(b, 8, 0); }, kProperties},
        {"height 0", [](Bytes& b) { poke32(b, 12, 0); }, kProperties},
        {"tile size 15", [](Bytes& b) { poke16(b, 16, 15); }, kProperties},
        {"tile size 257", [](Bytes& b) { poke16(b, 16, 257); }, kProperties},
        {"metadata size 2^24 + 1", [](Bytes& b) { poke32(b, 18, 0x1000001); }, kProperties},
        {"tile count 2^24 + 1", [](Bytes& b) { poke32(b, 22, 0x1000001); }, kProperties},
        // A hostile count within the limit must be refused by length, before anything is sized.
        {"tile count 2^24", [](Bytes& b) { poke32(b, 22, 0x1000000); }, kTruncated},
        {"metadata size past the end", [](Bytes& b) { poke32(b, 18, 0xFFFFFF); }, kTruncated},
        {"ends inside the index", [=](Bytes& b) { b.resize(data_start - 1); }, kTruncated},
        {"three entries", [](Bytes& b) { poke32(b, 22, 3); }, kCount},
        {"five entries",
         [](Bytes& b) { b.resize(b.size() + kEntry); poke32(b, 22, 5); }, kCount},
        {"mode 4", [=](Bytes& b) { b[e1 + 8] = 4; }, kEntryRule},
        {"entropy 2", [=](Bytes& b) { b[e1 + 9] = 2; }, kEntryRule},
        {"width 0", [=](Bytes& b) { poke16(b, e1 + 4, 0); }, kEntryRule},
        {"height 0", [=](Bytes& b) { poke16(b, e1 + 6, 0); }, kEntryRule},
        {"layers 0", [=](Bytes& b) { b[e1 + 10] = 0; }, kEntryRule},
        {"layers 2", [=](Bytes& b) { b[e1 + 10] = 2; }, kEntryRule},
        {"reserved byte is not checked", [=](Bytes& b) { b[e1 + 11] = 0x5A; }, ""},
        {"width 64 at x 64", [=](Bytes& b) { poke16(b, e1 + 4, 64); }, kEntryRule},
        {"height 64 at y 64", [=](Bytes& b) { poke16(b, e3 + 6, 64); }, kEntryRule},
        {"x off the grid", [=](Bytes& b) { poke16(b, e0, 1); }, kEntryRule},
        {"y off the grid", [=](Bytes& b) { poke16(b, e0 + 2, 1); }, kEntryRule},
        {"edge tile too small", [=](Bytes& b) { poke16(b, e1 + 4, 35); }, kEntryRule},
        {"inner tile cut short", [=](Bytes& b) { poke16(b, e0 + 4, 36); }, kEntryRule},
        {"duplicate position",
         [=](Bytes& b) { std::memcpy(&b[e3], &b[e0], 8); }, kEntryRule},
        {"offset into the index", [=](Bytes& b) { poke64(b, e1 + 12, data_start - 1); },
         kEntryRule},
        {"offset past the end", [](Bytes& b) { poke64(b, entry_at(b, 1) + 12, b.size() + 1); },
         kEntryRule},
        {"offset 2^64 - 1", [=](Bytes& b) { poke64(b, e1 + 12, ~0ULL); }, kEntryRule},
        {"payload one byte past the end",
         [=](Bytes& b) { poke32(b, e3 + 20, detail::read32(&b[e3 + 20]) + 1); }, kEntryRule},
        {"size 2^32 - 1", [=](Bytes& b) { poke32(b, e1 + 20, 0xFFFFFFFF); }, kEntryRule},
        {"empty payload at the very end",
         [=](Bytes& b) { poke64(b, e1 + 12, b.size()); poke32(b, e1 + 20, 0); }, ""},
        {"payloads may overlap", [=](Bytes& b) { std::memcpy(&b[e1 + 12], &b[e0 + 12], 12); },
         ""},
        {"bytes after the last payload", [](Bytes& b) { b.resize(b.size() + 5, 0xEE); }, ""},
        // 64 x 64 x 1 channel: 64 * 4096 is below the floor of 2^20.
        {"raw size 2^20", [=](Bytes& b) { poke32(b, e0 + 24, 1048576); }, ""},
        {"raw size 2^20 + 1", [=](Bytes& b) { poke32(b, e0 + 24, 1048577); }, kEntryRule},
    };
    for (const Case& c : cases) {
        // Each change gets a fresh copy, so no row inherits damage from the one before.
        Bytes bytes = base;
        c.change(bytes);
        // Comparing the exact message also pins which check fired, not just that the bytes were
        // refused.
        EXPECT_EQ(parse_message(bytes), c.message) << c.name;
    }
    // A null pointer is refused even when the claimed size is plausible.
    EXPECT_EQ(parse_message(nullptr, base.size()), kUnsupported);
}

TEST(ParseContainer, HeaderExtremesAndRawSizeBound) {
    struct Case {
        uint32_t width, height;
        uint16_t tile_size;
        uint8_t channels, bit_depth;
        uint32_t max_raw;  // the largest raw size the first tile may claim
    };
    // The limit is the larger of 2^20 and 64 * width * height * channels of the tile itself. The
    // last row's first tile is clipped to 256 x 100, giving 64 * 256 * 100 * 3 = 4915200. Bit
    // depth does not enter: the 10-bit and 16-bit rows get no extra factor for two-byte samples.
    const Case cases[] = {
        {1, 1, 16, 1, 8, 1048576},        // 1 x 1 tile: the floor
        {40, 20, 16, 16, 16, 1048576},    // 16 x 16 x 16 channels: 262,144, under the floor
        {256, 256, 256, 4, 10, 16777216},  // 64 * 256 * 256 * 4
        {300, 100, 256, 3, 16, 64 * 256 * 100 * 3},
    };
    for (const Case& c : cases) {
        const ContainerInfo info = grid_info(c.width, c.height, c.tile_size, c.channels,
                                             c.bit_depth, "");
        Bytes bytes = write_container(info);
        const ContainerInfo parsed = parse_container(bytes.data(), bytes.size());
        EXPECT_EQ(parsed.tile_size, c.tile_size);
        expect_same_index(parsed, info);

        // Raw size is at byte 24 of the entry. The metadata is empty here, so the first entry
        // starts right after the header and the field is at 26 + 24 = 50.
        const size_t raw_at = entry_at(bytes, 0) + 24;
        poke32(bytes, raw_at, c.max_raw);
        EXPECT_EQ(parse_message(bytes), "") << c.width << "x" << c.height;
        // One more than the accepted maximum must fail, so the pair of checks fixes the bound
        // exactly.
        poke32(bytes, raw_at, c.max_raw + 1);
        EXPECT_EQ(parse_message(bytes), "invalid KEL2 tile entry") << c.width << "x" << c.height;
    }
}

TEST(ParseContainer, EntriesInAnyOrderKeepIndexOrder) {
    ContainerInfo info = small_info();
    // The corner tile now comes first, together with its own payload. The position rule is that
    // each grid cell is covered once, not that entries are row-major, and the parser must not sort
    // them.
    std::reverse(info.tiles.begin(), info.tiles.end());
    const Bytes bytes = write_container(info);
    const ContainerInfo parsed = parse_container(bytes.data(), bytes.size());
    expect_same_index(parsed, info);
    EXPECT_EQ(parsed.tiles.front().x, 64);
    EXPECT_EQ(parsed.tiles.front().y, 64);
}

TEST(ParseContainer, IndexEndingExactlyAtTheBufferEnd) {
    ContainerInfo info = small_info();
    // With no payload bytes the container ends at 158, straight after the index. Every offset then
    // equals the buffer size, which is valid only because the size is zero.
    for (TileRecord& tile : info.tiles) tile.payload.clear();
    const Bytes bytes = write_container(info);
    const ContainerInfo parsed = parse_container(bytes.data(), bytes.size());
    for (const TileRecord& tile : parsed.tiles) {
        EXPECT_EQ(tile.offset, bytes.size());
        EXPECT_EQ(tile.size, 0U);
    }
}

TEST(VerifiedPayload, ChecksumsTheStoredBytes) {
    Bytes bytes = write_container(small_info());
    const ContainerInfo parsed = parse_container(bytes.data(), bytes.size());
    const TileRecord& tile = parsed.tiles[2];
    // The result points into the caller's buffer, so it stays valid only as long as those bytes
    // do.
    EXPECT_EQ(detail::verified_payload(bytes.data(), tile), bytes.data() + tile.offset);
    // Tile 2 has a 5-byte payload, so offset + 1 is inside it. The parsed record holds only the
    // position and checksum, so it does not change with the buffer, and CRC-32 detects any single
    // flipped bit.
    bytes[tile.offset + 1] ^= 0x10;
    try {
        detail::verified_payload(bytes.data(), tile);
        ADD_FAILURE() << "a damaged payload passed";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "KELP v2 tile checksum mismatch");
    }
}
