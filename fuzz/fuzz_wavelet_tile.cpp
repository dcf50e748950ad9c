// Fuzz target: the wavelet tile decoder (header checks, both coefficient packings, band
// order and the inverse transforms). A payload it accepts yields exactly one tile of samples,
// and that tile must survive a lossless wavelet encode and decode unchanged.
#include "../src/codecs/wavelet_tile.h"
#include "fuzz_input.h"

using namespace kelp::v2;
using namespace kelp::v2::fuzz;

namespace {

// Bigger tiles are decoded but not re-encoded, to keep each run short.
constexpr size_t kMaxRoundTripSamples = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in(data, size);
    const TileShape shape = read_tile_shape(in);
    std::vector<uint8_t> tile;
    if (!decode_tile(detail::decode_wavelet_tile, in.rest(), in.rest_size(), shape, tile)) {
        return 0;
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
