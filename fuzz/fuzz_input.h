// How the fuzz targets turn their input bytes into call parameters; the seed generator
// writes the same layouts, so both sides share these readers and writers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "../src/v2_core.h"

namespace kelp::v2::fuzz {

// A broken property is a finding: report it and stop, so libFuzzer keeps the input.
inline void require(bool holds, const char* property) {
    if (!holds) {
        std::fprintf(stderr, "fuzz property violated: %s\n", property);
        std::abort();
    }
}

// Consumes bytes from the front of the input; past the end every read gives 0.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    uint8_t u8() { return position_ < size_ ? data_[position_++] : 0; }
    uint16_t u16() {
        const uint16_t low = u8();
        return static_cast<uint16_t>(low | (u8() << 8));
    }
    uint32_t u24() {
        const uint32_t low = u16();
        return low | (static_cast<uint32_t>(u8()) << 16);
    }
    const uint8_t* rest() const { return data_ + position_; }
    size_t rest_size() const { return size_ - position_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t position_ = 0;
};

// ---- tile decoders: 4 bytes of tile shape, then the mode's payload ----------------------

inline constexpr size_t kTileShapeBytes = 4;
inline constexpr uint8_t kMaxChannels = 16;

// Tiles of 1..256 pixels a side (what a container can hold), 1..16 channels, 1 or 2 bytes.
struct TileShape {
    uint32_t width;
    uint32_t height;
    uint8_t channels;
    uint8_t bytes_per_sample;
};

inline TileShape read_tile_shape(Reader& in) {
    TileShape shape{};
    shape.width = 1U + in.u8();
    shape.height = 1U + in.u8();
    shape.channels = static_cast<uint8_t>(1 + in.u8() % kMaxChannels);
    shape.bytes_per_sample = static_cast<uint8_t>(1 + (in.u8() & 1));
    return shape;
}

inline void put_tile_shape(std::vector<uint8_t>& out, const TileShape& shape) {
    out.push_back(static_cast<uint8_t>(shape.width - 1));
    out.push_back(static_cast<uint8_t>(shape.height - 1));
    out.push_back(static_cast<uint8_t>(shape.channels - 1));
    out.push_back(static_cast<uint8_t>(shape.bytes_per_sample - 1));
}

// Every tile decoder's signature: payload, its size, width, height, channels, bytes/sample.
using TileDecoder = std::vector<uint8_t> (*)(const uint8_t*, size_t, uint32_t, uint32_t, uint8_t,
                                             uint8_t);

// Decodes `payload` as one tile of `shape` into `tile`; false when the decoder refuses the
// payload as malformed. What it accepts must be exactly the tile's packed samples.
inline bool decode_tile(TileDecoder decoder, const uint8_t* payload, size_t size,
                        const TileShape& shape, std::vector<uint8_t>& tile) {
    try {
        tile = decoder(payload, size, shape.width, shape.height, shape.channels,
                       shape.bytes_per_sample);
    } catch (const std::runtime_error&) {
        return false;
    }
    require(tile.size() == static_cast<size_t>(shape.width) * shape.height * shape.channels *
                               shape.bytes_per_sample,
            "decoded tile size");
    return true;
}

inline ImageView tile_view(const std::vector<uint8_t>& tile, const TileShape& shape) {
    return {tile.data(),    shape.width,           shape.height,
            shape.channels, shape.bytes_per_sample,
            static_cast<size_t>(shape.width) * shape.channels * shape.bytes_per_sample};
}

// ---- zstd stage: 3 bytes of expected length, then the stored frame ---------------------

inline constexpr uint32_t kMaxExpected = 1U << 17;  // keeps each run's allocation small

inline uint32_t read_expected(Reader& in) { return in.u24() % (kMaxExpected + 1); }

inline void put_expected(std::vector<uint8_t>& out, uint32_t expected) {
    for (int shift = 0; shift < 24; shift += 8) {
        out.push_back(static_cast<uint8_t>(expected >> shift));
    }
}

// ---- decode_image: 1 flag byte, 4 x 2 bytes of region, then the container --------------

inline constexpr uint8_t kFixChecksums = 1;  // recompute every index checksum first
inline constexpr uint8_t kThreaded = 2;      // two worker threads instead of one
inline constexpr size_t kDecodePrefixBytes = 9;

struct DecodeRequest {
    uint8_t flags;
    uint16_t region[4];  // x, y, width, height before they are fitted into the image
};

inline DecodeRequest read_decode_request(Reader& in) {
    DecodeRequest request{};
    request.flags = in.u8();
    for (uint16_t& value : request.region) value = in.u16();
    return request;
}

inline void put_decode_request(std::vector<uint8_t>& out, const DecodeRequest& request) {
    out.push_back(request.flags);
    for (const uint16_t value : request.region) {
        out.push_back(static_cast<uint8_t>(value));
        out.push_back(static_cast<uint8_t>(value >> 8));
    }
}

// ---- rewrite_metadata: 1 byte of metadata length, the metadata, then the container -----

// ---- round trip: 6 bytes of image parameters, then the samples (repeated to fill) -------

inline constexpr size_t kImageParamBytes = 6;
inline constexpr uint32_t kMaxRoundTripSide = 80;
inline constexpr uint8_t kBitDepths[3] = {8, 10, 16};

struct ImageParams {
    uint32_t width;
    uint32_t height;
    uint8_t channels;
    uint8_t bit_depth;
    uint16_t tile_size;
    uint8_t codec;   // CodecMode value, 0..4
    uint8_t preset;  // SearchPreset value, 0..2
    bool lossy;      // also encode lossy and check the decode succeeds
    uint8_t quality;
};

inline ImageParams read_image_params(Reader& in) {
    ImageParams p{};
    p.width = 1U + in.u8() % kMaxRoundTripSide;
    p.height = 1U + in.u8() % kMaxRoundTripSide;
    const uint8_t shape = in.u8();
    p.channels = static_cast<uint8_t>(1 + (shape & 0x0F));
    p.bit_depth = kBitDepths[(shape >> 4) % 3];
    p.tile_size = static_cast<uint16_t>(16 + in.u8());  // 16..271, above 256 is refused
    const uint8_t mode = in.u8();
    p.codec = static_cast<uint8_t>((mode & 0x7F) % 5);
    p.preset = static_cast<uint8_t>(((mode & 0x7F) / 5) % 3);
    p.lossy = (mode & 0x80) != 0;
    p.quality = static_cast<uint8_t>(1 + in.u8() % 10);
    return p;
}

inline void put_image_params(std::vector<uint8_t>& out, const ImageParams& p) {
    out.push_back(static_cast<uint8_t>(p.width - 1));
    out.push_back(static_cast<uint8_t>(p.height - 1));
    const uint8_t depth_index = p.bit_depth == 8 ? 0 : p.bit_depth == 10 ? 1 : 2;
    out.push_back(static_cast<uint8_t>((p.channels - 1) | (depth_index << 4)));
    out.push_back(static_cast<uint8_t>(p.tile_size - 16));
    out.push_back(static_cast<uint8_t>(p.codec + 5 * p.preset + (p.lossy ? 0x80 : 0)));
    out.push_back(static_cast<uint8_t>(p.quality - 1));
}

}  // namespace kelp::v2::fuzz
