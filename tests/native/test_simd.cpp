// The left-filter and row-decoder variants agree byte for byte; the CRC-32 kernels match the
// plain byte-at-a-time definition.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "v2_core.h"
#include "v2_simd.h"

using namespace kelp::v2;

namespace {

// Compares optimized kernels with simple references on the same input, over many widths, start
// addresses and data patterns. Most tests follow one path: fill buffers from a fixed-seed
// generator, run the simd::scalar function, run the dispatched or AVX2 form, and require equal
// output. Small tests with hand-computed values pin down the results themselves. For CRC-32,
// crc32_bytewise is the reference for crc32_table, which in turn is the reference for the
// dispatched and folding kernels.
uint32_t crc32_bytewise(const uint8_t* data, size_t size) {
    uint32_t crc = 0xFFFFFFFFU;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        // Bit-reflected CRC-32: each byte enters at the low end and eight shifts divide it by the
        // polynomial. The register starts as all ones and is inverted on return, so empty input
        // gives 0.
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1U) ? (crc >> 1) ^ 0xEDB88320U : crc >> 1;
    }
    return ~crc;
}

}  // namespace

TEST(LeftFilter, CostExamples) {
    struct Case {
        std::vector<uint8_t> row;
        uint64_t cost;
    };
    // The cost is the sum of left residuals read as signed bytes. {5, 250} gives 5, then 245,
    // which reads as -11, together 16. {10, 5} gives 10 + 5 = 15. A residual of 0x80 is -128 and
    // counts 128, the most one byte can add.
    const Case cases[] = {{{}, 0}, {{0x80}, 128}, {{0xFF}, 1}, {{10, 5}, 15}, {{5, 250}, 16},
                          {{0}, 0}, {{7}, 7}};
    for (const auto& c : cases) {
        EXPECT_EQ(simd::scalar::left_filter_cost(c.row.data(), c.row.size()), c.cost);
        EXPECT_EQ(simd::left_filter_cost(c.row.data(), c.row.size()), c.cost);
#if defined(__x86_64__)
        // A runtime check, because an x86-64 build may run on a processor that lacks the AVX2
        // instructions.
        if (simd::has_avx2()) {
            EXPECT_EQ(simd::avx2::left_filter_cost(c.row.data(), c.row.size()), c.cost);
        }
#endif
    }
}

TEST(LeftFilter, VariantsAgreeOnEveryWidthAndOffset) {
    std::mt19937 rng(1234);
    // Zeroed at first, so round 0 sees bytes from 0 to 2. The largest offset plus width is 3 +
    // 130, well inside 200.
    std::vector<uint8_t> buffer(200);
    for (int round = 0; round < 4; ++round) {
        for (auto& b : buffer) {
            // Alternate noisy rows and smooth ones so residual extremes (0, 0x80) appear.
            b = round % 2 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(b + (rng() % 3));
        }
        for (size_t offset = 0; offset < 4; ++offset) {
            // The range takes in the empty row, rows shorter than one 32-byte register, and rows
            // with a tail after whole registers, up to 130 = 4 x 32 + 2.
            for (size_t width = 0; width <= 130; ++width) {
                const uint8_t* row = buffer.data() + offset;
                const uint64_t expected = simd::scalar::left_filter_cost(row, width);
                // One extra 0xAA byte behind the row makes a write past width show up as a
                // difference from the twin.
                std::vector<uint8_t> want(width + 1, 0xAA), got(width + 1, 0xAA);
                simd::scalar::left_filter_emit(row, want.data(), width);
                EXPECT_EQ(simd::left_filter_cost(row, width), expected) << width;
                simd::left_filter_emit(row, got.data(), width);
                EXPECT_EQ(got, want) << "dispatcher width " << width;
#if defined(__x86_64__)
                if (simd::has_avx2()) {
                    EXPECT_EQ(simd::avx2::left_filter_cost(row, width), expected) << width;
                    std::vector<uint8_t> wide(width + 1, 0xAA);
                    simd::avx2::left_filter_emit(row, wide.data(), width);
                    EXPECT_EQ(wide, want) << "avx2 width " << width;
                }
#endif
            }
        }
    }
}

TEST(LeftFilter, EmitDefinition) {
    const uint8_t row[] = {5, 250, 250, 0};
    uint8_t out[4] = {};
    simd::left_filter_emit(row, out, 4);
    // Each output is the byte minus its left neighbour modulo 256, with 0 before the first: 250 -
    // 5 = 245, 250 - 250 = 0, and 0 - 250 wraps to 6.
    EXPECT_EQ(out[0], 5);
    EXPECT_EQ(out[1], 245);
    EXPECT_EQ(out[2], 0);
    EXPECT_EQ(out[3], 6);
}

TEST(Crc32, CheckValueAndEmpty) {
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // 0xCBF43926 is the standard CRC-32 check value for the ASCII digits 1 to 9. A null pointer is
    // accepted together with size 0.
    EXPECT_EQ(crc32(digits, 9), 0xCBF43926U);
    EXPECT_EQ(crc32(nullptr, 0), 0U);
    EXPECT_FALSE(simd::has_hardware_crc32());
}

