// Metadata rewrite: stored tiles carried over byte for byte, damaged ones refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/internal.h"
#include "v2_core.h"

using namespace kelp::v2;
using Bytes = std::vector<uint8_t>;

namespace {

// Two tiles of a 20 x 16 image in 16-pixel tiles, with distinct modes and entropy flags.
Bytes two_tile_container(const std::string& metadata) {
    // Both tiles are 16-bit and two-channel, so each pixel takes 4 bytes; metadata is the one part
    // the caller can vary.
    ContainerInfo info;
    info.flags = 3;
    info.bit_depth = 16;
    info.channels = 2;
    info.width = 20;
    info.height = 16;
    info.tile_size = 16;
    info.metadata = metadata;
    TileRecord left;
    left.width = 16;
    left.height = 16;
    left.mode = 3;
    left.entropy = 1;
    left.layers = 1;
    left.raw_size = 4000;
    // The zstd magic followed by three arbitrary bytes is not a complete frame. Rewriting can only
    // succeed here if payloads are copied without being decompressed.
    left.payload = {0x28, 0xB5, 0x2F, 0xFD, 1, 2, 3};
    TileRecord right;
    right.x = 16;
    right.width = 4;
    right.height = 16;
    right.layers = 1;
    // 4 x 16 pixels x 2 channels x 2 bytes = 256, the exact length of the payload below.
    right.raw_size = 256;
    right.payload.assign(256, 0x7E);
    // The right tile goes in first, so the tiles are not handed over in x order.
    info.tiles = {right, left};
    return write_container(info);
}

constexpr size_t kHeader = 26;
constexpr size_t kEntry = 32;

// `length` bytes at `at` with the bytes [blank, blank + blank_length) zeroed.
Bytes blanked(const Bytes& bytes, size_t at, size_t length, size_t blank, size_t blank_length) {
    // Nothing is bounds-checked: at + length must lie within `bytes`, and blank + blank_length
    // within `length`.
    Bytes part(bytes.begin() + at, bytes.begin() + at + length);
    std::fill(part.begin() + blank, part.begin() + blank + blank_length, 0);
    return part;
}

}  // namespace

TEST(RewriteMetadata, KeepsEveryStoredTile) {
    const Bytes input = two_tile_container("old metadata");
    const ContainerInfo before = parse_container(input.data(), input.size());
    // The old metadata has 12 bytes, so the first two cases move the index and payloads towards
    // the front, by 12 and 9 bytes. The third has the largest size accepted.
    for (const std::string& metadata : {std::string(), std::string("new"),
                                        std::string(detail::kMaxMetadata, 'n')}) {
        Bytes rewritten;
        const Status status = rewrite_metadata(input.data(), input.size(), metadata, rewritten);
        ASSERT_TRUE(status) << status.message;
        const ContainerInfo after = parse_container(rewritten.data(), rewritten.size());
        EXPECT_EQ(after.metadata, metadata);
        // The header differs only in the metadata size, each index entry only in its offset,
        // and every stored payload is the same bytes.
        EXPECT_EQ(blanked(rewritten, 0, kHeader, 18, 4), blanked(input, 0, kHeader, 18, 4));
        for (size_t n = 0; n < before.tiles.size(); ++n) {
            // Index entries follow the metadata directly. For n = 1 the old entry starts at 26 +
            // 12 + 32 = 70, and with "new" at 26 + 3 + 32 = 61.
            const size_t old_entry = kHeader + before.metadata.size() + kEntry * n;
            const size_t new_entry = kHeader + metadata.size() + kEntry * n;
            EXPECT_EQ(blanked(rewritten, new_entry, kEntry, 12, 8),
                      blanked(input, old_entry, kEntry, 12, 8));
            // A blank length of 0 makes this a plain slice. Each side uses the size from its own
            // index, so a changed payload size fails as well.
            EXPECT_EQ(blanked(rewritten, after.tiles[n].offset, after.tiles[n].size, 0, 0),
                      blanked(input, before.tiles[n].offset, before.tiles[n].size, 0, 0));
        }
    }
}

TEST(RewriteMetadata, FailuresLeaveTheOutputUntouched) {
    const Bytes input = two_tile_container("m");
    const ContainerInfo parsed = parse_container(input.data(), input.size());
    Bytes damaged = input;
    // Header and index stay intact, so only the checksum over the payload can reveal this.
    damaged[parsed.tiles[1].offset + 4] ^= 0x01;  // one bit of the second stored payload
    Bytes truncated = input;
    // Header and metadata take 26 + 1 = 27 bytes, so a cut at 40 falls inside the first 32-byte
    // index entry.
    truncated.resize(40);
    const std::string too_large(detail::kMaxMetadata + 1, 'x');
    struct Case {
        const uint8_t* data;
        size_t size;
        // A reference, so the strings used in the table must outlive it; both are locals of this
        // test.
        const std::string& metadata;
        ErrorCode code;
        const char* message;
    };
    const std::string small = "new";
    const Case cases[] = {
        // The size check comes first, whatever the data.
        {nullptr, 0, too_large, ErrorCode::InvalidArgument, "metadata is too large"},
        {input.data(), input.size(), too_large, ErrorCode::InvalidArgument,
         "metadata is too large"},
        {nullptr, 0, small, ErrorCode::CorruptData, "not a supported KEL2 container"},
        {truncated.data(), truncated.size(), small, ErrorCode::CorruptData,
         "truncated KEL2 index"},
        {damaged.data(), damaged.size(), small, ErrorCode::CorruptData,
         "KELP v2 tile checksum mismatch"},
    };
    for (const Case& c : cases) {
        // Marker bytes that differ from an empty vector, so clearing the output on failure would
        // be noticed too.
        Bytes rewritten = {9, 9, 9};
        const Status status = rewrite_metadata(c.data, c.size, c.metadata, rewritten);
        EXPECT_EQ(status.code, c.code) << c.message;
        EXPECT_EQ(status.message, c.message);
        EXPECT_EQ(rewritten, Bytes({9, 9, 9})) << c.message;
    }
}
