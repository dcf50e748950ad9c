// Feature detection, dispatchers, the portable kernels and the CRC-32 tables.
#include "../v2_simd.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace kelp::v2::simd {
namespace {

// Chooses, call by call, between AVX2 kernels and portable loops for the codec's row filters,
// wavelet lifting and sample packing. CPU features are probed once, on first use, and cached; the
// dispatchers at the end read that cache and fall back to the loops in the scalar namespace. The
// Paeth decoders are the exception: they run a portable wavefront whatever the processor offers.
// CRC-32 folds long inputs with carry-less multiplication where available, and uses tables built
// at compile time for the tail and for short inputs.
struct Features {
    bool avx2 = false;
    bool hardware_crc32 = false;
    bool pclmul = false;
    bool vpclmul = false;
};

bool detect_avx2() {
#if defined(__x86_64__) || defined(__i386__)
    // GCC's query checks both the CPUID bit and that the OS saved the AVX state (XGETBV).
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
#else
    return false;
#endif
}

// Carry-less multiplication plus the SSE4.1 extracts the folding kernel uses.
bool detect_pclmul() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") != 0 && __builtin_cpu_supports("sse4.1") != 0;
#else
    return false;
#endif
}

// Carry-less multiplication of 256-bit registers: the VPCLMULQDQ bit (CPUID leaf 7, ECX bit 10)
// and AVX2, the 128-bit forms the kernel ends with, and an OS that saves the ymm registers on a
// context switch (OSXSAVE set, XCR0 holding both the xmm and the ymm state).
bool detect_vpclmul() {
#if defined(__x86_64__)
    // The kernel finishes with 128-bit operations, so vpclmul is reported only where pclmul is as
    // well.
    if (!detect_pclmul()) return false;
    constexpr unsigned kOsxsave = 1U << 27;     // leaf 1, ECX
    constexpr unsigned kAvx = 1U << 28;         // leaf 1, ECX
    constexpr unsigned kAvx2 = 1U << 5;         // leaf 7, EBX
    constexpr unsigned kVpclmulqdq = 1U << 10;  // leaf 7, ECX
    constexpr unsigned kXmmYmmState = 0x6;      // XCR0 bits 1 (SSE) and 2 (AVX)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
    // Has to come before xgetbv: without OSXSAVE that instruction raises an invalid-opcode fault.
    if ((ecx & kOsxsave) == 0 || (ecx & kAvx) == 0) return false;
    unsigned xcr0 = 0, xcr0_high = 0;
    __asm__("xgetbv" : "=a"(xcr0), "=d"(xcr0_high) : "c"(0));
    // Compared with the whole mask, not with zero: an OS that saves only the xmm state gives 0x2,
    // which must be refused.
    if ((xcr0 & kXmmYmmState) != kXmmYmmState) return false;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
    return (ebx & kAvx2) != 0 && (ecx & kVpclmulqdq) != 0;
#else
    return false;
#endif
}

Features detect_features() {
    Features f;
    f.avx2 = detect_avx2();
    f.hardware_crc32 = false;
    f.pclmul = detect_pclmul();
    f.vpclmul = detect_vpclmul();
    return f;
}

// The local static is initialised on the first call, once even when threads race, so later calls
// cost only a guard check. It also works when called from another file's static initialiser.
const Features& features() {
    static const Features cached = detect_features();
    return cached;
}

struct CrcTable {
    std::array<uint32_t, 256> entries{};
};
// entries[k][b] is the register contribution of byte b once k zero bytes have followed it, which
// lets eight input bytes be looked up independently and combined by XOR.
struct CrcSlices {
    std::array<std::array<uint32_t, 256>, 8> entries{};
};

// Entry i is what the register becomes when byte i is shifted out, low bit first. For i = 128,
// seven rounds only shift it down to 1 and the eighth gives 0xEDB88320.
constexpr CrcTable make_crc_table() {
    CrcTable table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t value = i;
        for (int round = 0; round < 8; ++round) {
            value = (value & 1U) ? (value >> 1) ^ 0xEDB88320U : value >> 1;
        }
        table.entries[i] = value;
    }
    return table;
}

constexpr CrcTable kCrcTable = make_crc_table();