TEST(Crc32, SliceBy8MatchesBytewise) {
    std::mt19937 rng(99);
    std::vector<uint8_t> data(300);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    for (size_t offset = 0; offset < 3; ++offset) {
        // Covers 0 to 8 whole 8-byte slices and each remainder. The later CRC tests use
        // crc32_table as their reference, so they rest on this comparison with the plain
        // definition.
        for (size_t size = 0; size <= 70; ++size) {
            EXPECT_EQ(simd::crc32_table(data.data() + offset, size),
                      crc32_bytewise(data.data() + offset, size))
                << size << "@" << offset;
        }
    }
}

TEST(Crc32, DispatchedMatchesTableOnEverySizeAndOffset) {
    std::mt19937 rng(7);
    std::vector<uint8_t> data(4200);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    for (size_t offset = 0; offset < 4; ++offset) {
        for (size_t size = 0; size <= 300; ++size) {
            EXPECT_EQ(simd::crc32(data.data() + offset, size),
                      simd::crc32_table(data.data() + offset, size))
                << size << "@" << offset;
        }
        // Longer runs around 1024 and 4096. The last one ends at 3 + 4196 = 4199 of the 4200
        // bytes, so a larger size or offset needs a larger buffer.
        for (const size_t size : {1023, 1024, 1025, 4096, 4196}) {
            EXPECT_EQ(simd::crc32(data.data() + offset, size),
                      simd::crc32_table(data.data() + offset, size))
                << size << "@" << offset;
        }
    }
}

namespace {

using FoldKernel = uint32_t (*)(uint32_t, const uint8_t*, size_t);

// The carry-less folding kernels this processor can run; the others are skipped.
std::vector<std::pair<const char*, FoldKernel>> folding_kernels() {
    // The list stays empty on other architectures or without the instructions, and the tests then
    // report a skip instead of a pass that ran nothing.
    std::vector<std::pair<const char*, FoldKernel>> kernels;
#if defined(__x86_64__)
    if (simd::has_pclmul()) kernels.emplace_back("pclmul", simd::pclmul::crc32_fold);
    if (simd::has_vpclmul()) kernels.emplace_back("vpclmul", simd::vpclmul::crc32_fold);
#endif
    return kernels;
}

}  // namespace

TEST(Crc32, FoldingMatchesTableOnPatterns) {
    const auto kernels = folding_kernels();
    if (kernels.empty()) GTEST_SKIP() << "no carry-less multiply";
    // All-zero and all-one blocks drive the folding registers to their extremes.
    for (const auto& [name, fold] : kernels) {
        for (const uint8_t fill : {0x00, 0xFF, 0x80, 0x01}) {
            // The sizes are multiples of 16 and at least 64, as in the other folding test; keep to
            // that when adding one.
            for (const size_t size : {64, 80, 128, 144, 240, 256, 272, 1 << 16}) {
                const std::vector<uint8_t> data(size, fill);
                // The kernels take and return the raw register, so the caller supplies the initial
                // all ones and inverts the result.
                const uint32_t state = fold(0xFFFFFFFFU, data.data(), size);
                EXPECT_EQ(~state, simd::crc32_table(data.data(), size))
                    << name << " " << int(fill) << "x" << size;
            }
        }
    }
}

TEST(Crc32, FoldingMatchesTableOnEveryBlockCountAndOffset) {
    const auto kernels = folding_kernels();
    if (kernels.empty()) GTEST_SKIP() << "no carry-less multiply";
    std::mt19937 rng(11);
    std::vector<uint8_t> data(4300);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    for (const auto& [name, fold] : kernels) {
        // Every block count up to several 128-byte steps with each remainder, then long runs
        // that read ahead of the folding, at every start within a 32-byte load.
        std::vector<size_t> sizes;
        for (size_t size = 64; size <= 1024; size += 16) sizes.push_back(size);
        for (const size_t size : {2288, 2304, 2320, 2432, 4096, 4240}) sizes.push_back(size);
        // The furthest read ends at 31 + 4240 = 4271, inside the 4300 bytes.
        for (size_t offset = 0; offset < 32; ++offset) {
            for (const size_t size : sizes) {
                const uint32_t state = fold(0xFFFFFFFFU, data.data() + offset, size);
                EXPECT_EQ(~state, simd::crc32_table(data.data() + offset, size))
                    << name << " " << size << "@" << offset;
            }
        }
        // A register left by an earlier call carries on: two calls give the whole's checksum.
        for (const size_t first : {64, 80, 144, 400}) {
            for (const size_t second : {64, 112, 128, 528}) {
                // The inner result is handed on without inversion, since the outer call expects a
                // raw register. Starting at byte 3 keeps both parts off 16-byte boundaries.
                const uint32_t state = fold(fold(0xFFFFFFFFU, data.data() + 3, first),
                                            data.data() + 3 + first, second);
                EXPECT_EQ(~state, simd::crc32_table(data.data() + 3, first + second))
                    << name << " " << first << "+" << second;
            }
        }
    }
}

