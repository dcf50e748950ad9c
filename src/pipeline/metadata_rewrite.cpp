// Metadata rewrite: a container with a new metadata block and the same stored tiles.
#include <numeric>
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
        // Entries that share stored bytes keep sharing one copy, so the output never grows
        // beyond the input and the new metadata.
        std::vector<size_t> all(container.tiles.size());
        std::iota(all.begin(), all.end(), size_t{0});
        const detail::SharedPayloads shared =
            detail::shared_payloads(container, all.data(), all.size());
        for (size_t t = 0; t < container.tiles.size(); ++t) {
            TileRecord& tile = container.tiles[t];
            const size_t first = shared.owner[t];
            if (first != t) {
                // Bytes already verified against the first user's checksum: an entry with
                // another checksum field is damaged, and its own check says so.
                if (tile.checksum != container.tiles[first].checksum) {
                    detail::verified_payload(data, tile);
                }
                continue;
            }
            // The writer checksums whatever it is given: a damaged payload copied unverified
            // would come out with a valid checksum and could no longer be detected.
            const uint8_t* stored = detail::verified_payload(data, tile);
            tile.payload.assign(stored, stored + tile.size);
        }
        rewritten = shared.any_shared ? detail::write_container_shared(container, shared.owner)
                                      : write_container(container);
    });
}

}  // namespace kelp::v2
