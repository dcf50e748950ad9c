// Metadata rewrite: a container with a new metadata block and the same stored tiles.
#include <stdexcept>

#include "../core/internal.h"

namespace kelp::v2 {

Status rewrite_metadata(const uint8_t* data, size_t size, const std::string& metadata,
                        std::vector<uint8_t>& rewritten) {
    return detail::run_guarded(detail::Operation::Rewrite, [&] {
        if (metadata.size() > detail::kMaxMetadata) {
            throw std::invalid_argument("metadata is too large");
        }
        ContainerInfo container = parse_container(data, size);
        container.metadata = metadata;
        for (TileRecord& tile : container.tiles) {
            // The writer checksums whatever it is given: a damaged payload copied unverified
            // would come out with a valid checksum and could no longer be detected.
            const uint8_t* stored = detail::verified_payload(data, tile);
            tile.payload.assign(stored, stored + tile.size);
        }
        rewritten = write_container(container);
    });
}

}  // namespace kelp::v2