namespace {

// Every variant of one row decoder on the same input; results compared to the scalar twin.
struct RowCase {
    const char* name;
    // Bytes per decoded sample. Widths count samples, so a row takes width * sample_bytes bytes.
    size_t sample_bytes;
    // One signature for all decoders: residual bytes, upper row, output, width in samples. The
    // wrappers cast the pointers for 16-bit samples, and those of the left decoders ignore the
    // upper row.
    std::function<void(const uint8_t*, const uint8_t*, uint8_t*, size_t)> scalar;
    // The dispatched form comes first, followed by the AVX2 form when the processor has it.
    std::vector<std::function<void(const uint8_t*, const uint8_t*, uint8_t*, size_t)>> fast;
};

std::vector<RowCase> row_cases() {
    using F = std::function<void(const uint8_t*, const uint8_t*, uint8_t*, size_t)>;
    // The casts need addresses aligned for uint16_t. The test therefore passes the starts of its
    // buffers as upper row and output, and shifts just the residual pointer, which stays a byte
    // pointer.
    const auto u16 = [](const uint8_t* p) { return reinterpret_cast<const uint16_t*>(p); };
    const auto o16 = [](uint8_t* p) { return reinterpret_cast<uint16_t*>(p); };
    std::vector<RowCase> cases;
    RowCase up8{"up8", 1, [](auto r, auto u, auto o, size_t w) { simd::scalar::unfilter_up8(r, u, o, w); },
                {[](auto r, auto u, auto o, size_t w) { simd::unfilter_up8(r, u, o, w); }}};
    // Capturing by value copies the two cast helpers into the stored function, which outlives this
    // call; captured references would dangle.
    RowCase up16{"up16", 2,
                 [=](auto r, auto u, auto o, size_t w) { simd::scalar::unfilter_up16(r, u16(u), o16(o), w); },
                 {[=](auto r, auto u, auto o, size_t w) { simd::unfilter_up16(r, u16(u), o16(o), w); }}};
    RowCase left8{"left8", 1, [](auto r, auto, auto o, size_t w) { simd::scalar::unfilter_left8(r, o, w); },
                  {[](auto r, auto, auto o, size_t w) { simd::unfilter_left8(r, o, w); }}};
    RowCase left16{"left16", 2,
                   [=](auto r, auto, auto o, size_t w) { simd::scalar::unfilter_left16(r, o16(o), w); },
                   {[=](auto r, auto, auto o, size_t w) { simd::unfilter_left16(r, o16(o), w); }}};
#if defined(__x86_64__)
    if (simd::has_avx2()) {
        up8.fast.push_back(F([](auto r, auto u, auto o, size_t w) { simd::avx2::unfilter_up8(r, u, o, w); }));
        up16.fast.push_back(F([=](auto r, auto u, auto o, size_t w) { simd::avx2::unfilter_up16(r, u16(u), o16(o), w); }));
        left8.fast.push_back(F([](auto r, auto, auto o, size_t w) { simd::avx2::unfilter_left8(r, o, w); }));
        left16.fast.push_back(F([=](auto r, auto, auto o, size_t w) { simd::avx2::unfilter_left16(r, o16(o), w); }));
    }
#endif
    // push_back copies the case, so the AVX2 variants have to be added before this point.
    cases.push_back(up8);
    cases.push_back(up16);
    cases.push_back(left8);
    cases.push_back(left16);
    return cases;
}

}  // namespace

TEST(RowDecoders, VariantsAgreeOnEveryWidthAndOffset) {
    std::mt19937 rng(4321);
    std::vector<uint8_t> res(2 * 200 + 8), up(2 * 200 + 8);
    for (const RowCase& c : row_cases()) {
        for (int round = 0; round < 3; ++round) {
            // Extreme residuals (all ones) make every carry of the running sums wrap.
            for (auto& b : res) b = round == 2 ? 0xFF : static_cast<uint8_t>(rng());
            for (auto& b : up) b = static_cast<uint8_t>(rng());
            for (size_t offset = 0; offset < 3; ++offset) {
                for (size_t width = 0; width <= 100; ++width) {
                    // Output rows are aligned samples; residuals start at any byte.
                    const size_t bytes = width * c.sample_bytes;
                    // Two guard bytes, one whole 16-bit sample, follow the row, so an overrun
                    // shows in the comparison.
                    std::vector<uint8_t> want(bytes + 2, 0xAA);
                    c.scalar(res.data() + offset, up.data(), want.data(), width);
                    for (const auto& fast : c.fast) {
                        std::vector<uint8_t> got(bytes + 2, 0xAA);
                        fast(res.data() + offset, up.data(), got.data(), width);
                        EXPECT_EQ(got, want) << c.name << " width " << width << "@" << offset;
                    }
                }
            }
        }
    }
}

TEST(RowDecoders, LeftAndUpDefinitions) {
    const uint8_t res[] = {5, 251, 0, 10};
    const uint8_t up[] = {1, 2, 3, 250};
    uint8_t out[4] = {};
    // A running sum modulo 256: 5, then 5 + 251 = 256, which wraps to 0, then 0 + 0 and 0 + 10.
    simd::unfilter_left8(res, out, 4);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{5, 0, 0, 10}));
    // Each residual plus the byte above it: 251 + 2 = 253, and 10 + 250 = 260 wraps to 4.
    simd::unfilter_up8(res, up, out, 4);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{6, 253, 3, 4}));
    const uint8_t res16[] = {0xFF, 0xFF, 0x02, 0x00};  // -1 then +2 around 2^16
    uint16_t out16[2] = {};
    // Residuals are stored low byte first. 0xFFFF + 2 = 0x10001, which wraps to 1.
    simd::unfilter_left16(res16, out16, 2);
    EXPECT_EQ(out16[0], 0xFFFF);
    EXPECT_EQ(out16[1], 1);
}

