// Fuzz target: the palette tile decoder. A payload it accepts must decode to a tile that
// survives its own encode and decode unchanged.
#include "fuzz_input.h"

using namespace kelp::v2;
using namespace kelp::v2::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in(data, size);
    const TileShape shape = read_tile_shape(in);
    std::vector<uint8_t> tile;
    if (!decode_tile(decode_palette, in.rest(), in.rest_size(), shape, tile)) return 0;
    // At most 256 entries went in, so at most 256 distinct pixels come out.
    const std::vector<uint8_t> payload = encode_palette(tile_view(tile, shape));
    require(!payload.empty(), "a decoded palette tile fits a palette");
    require(payload.size() <= in.rest_size(), "re-encoding never grows the payload");
    std::vector<uint8_t> again;
    require(decode_tile(decode_palette, payload.data(), payload.size(), shape, again) &&
                again == tile,
            "palette round trip");
    return 0;
}
