// Whole-image decoder: region planning, tile selection, per-tile checksum, zstd stage and
// tile codec on worker threads writing straight into the caller's rows, with the inverse
// colour transform (and the optional sample range check) run on each placed tile while it is
// still in cache.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

#include "../codecs/palette.h"
#include "../codecs/predictive.h"
#include "../codecs/wavelet_tile.h"
#include "../core/internal.h"
#include "entropy.h"
#include "parallel.h"

namespace kelp::v2 {
namespace {

using namespace detail;

constexpr uint8_t kFlagLossless = 1;
constexpr uint8_t kFlagColorDecorrelated = 2;
constexpr uint8_t kTenBits = 10;
// High byte of a 2-byte sample above 1023.
constexpr uint8_t kAboveTenBits = 0xFC;
// Scratch the calling thread keeps between decodes; larger buffers (tiles of many channels)
// are given back at the end of the call.
constexpr size_t kKeptScratch = size_t{1} << 20;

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

// Cancellation, rectangle and output limit, in this order; throws.
DecodeRegion plan(const ContainerInfo& container, const DecodeOptions& options) {
    check_cancelled(options.control);
    const Rect rect = requested_rect(container, options);
    const size_t pixel_bytes =
        static_cast<size_t>(container.channels) * sample_bytes(container.bit_depth);
    // At most 16 x 2 x (2^32 - 1)^2 bytes: fits in 64 bits.
    const uint64_t output_size =
        static_cast<uint64_t>(pixel_bytes) * rect.width * static_cast<uint64_t>(rect.height);
    if (options.max_output_bytes == 0 || options.max_output_bytes < output_size ||
        output_size > SIZE_MAX) {
        throw std::bad_alloc();
    }
    return {rect.x, rect.y, rect.width, rect.height, output_size};
}

bool intersects(const TileRecord& tile, const DecodeRegion& r) {
    return tile.x < r.x + r.width && tile.y < r.y + r.height &&
           r.x < static_cast<uint32_t>(tile.x) + tile.width &&
           r.y < static_cast<uint32_t>(tile.y) + tile.height;
}

// Indices of the tiles that touch the region, in container order. When the index lists the
// grid row-major (as the encoder writes it) the region maps straight to its entries, so a
// small region of a huge container costs only its own tiles.
std::vector<size_t> select_tiles(const ContainerInfo& container, const DecodeRegion& r) {
    std::vector<size_t> selected;
    const uint32_t size = container.tile_size;
    if (size != 0) {  // always so for a parsed container
        const TileGrid grid = tile_grid(container.width, container.height, size);
        const uint32_t first_column = r.x / size, last_column = (r.x + r.width - 1) / size;
        const uint32_t first_row = r.y / size, last_row = (r.y + r.height - 1) / size;
        bool in_grid_order = true;
        for (uint32_t row = first_row; row <= last_row && in_grid_order; ++row) {
            for (uint32_t column = first_column; column <= last_column; ++column) {
                const uint64_t index = static_cast<uint64_t>(row) * grid.columns + column;
                // The parser proved every grid position present once: an entry at its own
                // position is the only one there.
                if (index >= container.tiles.size() ||
                    container.tiles[index].x != static_cast<uint64_t>(column) * size ||
                    container.tiles[index].y != static_cast<uint64_t>(row) * size) {
                    in_grid_order = false;
                    break;
                }
                selected.push_back(static_cast<size_t>(index));
            }
        }
        if (in_grid_order) return selected;
        selected.clear();
    }
    for (size_t t = 0; t < container.tiles.size(); ++t) {
        if (intersects(container.tiles[t], r)) selected.push_back(t);
    }
    return selected;
}

// Per-thread buffers reused from tile to tile: the zstd output and, for tiles that straddle
// the region's edge, the whole tile before its part is copied out.
struct Scratch {
    std::vector<uint8_t> payload;
    std::vector<uint8_t> tile;
};

Scratch& thread_scratch() {
    thread_local Scratch scratch;
    return scratch;
}

uint8_t* at_least(std::vector<uint8_t>& buffer, size_t size) {
    if (buffer.size() < size) buffer.resize(size);
    return buffer.data();
}

// Everything a tile job needs besides its tile.
struct Job {
    const uint8_t* data;
    size_t size;
    const ContainerInfo& container;
    DecodeRegion region;
    uint8_t* out;
    size_t stride;
    uint8_t bytes_per_sample;
    size_t pixel_bytes;
    bool recorrelate;
    bool check_ten_bits;
};

// The mode payload of a verified tile: in place for stored payloads, in scratch after zstd.
const uint8_t* mode_payload(const uint8_t* packed, const TileRecord& tile, Scratch& scratch) {
    if (tile.entropy == 0) return packed;
    // A frame whose header contradicts raw_size is refused before scratch grows for it.
    if (zstd_states_other_size(packed, tile.size, tile.raw_size)) {
        throw std::runtime_error("invalid zstd tile payload");
    }
    uint8_t* const raw = at_least(scratch.payload, tile.raw_size);
    decompress_zstd_into(packed, tile.size, raw, tile.raw_size);
    return raw;
}

size_t payload_size(const TileRecord& tile) {
    return tile.entropy == 0 ? tile.size : tile.raw_size;
}

// Copies rows [y0, y1) x columns [x0, x1) (image coordinates) of a packed tile to the output.
void place(const Job& job, const TileRecord& tile, const uint8_t* samples, uint32_t x0,
           uint32_t y0, uint32_t x1, uint32_t y1) {
    const size_t run = (x1 - x0) * job.pixel_bytes;
    const size_t tile_row = tile.width * job.pixel_bytes;
    const uint8_t* from = samples + static_cast<size_t>(y0 - tile.y) * tile_row +
                          (x0 - tile.x) * job.pixel_bytes;
    uint8_t* to = job.out + static_cast<size_t>(y0 - job.region.y) * job.stride +
                  (x0 - job.region.x) * job.pixel_bytes;
    for (uint32_t y = y0; y < y1; ++y, from += tile_row, to += job.stride) {
        std::memcpy(to, from, run);
    }
}

// Channel 0 and 2 plus channel 1, modulo 256, pixel by pixel.
void recorrelate_bytes(uint8_t* pixels, size_t size, uint8_t channels) {
    for (size_t p = 0; p + channels <= size; p += channels) {
        pixels[p] = static_cast<uint8_t>(pixels[p] + pixels[p + 1]);
        pixels[p + 2] = static_cast<uint8_t>(pixels[p + 2] + pixels[p + 1]);
    }
}

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr bool kWordsLittleEndian = true;
#else
constexpr bool kWordsLittleEndian = false;
#endif

// Eight byte-wise sums modulo 256 in one 64-bit word: the low seven bits of each byte add
// without reaching the next byte, the top bit is the exclusive or of the three top bits.
inline uint64_t add_bytes(uint64_t a, uint64_t b) {
    constexpr uint64_t kLow = 0x7F7F7F7F7F7F7F7FULL;
    constexpr uint64_t kHigh = 0x8080808080808080ULL;
    return ((a & kLow) + (b & kLow)) ^ ((a ^ b) & kHigh);
}

inline uint64_t load_word(const uint8_t* p) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

inline void store_word(uint8_t* p, uint64_t word) { std::memcpy(p, &word, sizeof word); }

// Four-channel pixels, two per word: channel 1 (byte 1 of each pixel) moved onto bytes 0 and
// 2 is the addend.
void recorrelate_four(uint8_t* pixels, size_t size) {
    constexpr uint64_t kGreen = 0x000000FF000000FFULL;  // byte 1 of each pixel, shifted down
    size_t p = 0;
    for (; p + 8 <= size; p += 8) {
        const uint64_t word = load_word(pixels + p);
        const uint64_t green = (word >> 8) & kGreen;
        store_word(pixels + p, add_bytes(word, green | (green << 16)));
    }
    recorrelate_bytes(pixels + p, size - p, 4);
}

// Three-channel pixels, eight per 24-byte block of three words. In the block, byte i holds
// channel i mod 3: channel-0 bytes take the byte after them, channel-2 bytes the byte before,
// each a channel-1 byte, which is never changed. The masks pick those bytes per word.
void recorrelate_three(uint8_t* pixels, size_t size) {
    // Bytes 8k..8k+7 of the block: which of them are channel 0 (after) and channel 2 (before).
    constexpr uint64_t kAfter[3] = {0x00FF0000FF0000FFULL, 0xFF0000FF0000FF00ULL,
                                    0x0000FF0000FF0000ULL};
    constexpr uint64_t kBefore[3] = {0x0000FF0000FF0000ULL, 0x00FF0000FF0000FFULL,
                                     0xFF0000FF0000FF00ULL};
    size_t p = 0;
    for (; p + 24 <= size; p += 24) {
        const uint64_t w[3] = {load_word(pixels + p), load_word(pixels + p + 8),
                               load_word(pixels + p + 16)};
        for (int k = 0; k < 3; ++k) {
            const uint64_t next_byte = k < 2 ? w[k + 1] << 56 : 0;  // byte 8k+8, if needed
            const uint64_t last_byte = k > 0 ? w[k - 1] >> 56 : 0;  // byte 8k-1, if needed
            const uint64_t after = (w[k] >> 8) | next_byte;
            const uint64_t before = (w[k] << 8) | last_byte;
            store_word(pixels + p + 8 * k,
                       add_bytes(w[k], (after & kAfter[k]) | (before & kBefore[k])));
        }
    }
    recorrelate_bytes(pixels + p, size - p, 3);
}

// Channel 0 and 2 plus channel 1, modulo 256, over `size` bytes of packed pixels.
void recorrelate(uint8_t* pixels, size_t size, uint8_t channels) {
    if (kWordsLittleEndian && channels == 3) return recorrelate_three(pixels, size);
    if (kWordsLittleEndian && channels == 4) return recorrelate_four(pixels, size);
    recorrelate_bytes(pixels, size, channels);
}

// True when a run of 2-byte little-endian samples holds one above 1023.
bool exceeds_ten_bits(const uint8_t* samples, size_t size) {
    uint8_t high = 0;
    for (size_t i = 1; i < size; i += 2) high |= samples[i];
    return (high & kAboveTenBits) != 0;
}

// The mode payload of one tile, its stored bytes verified first, and its length.
std::pair<const uint8_t*, size_t> tile_payload(const Job& job, const TileRecord& tile,
                                               Scratch& scratch) {
    // Already proved by the parser over these bytes; kept so that a ContainerInfo from
    // elsewhere cannot send a read outside them.
    if (tile.offset > job.size || job.size - tile.offset < tile.size) {
        throw std::runtime_error("invalid KEL2 tile entry");
    }
    return {mode_payload(verified_payload(job.data, tile), tile, scratch), payload_size(tile)};
}

// Decodes one tile from its mode payload and leaves its part of the region in the output
// rows.
void decode_tile(const Job& job, const TileRecord& tile, const uint8_t* payload, size_t size,
                 Scratch& scratch) {
    const DecodeRegion& r = job.region;
    const uint32_t x0 = std::max<uint32_t>(r.x, tile.x);
    const uint32_t y0 = std::max<uint32_t>(r.y, tile.y);
    const uint32_t x1 = std::min<uint32_t>(tile.x + tile.width, r.x + r.width);
    const uint32_t y1 = std::min<uint32_t>(tile.y + tile.height, r.y + r.height);
    const bool inside = x0 == tile.x && y0 == tile.y && x1 == tile.x + tile.width &&
                        y1 == tile.y + tile.height;
    const size_t tile_bytes =
        static_cast<size_t>(tile.width) * tile.height * job.pixel_bytes;
    const uint8_t channels = job.container.channels;
    const uint8_t bps = job.bytes_per_sample;

    bool recorrelated = false;
    switch (static_cast<TileMode>(tile.mode)) {
        case TileMode::Raw:
            if (size != tile_bytes) throw std::runtime_error("invalid raw tile length");
            place(job, tile, payload, x0, y0, x1, y1);
            break;
        case TileMode::Predictive:
        case TileMode::Palette: {
            const bool predictive = tile.mode == static_cast<uint8_t>(TileMode::Predictive);
            // The predictive codec undoes the colour transform as it writes its rows.
            recorrelated = predictive && job.recorrelate;
            const auto codec = [&](uint8_t* dest, size_t stride) {
                if (predictive) {
                    decode_predictive_into(payload, size, tile.width, tile.height, channels,
                                           bps, dest, stride, job.recorrelate);
                } else {
                    decode_palette_into(payload, size, tile.width, tile.height, channels, bps,
                                        dest, stride);
                }
            };
            if (inside) {
                codec(job.out + static_cast<size_t>(tile.y - r.y) * job.stride +
                          (tile.x - r.x) * job.pixel_bytes,
                      job.stride);
            } else {
                // A tile's samples are at most 256 x 256 x 16 x 2 bytes: scratch stays small.
                uint8_t* const whole = at_least(scratch.tile, tile_bytes);
                codec(whole, tile.width * job.pixel_bytes);
                place(job, tile, whole, x0, y0, x1, y1);
            }
            break;
        }
        default: {
            if (inside) {
                uint8_t* const dest = job.out + static_cast<size_t>(tile.y - r.y) * job.stride +
                                      (tile.x - r.x) * job.pixel_bytes;
                decode_wavelet_tile_into(payload, size, tile.width, tile.height, channels, bps,
                                         dest, job.stride);
            } else {
                uint8_t* const whole = at_least(scratch.tile, tile_bytes);
                decode_wavelet_tile_into(payload, size, tile.width, tile.height, channels, bps,
                                         whole, tile.width * job.pixel_bytes);
                place(job, tile, whole, x0, y0, x1, y1);
            }
            break;
        }
    }

    // Lossy wavelet tiles may overshoot the original range a little (the inverse transform
    // clamps to the sample type only), so only tiles that reproduce the encoder's input
    // exactly are held to 1023.
    const bool check_ten_bits =
        job.check_ten_bits && (static_cast<TileMode>(tile.mode) != TileMode::Wavelet ||
                               (job.container.flags & kFlagLossless) != 0);
    const bool recorrelate_rows = job.recorrelate && !recorrelated;
    if (!recorrelate_rows && !check_ten_bits) return;
    const size_t run = (x1 - x0) * job.pixel_bytes;
    uint8_t* row = job.out + static_cast<size_t>(y0 - r.y) * job.stride +
                   (x0 - r.x) * job.pixel_bytes;
    for (uint32_t y = y0; y < y1; ++y, row += job.stride) {
        if (recorrelate_rows) recorrelate(row, run, channels);
        if (check_ten_bits && exceeds_ten_bits(row, run)) {
            throw std::runtime_error("KELP v2 sample exceeds the bit depth");
        }
    }
}

// The tile jobs of one decode into `out`; fills `stats`. Throws.
void decode_tiles(const uint8_t* data, size_t size, const ContainerInfo& container,
                  const DecodeOptions& options, const DecodeRegion& region, uint8_t* out,
                  size_t stride, CodecStats& stats) {
    const std::vector<size_t> selected = select_tiles(container, region);
    // Entries may share stored bytes. Those that share one range form a group decoded by one
    // job, which verifies and expands the range once, so the work stays in proportion to the
    // stored bytes and the output whatever the index claims.
    const SharedPayloads shared = shared_payloads(container, selected.data(), selected.size());
    std::vector<uint32_t> group_start;  // positions in `members` where each group begins
    std::vector<uint32_t> members;      // positions in `selected`, grouped, owner first
    if (shared.any_shared) {
        std::vector<uint32_t> count(selected.size() + 1, 0);
        for (size_t j = 0; j < selected.size(); ++j) ++count[shared.owner[j] + 1];
        for (size_t j = 0; j < selected.size(); ++j) count[j + 1] += count[j];
        members.resize(selected.size());
        std::vector<uint32_t> fill(count.begin(), count.end() - 1);
        for (size_t j = 0; j < selected.size(); ++j) {
            members[fill[shared.owner[j]]++] = static_cast<uint32_t>(j);
        }
        for (size_t j = 0; j < selected.size(); ++j) {
            if (shared.owner[j] == j) group_start.push_back(count[j]);
        }
        group_start.push_back(static_cast<uint32_t>(selected.size()));
    }
    const size_t jobs = shared.any_shared ? group_start.size() - 1 : selected.size();

    const OperationControl* const control = options.control;
    const unsigned int workers = effective_threads(options.threads, options.execution, jobs);
    report_progress(control, "decode", 0, selected.size());
    const Job job{data,
                  size,
                  container,
                  region,
                  out,
                  stride,
                  sample_bytes(container.bit_depth),
                  static_cast<size_t>(container.channels) * sample_bytes(container.bit_depth),
                  (container.flags & kFlagColorDecorrelated) != 0 && container.bit_depth == 8 &&
                      container.channels > 2,
                  options.check_sample_range && container.bit_depth == kTenBits};
    std::atomic<uint64_t> completed{0};
    const auto done = [&] {
        const uint64_t k = completed.fetch_add(1) + 1;
        report_progress(control, "decode", k, selected.size());
    };
    parallel_for(jobs, workers, [&](size_t g) {
        check_cancelled(control);
        Scratch& scratch = thread_scratch();
        if (!shared.any_shared) {
            const TileRecord& tile = container.tiles[selected[g]];
            const auto [payload, length] = tile_payload(job, tile, scratch);
            decode_tile(job, tile, payload, length, scratch);
            done();
            return;
        }
        const TileRecord& first = container.tiles[selected[members[group_start[g]]]];
        const auto [payload, length] = tile_payload(job, first, scratch);
        for (uint32_t m = group_start[g]; m < group_start[g + 1]; ++m) {
            if (m != group_start[g]) check_cancelled(control);
            const TileRecord& tile = container.tiles[selected[members[m]]];
            // The same stored bytes cannot match two different checksums, nor expand to two
            // different lengths: an entry that claims either is damaged.
            if (tile.checksum != first.checksum) {
                throw std::runtime_error("KELP v2 tile checksum mismatch");
            }
            if (tile.entropy != first.entropy) throw std::runtime_error("invalid KEL2 tile entry");
            if (tile.entropy != 0 && tile.raw_size != first.raw_size) {
                throw std::runtime_error("invalid zstd tile payload");
            }
            decode_tile(job, tile, payload, length, scratch);
            done();
        }
    });
    if (workers == 1) {
        Scratch& scratch = thread_scratch();
        if (scratch.payload.capacity() > kKeptScratch) std::vector<uint8_t>().swap(scratch.payload);
        if (scratch.tile.capacity() > kKeptScratch) std::vector<uint8_t>().swap(scratch.tile);
    }

    stats.effective_threads = workers;
    for (const size_t t : selected) count_mode(stats, container.tiles[t].mode);
}

}  // namespace

Status parse_for_decode(const uint8_t* data, size_t size, ContainerInfo& info) {
    return run_guarded(Operation::Decode, [&] { info = parse_container(data, size); });
}

Status plan_decode(const ContainerInfo& info, const DecodeOptions& options,
                   DecodeRegion& region) {
    return run_guarded(Operation::Decode, [&] { region = plan(info, options); });
}

Status decode_into(const uint8_t* data, size_t size, const ContainerInfo& info,
                   const DecodeOptions& options, const DecodeTarget& target, CodecStats* stats) {
    return run_guarded(Operation::Decode, [&] {
        const DecodeRegion region = plan(info, options);
        const size_t row_bytes = static_cast<size_t>(region.bytes / region.height);
        const size_t stride = target.row_stride == 0 ? row_bytes : target.row_stride;
        size_t span = 0;
        if (target.data == nullptr || stride < row_bytes ||
            __builtin_mul_overflow(stride, static_cast<size_t>(region.height - 1), &span) ||
            __builtin_add_overflow(span, row_bytes, &span) || span > target.size) {
            throw std::invalid_argument("decode target does not fit the region");
        }
        CodecStats counted;
        decode_tiles(data, size, info, options, region, target.data, stride, counted);
        if (stats != nullptr) *stats = counted;
    });
}

Status decode_image(const uint8_t* data, size_t size, const DecodeOptions& options,
                    DecodeResult& decoded) {
    return run_guarded(Operation::Decode, [&] {
        const ContainerInfo container = parse_container(data, size);
        const DecodeRegion region = plan(container, options);
        decoded = DecodeResult{};
        decoded.width = region.width;
        decoded.height = region.height;
        decoded.channels = container.channels;
        decoded.bit_depth = container.bit_depth;
        decoded.metadata = container.metadata;
        decoded.pixels.assign(static_cast<size_t>(region.bytes), 0);
        decode_tiles(data, size, container, options, region, decoded.pixels.data(),
                     static_cast<size_t>(region.bytes / region.height), decoded.stats);
    });
}

}  // namespace kelp::v2