// The wavefronts decode runs of 1 to 17 rows (several waves and partial ones) over widths
// around the wave length, against the row-by-row twin, for both sample widths.
TEST(RowDecoders, PaethWaveMatchesRowByRow) {
    std::mt19937 rng(55);
    for (const size_t bytes : {size_t{1}, size_t{2}}) {
        for (size_t rows = 1; rows <= 17; ++rows) {
            for (const size_t width : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 31, 33, 70}) {
                std::vector<std::vector<uint8_t>> res(rows, std::vector<uint8_t>(width * bytes + 1));
                // About one byte in seven is arbitrary and the others are 0 to 2, so the decoded
                // rows mix smooth stretches with sudden jumps.
                for (auto& r : res) for (auto& b : r) b = static_cast<uint8_t>(rng() % 7 == 0 ? rng() : rng() % 3);
                std::vector<uint16_t> up(width + 1);
                // Byte samples are masked to 0 to 255, so the copy into up8 below loses nothing.
                for (auto& v : up) v = static_cast<uint16_t>(bytes == 1 ? rng() & 0xFF : rng());
                std::vector<std::vector<uint16_t>> want(rows, std::vector<uint16_t>(width + 1)), got = want;
                std::vector<const uint8_t*> rp;
                for (auto& r : res) rp.push_back(r.data() + 1);  // odd residual addresses
                if (bytes == 1) {
                    // The extra element behind each row starts at 0 and must match afterwards,
                    // which catches writes past width. up8 is the row above the first one; later
                    // rows predict from the output of the row before them, so a kernel that works
                    // on several rows at once must stay behind the row above.
                    std::vector<std::vector<uint8_t>> w8(rows, std::vector<uint8_t>(width + 1)), g8 = w8;
                    std::vector<uint8_t> up8(up.begin(), up.end());
                    std::vector<uint8_t*> wp, gp;
                    for (size_t k = 0; k < rows; ++k) { wp.push_back(w8[k].data()); gp.push_back(g8[k].data()); }
                    simd::scalar::unfilter_paeth8(rp.data(), up8.data(), wp.data(), rows, width);
                    simd::unfilter_paeth8(rp.data(), up8.data(), gp.data(), rows, width);
                    EXPECT_EQ(g8, w8) << "8-bit rows " << rows << " width " << width;
                } else {
                    std::vector<uint16_t*> wp, gp;
                    for (size_t k = 0; k < rows; ++k) { wp.push_back(want[k].data()); gp.push_back(got[k].data()); }
                    simd::scalar::unfilter_paeth16(rp.data(), up.data(), wp.data(), rows, width);
                    simd::unfilter_paeth16(rp.data(), up.data(), gp.data(), rows, width);
                    EXPECT_EQ(got, want) << "16-bit rows " << rows << " width " << width;
                }
            }
        }
    }
}

// Bands of rows in padded buffers, each buffer exactly as large as the margins allow (so a
// sanitizer build sees any access beyond them): rows of every predictor in any order (all
// Paeth, alternating up and Paeth as on smooth photos, lone Paeth rows, none and left
// between), 1 to 40 rows (several bands and partial ones) over widths around the 16-column
// blocks and the lane lags, dispatched and AVX2 against the row-by-row twin.
TEST(RowDecoders, BandsMatchRowByRow) {
    std::mt19937 rng(77);
    constexpr size_t kPad = simd::kBandPad;
    // Predictor codes, one per row: 3 is Paeth, 2 is up, and 0 and 1 are none and left.
    const std::vector<std::vector<uint8_t>> patterns = {
        {3}, {2, 3}, {0, 1, 2, 3}, {1, 3, 0, 3, 2, 2, 3, 1, 0}};
    for (const auto& pattern : patterns) {
        for (const size_t rows : {1, 2, 7, 8, 9, 15, 16, 17, 33, 40}) {
            for (const size_t width : {0, 1, 2, 7, 8, 9, 15, 16, 17, 31, 33, 40, 129}) {
                std::vector<uint8_t> kinds(rows);
                // Steps of 7 visit each entry of a pattern, because 7 shares no factor with the
                // lengths 1, 2, 4 and 9, and width shifts the start. With {0, 1, 2, 3} and width
                // 8, the first four rows get 0, 3, 2, 1.
                for (size_t k = 0; k < rows; ++k) kinds[k] = pattern[(k * 7 + width) % pattern.size()];
                // kPad bytes lie on each side of the columns. The pointers handed to the decoders
                // skip the left margin, so column 0 is at index kPad.
                const auto padded = [&] { return std::vector<uint8_t>(width + 2 * kPad); };
                std::vector<std::vector<uint8_t>> res(rows, padded());
                for (auto& r : res) {
                    // The margins get random bytes too, as do those of the upper row below, so a
                    // decoder that lets them influence a column differs from its twin.
                    for (auto& b : r) b = static_cast<uint8_t>(rng() % 5 == 0 ? rng() : rng() % 3);
                }
                std::vector<uint8_t> up = padded();
                for (auto& v : up) v = static_cast<uint8_t>(rng());
                std::vector<std::vector<uint8_t>> want(rows, padded()), got = want, vec = want;
                std::vector<const uint8_t*> rp;
                std::vector<uint8_t*> wp, gp, vp;
                for (size_t k = 0; k < rows; ++k) {
                    rp.push_back(res[k].data() + kPad);
                    wp.push_back(want[k].data() + kPad);
                    gp.push_back(got[k].data() + kPad);
                    vp.push_back(vec[k].data() + kPad);
                }
                // Cuts the margins off before comparing, so bytes a vector form leaves there do
                // not count as a difference.
                const auto columns = [&](const std::vector<std::vector<uint8_t>>& r) {
                    std::vector<std::vector<uint8_t>> c;
                    for (const auto& row : r) c.emplace_back(row.begin() + kPad, row.begin() + kPad + width);
                    return c;
                };
                simd::scalar::unfilter_band8(kinds.data(), rp.data(), up.data() + kPad, wp.data(), rows, width);
                simd::unfilter_band8(kinds.data(), rp.data(), up.data() + kPad, gp.data(), rows, width);
                EXPECT_EQ(columns(got), columns(want)) << "rows " << rows << " width " << width;
#if defined(__x86_64__)
                // The AVX2 function is called with at most kBandRows rows, while the dispatched
                // form above gets up to 40.
                if (simd::has_avx2() && rows <= simd::kBandRows) {
                    simd::avx2::unfilter_band8(kinds.data(), rp.data(), up.data() + kPad, vp.data(), rows, width);
                    EXPECT_EQ(columns(vec), columns(want)) << "avx2 rows " << rows << " width " << width;
                    // The margin before column 0 reads as zeros afterwards.
                    for (size_t k = 1; k < rows && width != 0; ++k) EXPECT_EQ(vec[k][kPad - 1], 0);
                }
#endif
            }
        }
    }
}

