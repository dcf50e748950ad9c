// Predictive tile codec: per channel and row, the cheapest of four predictors (none, left, up,
// Paeth) and the modular residuals of every sample.
//
// Payload: channels x height row records, channel-major (all rows of channel 0 first):
//   u8 kind (0 none, 1 left, 2 up, 3 Paeth), then width residuals of bytes_per_sample bytes
//   (little-endian). Its size is exactly (width x bytes_per_sample + 1) x height x channels.
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "../core/internal.h"
#include "predictive.h"
#include "../v2_simd.h"

namespace kelp::v2 {
namespace {

constexpr uint8_t kNone = 0;
constexpr uint8_t kLeft = 1;
constexpr uint8_t kUp = 2;
constexpr uint8_t kPaeth = 3;
constexpr size_t kPredictorCount = 4;

// PNG's Paeth predictor with its tie order: left, then up, then upper-left. Samples are at
// most 16 bits, so 32-bit arithmetic is exact; selects instead of branches let the row loops
// vectorise.
inline uint32_t paeth(uint32_t a, uint32_t b, uint32_t c) {
    const int32_t p = static_cast<int32_t>(a + b) - static_cast<int32_t>(c);
    const int32_t pa = std::abs(p - static_cast<int32_t>(a));
    const int32_t pb = std::abs(p - static_cast<int32_t>(b));
    const int32_t pc = std::abs(p - static_cast<int32_t>(c));
    const uint32_t b_or_c = pb <= pc ? b : c;
    return (pa <= pb && pa <= pc) ? a : b_or_c;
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

// Row buffers of one channel: the current row and the one above (all zero on row 0), each
// with a zero at index -1, which is exactly the missing left neighbour of column 0.
template <class Sample>
class RowPair {
public:
    explicit RowPair(size_t w) : first_(w + 1), second_(w + 1) { start_channel(); }

    Sample* row() { return row_; }
    const Sample* up() const { return up_; }
    void start_channel() {
        std::fill(second_.begin(), second_.end(), Sample{0});
        row_ = first_.data() + 1;
        up_ = second_.data() + 1;
    }
    void next_row() { std::swap(row_, up_); }

private:
    std::vector<Sample> first_, second_;
    Sample* row_ = nullptr;
    Sample* up_ = nullptr;
};

// The sample left of column x; column 0 reads the zero at index -1. The index is signed so that
// x - 1 never wraps around the address space.
template <class Sample>
inline Sample left_of(const Sample* line, size_t x) {
    return line[static_cast<std::ptrdiff_t>(x) - 1];
}

// Writes the residuals of one row under the predictor `Kind`.
template <uint8_t Kind, class Sample>
uint8_t* emit_row(const Sample* row, const Sample* up, size_t w, uint8_t* cursor) {
    using M = Modular<Sample>;
    for (size_t x = 0; x < w; ++x, cursor += M::kBytes) {
        uint32_t prediction = 0;
        if (Kind == kLeft) prediction = left_of(row, x);
        if (Kind == kUp) prediction = up[x];
        if (Kind == kPaeth) prediction = paeth(left_of(row, x), up[x], left_of(up, x));
        store<Sample>(cursor, M::residual(row[x], prediction));
    }
    return cursor;
}

// Costs of the four predictors over one row; `row` and `up` carry their zero at index -1.
// Columns go in fixed groups of kGroup with 32-bit group sums, a shape the compiler
// vectorises; the rest of the row goes one by one. Sums are 64-bit across groups.
constexpr size_t kGroup = 16;

template <class Sample>
void row_costs(const Sample* row, const Sample* up, size_t w, uint64_t costs[kPredictorCount]) {
    using M = Modular<Sample>;
    if constexpr (sizeof(Sample) == 1) {
        // Byte rows: vector kernels for every predictor.
        uint64_t others[3];
        simd::predictive_costs8(row, up, w, others);
        costs[kNone] = others[0];
        costs[kLeft] = simd::left_filter_cost(row, w);
        costs[kUp] = others[1];
        costs[kPaeth] = others[2];
        return;
    }
    uint64_t none = 0, left = 0, upper = 0, paeth_cost = 0;
    const auto column = [&](size_t x, uint32_t& n, uint32_t& l, uint32_t& u, uint32_t& p) {
        const uint32_t value = row[x];
        n += M::cost(value);
        if constexpr (sizeof(Sample) != 1) l += M::cost(M::residual(value, left_of(row, x)));
        u += M::cost(M::residual(value, up[x]));
        p += M::cost(M::residual(value, paeth(left_of(row, x), up[x], left_of(up, x))));
    };
    size_t x = 0;
    for (; x + kGroup <= w; x += kGroup) {
        uint32_t n = 0, l = 0, u = 0, p = 0;
        for (size_t i = 0; i < kGroup; ++i) column(x + i, n, l, u, p);
        none += n;
        left += l;
        upper += u;
        paeth_cost += p;
    }
    for (; x < w; ++x) {
        uint32_t n = 0, l = 0, u = 0, p = 0;
        column(x, n, l, u, p);
        none += n;
        left += l;
        upper += u;
        paeth_cost += p;
    }
    // The vectorised left-filter kernel prices the left predictor of byte rows.
    if constexpr (sizeof(Sample) == 1) left = simd::left_filter_cost(row, w);
    costs[kNone] = none;
    costs[kLeft] = left;
    costs[kUp] = upper;
    costs[kPaeth] = paeth_cost;
}

template <class Sample>
std::vector<uint8_t> encode_planes(const ImageView& v) {
    using M = Modular<Sample>;
    const size_t w = v.width;
    const size_t record_size = w * M::kBytes + 1;
    std::vector<uint8_t> out(
        detail::checked_mul(detail::checked_mul(record_size, v.height), v.channels));
    uint8_t* cursor = out.data();
    RowPair<Sample> rows(w);
    const size_t pixel_bytes = static_cast<size_t>(v.channels) * M::kBytes;
    for (uint8_t c = 0; c < v.channels; ++c) {
        rows.start_channel();
        for (uint32_t y = 0; y < v.height; ++y, rows.next_row()) {
            Sample* row = rows.row();
            const Sample* up = rows.up();
            const uint8_t* source = v.data + static_cast<size_t>(y) * v.row_stride + c * M::kBytes;
            for (size_t x = 0; x < w; ++x) row[x] = load<Sample>(source + x * pixel_bytes);

            uint64_t costs[kPredictorCount];
            row_costs(row, up, w, costs);
            uint8_t kind = kNone;
            for (uint8_t k = 1; k < kPredictorCount; ++k) {
                if (costs[k] < costs[kind]) kind = k;
            }

            *cursor++ = kind;
            switch (kind) {
                case kNone: cursor = emit_row<kNone>(row, up, w, cursor); break;
                case kLeft:
                    if constexpr (sizeof(Sample) == 1) {
                        simd::left_filter_emit(row, cursor, w);
                        cursor += w;
                    } else {
                        cursor = emit_row<kLeft>(row, up, w, cursor);
                    }
                    break;
                case kUp: cursor = emit_row<kUp>(row, up, w, cursor); break;
                default:
                    if constexpr (sizeof(Sample) == 1) {
                        simd::paeth_emit8(row, up, cursor, w);
                        cursor += w;
                    } else {
                        cursor = emit_row<kPaeth>(row, up, w, cursor);
                    }
                    break;
            }
        }
    }
    return out;
}

// Row decoders of 2-byte samples, from the kernel header.
struct Unfilter16 {
    static void up(const uint8_t* res, const uint16_t* up, uint16_t* out, size_t w) {
        simd::unfilter_up16(res, up, out, w);
    }
    static void left(const uint8_t* res, uint16_t* out, size_t w) {
        simd::unfilter_left16(res, out, w);
    }
    static void paeth(const uint8_t* const* res, const uint16_t* up, uint16_t* const* out,
                      size_t rows, size_t w) {
        simd::unfilter_paeth16(res, up, out, rows, w);
    }
    static void none(const uint8_t* res, uint16_t* out, size_t w) {
        for (size_t x = 0; x < w; ++x) out[x] = load<uint16_t>(res + 2 * x);
    }
};

// 2-byte rows are decoded into whole sample rows: straight into the destination when it holds
// one channel at a fitting alignment, otherwise into a ring of kPaethWave + 1 rows (a wave plus
// the row above it) that is then spread over the interleaved pixels. Runs of Paeth rows are
// decoded together as a wavefront.
void decode_word_planes(const uint8_t* data, uint32_t w, uint32_t h, uint8_t ch, uint8_t* dest,
                        size_t dest_stride) {
    using Sample = uint16_t;
    using M = Modular<Sample>;
    using U = Unfilter16;
    constexpr size_t kWave = simd::kPaethWave;
    const size_t record = static_cast<size_t>(w) * M::kBytes + 1;
    const size_t pixel_bytes = static_cast<size_t>(ch) * M::kBytes;
    const bool direct = ch == 1 && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ &&
                        reinterpret_cast<uintptr_t>(dest) % alignof(Sample) == 0 &&
                        dest_stride % alignof(Sample) == 0;
    const std::vector<Sample> zeros(w, Sample{0});
    std::vector<Sample> ring(direct ? 0 : (kWave + 1) * static_cast<size_t>(w));
    const auto row_at = [&](size_t y) -> Sample* {
        if (direct) return reinterpret_cast<Sample*>(dest + y * dest_stride);
        return ring.data() + (y % (kWave + 1)) * w;
    };
    const auto spread = [&](uint8_t c, size_t y, const Sample* row) {
        uint8_t* target = dest + y * dest_stride + c * M::kBytes;
        for (size_t x = 0; x < w; ++x) store<Sample>(target + x * pixel_bytes, row[x]);
    };
    for (uint8_t c = 0; c < ch; ++c) {
        const uint8_t* plane = data + static_cast<size_t>(c) * h * record;
        const Sample* up = zeros.data();
        size_t y = 0;
        while (y < h) {
            const uint8_t* rec = plane + y * record;
            const uint8_t kind = rec[0];
            if (kind >= kPredictorCount) throw std::runtime_error("invalid predictor");
            size_t rows = 1;
            if (kind == kPaeth) {
                while (rows < kWave && y + rows < h && plane[(y + rows) * record] == kPaeth) {
                    ++rows;
                }
                const uint8_t* res[kWave];
                Sample* out[kWave];
                for (size_t k = 0; k < rows; ++k) {
                    res[k] = rec + k * record + 1;
                    out[k] = row_at(y + k);
                }
                U::paeth(res, up, out, rows, w);
            } else {
                Sample* out = row_at(y);
                switch (kind) {
                    case kNone: U::none(rec + 1, out, w); break;
                    case kLeft: U::left(rec + 1, out, w); break;
                    default: U::up(rec + 1, up, out, w); break;
                }
            }
            for (size_t k = 0; k < rows; ++k) {
                if (!direct) spread(c, y + k, row_at(y + k));
            }
            up = row_at(y + rows - 1);
            y += rows;
        }
    }
}

// Byte planes go band by band: kBandRows rows of every plane are decoded into a per-thread
// ring of padded rows (a band plus the row above it, per plane), then interleaved into the
// destination rows while they are in cache, with the colour transform undone on the way.
// Bands holding a Paeth row run as one wave; others row by row.
void decode_byte_planes(const uint8_t* data, size_t size, uint32_t w, uint32_t h, uint8_t ch,
                        uint8_t* dest, size_t dest_stride, bool recorrelate) {
    constexpr size_t kRows = simd::kBandRows;
    constexpr size_t kPad = simd::kBandPad;
    const size_t record = static_cast<size_t>(w) + 1;
    const size_t pitch = static_cast<size_t>(w) + 2 * kPad;
    const size_t ring_rows = kRows + 1;
    // Rings of every plane, a zero row (the row above row 0), and kRows rows for residual
    // rows too close to the payload's ends to be read with the kernel's margins.
    thread_local std::vector<uint8_t> scratch;
    const size_t needed = (static_cast<size_t>(ch) * ring_rows + 1 + kRows) * pitch;
    if (scratch.size() < needed) scratch.resize(needed);
    uint8_t* const ring = scratch.data();
    uint8_t* const zero_row = ring + static_cast<size_t>(ch) * ring_rows * pitch + kPad;
    uint8_t* const edges = zero_row - kPad + pitch;
    std::memset(zero_row, 0, static_cast<size_t>(w) + kPad);
    const auto ring_row = [&](size_t c, size_t y) {
        return ring + (c * ring_rows + y % ring_rows) * pitch + kPad;
    };
    const uint8_t* const end = data + size;

    const uint8_t* planes[256];
    for (size_t y0 = 0; y0 < h; y0 += kRows) {
        const size_t rows = std::min<size_t>(kRows, h - y0);
        for (size_t c = 0; c < ch; ++c) {
            const uint8_t* const plane = data + c * h * record;
            uint8_t kinds[kRows];
            const uint8_t* res[kRows];
            uint8_t* out[kRows];
            bool any_paeth = false;
            for (size_t k = 0; k < rows; ++k) {
                const uint8_t* rec = plane + (y0 + k) * record;
                kinds[k] = rec[0];
                if (kinds[k] >= kPredictorCount) throw std::runtime_error("invalid predictor");
                any_paeth |= kinds[k] == kPaeth;
                res[k] = rec + 1;
                out[k] = ring_row(c, y0 + k);
            }
            const uint8_t* const up = y0 == 0 ? zero_row : ring_row(c, y0 - 1);
            if (any_paeth) {
                for (size_t k = 0; k < rows; ++k) {
                    if (static_cast<size_t>(res[k] - data) < kPad ||
                        static_cast<size_t>(end - res[k]) < w + kPad) {
                        uint8_t* copy = edges + k * pitch + kPad;
                        std::memcpy(copy, res[k], w);
                        res[k] = copy;
                    }
                }
                simd::unfilter_band8(kinds, res, up, out, rows, w);
            } else {
                for (size_t k = 0; k < rows; ++k) {
                    const uint8_t* above = k == 0 ? up : out[k - 1];
                    switch (kinds[k]) {
                        case kNone: std::memcpy(out[k], res[k], w); break;
                        case kLeft: simd::unfilter_left8(res[k], out[k], w); break;
                        default: simd::unfilter_up8(res[k], above, out[k], w); break;
                    }
                }
            }
        }
        for (size_t k = 0; k < rows; ++k) {
            for (size_t c = 0; c < ch; ++c) planes[c] = ring_row(c, y0 + k);
            simd::interleave8(planes, ch, dest + (y0 + k) * dest_stride, w, recorrelate);
        }
    }
}

// Throws unless `size` is exactly (w x bps + 1) x ch x h; a product beyond 64 bits matches
// no payload size.
void check_payload_size(size_t size, uint32_t w, uint32_t h, uint8_t ch, uint8_t bps) {
    if (bps != 1 && bps != 2) throw std::invalid_argument("invalid bytes per sample");
    uint64_t expected = static_cast<uint64_t>(w) * bps + 1;
    if (__builtin_mul_overflow(expected, uint64_t{ch}, &expected) ||
        __builtin_mul_overflow(expected, uint64_t{h}, &expected) || expected != size) {
        throw std::runtime_error("invalid predictive payload");
    }
}

}  // namespace

std::vector<uint8_t> encode_predictive(const ImageView& v) {
    detail::validate(v);
    return v.bytes_per_sample == 1 ? encode_planes<uint8_t>(v) : encode_planes<uint16_t>(v);
}

void detail::decode_predictive_into(const uint8_t* data, size_t size, uint32_t w, uint32_t h,
                                    uint8_t ch, uint8_t bps, uint8_t* dest, size_t dest_stride,
                                    bool recorrelate) {
    check_payload_size(size, w, h, ch, bps);
    if (w == 0 || h == 0 || ch == 0) {
        // Nothing to write; every row's predictor is still checked.
        for (size_t r = 0; r < static_cast<size_t>(ch) * h; ++r) {
            if (data[r] >= kPredictorCount) throw std::runtime_error("invalid predictor");
        }
        return;
    }
    if (bps == 1) {
        decode_byte_planes(data, size, w, h, ch, dest, dest_stride, recorrelate && ch >= 3);
    } else {
        decode_word_planes(data, w, h, ch, dest, dest_stride);
    }
}

std::vector<uint8_t> decode_predictive(const uint8_t* data, size_t size, uint32_t w, uint32_t h,
                                       uint8_t ch, uint8_t bps) {
    // Checked before allocating: the output is then no larger than the payload.
    check_payload_size(size, w, h, ch, bps);
    const size_t row_bytes = static_cast<size_t>(w) * ch * bps;
    std::vector<uint8_t> out(row_bytes * h);
    detail::decode_predictive_into(data, size, w, h, ch, bps, out.data(), row_bytes, false);
    return out;
}

}  // namespace kelp::v2
