// Helpers shared by every unit of the codec: view checks, sample access, checked
// arithmetic, little-endian byte access and the exception-to-status mapping.
#pragma once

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

// ---- the tile grid ---------------------------------------------------------------------

constexpr size_t kMaxMetadataSize = 0x1000000;

struct TileRect {
    uint32_t x, y, width, height;
};

// Square tiles of `tile_size` cover the image row-major; right and bottom tiles are cut.
struct TileGrid {
    TileGrid(uint32_t image_width, uint32_t image_height, uint32_t tile_size)
        : width(image_width),
          height(image_height),
          size(tile_size),
          columns(static_cast<uint32_t>((static_cast<uint64_t>(image_width) + tile_size - 1) /
                                        tile_size)),
          rows(static_cast<uint32_t>((static_cast<uint64_t>(image_height) + tile_size - 1) /
                                     tile_size)) {}

    uint64_t count() const { return static_cast<uint64_t>(columns) * rows; }

    // Width of the tile whose left column is x (x < width).
    uint32_t tile_width(uint32_t x) const { return width - x < size ? width - x : size; }
    uint32_t tile_height(uint32_t y) const { return height - y < size ? height - y : size; }

    TileRect tile(uint64_t index) const {
        const uint32_t x = static_cast<uint32_t>(index % columns) * size;
        const uint32_t y = static_cast<uint32_t>(index / columns) * size;
        return {x, y, tile_width(x), tile_height(y)};
    }

    uint32_t width, height, size, columns, rows;
};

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
