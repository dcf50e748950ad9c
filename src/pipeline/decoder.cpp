// Whole-image decoder: region selection, per-tile checksum, zstd stage and tile codec on
// worker threads, placement, and the inverse colour transform.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <stdexcept>

#include "../codecs/wavelet_tile.h"
#include "../core/internal.h"
#include "entropy.h"
#include "parallel.h"

namespace kelp::v2 {
namespace {

using namespace detail;

constexpr uint8_t kFlagColorDecorrelated = 2;

struct Rect {
    uint32_t x, y, width, height;
};

Rect requested_rect(const ContainerInfo& container, const DecodeOptions& options) {
    if (!options.use_roi) {
        if (container.width == 0 || container.height == 0) {
            throw std::invalid_argument("ROI is outside image");
        }
        return {0, 0, container.width, container.height};
    }
    const Rect r{options.roi_x, options.roi_y, options.roi_width, options.roi_height};
    if (r.width == 0 || r.height == 0 || r.x > container.width || r.y > container.height ||
        container.width - r.x < r.width || container.height - r.y < r.height) {
        throw std::invalid_argument("ROI is outside image");
    }
    return r;
}

// The tile's samples, packed: checksum first, then the zstd stage, then the mode's codec.
std::vector<uint8_t> decode_tile(const uint8_t* data, const TileRecord& tile, uint8_t channels,
                                 uint8_t bytes_per_sample) {
    const uint8_t* const packed = verified_payload(data, tile);
    std::vector<uint8_t> raw = tile.entropy == 0
                                   ? std::vector<uint8_t>(packed, packed + tile.size)
                                   : decompress_zstd(packed, tile.size, tile.raw_size);
    switch (static_cast<TileMode>(tile.mode)) {
        case TileMode::Raw: {
            const size_t expected =
                static_cast<size_t>(tile.width) * tile.height * channels * bytes_per_sample;
            if (raw.size() != expected) throw std::runtime_error("invalid raw tile length");
            return raw;
        }
        case TileMode::Predictive:
            return decode_predictive(raw.data(), raw.size(), tile.width, tile.height, channels,
                                     bytes_per_sample);
        case TileMode::Palette:
            return decode_palette(raw.data(), raw.size(), tile.width, tile.height, channels,
                                  bytes_per_sample);
        default:
            return decode_wavelet_tile(raw.data(), raw.size(), tile.width, tile.height, channels,
                                       bytes_per_sample);
    }
}

// Channel 0 and 2 plus channel 1, modulo 256, over `size` bytes of packed pixels.
void recorrelate(uint8_t* pixels, size_t size, uint8_t channels) {
    for (size_t p = 0; p + channels <= size; p += channels) {
        pixels[p] = static_cast<uint8_t>(pixels[p] + pixels[p + 1]);
        pixels[p + 2] = static_cast<uint8_t>(pixels[p + 2] + pixels[p + 1]);
    }
}

}  // namespace

Status decode_image(const uint8_t* data, size_t size, const DecodeOptions& options,
                    DecodeResult& decoded) {
    return run_guarded(Operation::Decode, [&] {
        const ContainerInfo container = parse_container(data, size);
        const OperationControl* const control = options.control;
        check_cancelled(control);
        const Rect rect = requested_rect(container, options);

        const uint8_t bytes_per_sample = sample_bytes(container.bit_depth);
        const size_t pixel_bytes = static_cast<size_t>(container.channels) * bytes_per_sample;
        // At most 16 x 2 x (2^32 - 1)^2 bytes: fits in 64 bits.
        const uint64_t output_size =
            static_cast<uint64_t>(pixel_bytes) * rect.width * static_cast<uint64_t>(rect.height);
        if (options.max_output_bytes == 0 || options.max_output_bytes < output_size ||
            output_size > SIZE_MAX) {
            throw std::bad_alloc();
        }

        decoded = DecodeResult{};
        decoded.width = rect.width;
        decoded.height = rect.height;
        decoded.channels = container.channels;
        decoded.bit_depth = container.bit_depth;
        decoded.metadata = container.metadata;
        decoded.pixels.assign(static_cast<size_t>(output_size), 0);

        std::vector<size_t> selected;
        for (size_t t = 0; t < container.tiles.size(); ++t) {
            const TileRecord& tile = container.tiles[t];
            if (tile.x < rect.x + rect.width && tile.y < rect.y + rect.height &&
                rect.x < static_cast<uint32_t>(tile.x) + tile.width &&
                rect.y < static_cast<uint32_t>(tile.y) + tile.height) {
                selected.push_back(t);
            }
        }

        const unsigned int workers =
            effective_threads(options.threads, options.execution, selected.size());
        report_progress(control, "decode", 0, selected.size());
        // Tiles never overlap, so undoing the colour transform on each placed run gives the
        // same bytes as one pass over the assembled rectangle, spread over the workers.
        const bool recorrelated = (container.flags & kFlagColorDecorrelated) != 0 &&
                                  container.bit_depth == 8 && container.channels > 2;
        std::atomic<uint64_t> completed{0};
        uint8_t* const out = decoded.pixels.data();
        parallel_for(selected.size(), workers, [&](size_t j) {
            check_cancelled(control);
            const TileRecord& tile = container.tiles[selected[j]];
            const std::vector<uint8_t> samples =
                decode_tile(data, tile, container.channels, bytes_per_sample);
            if (samples.size() != tile.width * tile.height * pixel_bytes) {
                throw std::runtime_error("invalid tile size");
            }
            const uint32_t x0 = std::max<uint32_t>(rect.x, tile.x);
            const uint32_t y0 = std::max<uint32_t>(rect.y, tile.y);
            const uint32_t x1 = std::min<uint32_t>(tile.x + tile.width, rect.x + rect.width);
            const uint32_t y1 = std::min<uint32_t>(tile.y + tile.height, rect.y + rect.height);
            const size_t run = (x1 - x0) * pixel_bytes;
            for (uint32_t y = y0; y < y1; ++y) {
                const size_t from =
                    (static_cast<size_t>(y - tile.y) * tile.width + (x0 - tile.x)) * pixel_bytes;
                const size_t to =
                    (static_cast<size_t>(y - rect.y) * rect.width + (x0 - rect.x)) * pixel_bytes;
                std::memcpy(out + to, samples.data() + from, run);
                if (recorrelated) recorrelate(out + to, run, container.channels);
            }
            const uint64_t k = completed.fetch_add(1) + 1;
            report_progress(control, "decode", k, selected.size());
        });

        decoded.stats.effective_threads = workers;
        for (const size_t t : selected) count_mode(decoded.stats, container.tiles[t].mode);
    });
}

}  // namespace kelp::v2
