// Processor kernels of the KELP v2 codec: CRC-32, the left-filter kernels and the predictive
// row decoders, each with a portable variant, a vector variant where one helps, and a run-time
// dispatcher.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelp::v2::simd {

bool has_avx2();
bool has_hardware_crc32();
bool has_pclmul();
bool has_vpclmul();

// CRC-32 (reflected 0xEDB88320, init and final xor 0xFFFFFFFF).
uint32_t crc32(const uint8_t* data, size_t size);
uint32_t crc32_table(const uint8_t* data, size_t size);

// Left residual r[x] = row[x] - row[x-1] (mod 256), r[0] = row[0].
// Cost: sum of min(r, 256 - r). Emit: writes r to out (no overlap with row).
uint64_t left_filter_cost(const uint8_t* row, size_t width);
void left_filter_emit(const uint8_t* row, uint8_t* out, size_t width);

// Predictive row reconstruction. `res` holds `width` residuals: bytes, or for the 16-bit
// forms little-endian byte pairs at any alignment. `up` is the reconstructed row above (all
// zeros on the first row of a plane); the left and upper-left neighbours of column 0 are 0.
// Sums wrap modulo 2^8 or 2^16. `out` must not overlap `res` or `up`.
void unfilter_up8(const uint8_t* res, const uint8_t* up, uint8_t* out, size_t width);
void unfilter_up16(const uint8_t* res, const uint16_t* up, uint16_t* out, size_t width);
void unfilter_left8(const uint8_t* res, uint8_t* out, size_t width);
void unfilter_left16(const uint8_t* res, uint16_t* out, size_t width);

// Paeth over `rows` consecutive rows: row k reads res[k] and writes out[k]; the row above row
// 0 is `up`, the row above row k > 0 is out[k - 1]. The dispatched form runs waves of up to
// kPaethWave rows as a wavefront one sample apart so that their dependency chains overlap.
constexpr size_t kPaethWave = 8;
void unfilter_paeth8(const uint8_t* const* res, const uint8_t* up, uint8_t* const* out,
                     size_t rows, size_t width);
void unfilter_paeth16(const uint8_t* const* res, const uint16_t* up, uint16_t* const* out,
                      size_t rows, size_t width);

// Predictive encoding of byte rows. `up` is the row above (zeros on the first row); the left
// and upper-left neighbours of column 0 are 0. Costs are sums of min(r, 256 - r) over the
// residuals r of the none, up and Paeth predictors (costs[0], [1], [2]); paeth_emit8 writes
// the Paeth residuals.
void predictive_costs8(const uint8_t* row, const uint8_t* up, size_t width, uint64_t costs[3]);
void paeth_emit8(const uint8_t* row, const uint8_t* up, uint8_t* out, size_t width);

// Wavelet lifting on binary64 lines, each value with the same separately rounded operations
// as one at a time (no fused multiply-add):
//   lift97_step: target[i] = target[i] + (left[i] + right[i]) * c, or - when `subtract`;
//   scale_multiply: v[i] = v[i] * factor;  scale_divide: v[i] = v[i] / divisor.
// `left` and `right` may overlap each other but not `target`.
void lift97_step(double* target, const double* left, const double* right, size_t n, double c,
                 bool subtract);
void scale_multiply(double* v, size_t n, double factor);
void scale_divide(double* v, size_t n, double divisor);

// Lifting steps applied lane by lane. For every lane i < n, in this order: when `quotient` is
// given, quotient[i] = dividend[i] / divisor; then each of the `count` steps in turn sets
// target[i] = target[i] - (left[i] + right[i]) * c, with the same separately rounded
// operations as lift97_step. Rows in different roles either coincide or do not overlap, so a
// step sees what the earlier ones left in its lane.
struct Lift97Step {
    double* target;
    const double* left;
    const double* right;
    double c;
};
void lift97_steps(double* quotient, const double* dividend, double divisor,
                  const Lift97Step* steps, size_t count, size_t n);

// The 9/7 inverse lifting of one line in split form, in place: even[0..half) and
// odd[0..half) with half >= 1; c[] holds the scale and then the delta, gamma, beta and alpha
// constants. With neighbours that repeat the edge value, L(i) = max(i - 1, 0) and
// R(i) = min(i + 1, half - 1), and the separately rounded operations of lift97_step, in
// this order:
//   even[i] = even[i] / scale and odd[i] = odd[i] * scale, for i < load;
//   even[i] -= (odd[L(i)] + odd[i]) * delta, for i < load;
//   odd[i] -= (even[i] + even[R(i)]) * gamma, then even[i] -= (odd[L(i)] + odd[i]) * beta,
//     each for i < middle;
//   odd[i] -= (even[i] + even[R(i)]) * alpha, for i < last.
// Either load = middle = last = half (the whole line), or the line is cut short with
// middle = load - 1 and last = load - 2 >= 1, which is exact for the first `last` pairs.
void inverse97_line(double* even, double* odd, size_t half, size_t load, size_t middle,
                    size_t last, const double c[5]);

// Byte samples of a wavelet line held in split form: out[2i] from even[i], out[2i + 1] from
// odd[i], i < pairs, each rounded half up and clamped to [0, 255] (NaN gives 0).
void wavelet_samples8(const double* even, const double* odd, size_t pairs, uint8_t* out);

