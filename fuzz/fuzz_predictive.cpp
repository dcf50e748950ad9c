// Fuzz target: the predictive tile decoder. A payload it accepts must decode to a tile that
// survives its own encode and decode unchanged.
#include "fuzz_input.h"

using namespace kelp::v2;
using namespace kelp::v2::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in(data, size);
    const TileShape shape = read_tile_shape(in);
    std::vector<uint8_t> tile;
    if (!decode_tile(decode_predictive, in.rest(), in.rest_size(), shape, tile)) return 0;
    const std::vector<uint8_t> payload = encode_predictive(tile_view(tile, shape));
    std::vector<uint8_t> again;
    require(decode_tile(decode_predictive, payload.data(), payload.size(), shape, again) &&
                again == tile,
            "predictive round trip");
    return 0;
}
