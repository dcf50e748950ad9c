// Fuzz target: the predictive tile decoder. A payload it accepts must decode to a tile that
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
        tile = decode_predictive(in.rest(), in.rest_size(), shape.width, shape.height,
                                 shape.channels, shape.bytes_per_sample);
    } catch (const std::runtime_error&) {
        return 0;
    }
    const size_t row_stride =
        static_cast<size_t>(shape.width) * shape.channels * shape.bytes_per_sample;
    require(tile.size() == row_stride * shape.height, "decoded tile size");
    const ImageView view{tile.data(), shape.width, shape.height, shape.channels,
                         shape.bytes_per_sample, row_stride};
    const std::vector<uint8_t> payload = encode_predictive(view);
    require(decode_predictive(payload.data(), payload.size(), shape.width, shape.height,
                              shape.channels, shape.bytes_per_sample) == tile,
            "predictive round trip");
    return 0;
}
