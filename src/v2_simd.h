// Processor kernels of the KELP v2 codec: CRC-32, the predictive row kernels, the wavelet
// lifting steps and the sample packers. Each kernel has one portable reference (namespace
// `scalar`); vector forms override entries of one dispatch table, filled once from the
// processor the program runs on. Callers use the dispatching functions below and never name
// an instruction set.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kelp::v2::simd {

// Paeth over `rows` consecutive rows (unfilter_paeth8/16) runs waves of up to kPaethWave rows
// as a wavefront one sample apart so that their dependency chains overlap.
constexpr size_t kPaethWave = 8;
// Bands of rows for unfilter_band8: rows live in buffers padded by kBandPad on both sides.
constexpr size_t kBandRows = 16;
constexpr size_t kBandPad = 32;

// One lifting step applied lane by lane: target[i] = target[i] - (left[i] + right[i]) * c.
struct Lift97Step {
    double* target;
    const double* left;
    const double* right;
    double c;
};

// A reconstructed value as a sample: rounded half away from zero, then clamped to
// [0, maximum]; NaN gives 0. Clamping first gives the same result (a negative value rounds
// to at most 0, a value above the maximum to at least it) and keeps the conversions exact:
// in [0, maximum] the truncation and the fraction are exact, and a fraction of one half
// rounds up, which is away from zero there. 0 < NaN is false, so NaN clamps to 0.
inline uint32_t round_sample(double value, uint32_t maximum) {
    const double clamped = std::min(static_cast<double>(maximum), std::max(0.0, value));
    const uint32_t whole = static_cast<uint32_t>(clamped);
    return whole + ((clamped - static_cast<double>(whole)) >= 0.5 ? 1U : 0U);
}

// The dispatch table. Every entry of every table gives the reference's result, bit for bit.
struct Kernels {
    // Kernel family of the left-filter entries: "avx2", "neon" or "scalar".
    const char* left_filter_family;

    // CRC-32 (reflected 0xEDB88320, init and final xor 0xFFFFFFFF); 0 for no bytes.
    uint32_t (*crc32)(const uint8_t* data, size_t size);

    // Left residual r[x] = row[x] - row[x-1] (mod 256), r[0] = row[0]. Cost: sum of
    // min(r, 256 - r). Emit: writes r to out (no overlap with row).
    uint64_t (*left_filter_cost)(const uint8_t* row, size_t width);
    void (*left_filter_emit)(const uint8_t* row, uint8_t* out, size_t width);

    // Predictive row reconstruction. `res` holds `width` residuals: bytes, or for the 16-bit
    // forms little-endian byte pairs at any alignment. `up` is the reconstructed row above
    // (all zeros on the first row of a plane); the left and upper-left neighbours of column 0
    // are 0. Sums wrap modulo 2^8 or 2^16. `out` must not overlap `res` or `up`.
    void (*unfilter_up8)(const uint8_t* res, const uint8_t* up, uint8_t* out, size_t width);
    void (*unfilter_up16)(const uint8_t* res, const uint16_t* up, uint16_t* out, size_t width);
    void (*unfilter_left8)(const uint8_t* res, uint8_t* out, size_t width);
    void (*unfilter_left16)(const uint8_t* res, uint16_t* out, size_t width);

    // Paeth over `rows` consecutive rows: row k reads res[k] and writes out[k]; the row above
    // row 0 is `up`, the row above row k > 0 is out[k - 1].
    void (*unfilter_paeth8)(const uint8_t* const* res, const uint8_t* up, uint8_t* const* out,
                            size_t rows, size_t width);
    void (*unfilter_paeth16)(const uint8_t* const* res, const uint16_t* up,
                             uint16_t* const* out, size_t rows, size_t width);

    // Rows of byte samples, each with its own predictor (kinds[k]: 0 none, 1 left, 2 up,
    // 3 Paeth; the caller has checked them), chained like unfilter_paeth8. The rows live in
    // padded buffers: res[k][x] must be readable and out[k][x] writable for x in [-kBandPad,
    // width + kBandPad), up[x] readable for x in [0, width + kBandPad). Columns [0, width) of
    // out[k] get the samples; the other columns may be overwritten.
    void (*unfilter_band8)(const uint8_t* kinds, const uint8_t* const* res, const uint8_t* up,
                           uint8_t* const* out, size_t rows, size_t width);

    // Predictive encoding of byte rows. `up` is the row above (zeros on the first row); the
    // left and upper-left neighbours of column 0 are 0. Costs are sums of min(r, 256 - r) over
    // the residuals r of the none, up and Paeth predictors (costs[0], [1], [2]); paeth_emit8
    // writes the Paeth residuals.
    void (*predictive_costs8)(const uint8_t* row, const uint8_t* up, size_t width,
                              uint64_t costs[3]);
    void (*paeth_emit8)(const uint8_t* row, const uint8_t* up, uint8_t* out, size_t width);

