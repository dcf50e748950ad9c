// Internal interface of the wavelet tile payload: the tile coder and decoder, the two
// coefficient packings and their varint, zigzag and float helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "../v2_core.h"

namespace kelp::v2::detail {

// Payload of one tile. When `reconstructed` is given it receives the tile exactly as
// decode_wavelet_tile will return it (packed interleaved samples).
std::vector<uint8_t> encode_wavelet_tile(const ImageView& tile, uint8_t quality, bool lossless,
                                         std::vector<uint8_t>* reconstructed,
                                         float quantizer_scale);

// width x height x channels x bytes_per_sample bytes (1 or 2 bytes per sample, else
// std::invalid_argument); std::runtime_error for a bad payload.
std::vector<uint8_t> decode_wavelet_tile(const uint8_t* data, size_t size, uint32_t width,
                                         uint32_t height, uint8_t channels,
                                         uint8_t bytes_per_sample);
// The same samples written into caller rows: row y of the tile starts at out + y * stride
// (stride >= width x channels x bytes_per_sample). On error the rows hold partial output.
void decode_wavelet_tile_into(const uint8_t* data, size_t size, uint32_t width, uint32_t height,
                              uint8_t channels, uint8_t bytes_per_sample, uint8_t* out,
                              size_t stride);

// Format 1: per nonzero coefficient a 0x00 marker, varint zero run, varint zigzag value.
// Format 2: the same without the marker. Trailing zeros are not written.
std::vector<uint8_t> pack_coefficients(const std::vector<int64_t>& coefficients);
// Transform levels of a padded tile: halvings of its shorter side down to 1, at most `most`.
unsigned int tile_levels(uint32_t padded_width, uint32_t padded_height, unsigned int most);
std::vector<uint8_t> pack_coefficients_unmarked(const std::vector<int64_t>& coefficients);
// Exactly `count` coefficients; the ones the data does not reach stay zero.
std::vector<int64_t> unpack_coefficients(const uint8_t* data, size_t size, size_t count);
std::vector<int64_t> unpack_coefficients_unmarked(const uint8_t* data, size_t size, size_t count);

// 7-bit groups, least significant first, at most 10 bytes.
void append_varint(std::vector<uint8_t>& output, uint64_t value);
uint64_t read_varint(const uint8_t* data, size_t size, size_t& position);

uint64_t zigzag_encode(int64_t value);
int64_t zigzag_decode(uint64_t value);

// The head of a wavelet tile payload: padded height and width, the level count with the
// sub-band order flag, the variant (reversible 5/3 or lossy 9/7) and the quantizer.
std::vector<uint8_t> wavelet_payload_head(uint32_t padded_width, uint32_t padded_height,
                                          unsigned int levels, bool reversible, float quantizer);

// For each of `padded` positions, the index of the sample it repeats in a row or column of
// `length` samples extended by mirroring that repeats the edge sample.
std::vector<uint32_t> mirrored_indices(uint32_t padded, uint32_t length);

// IEEE-754 binary32 bit pattern as a little-endian u32.
void append_float(std::vector<uint8_t>& output, float value);
float read_float(const uint8_t* input);

}  // namespace kelp::v2::detail