constexpr CrcSlices make_crc_slices() {
    CrcSlices slices{};
    slices.entries[0] = kCrcTable.entries;
    for (int k = 1; k < 8; ++k) {
        for (int i = 0; i < 256; ++i) {
            const uint32_t previous = slices.entries[k - 1][i];
            // Advances the previous slice's entry by one zero byte, the same step as the byte loop
            // in crc32_update with zero data.
            slices.entries[k][i] = (previous >> 8) ^ kCrcTable.entries[previous & 0xFF];
        }
    }
    return slices;
}

constexpr CrcSlices kCrcSlices = make_crc_slices();

// Known entries of the reflected CRC-32 table: a wrong polynomial or shift direction stops the
// build instead of changing checksums.
static_assert(kCrcTable.entries[1] == 0x77073096U, "CRC table entry 1");
static_assert(kCrcTable.entries[255] == 0x2D02EF8DU, "CRC table entry 255");

// Assembled byte by byte, so the value is little-endian on any host and p needs no alignment; the
// slice order in crc32_update depends on that byte order.
inline uint32_t load32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Reads the byte as a signed distance from zero: 3 costs 3, 253 costs 3, and 128 costs 128, the
// largest value.
inline uint32_t abs_residual(uint8_t r) { return r < 128 ? r : 256U - r; }

inline uint32_t residual16(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8);
}

// Residual x of a row: a byte, or a little-endian pair.
template <class Sample>
inline uint32_t residual_at(const uint8_t* res, size_t x) {
    if constexpr (sizeof(Sample) == 1) {
        return res[x];
    } else {
        return residual16(res + 2 * x);
    }
}

// Paeth prediction with the tie order left, upper, upper-left. With p = a + b - c the three
// distances are |b - c|, |a - c| and |a + b - 2c|; selects, no branches.
inline uint32_t paeth(int32_t a, int32_t b, int32_t c) {
    // Since p - a = b - c, the distances need no explicit p. With a = 10, b = 20, c = 12 they are
    // pa = 8, pb = 2 and pc = 6, so b is chosen. The operands are at most 16 bits wide, so nothing
    // here overflows int32_t.
    const int32_t pa = std::abs(b - c);
    const int32_t pb = std::abs(a - c);
    const int32_t pc = std::abs(a + b - 2 * c);
    const int32_t b_or_c = pb <= pc ? b : c;
    // Both comparisons must stay <=, because ties decide the prediction: encoder and decoder would
    // drift apart if one of them resolved a tie differently.
    return static_cast<uint32_t>((pa <= pb && pa <= pc) ? a : b_or_c);
}

// Decodes rows top to bottom, so the row above is complete before it is read. Missing neighbours
// in column 0 count as zero, which makes the prediction there equal to the upper sample: a = c = 0
// gives pb = 0 and pa = pc = b.
template <class Sample>
void paeth_rows_one_by_one(const uint8_t* const* res, const Sample* up, Sample* const* out,
                           size_t rows, size_t width) {
    for (size_t k = 0; k < rows; ++k) {
        const Sample* above = k == 0 ? up : out[k - 1];
        Sample* row = out[k];
        for (size_t x = 0; x < width; ++x) {
            const int32_t a = x == 0 ? 0 : row[x - 1];
            const int32_t c = x == 0 ? 0 : above[x - 1];
            // The cast wraps modulo the sample range, undoing the encoder's wrapped subtraction:
            // for bytes, residual 250 plus prediction 10 is 260, stored as 4.
            row[x] = static_cast<Sample>(residual_at<Sample>(res[k], x) + paeth(a, above[x], c));
        }
    }
}

