// Wavelet tile payloads at a given quantiser step, for the target-driven encoder.
//
// Same payload as the quality-driven coder (band order, 9/7, format 2), but the step is the
// caller's, the transform goes deeper, and the indices may come from a dead-zone quantiser:
// a coefficient is rounded up only past 1 - kDeadZoneOffset of a step, and a +-1 index is
// dropped where the bits of its value and zero runs cost more than the error it removes.
// Both trade a few bits of the zstd-coded runs for little distortion at the low rates the
// targets ask for.
#include "wavelet_rdo.h"

#include <array>
#include <cmath>
#include <cstring>

#include "../core/internal.h"
#include "wavelet.h"
#include "wavelet_tile.h"

namespace kelp::v2::detail {
namespace {

// Deeper than the quality-driven coder's three levels: the coarse band then holds 64 times
// fewer values, which pays at the rates the targets reach. The decoder reads up to eight.
constexpr unsigned int kMostLevels = 6;
constexpr double kDeadZoneOffset = 0.4;
// Squared error, in step^2, that one bit of the packed stream is worth. The target's slope
// (kLambda step^2 a byte in the rate control) gives 0.115; 0.08 measured best, zstd's
// matches making the stream cheaper than the order-0 model counts.
constexpr double kBitWorth = 0.08;

// Bits of the packed stream by an order-0 model of its bytes (what zstd's literal coder
// spends on them, near enough): 0.5 added to every count, so no byte is free.
class ByteCost {
public:
    explicit ByteCost(const std::vector<uint8_t>& packed) {
        std::array<double, 256> counts;
        counts.fill(0.5);
        for (const uint8_t b : packed) counts[b] += 1.0;
        const double total = 128.0 + static_cast<double>(packed.size());
        for (size_t b = 0; b < 256; ++b) bits_[b] = -std::log2(counts[b] / total);
    }

    // Bits of `value` written as a varint.
    double varint(uint64_t value) const {
        double sum = 0.0;
        do {
            const uint64_t rest = value >> 7;
            sum += bits_[(value & 0x7F) | (rest != 0 ? 0x80 : 0)];
            value = rest;
        } while (value != 0);
        return sum;
    }

private:
    std::array<double, 256> bits_{};
};

// Zeroes the +-1 indices past the coarsest band whose bits cost more than their error is
// worth: zeroing one at |coefficient| = t steps adds (2t - 1) step^2 of squared error and
// saves its value, its zero run and the run after it, less the merged run. The model's
// bits come from the stored stream itself; `ordered` (stored order) and `indices` (raster)
// change together.
void drop_costly_units(std::vector<int64_t>& ordered, std::vector<int64_t>& indices,
                       const std::vector<double>& plane, const std::vector<uint32_t>& positions,
                       size_t coarse, double step) {
    const ByteCost cost(pack_coefficients_unmarked(ordered));
    const size_t n = positions.size();
    std::vector<size_t> nonzero;
    for (size_t k = 0; k < n; ++k) {
        if (ordered[k] != 0) nonzero.push_back(k);
    }
    bool have_previous = false;
    size_t previous = 0;  // the last nonzero kept
    for (size_t j = 0; j < nonzero.size(); ++j) {
        const size_t k = nonzero[j];
        const int64_t v = ordered[k];
        const uint64_t before = have_previous ? k - previous - 1 : k;
        if (k >= coarse && (v == 1 || v == -1)) {
            double saved = cost.varint(before) + cost.varint(zigzag_encode(v));
            if (j + 1 < nonzero.size()) {  // trailing zeros are not written
                const uint64_t after = nonzero[j + 1] - k - 1;
                saved += cost.varint(after) - cost.varint(before + 1 + after);
            }
            const double t = std::fabs(plane[positions[k]]) / step;
            if (2.0 * t - 1.0 < kBitWorth * saved) {
                ordered[k] = 0;
                indices[positions[k]] = 0;
                continue;
            }
        }
        previous = k;
        have_previous = true;
    }
}

int64_t quantise(double value, double step, double offset) {
    const double magnitude = std::floor(std::fabs(value) / step + offset);
    const int64_t index = truncate_to_int64(magnitude);
    return value < 0 ? -index : index;
}

}  // namespace

std::vector<uint8_t> encode_wavelet_step(const ImageView& tile, float step, Rounding rounding,
                                         std::vector<uint8_t>* reconstructed) {
    validate(tile);
    const uint32_t padded_width = next_power_of_two(tile.width);
    const uint32_t padded_height = next_power_of_two(tile.height);
    const unsigned int levels = tile_levels(padded_width, padded_height, kMostLevels);
    const uint8_t bps = tile.bytes_per_sample;
    const double q = static_cast<double>(step);
    const double offset = rounding == Rounding::DeadZone ? kDeadZoneOffset : 0.5;

    std::vector<uint8_t> out =
        wavelet_payload_head(padded_width, padded_height, levels, /*reversible=*/false, step);
    if (reconstructed != nullptr) {
        reconstructed->assign(static_cast<size_t>(tile.width) * tile.height * tile.channels * bps,
                              0);
    }
    const std::vector<uint32_t> source_x = mirrored_indices(padded_width, tile.width);
    const std::vector<uint32_t> source_y = mirrored_indices(padded_height, tile.height);

    const size_t count = static_cast<size_t>(padded_width) * padded_height;
    const std::vector<uint32_t> positions = subband_positions(padded_width, padded_height, levels);
    std::vector<double> plane(count);
    std::vector<int64_t> indices(count);
    std::vector<int64_t> ordered(count);
    for (uint8_t channel = 0; channel < tile.channels; ++channel) {
        size_t i = 0;
        for (uint32_t y = 0; y < padded_height; ++y) {
            for (uint32_t x = 0; x < padded_width; ++x) {
                plane[i++] = sample(tile, source_x[x], source_y[y], channel);
            }
        }
        forward_transform(plane, padded_width, padded_height, false, levels);
        for (size_t k = 0; k < count; ++k) indices[k] = quantise(plane[k], q, offset);
        // Stored order; the coarsest band (the first stored) keeps every index.
        std::fill(ordered.begin(), ordered.end(), 0);
        for (size_t k = 0; k < positions.size(); ++k) ordered[k] = indices[positions[k]];
        if (rounding == Rounding::DeadZone) {
            const size_t coarse = static_cast<size_t>(padded_width >> levels) *
                                  (padded_height >> levels);
            drop_costly_units(ordered, indices, plane, positions, coarse, q);
        }
        const std::vector<uint8_t> packed = pack_coefficients_unmarked(ordered);
        put32(out, static_cast<uint32_t>(packed.size()));
        out.insert(out.end(), packed.begin(), packed.end());

        if (reconstructed != nullptr) {
            const std::vector<uint8_t> decoded = wavelet_inverse(
                indices.data(), count, padded_width, padded_height, bps, false, levels, q);
            const size_t pixel = static_cast<size_t>(tile.channels) * bps;
            for (uint32_t y = 0; y < tile.height; ++y) {
                for (uint32_t x = 0; x < tile.width; ++x) {
                    std::memcpy(reconstructed->data() +
                                    (static_cast<size_t>(y) * tile.width + x) * pixel +
                                    static_cast<size_t>(channel) * bps,
                                decoded.data() + (static_cast<size_t>(y) * padded_width + x) * bps,
                                bps);
                }
            }
        }
    }
    return out;
}

}  // namespace kelp::v2::detail
