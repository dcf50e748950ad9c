// Predictive kernels, AVX2: the left filter and the none/up/left row decoders 32 bytes per
// step, the encoder's Paeth costs and residuals 16 columns per step, and bands of 16 rows
// decoded as one wavefront in the lanes of a vector. Built with -mavx2; nothing here runs
// unless the dispatch saw AVX2.
#include "kernels.h"

#if defined(KELP_HAVE_AVX2)
#include <immintrin.h>

#include <cstring>

namespace kelp::v2::simd::avx2 {
namespace {

inline __m256i load(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
inline void store(void* p, __m256i v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }

// The last byte (or 16-bit word) of v in every byte (word) of the result.
inline __m256i broadcast_last8(__m256i v) {
    const __m256i last = _mm256_shuffle_epi8(v, _mm256_set1_epi8(15));
    return _mm256_permute4x64_epi64(last, 0xFF);
}
inline __m256i broadcast_last16(__m256i v) {
    const __m256i last = _mm256_shuffle_epi8(v, _mm256_set1_epi16(0x0F0E));
    return _mm256_permute4x64_epi64(last, 0xFF);
}

// Running sums of the 32 bytes (16 words) of v, plus the carry from the previous block:
// prefix sums inside each 128-bit half, then the low half's total into the high half.
inline __m256i prefix8(__m256i v, __m256i carry) {
    v = _mm256_add_epi8(v, _mm256_slli_si256(v, 1));
    v = _mm256_add_epi8(v, _mm256_slli_si256(v, 2));
    v = _mm256_add_epi8(v, _mm256_slli_si256(v, 4));
    v = _mm256_add_epi8(v, _mm256_slli_si256(v, 8));
    const __m256i low_total = _mm256_shuffle_epi8(v, _mm256_set1_epi8(15));
    v = _mm256_add_epi8(v, _mm256_permute2x128_si256(low_total, low_total, 0x08));
    return _mm256_add_epi8(v, carry);
}
inline __m256i prefix16(__m256i v, __m256i carry) {
    v = _mm256_add_epi16(v, _mm256_slli_si256(v, 2));
    v = _mm256_add_epi16(v, _mm256_slli_si256(v, 4));
    v = _mm256_add_epi16(v, _mm256_slli_si256(v, 8));
    const __m256i low_total = _mm256_shuffle_epi8(v, _mm256_set1_epi16(0x0F0E));
    v = _mm256_add_epi16(v, _mm256_permute2x128_si256(low_total, low_total, 0x08));
    return _mm256_add_epi16(v, carry);
}

// Paeth predictions of 16 byte columns from their left (a), upper (b) and upper-left (c)
// neighbours, in 16-bit lanes: distances |b - c|, |a - c|, |a + b - 2c|; ties go to the left,
// then the upper neighbour.
inline __m128i paeth16(const uint8_t* a8, const uint8_t* b8, const uint8_t* c8) {
    const __m256i a = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a8)));
    const __m256i b = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b8)));
    const __m256i c = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c8)));
    const __m256i pa = _mm256_abs_epi16(_mm256_sub_epi16(b, c));
    const __m256i pb = _mm256_abs_epi16(_mm256_sub_epi16(a, c));
    const __m256i pc = _mm256_abs_epi16(_mm256_sub_epi16(_mm256_add_epi16(a, b), _mm256_add_epi16(c, c)));
    // not_a: pa > pb or pa > pc; take_c: pb > pc.
    const __m256i not_a = _mm256_or_si256(_mm256_cmpgt_epi16(pa, pb), _mm256_cmpgt_epi16(pa, pc));
    const __m256i take_c = _mm256_cmpgt_epi16(pb, pc);
    const __m256i b_or_c = _mm256_blendv_epi8(b, c, take_c);
    const __m256i prediction = _mm256_blendv_epi8(a, b_or_c, not_a);
    const __m256i packed = _mm256_packus_epi16(prediction, prediction);
    return _mm256_castsi256_si128(_mm256_permute4x64_epi64(packed, 0x08));
}