// Rows of a wavefront: at step t row k decodes column t - k, whose upper neighbours row k - 1
// finished one step earlier. The chains of the Rows rows are independent within a step, so
// the processor overlaps them.
template <class Sample, size_t Rows>
void paeth_wave(const uint8_t* const* res, const Sample* up, Sample* const* out, size_t width) {
    const Sample* above[Rows];
    // From the second row on, these point into output that the same wave is still writing; the
    // one-column lag between rows is what keeps the reads behind the writes.
    for (size_t k = 0; k < Rows; ++k) above[k] = k == 0 ? up : out[k - 1];
    // Handles column 0 and is used on the two ramps; the steady loop repeats the formula without
    // these tests.
    const auto one = [&](size_t k, size_t x) {
        const int32_t a = x == 0 ? 0 : out[k][x - 1];
        const int32_t c = x == 0 ? 0 : above[k][x - 1];
        out[k][x] =
            static_cast<Sample>(residual_at<Sample>(res[k], x) + paeth(a, above[k][x], c));
    };
    // The ramp up takes row 0 to column Rows - 1 without checking the width, so a narrower image
    // would be written past its end.
    if (width <= Rows) {
        paeth_rows_one_by_one(res, up, out, Rows, width);
        return;
    }
    // Ramp up: steps 0 .. Rows - 1 reach the rows that have started.
    for (size_t t = 0; t < Rows; ++t) {
        // Row k at column t - k needs columns t - k and t - k - 1 of row k - 1, decoded at steps t
        // - 1 and t - 2. The order of rows within a step therefore does not matter.
        for (size_t k = 0; k <= t; ++k) one(k, t - k);
    }
    // Steady state: every row is at column 1 or beyond.
    for (size_t t = Rows; t < width; ++t) {
        for (size_t k = 0; k < Rows; ++k) {
            // t >= Rows and k <= Rows - 1 give x >= 1, so row[x - 1] and over[x - 1] exist without
            // a test.
            const size_t x = t - k;
            Sample* row = out[k];
            const Sample* over = above[k];
            row[x] = static_cast<Sample>(residual_at<Sample>(res[k], x) +
                                         paeth(row[x - 1], over[x], over[x - 1]));
        }
    }
    // Ramp down: the later rows finish their last columns.
    for (size_t t = width; t < width + Rows - 1; ++t) {
        // Skips the rows that are already finished. With width 10 and four rows, step 10 decodes
        // rows 1 to 3 at columns 9, 8 and 7, and step 12 only row 3 at column 9.
        for (size_t k = t - width + 1; k < Rows; ++k) one(k, t - k);
    }
}

template <class Sample>
void paeth_dispatch(const uint8_t* const* res, const Sample* up, Sample* const* out, size_t rows,
                    size_t width) {
    while (rows > 0) {
        // Splits the rows into waves of four and a remainder, so 7 rows run as 4 and then 3. The
        // switch turns n into a template argument, giving each wave size loops with a fixed row
        // count.
        const size_t n = rows >= 4 ? 4 : rows;
        switch (n) {
            case 4: paeth_wave<Sample, 4>(res, up, out, width); break;
            case 3: paeth_wave<Sample, 3>(res, up, out, width); break;
            case 2: paeth_wave<Sample, 2>(res, up, out, width); break;
            default: paeth_rows_one_by_one(res, up, out, 1, width); break;
        }
        // Must be read before out advances: the last row just decoded is the upper neighbour of
        // the next group's first row.
        up = out[n - 1];
        res += n;
        out += n;
        rows -= n;
    }
}

static_assert(kPaethWave >= 4, "paeth_dispatch runs waves of up to four rows");

}  // namespace

bool has_avx2() { return features().avx2; }
bool has_hardware_crc32() { return features().hardware_crc32; }
bool has_pclmul() { return features().pclmul; }
bool has_vpclmul() { return features().vpclmul; }

namespace {

// Slice-by-8 over `size` bytes from the register value `crc`.
uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t size) {
    const auto& s = kCrcSlices.entries;
    while (size >= 8) {
        // The register covers the first four bytes only, so it is XORed into low and not into
        // high.
        const uint32_t low = crc ^ load32(data);
        const uint32_t high = load32(data + 4);
        // Each byte uses the slice numbered by how many bytes of the block follow it: data[0] has
        // seven after it and takes s[7], data[7] has none and takes s[0].
        crc = s[7][low & 0xFF] ^ s[6][(low >> 8) & 0xFF] ^ s[5][(low >> 16) & 0xFF] ^
              s[4][low >> 24] ^ s[3][high & 0xFF] ^ s[2][(high >> 8) & 0xFF] ^
              s[1][(high >> 16) & 0xFF] ^ s[0][high >> 24];
        data += 8;
        size -= 8;
    }
    while (size-- > 0) crc = (crc >> 8) ^ kCrcTable.entries[(crc ^ *data++) & 0xFF];
    return crc;
}

// Below this the folding set-up costs more than the table saves.
constexpr size_t kFoldMinimum = 64;

}  // namespace

uint32_t crc32_table(const uint8_t* data, size_t size) {
    // Matches the general formula, as inverting the untouched start value 0xFFFFFFFF also gives 0.
    if (size == 0) return 0;
    return ~crc32_update(0xFFFFFFFFU, data, size);
}

