// Internal pieces of the wavelet transform: the 1-D lifting schemes and the 2-D levels
// (wavelet_lifting.cpp), the band order and the band-wise 9/7 inverse (wavelet_bands.cpp),
// the padding and index helpers (wavelet.cpp), and the safe number conversions.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "../v2_simd.h"

namespace kelp::v2::detail {

// Deepest decomposition the transform accepts.
constexpr unsigned int kMaxWaveletLevels = 8;

// 9/7 lifting constants: the binary64 values nearest these decimals. The results are part
// of the stored format, so the constants must not be replaced by longer textbook values.
constexpr double kAlpha = -1.586134342;
constexpr double kBeta = -0.05298011854;
constexpr double kGamma = 0.8829110762;
constexpr double kDelta = 0.4435068522;
constexpr double kScale = 1.149604398;

// One line of n values in, e[0..ceil(n/2)) then o[0..floor(n/2)) out (the inverses take that
// layout back to interleaved order). Lines shorter than 2 values are returned unchanged.
std::vector<double> lift53_forward(const std::vector<double>& line);
std::vector<double> lift53_inverse(const std::vector<double>& line);
std::vector<double> lift97_forward(const std::vector<double>& line);
std::vector<double> lift97_inverse(const std::vector<double>& line);

// The levels of the 2-D transform in place on a row-major width x height plane (5/3 when
// `rev`); callers have ruled out single-value lines.
void forward_transform(std::vector<double>& plane, size_t width, size_t height, bool rev,
                       unsigned int levels);
void inverse_transform(std::vector<double>& plane, size_t width, size_t height, bool rev,
                       unsigned int levels);

// The reversible transform on integers, for planes whose values all lie within
// +-kExactIntegerLimit. One level multiplies the largest magnitude by at most 6.25 (inverse;
// 4 forward), so after kMaxWaveletLevels every value is below 2^30 x 6.25^8 < 2^52: exactly
// representable in binary64 and far from overflow. This therefore gives the same integers as
// the binary64 form above (which truncates each input toward zero first).
constexpr double kExactIntegerLimit = 1073741824.0;  // 2^30
void forward_transform_int(std::vector<int64_t>& plane, size_t width, size_t height,
                           unsigned int levels);
void inverse_transform_int(std::vector<int64_t>& plane, size_t width, size_t height,
                           unsigned int levels);
// The integer route gives the binary64 route's integers only when every value is lifted at
// least once: the first lift truncates it toward zero. With no level nothing is lifted, and
// the dequantised values are rounded as they stand (halves away from zero), not truncated.
inline bool integer_inverse_applies(bool rev, unsigned int levels) { return rev && levels > 0; }
// Truncates every value toward zero into `ints` when all lie within +-kExactIntegerLimit
// (false, with `ints` unspecified, when one does not or is NaN).
bool truncate_plane(const std::vector<double>& plane, std::vector<int64_t>& ints);

// True when a `levels`-deep transform of a width x height plane would have to lift a line of
// a single value (some side not above 2^(levels-1)); such calls are refused.
bool lifts_single_value_line(uint64_t width, uint64_t height, unsigned int levels);

// Smallest power of two that is at least max(value, 2); values above 2^31 give 2^31.
uint32_t next_power_of_two(uint32_t value);

// Half-sample mirror of `index` into [0, length) that repeats the edge sample; length >= 1.
uint32_t symmetric_index(uint32_t index, uint32_t length);

// The 9/7 inverse of one channel straight from its stored coefficients, for planes whose
// sides are both multiples of 2^levels with levels >= 1 (inverse97_bands_applies) and
// coefficients stored band by band. `stored[k]` is the band-order position of the k-th of
// `nonzeros` coefficients (strictly increasing, below width x height) and `values[k]` its
// dequantised value. Writes the top-left out_width x out_height samples (1 <= out_width <=
// width, likewise the height) as to_sample would round them from inverse_transform over the
// dequantised raster plane, bit for bit: `bytes_per_sample` (1, or 2 little-endian) bytes at
// out + y * row_stride + x * sample_step. Only the values those samples depend on are lifted.
bool inverse97_bands_applies(uint32_t width, uint32_t height, unsigned int levels);
void inverse97_bands(const uint32_t* stored, const double* values, size_t nonzeros,
                     uint32_t width, uint32_t height, unsigned int levels, uint32_t out_width,
                     uint32_t out_height, uint8_t bytes_per_sample, uint8_t* out,
                     size_t row_stride, size_t sample_step);
// The same inverse leaving the reconstructed binary64 values themselves, unrounded: value
// (x, y) at out[y * row_stride + x].
void inverse97_band_values(const uint32_t* stored, const double* values, size_t nonzeros,
                           uint32_t width, uint32_t height, unsigned int levels,
                           uint32_t out_width, uint32_t out_height, double* out,
                           size_t row_stride);

// Coefficients band by band, coarsest first, and back. Positions that no band covers (sizes
// that are not multiples of 2^levels) come out as zero.
std::vector<int64_t> reorder_subbands(const std::vector<int64_t>& coefficients, uint32_t width,
                                      uint32_t height, unsigned int levels);
std::vector<int64_t> restore_raster_order(const std::vector<int64_t>& ordered, uint32_t width,
                                          uint32_t height, unsigned int levels);
// Raster index of each stored position in that band order (entry k is where the k-th stored
// coefficient goes); positions no band covers are not listed.
std::vector<uint32_t> subband_positions(uint32_t width, uint32_t height, unsigned int levels);

// Conversions from binary64 that are defined for every double: NaN gives 0, values beyond
// the int64 range saturate. Inline: they run once per coefficient.
constexpr double kTwoTo63 = 9223372036854775808.0;

inline int64_t truncate_to_int64(double value) {
    if (std::isnan(value)) return 0;
    if (value >= kTwoTo63) return std::numeric_limits<int64_t>::max();
    if (value < -kTwoTo63) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(value);
}

// Halves away from zero.
inline int64_t round_to_int64(double value) {
    if (std::isnan(value)) return 0;
    if (value >= kTwoTo63) return std::numeric_limits<int64_t>::max();
    if (value < -kTwoTo63) return std::numeric_limits<int64_t>::min();
    const int64_t whole = static_cast<int64_t>(value);
    // Exact: below 2^52 both terms are representable, above it `value` is already whole.
    const double fraction = value - static_cast<double>(whole);
    if (fraction >= 0.5) return whole + 1;
    if (fraction <= -0.5) return whole - 1;
    return whole;
}

// A reconstructed value as a sample: rounded half away from zero, then clamped to
// [0, maximum]; NaN gives 0 (the kernel layer's rule, shared with its vector forms).
inline uint32_t to_sample(double value, uint32_t maximum) {
    return simd::round_sample(value, maximum);
}

}  // namespace kelp::v2::detail