inline uint64_t residual_cost(__m128i residual) {
    const __m128i magnitude = _mm_min_epu8(residual, _mm_sub_epi8(_mm_setzero_si128(), residual));
    const __m128i sums = _mm_sad_epu8(magnitude, _mm_setzero_si128());
    return static_cast<uint64_t>(_mm_cvtsi128_si64(sums)) +
           static_cast<uint64_t>(_mm_extract_epi64(sums, 1));
}

uint64_t left_filter_cost(const uint8_t* row, size_t width) {
    if (width == 0) return 0;
    uint64_t cost = abs_residual(row[0]);
    size_t x = 1;
    const __m256i zero = _mm256_setzero_si256();
    __m256i acc = _mm256_setzero_si256();
    for (; x + 32 <= width; x += 32) {
        const __m256i cur = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + x));
        const __m256i left = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + x - 1));
        const __m256i diff = _mm256_sub_epi8(cur, left);
        const __m256i negated = _mm256_sub_epi8(left, cur);
        const __m256i magnitude = _mm256_min_epu8(diff, negated);
        acc = _mm256_add_epi64(acc, _mm256_sad_epu8(magnitude, zero));
    }
    const __m128i lo = _mm256_castsi256_si128(acc);
    const __m128i hi = _mm256_extracti128_si256(acc, 1);
    const __m128i sum = _mm_add_epi64(lo, hi);
    cost += static_cast<uint64_t>(_mm_cvtsi128_si64(sum)) +
            static_cast<uint64_t>(_mm_extract_epi64(sum, 1));
    return cost + scalar::left_filter_cost_from(row, x, width);
}

void left_filter_emit(const uint8_t* row, uint8_t* out, size_t width) {
    if (width == 0) return;
    out[0] = row[0];
    size_t x = 1;
    for (; x + 32 <= width; x += 32) {
        const __m256i cur = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + x));
        const __m256i left = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + x - 1));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), _mm256_sub_epi8(cur, left));
    }
    scalar::left_filter_emit_from(row, out, x, width);
}

void unfilter_up8(const uint8_t* res, const uint8_t* up, uint8_t* out, size_t width) {
    size_t x = 0;
    for (; x + 32 <= width; x += 32) store(out + x, _mm256_add_epi8(load(res + x), load(up + x)));
    scalar::unfilter_up8(res + x, up + x, out + x, width - x);
}

void unfilter_up16(const uint8_t* res, const uint16_t* up, uint16_t* out, size_t width) {
    size_t x = 0;
    for (; x + 16 <= width; x += 16) {
        store(out + x, _mm256_add_epi16(load(res + 2 * x), load(up + x)));
    }
    scalar::unfilter_up16(res + 2 * x, up + x, out + x, width - x);
}

void unfilter_left8(const uint8_t* res, uint8_t* out, size_t width) {
    size_t x = 0;
    __m256i carry = _mm256_setzero_si256();
    for (; x + 32 <= width; x += 32) {
        const __m256i sums = prefix8(load(res + x), carry);
        store(out + x, sums);
        carry = broadcast_last8(sums);
    }
    const uint8_t left = static_cast<uint8_t>(_mm256_extract_epi8(carry, 0));
    scalar::unfilter_left8_from(res + x, out + x, width - x, left);
}

void unfilter_left16(const uint8_t* res, uint16_t* out, size_t width) {
    size_t x = 0;
    __m256i carry = _mm256_setzero_si256();
    for (; x + 16 <= width; x += 16) {
        const __m256i sums = prefix16(load(res + 2 * x), carry);
        store(out + x, sums);
        carry = broadcast_last16(sums);
    }
    const uint16_t left = static_cast<uint16_t>(_mm256_extract_epi16(carry, 0));
    scalar::unfilter_left16_from(res + 2 * x, out + x, width - x, left);
}

void predictive_costs8(const uint8_t* row, const uint8_t* up, size_t width, uint64_t costs[3]) {
    costs[0] = costs[1] = costs[2] = 0;
    if (width == 0) return;
    // Column 0 has no left neighbours; the reference takes it and the last columns.
    scalar::predictive_costs8_from(row, up, 0, 1, costs);
    uint64_t none = 0, upper = 0, paeth_cost = 0;
    size_t x = 1;
    for (; x + 16 <= width; x += 16) {
        const __m128i value = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
        const __m128i above = _mm_loadu_si128(reinterpret_cast<const __m128i*>(up + x));
        none += residual_cost(value);
        upper += residual_cost(_mm_sub_epi8(value, above));
        paeth_cost += residual_cost(_mm_sub_epi8(value, paeth16(row + x - 1, up + x, up + x - 1)));
    }
    costs[0] += none;
    costs[1] += upper;
    costs[2] += paeth_cost;
    scalar::predictive_costs8_from(row, up, x, width, costs);
}

