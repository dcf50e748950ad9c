// Fuzz target: the container parser on arbitrary bytes. Whatever it accepts must write back
// and parse again to the same header, metadata, index fields and stored bytes.
#include <cstring>
#include <stdexcept>

#include "../src/v2_core.h"
#include "fuzz_input.h"

using namespace kelp::v2;
using kelp::v2::fuzz::require;

// Parses the input, copies each tile's stored bytes into a fresh container description, writes
// that out and parses the result. Input the first parse refuses with a runtime_error ends the run
// quietly. After that point nothing is caught, so an exception from the writer or the second parse
// counts as a finding, as does any failed property.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ContainerInfo parsed;
    try {
        parsed = parse_container(data, size);
    } catch (const std::runtime_error&) {
        return 0;
    }
    for (const TileRecord& tile : parsed.tiles) {
        // The offset is tested first so that the unsigned subtraction cannot wrap; adding offset
        // and size instead could overflow.
        require(tile.offset <= size && size - tile.offset >= tile.size, "payload inside input");
    }
    ContainerInfo copy = parsed;
    for (TileRecord& tile : copy.tiles) {
        // The copied records locate their data by offset and size in the input, so the payload is
        // filled from there before writing.
        tile.payload.assign(data + tile.offset, data + tile.offset + tile.size);
    }
    const std::vector<uint8_t> written = write_container(copy);
    const ContainerInfo again = parse_container(written.data(), written.size());
    require(again.flags == parsed.flags && again.bit_depth == parsed.bit_depth &&
                again.channels == parsed.channels && again.width == parsed.width &&
                again.height == parsed.height && again.tile_size == parsed.tile_size &&
                again.metadata == parsed.metadata && again.tiles.size() == parsed.tiles.size(),
            "header survives a rewrite");
    for (size_t n = 0; n < parsed.tiles.size(); ++n) {
        const TileRecord& before = parsed.tiles[n];
        const TileRecord& after = again.tiles[n];
        require(before.x == after.x && before.y == after.y && before.width == after.width &&
                    before.height == after.height && before.mode == after.mode &&
                    before.entropy == after.entropy && before.layers == after.layers &&
                    before.size == after.size && before.raw_size == after.raw_size,
                "index entry survives a rewrite");
        // The expected value is computed from the input bytes, not taken from before.checksum,
        // which may not match them.
        require(after.checksum == crc32(data + before.offset, before.size),
                "writer checksums the stored bytes");
        // Payloads may move during the rewrite, so each side uses its own offset. Empty payloads
        // skip memcmp.
        require(before.size == 0 || std::memcmp(written.data() + after.offset,
                                                 data + before.offset, before.size) == 0,
                "stored bytes survive a rewrite");
    }
    return 0;
}