// Planes interleaved into pixels, with and without the colour transform, for one to six
// channels over widths around the 16-sample blocks: dispatched and AVX2 forms against the
// definition.
TEST(RowDecoders, InterleaveMatchesDefinition) {
    std::mt19937 rng(5);
    for (size_t channels = 1; channels <= 6; ++channels) {
        for (const bool recorrelate : {false, true}) {
            // The transform adds plane 1 to planes 0 and 2, so it needs at least three planes.
            if (recorrelate && channels < 3) continue;
            for (const size_t width : {0, 1, 15, 16, 17, 33, 100}) {
                std::vector<std::vector<uint8_t>> planes(channels, std::vector<uint8_t>(width));
                std::vector<const uint8_t*> pp;
                for (auto& p : planes) {
                    for (auto& v : p) v = static_cast<uint8_t>(rng());
                    pp.push_back(p.data());
                }
                std::vector<uint8_t> want(width * channels);
                for (size_t x = 0; x < width; ++x) {
                    for (size_t c = 0; c < channels; ++c) {
                        uint8_t v = planes[c][x];
                        // The sum is modulo 256: planes 10, 250, 20 give the pixel 4, 250, 14,
                        // from 260 and 270. Planes from 3 on are copied as they are.
                        if (recorrelate && (c == 0 || c == 2)) v = static_cast<uint8_t>(v + planes[1][x]);
                        want[x * channels + c] = v;
                    }
                }
                // Filled with 0xEE so that a position the kernel skips stands out from the
                // expected random bytes.
                std::vector<uint8_t> got(width * channels, 0xEE);
                simd::interleave8(pp.data(), channels, got.data(), width, recorrelate);
                EXPECT_EQ(got, want) << channels << " channels, width " << width;
                std::vector<uint8_t> twin(width * channels, 0xEE);
                simd::scalar::interleave8(pp.data(), channels, twin.data(), width, recorrelate);
                EXPECT_EQ(twin, want);
#if defined(__x86_64__)
                if (simd::has_avx2() && channels <= 4) {
                    std::vector<uint8_t> vec(width * channels, 0xEE);
                    simd::avx2::interleave8(pp.data(), channels, vec.data(), width, recorrelate);
                    EXPECT_EQ(vec, want) << "avx2 " << channels << " channels, width " << width;
                }
#endif
            }
        }
    }
}

// Second sample of a one-row Paeth decode with left a, upper b and upper-left c (a zero
// residual, so the sample is the prediction); the first sample decodes to a because its own
// prediction is the upper sample c.
TEST(RowDecoders, PaethTieOrder) {
    struct Case { uint8_t a, b, c, expected; };
    const Case cases[] = {
        {10, 25, 20, 10},   // |b-c| = |a+b-2c| = 5 < |a-c|: left beats upper-left
        {50, 20, 40, 20},   // |a-c| = |a+b-2c| = 10 < |b-c|: upper beats upper-left
        {30, 10, 20, 20},   // |b-c| = |a-c| = 10, |a+b-2c| = 0: upper-left
        {25, 26, 200, 25},  // no tie, left nearest
        {7, 7, 7, 7},
    };
    for (const Case& c : cases) {
        // The first prediction is c, so the residual a - c makes that sample a, the left neighbour
        // of the second. For a = 10 and c = 20 it is -10, stored as 246.
        const uint8_t res[] = {static_cast<uint8_t>(c.a - c.c), 0};
        const uint8_t up[] = {c.c, c.b};
        // The same residual sign-extended to 16 bits, low byte first: -10 is 0xFFF6, so the high
        // byte is 0xFF exactly when a < c.
        const uint8_t res16[] = {res[0], static_cast<uint8_t>(c.a < c.c ? 0xFF : 0), 0, 0};
        const uint16_t up16[] = {c.c, c.b};
        uint8_t row[2] = {}, twin[2] = {};
        uint16_t row16[2] = {};
        const uint8_t* rp[] = {res};
        const uint8_t* rp16[] = {res16};
        uint8_t* op[] = {row};
        uint8_t* tp[] = {twin};
        uint16_t* op16[] = {row16};
        simd::unfilter_paeth8(rp, up, op, 1, 2);
        simd::scalar::unfilter_paeth8(rp, up, tp, 1, 2);
        simd::unfilter_paeth16(rp16, up16, op16, 1, 2);
        EXPECT_EQ(row[0], c.a);
        EXPECT_EQ(row[1], c.expected) << int(c.a) << "," << int(c.b) << "," << int(c.c);
        EXPECT_EQ(twin[1], c.expected);
        EXPECT_EQ(row16[1], c.expected);
    }
}