    // Wavelet lifting on binary64 lines, each value with the same separately rounded
    // operations as one at a time (no fused multiply-add):
    //   lift97_step: target[i] = target[i] + (left[i] + right[i]) * c, or - when `subtract`;
    //   scale_multiply: v[i] = v[i] * factor;  scale_divide: v[i] = v[i] / divisor.
    // `left` and `right` may overlap each other but not `target`.
    void (*lift97_step)(double* target, const double* left, const double* right, size_t n,
                        double c, bool subtract);
    void (*scale_multiply)(double* v, size_t n, double factor);
    void (*scale_divide)(double* v, size_t n, double divisor);

    // Lifting steps lane by lane. For every lane i < n, in this order: when `quotient` is
    // given, quotient[i] = dividend[i] / divisor; then each of the `count` steps in turn.
    // Rows in different roles either coincide or do not overlap, so a step sees what the
    // earlier ones left in its lane.
    void (*lift97_steps)(double* quotient, const double* dividend, double divisor,
                         const Lift97Step* steps, size_t count, size_t n);

    // The 9/7 inverse lifting of one line in split form, in place: even[0..half) and
    // odd[0..half) with half >= 1; c[] holds the scale and then the delta, gamma, beta and
    // alpha constants. With L(i) = max(i - 1, 0) and R(i) = min(i + 1, half - 1):
    //   even[i] = even[i] / scale and odd[i] = odd[i] * scale, for i < load;
    //   even[i] -= (odd[L(i)] + odd[i]) * delta, for i < load;
    //   odd[i] -= (even[i] + even[R(i)]) * gamma, then even[i] -= (odd[L(i)] + odd[i]) * beta,
    //     each for i < middle;
    //   odd[i] -= (even[i] + even[R(i)]) * alpha, for i < last.
    // Either load = middle = last = half (the whole line), or the line is cut short with
    // middle = load - 1 and last = load - 2 >= 1, which is exact for the first `last` pairs.
    void (*inverse97_line)(double* even, double* odd, size_t half, size_t load, size_t middle,
                           size_t last, const double c[5]);

    // Byte samples of a wavelet line held in split form: out[2i] from even[i], out[2i + 1]
    // from odd[i], i < pairs, each by round_sample(value, 255).
    void (*wavelet_samples8)(const double* even, const double* odd, size_t pairs,
                             uint8_t* out);

    // Interleaves `channels` planes of byte samples into `width` pixels: out[x * channels +
    // c] = planes[c][x]. With `recorrelate` (channels >= 3) channels 0 and 2 get channel 1
    // added, modulo 256, on the way: the inverse of the encoder's colour decorrelation.
    void (*interleave8)(const uint8_t* const* planes, size_t channels, uint8_t* out,
                        size_t width, bool recorrelate);
};

// The table the codec uses: the portable kernels with every entry that an instruction set
// of this processor speeds up overridden. Chosen once per process, when it loads: the
// environment variable KELP_PORTABLE set to anything but "" or "0" selects the portable
// table.
const Kernels& kernels();
// The portable references alone.
const Kernels& portable_kernels();
// True when KELP_PORTABLE selected the portable table although vector kernels were usable.
bool portable_forced();

// The tables a test can compare: the portable one first, then one per instruction set built
// in and usable here, each the portable table with that set's entries overridden. Named by
// the set ("scalar", "avx2", "pclmul", "vpclmul", "neon", "armv8-crc").
struct KernelVariant {
    std::string name;
    Kernels table;
};
std::vector<KernelVariant> kernel_variants();

// Processor features, detected once per process (false when the build left the set out).
bool has_avx2();
bool has_hardware_crc32();

