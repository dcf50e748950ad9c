// Wavelet tile payload: mirror padding, the quality-driven quantiser, run-length packing of
// the transformed planes, and the decoder with its checks.
//
//   offset 0   u16  padded_height
//   offset 2   u16  padded_width
//   offset 4   u8   levels (bits 0-6) | 0x80 when coefficients are stored band by band
//   offset 5   u8   variant: 0 = 9/7 + format 1, 1 = 5/3 + format 1, 2 = 9/7 + format 2
//   offset 6   u32  quantiser, binary32 bit pattern
//   offset 10  per channel: u32 packed_size, then packed_size bytes of packed coefficients
#include "wavelet_tile.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "../core/internal.h"
#include "../v2_simd.h"
#include "wavelet.h"

namespace kelp::v2::detail {
namespace {

constexpr size_t kHeaderSize = 10;
constexpr size_t kLevelsOffset = 4;
constexpr size_t kVariantOffset = 5;
constexpr size_t kQuantizerOffset = 6;
constexpr size_t kSectionSizeBytes = 4;
constexpr uint8_t kSubbandOrder = 0x80;
constexpr uint8_t kLevelsMask = 0x7F;
constexpr uint8_t kVariantReversible = 1;  // 5/3, format 1
constexpr uint8_t kVariantLossy = 2;       // 9/7, format 2
constexpr uint8_t kLastVariant = 2;        // 0 (9/7, format 1) is read, never written
constexpr uint32_t kMaxPaddedSide = 256;
constexpr unsigned int kMaxTileLevels = 3;

// The size of the channel section at `position` (a u32 byte count, then that many packed
// coefficient bytes), checked against the payload; leaves `position` at the packed bytes.
uint32_t channel_section(const uint8_t* data, size_t size, size_t& position) {
    if (size - position < kSectionSizeBytes) throw std::runtime_error("truncated wavelet channel");
    const uint32_t packed_size = detail::read32(data + position);
    position += kSectionSizeBytes;
    if (size - position < packed_size) {
        throw std::runtime_error("truncated wavelet coefficients");
    }
    return packed_size;
}

constexpr uint8_t kCoefficientMarker = 0x00;
constexpr size_t kMaxVarintBytes = 10;
constexpr uint8_t kVarintMore = 0x80;

// Lossy quantiser: activity is sampled on a grid of about kActivityGrid positions per side.
constexpr uint32_t kActivityGrid = 32;
constexpr double kActivityDivisor = 40.0;
constexpr int kQualityCeiling = 11;
constexpr float kQualityStep = 2.5f;
constexpr float kMinActivity = 0.5f;
constexpr float kMaxActivity = 2.0f;

// Coarser steps for detailed tiles, finer for smooth ones, all in binary32 as stored.
float lossy_quantizer(const ImageView& tile, uint8_t quality, float quantizer_scale) {
    const uint32_t step = std::max<uint32_t>(1, std::min(tile.width, tile.height) / kActivityGrid);
    double energy = 0.0;
    for (uint32_t sy = 0; sy < tile.height; sy += step) {
        for (uint32_t sx = 0; sx < tile.width; sx += step) {
            for (uint8_t ch = 0; ch < tile.channels; ++ch) {
                const int64_t value = sample(tile, sx, sy, ch);
                if (sx >= step) {
                    const int64_t difference = value - sample(tile, sx - step, sy, ch);
                    energy += static_cast<double>(difference * difference);
                }
                if (sy >= step) {
                    const int64_t difference = value - sample(tile, sx, sy - step, ch);
                    energy += static_cast<double>(difference * difference);
                }
            }
        }
    }
    const double samples = static_cast<double>(tile.width / step) *
                           static_cast<double>(tile.height / step) *
                           static_cast<double>(tile.channels);
    const float activity =
        static_cast<float>(std::sqrt(energy / std::max(samples, 1.0)) / kActivityDivisor);
    const float base_q = std::max(
        1.0f, static_cast<float>(kQualityCeiling - int{quality}) * kQualityStep * quantizer_scale);
    return std::max(1.0f, base_q * std::clamp(activity, kMinActivity, kMaxActivity));
}

uint64_t read_varint_slow(const uint8_t* data, size_t size, size_t& position);

// Most coefficients and runs fit one byte. The longer ones go through a copy of the
// position, so that the caller's stays in a register.
inline uint64_t read_one_varint(const uint8_t* data, size_t size, size_t& position) {
    if (position < size && data[position] < kVarintMore) return data[position++];
    size_t at = position;
    const uint64_t value = read_varint_slow(data, size, at);
    position = at;
    return value;
}

// zigzag_decode where the compiler may inline it (a function other units can call may be
// replaced at link time in a shared module, so it is not inlined there).
inline int64_t unzigzag(uint64_t value) {
    return static_cast<int64_t>((value >> 1) ^ (uint64_t{0} - (value & 1)));
}

// Copies the top-left width x height samples of a padded plane into one channel of a packed
// interleaved tile.
void copy_plane_to_tile(const std::vector<uint8_t>& plane, uint32_t padded_width,
                        std::vector<uint8_t>& tile, uint32_t width, uint32_t height,
                        uint8_t channels, uint8_t bytes_per_sample, uint8_t channel) {
    for (size_t y = 0; y < height; ++y) {
        for (size_t x = 0; x < width; ++x) {
            const size_t source = (y * padded_width + x) * bytes_per_sample;
            const size_t target = ((y * width + x) * channels + channel) * bytes_per_sample;
            std::memcpy(tile.data() + target, plane.data() + source, bytes_per_sample);
        }
    }
}

// Writes the varint of `value` at `cursor` and returns the end.
inline uint8_t* put_varint(uint8_t* cursor, uint64_t value) {
    while (value >= kVarintMore) {
        *cursor++ = static_cast<uint8_t>((value & 0x7F) | kVarintMore);
        value >>= 7;
    }
    *cursor++ = static_cast<uint8_t>(value);
    return cursor;
}

template <bool Marker>
std::vector<uint8_t> pack(const std::vector<int64_t>& coefficients) {
    // Written through a cursor; the buffer grows whenever less than one coefficient's worst
    // case (a marker and two full varints) is left, and is trimmed at the end.
    constexpr size_t kMostPerValue = (Marker ? 1 : 0) + 2 * kMaxVarintBytes;
    std::vector<uint8_t> out(coefficients.size() + kMostPerValue);
    size_t used = 0;
    uint64_t run = 0;
    for (const int64_t value : coefficients) {
        if (value == 0) {
            ++run;
            continue;
        }
        if (out.size() - used < kMostPerValue) out.resize(2 * out.size());
        uint8_t* cursor = out.data() + used;
        if (Marker) *cursor++ = kCoefficientMarker;
        cursor = put_varint(cursor, run);
        run = 0;
        cursor = put_varint(cursor, zigzag_encode(value));
        used = static_cast<size_t>(cursor - out.data());
    }
    out.resize(used);
    return out;
}

// Reads the packed coefficients and hands each stored one to place(index, value), in order.
template <bool Marker, class Place>
void unpack_into(const uint8_t* data, size_t size, size_t count, Place&& place) {
    size_t position = 0;
    size_t index = 0;
    while (index < count && position < size) {
        if (Marker && data[position++] != kCoefficientMarker) {
            throw std::runtime_error("invalid coefficient marker");
        }
        const uint64_t run = read_one_varint(data, size, position);
        if (run > count - index) throw std::runtime_error("coefficient zero run exceeds tile");
        index += static_cast<size_t>(run);
        if (index == count) break;
        place(index++, unzigzag(read_one_varint(data, size, position)));
    }
    if (position != size) throw std::runtime_error("trailing coefficient data");
}

template <bool Marker>
std::vector<int64_t> unpack(const uint8_t* data, size_t size, size_t count) {
    std::vector<int64_t> out(count, 0);
    unpack_into<Marker>(data, size, count, [&](size_t index, int64_t value) { out[index] = value; });
    return out;
}

}  // namespace

void append_varint(std::vector<uint8_t>& output, uint64_t value) {
    while (value >= kVarintMore) {
        output.push_back(static_cast<uint8_t>((value & 0x7F) | kVarintMore));
        value >>= 7;
    }
    output.push_back(static_cast<uint8_t>(value));
}

namespace {
uint64_t read_varint_slow(const uint8_t* data, size_t size, size_t& position) {
    return read_varint(data, size, position);
}
}  // namespace

uint64_t read_varint(const uint8_t* data, size_t size, size_t& position) {
    uint64_t value = 0;
    for (size_t i = 0; i < kMaxVarintBytes; ++i) {
        if (position >= size) throw std::runtime_error("truncated coefficient varint");
        const uint8_t byte = data[position++];
        if (i == kMaxVarintBytes - 1) {
            // Only bit 63 is left to fill: the lowest bit counts, the others are ignored.
            if (byte & kVarintMore) throw std::runtime_error("oversized coefficient varint");
            return value | (static_cast<uint64_t>(byte & 1) << 63);
        }
        value |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
        if (!(byte & kVarintMore)) break;
    }
    return value;
}

uint64_t zigzag_encode(int64_t value) {
    const uint64_t sign = value < 0 ? ~uint64_t{0} : 0;
    return (static_cast<uint64_t>(value) << 1) ^ sign;
}

int64_t zigzag_decode(uint64_t value) { return unzigzag(value); }

void append_float(std::vector<uint8_t>& output, float value) {
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    put32(output, bits);
}

float read_float(const uint8_t* input) {
    const uint32_t bits = read32(input);
    float value = 0.0f;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

std::vector<uint8_t> pack_coefficients(const std::vector<int64_t>& coefficients) {
    return pack<true>(coefficients);
}

std::vector<uint8_t> pack_coefficients_unmarked(const std::vector<int64_t>& coefficients) {
    return pack<false>(coefficients);
}

std::vector<int64_t> unpack_coefficients(const uint8_t* data, size_t size, size_t count) {
    return unpack<true>(data, size, count);
}

std::vector<int64_t> unpack_coefficients_unmarked(const uint8_t* data, size_t size, size_t count) {
    return unpack<false>(data, size, count);
}

std::vector<uint8_t> wavelet_payload_head(uint32_t padded_width, uint32_t padded_height,
                                          unsigned int levels, bool reversible, float quantizer) {
    std::vector<uint8_t> out;
    put16(out, static_cast<uint16_t>(padded_height));
    put16(out, static_cast<uint16_t>(padded_width));
    out.push_back(static_cast<uint8_t>(levels | kSubbandOrder));
    out.push_back(reversible ? kVariantReversible : kVariantLossy);
    append_float(out, quantizer);
    return out;
}

std::vector<uint32_t> mirrored_indices(uint32_t padded, uint32_t length) {
    std::vector<uint32_t> indices(padded);
    for (uint32_t i = 0; i < padded; ++i) indices[i] = symmetric_index(i, length);
    return indices;
}

std::vector<uint8_t> encode_wavelet_tile(const ImageView& tile, uint8_t quality, bool lossless,
                                         std::vector<uint8_t>* reconstructed,
                                         float quantizer_scale) {
    const uint32_t padded_width = next_power_of_two(tile.width);
    const uint32_t padded_height = next_power_of_two(tile.height);
    const unsigned int levels = tile_levels(padded_width, padded_height, kMaxTileLevels);
    const float quantizer = lossless ? 1.0f : lossy_quantizer(tile, quality, quantizer_scale);
    const uint8_t bps = tile.bytes_per_sample;

    std::vector<uint8_t> out =
        wavelet_payload_head(padded_width, padded_height, levels, lossless, quantizer);

    if (reconstructed != nullptr) {
        reconstructed->assign(static_cast<size_t>(tile.width) * tile.height * tile.channels * bps,
                              0);
    }
    // The tile extended right and down by mirroring that repeats the edge sample.
    const std::vector<uint32_t> source_x = mirrored_indices(padded_width, tile.width);
    const std::vector<uint32_t> source_y = mirrored_indices(padded_height, tile.height);

    const size_t count = static_cast<size_t>(padded_width) * padded_height;
    std::vector<uint8_t> plane(count * bps);
    for (uint8_t channel = 0; channel < tile.channels; ++channel) {
        uint8_t* target = plane.data();
        for (uint32_t y = 0; y < padded_height; ++y) {
            for (uint32_t x = 0; x < padded_width; ++x) {
                const uint32_t value = sample(tile, source_x[x], source_y[y], channel);
                *target++ = static_cast<uint8_t>(value);
                if (bps == 2) *target++ = static_cast<uint8_t>(value >> 8);
            }
        }
        const std::vector<int64_t> coefficients = wavelet_forward(
            plane.data(), padded_width, padded_height, bps, lossless, levels, quantizer);
        const std::vector<int64_t> ordered =
            reorder_subbands(coefficients, padded_width, padded_height, levels);
        const std::vector<uint8_t> packed =
            lossless ? pack_coefficients(ordered) : pack_coefficients_unmarked(ordered);
        put32(out, static_cast<uint32_t>(packed.size()));
        out.insert(out.end(), packed.begin(), packed.end());

        if (reconstructed != nullptr) {
            const std::vector<uint8_t> decoded =
                wavelet_inverse(coefficients.data(), count, padded_width, padded_height, bps,
                                lossless, levels, quantizer);
            copy_plane_to_tile(decoded, padded_width, *reconstructed, tile.width, tile.height,
                               tile.channels, bps, channel);
        }
    }
    return out;
}

namespace {

// Raster index of each stored coefficient (levels 0: raster order itself). Tiles of one image
// share their shape, so each thread keeps the last table.
const std::vector<uint32_t>& stored_positions(uint32_t width, uint32_t height,
                                              unsigned int levels) {
    struct Table {
        uint32_t width = 0, height = 0;
        unsigned int levels = 0;
        bool filled = false;
        std::vector<uint32_t> positions;
    };
    thread_local Table table;
    if (!table.filled || table.width != width || table.height != height ||
        table.levels != levels) {
        table.positions = subband_positions(width, height, levels);
        table.width = width;
        table.height = height;
        table.levels = levels;
        table.filled = true;
    }
    return table.positions;
}

// The stored coefficients of one channel that are not zero: band-order positions and
// dequantised values, kept per thread from tile to tile.
struct StoredCoefficients {
    std::vector<uint32_t> positions;
    std::vector<double> values;
    std::vector<uint8_t> planes;  // the channels' samples, plane by plane
};

// 9/7 channels stored band by band on planes whose sides take every level evenly: each
// channel goes from its packed coefficients through the band-wise inverse straight into the
// caller's rows.
void decode_bands_into(const uint8_t* data, size_t size, uint32_t width, uint32_t height,
                       uint8_t channels, uint8_t bytes_per_sample, uint32_t padded_width,
                       uint32_t padded_height, unsigned int levels, uint8_t variant,
                       double q, uint8_t* out, size_t stride) {
    thread_local StoredCoefficients stored;
    const size_t count = static_cast<size_t>(padded_width) * padded_height;
    if (stored.positions.size() < count) {
        stored.positions.resize(count);
        stored.values.resize(count);
    }
    // Two to four byte channels go to planes of their own first and are then packed sixteen
    // pixels at a time, rather than stored a byte at a time a pixel apart.
    const bool planar = channels >= 2 && channels <= 4 && bytes_per_sample == 1;
    const size_t plane_size = static_cast<size_t>(width) * height;
    if (planar && stored.planes.size() < channels * plane_size) {
        stored.planes.resize(channels * plane_size);
    }
    size_t position = kHeaderSize;
    for (uint8_t channel = 0; channel < channels; ++channel) {
        const uint32_t packed_size = channel_section(data, size, position);
        uint32_t* const positions = stored.positions.data();
        double* const values = stored.values.data();
        size_t n = 0;
        const auto keep = [&](size_t index, int64_t value) {
            positions[n] = static_cast<uint32_t>(index);
            values[n++] = static_cast<double>(value) * q;
        };
        if (variant == kVariantLossy) {
            unpack_into<false>(data + position, packed_size, count, keep);
        } else {
            unpack_into<true>(data + position, packed_size, count, keep);
        }
        position += packed_size;
        if (planar) {
            inverse97_bands(positions, values, n, padded_width, padded_height, levels, width,
                            height, 1, stored.planes.data() + channel * plane_size, width, 1);
        } else {
            inverse97_bands(positions, values, n, padded_width, padded_height, levels, width,
                            height, bytes_per_sample,
                            out + static_cast<size_t>(channel) * bytes_per_sample, stride,
                            static_cast<size_t>(channels) * bytes_per_sample);
        }
    }
    if (position != size) throw std::runtime_error("trailing wavelet tile data");
    if (planar) {
        const uint8_t* rows[4];
        for (size_t c = 0; c < channels; ++c) rows[c] = stored.planes.data() + c * plane_size;
        for (size_t y = 0; y < height; ++y) {
            simd::interleave8(rows, channels, out + y * stride, width, false);
            for (size_t c = 0; c < channels; ++c) rows[c] += width;
        }
    }
}

}  // namespace

std::vector<uint8_t> decode_wavelet_tile(const uint8_t* data, size_t size, uint32_t width,
                                         uint32_t height, uint8_t channels,
                                         uint8_t bytes_per_sample) {
    const size_t row = static_cast<size_t>(width) * channels * bytes_per_sample;
    std::vector<uint8_t> output(row * height, 0);
    decode_wavelet_tile_into(data, size, width, height, channels, bytes_per_sample,
                             output.data(), row);
    return output;
}

void decode_wavelet_tile_into(const uint8_t* data, size_t size, uint32_t width, uint32_t height,
                              uint8_t channels, uint8_t bytes_per_sample, uint8_t* out,
                              size_t stride) {
    if (size < kHeaderSize) throw std::runtime_error("truncated wavelet tile");
    const uint32_t padded_height = read16(data);
    const uint32_t padded_width = read16(data + 2);
    const bool subband = (data[kLevelsOffset] & kSubbandOrder) != 0;
    const unsigned int levels = data[kLevelsOffset] & kLevelsMask;
    const uint8_t variant = data[kVariantOffset];
    const float quantizer = read_float(data + kQuantizerOffset);
    // A level count that would lift a single-value line only comes from damaged data.
    if (padded_width < width || padded_height < height || padded_width > kMaxPaddedSide ||
        padded_height > kMaxPaddedSide || levels > kMaxWaveletLevels || variant > kLastVariant ||
        !std::isfinite(quantizer) || quantizer <= 0.0f ||
        lifts_single_value_line(padded_width, padded_height, levels)) {
        throw std::runtime_error("invalid wavelet dimensions");
    }
    // Container tiles hold one or two bytes per sample; nothing else reaches here.
    if (bytes_per_sample != 1 && bytes_per_sample != 2) {
        throw std::invalid_argument("invalid wavelet tile shape");
    }
    const double q = static_cast<double>(quantizer);
    // An empty tile (nothing to write) keeps the plane route, which still reads the payload
    // through for its errors.
    if (variant != kVariantReversible && subband && width != 0 && height != 0 &&
        inverse97_bands_applies(padded_width, padded_height, levels)) {
        decode_bands_into(data, size, width, height, channels, bytes_per_sample, padded_width,
                          padded_height, levels, variant, q, out, stride);
        return;
    }
    // Otherwise one pass per channel: coefficients are read straight into their raster
    // places as dequantised values, the plane is inverted in place, and rounded samples go
    // straight into the interleaved rows.
    size_t position = kHeaderSize;
    const size_t count = static_cast<size_t>(padded_width) * padded_height;
    const std::vector<uint32_t>& positions =
        stored_positions(padded_width, padded_height, subband ? levels : 0);
    const uint32_t maximum = bytes_per_sample == 1 ? 0xFF : 0xFFFF;
    const size_t pixel_bytes = static_cast<size_t>(channels) * bytes_per_sample;
    std::vector<double> plane(count);
    std::vector<int64_t> ints;
    for (uint8_t channel = 0; channel < channels; ++channel) {
        const uint32_t packed_size = channel_section(data, size, position);
        std::fill(plane.begin(), plane.end(), 0.0);
        const auto place = [&](size_t index, int64_t value) {
            if (index < positions.size()) plane[positions[index]] = static_cast<double>(value) * q;
        };
        if (variant == kVariantLossy) {
            unpack_into<false>(data + position, packed_size, count, place);
        } else {
            unpack_into<true>(data + position, packed_size, count, place);
        }
        position += packed_size;
        if (integer_inverse_applies(variant == kVariantReversible, levels) &&
            truncate_plane(plane, ints)) {
            inverse_transform_int(ints, padded_width, padded_height, levels);
            for (size_t i = 0; i < count; ++i) plane[i] = static_cast<double>(ints[i]);
        } else {
            inverse_transform(plane, padded_width, padded_height, variant == kVariantReversible,
                              levels);
        }
        for (size_t y = 0; y < height; ++y) {
            const double* line = plane.data() + y * padded_width;
            uint8_t* target = out + y * stride + static_cast<size_t>(channel) * bytes_per_sample;
            if (bytes_per_sample == 1) {
                for (size_t x = 0; x < width; ++x) {
                    target[x * pixel_bytes] = static_cast<uint8_t>(to_sample(line[x], maximum));
                }
            } else {
                for (size_t x = 0; x < width; ++x) {
                    const uint32_t value = to_sample(line[x], maximum);
                    target[x * pixel_bytes] = static_cast<uint8_t>(value);
                    target[x * pixel_bytes + 1] = static_cast<uint8_t>(value >> 8);
                }
            }
        }
    }
    if (position != size) throw std::runtime_error("trailing wavelet tile data");
}

unsigned int tile_levels(uint32_t padded_width, uint32_t padded_height, unsigned int most) {
    uint32_t side = std::min(padded_width, padded_height);
    unsigned int levels = 0;
    do {
        side >>= 1;
        ++levels;
    } while (side != 1 && levels != most);
    return levels;
}

}  // namespace kelp::v2::detail