// Predictive costs and Paeth residuals of byte rows: the dispatched and AVX2 forms equal the
// twin on every width and start, on noisy rows, smooth rows and rows of extremes (0/255
// neighbours drive the Paeth distances to their ends).
TEST(PredictiveEncodeKernels, VariantsAgreeOnEveryWidthAndOffset) {
    std::mt19937 rng(31);
    std::vector<uint8_t> row(150), up(150);
    for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < row.size(); ++i) {
            if (round == 0) {
                row[i] = static_cast<uint8_t>(rng());
                up[i] = static_cast<uint8_t>(rng());
            } else if (round == 1) {
                row[i] = static_cast<uint8_t>(100 + i / 3 + rng() % 4);
                up[i] = static_cast<uint8_t>(99 + i / 3 + rng() % 4);
            } else {
                row[i] = rng() % 2 ? 255 : 0;
                up[i] = rng() % 3 ? 255 : 0;
            }
        }
        for (size_t offset = 0; offset < 3; ++offset) {
            for (size_t width = 0; width <= 100; ++width) {
                const uint8_t* r = row.data() + offset;
                const uint8_t* u = up.data() + offset;
                // One call fills three sums. They are copied into vectors for the comparison
                // because == on arrays would compare addresses.
                uint64_t want[3], got[3];
                simd::scalar::predictive_costs8(r, u, width, want);
                simd::predictive_costs8(r, u, width, got);
                EXPECT_EQ(std::vector<uint64_t>(got, got + 3), std::vector<uint64_t>(want, want + 3))
                    << width << "@" << offset;
                std::vector<uint8_t> emitted(width + 1, 0xAA), twin(width + 1, 0xAA);
                simd::scalar::paeth_emit8(r, u, twin.data(), width);
                simd::paeth_emit8(r, u, emitted.data(), width);
                EXPECT_EQ(emitted, twin) << width << "@" << offset;
#if defined(__x86_64__)
                if (simd::has_avx2()) {
                    simd::avx2::predictive_costs8(r, u, width, got);
                    EXPECT_EQ(std::vector<uint64_t>(got, got + 3),
                              std::vector<uint64_t>(want, want + 3));
                }
#endif
                // The residuals the emitter writes decode back to the row.
                std::vector<uint8_t> back(width);
                // A round trip: the row comes back when emitter and decoder make the same
                // prediction for each byte, tie order included.
                const uint8_t* rp[] = {emitted.data()};
                uint8_t* op[] = {back.data()};
                simd::unfilter_paeth8(rp, u, op, 1, width);
                EXPECT_EQ(back, std::vector<uint8_t>(r, r + width));
            }
        }
    }
}

// The binary64 lifting kernels give the twin's bits for every length and start, including
// values whose sums round (mixed magnitudes) and both signs of the step.
#if defined(__x86_64__)
TEST(LiftKernels, VariantsAgreeBitForBit) {
    if (!simd::has_avx2()) GTEST_SKIP() << "no AVX2";
    std::mt19937 rng(8);
    std::uniform_real_distribution<double> small(-1.0, 1.0);
    std::vector<double> target(70), left(70), right(70);
    for (size_t i = 0; i < 70; ++i) {
        // Magnitudes from 1e-9 to 1e6 make the additions round. A different order of operations,
        // or a fused multiply-add that rounds once instead of twice, can then change the last bit.
        target[i] = small(rng) * 1e6;
        left[i] = small(rng) * (i % 3 == 0 ? 1e-9 : 300.0);
        right[i] = small(rng) * 300.0;
    }
    // Compares bit patterns rather than values, because == treats 0.0 and -0.0 as equal and a NaN
    // as unequal to itself.
    const auto bits = [](const std::vector<double>& v) {
        std::vector<uint64_t> out(v.size());
        std::memcpy(out.data(), v.data(), v.size() * sizeof(double));
        return out;
    };
    for (const bool subtract : {false, true}) {
        for (size_t offset = 0; offset < 3; ++offset) {
            for (size_t n = 0; n <= 41; ++n) {
                std::vector<double> want = target, got = target;
                // right starts at index 1 whatever the offset, so its alignment can differ from
                // that of target and left. The full 70-element vectors are compared, which also
                // covers the elements around the n lifted ones.
                simd::scalar::lift97_step(want.data() + offset, left.data() + offset,
                                          right.data() + 1, n, -1.586134342, subtract);
                simd::avx2::lift97_step(got.data() + offset, left.data() + offset,
                                        right.data() + 1, n, -1.586134342, subtract);
                EXPECT_EQ(bits(got), bits(want)) << n << "@" << offset;
                // Both start afresh, then are divided and multiplied over the same range. One
                // comparison serves both kernels, as the second works on the result of the first.
                want = target;
                got = target;
                simd::scalar::scale_divide(want.data() + offset, n, 1.149604398);
                simd::avx2::scale_divide(got.data() + offset, n, 1.149604398);
                simd::scalar::scale_multiply(want.data() + offset, n, 1.149604398);
                simd::avx2::scale_multiply(got.data() + offset, n, 1.149604398);
                EXPECT_EQ(bits(got), bits(want)) << n << "@" << offset;
            }
        }
    }
}
#endif

