// The stored band order of the coefficients (coarsest band first) and the 9/7 inverse that
// runs straight from the stored bands into sample rows.
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "../v2_simd.h"
#include "wavelet.h"

namespace kelp::v2::detail {
namespace {

uint32_t shift_right(uint32_t value, unsigned int levels) {
    return levels >= 32 ? 0 : value >> levels;
}

// Visits the bands in stored order and hands each (raster index) to `visit`.
template <class Visit>
void walk_subbands(uint32_t width, uint32_t height, unsigned int levels, Visit&& visit) {
    const auto block = [&](size_t x0, size_t y0, size_t block_width, size_t block_height) {
        for (size_t y = y0; y < y0 + block_height; ++y) {
            for (size_t x = x0; x < x0 + block_width; ++x) visit(y * width + x);
        }
    };
    block(0, 0, shift_right(width, levels), shift_right(height, levels));
    for (unsigned int level = std::min(levels, 32U); level >= 1; --level) {
        const uint32_t sw = shift_right(width, level);
        const uint32_t sh = shift_right(height, level);
        block(sw, 0, sw, sh);
        block(0, sh, sw, sh);
        block(sw, sh, sw, sh);
    }
}

void check_band_input(size_t size, uint32_t width, uint32_t height) {
    if (size != static_cast<uint64_t>(width) * height) {
        throw std::invalid_argument("invalid coefficient count");
    }
}

// ---- The 9/7 inverse straight from the stored bands ---------------------------------------
//
// Each level runs as one streaming pass. The column lifting walks down the region one row
// pair (an even and an odd row) at a time with its four steps staggered, the rows being the
// lanes of every step, so that pair j is final once pair j + 2 has been read; it is then
// lifted along its rows and written out interleaved, either into the next level's low band
// or as samples. Band rows come straight from the list of stored coefficients: zeros are
// neither scaled nor copied around. Every value goes through exactly the operations of
// inverse_transform, in the same order, so the blocking changes no bit.
//
// A line is lifted only as far as the wanted output reaches. In the inverse, final value i
// of the even part depends on the inputs up to pair i + 1 and final value i of the odd part
// on those up to pair i + 2, so the first p pairs need p + 2 pairs read, first updated and
// scaled, p + 1 predicted and updated again and p given the last predict (all of them when
// the line is not longer than that: the edge repeats its last value there).
struct Reach {
    size_t load, middle, last;
};

Reach reach(size_t half, size_t pairs) {
    const size_t load = std::min(half, pairs + 2);
    if (load == half) return {half, half, half};
    return {load, load - 1, load - 2};
}

// The inverse of one line of `half` pairs in split form, as far as `r` says.
void inverse_line(double* even, double* odd, size_t half, const Reach& r) {
    static constexpr double kConstants[5] = {kScale, kDelta, kGamma, kBeta, kAlpha};
    simd::inverse97_line(even, odd, half, r.load, r.middle, r.last, kConstants);
}

// The stored coefficients of one band (entries [next, end) of the list), read row by row.
struct BandReader {
    const uint32_t* stored;
    const double* values;
    size_t next, end;
    uint64_t start;  // stored position of the band's first value
    size_t width;

    BandReader(const uint32_t* s, const double* v, size_t nonzeros, uint64_t first,
               size_t band_width, size_t band_height)
        : stored(s), values(v), start(first), width(band_width) {
        const uint64_t last = first + uint64_t{band_width} * band_height;
        next = static_cast<size_t>(std::lower_bound(s, s + nonzeros, first) - s);
        end = static_cast<size_t>(std::lower_bound(s + next, s + nonzeros, last) - s);
    }