// The dispatching entries the codec calls.
inline uint32_t crc32(const uint8_t* data, size_t size) { return kernels().crc32(data, size); }
inline uint64_t left_filter_cost(const uint8_t* row, size_t width) {
    return kernels().left_filter_cost(row, width);
}
inline void left_filter_emit(const uint8_t* row, uint8_t* out, size_t width) {
    kernels().left_filter_emit(row, out, width);
}
inline void unfilter_up8(const uint8_t* res, const uint8_t* up, uint8_t* out, size_t width) {
    kernels().unfilter_up8(res, up, out, width);
}
inline void unfilter_up16(const uint8_t* res, const uint16_t* up, uint16_t* out, size_t width) {
    kernels().unfilter_up16(res, up, out, width);
}
inline void unfilter_left8(const uint8_t* res, uint8_t* out, size_t width) {
    kernels().unfilter_left8(res, out, width);
}
inline void unfilter_left16(const uint8_t* res, uint16_t* out, size_t width) {
    kernels().unfilter_left16(res, out, width);
}
inline void unfilter_paeth8(const uint8_t* const* res, const uint8_t* up, uint8_t* const* out,
                            size_t rows, size_t width) {
    kernels().unfilter_paeth8(res, up, out, rows, width);
}
inline void unfilter_paeth16(const uint8_t* const* res, const uint16_t* up,
                             uint16_t* const* out, size_t rows, size_t width) {
    kernels().unfilter_paeth16(res, up, out, rows, width);
}
inline void unfilter_band8(const uint8_t* kinds, const uint8_t* const* res, const uint8_t* up,
                           uint8_t* const* out, size_t rows, size_t width) {
    kernels().unfilter_band8(kinds, res, up, out, rows, width);
}
inline void predictive_costs8(const uint8_t* row, const uint8_t* up, size_t width,
                              uint64_t costs[3]) {
    kernels().predictive_costs8(row, up, width, costs);
}
inline void paeth_emit8(const uint8_t* row, const uint8_t* up, uint8_t* out, size_t width) {
    kernels().paeth_emit8(row, up, out, width);
}
inline void lift97_step(double* target, const double* left, const double* right, size_t n,
                        double c, bool subtract) {
    kernels().lift97_step(target, left, right, n, c, subtract);
}
inline void scale_multiply(double* v, size_t n, double factor) {
    kernels().scale_multiply(v, n, factor);
}
inline void scale_divide(double* v, size_t n, double divisor) {
    kernels().scale_divide(v, n, divisor);
}
inline void lift97_steps(double* quotient, const double* dividend, double divisor,
                         const Lift97Step* steps, size_t count, size_t n) {
    kernels().lift97_steps(quotient, dividend, divisor, steps, count, n);
}
inline void inverse97_line(double* even, double* odd, size_t half, size_t load, size_t middle,
                           size_t last, const double c[5]) {
    kernels().inverse97_line(even, odd, half, load, middle, last, c);
}
inline void wavelet_samples8(const double* even, const double* odd, size_t pairs,
                             uint8_t* out) {
    kernels().wavelet_samples8(even, odd, pairs, out);
}
inline void interleave8(const uint8_t* const* planes, size_t channels, uint8_t* out,
                        size_t width, bool recorrelate) {
    kernels().interleave8(planes, channels, out, width, recorrelate);
}

// The portable references, one per kernel (the entries of portable_kernels(), except that
// the Paeth entries there run as a wavefront; these decode one row after the other).
namespace scalar {
uint32_t crc32_table(const uint8_t* data, size_t size);
uint64_t left_filter_cost(const uint8_t* row, size_t width);
void left_filter_emit(const uint8_t* row, uint8_t* out, size_t width);
void unfilter_up8(const uint8_t* res, const uint8_t* up, uint8_t* out, size_t width);
void unfilter_up16(const uint8_t* res, const uint16_t* up, uint16_t* out, size_t width);
void unfilter_left8(const uint8_t* res, uint8_t* out, size_t width);
void unfilter_left16(const uint8_t* res, uint16_t* out, size_t width);
void unfilter_paeth8(const uint8_t* const* res, const uint8_t* up, uint8_t* const* out,
                     size_t rows, size_t width);
void unfilter_paeth16(const uint8_t* const* res, const uint16_t* up, uint16_t* const* out,
                      size_t rows, size_t width);
// Writes only columns [0, width) and needs no margins.
void unfilter_band8(const uint8_t* kinds, const uint8_t* const* res, const uint8_t* up,
                    uint8_t* const* out, size_t rows, size_t width);
void predictive_costs8(const uint8_t* row, const uint8_t* up, size_t width, uint64_t costs[3]);
void paeth_emit8(const uint8_t* row, const uint8_t* up, uint8_t* out, size_t width);
void lift97_step(double* target, const double* left, const double* right, size_t n, double c,
                 bool subtract);
void scale_multiply(double* v, size_t n, double factor);
void scale_divide(double* v, size_t n, double divisor);
void lift97_steps(double* quotient, const double* dividend, double divisor,
                  const Lift97Step* steps, size_t count, size_t n);
void inverse97_line(double* even, double* odd, size_t half, size_t load, size_t middle,
                    size_t last, const double c[5]);
void wavelet_samples8(const double* even, const double* odd, size_t pairs, uint8_t* out);
void interleave8(const uint8_t* const* planes, size_t channels, uint8_t* out, size_t width,
                 bool recorrelate);
}  // namespace scalar

}  // namespace kelp::v2::simd