// Fused lifting steps: rows in several roles at once (a step's target is a later step's
// neighbour, the quotient row is lifted), up to four steps with and without the division,
// chained as in a full round of the column pass (which the vector form keeps in registers),
// not chained and chained but for one link, every length and start.
#if defined(__x86_64__)
TEST(LiftKernels, FusedStepsAgreeBitForBit) {
    if (!simd::has_avx2()) GTEST_SKIP() << "no AVX2";
    std::mt19937 rng(10);
    std::uniform_real_distribution<double> value(-300.0, 300.0);
    constexpr size_t kRow = 48;
    // Six rows of 48 values share one buffer. n + offset stays at or below 41, so a step within
    // bounds cannot reach the next row.
    std::vector<double> start(6 * kRow), source(kRow);
    for (auto& v : start) v = value(rng);
    for (auto& v : source) v = value(rng) * 1e-3;
    const auto bits = [](const std::vector<double>& v) {
        std::vector<uint64_t> out(v.size());
        std::memcpy(out.data(), v.data(), v.size() * sizeof(double));
        return out;
    };
    // Rows 0/1 are the even and odd rows of the newest pair, 2/3 the pair before, 4/5 the one
    // before that.
    const size_t chained[4][3] = {{0, 3, 1}, {3, 2, 0}, {2, 5, 3}, {5, 4, 2}};
    // An entry lists a step's target and its two neighbours. In chained, the neighbours are the
    // next step's target and the previous one's: {3, 2, 0} lifts row 3 between row 2, lifted next,
    // and row 0, lifted just before. Here that pattern is missing, and two steps have the same row
    // on both sides.
    const size_t unchained[4][3] = {{0, 1, 1}, {4, 0, 5}, {1, 4, 0}, {3, 2, 2}};
    const size_t almost[4][3] = {{0, 3, 1}, {3, 2, 0}, {2, 5, 1}, {5, 4, 2}};  // one link off
    const double c[4] = {0.4435068522, 0.8829110762, -0.05298011854, -1.586134342};
    for (const auto* roles : {chained, unchained, almost}) {
        for (size_t count = 0; count <= 4; ++count) {
            for (const bool divide : {false, true}) {
                for (size_t offset = 0; offset < 3; ++offset) {
                    for (size_t n = 0; n + offset <= 41; ++n) {
                        std::vector<double> want = start, got = start;
                        // Runs one form on the given buffer. The row pointers are built inside
                        // because want and got are separate allocations. All four steps are filled
                        // in, though the kernel is told to use the first count of them.
                        const auto run = [&](std::vector<double>& rows, bool vector) {
                            const auto row = [&](size_t r) {
                                return rows.data() + r * kRow + offset;
                            };
                            simd::Lift97Step steps[4];
                            for (size_t s = 0; s < 4; ++s) {
                                steps[s] = {row(roles[s][0]), row(roles[s][1]), row(roles[s][2]),
                                            c[s]};
                            }
                            const auto f =
                                vector ? simd::avx2::lift97_steps : simd::scalar::lift97_steps;
                            // A null first argument leaves out the division. Otherwise row 0
                            // receives source divided by 1.149604398, and in all three role tables
                            // the first step then lifts that same row.
                            f(divide ? row(0) : nullptr, source.data() + offset, 1.149604398,
                              steps, count, n);
                        };
                        run(want, false);
                        run(got, true);
                        EXPECT_EQ(bits(got), bits(want))
                            << count << " steps, divide " << divide << ", chained "
                            << (roles == chained) << ", " << n << "@" << offset;
                    }
                }
            }
        }
    }
}
#endif

