// Fuzz target: decode_image on arbitrary containers, whole image and a region. The index
// checksums can be recomputed first so that mutated payloads reach the zstd stage and the
// tile codecs instead of stopping at the checksum.
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "../src/core/internal.h"
#include "fuzz_input.h"

using namespace kelp::v2;
using namespace kelp::v2::fuzz;

namespace {

// Large enough for every seed, small enough that hostile dimensions stay cheap to refuse.
constexpr uint64_t kMaxOutputBytes = 4U << 20;
// The index begins after the fixed header and the metadata. Its entries are 32 bytes long and end
// with the checksum, in bytes 28 to 31.
constexpr size_t kHeaderSize = 26;
constexpr size_t kMetadataSizeAt = 18;
constexpr size_t kIndexEntrySize = 32;
constexpr size_t kEntryChecksumAt = 28;

// Rewrites every index checksum in place to match the payload bytes now in the container. It needs
// the result of a successful parse of the same bytes, because it uses the offsets and sizes
// without checking them again. The records in parsed keep their old checksums.
void fix_checksums(std::vector<uint8_t>& container, const ContainerInfo& parsed) {
    const size_t index_start = kHeaderSize + detail::read32(container.data() + kMetadataSizeAt);
    for (size_t n = 0; n < parsed.tiles.size(); ++n) {
        const TileRecord& tile = parsed.tiles[n];
        const uint32_t checksum = crc32(container.data() + tile.offset, tile.size);
        // With 5 metadata bytes, the checksum of tile 2 is at 26 + 5 + 2 * 32 + 28 = 123.
        uint8_t* const field = container.data() + index_start + n * kIndexEntrySize +
                               kEntryChecksumAt;
        // Stored low byte first: 0x11223344 becomes 44 33 22 11.
        for (int byte = 0; byte < 4; ++byte) {
            field[byte] = static_cast<uint8_t>(checksum >> (8 * byte));
        }
    }
}

// Every image decode in this target except the in-place one goes through here, so the output cap
// and the check on error codes apply to both whole images and regions. The options are taken by
// value, which leaves the caller's copy without the cap.
Status decode(const std::vector<uint8_t>& container, DecodeOptions options,
              DecodeResult& result) {
    options.max_output_bytes = kMaxOutputBytes;
    const Status status = decode_image(container.data(), container.size(), options, result);
    require(status.code == ErrorCode::Ok || status.code == ErrorCode::CorruptData ||
                status.code == ErrorCode::InvalidArgument ||
                status.code == ErrorCode::ResourceLimit,
            "decoding fails only with a documented code");
    require(status.code == ErrorCode::Ok || !status.message.empty(), "failures carry a message");
    return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in(data, size);
    const DecodeRequest request = read_decode_request(in);
    // A private copy is needed because the checksums may be rewritten, and the fuzzer's input is
    // read-only.
    std::vector<uint8_t> container(in.rest(), in.rest() + in.rest_size());

    ContainerInfo parsed;
    try {
        parsed = parse_container(container.data(), container.size());
    } catch (const std::runtime_error&) {
        // The parser and the decoder must agree: bytes refused here have to give CorruptData, not
        // another permitted code.
        DecodeResult ignored;
        require(decode(container, DecodeOptions{}, ignored).code == ErrorCode::CorruptData,
                "a container the parser refuses is corrupt data");
        return 0;
    }
    // This has to happen before the first decode, so that the whole image, the region and the
    // in-place decode all see the same bytes.
    if (request.flags & kFixChecksums) fix_checksums(container, parsed);

    DecodeOptions options;
    options.execution = ExecutionPolicy::Synchronous;
    if (request.flags & kThreaded) {
        options.execution = ExecutionPolicy::Threaded;
        options.threads = 2;
    }
    DecodeResult whole;
    const Status whole_status = decode(container, options, whole);

    // A region inside the image: each of its tiles is one the whole decode already went through.
    DecodeOptions region = options;
    region.use_roi = true;
    // The modulo relies on accepted containers having a nonzero width and height. With width 100,
    // a raw x of 250 becomes 50, and a raw width of 75 becomes 1 + 75 % 50 = 26, which ends at
    // column 76. The region is thus never empty and never leaves the image.
    region.roi_x = request.region[0] % parsed.width;
    region.roi_y = request.region[1] % parsed.height;
    region.roi_width = 1 + request.region[2] % (parsed.width - region.roi_x);
    region.roi_height = 1 + request.region[3] % (parsed.height - region.roi_y);
    DecodeResult part;
    const Status part_status = decode(container, region, part);
    // The region has been decoded by now even if the whole image failed, so its error code was
    // checked too. No further comparison is possible without the whole image. A region may succeed
    // where the whole fails, for example when the damaged tile lies outside it.
    if (!whole_status) return 0;

    require(whole.width == parsed.width && whole.height == parsed.height &&
                whole.channels == parsed.channels && whole.metadata == parsed.metadata,
            "whole decode describes the container");
    require(part_status.code == ErrorCode::Ok, "a region of a decodable image decodes");
    const size_t pixel_bytes =
        static_cast<size_t>(parsed.channels) * detail::sample_bytes(parsed.bit_depth);
    require(part.pixels.size() == pixel_bytes * region.roi_width * region.roi_height,
            "region output size");
    const size_t row = pixel_bytes * region.roi_width;
    for (uint32_t y = 0; y < region.roi_height; ++y) {
        // Rows of the whole image are parsed.width pixels apart, while those of the region are
        // packed at its own width. The cast makes the row arithmetic run in size_t.
        const uint8_t* expected = whole.pixels.data() +
                                  ((static_cast<size_t>(region.roi_y) + y) * parsed.width +
                                   region.roi_x) * pixel_bytes;
        require(std::memcmp(part.pixels.data() + y * row, expected, row) == 0,
                "region equals the same rectangle of the whole image");
    }

    // The same region decoded in place into padded rows, from one parse of the bytes as they
    // are now: the same samples, and the padding untouched.
    constexpr uint8_t kPadding = 0xA5;
    // The padding makes the stride differ from the packed row length, so a decoder that ignored
    // the stride would put later rows in the wrong place.
    constexpr size_t kPaddingBytes = 7;
    // The earlier parse still holds the checksums from before any rewrite, so it may not describe
    // the current bytes.
    const ContainerInfo reparsed = parse_container(container.data(), container.size());
    const size_t stride = row + kPaddingBytes;
    std::vector<uint8_t> target(stride * region.roi_height, kPadding);
    const Status into = decode_into(container.data(), container.size(), reparsed, region,
                                    {target.data(), target.size(), stride}, nullptr);
    require(into.code == ErrorCode::Ok, "a region decodes in place as it decodes");
    for (uint32_t y = 0; y < region.roi_height; ++y) {
        require(std::memcmp(target.data() + y * stride, part.pixels.data() + y * row, row) == 0,
                "in-place region equals the decoded region");
        // The buffer holds a full stride for every row, so the padding after the last row is
        // checked as well.
        require(std::all_of(target.data() + y * stride + row, target.data() + (y + 1) * stride,
                            [](uint8_t b) { return b == kPadding; }),
                "row padding untouched");
    }
    return 0;
}
