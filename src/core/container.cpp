// KEL2 container: the parser with every check it makes, and the writer.
//
// All integers little-endian.
//
//   header (26 bytes)
//     0  "KEL2"           4  version = 2       5  flags (bit 0 lossless, bit 1 colour transform)
//     6  bit_depth        7  channels          8  width:4          12 height:4
//     16 tile_size:2      18 metadata_size:4   22 tile_count:4
//   metadata            metadata_size opaque bytes, from offset 26
//   index               tile_count entries of 32 bytes, from index_start = 26 + metadata_size
//     0  x:2   2  y:2   4  width:2   6  height:2   8  mode   9  entropy   10 layers   11 reserved
//     12 offset:8 (absolute)   20 size:4   24 raw_size:4   28 checksum:4 (CRC-32 of stored bytes)
//   payloads            from data_start = index_start + 32 * tile_count; the writer packs them
//                       in index order, the parser only requires each to lie after the index.
#include <algorithm>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <utility>

#include "internal.h"

namespace kelp::v2 {

namespace {

constexpr uint8_t kMagic[4] = {'K', 'E', 'L', '2'};
constexpr uint8_t kVersion = 2;
constexpr size_t kHeaderSize = 26;
constexpr size_t kIndexEntrySize = 32;
constexpr uint32_t kMaxTiles = 0x1000000;
constexpr uint8_t kMaxChannels = 16;
constexpr uint8_t kMaxTileMode = 3;
constexpr uint8_t kMaxEntropy = 1;
constexpr uint8_t kLayers = 1;
constexpr uint64_t kMaxPayloadSize = 0xFFFFFFFF;
// Bound on an entry's raw size: 32 times the tile's samples counted at two bytes each (no
// permitted bit depth stores more), and never less than 1 MiB.
constexpr uint64_t kMaxRawPerSample = 32 * 2;
constexpr uint64_t kMinRawSizeBound = 1048576;

// Header field offsets.
constexpr size_t kVersionAt = 4;
constexpr size_t kFlagsAt = 5;
constexpr size_t kBitDepthAt = 6;
constexpr size_t kChannelsAt = 7;
constexpr size_t kWidthAt = 8;
constexpr size_t kHeightAt = 12;
constexpr size_t kTileSizeAt = 16;
constexpr size_t kMetadataSizeAt = 18;
constexpr size_t kTileCountAt = 22;

// Index entry field offsets.
constexpr size_t kEntryXAt = 0;
constexpr size_t kEntryYAt = 2;
constexpr size_t kEntryWidthAt = 4;
constexpr size_t kEntryHeightAt = 6;
constexpr size_t kEntryModeAt = 8;
constexpr size_t kEntryEntropyAt = 9;
constexpr size_t kEntryLayersAt = 10;
constexpr size_t kEntryOffsetAt = 12;
constexpr size_t kEntrySizeAt = 20;
constexpr size_t kEntryRawSizeAt = 24;
constexpr size_t kEntryChecksumAt = 28;

[[noreturn]] void refuse(const char* message) { throw std::runtime_error(message); }

// The header values both directions accept.
bool valid_header(const ContainerInfo& c, uint64_t metadata_size, uint64_t tile_count) {
    return c.width != 0 && c.height != 0 && c.channels >= 1 && c.channels <= kMaxChannels &&
           detail::valid_bit_depth(c.bit_depth) && c.tile_size >= detail::kMinTileSize &&
           c.tile_size <= detail::kMaxTileSize && metadata_size <= detail::kMaxMetadata &&
           tile_count <= kMaxTiles;
}

TileRecord read_entry(const uint8_t* entry) {
    TileRecord tile;
    tile.x = detail::read16(entry + kEntryXAt);
    tile.y = detail::read16(entry + kEntryYAt);
    tile.width = detail::read16(entry + kEntryWidthAt);
    tile.height = detail::read16(entry + kEntryHeightAt);
    tile.mode = entry[kEntryModeAt];
    tile.entropy = entry[kEntryEntropyAt];
    tile.layers = entry[kEntryLayersAt];
    tile.offset = detail::read64(entry + kEntryOffsetAt);
    tile.size = detail::read32(entry + kEntrySizeAt);
    tile.raw_size = detail::read32(entry + kEntryRawSizeAt);
    tile.checksum = detail::read32(entry + kEntryChecksumAt);
    return tile;
}

// Entry rules on the tile's place in the grid: known mode and entropy stage, one layer, inside
// the image, on a grid corner, exactly the grid's tile size there.
bool valid_placement(const ContainerInfo& c, const TileRecord& tile) {
    if (tile.mode > kMaxTileMode || tile.entropy > kMaxEntropy || tile.width == 0 ||
        tile.height == 0 || tile.layers != kLayers) {
        return false;
    }
    if (static_cast<uint64_t>(tile.x) + tile.width > c.width ||
        static_cast<uint64_t>(tile.y) + tile.height > c.height) {
        return false;
    }
    if (tile.x % c.tile_size != 0 || tile.y % c.tile_size != 0) return false;
    return tile.width == detail::tile_extent(c.width, tile.x, c.tile_size) &&
           tile.height == detail::tile_extent(c.height, tile.y, c.tile_size);
}

// Entry rules on the stored bytes: wholly inside the buffer of `size` bytes, after the index,
// and a raw size the tile's dimensions can justify.
bool valid_storage(const ContainerInfo& c, const TileRecord& tile, uint64_t data_start,
                   size_t size) {
    // offset <= size first, so that size - offset cannot wrap.
    if (tile.offset > size || tile.offset < data_start || size - tile.offset < tile.size) {
        return false;
    }
    const uint64_t max_raw = std::max<uint64_t>(
        kMinRawSizeBound, kMaxRawPerSample * tile.width * tile.height * c.channels);
    return tile.raw_size <= max_raw;
}

}  // namespace

ContainerInfo parse_container(const uint8_t* data, size_t size) {
    if (data == nullptr || size < kHeaderSize || std::memcmp(data, kMagic, sizeof kMagic) != 0 ||
        data[kVersionAt] != kVersion) {
        refuse("not a supported KEL2 container");
    }
    ContainerInfo result;
    result.flags = data[kFlagsAt];
    result.bit_depth = data[kBitDepthAt];
    result.channels = data[kChannelsAt];
    result.width = detail::read32(data + kWidthAt);
    result.height = detail::read32(data + kHeightAt);
    result.tile_size = detail::read16(data + kTileSizeAt);
    const uint32_t metadata_size = detail::read32(data + kMetadataSizeAt);
    const uint32_t tile_count = detail::read32(data + kTileCountAt);
    if (!valid_header(result, metadata_size, tile_count)) refuse("invalid KEL2 properties");

    // Both sizes are at most 2^24, so these cannot overflow.
    const uint64_t index_start = kHeaderSize + static_cast<uint64_t>(metadata_size);
    const uint64_t data_start = index_start + kIndexEntrySize * static_cast<uint64_t>(tile_count);
    if (size < data_start) refuse("truncated KEL2 index");

    result.metadata.assign(reinterpret_cast<const char*>(data) + kHeaderSize, metadata_size);
    if (tile_count != detail::tile_grid(result.width, result.height, result.tile_size).count()) {
        refuse("KEL2 tile count mismatch");
    }

    // Every tile has its own grid position. A placed entry sits on a grid corner inside the
    // image, so one bit per grid cell (at most 2 MiB for 2^24 tiles) keeps the duplicate check
    // linear and cheaper than hashing the positions.
    const uint32_t columns =
        detail::tile_grid(result.width, result.height, result.tile_size).columns;
    std::vector<bool> seen(tile_count, false);
    result.tiles.reserve(tile_count);
    const uint8_t* entry = data + index_start;
    for (uint32_t n = 0; n < tile_count; ++n, entry += kIndexEntrySize) {
        TileRecord tile = read_entry(entry);
        if (!valid_placement(result, tile)) refuse("invalid KEL2 tile entry");
        const uint64_t cell = static_cast<uint64_t>(tile.y / result.tile_size) * columns +
                              tile.x / result.tile_size;
        assert(cell < tile_count);
        if (seen[cell] || !valid_storage(result, tile, data_start, size)) {
            refuse("invalid KEL2 tile entry");
        }
        seen[cell] = true;
        result.tiles.push_back(std::move(tile));
    }
    return result;
}

namespace {

// The writer behind write_container and write_container_shared; `owner` null means every tile
// stores its own payload.
std::vector<uint8_t> write_tiles(const ContainerInfo& container, const uint32_t* owner) {
    if (!valid_header(container, container.metadata.size(), container.tiles.size())) {
        throw std::invalid_argument("invalid KEL2 container");
    }
    const size_t count = container.tiles.size();
    const auto stores = [owner](size_t t) { return owner == nullptr || owner[t] == t; };
    const uint64_t header_size =
        kHeaderSize + container.metadata.size() + kIndexEntrySize * static_cast<uint64_t>(count);
    // At most 2^24 payloads of less than 2^32 bytes each: the sum cannot overflow.
    uint64_t total = header_size;
    for (size_t t = 0; t < count; ++t) {
        const TileRecord& tile = container.tiles[t];
        if (!stores(t)) continue;
        if (tile.payload.size() > kMaxPayloadSize) {
            throw std::overflow_error("tile payload too large");
        }
        total += tile.payload.size();
    }

    std::vector<uint8_t> out;
    out.reserve(total);
    for (const uint8_t byte : kMagic) out.push_back(byte);
    out.push_back(kVersion);
    out.push_back(container.flags);
    out.push_back(container.bit_depth);
    out.push_back(container.channels);
    detail::put32(out, container.width);
    detail::put32(out, container.height);
    detail::put16(out, container.tile_size);
    detail::put32(out, static_cast<uint32_t>(container.metadata.size()));
    detail::put32(out, static_cast<uint32_t>(count));
    out.insert(out.end(), container.metadata.begin(), container.metadata.end());

    // Where each stored payload went and its checksum, for the entries that share it.
    std::vector<uint64_t> stored_at(owner != nullptr ? count : 0);
    std::vector<uint32_t> stored_crc(owner != nullptr ? count : 0);
    uint64_t offset = header_size;
    for (size_t t = 0; t < count; ++t) {
        const TileRecord& tile = container.tiles[t];
        uint64_t at = offset;
        uint32_t size = static_cast<uint32_t>(tile.payload.size());
        uint32_t checksum = 0;
        if (stores(t)) {
            checksum = crc32(tile.payload.data(), tile.payload.size());
            offset += tile.payload.size();
            if (owner != nullptr) {
                stored_at[t] = at;
                stored_crc[t] = checksum;
            }
        } else {
            const uint32_t first = owner[t];
            assert(first < t);
            at = stored_at[first];
            size = static_cast<uint32_t>(container.tiles[first].payload.size());
            checksum = stored_crc[first];
        }
        detail::put16(out, tile.x);
        detail::put16(out, tile.y);
        detail::put16(out, tile.width);
        detail::put16(out, tile.height);
        out.push_back(tile.mode);
        out.push_back(tile.entropy);
        out.push_back(tile.layers);
        out.push_back(0);  // reserved
        detail::put64(out, at);
        detail::put32(out, size);
        detail::put32(out, tile.raw_size);
        detail::put32(out, checksum);
    }
    for (size_t t = 0; t < count; ++t) {
        if (!stores(t)) continue;
        const TileRecord& tile = container.tiles[t];
        out.insert(out.end(), tile.payload.begin(), tile.payload.end());
    }
    assert(out.size() == total);
    return out;
}

}  // namespace

std::vector<uint8_t> write_container(const ContainerInfo& container) {
    return write_tiles(container, nullptr);
}

namespace detail {

const uint8_t* verified_payload(const uint8_t* container, const TileRecord& tile) {
    const uint8_t* stored = container + tile.offset;
    if (crc32(stored, tile.size) != tile.checksum) {
        throw std::runtime_error("KELP v2 tile checksum mismatch");
    }
    return stored;
}

SharedPayloads shared_payloads(const ContainerInfo& container, const size_t* tiles,
                               size_t count) {
    SharedPayloads result;
    result.owner.resize(count);
    std::iota(result.owner.begin(), result.owner.end(), 0u);
    const auto range = [&](size_t i) -> const TileRecord& { return container.tiles[tiles[i]]; };
    // As written: each range starts after the previous one ends, so none repeats or overlaps.
    bool ascending = true;
    for (size_t i = 1; i < count && ascending; ++i) {
        const TileRecord& before = range(i - 1);
        const TileRecord& tile = range(i);
        ascending = before.offset < tile.offset && before.offset + before.size <= tile.offset;
    }
    if (ascending) return result;

    // Sorted by (offset, size, list position): identical ranges are neighbours with their
    // first user in front, and a range overlapping an earlier one starts before the furthest
    // end seen so far.
    std::vector<uint32_t> order(result.owner);
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        const TileRecord& left = range(a);
        const TileRecord& right = range(b);
        if (left.offset != right.offset) return left.offset < right.offset;
        if (left.size != right.size) return left.size < right.size;
        return a < b;
    });
    uint64_t furthest_end = 0;
    for (size_t k = 0; k < order.size(); ++k) {
        const TileRecord& tile = range(order[k]);
        if (k > 0) {
            const TileRecord& before = range(order[k - 1]);
            if (before.offset == tile.offset && before.size == tile.size) {
                result.owner[order[k]] = result.owner[order[k - 1]];
                result.any_shared = true;
                continue;
            }
        }
        // Empty ranges hold no bytes and overlap nothing.
        if (tile.size == 0) continue;
        if (tile.offset < furthest_end) refuse("overlapping KEL2 tile payloads");
        furthest_end = std::max<uint64_t>(furthest_end, tile.offset + tile.size);
    }
    return result;
}

std::vector<uint8_t> write_container_shared(const ContainerInfo& container,
                                            const std::vector<uint32_t>& owner) {
    assert(owner.size() == container.tiles.size());
    return write_tiles(container, owner.data());
}

}  // namespace detail

}  // namespace kelp::v2
