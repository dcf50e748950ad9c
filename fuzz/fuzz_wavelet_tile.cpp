// Fuzz target: the wavelet tile decoder (header checks, both coefficient packings, band
// order and the inverse transforms). A payload it accepts yields exactly one tile of samples,
// the same as the plain route gives (coefficients unpacked, put back in raster order and
// inverted over the whole plane), and that tile must survive a lossless wavelet encode and
// decode unchanged.
#include <cstring>

#include "../src/codecs/wavelet.h"
#include "../src/codecs/wavelet_tile.h"
#include "../src/core/internal.h"
#include "fuzz_input.h"

using namespace kelp::v2;
using namespace kelp::v2::fuzz;

namespace {

// Bigger tiles are decoded but not re-encoded, to keep each run short.
constexpr size_t kMaxRoundTripSamples = 4096;

// The samples of an accepted 9/7 payload by the plain route: every channel's coefficients
// unpacked, put back in raster order, dequantised and inverted over the whole padded plane.
std::vector<uint8_t> plain_nine_seven(const uint8_t* payload, const TileShape& shape) {
    const uint32_t padded_height = detail::read16(payload);
    const uint32_t padded_width = detail::read16(payload + 2);
    const unsigned int levels = payload[4] & 0x7F;
    const bool subband = (payload[4] & 0x80) != 0;
    const uint8_t variant = payload[5];
    const double q = static_cast<double>(detail::read_float(payload + 6));
    const size_t count = static_cast<size_t>(padded_width) * padded_height;
    const size_t bps = shape.bytes_per_sample;
    const size_t pixel = shape.channels * bps;
    std::vector<uint8_t> tile(static_cast<size_t>(shape.width) * shape.height * pixel);
    size_t position = 10;
    for (size_t channel = 0; channel < shape.channels; ++channel) {
        const uint32_t packed = detail::read32(payload + position);
        position += 4;
        std::vector<int64_t> coefficients =
            variant == 2 ? detail::unpack_coefficients_unmarked(payload + position, packed, count)
                         : detail::unpack_coefficients(payload + position, packed, count);
        position += packed;
        if (subband) {
            coefficients = detail::restore_raster_order(coefficients, padded_width,
                                                        padded_height, levels);
        }
        const std::vector<uint8_t> plane =
            wavelet_inverse(coefficients.data(), count, padded_width, padded_height,
                            shape.bytes_per_sample, false, levels, q);
        for (size_t y = 0; y < shape.height; ++y) {
            for (size_t x = 0; x < shape.width; ++x) {
                std::memcpy(&tile[(y * shape.width + x) * pixel + channel * bps],
                            &plane[(y * padded_width + x) * bps], bps);
            }
        }
    }
    return tile;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in(data, size);
    const TileShape shape = read_tile_shape(in);
    std::vector<uint8_t> tile;
    if (!decode_tile(detail::decode_wavelet_tile, in.rest(), in.rest_size(), shape, tile)) {
        return 0;
    }
    const uint8_t* const input = in.rest();
    if (input[5] != 1) {  // 9/7 (a payload that decodes has its full header)
        require(plain_nine_seven(input, shape) == tile, "9/7 tile as the plain route");
    }
    if (tile.size() / shape.bytes_per_sample > kMaxRoundTripSamples) return 0;
    const std::vector<uint8_t> payload =
        detail::encode_wavelet_tile(tile_view(tile, shape), 10, true, nullptr, 1.0f);
    std::vector<uint8_t> again;
    require(decode_tile(detail::decode_wavelet_tile, payload.data(), payload.size(), shape,
                        again) &&
                again == tile,
            "lossless wavelet round trip");
    return 0;
}
