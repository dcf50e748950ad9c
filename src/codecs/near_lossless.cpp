// Error-bounded (near-lossless) encoders for the predictive and palette tile payloads.
//
// The predictive payload stores residuals against the decoder's own reconstruction of the
// neighbours, so the encoder may choose each reconstructed sample anywhere in [x - N, x + N]
// (closed loop): it picks the one whose residual is a multiple of 2N + 1, which leaves the
// residual alphabet 2N + 1 times smaller, and predicts the next samples from that choice.
#include "near_lossless.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <unordered_map>

#include "../core/internal.h"

namespace kelp::v2::detail {
namespace {

constexpr uint8_t kColourBase = 1;  // the channel the other two are coded against

uint32_t paeth_value(uint32_t a, uint32_t b, uint32_t c) {
    const int64_t p = static_cast<int64_t>(a) + b - c;
    const int64_t pa = p > a ? p - a : a - p;
    const int64_t pb = p > b ? p - b : b - p;
    const int64_t pc = p > c ? p - c : c - p;
    if (pa <= pb && pa <= pc) return a;
    if (pb <= pc) return b;
    return c;
}

// One channel plane: per sample the value the stored plane should hold (`target`) and how far
// the reconstruction may move from it, [-below, +above], without leaving the bound or the
// sample range once the decoder has undone the colour transform.
struct Plane {
    uint32_t width = 0, height = 0;
    std::vector<uint32_t> target;
    std::vector<uint32_t> below, above;
};

class PlaneCoder {
public:
    PlaneCoder(uint8_t bps, uint32_t max_error)
        : mask_(bps == 1 ? 0xFFu : 0xFFFFu),
          mod_(int64_t{mask_} + 1),
          step_(2 * int64_t{max_error} + 1),
          max_error_(max_error),
          bps_(bps) {}

    // Appends the plane's row records to `out` and leaves its reconstruction (stored values)
    // in `rec`.
    void code(const Plane& plane, std::vector<uint8_t>& out, std::vector<uint32_t>& rec) {
        const uint32_t w = plane.width;
        rec.assign(static_cast<size_t>(w) * plane.height, 0);
        for (auto& row : rows_) row.assign(w, 0);
        for (auto& row : residuals_) row.assign(w, 0);
        for (uint32_t y = 0; y < plane.height; ++y) {
            const uint32_t* up = y > 0 ? rec.data() + static_cast<size_t>(y - 1) * w : nullptr;
            uint64_t best_cost = ~uint64_t{0};
            int best = 0;
            for (int kind = 0; kind < 4; ++kind) {
                const uint64_t cost = trial(plane, y, up, kind);
                if (cost < best_cost) {
                    best_cost = cost;
                    best = kind;
                }
            }
            // The row of the chosen predictor is redone into slot 0 when it was not the last.
            if (best != 3) trial(plane, y, up, best);
            out.push_back(static_cast<uint8_t>(best));
            const std::vector<uint32_t>& residual = residuals_[best == 3 ? 1 : 0];
            for (uint32_t x = 0; x < w; ++x) append_sample(out, residual[x], bps_);
            std::memcpy(rec.data() + static_cast<size_t>(y) * w,
                        rows_[best == 3 ? 1 : 0].data(), sizeof(uint32_t) * w);
        }
    }

private:
    // Codes row y with predictor `kind` into slot 1 for Paeth (the last tried, kept for use)
    // and slot 0 otherwise; returns the summed residual cost.
    uint64_t trial(const Plane& plane, uint32_t y, const uint32_t* up, int kind) {
        const int slot = kind == 3 ? 1 : 0;
        uint32_t* row = rows_[slot].data();
        uint32_t* residual = residuals_[slot].data();
        const size_t base = static_cast<size_t>(y) * plane.width;
        const int64_t half = mod_ / 2;
        uint64_t cost = 0;
        for (uint32_t x = 0; x < plane.width; ++x) {
            const uint32_t l = x > 0 ? row[x - 1] : 0;
            const uint32_t u = up != nullptr ? up[x] : 0;
            const uint32_t ul = (x > 0 && up != nullptr) ? up[x - 1] : 0;
            uint32_t prediction = 0;
            switch (kind) {
                case 1: prediction = l; break;
                case 2: prediction = u; break;
                case 3: prediction = paeth_value(l, u, ul); break;
                default: break;
            }
            const int64_t target = plane.target[base + x];
            // The prediction error as the shortest signed step around the modular circle.
            int64_t error = (target - prediction) & mask_;
            if (error >= half) error -= mod_;
            // Nearest multiple of the step: the reconstruction moves by at most max_error.
            const int64_t magnitude = error < 0 ? -error : error;
            int64_t quantised = (magnitude + max_error_) / step_ * step_;
            if (error < 0) quantised = -quantised;
            const int64_t shift = std::clamp(quantised - error,
                                             -static_cast<int64_t>(plane.below[base + x]),
                                             static_cast<int64_t>(plane.above[base + x]));
            const uint32_t stored = static_cast<uint32_t>((error + shift) & mask_);
            residual[x] = stored;
            row[x] = static_cast<uint32_t>((target + shift) & mask_);
            cost += static_cast<uint64_t>(std::min<int64_t>(stored, mod_ - stored));
        }
        return cost;
    }