void paeth_emit8(const uint8_t* row, const uint8_t* up, uint8_t* out, size_t width) {
    if (width == 0) return;
    scalar::paeth_emit8_from(row, up, out, 0, 1);
    size_t x = 1;
    for (; x + 16 <= width; x += 16) {
        const __m128i value = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x),
                         _mm_sub_epi8(value, paeth16(row + x - 1, up + x, up + x - 1)));
    }
    scalar::paeth_emit8_from(row, up, out, x, width);
}

// Transposes within each 128-bit half: 8 rows of 16 bytes in, 16 columns out, column j as
// eight 16-bit lanes (lane k = row k).
inline void rows_to_columns(const __m256i r[8], __m256i d[16]) {
    const __m256i a0 = _mm256_unpacklo_epi8(r[0], r[1]), a1 = _mm256_unpackhi_epi8(r[0], r[1]);
    const __m256i b0 = _mm256_unpacklo_epi8(r[2], r[3]), b1 = _mm256_unpackhi_epi8(r[2], r[3]);
    const __m256i c0 = _mm256_unpacklo_epi8(r[4], r[5]), c1 = _mm256_unpackhi_epi8(r[4], r[5]);
    const __m256i e0 = _mm256_unpacklo_epi8(r[6], r[7]), e1 = _mm256_unpackhi_epi8(r[6], r[7]);
    const __m256i ab[4] = {_mm256_unpacklo_epi16(a0, b0), _mm256_unpackhi_epi16(a0, b0),
                           _mm256_unpacklo_epi16(a1, b1), _mm256_unpackhi_epi16(a1, b1)};
    const __m256i ce[4] = {_mm256_unpacklo_epi16(c0, e0), _mm256_unpackhi_epi16(c0, e0),
                           _mm256_unpacklo_epi16(c1, e1), _mm256_unpackhi_epi16(c1, e1)};
    const __m256i zero = _mm256_setzero_si256();
    for (int q = 0; q < 4; ++q) {
        const __m256i low = _mm256_unpacklo_epi32(ab[q], ce[q]);
        const __m256i high = _mm256_unpackhi_epi32(ab[q], ce[q]);
        d[4 * q] = _mm256_unpacklo_epi8(low, zero);
        d[4 * q + 1] = _mm256_unpackhi_epi8(low, zero);
        d[4 * q + 2] = _mm256_unpacklo_epi8(high, zero);
        d[4 * q + 3] = _mm256_unpackhi_epi8(high, zero);
    }
}

// The inverse: 16 columns of eight 16-bit lanes (values below 256) per half in, 8 rows of 16
// bytes per half out.
inline void columns_to_rows(const __m256i d[16], __m256i r[8]) {
    __m256i w[8];
    for (int m = 0; m < 8; ++m) {
        const __m256i lo = _mm256_packus_epi16(d[2 * m], d[2 * m]);
        const __m256i hi = _mm256_packus_epi16(d[2 * m + 1], d[2 * m + 1]);
        w[m] = _mm256_unpacklo_epi8(lo, hi);
    }
    __m256i x[8];
    for (int q = 0; q < 4; ++q) {
        x[2 * q] = _mm256_unpacklo_epi16(w[2 * q], w[2 * q + 1]);
        x[2 * q + 1] = _mm256_unpackhi_epi16(w[2 * q], w[2 * q + 1]);
    }
    for (int h = 0; h < 2; ++h) {
        const __m256i c01_lo = _mm256_unpacklo_epi32(x[h], x[2 + h]);
        const __m256i c01_hi = _mm256_unpackhi_epi32(x[h], x[2 + h]);
        const __m256i c23_lo = _mm256_unpacklo_epi32(x[4 + h], x[6 + h]);
        const __m256i c23_hi = _mm256_unpackhi_epi32(x[4 + h], x[6 + h]);
        r[4 * h] = _mm256_unpacklo_epi64(c01_lo, c23_lo);
        r[4 * h + 1] = _mm256_unpackhi_epi64(c01_lo, c23_lo);
        r[4 * h + 2] = _mm256_unpacklo_epi64(c01_hi, c23_hi);
        r[4 * h + 3] = _mm256_unpackhi_epi64(c01_hi, c23_hi);
    }
}

