// Near-lossless tile search: closed-loop predictive coding, colours merged within the bound,
// exact modes, and the raw tile; the smallest compressed payload wins.
#include "bounded_search.h"

#include <limits>
#include <utility>

#include "../codecs/near_lossless.h"
#include "../core/internal.h"
#include "entropy.h"

namespace kelp::v2::detail {
namespace {

// Channels 0 and 2 minus channel 1, modulo 256, as the container stores colour tiles.
void decorrelate_tile(std::vector<uint8_t>& pixels, uint8_t channels) {
    // Steps one pixel at a time, which takes one-byte samples and at least three channels, as p +
    // 2 is touched. Channel 1 is never changed, so adding it back modulo 256 restores the others
    // exactly: 10 - 250 is stored as 16, and 16 + 250 wraps to 10.
    for (size_t p = 0; p + channels <= pixels.size(); p += channels) {
        pixels[p] = static_cast<uint8_t>(pixels[p] - pixels[p + 1]);
        pixels[p + 2] = static_cast<uint8_t>(pixels[p + 2] - pixels[p + 1]);
    }
}

class SmallestPayload {
public:
    explicit SmallestPayload(int level) : level_(level) { best_.payload_level = level; }

    void consider(TileMode mode, std::vector<uint8_t> raw) {
        // Raw bytes are copied, not moved, because a winning candidate keeps both its raw and its
        // payload form.
        std::vector<uint8_t> payload = mode == TileMode::Raw ? raw : compress_zstd_at(raw, level_);
        const uint64_t size = payload.size();
        // On equal sizes the lower mode value wins, so the order of the trials does not affect the
        // result.
        if (size > best_size_ || (size == best_size_ && mode >= best_.mode)) return;
        best_size_ = size;
        best_.mode = mode;
        best_.raw = std::move(raw);
        best_.payload = std::move(payload);
    }

    TileChoice take() { return std::move(best_); }

private:
    int level_;
    // Starts at the maximum so that the first candidate is accepted.
    uint64_t best_size_ = std::numeric_limits<uint64_t>::max();
    TileChoice best_;
};

}  // namespace

TileChoice select_bounded_tile(const ImageView& original, const ImageView& stored,
                               const EncodeOptions& options, bool colour) {
    const bool any = options.codec == CodecMode::Auto;
    // Every trial at the level the tile is stored with: its frame is final.
    SmallestPayload trials(targeted_zstd_level(options.preset));
    if (any || options.codec == CodecMode::Predictive) {
        trials.consider(TileMode::Predictive,
                        encode_predictive_bounded(original, options.max_error,
                                                  sample_maximum(options.bit_depth), colour,
                                                  nullptr));
    }
    if (any || options.codec == CodecMode::Palette) {
        // Merging comes before the colour transform because the bound applies to the original
        // samples; the transform is reversible and adds no error. An empty result means no palette
        // candidate.
        std::vector<uint8_t> merged = merge_colours(original, options.max_error);
        if (!merged.empty()) {
            if (colour) decorrelate_tile(merged, original.channels);
            const ImageView view{merged.data(), original.width, original.height,
                                 original.channels, original.bytes_per_sample,
                                 static_cast<size_t>(original.width) * original.channels *
                                     original.bytes_per_sample};
            std::vector<uint8_t> raw = encode_palette(view);
            if (!raw.empty()) trials.consider(TileMode::Palette, std::move(raw));
        }
    }
    // Tried whatever the codec option, so there is always a choice to return. Copies whole
    // strides, so the rows of `stored` must be packed or padding would enter the payload.
    const size_t tile_bytes = static_cast<size_t>(stored.height) * stored.row_stride;
    trials.consider(TileMode::Raw, std::vector<uint8_t>(stored.data, stored.data + tile_bytes));
    return trials.take();
}

void append_error_bound_entry(std::string& metadata, uint32_t max_error) {
    // Four tag bytes and two 32-bit values make the 12 bytes; a max_error of 2 is written as 02 00
    // 00 00, then 0C 00 00 00.
    std::vector<uint8_t> entry = {'K', '2', 'N', 'L'};
    put32(entry, max_error);
    put32(entry, static_cast<uint32_t>(kErrorBoundEntrySize));
    metadata.append(entry.begin(), entry.end());
}

}  // namespace kelp::v2::detail