uint32_t crc32(const uint8_t* data, size_t size) {
#if defined(__x86_64__)
    if (size >= kFoldMinimum) {
        // The folding kernels take whole 16-byte blocks; the table does the last few bytes.
        const Features& f = features();
        if (f.vpclmul || f.pclmul) {
            // Rounds down to a multiple of 16: for size 100 the kernel folds 96 bytes and the
            // table takes the last 4.
            const size_t body = size & ~size_t{15};
            const uint32_t state = f.vpclmul ? vpclmul::crc32_fold(0xFFFFFFFFU, data, body)
                                             : pclmul::crc32_fold(0xFFFFFFFFU, data, body);
            // The fold result is used as the raw register, not yet inverted, so the table loop can
            // continue from it; the inversion happens once, at the very end.
            return ~(body == size ? state : crc32_update(state, data + body, size - body));
        }
    }
#endif
    return crc32_table(data, size);
}

namespace scalar {

// Sums the residual magnitudes without storing the residuals. A row of 10, 12, 9 has residuals 10,
// 2, 253 and costs 10 + 2 + 3 = 15.
uint64_t left_filter_cost(const uint8_t* row, size_t width) {
    uint64_t cost = 0;
    for (size_t x = 0; x < width; ++x) {
        const uint8_t left = x == 0 ? 0 : row[x - 1];
        cost += abs_residual(static_cast<uint8_t>(row[x] - left));
    }
    return cost;
}

// Predicts from the source row, not from out, so the two must not overlap: writing in place would
// replace row[x - 1] before the next column reads it.
void left_filter_emit(const uint8_t* row, uint8_t* out, size_t width) {
    for (size_t x = 0; x < width; ++x) {
        const uint8_t left = x == 0 ? 0 : row[x - 1];
        out[x] = static_cast<uint8_t>(row[x] - left);
    }
}

void unfilter_up8(const uint8_t* res, const uint8_t* up, uint8_t* out, size_t width) {
    for (size_t x = 0; x < width; ++x) out[x] = static_cast<uint8_t>(res[x] + up[x]);
}

void unfilter_up16(const uint8_t* res, const uint16_t* up, uint16_t* out, size_t width) {
    for (size_t x = 0; x < width; ++x) {
        out[x] = static_cast<uint16_t>(residual16(res + 2 * x) + up[x]);
    }
}

void unfilter_left8(const uint8_t* res, uint8_t* out, size_t width) {
    uint8_t left = 0;
    // The running sum wraps modulo 256 and so inverts left_filter_emit: residuals 10, 2, 253 give
    // back 10, 12 and 265 - 256 = 9.
    for (size_t x = 0; x < width; ++x) out[x] = left = static_cast<uint8_t>(left + res[x]);
}

void unfilter_left16(const uint8_t* res, uint16_t* out, size_t width) {
    uint16_t left = 0;
    for (size_t x = 0; x < width; ++x) {
        // Residuals are read as little-endian pairs, while out holds native 16-bit samples; the
        // sum wraps modulo 65536.
        out[x] = left = static_cast<uint16_t>(left + residual16(res + 2 * x));
    }
}

void unfilter_paeth8(const uint8_t* const* res, const uint8_t* up, uint8_t* const* out,
                     size_t rows, size_t width) {
    paeth_rows_one_by_one(res, up, out, rows, width);
}

void unfilter_paeth16(const uint8_t* const* res, const uint16_t* up, uint16_t* const* out,
                      size_t rows, size_t width) {
    paeth_rows_one_by_one(res, up, out, rows, width);
}

// Rows may mix predictors: 0 copies, 1 adds the left sample, 2 the upper one, and any other value
// selects Paeth. Rows go strictly downwards because up and Paeth rows read the finished row above,
// whatever its own kind.
void unfilter_rows8(const uint8_t* kinds, const uint8_t* const* res, const uint8_t* up,
                    uint8_t* const* out, size_t rows, size_t width) {
    for (size_t k = 0; k < rows; ++k) {
        const uint8_t* above = k == 0 ? up : out[k - 1];
        switch (kinds[k]) {
            case 0:
                for (size_t x = 0; x < width; ++x) out[k][x] = res[k][x];
                break;
            case 1: unfilter_left8(res[k], out[k], width); break;
            case 2: unfilter_up8(res[k], above, out[k], width); break;
            // Passes a single row with the arrays shifted by k, so the callee sees it as its first
            // row and takes `above` as the upper neighbour.
            default: paeth_rows_one_by_one(res + k, above, out + k, 1, width); break;
        }
    }
}

void unfilter_band8(const uint8_t* kinds, const uint8_t* const* res, const uint8_t* up,
                    uint8_t* const* out, size_t rows, size_t width) {
    unfilter_rows8(kinds, res, up, out, rows, width);
}

void interleave8(const uint8_t* const* planes, size_t channels, uint8_t* out, size_t width,
                 bool recorrelate) {
    for (size_t x = 0; x < width; ++x, out += channels) {
        for (size_t c = 0; c < channels; ++c) out[c] = planes[c][x];
        // Channels 0 and 2 are stored as differences from channel 1, which is left unchanged;
        // further channels are only copied. This needs at least three channels. Stored 5, 100, 250
        // becomes 105, 100, 94, the last from 350 - 256.
        if (recorrelate) {
            out[0] = static_cast<uint8_t>(out[0] + out[1]);
            out[2] = static_cast<uint8_t>(out[2] + out[1]);
        }
    }
}

void lift97_step(double* target, const double* left, const double* right, size_t n, double c,
                 bool subtract) {
    for (size_t i = 0; i < n; ++i) {
        // The sum is formed before the multiplication; distributing c over the two neighbours
        // would round differently and could change the low bits.
        const double change = (left[i] + right[i]) * c;
        target[i] = subtract ? target[i] - change : target[i] + change;
    }
}

void scale_multiply(double* v, size_t n, double factor) {
    for (size_t i = 0; i < n; ++i) v[i] = v[i] * factor;
}

void scale_divide(double* v, size_t n, double divisor) {
    // Kept as a division: multiplying by a precomputed reciprocal rounds twice and can differ in
    // the last bit.
    for (size_t i = 0; i < n; ++i) v[i] = v[i] / divisor;
}

namespace {
// Clamp first (0 < NaN is false, so NaN becomes 0); in [0, 255] the truncation and the
// fraction are exact, and a fraction of one half rounds up.
inline uint8_t wavelet_sample8(double value) {
    // The argument order matters: std::max(value, 0.0) would let a NaN through, and std::min would
    // then return 255 instead of 0.
    const double clamped = std::min(255.0, std::max(0.0, value));
    const uint32_t whole = static_cast<uint32_t>(clamped);
    // 12.5 becomes 13. The sum cannot exceed 255, as a value clamped to 255 has no fraction left.
    return static_cast<uint8_t>(whole + ((clamped - static_cast<double>(whole)) >= 0.5 ? 1U : 0U));
}
}  // namespace

// Runs the optional scaling and several subtracting lifting steps in one sweep, finishing index i
// before i + 1. Steps therefore apply in array order, and a later step can use what an earlier one
// just wrote at i. An operand pointing further ahead into such a target would still see the old
// value, so the pointers must be offset to suit.
void lift97_steps(double* quotient, const double* dividend, double divisor,
                  const Lift97Step* steps, size_t count, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        // A null quotient skips the scaling, and dividend is then not read. Otherwise the value is
        // stored before the steps, so they may work on it.
        if (quotient != nullptr) quotient[i] = dividend[i] / divisor;
        for (size_t s = 0; s < count; ++s) {
            const double change = (steps[s].left[i] + steps[s].right[i]) * steps[s].c;
            steps[s].target[i] = steps[s].target[i] - change;
        }
    }
}