    const uint32_t mask_;
    const int64_t mod_;
    const int64_t step_;
    const int64_t max_error_;
    const uint8_t bps_;
    std::array<std::vector<uint32_t>, 2> rows_;
    std::array<std::vector<uint32_t>, 2> residuals_;
};

void write_sample(std::vector<uint8_t>& tile, size_t index, uint32_t value, uint8_t bps) {
    tile[index * bps] = static_cast<uint8_t>(value);
    if (bps == 2) tile[index * bps + 1] = static_cast<uint8_t>(value >> 8);
}

}  // namespace

uint32_t sample_maximum(uint8_t bit_depth) { return (uint32_t{1} << bit_depth) - 1; }

std::vector<uint8_t> encode_predictive_bounded(const ImageView& original, uint32_t max_error,
                                               uint32_t maximum, bool colour,
                                               std::vector<uint8_t>* reconstructed) {
    validate(original);
    const uint32_t w = original.width;
    const uint32_t h = original.height;
    const uint8_t channels = original.channels;
    const uint8_t bps = original.bytes_per_sample;
    colour = colour && bps == 1 && (channels == 3 || channels == 4);
    const size_t pixels = static_cast<size_t>(w) * h;

    std::vector<std::vector<uint8_t>> sections(channels);
    std::vector<std::vector<uint32_t>> planes(channels);  // reconstructions, stored values
    PlaneCoder coder(bps, max_error);
    Plane plane;
    plane.width = w;
    plane.height = h;
    plane.target.resize(pixels);
    plane.below.resize(pixels);
    plane.above.resize(pixels);

    // Channel 1 first when the others are coded against it.
    std::vector<uint8_t> order;
    if (colour) order.push_back(kColourBase);
    for (uint8_t c = 0; c < channels; ++c) {
        if (!(colour && c == kColourBase)) order.push_back(c);
    }
    for (const uint8_t c : order) {
        const bool against_base = colour && (c == 0 || c == 2);
        for (uint32_t y = 0; y < h; ++y) {
            for (uint32_t x = 0; x < w; ++x) {
                const size_t i = static_cast<size_t>(y) * w + x;
                // A sample above the depth's range (a 10-bit image may hold one) may only
                // move down.
                const uint32_t value = sample(original, x, y, c);
                plane.below[i] = std::min(max_error, value);
                plane.above[i] = std::min(max_error, std::max(maximum, value) - value);
                plane.target[i] = against_base
                                      ? static_cast<uint8_t>(value - planes[kColourBase][i])
                                      : value;
            }
        }
        sections[c].reserve((static_cast<size_t>(w) * bps + 1) * h);
        coder.code(plane, sections[c], planes[c]);
    }

    std::vector<uint8_t> out;
    out.reserve((static_cast<size_t>(w) * bps + 1) * h * channels);
    for (const auto& section : sections) out.insert(out.end(), section.begin(), section.end());

    if (reconstructed != nullptr) {
        reconstructed->assign(pixels * channels * bps, 0);
        for (uint8_t c = 0; c < channels; ++c) {
            const bool against_base = colour && (c == 0 || c == 2);
            for (size_t i = 0; i < pixels; ++i) {
                uint32_t value = planes[c][i];
                if (against_base) value = static_cast<uint8_t>(value + planes[kColourBase][i]);
                write_sample(*reconstructed, i * channels + c, value, bps);
            }
        }
    }
    return out;
}

std::vector<uint8_t> merge_colours(const ImageView& original, uint32_t max_error) {
    validate(original);
    constexpr size_t kMostColours = 256;
    const uint32_t w = original.width;
    const uint32_t h = original.height;
    const uint8_t channels = original.channels;
    const uint8_t bps = original.bytes_per_sample;
    const size_t pixel_bytes = static_cast<size_t>(channels) * bps;
    std::vector<uint32_t> palette;  // kept colours, channels values each
    std::unordered_map<std::string, uint32_t> seen;  // exact colour -> palette entry
    std::vector<uint32_t> colour(channels);
    std::vector<uint8_t> out(static_cast<size_t>(w) * h * pixel_bytes);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            const uint8_t* p = original.data + static_cast<size_t>(y) * original.row_stride +
                               x * pixel_bytes;
            std::string key(reinterpret_cast<const char*>(p), pixel_bytes);
            auto found = seen.find(key);
            uint32_t entry = 0;
            if (found != seen.end()) {
                entry = found->second;
            } else {
                for (uint8_t c = 0; c < channels; ++c) colour[c] = sample(original, x, y, c);
                const size_t count = palette.size() / channels;
                size_t k = 0;
                for (; k < count; ++k) {
                    const uint32_t* candidate = palette.data() + k * channels;
                    bool near = true;
                    for (uint8_t c = 0; c < channels && near; ++c) {
                        const uint32_t a = candidate[c], b = colour[c];
                        near = (a > b ? a - b : b - a) <= max_error;
                    }
                    if (near) break;
                }
                if (k == count) {
                    if (count == kMostColours) return {};
                    palette.insert(palette.end(), colour.begin(), colour.end());
                }
                entry = static_cast<uint32_t>(k);
                seen.emplace(std::move(key), entry);
            }
            const size_t at = (static_cast<size_t>(y) * w + x) * channels;
            for (uint8_t c = 0; c < channels; ++c) {
                write_sample(out, at + c, palette[static_cast<size_t>(entry) * channels + c], bps);
            }
        }
    }
    return out;
}

}  // namespace kelp::v2::detail