// A band of up to kBandRows rows of byte samples, each with its own predictor (kinds[k]: 0
// none, 1 left, 2 up, 3 Paeth; the caller has checked them), chained like unfilter_paeth8: row
// k reads res[k] and writes out[k], the row above row 0 is `up`. The rows live in padded
// buffers: res[k][x] must be readable and out[k][x] writable for x in [-kBandPad, width +
// kBandPad), up[x] readable for x in [0, width + kBandPad). Columns [0, width) of out[k] get
// the samples; columns before 0 get zeros and columns from width on unspecified bytes. The
// AVX2 form runs the whole band as one wave, 16 rows in the lanes of one vector.
constexpr size_t kBandRows = 16;
constexpr size_t kBandPad = 32;
void unfilter_band8(const uint8_t* kinds, const uint8_t* const* res, const uint8_t* up,
                    uint8_t* const* out, size_t rows, size_t width);

// Interleaves `channels` planes of byte samples into `width` pixels: out[x * channels + c] =
// planes[c][x]. With `recorrelate` (channels >= 3) channels 0 and 2 get channel 1 added,
// modulo 256, on the way: the inverse of the encoder's colour decorrelation.
void interleave8(const uint8_t* const* planes, size_t channels, uint8_t* out, size_t width,
                 bool recorrelate);

namespace scalar {
uint64_t left_filter_cost(const uint8_t* row, size_t width);
void left_filter_emit(const uint8_t* row, uint8_t* out, size_t width);
void unfilter_up8(const uint8_t* res, const uint8_t* up, uint8_t* out, size_t width);
void unfilter_up16(const uint8_t* res, const uint16_t* up, uint16_t* out, size_t width);
void unfilter_left8(const uint8_t* res, uint8_t* out, size_t width);
void unfilter_left16(const uint8_t* res, uint16_t* out, size_t width);
// One row after the other, one sample at a time.
void unfilter_paeth8(const uint8_t* const* res, const uint8_t* up, uint8_t* const* out,
                     size_t rows, size_t width);
void unfilter_paeth16(const uint8_t* const* res, const uint16_t* up, uint16_t* const* out,
                      size_t rows, size_t width);
// Rows of mixed predictors one after the other (the twin of unfilter_band8, which it also
// serves: it writes only columns [0, width) and needs no margins).
void unfilter_rows8(const uint8_t* kinds, const uint8_t* const* res, const uint8_t* up,
                    uint8_t* const* out, size_t rows, size_t width);
void lift97_step(double* target, const double* left, const double* right, size_t n, double c,
                 bool subtract);
void scale_multiply(double* v, size_t n, double factor);
void scale_divide(double* v, size_t n, double divisor);
void lift97_steps(double* quotient, const double* dividend, double divisor,
                  const Lift97Step* steps, size_t count, size_t n);
void inverse97_line(double* even, double* odd, size_t half, size_t load, size_t middle,
                    size_t last, const double c[5]);
void wavelet_samples8(const double* even, const double* odd, size_t pairs, uint8_t* out);
void predictive_costs8(const uint8_t* row, const uint8_t* up, size_t width, uint64_t costs[3]);
void paeth_emit8(const uint8_t* row, const uint8_t* up, uint8_t* out, size_t width);
// One row after the other; writes only columns [0, width).
void unfilter_band8(const uint8_t* kinds, const uint8_t* const* res, const uint8_t* up,
                    uint8_t* const* out, size_t rows, size_t width);
void interleave8(const uint8_t* const* planes, size_t channels, uint8_t* out, size_t width,
                 bool recorrelate);
}  // namespace scalar

namespace avx2 {
// Only call when has_avx2() is true.
uint64_t left_filter_cost(const uint8_t* row, size_t width);
void left_filter_emit(const uint8_t* row, uint8_t* out, size_t width);
void unfilter_up8(const uint8_t* res, const uint8_t* up, uint8_t* out, size_t width);
void unfilter_up16(const uint8_t* res, const uint16_t* up, uint16_t* out, size_t width);
void unfilter_left8(const uint8_t* res, uint8_t* out, size_t width);
void unfilter_left16(const uint8_t* res, uint16_t* out, size_t width);
void lift97_step(double* target, const double* left, const double* right, size_t n, double c,
                 bool subtract);
void scale_multiply(double* v, size_t n, double factor);
void scale_divide(double* v, size_t n, double divisor);
void lift97_steps(double* quotient, const double* dividend, double divisor,
                  const Lift97Step* steps, size_t count, size_t n);
void inverse97_line(double* even, double* odd, size_t half, size_t load, size_t middle,
                    size_t last, const double c[5]);
void wavelet_samples8(const double* even, const double* odd, size_t pairs, uint8_t* out);
void predictive_costs8(const uint8_t* row, const uint8_t* up, size_t width, uint64_t costs[3]);
void paeth_emit8(const uint8_t* row, const uint8_t* up, uint8_t* out, size_t width);
// At most kBandRows rows.
void unfilter_band8(const uint8_t* kinds, const uint8_t* const* res, const uint8_t* up,
                    uint8_t* const* out, size_t rows, size_t width);
// One to four channels; the scalar form takes the others.
void interleave8(const uint8_t* const* planes, size_t channels, uint8_t* out, size_t width,
                 bool recorrelate);
}  // namespace avx2

namespace pclmul {
// Only call when has_pclmul() is true. Advances the CRC register `state` (before the final
// inversion) over `size` bytes by carry-less multiplication; `size` is a multiple of 16 and
// at least 64. crc32 runs it over the body of a buffer and the table over the tail.
uint32_t crc32_fold(uint32_t state, const uint8_t* data, size_t size);
}  // namespace pclmul

namespace vpclmul {
// Only call when has_vpclmul() is true. The contract of pclmul::crc32_fold, with four 256-bit
// lanes folding 128 bytes per step.
uint32_t crc32_fold(uint32_t state, const uint8_t* data, size_t size);
}  // namespace vpclmul

}  // namespace kelp::v2::simd