// Undoes the scaling and then four lifting steps on one line split into even and odd samples. The
// ranges shrink because predict reads one even sample ahead: load must reach middle + 1 and middle
// must reach last + 1, each capped at half. For last = 8 in a long line, middle = 9 and load = 10
// are enough.
void inverse97_line(double* even, double* odd, size_t half, size_t load, size_t middle,
                    size_t last, const double c[5]) {
    for (size_t i = 0; i < load; ++i) even[i] = even[i] / c[0];
    for (size_t i = 0; i < load; ++i) odd[i] = odd[i] * c[0];
    const auto update = [&](size_t from, size_t to, double k) {
        for (size_t i = from; i < to; ++i) {
            // Even sample 0 has no odd sample to its left, so odd[0] counts twice, mirroring the
            // signal at its start.
            const double change = (odd[i == 0 ? 0 : i - 1] + odd[i]) * k;
            even[i] = even[i] - change;
        }
    };
    const auto predict = [&](size_t from, size_t to, double k) {
        for (size_t i = from; i < to; ++i) {
            // The last odd sample has no even sample to its right, so even[half - 1] is used
            // twice, mirroring the end.
            const double change = (even[i] + even[i + 1 < half ? i + 1 : half - 1]) * k;
            odd[i] = odd[i] - change;
        }
    };
    // The order is fixed: each step reads the samples the previous one changed, so swapping two of
    // them gives a different signal.
    update(0, load, c[1]);
    predict(0, middle, c[2]);
    update(0, middle, c[3]);
    predict(0, last, c[4]);
}

