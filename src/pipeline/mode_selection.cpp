// Tile mode search: which modes a tile tries, and how each trial is scored.
#include "mode_selection.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "../codecs/wavelet_tile.h"
#include "../core/internal.h"
#include "entropy.h"

namespace kelp::v2::detail {
namespace {

// Scales passed to the wavelet encoder, tried in this order. A lossy tile is coded at both, a
// lossless one stops after the first, so 1.0 has to stay in front.
constexpr float kScales[] = {1.0F, 0.9F};

// Mean squared per-sample error between the packed tile and its reconstruction.
double distortion(const ImageView& tile, const std::vector<uint8_t>& reconstructed) {
    const size_t samples = static_cast<size_t>(tile.width) * tile.height * tile.channels;
    if (samples == 0) return 0.0;
    double sum = 0.0;
    if (tile.bytes_per_sample == 1) {
        // The flat index assumes rows without padding: `row_stride` is not consulted, and
        // `reconstructed` must have the same layout and sample width as the tile.
        for (size_t i = 0; i < samples; ++i) {
            const double d = static_cast<double>(tile.data[i]) - reconstructed[i];
            sum += d * d;
        }
    } else {
        for (size_t i = 0; i < samples; ++i) {
            const double a = read16(tile.data + 2 * i);
            const double b = read16(reconstructed.data() + 2 * i);
            sum += (a - b) * (a - b);
        }
    }
    return sum / static_cast<double>(samples);
}

// Holds the best trial so far. It keeps references to the tile and the options, so both must
// outlive it, and `take` moves the result out, so it is called once, after the last `consider`.
class Trials {
public:
    Trials(const ImageView& tile, const EncodeOptions& options)
        : tile_(tile),
          options_(options),
          scoring_preset_(!options.lossless && options.preset == SearchPreset::Extreme
                              ? SearchPreset::Balanced
                              : options.preset) {
        // Set once because every compressed trial uses the same level. Lossy Extreme is scored at
        // the Balanced level, 9 instead of 19, and the level recorded here tells the caller which
        // one `payload` was made with.
        best_.payload_level = zstd_level(scoring_preset_);
    }

    // Scores one coding in bytes, lower is better. Lossy requests add the tile's total squared
    // error divided by 16 x (11 - quality)^2: a total of 1600 costs 100 bytes at quality 10
    // (divisor 16) but 1 byte at quality 1 (divisor 1600). Raw payloads skip zstd and count at
    // full size.
    void consider(TileMode mode, std::vector<uint8_t> raw,
                  const std::vector<uint8_t>* reconstructed) {
        std::vector<uint8_t> payload =
            mode == TileMode::Raw ? raw : compress_zstd(raw, scoring_preset_);
        const uint64_t size = payload.size();
        double score = static_cast<double>(size);
        if (!options_.lossless) {
            // A null reconstruction stands for an exact coding, which pays for its bytes alone
            // even in a lossy request.
            const double d = reconstructed != nullptr ? distortion(tile_, *reconstructed) : 0.0;
            const int weight = 11 - static_cast<int>(options_.quality);
            // The lower limit of 1 keeps the division defined at quality 11, where the weight is
            // 0.
            const double denominator = std::max(16.0 * weight * weight, 1.0);
            score += static_cast<double>(tile_.channels) * tile_.width * tile_.height * d /
                     denominator;
        }
        // The tie-breaks make the choice between modes independent of the order of the trials. On
        // a full tie within one mode, as between two wavelet scales, the earlier trial stays. The
        // first trial beats the infinite starting score.
        const bool better =
            score < best_score_ ||
            (score == best_score_ &&
             (size < best_size_ || (size == best_size_ && mode < best_.mode)));
        if (!better) return;
        best_score_ = score;
        best_size_ = size;
        best_.mode = mode;
        best_.raw = std::move(raw);
        best_.payload = std::move(payload);
    }

