// Palette tile codec: up to 256 distinct pixel values, then one index byte per pixel.
//
//   offset 0      u16 count       entries, 1..256 (256 is written 00 01)
//   offset 2      count entries   channels x bytes_per_sample bytes each, first appearance
//   then          width x height  index bytes, row by row
#include <cstring>
#include <stdexcept>

#include "../core/internal.h"
#include "colour_table.h"
#include "palette.h"

namespace kelp::v2 {
namespace {

constexpr size_t kCountSize = 2;
constexpr size_t kMaxEntries = 256;

}  // namespace

std::vector<uint8_t> encode_palette(const ImageView& v) {
    detail::validate(v);
    const size_t pixel_bytes = static_cast<size_t>(v.channels) * v.bytes_per_sample;
    detail::ColourTable table(pixel_bytes, kMaxEntries);
    std::vector<uint8_t> indices(detail::checked_mul(v.width, v.height));
    uint8_t* index = indices.data();
    for (uint32_t y = 0; y < v.height; ++y) {
        const uint8_t* pixel = v.data + static_cast<size_t>(y) * v.row_stride;
        for (uint32_t x = 0; x < v.width; ++x, pixel += pixel_bytes) {
            const int entry = table.find_or_insert(pixel);
            if (entry == detail::ColourTable::kFull) return {};
            *index++ = static_cast<uint8_t>(entry);
        }
    }
    const size_t palette_bytes = table.size() * pixel_bytes;
    std::vector<uint8_t> out;
    out.reserve(kCountSize + palette_bytes + indices.size());
    detail::put16(out, static_cast<uint16_t>(table.size()));
    out.insert(out.end(), table.entries(), table.entries() + palette_bytes);
    out.insert(out.end(), indices.begin(), indices.end());
    return out;
}

namespace {

// The entry count of a payload proved to hold its table and exactly w x h index bytes.
uint16_t checked_entry_count(const uint8_t* data, size_t size, uint32_t w, uint32_t h,
                             uint8_t ch, uint8_t bps) {
    if (bps != 1 && bps != 2) throw std::invalid_argument("invalid bytes per sample");
    if (size < kCountSize) throw std::runtime_error("truncated palette");
    const uint16_t count = detail::read16(data);
    if (count == 0 || count > kMaxEntries) throw std::runtime_error("invalid palette");
    const uint64_t head = kCountSize + count * (static_cast<uint64_t>(ch) * bps);
    // w x h is at most 2^64 - 2^33 + 1 and head below 2^17, so the sum cannot wrap.
    if (head + static_cast<uint64_t>(w) * h != size) {
        throw std::runtime_error("invalid palette payload");
    }
    return count;
}

}  // namespace

void detail::decode_palette_into(const uint8_t* data, size_t size, uint32_t w, uint32_t h,
                                 uint8_t ch, uint8_t bps, uint8_t* dest, size_t dest_stride) {
    const uint16_t count = checked_entry_count(data, size, w, h, ch, bps);
    const size_t pixel_bytes = static_cast<size_t>(ch) * bps;
    const uint8_t* palette = data + kCountSize;
    const uint8_t* index = palette + count * pixel_bytes;
    for (uint32_t y = 0; y < h; ++y, index += w) {
        uint8_t* out = dest + static_cast<size_t>(y) * dest_stride;
        for (uint32_t x = 0; x < w; ++x, out += pixel_bytes) {
            const uint8_t entry = index[x];
            if (entry >= count) throw std::runtime_error("palette index out of range");
            std::memcpy(out, palette + entry * pixel_bytes, pixel_bytes);
        }
    }
}

std::vector<uint8_t> decode_palette(const uint8_t* data, size_t size, uint32_t w, uint32_t h,
                                    uint8_t ch, uint8_t bps) {
    // Checked before allocating: w x h <= size, so the output is bounded by the payload.
    checked_entry_count(data, size, w, h, ch, bps);
    const size_t row_bytes = static_cast<size_t>(w) * ch * bps;
    std::vector<uint8_t> out(row_bytes * h);
    detail::decode_palette_into(data, size, w, h, ch, bps, out.data(), row_bytes);
    return out;
}

}  // namespace kelp::v2