// Writes 2 * pairs bytes, putting the even and odd halves back into alternating positions.
void wavelet_samples8(const double* even, const double* odd, size_t pairs, uint8_t* out) {
    for (size_t i = 0; i < pairs; ++i) {
        out[2 * i] = wavelet_sample8(even[i]);
        out[2 * i + 1] = wavelet_sample8(odd[i]);
    }
}

// Gathers three costs in one pass: costs[0] for no prediction, costs[1] for up and costs[2] for
// Paeth. The left filter is not among them and has its own cost function. The array is
// overwritten, not added to.
void predictive_costs8(const uint8_t* row, const uint8_t* up, size_t width, uint64_t costs[3]) {
    uint64_t none = 0, upper = 0, paeth_cost = 0;
    for (size_t x = 0; x < width; ++x) {
        const int32_t a = x == 0 ? 0 : row[x - 1];
        const int32_t c = x == 0 ? 0 : up[x - 1];
        none += abs_residual(row[x]);
        upper += abs_residual(static_cast<uint8_t>(row[x] - up[x]));
        // The unsigned difference may wrap below zero; the cast keeps its low byte, the same
        // residual that paeth_emit8 writes.
        paeth_cost += abs_residual(static_cast<uint8_t>(row[x] - paeth(a, up[x], c)));
    }
    costs[0] = none;
    costs[1] = upper;
    costs[2] = paeth_cost;
}

// Neighbours come from the source rows, which equal what the decoder has rebuilt by then, since
// the residuals lose nothing. As in left_filter_emit, out must not overlap row.
void paeth_emit8(const uint8_t* row, const uint8_t* up, uint8_t* out, size_t width) {
    for (size_t x = 0; x < width; ++x) {
        const int32_t a = x == 0 ? 0 : row[x - 1];
        const int32_t c = x == 0 ? 0 : up[x - 1];
        out[x] = static_cast<uint8_t>(row[x] - paeth(a, up[x], c));
    }
}

}  // namespace scalar

uint64_t left_filter_cost(const uint8_t* row, size_t width) {
#if defined(__x86_64__)
    if (features().avx2) return avx2::left_filter_cost(row, width);
#endif
    return scalar::left_filter_cost(row, width);
}

void left_filter_emit(const uint8_t* row, uint8_t* out, size_t width) {
#if defined(__x86_64__)
    // Returning a void call is valid C++ and leaves before the scalar fallback, so the row is not
    // filtered twice.
    if (features().avx2) return avx2::left_filter_emit(row, out, width);
#endif
    scalar::left_filter_emit(row, out, width);
}

void unfilter_up8(const uint8_t* res, const uint8_t* up, uint8_t* out, size_t width) {
#if defined(__x86_64__)
    if (features().avx2) return avx2::unfilter_up8(res, up, out, width);
#endif
    scalar::unfilter_up8(res, up, out, width);
}

void unfilter_up16(const uint8_t* res, const uint16_t* up, uint16_t* out, size_t width) {
#if defined(__x86_64__)
    if (features().avx2) return avx2::unfilter_up16(res, up, out, width);
#endif
    scalar::unfilter_up16(res, up, out, width);
}

void unfilter_left8(const uint8_t* res, uint8_t* out, size_t width) {
#if defined(__x86_64__)
    if (features().avx2) return avx2::unfilter_left8(res, out, width);
#endif
    scalar::unfilter_left8(res, out, width);
}

void unfilter_left16(const uint8_t* res, uint16_t* out, size_t width) {
#if defined(__x86_64__)
    if (features().avx2) return avx2::unfilter_left16(res, out, width);
#endif
    scalar::unfilter_left16(res, out, width);
}

