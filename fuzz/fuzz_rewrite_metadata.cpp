// Fuzz target: rewrite_metadata on arbitrary containers. A rewrite that succeeds must carry
// the new metadata and every stored tile byte for byte.
#include <cstring>
#include <string>

#include "../src/v2_core.h"
#include "fuzz_input.h"

using namespace kelp::v2;
using namespace kelp::v2::fuzz;

// The first byte gives the metadata length, the next bytes are the new metadata and the remainder
// is the container to rewrite. On failure the error kind and the untouched output are checked; on
// success both containers are parsed and compared, first the header fields and tile count, then
// each tile.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in(data, size);
    const size_t wanted = in.u8();
    // A length beyond the input is cut down: a first byte of 200 with 50 bytes left makes all 50
    // metadata and the container empty.
    const size_t length = std::min(wanted, in.rest_size());
    const std::string metadata(reinterpret_cast<const char*>(in.rest()), length);
    const uint8_t* const container = in.rest() + length;
    const size_t container_size = in.rest_size() - length;

    // The marker byte shows whether a failed rewrite cleared or changed the output.
    std::vector<uint8_t> rewritten = {0xAB};
    const Status status = rewrite_metadata(container, container_size, metadata, rewritten);
    if (!status) {
        require(status.code == ErrorCode::CorruptData && !status.message.empty(),
                "a bad container is corrupt data");
        require(rewritten.size() == 1 && rewritten[0] == 0xAB, "failure leaves the output alone");
        return 0;
    }
    const ContainerInfo before = parse_container(container, container_size);
    const ContainerInfo after = parse_container(rewritten.data(), rewritten.size());
    require(after.metadata == metadata, "new metadata stored");
    require(after.tiles.size() == before.tiles.size() && after.width == before.width &&
                after.height == before.height && after.flags == before.flags,
            "header kept");
    for (size_t n = 0; n < before.tiles.size(); ++n) {
        const TileRecord& old_tile = before.tiles[n];
        const TileRecord& new_tile = after.tiles[n];
        require(new_tile.size == old_tile.size && new_tile.checksum == old_tile.checksum &&
                    new_tile.mode == old_tile.mode && new_tile.raw_size == old_tile.raw_size,
                "index entry kept");
        // Each side uses its own offset, since metadata of another length can move the tiles.
        // Empty tiles skip the comparison.
        require(old_tile.size == 0 || std::memcmp(rewritten.data() + new_tile.offset,
                                                  container + old_tile.offset,
                                                  old_tile.size) == 0,
                "stored bytes kept");
    }
    return 0;
}
