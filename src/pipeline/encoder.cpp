// Whole-image encoder: option checks, colour decorrelation, the tile grid, per-tile mode
// search on worker threads, and the container.
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "../core/internal.h"
#include "bounded_search.h"
#include "entropy.h"
#include "mode_selection.h"
#include "parallel.h"
#include "rate_control.h"

namespace kelp::v2 {
namespace {

using namespace detail;

// An image is cut into a grid of tiles, each coded on its own by worker threads, and the results
// are written out as one container. Option checks come first, because later steps rely on the
// limits they set. With a PSNR or size target the tiles are coded beforehand by the rate control
// and the main loop only finishes them; otherwise each worker copies, optionally transforms and
// codes its tile. Workers share the tile vector, sized in advance, where each index fills its own
// entry, and an atomic progress counter.
constexpr uint32_t kMaxImageSide = 65535;
// These two bits are the ones the decoder tests, so the values have to stay equal on both sides.
constexpr uint8_t kFlagLossless = 1;
constexpr uint8_t kFlagColorDecorrelated = 2;
constexpr uint32_t kMostMaxError = 65535;
constexpr double kMostTargetPsnr = 160.0;
// The two sizes serve the overhead figure handed to the rate control: 4 tiles without metadata
// count as 26 + 4 x 32 = 154 bytes.
constexpr uint64_t kHeaderBytes = 26;
constexpr uint64_t kIndexEntryBytes = 32;

void check_options(const ImageView& image, const EncodeOptions& options) {
    const bool depth_ok = valid_bit_depth(options.bit_depth) &&
                          image.bytes_per_sample == sample_bytes(options.bit_depth);
    // The side limit also keeps tile positions within the 16-bit fields of a tile record.
    if (!depth_ok || options.quality < 1 || options.quality > 10 ||
        options.tile_size < kMinTileSize || options.tile_size > kMaxTileSize ||
        image.width > kMaxImageSide || image.height > kMaxImageSide ||
        options.metadata.size() > kMaxMetadata) {
        throw std::invalid_argument("invalid encode options");
    }
    // The lossy targets: one at a time, never with `lossless`.
    const int targets = (options.max_error != 0 ? 1 : 0) + (options.target_psnr != 0.0 ? 1 : 0) +
                        (options.target_size != 0 ? 1 : 0);
    // A NaN target is refused here: it differs from 0.0, yet fails both range comparisons.
    const bool psnr_ok = options.target_psnr == 0.0 ||
                         (options.target_psnr > 0.0 && options.target_psnr <= kMostTargetPsnr);
    // An error bound is later appended to the metadata as an extra entry, so its size is reserved
    // here. Metadata of exactly kMaxMetadata bytes passes without max_error and is refused with
    // it.
    if (targets > 1 || (targets == 1 && options.lossless) || !psnr_ok ||
        options.max_error > kMostMaxError ||
        (options.max_error != 0 &&
         options.metadata.size() > kMaxMetadata - kErrorBoundEntrySize)) {
        throw std::invalid_argument("invalid encode options");
    }
}

// Channels 0 and 2 minus channel 1, modulo 256, in packed 8-bit pixels of 3 or 4 channels.
void decorrelate(uint8_t* pixels, size_t size, uint8_t channels) {
    for (size_t p = 0; p + channels <= size; p += channels) {
        // Channel 1 stays as it is, since the decoder needs it to undo the step: 10 - 20 is stored
        // as 246, and 246 + 20 wraps back to 10.
        pixels[p] = static_cast<uint8_t>(pixels[p] - pixels[p + 1]);
        pixels[p + 2] = static_cast<uint8_t>(pixels[p + 2] - pixels[p + 1]);
    }
}

// Returns the tile with its rows packed end to end, dropping any row padding of the source. The
// rectangle has to lie inside the image, as nothing is checked here. Working on a copy lets the
// colour transform run in place without touching the caller's pixels.
std::vector<uint8_t> copy_tile(const ImageView& image, uint32_t x, uint32_t y, uint32_t width,
                               uint32_t height) {
    const size_t pixel_bytes = static_cast<size_t>(image.channels) * image.bytes_per_sample;
    const size_t row_bytes = width * pixel_bytes;
    std::vector<uint8_t> pixels(row_bytes * height);
    for (uint32_t r = 0; r < height; ++r) {
        std::memcpy(pixels.data() + r * row_bytes,
                    image.data + (static_cast<size_t>(y) + r) * image.row_stride + x * pixel_bytes,
                    row_bytes);
    }
    return pixels;
}

}  // namespace

Status encode_image(const ImageView& image, const EncodeOptions& options,
                    std::vector<uint8_t>& encoded, CodecStats* stats) {
    // The caller's outputs are assigned only at the end, so an exception or cancellation during
    // the tile work leaves both as they were.
    return run_guarded(Operation::Encode, [&] {
        validate(image);
        check_options(image, options);

        // Lossless only: the decoder adds channel 1 back modulo 256, so a lossy error that
        // crosses the wrap point of a difference channel (R - G near 0) would come back as an
        // error of up to 255. The flag tells the decoder which way the image went.
        // Error-bounded encodes code channels 0 and 2 against the reconstructed channel 1,
        // which keeps the bound through the decoder's addition.
        const bool bounded = options.max_error != 0;
        // PSNR and size targets leave this false, because the option checks refuse them together
        // with lossless or max_error.
        const bool color_decorrelated = (options.lossless || bounded) &&
                                        (image.channels == 3 || image.channels == 4) &&
                                        image.bytes_per_sample == 1;

        const TileGrid grid = tile_grid(image.width, image.height, options.tile_size);
        const uint64_t count = grid.count();
        const OperationControl* const control = options.control;
        check_cancelled(control);
        report_progress(control, "encode", 0, count);

        ContainerInfo container;
        container.flags = static_cast<uint8_t>((options.lossless ? kFlagLossless : 0) |
                                               (color_decorrelated ? kFlagColorDecorrelated : 0));
        container.bit_depth = options.bit_depth;
        container.channels = image.channels;
        container.width = image.width;
        container.height = image.height;
        container.tile_size = options.tile_size;
        container.metadata = options.metadata;
        // Added to the container's own copy of the metadata; the caller's options stay unchanged.
        if (bounded) append_error_bound_entry(container.metadata, options.max_error);
        // Sized before the workers start, so they can fill entries concurrently without the vector
        // moving under them.
        container.tiles.resize(count);

        const unsigned int workers = effective_threads(options.threads, options.execution, count);
        // Target PSNR or size: the tiles come from the rate control's passes over the image.
        const bool targeted = options.target_psnr != 0.0 || options.target_size != 0;
        std::vector<TileChoice> targeted_tiles;
        if (targeted) {
            const uint64_t overhead =
                kHeaderBytes + container.metadata.size() + kIndexEntryBytes * count;
            // The callback numbers tiles by the same grid index as the main loop, so entry i of
            // the result belongs to tile i there. It hands out untransformed samples.
            targeted_tiles = encode_to_target(image, options, grid, workers, overhead,
                                              [&](size_t i) {
                                                  const TileRect r = tile_rect(
                                                      grid, image.width, image.height,
                                                      options.tile_size, i);
                                                  return copy_tile(image, r.x, r.y, r.width,
                                                                   r.height);
                                              });
        }
        // One zstd level holds for the whole encode; it decides below whether a tile's trial frame
        // can be kept or has to be compressed again.
        const int final_level = bounded || targeted ? targeted_zstd_level(options.preset)
                                                    : zstd_level(options.preset);
        // Tiles finish in no fixed order, so progress counts completions rather than tile indices.
        std::atomic<uint64_t> completed{0};
        parallel_for(count, workers, [&](size_t i) {
            // Cancellation is looked at before each tile, so a tile already under way is finished
            // first.
            check_cancelled(control);
            const TileRect rect = tile_rect(grid, image.width, image.height, options.tile_size, i);
            TileChoice choice;
            if (targeted) {
                choice = std::move(targeted_tiles[i]);
            } else {
            // The colour transform is applied tile by tile on the packed copy: the same
            // samples as transforming the whole image first, without a second image copy and
            // on the worker threads.
                std::vector<uint8_t> pixels =
                    copy_tile(image, rect.x, rect.y, rect.width, rect.height);
                std::vector<uint8_t> untransformed;
                // The copy has to be taken before decorrelate overwrites the pixels, because the
                // bounded search is given the true samples beside the transformed ones. In other
                // modes it stays empty and the view over it is not passed on.
                if (bounded) untransformed = pixels;
                if (color_decorrelated) decorrelate(pixels.data(), pixels.size(), image.channels);
                const size_t tile_stride =
                    static_cast<size_t>(rect.width) * image.channels * image.bytes_per_sample;
                // Both views only point into the vectors above, which therefore have to stay alive
                // and unresized until the selection returns.
                const ImageView tile{pixels.data(),    rect.width,
                                     rect.height,      image.channels,
                                     image.bytes_per_sample, tile_stride};
                const ImageView original{untransformed.data(), rect.width, rect.height,
                                         image.channels, image.bytes_per_sample, tile_stride};
                choice = bounded ? select_bounded_tile(original, tile, options,
                                                       color_decorrelated)
                                 : select_tile_mode(tile, options);
            }

            TileRecord& record = container.tiles[i];
            record.x = static_cast<uint16_t>(rect.x);
            record.y = static_cast<uint16_t>(rect.y);
            record.width = static_cast<uint16_t>(rect.width);
            record.height = static_cast<uint16_t>(rect.height);
            record.mode = static_cast<uint8_t>(choice.mode);
            record.layers = 1;
            // Read before the raw bytes are moved into the record below; afterwards the vector's
            // size would no longer be that of the tile.
            record.raw_size = static_cast<uint32_t>(choice.raw.size());
            // Raw samples are stored without zstd, and entropy 0 makes the decoder read them in
            // place. With entropy 1 it expands the payload to raw_size bytes first.
            if (choice.mode == TileMode::Raw) {
                record.entropy = 0;
                record.payload = std::move(choice.raw);
            } else {
                record.entropy = 1;
                // zstd is deterministic: a trial frame made at the final level is final.
                record.payload = choice.payload_level == final_level
                                     ? std::move(choice.payload)
                                     : compress_zstd_at(choice.raw, final_level);
            }
            // fetch_add returns the earlier value, so adding 1 gives each finished tile its own
            // number from 1 to count.
            const uint64_t k = completed.fetch_add(1) + 1;
            report_progress(control, "encode", k, count);
        });

        // All records are filled by now. This is the last point where cancelling still leaves the
        // caller's output untouched.
        check_cancelled(control);
        report_progress(control, "container", count, count);
        encoded = write_container(container);

        if (stats != nullptr) {
            // Modes are counted after the parallel loop, on one thread, so the counters need no
            // synchronisation.
            CodecStats counted;
            counted.effective_threads = workers;
            for (const TileRecord& record : container.tiles) count_mode(counted, record.mode);
            *stats = counted;
        }
    });
}

}  // namespace kelp::v2