void unfilter_paeth8(const uint8_t* const* res, const uint8_t* up, uint8_t* const* out,
                     size_t rows, size_t width) {
    // Sample is deduced from up, which selects byte residuals here and little-endian pairs in the
    // 16-bit version below.
    paeth_dispatch(res, up, out, rows, width);
}

void unfilter_paeth16(const uint8_t* const* res, const uint16_t* up, uint16_t* const* out,
                      size_t rows, size_t width) {
    paeth_dispatch(res, up, out, rows, width);
}

void predictive_costs8(const uint8_t* row, const uint8_t* up, size_t width, uint64_t costs[3]) {
#if defined(__x86_64__)
    if (features().avx2) return avx2::predictive_costs8(row, up, width, costs);
#endif
    scalar::predictive_costs8(row, up, width, costs);
}

void paeth_emit8(const uint8_t* row, const uint8_t* up, uint8_t* out, size_t width) {
#if defined(__x86_64__)
    if (features().avx2) return avx2::paeth_emit8(row, up, out, width);
#endif
    scalar::paeth_emit8(row, up, out, width);
}

void lift97_step(double* target, const double* left, const double* right, size_t n, double c,
                 bool subtract) {
#if defined(__x86_64__)
    if (features().avx2) return avx2::lift97_step(target, left, right, n, c, subtract);
#endif
    scalar::lift97_step(target, left, right, n, c, subtract);
}

void scale_multiply(double* v, size_t n, double factor) {
#if defined(__x86_64__)
    if (features().avx2) return avx2::scale_multiply(v, n, factor);
#endif
    scalar::scale_multiply(v, n, factor);
}

void scale_divide(double* v, size_t n, double divisor) {
#if defined(__x86_64__)
    if (features().avx2) return avx2::scale_divide(v, n, divisor);
#endif
    scalar::scale_divide(v, n, divisor);
}

void lift97_steps(double* quotient, const double* dividend, double divisor,
                  const Lift97Step* steps, size_t count, size_t n) {
#if defined(__x86_64__)
    if (features().avx2) return avx2::lift97_steps(quotient, dividend, divisor, steps, count, n);
#endif
    scalar::lift97_steps(quotient, dividend, divisor, steps, count, n);
}

void inverse97_line(double* even, double* odd, size_t half, size_t load, size_t middle,
                    size_t last, const double c[5]) {
#if defined(__x86_64__)
    if (features().avx2) return avx2::inverse97_line(even, odd, half, load, middle, last, c);
#endif
    scalar::inverse97_line(even, odd, half, load, middle, last, c);
}

void wavelet_samples8(const double* even, const double* odd, size_t pairs, uint8_t* out) {
#if defined(__x86_64__)
    if (features().avx2) return avx2::wavelet_samples8(even, odd, pairs, out);
#endif
    scalar::wavelet_samples8(even, odd, pairs, out);
}

void unfilter_band8(const uint8_t* kinds, const uint8_t* const* res, const uint8_t* up,
                    uint8_t* const* out, size_t rows, size_t width) {
#if defined(__x86_64__)
    if (features().avx2) {
        while (rows > 0) {
            // The AVX2 kernel is given at most kBandRows rows at a time, so taller inputs are cut
            // into bands; the scalar version takes any number of rows directly.
            const size_t n = rows < kBandRows ? rows : kBandRows;
            avx2::unfilter_band8(kinds, res, up, out, n, width);
            // Links the bands: the last row decoded becomes the next band's upper row, and has to
            // be picked up before out moves on.
            up = out[n - 1];
            kinds += n;
            res += n;
            out += n;
            rows -= n;
        }
        return;
    }
#endif
    scalar::unfilter_band8(kinds, res, up, out, rows, width);
}

void interleave8(const uint8_t* const* planes, size_t channels, uint8_t* out, size_t width,
                 bool recorrelate) {
#if defined(__x86_64__)
    // The AVX2 version is used for up to four channels; wider pixels take the scalar loop even on
    // AVX2 machines.
    if (channels <= 4 && features().avx2) return avx2::interleave8(planes, channels, out, width, recorrelate);
#endif
    scalar::interleave8(planes, channels, out, width, recorrelate);
}

}  // namespace kelp::v2::simd
