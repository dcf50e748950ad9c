// Fuzz target: every kernel variant this processor offers against its portable twin on the
// same input. Byte 0 picks the kernel, byte 1 the start offset, the rest is the data.
#include <algorithm>
#include <cstring>

#include "../src/v2_simd.h"
#include "fuzz_input.h"

using namespace kelp::v2;
using namespace kelp::v2::fuzz;

namespace {

// The entry point splits an input into a selector and a body, then runs the selected check once
// for each variant table. A check cuts the body into rows or lines by integer division, so
// leftover bytes go unread and zero lengths do reach the kernels. It gives the same input to a
// simd::scalar function and to its counterpart in the table, each writing to its own buffer, and
// requires equal results. The floating-point checks compare bits, except that a NaN matches
// whatever NaN the twin produced. kKernels is the modulus for the selector, and the switch must
// cover that range: values 6 and 7 share its default case.
constexpr size_t kKernels = 8;

// The data as 16-bit samples (native order, aligned) for the 16-bit rows above.
std::vector<uint16_t> words(const uint8_t* data, size_t count) {
    std::vector<uint16_t> out(count);
    // With a count of zero the vector's data() may be null, which memcpy must not be given even
    // for zero bytes. Otherwise the caller guarantees that count * 2 bytes can be read.
    if (count != 0) std::memcpy(out.data(), data, count * 2);
    return out;
}

void rows(const simd::Kernels& t, const uint8_t* data, size_t size, bool wide) {
    // Up to 17 rows of equal width (several waves): the first holds the row above, the rest
    // residuals.
    if (size < 2) return;
    // The first byte is spent on the row count, from 1 to 17: a value of 20 gives 1 + 20 % 17 = 4
    // rows.
    const size_t count = 1 + data[0] % 17;
    data += 1;
    size -= 1;
    const size_t sample = wide ? 2 : 1;
    // One extra row is set aside for the row above. With 100 bytes left and count 4, the width is
    // 100 / 5 = 20 samples at 8 bits, or 100 / 10 = 10 at 16 bits. Short inputs give width 0,
    // which the kernels must accept.
    const size_t width = size / (sample * (count + 1));
    std::vector<const uint8_t*> res;
    // Row 0 of the input is the row above, so residual row k starts at row k + 1. These pointers
    // refer to the input itself and keep its arbitrary alignment.
    for (size_t k = 0; k < count; ++k) res.push_back(data + (k + 1) * width * sample);
    if (!wide) {
        std::vector<std::vector<uint8_t>> want(count, std::vector<uint8_t>(width)), got = want;
        std::vector<uint8_t*> wp, gp;
        for (size_t k = 0; k < count; ++k) {
            wp.push_back(want[k].data());
            gp.push_back(got[k].data());
        }
        simd::scalar::unfilter_paeth8(res.data(), data, wp.data(), count, width);
        t.unfilter_paeth8(res.data(), data, gp.data(), count, width);
        require(got == want, "paeth8 wavefront");
        // The same rows as a band in padded buffers, with predictors taken from the row
        // above's bytes.
        constexpr size_t kPad = simd::kBandPad;
        std::vector<uint8_t> kinds(count);
        // Predictor numbers 0 to 3 come from the row above. When there are more rows than columns,
        // data[k] would lie past that row and perhaps past the input, so the remaining rows take
        // 3. With width 2 and four rows, rows 2 and 3 both get 3.
        for (size_t k = 0; k < count; ++k) kinds[k] = width > k ? data[k] % 4 : 3;
        // The band kernel receives pointers kPad bytes into each buffer, which leaves kPad bytes
        // before and after the row for it to touch. The input rows lie back to back without such
        // room, so they are copied here.
        std::vector<std::vector<uint8_t>> padded_res(count, std::vector<uint8_t>(width + 2 * kPad));
        std::vector<std::vector<uint8_t>> band(count, std::vector<uint8_t>(width + 2 * kPad));
        std::vector<uint8_t> up(width + 2 * kPad);
        if (width != 0) std::memcpy(up.data() + kPad, data, width);
        std::vector<const uint8_t*> rp;
        std::vector<uint8_t*> bp;
        for (size_t k = 0; k < count; ++k) {
            if (width != 0) std::memcpy(padded_res[k].data() + kPad, res[k], width);
            rp.push_back(padded_res[k].data() + kPad);
            bp.push_back(band[k].data() + kPad);
        }
        // The twin reads the unpadded input rows and reuses the want buffers of the Paeth check,
        // while the variant reads the padded copies of the same bytes.
        simd::scalar::unfilter_band8(kinds.data(), res.data(), data, wp.data(), count, width);
        t.unfilter_band8(kinds.data(), rp.data(), up.data() + kPad, bp.data(), count, width);
        for (size_t k = 0; k < count; ++k) {
            // The comparison covers the width bytes after the leading pad, so whatever a kernel
            // leaves in the padding does not count as a difference.
            require(std::equal(want[k].begin(), want[k].end(), band[k].begin() + kPad), "band rows");
        }
    } else {
        // The row above is passed as 16-bit samples and needs an aligned copy, whereas the
        // residual rows stay byte pointers into the input.
        const std::vector<uint16_t> up = words(data, width);
        std::vector<std::vector<uint16_t>> want(count, std::vector<uint16_t>(width)), got = want;
        std::vector<uint16_t*> wp, gp;
        for (size_t k = 0; k < count; ++k) {
            wp.push_back(want[k].data());
            gp.push_back(got[k].data());
        }
        simd::scalar::unfilter_paeth16(res.data(), up.data(), wp.data(), count, width);
        t.unfilter_paeth16(res.data(), up.data(), gp.data(), count, width);
        require(got == want, "paeth16 wavefront");
    }
}

void line_kernels(const simd::Kernels& t, const uint8_t* data, size_t size, bool wide) {
    const size_t sample = wide ? 2 : 1;
    // The body is halved: the first half serves as the row above or as the source line, the second
    // as residuals. A 101-byte body gives width 50 at 8 bits and 25 at 16 bits, with one byte
    // unused.
    const size_t width = size / (2 * sample);
    const uint8_t* res = data + width * sample;
    if (!wide) {
        // Both buffers are reused by the checks that follow. Each check has already required them
        // to be equal, so the next one starts from matching contents on both sides.
        std::vector<uint8_t> want(width), got(width);
        simd::scalar::unfilter_up8(res, data, want.data(), width);
        t.unfilter_up8(res, data, got.data(), width);
        require(got == want, "up8");
        simd::scalar::unfilter_left8(res, want.data(), width);
        t.unfilter_left8(res, got.data(), width);
        require(got == want, "left8");
        simd::scalar::left_filter_emit(data, want.data(), width);
        t.left_filter_emit(data, got.data(), width);
        require(got == want, "left filter emit");
        require(simd::scalar::left_filter_cost(data, width) == t.left_filter_cost(data, width),
                "left filter cost");
        // The three costs are compared one by one, so a variant has to reproduce the exact numbers
        // and not just the same ranking.
        uint64_t costs[3], twin[3];
        simd::scalar::predictive_costs8(res, data, width, twin);
        t.predictive_costs8(res, data, width, costs);
        require(costs[0] == twin[0] && costs[1] == twin[1] && costs[2] == twin[2],
                "predictive costs");
        simd::scalar::paeth_emit8(res, data, want.data(), width);
        t.paeth_emit8(res, data, got.data(), width);
        require(got == want, "paeth emit");
    } else {
        const std::vector<uint16_t> up = words(data, width);
        std::vector<uint16_t> want(width), got(width);
        simd::scalar::unfilter_up16(res, up.data(), want.data(), width);
        t.unfilter_up16(res, up.data(), got.data(), width);
        require(got == want, "up16");
        simd::scalar::unfilter_left16(res, want.data(), width);
        t.unfilter_left16(res, got.data(), width);
        require(got == want, "left16");
    }
}

// Each variant's CRC-32 against the table.
void crc(const simd::Kernels& t, const uint8_t* data, size_t size, const char* property) {
    // The property text separates the two callers, so a failure shows whether the plain body or
    // the repeated one exposed it.
    require(t.crc32(data, size) == simd::scalar::crc32_table(data, size), property);
}

void lifting(const simd::Kernels& t, const uint8_t* data, size_t size) {
    // Three lines of doubles from the raw bytes (any bit pattern: NaN, infinities, subnormals).
    const size_t n = size / (3 * sizeof(double));
    std::vector<double> target(n), left(n), right(n);
    if (n != 0) {
        std::memcpy(target.data(), data, n * sizeof(double));
        std::memcpy(left.data(), data + n * sizeof(double), n * sizeof(double));
        std::memcpy(right.data(), data + 2 * n * sizeof(double), n * sizeof(double));
    }
    // Comparing bytes is stricter than ==, since it tells +0 from -0 and lets identical NaN bits
    // match. The empty test keeps possibly null pointers away from memcmp.
    const auto same = [](const std::vector<double>& a, const std::vector<double>& b) {
        return a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
    };
    // Both directions start from a fresh copy of target, because the step updates its line in
    // place.
    for (const bool subtract : {false, true}) {
        std::vector<double> want = target, got = target;
        simd::scalar::lift97_step(want.data(), left.data(), right.data(), n, 0.8829110762, subtract);
        t.lift97_step(got.data(), left.data(), right.data(), n, 0.8829110762, subtract);
        // NaN payloads may differ between instruction forms; compare NaN-ness there.
        for (size_t i = 0; i < n; ++i) {
            // A value differs from itself only when it is NaN. Once got is known to be NaN too, it
            // takes the twin's bits so that the byte comparison passes; a NaN only in got is left
            // as it is and fails there.
            if (want[i] != want[i]) {
                require(got[i] != got[i], "lift97 step NaN");
                got[i] = want[i];
            }
        }
        require(same(got, want), "lift97 step");
    }
    // Division and multiplication run one after the other on the same line, so the second works on
    // the output of the first and one comparison follows both.
    std::vector<double> want = target, got = target;
    simd::scalar::scale_divide(want.data(), n, 1.149604398);
    t.scale_divide(got.data(), n, 1.149604398);
    simd::scalar::scale_multiply(want.data(), n, 1.149604398);
    t.scale_multiply(got.data(), n, 1.149604398);
    for (size_t i = 0; i < n; ++i) {
        if (want[i] != want[i]) {
            require(got[i] != got[i], "scale NaN");
            got[i] = want[i];
        }
    }
    require(same(got, want), "scale");

    // NaN payloads may differ between instruction forms; compare NaN-ness there.
    const auto same_values = [&](std::vector<double>& a, std::vector<double>& b,
                                 const char* what) {
        // Here b is changed in place: its NaNs take the bits of a, so the order of arguments
        // matters and the twin's result must come first.
        for (size_t i = 0; i < a.size(); ++i) {
            if (a[i] != a[i]) {
                require(b[i] != b[i], what);
                b[i] = a[i];
            }
        }
        require(same(b, a), what);
    };
    // Fused steps on six rows made of the three lines: a chained round of the column pass
    // (with and without the division) and the same rows in other roles.
    std::vector<double> block(6 * n);
    // Row r occupies block[r * n] up to block[(r + 1) * n - 1]. Rows 3 to 5 are the lines
    // reversed, so with n = 4 the first value of row 3 is right[3].
    for (size_t i = 0; i < n; ++i) {
        block[i] = target[i];
        block[n + i] = left[i];
        block[2 * n + i] = right[i];
        block[3 * n + i] = right[n - 1 - i];
        block[4 * n + i] = target[n - 1 - i];
        block[5 * n + i] = left[n - 1 - i];
    }
    const double c[4] = {0.4435068522, 0.8829110762, -0.05298011854, -1.586134342};
    // Each triple holds row numbers within block. In this table a step's third row is the first
    // row of the step before: step 1 names row 0, step 2 row 3 and step 3 row 2. The table below
    // also names one row twice within a step, as in {1, 0, 0}.
    const size_t chained[4][3] = {{0, 3, 1}, {3, 2, 0}, {2, 5, 3}, {5, 4, 2}};
    const size_t other[4][3] = {{1, 0, 0}, {4, 1, 5}, {0, 4, 1}, {3, 2, 2}};
    for (const auto* roles : {chained, other}) {
        for (const bool divide : {false, true}) {
            // All four combinations of roles and division start from the untouched block, with
            // separate copies for the twin and the variant.
            std::vector<double> want_rows = block, got_rows = block;
            const auto run = [&](std::vector<double>& rows, bool twin) {
                simd::Lift97Step steps[4];
                for (size_t k = 0; k < 4; ++k) {
                    // The pointers are built from the rows passed in, so each run works within its
                    // own copy. With n = 4, row 3 starts at element 12.
                    steps[k] = {rows.data() + roles[k][0] * n, rows.data() + roles[k][1] * n,
                                rows.data() + roles[k][2] * n, c[k]};
                }
                // With division, the quotient goes to the row that the first step names first, and
                // the dividend is the right line outside the block. Without it both pointers are
                // null.
                double* const quotient = divide ? rows.data() + roles[0][0] * n : nullptr;
                const double* const dividend = divide ? right.data() : nullptr;
                if (twin) {
                    simd::scalar::lift97_steps(quotient, dividend, 1.149604398, steps, 4, n);
                } else {
                    t.lift97_steps(quotient, dividend, 1.149604398, steps, 4, n);
                }
            };
            run(want_rows, true);
            run(got_rows, false);
            same_values(want_rows, got_rows, "lift97 steps");
        }
    }
    // The line inverse on the whole line and cut short, then its samples.
    if (n != 0) {
        const double constants[5] = {1.149604398, c[0], c[1], c[2], c[3]};
        const size_t cut = n / 2 + 3;
        for (const bool whole : {true, false}) {
            // A cut must be shorter than the line. With n = 10 it is 8, giving load 8, middle 7
            // and last 6; with n = 6 it is 6 and is skipped, so 7 is the shortest line that gets a
            // cut run.
            if (!whole && cut >= n) continue;
            const size_t load = whole ? n : cut;
            const size_t middle = whole ? n : cut - 1, last = whole ? n : cut - 2;
            std::vector<double> want_even = target, want_odd = left;
            std::vector<double> got_even = target, got_odd = left;
            simd::scalar::inverse97_line(want_even.data(), want_odd.data(), n, load, middle, last,
                                         constants);
            t.inverse97_line(got_even.data(), got_odd.data(), n, load, middle, last,
                                 constants);
            same_values(want_even, got_even, "inverse97 line");
            same_values(want_odd, got_odd, "inverse97 line");
        }
        // Two lines of n values yield 2 * n bytes, one for each value.
        std::vector<uint8_t> samples_want(2 * n), samples_got(2 * n);
        simd::scalar::wavelet_samples8(target.data(), left.data(), n, samples_want.data());
        t.wavelet_samples8(target.data(), left.data(), n, samples_got.data());
        require(samples_got == samples_want, "wavelet samples");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t kernel = data[0] % kKernels;
    // A start offset of 0..15 moves every vector load off its natural alignment.
    const size_t offset = std::min<size_t>(data[1] % 16, size - 2);
    const uint8_t* body = data + 2 + offset;
    const size_t length = size - 2 - offset;
    // The list is built on the first input and kept for the rest of the process.
    static const std::vector<simd::KernelVariant> variants = simd::kernel_variants();
    for (const auto& variant : variants) {
    const simd::Kernels& t = variant.table;
    switch (kernel) {
        case 0: crc(t, body, length, "crc32"); break;
        case 1: line_kernels(t, body, length, false); break;
        case 2: line_kernels(t, body, length, true); break;
        case 3: rows(t, body, length, false); break;
        case 4: rows(t, body, length, true); break;
        case 5: lifting(t, body, length); break;
        default: {
            // Long inputs reach the 64-byte folding loop of the CRC many times over.
            std::vector<uint8_t> repeated;
            // The quotient left over from choosing the kernel sets the number of copies: 6 gives
            // one copy, while 254 gives 1 + 254 / 8 = 32.
            for (size_t i = 0; i < 1 + data[0] / kKernels; ++i) {
                repeated.insert(repeated.end(), body, body + length);
            }
            crc(t, repeated.data(), repeated.size(), "crc32 long");
            break;
        }
    }
    }
    return 0;
}