// The fused line inverse gives its twin's bits on whole lines of every length and on lines
// cut short at every point, including lines too short for one block of the vector form.
#if defined(__x86_64__)
TEST(LiftKernels, LineInverseAgreesBitForBit) {
    if (!simd::has_avx2()) GTEST_SKIP() << "no AVX2";
    const double constants[5] = {1.149604398, 0.4435068522, 0.8829110762, -0.05298011854,
                                 -1.586134342};
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    // The two halves of a line start at offset and at 45. With up to 40 values each they end at 41
    // and 85, so they neither overlap nor leave the 90 elements.
    std::vector<double> start(2 * 45);
    for (size_t i = 0; i < start.size(); ++i) start[i] = value(rng) * (i % 5 == 0 ? 1e-7 : 500.0);
    const auto bits = [](const std::vector<double>& v) {
        std::vector<uint64_t> out(v.size());
        std::memcpy(out.data(), v.data(), v.size() * sizeof(double));
        return out;
    };
    for (size_t offset = 0; offset < 2; ++offset) {
        for (size_t half = 1; half <= 40; ++half) {
            // The whole line, then every cut: load pairs read, middle = load - 1, last = load - 2.
            for (size_t load = 3; load <= half; ++load) {
                // For a whole line all limits equal half. With half = 10 and load = 5, the cut has
                // middle 4 and last 3. load starts at 3 so that last is at least 1.
                const bool whole = load == half;
                const size_t middle = whole ? half : load - 1, last = whole ? half : load - 2;
                std::vector<double> want = start, got = start;
                simd::scalar::inverse97_line(want.data() + offset, want.data() + 45, half, load,
                                             middle, last, constants);
                simd::avx2::inverse97_line(got.data() + offset, got.data() + 45, half, load,
                                           middle, last, constants);
                EXPECT_EQ(bits(got), bits(want)) << half << "/" << load << "@" << offset;
            }
            // The loop above needs a half of 3 or more, so lines of one or two pairs are checked
            // here, uncut.
            if (half < 3) {
                std::vector<double> want = start, got = start;
                simd::scalar::inverse97_line(want.data() + offset, want.data() + 45, half, half,
                                             half, half, constants);
                simd::avx2::inverse97_line(got.data() + offset, got.data() + 45, half, half, half,
                                           half, constants);
                EXPECT_EQ(bits(got), bits(want)) << half << "@" << offset;
            }
        }
    }
}
#endif

// Wavelet samples: rounding at and around halves, clamping at both ends, NaN and infinities,
// negative zero, for every length and start.
TEST(WaveletSamples, VariantsAgreeOnEveryLengthAndOffset) {
    if (!simd::has_avx2()) GTEST_SKIP() << "no AVX2";
    // Adding 0.5 to 0.49999999999999994 gives exactly 1.0 in binary64, so a kernel that adds and
    // truncates can differ here from one that rounds directly. For a NaN, the x86 min and max
    // instructions return their second operand, so the operand order of a clamp decides the
    // result.
    const double special[] = {0.5,    1.5,   254.5, 255.5, 0.49999999999999994, -0.5,
                              -0.0,   -1e300, 1e300, 255.0, 254.50000000000003,  3.75,
                              std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::quiet_NaN(), 128.0};
    std::mt19937 rng(9);
    std::uniform_real_distribution<double> around(-20.0, 280.0);
    std::vector<double> even(60), odd(60);
    // Steps of 3 share no factor with 16, so the 20 special slots in even go through all 16
    // values. The ordinary values in odd lie exactly on a half, where the rounding rule shows.
    for (size_t i = 0; i < 60; ++i) {
        even[i] = i % 3 == 0 ? special[i % 16] : around(rng);
        odd[i] = i % 4 == 1 ? special[(i * 7) % 16] : std::round(around(rng)) + 0.5;
    }
    for (size_t offset = 0; offset < 3; ++offset) {
        for (size_t pairs = 0; pairs <= 41; ++pairs) {
            // The output starts at index 1, so one 0x5A byte guards each end of the 2 * pairs
            // samples.
            std::vector<uint8_t> want(2 * pairs + 2, 0x5A), got(2 * pairs + 2, 0x5A);
            simd::scalar::wavelet_samples8(even.data() + offset, odd.data() + offset, pairs,
                                           want.data() + 1);
#if defined(__x86_64__)
            simd::avx2::wavelet_samples8(even.data() + offset, odd.data() + offset, pairs,
                                         got.data() + 1);
            EXPECT_EQ(got, want) << pairs << "@" << offset;
#endif
        }
    }
    // The definition itself on a few values.
    const double e[] = {0.5, 254.49, std::numeric_limits<double>::quiet_NaN(), -3.0};
    const double o[] = {255.5, 1.4999, 2.5, 300.0};
    uint8_t out[8];
    // Outputs alternate between e and o. Halves go up and the result is clamped to 0 to 255: 0.5
    // gives 1, 255.5 gives 255, and 2.5 gives 3 where rounding to even would give 2. NaN and -3
    // both give 0.
    simd::scalar::wavelet_samples8(e, o, 4, out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 8), (std::vector<uint8_t>{1, 255, 254, 1, 0, 3, 0, 255}));
}

TEST(RuntimeInfo, DescribesMachine) {
    const RuntimeInfo info = runtime_info();
#if defined(__x86_64__)
    EXPECT_EQ(info.architecture, "x86_64");
#elif defined(__aarch64__)
    EXPECT_EQ(info.architecture, "aarch64");
#elif defined(__s390x__)
    EXPECT_EQ(info.architecture, "s390x");
#endif
    // The reported name must follow the same probe that the tests above use to decide whether AVX2
    // forms can run.
    EXPECT_EQ(info.simd, simd::has_avx2() ? "avx2" : "scalar");
    // The standard library may report 0 hardware threads when the count is unknown; this field has
    // to be at least 1.
    EXPECT_GE(info.hardware_threads, 1U);
}
