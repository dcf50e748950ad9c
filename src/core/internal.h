// Helpers shared by every unit of the codec: view checks, sample access, checked
// arithmetic, little-endian byte access, the tile grid, stored-tile access and the
// exception-to-status mapping.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <stdexcept>
#include <vector>

#include "../v2_core.h"

namespace kelp::v2::detail {

// Thrown when the caller's cancellation hook asks the operation to stop.
class OperationCancelled : public std::runtime_error {
public:
    OperationCancelled() : std::runtime_error("operation cancelled") {}
};

// Throws std::invalid_argument unless the view can be read.
void validate(const ImageView& v);

inline uint32_t sample(const ImageView& v, uint32_t x, uint32_t y, uint8_t c) {
    const uint8_t* p = v.data + static_cast<size_t>(y) * v.row_stride +
                       (static_cast<size_t>(x) * v.channels + c) * v.bytes_per_sample;
    if (v.bytes_per_sample == 1) return p[0];
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8);
}

inline void append_sample(std::vector<uint8_t>& out, uint32_t value, uint8_t bytes) {
    out.push_back(static_cast<uint8_t>(value & 0xFF));
    if (bytes == 2) out.push_back(static_cast<uint8_t>((value >> 8) & 0xFF));
}

// Product of two sizes; std::bad_alloc when it does not fit, as it can only size memory.
inline size_t checked_mul(size_t left, size_t right) {
    size_t product = 0;
    if (__builtin_mul_overflow(left, right, &product)) throw std::bad_alloc();
    return product;
}

// Quotient rounded toward negative infinity (divisor != 0).
inline int64_t floor_div(int64_t value, int64_t divisor) {
    const int64_t q = value / divisor;
    const int64_t r = value % divisor;
    return (r != 0 && ((value < 0) != (divisor < 0))) ? q - 1 : q;
}

inline Status failure(ErrorCode code, const std::exception& error) {
    return Status{code, error.what()};
}

// ---- little-endian byte access -------------------------------------------------------

inline uint16_t read16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t read32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t read64(const uint8_t* p) {
    return static_cast<uint64_t>(read32(p)) | (static_cast<uint64_t>(read32(p + 4)) << 32);
}
inline void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
inline void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
inline void put64(std::vector<uint8_t>& out, uint64_t v) {
    for (int shift = 0; shift < 64; shift += 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// ---- sample formats and container limits --------------------------------------------

// Largest metadata block a container can carry.
inline constexpr size_t kMaxMetadata = 0x1000000;

// 8-bit samples take one byte; 10- and 16-bit samples take two, little-endian.
inline bool valid_bit_depth(uint8_t bit_depth) {
    return bit_depth == 8 || bit_depth == 10 || bit_depth == 16;
}
inline uint8_t sample_bytes(uint8_t bit_depth) { return bit_depth == 8 ? 1 : 2; }

// ---- tile grid -------------------------------------------------------------------------

inline constexpr uint16_t kMinTileSize = 16;
inline constexpr uint16_t kMaxTileSize = 256;

// The image is covered row-major by square tiles of one edge length; only the tiles on the
// right and bottom edges are smaller.
struct TileGrid {
    uint32_t columns = 0;
    uint32_t rows = 0;

    uint64_t count() const { return static_cast<uint64_t>(columns) * rows; }
};

inline TileGrid tile_grid(uint32_t width, uint32_t height, uint16_t tile_size) {
    assert(tile_size > 0);
    // In 64 bits: a width close to 2^32 must not wrap when rounded up.
    const auto cover = [tile_size](uint32_t extent) {
        return static_cast<uint32_t>((static_cast<uint64_t>(extent) + tile_size - 1) / tile_size);
    };
    return TileGrid{cover(width), cover(height)};
}

// Width (or height) of the tile that starts at `origin` on an image side of `extent` pixels.
inline uint32_t tile_extent(uint32_t extent, uint32_t origin, uint16_t tile_size) {
    assert(origin < extent);
    return std::min<uint32_t>(tile_size, extent - origin);
}

struct TileRect {
    uint32_t x, y, width, height;
};

// Rectangle of tile `index` (row-major) of the grid over a width x height image.
inline TileRect tile_rect(const TileGrid& grid, uint32_t width, uint32_t height,
                          uint16_t tile_size, uint64_t index) {
    const uint32_t x = static_cast<uint32_t>(index % grid.columns) * tile_size;
    const uint32_t y = static_cast<uint32_t>(index / grid.columns) * tile_size;
    return {x, y, tile_extent(width, x, tile_size), tile_extent(height, y, tile_size)};
}

// Adds one tile of `mode` to the statistics; unknown modes are not counted.
inline void count_mode(CodecStats& stats, uint8_t mode) {
    switch (mode) {
        case 0: ++stats.raw_tiles; break;
        case 1: ++stats.predictive_tiles; break;
        case 2: ++stats.palette_tiles; break;
        case 3: ++stats.wavelet_tiles; break;
        default: break;
    }
}

// The stored bytes of a parsed tile (at `container` + offset), once their CRC-32 matches the
// index; throws std::runtime_error "KELP v2 tile checksum mismatch" otherwise.
const uint8_t* verified_payload(const uint8_t* container, const TileRecord& tile);

// ---- index entries that share stored bytes ---------------------------------------------

// A writer may store identical tiles once and point several index entries at the copy.
// For the tiles container.tiles[tiles[i]], i < count: owner[i] is the first i' <= i (in this
// list's order) whose entry names the same stored range (offset and size); owner[i] == i for
// the first user of each range. Throws std::runtime_error "overlapping KEL2 tile payloads"
// when two ranges overlap without being identical: no writer makes them, so the index is
// damaged. Linear when the ranges come in increasing order (as written by write_container),
// n log n otherwise.
struct SharedPayloads {
    std::vector<uint32_t> owner;
    bool any_shared = false;
};
SharedPayloads shared_payloads(const ContainerInfo& container, const size_t* tiles,
                               size_t count);

// write_container, except that a tile t with owner[t] != t stores nothing of its own: its
// entry points at the payload of tile owner[t] (owner[t] < t, whose payload it must equal).
// With owner[t] == t for every t the bytes are exactly write_container's.
std::vector<uint8_t> write_container_shared(const ContainerInfo& container,
                                            const std::vector<uint32_t>& owner);

// ---- exception-to-status mapping of the four whole-image operations -------------------

enum class Operation : uint8_t { Encode, Decode, Compare, Rewrite };

// Runs body() and turns whatever it throws into a Status. Encode and decode can be
// cancelled; for "any other exception" decoding and rewriting blame the data, encoding and
// comparing blame the codec.
template <class Body>
Status run_guarded(Operation operation, Body&& body) noexcept {
    const bool cancellable = operation == Operation::Encode || operation == Operation::Decode;
    const ErrorCode other = (operation == Operation::Decode || operation == Operation::Rewrite)
                                ? ErrorCode::CorruptData
                                : ErrorCode::Internal;
    try {
        try {
            body();
            return Status{};
        } catch (const OperationCancelled& error) {
            if (!cancellable) throw;
            return failure(ErrorCode::Cancelled, error);
        }
    } catch (const std::invalid_argument& error) {
        return failure(ErrorCode::InvalidArgument, error);
    } catch (const std::bad_alloc& error) {
        return failure(ErrorCode::ResourceLimit, error);
    } catch (const std::exception& error) {
        return failure(other, error);
    } catch (...) {
        return Status{ErrorCode::Internal, "unknown error"};
    }
}

}  // namespace kelp::v2::detail
