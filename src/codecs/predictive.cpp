// Predictive tile codec: per channel and row, the cheapest of four predictors (none, left, up,
// Paeth) and the modular residuals of every sample.
//
// Payload: channels x height row records, channel-major (all rows of channel 0 first):
//   u8 kind (0 none, 1 left, 2 up, 3 Paeth), then width residuals of bytes_per_sample bytes
//   (little-endian). Its size is exactly (width x bytes_per_sample + 1) x height x channels.
#include <algorithm>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "../core/internal.h"
#include "../v2_simd.h"

namespace kelp::v2 {
namespace {

constexpr uint8_t kNone = 0;
constexpr uint8_t kLeft = 1;
constexpr uint8_t kUp = 2;
constexpr uint8_t kPaeth = 3;
constexpr size_t kPredictorCount = 4;

// PNG's Paeth predictor with its tie order: left, then up, then upper-left.
uint32_t paeth(uint32_t a, uint32_t b, uint32_t c) {
    const int64_t p = static_cast<int64_t>(a) + b - c;
    const int64_t pa = std::llabs(p - a);
    const int64_t pb = std::llabs(p - b);
    const int64_t pc = std::llabs(p - c);
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

// Samples are 1 byte (uint8_t) or 2 bytes (uint16_t, little-endian in memory); all
// arithmetic is modulo 2^(8 x bytes).
template <class Sample>
struct Modular {
    static constexpr uint32_t kMask = std::numeric_limits<Sample>::max();
    static constexpr uint32_t kModulus = kMask + 1;
    static constexpr uint8_t kBytes = sizeof(Sample);

    // Distance of a residual from 0 around the modular circle.
    static uint32_t cost(uint32_t residual) { return std::min(residual, kModulus - residual); }
    static uint32_t residual(uint32_t value, uint32_t prediction) {
        return (value - prediction) & kMask;
    }
};

template <class Sample>
Sample load(const uint8_t* p) {
    if constexpr (sizeof(Sample) == 1) {
        return p[0];
    } else {
        return static_cast<Sample>(p[0] | (p[1] << 8));
    }
}

template <class Sample>
void store(uint8_t* p, uint32_t value) {
    p[0] = static_cast<uint8_t>(value);
    if constexpr (sizeof(Sample) == 2) p[1] = static_cast<uint8_t>(value >> 8);
}

// Prediction of `kind` for position x of a row, with `row` and `up` the current and previous
// rows of the channel (`up` all zero on row 0).
template <class Sample>
uint32_t predict(uint8_t kind, const Sample* row, const Sample* up, size_t x) {
    const uint32_t l = x > 0 ? row[x - 1] : 0;
    const uint32_t u = up[x];
    const uint32_t ul = x > 0 ? up[x - 1] : 0;
    switch (kind) {
        case kLeft: return l;
        case kUp: return u;
        case kPaeth: return paeth(l, u, ul);
        default: return 0;
    }
}

template <class Sample>
std::vector<uint8_t> encode_planes(const ImageView& v) {
    using M = Modular<Sample>;
    const size_t w = v.width;
    const size_t record_size = w * M::kBytes + 1;
    std::vector<uint8_t> out(detail::checked_mul(
        detail::checked_mul(record_size, v.height), v.channels));
    uint8_t* cursor = out.data();
    std::vector<Sample> row(w), up(w), paeth_row(w);
    const size_t pixel_bytes = static_cast<size_t>(v.channels) * M::kBytes;
    for (uint8_t c = 0; c < v.channels; ++c) {
        std::fill(up.begin(), up.end(), Sample{0});
        for (uint32_t y = 0; y < v.height; ++y) {
            const uint8_t* source = v.data + static_cast<size_t>(y) * v.row_stride + c * M::kBytes;
            for (size_t x = 0; x < w; ++x) row[x] = load<Sample>(source + x * pixel_bytes);

            uint64_t costs[kPredictorCount] = {0, 0, 0, 0};
            if constexpr (sizeof(Sample) == 1) costs[kLeft] = simd::left_filter_cost(row.data(), w);
            for (size_t x = 0; x < w; ++x) {
                const uint32_t value = row[x];
                const uint32_t l = x > 0 ? row[x - 1] : 0;
                const uint32_t ul = x > 0 ? up[x - 1] : 0;
                const uint32_t prediction = paeth(l, up[x], ul);
                paeth_row[x] = static_cast<Sample>(prediction);
                costs[kNone] += M::cost(value);
                if constexpr (sizeof(Sample) != 1) costs[kLeft] += M::cost(M::residual(value, l));
                costs[kUp] += M::cost(M::residual(value, up[x]));
                costs[kPaeth] += M::cost(M::residual(value, prediction));
            }
            uint8_t kind = kNone;
            for (uint8_t k = 1; k < kPredictorCount; ++k) {
                if (costs[k] < costs[kind]) kind = k;
            }

            *cursor++ = kind;
            if constexpr (sizeof(Sample) == 1) {
                if (kind == kLeft) {
                    simd::left_filter_emit(row.data(), cursor, w);
                    cursor += w;
                    std::swap(row, up);
                    continue;
                }
            }
            for (size_t x = 0; x < w; ++x, cursor += M::kBytes) {
                const uint32_t prediction =
                    kind == kPaeth ? paeth_row[x] : predict(kind, row.data(), up.data(), x);
                store<Sample>(cursor, M::residual(row[x], prediction));
            }
            std::swap(row, up);
        }
    }
    return out;
}

template <class Sample>
std::vector<uint8_t> decode_planes(const uint8_t* data, uint32_t w, uint32_t h, uint8_t ch) {
    using M = Modular<Sample>;
    const size_t pixel_bytes = static_cast<size_t>(ch) * M::kBytes;
    std::vector<uint8_t> out(static_cast<size_t>(w) * h * pixel_bytes);
    std::vector<Sample> row(w), up(w);
    const uint8_t* cursor = data;
    for (uint8_t c = 0; c < ch; ++c) {
        std::fill(up.begin(), up.end(), Sample{0});
        for (uint32_t y = 0; y < h; ++y) {
            const uint8_t kind = *cursor++;
            if (kind >= kPredictorCount) throw std::runtime_error("invalid predictor");
            for (size_t x = 0; x < w; ++x, cursor += M::kBytes) {
                const uint32_t prediction = predict(kind, row.data(), up.data(), x);
                row[x] = static_cast<Sample>((load<Sample>(cursor) + prediction) & M::kMask);
            }
            uint8_t* target = out.data() + static_cast<size_t>(y) * w * pixel_bytes + c * M::kBytes;
            for (size_t x = 0; x < w; ++x) store<Sample>(target + x * pixel_bytes, row[x]);
            std::swap(row, up);
        }
    }
    return out;
}

}  // namespace

std::vector<uint8_t> encode_predictive(const ImageView& v) {
    detail::validate(v);
    return v.bytes_per_sample == 1 ? encode_planes<uint8_t>(v) : encode_planes<uint16_t>(v);
}

std::vector<uint8_t> decode_predictive(const uint8_t* data, size_t size, uint32_t w, uint32_t h,
                                       uint8_t ch, uint8_t bps) {
    if (bps != 1 && bps != 2) throw std::invalid_argument("invalid bytes per sample");
    // (w x bps + 1) x ch x h; a product beyond 64 bits matches no payload size.
    uint64_t expected = static_cast<uint64_t>(w) * bps + 1;
    if (__builtin_mul_overflow(expected, uint64_t{ch}, &expected) ||
        __builtin_mul_overflow(expected, uint64_t{h}, &expected) || expected != size) {
        throw std::runtime_error("invalid predictive payload");
    }
    // The output is no larger than the payload just checked.
    return bps == 1 ? decode_planes<uint8_t>(data, w, h, ch) : decode_planes<uint16_t>(data, w, h, ch);
}

}  // namespace kelp::v2