    // The first `count` values of band row `row`, divided by the scale (the even rows of the
    // columns) or multiplied by it (the odd rows). Zeros stay zero either way. Products are
    // formed as the values are placed; quotients too when few values are stored, else the
    // row is divided four values at a time afterwards.
    template <bool Divide>
    void read(size_t row, double* out, size_t count) {
        std::fill(out, out + count, 0.0);
        const uint64_t first = start + uint64_t{row} * width;
        const uint64_t last = first + width;
        while (next < end && stored[next] < first) ++next;
        if (!Divide) {
            for (; next < end && stored[next] < last; ++next) {
                const uint64_t column = stored[next] - first;
                if (column < count) out[column] = values[next] * kScale;
            }
            return;
        }
        const size_t begin = next;
        size_t placed = 0;
        for (; next < end && stored[next] < last; ++next) {
            const uint64_t column = stored[next] - first;
            if (column < count) {
                out[column] = values[next];
                ++placed;
            }
        }
        if (2 * placed > count) {
            simd::scale_divide(out, count, kScale);
            return;
        }
        for (size_t k = begin; k < next; ++k) {
            const uint64_t column = stored[k] - first;
            if (column < count) out[column] = out[column] / kScale;
        }
    }
};

// Rounded samples of one output row held in split form, x < count.
void write_samples(const double* even, const double* odd, size_t count, uint8_t bytes_per_sample,
                   uint8_t* out, size_t sample_step, std::vector<uint8_t>& bytes) {
    if (bytes_per_sample == 1) {
        const size_t pairs = (count + 1) / 2;
        if (bytes.size() < 2 * pairs) bytes.resize(2 * pairs);
        const uint8_t* const row = bytes.data();  // a local: `out` may alias anything
        simd::wavelet_samples8(even, odd, pairs, bytes.data());
        if (sample_step == 1) {
            std::memcpy(out, row, count);
        } else {
            for (size_t x = 0; x < count; ++x) out[x * sample_step] = row[x];
        }
        return;
    }
    for (size_t x = 0; x < count; ++x) {
        const uint32_t value = to_sample((x & 1) ? odd[x >> 1] : even[x >> 1], 0xFFFF);
        out[x * sample_step] = static_cast<uint8_t>(value);
        out[x * sample_step + 1] = static_cast<uint8_t>(value >> 8);
    }
}

void check_band_shape(uint32_t width, uint32_t height, unsigned int levels, uint32_t out_width,
                      uint32_t out_height) {
    if (!inverse97_bands_applies(width, height, levels) || out_width == 0 || out_height == 0 ||
        out_width > width || out_height > height) {
        throw std::invalid_argument("invalid wavelet band shape");
    }
}

constexpr size_t kRingPad = 8;  // binary64 values: one cache line

struct BandScratch {
    std::vector<double> ring;    // four even and four odd rows of the column pass
    std::vector<double> low[2];  // a level's low band in, the next one's out
};

BandScratch& band_scratch() {
    thread_local BandScratch scratch;
    return scratch;
}

// The levels of the band-wise inverse (see inverse97_bands); emit(y, even, odd) receives
// each wanted output row y in split form, final.
template <class Emit>
void band_inverse(const uint32_t* stored, const double* values, size_t nonzeros,
                  uint32_t width, uint32_t height, unsigned int levels, uint32_t out_width,
                  uint32_t out_height, Emit&& emit) {
    BandScratch& scratch = band_scratch();
    const size_t w = width, h = height;
    if (scratch.ring.size() < 8 * (w + kRingPad)) scratch.ring.resize(8 * (w + kRingPad));
    for (auto& low : scratch.low) {
        if (low.size() < (w / 2) * (h / 2)) low.resize((w / 2) * (h / 2));
    }

    // What each level has to deliver: level 1 the wanted samples, a coarser level what the
    // next one reads of its low band.
    size_t want_w[kMaxWaveletLevels + 2], want_h[kMaxWaveletLevels + 2];
    want_w[1] = out_width;
    want_h[1] = out_height;
    for (unsigned int level = 1; level <= levels; ++level) {
        want_w[level + 1] = reach(w >> level, (want_w[level] + 1) / 2).load;
        want_h[level + 1] = reach(h >> level, (want_h[level] + 1) / 2).load;
    }

    // The coarsest band is small and dense.
    const size_t coarse = (w >> levels) * (h >> levels);
    double* source = scratch.low[0].data();
    std::fill(source, source + coarse, 0.0);
    for (size_t k = 0; k < nonzeros && stored[k] < coarse; ++k) source[stored[k]] = values[k];
    int which = 0;

    uint64_t band_start = coarse;
    double* const ring = scratch.ring.data();
    for (unsigned int level = levels; level >= 1; --level) {
        const size_t hw = w >> level, hh = h >> level, rw = 2 * hw;
        const size_t band = hw * hh;
        BandReader high_low(stored, values, nonzeros, band_start, hw, hh);
        BandReader low_high(stored, values, nonzeros, band_start + band, hw, hh);
        BandReader high_high(stored, values, nonzeros, band_start + 2 * band, hw, hh);
        band_start += 3 * band;

        const size_t out_w = want_w[level], out_h = want_h[level];
        const Reach across = reach(hw, (out_w + 1) / 2);
        const Reach down = reach(hh, (out_h + 1) / 2);
        const size_t pairs = (out_h + 1) / 2;
        double* const target = level > 1 ? scratch.low[1 - which].data() : nullptr;
        // Rows a little more than their length apart, so that no two start a multiple of
        // 4 KiB apart (a load and a store that far apart look alike to the processor).
        const size_t pitch = rw + kRingPad;
        const auto even = [&](size_t j) { return ring + (j & 3) * pitch; };
        const auto odd = [&](size_t j) { return ring + (4 + (j & 3)) * pitch; };

        for (size_t t = 0; t < pairs + 2; ++t) {
            // The steps of this round on the wanted lanes of the left half, in order, the
            // even row's division by the scale first when a row is read.
            simd::Lift97Step steps[4];
            size_t count = 0;
            double* quotient = nullptr;
            const double* dividend = nullptr;
            if (t < down.load) {
                double* const e = even(t);
                double* const o = odd(t);
                quotient = e;
                dividend = source + t * hw;
                high_low.read<true>(t, e + hw, across.load);
                low_high.read<false>(t, o, across.load);
                high_high.read<false>(t, o + hw, across.load);
                steps[count++] = {e, odd(t == 0 ? 0 : t - 1), o, kDelta};
            }
            if (t >= 1 && t - 1 < down.middle) {
                steps[count++] = {odd(t - 1), even(t - 1), even(std::min(t, hh - 1)), kGamma};
                steps[count++] = {even(t - 1), odd(t >= 2 ? t - 2 : 0), odd(t - 1), kBeta};
            }
            if (t >= 2 && t - 2 < down.last) {
                const size_t j = t - 2;
                steps[count++] = {odd(j), even(j), even(std::min(j + 1, hh - 1)), kAlpha};
            }
            simd::lift97_steps(quotient, dividend, kScale, steps, count, across.load);
            // The right half: its even rows came divided from the band.
            for (size_t s = 0; s < count; ++s) {
                steps[s] = {steps[s].target + hw, steps[s].left + hw, steps[s].right + hw,
                            steps[s].c};
            }
            simd::lift97_steps(nullptr, nullptr, kScale, steps, count, across.load);
            if (t < 2) continue;
            const size_t j = t - 2;
            if (j >= pairs) continue;
            // Pair j is final: rows 2j and 2j + 1 of this level's output.
            for (size_t part = 0; part < 2; ++part) {
                const size_t y = 2 * j + part;
                if (y >= out_h) break;
                double* const row = part == 0 ? even(j) : odd(j);
                inverse_line(row, row + hw, hw, across);
                if (target != nullptr) {
                    double* const to = target + y * rw;
                    for (size_t i = 0; i < (out_w + 1) / 2; ++i) {
                        to[2 * i] = row[i];
                        to[2 * i + 1] = row[hw + i];
                    }
                } else {
                    emit(y, row, row + hw);
                }
            }
        }
        source = target;
        which = 1 - which;
    }
}

}  // namespace

std::vector<int64_t> reorder_subbands(const std::vector<int64_t>& coefficients, uint32_t width,
                                      uint32_t height, unsigned int levels) {
    check_band_input(coefficients.size(), width, height);
    std::vector<int64_t> ordered(coefficients.size(), 0);
    size_t position = 0;
    walk_subbands(width, height, levels,
                  [&](size_t raster) { ordered[position++] = coefficients[raster]; });
    return ordered;
}

std::vector<int64_t> restore_raster_order(const std::vector<int64_t>& ordered, uint32_t width,
                                          uint32_t height, unsigned int levels) {
    check_band_input(ordered.size(), width, height);
    std::vector<int64_t> raster(ordered.size(), 0);
    size_t position = 0;
    walk_subbands(width, height, levels,
                  [&](size_t index) { raster[index] = ordered[position++]; });
    return raster;
}

std::vector<uint32_t> subband_positions(uint32_t width, uint32_t height, unsigned int levels) {
    std::vector<uint32_t> positions;
    positions.reserve(static_cast<size_t>(width) * height);
    walk_subbands(width, height, levels,
                  [&](size_t index) { positions.push_back(static_cast<uint32_t>(index)); });
    return positions;
}

bool inverse97_bands_applies(uint32_t width, uint32_t height, unsigned int levels) {
    if (levels == 0 || levels > kMaxWaveletLevels || width == 0 || height == 0) return false;
    const uint32_t unit = uint32_t{1} << levels;
    return width % unit == 0 && height % unit == 0;
}

void inverse97_bands(const uint32_t* stored, const double* values, size_t nonzeros,
                     uint32_t width, uint32_t height, unsigned int levels, uint32_t out_width,
                     uint32_t out_height, uint8_t bytes_per_sample, uint8_t* out,
                     size_t row_stride, size_t sample_step) {
    check_band_shape(width, height, levels, out_width, out_height);
    if (bytes_per_sample != 1 && bytes_per_sample != 2) {
        throw std::invalid_argument("invalid wavelet band shape");
    }
    thread_local std::vector<uint8_t> row_bytes;
    std::vector<uint8_t>& bytes = row_bytes;  // one thread-local lookup, not one per row
    band_inverse(stored, values, nonzeros, width, height, levels, out_width, out_height,
                 [&](size_t y, const double* even, const double* odd) {
                     write_samples(even, odd, out_width, bytes_per_sample, out + y * row_stride,
                                   sample_step, bytes);
                 });
}

void inverse97_band_values(const uint32_t* stored, const double* values, size_t nonzeros,
                           uint32_t width, uint32_t height, unsigned int levels,
                           uint32_t out_width, uint32_t out_height, double* out,
                           size_t row_stride) {
    check_band_shape(width, height, levels, out_width, out_height);
    band_inverse(stored, values, nonzeros, width, height, levels, out_width, out_height,
                 [&](size_t y, const double* even, const double* odd) {
                     double* const to = out + y * row_stride;
                     for (size_t x = 0; x < out_width; ++x) {
                         to[x] = (x & 1) ? odd[x >> 1] : even[x >> 1];
                     }
                 });
}

}  // namespace kelp::v2::detail
