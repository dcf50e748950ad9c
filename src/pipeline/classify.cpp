// classify_tile: a cheap statistical guess of the best coding mode of one tile, from a sparse
// grid of its pixels.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "../codecs/colour_table.h"
#include "../core/internal.h"

namespace kelp::v2 {
namespace {

// Distinct values are counted up to one past what a palette can hold.
constexpr size_t kPaletteLimit = 256;
constexpr uint32_t kDenseSide = 127;     // tiles up to this side are sampled at every pixel
constexpr unsigned int kPitchShift = 6;  // larger ones on a grid of min(side) / 64
constexpr long double kAlphaEdgeLimit = 12;
constexpr double kFlatGradient = 28.0;
constexpr double kFlatVariance = 5200.0;
constexpr double kSmoothCorrelation = 0.85;
constexpr double kSmoothGradient = 30.0;

struct Statistics {
    uint64_t n = 0;
    long double sum = 0;
    long double sum2 = 0;
    long double cross = 0;
    long double first2 = 0;
    long double second2 = 0;
    long double edge = 0;
    long double alpha_edge = 0;
};

// The three channels behind the gray value: 0, 1 (or 0 alone) and min(channels - 1, 2).
struct GrayChannels {
    uint8_t first, second, third;
};

// Gray of a neighbour: raw values summed as integers, then scaled.
double neighbour_gray(const ImageView& v, uint32_t x, uint32_t y, GrayChannels g, double scale) {
    const uint32_t total = detail::sample(v, x, y, g.first) + detail::sample(v, x, y, g.second) +
                           detail::sample(v, x, y, g.third);
    return static_cast<double>(total) * scale / 3;
}

}  // namespace

TileMode classify_tile(const ImageView& v) {
    detail::validate(v);
    // 16-bit (and 10-bit) values are compared on the 8-bit scale.
    const double scale = v.bytes_per_sample == 1 ? 1.0 : 1.0 / 257.0;
    const uint32_t side = std::min(v.width, v.height);
    const uint32_t step = side > kDenseSide ? side >> kPitchShift : 1;
    const GrayChannels g{0, static_cast<uint8_t>(v.channels > 1 ? 1 : 0),
                         static_cast<uint8_t>(std::min(v.channels - 1, 2))};
    const bool has_alpha = v.channels == 2 || v.channels == 4;
    const uint8_t alpha = static_cast<uint8_t>(v.channels - 1);
    const size_t pixel_bytes = static_cast<size_t>(v.channels) * v.bytes_per_sample;

    detail::ColourTable colors(pixel_bytes, kPaletteLimit + 1);
    Statistics s;
    for (uint32_t y = 0; y < v.height; y += step) {
        for (uint32_t x = 0; x < v.width; x += step) {
            if (colors.size() <= kPaletteLimit) {
                colors.find_or_insert(v.data + static_cast<size_t>(y) * v.row_stride +
                                      static_cast<size_t>(x) * pixel_bytes);
            }
            const double first = detail::sample(v, x, y, g.first) * scale;
            const double second = detail::sample(v, x, y, g.second) * scale;
            const double third = detail::sample(v, x, y, g.third) * scale;
            const double gray = (first + second + third) / 3;
            s.n += 1;
            s.sum += gray;
            s.sum2 += gray * gray;
            s.cross += first * second;
            s.first2 += first * first;
            s.second2 += second * second;
            if (x >= step) {
                s.edge += std::abs(gray - neighbour_gray(v, x - step, y, g, scale));
                if (has_alpha) {
                    const int64_t difference =
                        static_cast<int64_t>(detail::sample(v, x, y, alpha)) -
                        detail::sample(v, x - step, y, alpha);
                    s.alpha_edge += static_cast<double>(std::llabs(difference)) * scale;
                }
            }
            if (y >= step) s.edge += std::abs(gray - neighbour_gray(v, x, y - step, g, scale));
        }
    }

    if (colors.size() <= kPaletteLimit) return TileMode::Palette;
    if (s.alpha_edge / s.n > kAlphaEdgeLimit) return TileMode::Predictive;
    const double gradient = static_cast<double>(s.edge / s.n);
    if (gradient > kFlatGradient) {
        const double mean = static_cast<double>(s.sum / s.n);
        const double variance = std::max(static_cast<double>(s.sum2 / s.n - mean * mean), 0.0);
        if (variance < kFlatVariance) return TileMode::Predictive;
    }
    const double correlation =
        static_cast<double>(s.cross / std::sqrt(std::max(s.first2 * s.second2, 1.0L)));
    if (correlation > kSmoothCorrelation && gradient < kSmoothGradient) return TileMode::Wavelet;
    return TileMode::Predictive;
}

}  // namespace kelp::v2
