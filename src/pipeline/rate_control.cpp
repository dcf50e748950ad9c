// Target PSNR and target size.
//
// Every wavelet tile of the image gets the same quantiser step. For a near-orthogonal
// transform and a uniform quantiser the slope of distortion against rate depends on the step
// alone, so one step for all tiles is the equal-slope allocation; each tile then picks the
// candidate (wavelet at that step, plain or dead-zone rounded, closed-loop predictive with a
// matching error bound, or its best lossless coding) with the smallest
// bytes + squared error / lambda, lambda = kLambda x step^2 (the same slope in bytes). The
// step itself is searched on the whole image: PSNR and size are nearly linear in log(step),
// so a few secant steps inside a bracket reach the target.
#include "rate_control.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

#include "../codecs/near_lossless.h"
#include "../codecs/wavelet_rdo.h"
#include "entropy.h"
#include "parallel.h"

namespace kelp::v2::detail {
namespace {

constexpr double kLambda = 0.92;           // squared error per byte, per step^2
constexpr int kMaxPasses = 12;
constexpr int kFreezeAfter = 5;           // passes with free tile modes
constexpr double kPsnrTolerance = 0.05;    // dB; the promise is 0.1
constexpr double kSizeFloor = 0.995;       // aim between this share of the target and it
constexpr double kDbPerOctave = 6.02;      // PSNR lost per doubling of the step
constexpr double kMinStep = 1.0 / 16.0;
constexpr double kInfinitePsnr = 1000.0;

double squared_error(const ImageView& tile, const std::vector<uint8_t>& reconstructed) {
    const size_t samples = static_cast<size_t>(tile.width) * tile.height * tile.channels;
    double sum = 0.0;
    for (size_t i = 0; i < samples; ++i) {
        const size_t x = i / tile.channels;
        const uint32_t a = sample(tile, static_cast<uint32_t>(x % tile.width),
                                  static_cast<uint32_t>(x / tile.width),
                                  static_cast<uint8_t>(i % tile.channels));
        const uint32_t b = tile.bytes_per_sample == 1 ? reconstructed[i]
                                                      : read16(reconstructed.data() + 2 * i);
        const double d = static_cast<double>(a) - b;
        sum += d * d;
    }
    return sum;
}

// zstd level of the passes. A size target counts the stored frames, so its passes compress at
// the final level; a PSNR target does not depend on it, and its passes use the Balanced level
// at most, as the quality-driven trials do (the chosen tiles are compressed again at the end).
int trial_level(const EncodeOptions& options) {
    if (options.target_size != 0) return targeted_zstd_level(options.preset);
    return zstd_level(options.preset == SearchPreset::Extreme ? SearchPreset::Balanced
                                                              : options.preset);
}

// The error bound of a closed-loop predictive tile whose uniform error is about that of the
// wavelet step: 2N + 1 = step.
uint32_t matching_bound(const EncodeOptions& options, float step) {
    const double bound = std::floor((static_cast<double>(step) - 1.0) / 2.0);
    const double maximum = sample_maximum(options.bit_depth);
    return bound < 1.0 ? 0 : static_cast<uint32_t>(std::min(bound, maximum));
}

// zstd level of the closed-loop predictive candidates: always the final one. Their residuals
// gain far more from it (8 to 19%) than wavelet runs do (3 to 5%), so sizes from a lower level
// would pass them over where they are the better choice.
int bounded_level(const EncodeOptions& options) { return targeted_zstd_level(options.preset); }

// The closed-loop predictive tile at `max_error` into `memo`, kept when the memo already
// holds that bound: the search's passes revisit the same bounds, and the coding at one bound
// never changes.
void code_closed_loop(const ImageView& tile, const EncodeOptions& options, uint32_t max_error,
                      ClosedLoopMemo& memo) {
    if (memo.max_error == max_error) return;
    std::vector<uint8_t> reconstructed;
    memo.choice = TileChoice{};
    memo.choice.mode = TileMode::Predictive;
    memo.choice.raw = encode_predictive_bounded(tile, max_error,
                                                sample_maximum(options.bit_depth), false,
                                                &reconstructed);
    memo.choice.payload_level = bounded_level(options);
    memo.choice.payload = compress_zstd_at(memo.choice.raw, memo.choice.payload_level);
    memo.sse = squared_error(tile, reconstructed);
    memo.max_error = max_error;
}

uint64_t stored_bytes(const TileChoice& tile) {
    return tile.mode == TileMode::Raw ? tile.raw.size() : tile.payload.size();
}

// Result of one pass over the image at one step.
struct Pass {
    double step = 0.0;
    double sse = 0.0;
    uint64_t bytes = 0;
    double psnr = 0.0;
    std::vector<TileChoice> tiles;
    std::vector<double> errors;  // per tile
};

}  // namespace

TileChoice select_exact_tile(const ImageView& tile, const EncodeOptions& options) {
    const int level = trial_level(options);
    TileChoice best;
    best.payload_level = level;
    const size_t tile_bytes = static_cast<size_t>(tile.height) * tile.row_stride;
    best.raw.assign(tile.data, tile.data + tile_bytes);
    best.payload = best.raw;
    const auto consider = [&](TileMode mode, std::vector<uint8_t> raw) {
        if (raw.empty()) return;
        std::vector<uint8_t> payload = compress_zstd_at(raw, level);
        if (payload.size() >= best.payload.size()) return;
        best.mode = mode;
        best.raw = std::move(raw);
        best.payload = std::move(payload);
    };
    const bool any = options.codec == CodecMode::Auto;
    if (any || options.codec == CodecMode::Predictive) {
        consider(TileMode::Predictive, encode_predictive(tile));
    }
    if (any || options.codec == CodecMode::Palette) consider(TileMode::Palette, encode_palette(tile));
    return best;
}

TileChoice select_wavelet_tile(const ImageView& tile, const EncodeOptions& options, float step,
                               double& sse) {
    const int level = trial_level(options);
    const double lambda = kLambda * static_cast<double>(step) * step;
    TileChoice best;
    double best_score = std::numeric_limits<double>::infinity();
    std::vector<uint8_t> reconstructed;
    for (const Rounding rounding : {Rounding::Nearest, Rounding::DeadZone}) {
        std::vector<uint8_t> raw = encode_wavelet_step(tile, step, rounding, &reconstructed);
        std::vector<uint8_t> payload = compress_zstd_at(raw, level);
        const double error = squared_error(tile, reconstructed);
        const double score = static_cast<double>(payload.size()) + error / lambda;
        if (score >= best_score) continue;
        best_score = score;
        sse = error;
        best.mode = TileMode::Wavelet;
        best.raw = std::move(raw);
        best.payload = std::move(payload);
        best.payload_level = level;
    }
    return best;
}

TileChoice select_step_tile(const ImageView& tile, const EncodeOptions& options, float step,
                            const TileChoice& exact, double& sse, ClosedLoopMemo* memo) {
    const double lambda = kLambda * static_cast<double>(step) * step;
    TileChoice best;
    double best_sse = 0.0;
    double best_score = std::numeric_limits<double>::infinity();
    const bool any = options.codec == CodecMode::Auto;
    if (any || options.codec == CodecMode::Wavelet) {
        best = select_wavelet_tile(tile, options, step, best_sse);
        best_score = static_cast<double>(best.payload.size()) + best_sse / lambda;
    }
    const uint32_t max_error = matching_bound(options, step);
    if ((any || options.codec == CodecMode::Predictive) && max_error >= 1) {
        ClosedLoopMemo local;
        ClosedLoopMemo& closed = memo != nullptr ? *memo : local;
        code_closed_loop(tile, options, max_error, closed);
        const double score = static_cast<double>(closed.choice.payload.size()) + closed.sse / lambda;
        if (score < best_score) {
            best_score = score;
            best_sse = closed.sse;
            best = closed.choice;
        }
    }
    const double exact_score = static_cast<double>(exact.payload.size());
    if (exact_score <= best_score) {
        sse = 0.0;
        return exact;
    }
    sse = best_sse;
    return best;
}

std::vector<TileChoice> encode_to_target(
    const ImageView& image, const EncodeOptions& options, const TileGrid& grid,
    unsigned int workers, uint64_t overhead,
    const std::function<std::vector<uint8_t>(size_t)>& pixels) {
    const size_t count = grid.count();
    const double peak = std::ldexp(1.0, options.bit_depth) - 1.0;
    const double samples = static_cast<double>(image.width) * image.height * image.channels;
    const double max_step = 64.0 * (peak + 1.0);
    std::vector<TileChoice> exact(count);
    bool have_exact = false;
    std::vector<ClosedLoopMemo> memos(count);

    // With `frozen`, its tiles keep their modes and only its wavelet tiles are coded again at
    // the new step (its closed-loop predictive tiles too when it has no wavelet tile: their
    // bound moves in whole counts, coarse at small bounds). Tiles that change mode move the
    // result in jumps, too coarse for the last steps of the search on images of few tiles.
    bool tune_bounded = false;
    const auto run = [&](double step, const Pass* frozen) {
        Pass pass;
        pass.step = step;
        pass.tiles.resize(count);
        pass.errors.assign(count, 0.0);
        std::vector<double>& errors = pass.errors;
        parallel_for(count, workers, [&](size_t i) {
            const bool refined = frozen != nullptr &&
                                 (frozen->tiles[i].mode == TileMode::Wavelet ||
                                  (tune_bounded && frozen->tiles[i].mode == TileMode::Predictive &&
                                   frozen->errors[i] > 0.0));
            if (frozen != nullptr && !refined) {
                pass.tiles[i] = frozen->tiles[i];
                errors[i] = frozen->errors[i];
                return;
            }
            check_cancelled(options.control);
            const TileRect rect = tile_rect(grid, image.width, image.height, options.tile_size, i);
            std::vector<uint8_t> packed = pixels(i);
            const ImageView tile{packed.data(), rect.width, rect.height, image.channels,
                                 image.bytes_per_sample,
                                 static_cast<size_t>(rect.width) * image.channels *
                                     image.bytes_per_sample};
            if (!have_exact) exact[i] = select_exact_tile(tile, options);
            if (options.codec == CodecMode::Raw) {
                pass.tiles[i] = exact[i];
            } else if (frozen != nullptr && frozen->tiles[i].mode == TileMode::Wavelet) {
                pass.tiles[i] = select_wavelet_tile(tile, options, static_cast<float>(step),
                                                    errors[i]);
            } else if (frozen != nullptr) {
                code_closed_loop(tile, options,
                                 std::max<uint32_t>(1, matching_bound(options,
                                                                      static_cast<float>(step))),
                                 memos[i]);
                pass.tiles[i] = memos[i].choice;
                errors[i] = memos[i].sse;
            } else {
                pass.tiles[i] = select_step_tile(tile, options, static_cast<float>(step),
                                                 exact[i], errors[i], &memos[i]);
            }
        });
        have_exact = true;
        pass.bytes = overhead;
        for (size_t i = 0; i < count; ++i) {
            pass.sse += errors[i];
            pass.bytes += stored_bytes(pass.tiles[i]);
        }
        const double mse = samples > 0 ? pass.sse / samples : 0.0;
        pass.psnr = mse == 0.0 ? kInfinitePsnr : 10.0 * std::log10(peak * peak / mse);
        return pass;
    };

    const bool by_psnr = options.target_psnr != 0.0;
    const double target = by_psnr ? options.target_psnr : static_cast<double>(options.target_size);
    // Falls as the step grows; at or above 0 the step is fine enough for the target.
    const auto excess = [&](const Pass& p) {
        return by_psnr ? p.psnr - target : std::log(static_cast<double>(p.bytes) / target);
    };
    const auto on_target = [&](const Pass& p) {
        if (by_psnr) return std::fabs(p.psnr - target) <= kPsnrTolerance;
        return p.bytes <= target && p.bytes >= kSizeFloor * target;
    };
    // Better of two passes: for PSNR the closer one (ties to the higher PSNR); for size the
    // larger one that fits, or the smaller one when neither fits.
    const auto better = [&](const Pass& a, const Pass& b) {
        if (by_psnr) {
            const double da = std::fabs(a.psnr - target), db = std::fabs(b.psnr - target);
            return da < db || (da == db && a.psnr > b.psnr);
        }
        const bool fa = a.bytes <= target, fb = b.bytes <= target;
        if (fa != fb) return fa;
        return fa ? a.bytes > b.bytes : a.bytes < b.bytes;
    };

    // The last resort between two passes that straddle the target: start from the one on the
    // target's safe side (PSNR at least the target, or size at most it) and take the other
    // pass's coding of single tiles, best trade first, while the result stays on that side.
    const double most_sse = samples * peak * peak / std::pow(10.0, target / 10.0);
    const auto mix = [&](const Pass& finer, const Pass& coarser) {
        Pass out = by_psnr ? finer : coarser;
        const Pass& other = by_psnr ? coarser : finer;
        struct Swap {
            size_t tile;
            double sse;      // squared error the swap adds
            double bytes;    // bytes it adds
            double gain;     // what it buys per unit of what it costs
        };
        std::vector<Swap> swaps;
        for (size_t i = 0; i < count; ++i) {
            const double sse = other.errors[i] - out.errors[i];
            const double bytes = static_cast<double>(stored_bytes(other.tiles[i])) -
                                 static_cast<double>(stored_bytes(out.tiles[i]));
            // PSNR: bytes saved per squared error added; size: error removed per byte added.
            const double saved = by_psnr ? -bytes : -sse;
            const double cost = by_psnr ? sse : bytes;
            if (saved <= 0.0 && cost >= 0.0) continue;  // no better on either count
            const double gain = cost <= 0.0 ? std::numeric_limits<double>::infinity()
                                            : saved / cost;
            swaps.push_back({i, sse, bytes, gain});
        }
        std::stable_sort(swaps.begin(), swaps.end(),
                         [](const Swap& a, const Swap& b) { return a.gain > b.gain; });
        double sse = out.sse;
        double bytes = static_cast<double>(out.bytes);
        for (const Swap& swap : swaps) {
            const bool fits = by_psnr ? sse + swap.sse <= most_sse
                                      : bytes + swap.bytes <= target;
            if (!fits) continue;
            sse += swap.sse;
            bytes += swap.bytes;
            out.tiles[swap.tile] = other.tiles[swap.tile];
            out.errors[swap.tile] = other.errors[swap.tile];
        }
        out.sse = std::max(sse, 0.0);
        out.bytes = static_cast<uint64_t>(std::llround(bytes));
        const double mse = samples > 0 ? out.sse / samples : 0.0;
        out.psnr = mse == 0.0 ? kInfinitePsnr : 10.0 * std::log10(peak * peak / mse);
        return out;
    };

    const double floor_log = std::log(kMinStep), ceiling_log = std::log(max_step);
    double step = by_psnr ? std::sqrt(12.0 * peak * peak / std::pow(10.0, target / 10.0))
                          : peak / 32.0;
    double at = std::clamp(std::log(step), floor_log, ceiling_log);
    Pass best = run(std::exp(at), nullptr);
    double f = excess(best);
    // Bracket in log(step): `low` the largest step with f >= 0, `high` the smallest below 0.
    double low = 0.0, high = 0.0, f_low = 0.0, f_high = 0.0;
    bool have_low = false, have_high = false;
    // The passes at `low` and `high`, which the last step mixes tile by tile.
    std::unique_ptr<Pass> fine, coarse;
    const auto note = [&](double s, double value, const Pass& pass) {
        if (value >= 0.0) {
            if (!have_low || s > low) {
                low = s; f_low = value; have_low = true;
                fine = std::make_unique<Pass>(pass);
            }
        } else if (!have_high || s < high) {
            high = s; f_high = value; have_high = true;
            coarse = std::make_unique<Pass>(pass);
        }
    };
    note(at, f, best);
    bool tried_coarsest = at >= ceiling_log;
    std::unique_ptr<Pass> frozen;
    for (int passes = 1; passes < kMaxPasses && !on_target(best); ++passes) {
        if (passes == kFreezeAfter && frozen == nullptr) {
            // From here on the best pass's tile modes stay: start a new bracket around it.
            frozen = std::make_unique<Pass>(best);
            tune_bounded = std::none_of(best.tiles.begin(), best.tiles.end(),
                                        [](const TileChoice& t) {
                                            return t.mode == TileMode::Wavelet;
                                        });
            have_low = have_high = false;
            at = std::log(best.step);
            f = excess(best);
            note(at, f, best);
        }
        double next = 0.0;
        if (have_low && have_high) {
            // Secant inside the bracket, kept off its ends.
            const double t = f_low / (f_low - f_high);
            next = low + std::clamp(t, 0.15, 0.85) * (high - low);
        } else {
            // Outside a bracket: PSNR falls about 6 dB an octave, size about in proportion.
            const double octaves = by_psnr ? std::min(f, 48.0) / kDbPerOctave : f / std::log(2.0);
            next = (have_low ? low : high) + std::clamp(octaves, -4.0, 4.0) * std::log(2.0);
        }
        next = std::clamp(next, floor_log, ceiling_log);
        if (next == at) break;  // the target lies beyond the step range
        at = next;
        tried_coarsest = tried_coarsest || at >= ceiling_log;
        Pass pass = run(std::exp(at), frozen.get());
        f = excess(pass);
        note(at, f, pass);
        if (better(pass, best)) best = std::move(pass);
    }
    if (!on_target(best) && fine != nullptr && coarse != nullptr) {
        Pass mixed = mix(*fine, *coarse);
        if (better(mixed, best)) best = std::move(mixed);
    }
    if (!by_psnr && best.bytes > target) {
        // The coarsest step decides whether the size can be met at all.
        if (!tried_coarsest) {
            Pass coarsest = run(max_step, nullptr);
            if (better(coarsest, best)) best = std::move(coarsest);
        }
        if (best.bytes > target) throw std::invalid_argument("target size is out of reach");
    }
    return std::move(best.tiles);
}

}  // namespace kelp::v2::detail