// Row k of a band decodes column t - band_lag(k) at step t. Rows 0-7 ride the low half of the
// vector, rows 8-15 the high half, which runs two steps behind row 7 instead of one: row 8's
// upper neighbours then come from row 7's result two and three steps back, off the chain that
// links one step to the next.
constexpr std::ptrdiff_t band_lag(size_t k) { return static_cast<std::ptrdiff_t>(k < 8 ? k : k + 1); }

// Per-lane constants that turn the Paeth selection into each row's own predictor: added to
// the distances pa and pb they force the outcome (distances are at most 510, the biases
// 0x4000), so the lanes of all predictors share one chain of operations. Left and none
// lanes always keep a (pa lowered), up lanes always take b (pa raised, pb lowered below pc);
// none lanes see a as zero.
struct BandKinds {
    __m256i bias_a, bias_b, none;
};

// One step of the wave. `prev` and `prev2` are the results of the last two steps, `prev_b`
// the upper neighbours of the last step, `d` this step's residuals; `up_t` is the upper
// neighbour of row 0 (up[t]). The upper-left neighbour of every lane is the upper neighbour
// its lane had one step earlier.
inline __m256i band_step(__m256i& prev, __m256i& prev2, __m256i& prev_b, __m256i d, int up_t,
                         const BandKinds& kinds) {
    const __m256i row7 = _mm256_srli_si256(_mm256_permute2x128_si256(prev2, prev2, 0x08), 14);
    const __m256i feed = _mm256_or_si256(row7, _mm256_zextsi128_si256(_mm_cvtsi32_si128(up_t)));
    const __m256i a = prev;
    const __m256i b = _mm256_or_si256(_mm256_slli_si256(prev, 2), feed);
    const __m256i c = prev_b;
    const __m256i pa = _mm256_add_epi16(_mm256_abs_epi16(_mm256_sub_epi16(b, c)), kinds.bias_a);
    const __m256i pb = _mm256_add_epi16(_mm256_abs_epi16(_mm256_sub_epi16(a, c)), kinds.bias_b);
    const __m256i pc = _mm256_abs_epi16(_mm256_sub_epi16(_mm256_add_epi16(a, b), _mm256_add_epi16(c, c)));
    // a unless pa > pb or pa > pc; then b unless pb > pc.
    const __m256i not_a = _mm256_or_si256(_mm256_cmpgt_epi16(pa, pb), _mm256_cmpgt_epi16(pa, pc));
    const __m256i b_or_c = _mm256_blendv_epi8(b, c, _mm256_cmpgt_epi16(pb, pc));
    const __m256i prediction = _mm256_blendv_epi8(_mm256_andnot_si256(kinds.none, a), b_or_c, not_a);
    // Every lane holds a byte in its low half: a byte-wise add wraps modulo 256 and leaves the
    // high half zero.
    const __m256i value = _mm256_add_epi8(prediction, d);
    prev_b = b;
    prev2 = prev;
    return value;
}

