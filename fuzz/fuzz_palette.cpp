// Fuzz target: the palette tile decoder. A payload it accepts must decode to a tile that
// survives its own encode and decode unchanged.
#include <stdexcept>

#include "../src/v2_core.h"
#include "fuzz_input.h"

using namespace kelp::v2;
using namespace kelp::v2::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in(data, size);
    const TileShape shape = read_tile_shape(in);
    std::vector<uint8_t> tile;
    try {
        tile = decode_palette(in.rest(), in.rest_size(), shape.width, shape.height,
                              shape.channels, shape.bytes_per_sample);
    } catch (const std::runtime_error&) {
        return 0;
    }
    const size_t row_stride =
        static_cast<size_t>(shape.width) * shape.channels * shape.bytes_per_sample;
    require(tile.size() == row_stride * shape.height, "decoded tile size");
    const ImageView view{tile.data(), shape.width, shape.height, shape.channels,
                         shape.bytes_per_sample, row_stride};
    // At most 256 entries went in, so at most 256 distinct pixels come out.
    const std::vector<uint8_t> payload = encode_palette(view);
    require(!payload.empty(), "a decoded palette tile fits a palette");
    require(payload.size() <= in.rest_size(), "re-encoding never grows the payload");
    require(decode_palette(payload.data(), payload.size(), shape.width, shape.height,
                           shape.channels, shape.bytes_per_sample) == tile,
            "palette round trip");
    return 0;
}
