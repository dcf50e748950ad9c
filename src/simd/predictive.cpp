// Predictive kernels, portable: the left filter, the row decoders of every predictor, the
// Paeth wavefront, and the costs and residuals of the encoder's row trials.
#include "kernels.h"

namespace kelp::v2::simd {
namespace {

// Residual x of a row: a byte, or a little-endian pair.
template <class Sample>
inline uint32_t residual_at(const uint8_t* res, size_t x) {
    // The sample type picks the layout at compile time, so x counts samples in both cases: for
    // 16-bit samples, residual 3 sits in bytes 6 and 7.
    if constexpr (sizeof(Sample) == 1) {
        return res[x];
    } else {
        return load16le(res + 2 * x);
    }
}

// Decodes strictly in row order, since each row after the first predicts from the finished output
// row above it; `up` serves only row 0. Sums are cut to the sample type, so they wrap modulo 256
// or 65536.
template <class Sample>
void paeth_rows_one_by_one(const uint8_t* const* res, const Sample* up, Sample* const* out,
                           size_t rows, size_t width) {
    for (size_t k = 0; k < rows; ++k) {
        const Sample* above = k == 0 ? up : out[k - 1];
        Sample* row = out[k];
        for (size_t x = 0; x < width; ++x) {
            // Column 0 takes zero for the left and upper-left neighbours, which makes the Paeth
            // prediction there equal to the sample above.
            const int32_t a = x == 0 ? 0 : row[x - 1];
            const int32_t c = x == 0 ? 0 : above[x - 1];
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
    for (size_t k = 0; k < Rows; ++k) above[k] = k == 0 ? up : out[k - 1];
    const auto one = [&](size_t k, size_t x) {
        const int32_t a = x == 0 ? 0 : out[k][x - 1];
        const int32_t c = x == 0 ? 0 : above[k][x - 1];
        out[k][x] =
            static_cast<Sample>(residual_at<Sample>(res[k], x) + paeth(a, above[k][x], c));
    };
    // The ramp-up lets row 0 reach column Rows - 1, so a narrower band would be written past its
    // end: with four rows and width 2, step 2 would touch out[0][2].
    if (width <= Rows) {
        paeth_rows_one_by_one(res, up, out, Rows, width);
        return;
    }
    // Ramp up: steps 0 .. Rows - 1 reach the rows that have started.
    for (size_t t = 0; t < Rows; ++t) {
        // Step 2, for example, decodes row 0 column 2, row 1 column 1 and row 2 column 0; `one`
        // supplies the zero neighbours where a row is at column 0.
        for (size_t k = 0; k <= t; ++k) one(k, t - k);
    }
    // Steady state: every row is at column 1 or beyond.
    for (size_t t = Rows; t < width; ++t) {
        for (size_t k = 0; k < Rows; ++k) {
            // Here t >= Rows and k <= Rows - 1, so x is at least 1 and the x - 1 reads need no
            // edge test.
            const size_t x = t - k;
            Sample* row = out[k];
            const Sample* over = above[k];
            row[x] = static_cast<Sample>(residual_at<Sample>(res[k], x) +
                                         paeth(row[x - 1], over[x], over[x - 1]));
        }
    }
    // Ramp down: the later rows finish their last columns.
    for (size_t t = width; t < width + Rows - 1; ++t) {
        // Rows before t - width + 1 are already complete. With width 10 and four rows, step 10
        // decodes columns 9, 8, 7 of rows 1 to 3, and step 12 only column 9 of row 3.
        for (size_t k = t - width + 1; k < Rows; ++k) one(k, t - k);
    }
}

// Splits the rows into waves of at most four, so 10 rows run as 4, 4 and 2. The row count of a
// wave is a template argument, hence the switch.
template <class Sample>
void paeth_waves(const uint8_t* const* res, const Sample* up, Sample* const* out, size_t rows,
                 size_t width) {
    while (rows > 0) {
        const size_t n = rows >= 4 ? 4 : rows;
        switch (n) {
            case 4: paeth_wave<Sample, 4>(res, up, out, width); break;
            case 3: paeth_wave<Sample, 3>(res, up, out, width); break;
            case 2: paeth_wave<Sample, 2>(res, up, out, width); break;
            default: paeth_rows_one_by_one(res, up, out, 1, width); break;
        }
        // The last row of this wave is the upper row of the next, so it must be picked up before
        // `out` moves on.
        up = out[n - 1];
        res += n;
        out += n;
        rows -= n;
    }
}

static_assert(kPaethWave >= 4, "paeth_waves runs waves of up to four rows");

void unfilter_paeth8_waves(const uint8_t* const* res, const uint8_t* up, uint8_t* const* out,
                           size_t rows, size_t width) {
    paeth_waves(res, up, out, rows, width);
}

void unfilter_paeth16_waves(const uint8_t* const* res, const uint16_t* up, uint16_t* const* out,
                            size_t rows, size_t width) {
    paeth_waves(res, up, out, rows, width);
}

}  // namespace

namespace scalar {

// `from` must be at least 1, because the loop reads row[x - 1]. The difference wraps to a byte
// before it is costed: going from 250 to 3 gives 9, not -247.
uint64_t left_filter_cost_from(const uint8_t* row, size_t from, size_t width) {
    uint64_t cost = 0;
    for (size_t x = from; x < width; ++x) {
        cost += abs_residual(static_cast<uint8_t>(row[x] - row[x - 1]));
    }
    return cost;
}

// The first sample has no left neighbour and is costed as it stands, as if predicted from zero.
uint64_t left_filter_cost(const uint8_t* row, size_t width) {
    if (width == 0) return 0;
    return abs_residual(row[0]) + left_filter_cost_from(row, 1, width);
}

// `out` must not be `row`: the left neighbour is read after its residual has been written, so
// working in place would subtract residuals instead of samples.
void left_filter_emit_from(const uint8_t* row, uint8_t* out, size_t from, size_t width) {
    for (size_t x = from; x < width; ++x) out[x] = static_cast<uint8_t>(row[x] - row[x - 1]);
}

// Undone by unfilter_left8: samples 10, 12, 9 become 10, 2, 253, and the running sum modulo 256
// restores them.
void left_filter_emit(const uint8_t* row, uint8_t* out, size_t width) {
    if (width == 0) return;
    out[0] = row[0];
    left_filter_emit_from(row, out, 1, width);
}

void unfilter_up8(const uint8_t* res, const uint8_t* up, uint8_t* out, size_t width) {
    for (size_t x = 0; x < width; ++x) out[x] = static_cast<uint8_t>(res[x] + up[x]);
}

void unfilter_up16(const uint8_t* res, const uint16_t* up, uint16_t* out, size_t width) {
    for (size_t x = 0; x < width; ++x) {
        out[x] = static_cast<uint16_t>(load16le(res + 2 * x) + up[x]);
    }
}

// Unlike the filter helpers that take `from`, this expects pointers already advanced and `width`
// as the count still to decode. `left` is the decoded sample just before out[0], zero at the start
// of a row.
void unfilter_left8_from(const uint8_t* res, uint8_t* out, size_t width, uint8_t left) {
    for (size_t x = 0; x < width; ++x) out[x] = left = static_cast<uint8_t>(left + res[x]);
}

void unfilter_left8(const uint8_t* res, uint8_t* out, size_t width) {
    unfilter_left8_from(res, out, width, 0);
}

void unfilter_left16_from(const uint8_t* res, uint16_t* out, size_t width, uint16_t left) {
    for (size_t x = 0; x < width; ++x) {
        out[x] = left = static_cast<uint16_t>(left + load16le(res + 2 * x));
    }
}

void unfilter_left16(const uint8_t* res, uint16_t* out, size_t width) {
    unfilter_left16_from(res, out, width, 0);
}

// Gives the same samples as the wave version, which is the one install_predictive puts in the
// table.
void unfilter_paeth8(const uint8_t* const* res, const uint8_t* up, uint8_t* const* out,
                     size_t rows, size_t width) {
    paeth_rows_one_by_one(res, up, out, rows, width);
}

void unfilter_paeth16(const uint8_t* const* res, const uint16_t* up, uint16_t* const* out,
                      size_t rows, size_t width) {
    paeth_rows_one_by_one(res, up, out, rows, width);
}

// Rows of mixed predictors one after the other.
void unfilter_band8(const uint8_t* kinds, const uint8_t* const* res, const uint8_t* up,
                    uint8_t* const* out, size_t rows, size_t width) {
    for (size_t k = 0; k < rows; ++k) {
        const uint8_t* above = k == 0 ? up : out[k - 1];
        // Kinds are 0 for none, 1 for left and 2 for up; every other value decodes as Paeth.
        switch (kinds[k]) {
            case 0:
                for (size_t x = 0; x < width; ++x) out[k][x] = res[k][x];
                break;
            case 1: unfilter_left8(res[k], out[k], width); break;
            case 2: unfilter_up8(res[k], above, out[k], width); break;
            // Passed as a band of one row, so the callee takes `above` as its upper row, whichever
            // predictor produced it.
            default: paeth_rows_one_by_one(res + k, above, out + k, 1, width); break;
        }
    }
}

// Adds to `costs` in the order none, up, Paeth without clearing them, so a caller can sum column
// 0, vector blocks and the tail; the caller must zero them first. The left predictor is costed
// separately by left_filter_cost.
void predictive_costs8_from(const uint8_t* row, const uint8_t* up, size_t from, size_t width,
                            uint64_t costs[3]) {
    uint64_t none = 0, upper = 0, paeth_cost = 0;
    for (size_t x = from; x < width; ++x) {
        const int32_t a = x == 0 ? 0 : row[x - 1];
        const int32_t c = x == 0 ? 0 : up[x - 1];
        none += abs_residual(row[x]);
        upper += abs_residual(static_cast<uint8_t>(row[x] - up[x]));
        paeth_cost += abs_residual(static_cast<uint8_t>(row[x] - paeth(a, up[x], c)));
    }
    costs[0] += none;
    costs[1] += upper;
    costs[2] += paeth_cost;
}

void predictive_costs8(const uint8_t* row, const uint8_t* up, size_t width, uint64_t costs[3]) {
    costs[0] = costs[1] = costs[2] = 0;
    predictive_costs8_from(row, up, 0, width, costs);
}

// Predicts from the source rows, which equal what the decoder will have rebuilt by then. `from`
// may be 0, but `out` must not overlap `row` or `up`, whose earlier columns are still read.
void paeth_emit8_from(const uint8_t* row, const uint8_t* up, uint8_t* out, size_t from,
                      size_t width) {
    for (size_t x = from; x < width; ++x) {
        const int32_t a = x == 0 ? 0 : row[x - 1];
        const int32_t c = x == 0 ? 0 : up[x - 1];
        out[x] = static_cast<uint8_t>(row[x] - paeth(a, up[x], c));
    }
}

void paeth_emit8(const uint8_t* row, const uint8_t* up, uint8_t* out, size_t width) {
    paeth_emit8_from(row, up, out, 0, width);
}

}  // namespace scalar

// Must run before install_predictive_avx2, which replaces many of these entries; run afterwards,
// it would put the portable ones back.
void install_predictive(Kernels& k) {
    k.left_filter_family = "scalar";
    k.left_filter_cost = scalar::left_filter_cost;
    k.left_filter_emit = scalar::left_filter_emit;
    k.unfilter_up8 = scalar::unfilter_up8;
    k.unfilter_up16 = scalar::unfilter_up16;
    k.unfilter_left8 = scalar::unfilter_left8;
    k.unfilter_left16 = scalar::unfilter_left16;
    // The AVX2 installer leaves both Paeth entries alone, so the portable waves stay in use beside
    // its kernels.
    k.unfilter_paeth8 = unfilter_paeth8_waves;
    k.unfilter_paeth16 = unfilter_paeth16_waves;
    k.unfilter_band8 = scalar::unfilter_band8;
    k.predictive_costs8 = scalar::predictive_costs8;
    k.paeth_emit8 = scalar::paeth_emit8;
}

}  // namespace kelp::v2::simd