void unfilter_band8(const uint8_t* kinds, const uint8_t* const* res, const uint8_t* up,
                    uint8_t* const* out, size_t rows, size_t width) {
    if (rows == 0 || width == 0) return;
    alignas(32) int16_t lane_kind[kBandRows] = {};
    alignas(32) int16_t lane_lag[kBandRows];
    // Lanes past the band read the last row's residuals: their results feed only lanes below
    // them, which are not stored either.
    const uint8_t* source[kBandRows];
    for (size_t k = 0; k < kBandRows; ++k) {
        const size_t row = k < rows ? k : rows - 1;
        if (k < rows) lane_kind[k] = kinds[k];
        lane_lag[k] = static_cast<int16_t>(band_lag(k));
        source[k] = res[row] - band_lag(k);
    }
    // Lane order in the vector: rows 0-7 in the low half, 8-15 in the high half.
    const __m256i kind = _mm256_load_si256(reinterpret_cast<const __m256i*>(lane_kind));
    const __m256i up_rows = _mm256_cmpeq_epi16(kind, _mm256_set1_epi16(2));
    const __m256i none_rows = _mm256_cmpeq_epi16(kind, _mm256_setzero_si256());
    const __m256i keep_a = _mm256_or_si256(none_rows, _mm256_cmpeq_epi16(kind, _mm256_set1_epi16(1)));
    const __m256i bias = _mm256_set1_epi16(0x4000);
    const BandKinds masks{_mm256_sub_epi16(_mm256_and_si256(up_rows, bias), _mm256_and_si256(keep_a, bias)),
                          _mm256_sub_epi16(_mm256_setzero_si256(), _mm256_and_si256(up_rows, bias)),
                          none_rows};
    const __m256i lag = _mm256_load_si256(reinterpret_cast<const __m256i*>(lane_lag));
    __m256i prev = _mm256_setzero_si256(), prev2 = prev, prev_b = prev;
    const size_t steps = width + static_cast<size_t>(band_lag(kBandRows - 1));
    for (size_t t0 = 0; t0 < steps; t0 += 16) {
        __m256i r[8];
        for (size_t k = 0; k < 8; ++k) {
            const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source[k] + t0));
            const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source[k + 8] + t0));
            r[k] = _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
        }
        __m256i d[16];
        rows_to_columns(r, d);
        if (t0 == 0) {
            // Lanes that have not reached column 0 stay zero: the missing left and upper-left
            // neighbours of column 0.
            for (size_t j = 0; j < 16; ++j) {
                const __m256i active = _mm256_cmpgt_epi16(_mm256_set1_epi16(static_cast<short>(j + 1)), lag);
                prev = d[j] = _mm256_and_si256(band_step(prev, prev2, prev_b, d[j], up[j], masks), active);
            }
        } else {
            for (size_t j = 0; j < 16; ++j) {
                prev = d[j] = band_step(prev, prev2, prev_b, d[j], up[t0 + j], masks);
            }
        }
        columns_to_rows(d, r);
        for (size_t k = 0; k < 8 && k < rows; ++k) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out[k] + (static_cast<std::ptrdiff_t>(t0) - band_lag(k))),
                             _mm256_castsi256_si128(r[k]));
        }
        for (size_t k = 8; k < rows; ++k) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out[k] + (static_cast<std::ptrdiff_t>(t0) - band_lag(k))),
                             _mm256_extracti128_si256(r[k - 8], 1));
        }
    }
}

// Any number of rows, kBandRows at a time.
void unfilter_bands8(const uint8_t* kinds, const uint8_t* const* res, const uint8_t* up,
                     uint8_t* const* out, size_t rows, size_t width) {
    while (rows > 0) {
        const size_t n = rows < kBandRows ? rows : kBandRows;
        unfilter_band8(kinds, res, up, out, n, width);
        up = out[n - 1];
        kinds += n;
        res += n;
        out += n;
        rows -= n;
    }
}

}  // namespace
}  // namespace kelp::v2::simd::avx2

namespace kelp::v2::simd {

void install_predictive_avx2(Kernels& k) {
    k.left_filter_family = "avx2";
    k.left_filter_cost = avx2::left_filter_cost;
    k.left_filter_emit = avx2::left_filter_emit;
    k.unfilter_up8 = avx2::unfilter_up8;
    k.unfilter_up16 = avx2::unfilter_up16;
    k.unfilter_left8 = avx2::unfilter_left8;
    k.unfilter_left16 = avx2::unfilter_left16;
    k.unfilter_band8 = avx2::unfilter_bands8;
    k.predictive_costs8 = avx2::predictive_costs8;
    k.paeth_emit8 = avx2::paeth_emit8;
}

}  // namespace kelp::v2::simd

#else

namespace kelp::v2::simd {
void install_predictive_avx2(Kernels&) {}
}  // namespace kelp::v2::simd

#endif