    TileChoice take() { return std::move(best_); }

private:
    const ImageView& tile_;
    const EncodeOptions& options_;
    const SearchPreset scoring_preset_;
    double best_score_ = std::numeric_limits<double>::infinity();
    uint64_t best_size_ = std::numeric_limits<uint64_t>::max();
    TileChoice best_;
};

}  // namespace

// Each list ends in Raw, even for a forced codec, so there is a fallback when another mode yields
// nothing or grows the data. Auto alone goes on to the preset and the tile's ranking.
std::vector<TileMode> candidate_modes(const ImageView& tile, const EncodeOptions& options) {
    using M = TileMode;
    switch (options.codec) {
        case CodecMode::Auto: break;
        case CodecMode::Predictive: return {M::Predictive, M::Raw};
        case CodecMode::Palette: return {M::Palette, M::Raw};
        case CodecMode::Wavelet: return {M::Wavelet, M::Raw};
        default: return {M::Raw};
    }
    // All four modes are tried here, so ranking the tile first would change nothing.
    if (options.preset == SearchPreset::Extreme) {
        return {M::Palette, M::Predictive, M::Wavelet, M::Raw};
    }
    const TileMode ranked = classify_tile(tile);
    // Every 8-bit grey tile has at most 256 values and ranks as palette; without a wavelet
    // trial a lossy request on such tiles would come back lossless whatever the quality.
    const bool lossy_palette = !options.lossless && ranked == M::Palette;
    if (options.preset == SearchPreset::Fast) {
        if (lossy_palette) return {M::Palette, M::Wavelet, M::Raw};
        // For the same reason a lossless grey photo would never be predicted under Fast.
        const bool grey_palette = ranked == M::Palette && tile.channels == 1 &&
                                  tile.bytes_per_sample == 1;
        if (grey_palette) return {M::Palette, M::Predictive, M::Raw};
        // Lossy colour images skip the colour transform, so a predictive-only list would store
        // them larger than lossless whatever the quality: give them the lossy trial too.
        if (!options.lossless && ranked == M::Predictive) {
            return {M::Predictive, M::Wavelet, M::Raw};
        }
        return {ranked, M::Raw};
    }
    if (lossy_palette) return {M::Palette, M::Predictive, M::Wavelet, M::Raw};
    if (ranked == M::Palette) return {M::Palette, M::Predictive, M::Raw};
    if (ranked == M::Predictive) return {M::Predictive, M::Wavelet, M::Raw};
    return {M::Wavelet, M::Predictive, M::Raw};
}

TileChoice select_tile_mode(const ImageView& tile, const EncodeOptions& options) {
    Trials trials(tile, options);
    const size_t tile_bytes = static_cast<size_t>(tile.height) * tile.row_stride;
    for (const TileMode mode : candidate_modes(tile, options)) {
        switch (mode) {
            case TileMode::Raw:
                trials.consider(mode, std::vector<uint8_t>(tile.data, tile.data + tile_bytes),
                                nullptr);
                break;
            case TileMode::Predictive:
                trials.consider(mode, encode_predictive(tile), nullptr);
                break;
            case TileMode::Palette: {
                // An empty result is no coding of the tile and must not be scored: its tiny
                // payload would beat the real candidates.
                std::vector<uint8_t> raw = encode_palette(tile);
                if (!raw.empty()) trials.consider(mode, std::move(raw), nullptr);
                break;
            }
            case TileMode::Wavelet:
                for (const float scale : kScales) {
                    std::vector<uint8_t> reconstructed;
                    // The reconstruction is requested only for lossy scoring; lossless trials
                    // compare by size alone.
                    std::vector<uint8_t>* wanted = options.lossless ? nullptr : &reconstructed;
                    std::vector<uint8_t> raw =
                        encode_wavelet_tile(tile, options.quality, options.lossless, wanted, scale);
                    trials.consider(mode, std::move(raw), wanted);
                    if (options.lossless) break;
                }
                break;
        }
    }
    return trials.take();
}

}  // namespace kelp::v2::detail
