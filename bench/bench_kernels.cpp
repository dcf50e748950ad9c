// Throughput of the tile kernels on one 256 x 256 tile of 8-bit samples, 1 and 3 channels.
//
//   cmake -S . -B build/bench -G Ninja -DKELP_BUILD_BENCH=ON -DKELP_BUILD_PYTHON=OFF
//   cmake --build build/bench && build/bench/bench_kernels
//
// MB/s counts the tile's sample bytes (width x height x channels) per second; the wavelet
// kernels run once per channel plane, as the tile coder does. Then every kernel of the
// dispatch table is timed in its portable form against each instruction set's
// (`bench_kernels --variants` runs only that part).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "codecs/wavelet_tile.h"
#include "v2_core.h"
#include "v2_simd.h"

using namespace kelp::v2;

namespace {

// Times codec kernels on synthetic tiles and prints their throughput, in two parts. The first runs
// whole encode, decode, classify and wavelet calls per channel count, preparing decoder inputs
// before the clock starts. The second walks the dispatch tables and times each overridden entry
// against its portable counterpart on the same buffers. Both parts measure through one rate
// function that repeats a callback for a minimum time, so a callback must do the same amount of
// work on every call.
constexpr uint32_t kSide = 256;
constexpr double kSecondsPerKernel = 0.25;

// A photo-like tile: smooth gradients, an edge, mild noise.
std::vector<uint8_t> natural_tile(uint8_t channels) {
    // The fixed seed gives the same noise sequence on each run, so results from two builds are
    // measured on the same tile.
    std::mt19937 random(1);
    std::normal_distribution<double> noise(0.0, 3.0);
    std::vector<uint8_t> out;
    for (uint32_t y = 0; y < kSide; ++y) {
        for (uint32_t x = 0; x < kSide; ++x) {
            for (uint8_t c = 0; c < channels; ++c) {
                // The 40 * c term shifts the phase of the sine, so channels are similar but not
                // identical.
                double v = 60 + 0.4 * x + 0.2 * y + 30 * std::sin((x + 2 * y + 40 * c) / 23.0);
                if (x > 170 && y < 90) v += 50;
                // Clamping must come before the cast: near the right edge the raised area can pass
                // 255 even without noise, and converting an out-of-range double to uint8_t is
                // undefined.
                out.push_back(static_cast<uint8_t>(std::clamp(v + noise(random), 0.0, 255.0)));
            }
        }
    }
    return out;
}

// At most 200 colours, in flat regions with a few stripes.
std::vector<uint8_t> palette_tile(uint8_t channels) {
    std::vector<uint8_t> out;
    for (uint32_t y = 0; y < kSide; ++y) {
        for (uint32_t x = 0; x < kSide; ++x) {
            // For x = 30, y = 60 this is 2 * 7 + 2 * 3 + 1 = 21; the last term draws a one-pixel
            // stripe at every fifth column.
            const uint32_t colour = ((x / 13) * 7 + (y / 29) * 3 + (x % 5 == 0)) % 200;
            // Each channel is a multiple of the same index, wrapped to a byte: colour 100 gives
            // 100, 200, 44. Pixels with equal indices are therefore equal in every channel, and
            // adding channels cannot add colours.
            for (uint8_t c = 0; c < channels; ++c)
                out.push_back(static_cast<uint8_t>(colour * (c + 1)));
        }
    }
    return out;
}

// MB/s of `run` (one warm-up call, then calls for at least `seconds`).
double rate(const std::function<void()>& run, double bytes_per_run,
            double seconds = kSecondsPerKernel / 2) {
    using Clock = std::chrono::steady_clock;
    run();
    size_t rounds = 0;
    const auto start = Clock::now();
    double elapsed = 0.0;
    // The clock is read after each call, so at least one call is timed and the total may overrun
    // the limit by up to one call. The division below uses the measured time, not the requested
    // one.
    do {
        run();
        ++rounds;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < seconds);
    // For example, 1000 runs over 65,536 bytes in 0.125 s give about 524.3 MB/s.
    return bytes_per_run * rounds / elapsed / 1e6;
}

// One kernel of the portable table against the same entry of another table (an instruction
// set's), alternating, best of three each; skipped where that set does not override it.
template <class Entry>
void compare(const char* kernel, double bytes_per_run, const simd::KernelVariant& variant,
             Entry entry, const std::function<void(const simd::Kernels&)>& run) {
    const simd::Kernels& portable = simd::portable_kernels();
    // The entry is a pointer to a member of Kernels, so the same selector reads the function
    // pointer from both tables. Equal pointers mean the variant uses the portable function, and a
    // comparison would only show noise.
    if (portable.*entry == variant.table.*entry) return;
    double best_portable = 0.0, best_variant = 0.0;
    for (int round = 0; round < 3; ++round) {
        // Keeping the highest rate discards rounds slowed by other load, and alternating the two
        // sides spreads slow drifts over both. With the default duration each side gets three
        // timed stretches of at least 0.125 s.
        best_portable = std::max(best_portable, rate([&] { run(portable); }, bytes_per_run));
        best_variant = std::max(best_variant, rate([&] { run(variant.table); }, bytes_per_run));
    }
    std::printf("%-34s portable %9.1f MB/s  %-9s %9.1f MB/s  x%.2f\n", kernel, best_portable,
                variant.name.c_str(), best_variant, best_variant / best_portable);
}

// Every kernel of the table on the rows of one 256 x 256 plane (byte samples, or 128 two-byte
// samples per row for the 16-bit kernels), the wavelet kernels on binary64 values: the
// portable table against each instruction set's. MB/s counts sample bytes, or values for
// the binary64 kernels ("per value").
void bench_variants() {
    const std::vector<uint8_t> plane = natural_tile(1);
    const std::vector<uint8_t> second = palette_tile(1);
    std::vector<uint8_t> out(plane.size());
    const size_t w = kSide;
    const double bytes = static_cast<double>(plane.size());
    using K = simd::Kernels;
    // Adapts a one-row kernel to the whole-table callback that compare expects. The kernel is
    // captured by value because the returned lambda outlives this parameter, while the buffers are
    // captured by reference and live until the function ends.
    const auto rows = [&](auto kernel) {
        return [&, kernel](const K& t) {
            // Starting at row 1 guarantees that a row above exists. The kernel receives the source
            // row, the output row above and the output row to fill, so kernels that predict from
            // above read what the previous iteration wrote.
            for (size_t y = 1; y < kSide; ++y) {
                kernel(t, plane.data() + y * w, out.data() + (y - 1) * w, out.data() + y * w);
            }
        };
    };
    constexpr size_t kPad = simd::kBandPad;
    const size_t pitch = w + 2 * kPad;
    // Each row has kPad spare bytes on both sides, and the row pointers below are moved past the
    // left padding.
    std::vector<uint8_t> padded_res(kSide * pitch), padded_out((kSide + 1) * pitch);
    for (size_t y = 0; y < kSide; ++y) std::copy_n(plane.data() + y * w, w, padded_res.data() + y * pitch + kPad);
    // Paeth rows in bands as the tile decoder holds them: padded rows, 16 at a time.
    const auto band = [&](const K& t) {
        // The list names 16 kinds, so it has to be extended if kBandRows grows; elements without
        // an initialiser would be zero.
        const uint8_t kinds[simd::kBandRows] = {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3};
        // With 16-row bands y takes the values 1, 17, up to 225, and the last band ends at row
        // 240. The condition keeps a partial band from reading past the plane. Each band gets the
        // last row of the band before it as its row above, so bands must run in ascending order.
        for (size_t y = 1; y + simd::kBandRows <= kSide; y += simd::kBandRows) {
            const uint8_t* res[simd::kBandRows];
            uint8_t* band_rows[simd::kBandRows];
            for (size_t k = 0; k < simd::kBandRows; ++k) {
                res[k] = padded_res.data() + (y + k) * pitch + kPad;
                band_rows[k] = padded_out.data() + (y + k) * pitch + kPad;
            }
            t.unfilter_band8(kinds, res, padded_out.data() + (y - 1) * pitch + kPad, band_rows,
                             simd::kBandRows, w);
        }
    };
    // These buffers are filled once and never reset between kernels or variants, so a kernel that
    // works in place starts from what earlier calls left there.
    std::vector<double> target(plane.begin(), plane.end()), other(plane.begin(), plane.end());
    std::vector<double> even(second.begin(), second.end());
    const double doubles = static_cast<double>(target.size());
    const double constants[5] = {1.149604398, 0.4435068522, 0.8829110762, -0.05298011854,
                                 -1.586134342};
    std::vector<uint8_t> pixels(3 * plane.size());
    uint64_t costs[3];
    // Results are folded into a volatile variable so that the optimiser cannot drop the calls as
    // unused. The separate read and write avoid compound assignment on a volatile, which C++20
    // deprecates.
    volatile uint64_t sink = 0;
    for (const simd::KernelVariant& v : simd::kernel_variants()) {
        if (v.name == "scalar") continue;
        compare("crc32 (64 KiB)", bytes, v, &K::crc32,
                [&](const K& t) { sink = sink + t.crc32(plane.data(), plane.size()); });
        compare("left_filter_cost", bytes, v, &K::left_filter_cost,
                rows([&](const K& t, const uint8_t* r, const uint8_t*, uint8_t*) { sink = sink + t.left_filter_cost(r, w); }));
        compare("left_filter_emit", bytes, v, &K::left_filter_emit,
                rows([w](const K& t, const uint8_t* r, const uint8_t*, uint8_t* o) { t.left_filter_emit(r, o, w); }));
        compare("unfilter_up8", bytes, v, &K::unfilter_up8,
                rows([w](const K& t, const uint8_t* r, const uint8_t* u, uint8_t* o) { t.unfilter_up8(r, u, o, w); }));
        compare("unfilter_left8", bytes, v, &K::unfilter_left8,
                rows([w](const K& t, const uint8_t* r, const uint8_t*, uint8_t* o) { t.unfilter_left8(r, o, w); }));
        compare("unfilter_up16", bytes, v, &K::unfilter_up16,
                rows([w](const K& t, const uint8_t* r, const uint8_t* u, uint8_t* o) {
                    // Rows start at multiples of 256 bytes, so viewing them as uint16_t keeps the
                    // alignment. The count is in samples: 256 bytes are 128 of them.
                    t.unfilter_up16(r, reinterpret_cast<const uint16_t*>(u), reinterpret_cast<uint16_t*>(o), w / 2);
                }));
        compare("unfilter_left16", bytes, v, &K::unfilter_left16,
                rows([w](const K& t, const uint8_t* r, const uint8_t*, uint8_t* o) {
                    t.unfilter_left16(r, reinterpret_cast<uint16_t*>(o), w / 2);
                }));
        compare("unfilter_band8 (Paeth rows)", bytes, v, &K::unfilter_band8, band);
        compare("predictive_costs8", bytes, v, &K::predictive_costs8,
                rows([&](const K& t, const uint8_t* r, const uint8_t* u, uint8_t*) { t.predictive_costs8(r, u, w, costs); sink = sink + costs[2]; }));
        compare("paeth_emit8", bytes, v, &K::paeth_emit8,
                rows([w](const K& t, const uint8_t* r, const uint8_t* u, uint8_t* o) { t.paeth_emit8(r, u, o, w); }));
        compare("interleave8 (3 planes)", bytes, v, &K::interleave8, [&](const K& t) {
            const uint8_t* planes[3] = {plane.data(), second.data(), plane.data()};
            t.interleave8(planes, 3, pixels.data(), plane.size(), true);
        });
        compare("lift97_step (per value)", doubles, v, &K::lift97_step, [&](const K& t) {
            // The second neighbour pointer is one value ahead, so the count is one less than the
            // size to keep its last read inside the buffer.
            t.lift97_step(target.data(), other.data(), other.data() + 1, target.size() - 1, 1e-9, true);
        });
        compare("scale_divide (per value)", doubles, v, &K::scale_divide,
                [&](const K& t) { t.scale_divide(target.data(), target.size(), 1.0000001); });
        compare("lift97_steps, 4 chained (per lane)", doubles / 6, v, &K::lift97_steps, [&](const K& t) {
            // Splits the buffer into six lanes of 65,536 / 6 = 10,922 values; the four left over
            // are not used. The rate is likewise based on a sixth of the values.
            const size_t n = target.size() / 6;
            double* r[6];
            for (size_t k = 0; k < 6; ++k) r[k] = target.data() + k * n;
            // The steps form a chain: the first row of each one is the third row of the next
            // (r[0], then r[3], then r[2]), so changing the order would change the dependencies
            // being measured.
            const simd::Lift97Step steps[4] = {{r[0], r[3], r[1], 1e-9}, {r[3], r[2], r[0], 1e-9},
                                               {r[2], r[5], r[3], 1e-9}, {r[5], r[4], r[2], 1e-9}};
            t.lift97_steps(r[0], other.data(), 1.0000001, steps, 4, n);
        });
        compare("inverse97_line (per value)", doubles, v, &K::inverse97_line, [&](const K& t) {
            for (size_t y = 0; y < kSide; ++y) {
                double* line = target.data() + y * w;
                // Each 256-value row is passed as two halves of 128, the second starting at line +
                // w / 2.
                t.inverse97_line(line, line + w / 2, w / 2, w / 2, w / 2, w / 2, constants);
            }
        });
        compare("wavelet_samples8 (per value)", doubles, v, &K::wavelet_samples8, [&](const K& t) {
            t.wavelet_samples8(even.data(), other.data(), even.size(), pixels.data());
        });
    }
}

// Runs for the full kSecondsPerKernel, twice the default used by compare. The callback must cover
// all channels of the tile once, since the byte count includes them: 196,608 for three channels.
void report(const char* kernel, uint8_t channels, const std::function<void()>& run) {
    const double bytes = static_cast<double>(kSide) * kSide * channels;
    std::printf("%-28s %2u ch  %9.1f MB/s\n", kernel, channels, rate(run, bytes, kSecondsPerKernel));
}

// Encodes each input once before timing its decoder, so decode figures contain no encoding work.
void bench(uint8_t channels) {
    const std::vector<uint8_t> natural = natural_tile(channels);
    const std::vector<uint8_t> flat = palette_tile(channels);
    // The last field is the row stride in bytes; rows are packed, so it is 768 for three channels.
    const ImageView view{natural.data(), kSide, kSide, channels, 1, size_t{kSide} * channels};
    const ImageView flat_view{flat.data(), kSide, kSide, channels, 1, size_t{kSide} * channels};
    volatile size_t sink = 0;

    report("classify", channels, [&] { sink = sink + static_cast<size_t>(classify_tile(view)); });

    const std::vector<uint8_t> predictive = encode_predictive(view);
    report("encode_predictive", channels, [&] { sink = sink + encode_predictive(view).size(); });
    report("decode_predictive", channels, [&] {
        sink = sink +
               decode_predictive(predictive.data(), predictive.size(), kSide, kSide, channels, 1)
                   .size();
    });

    // The palette coder gets the flat tile because its number of colours is bounded, which the
    // noisy tile does not guarantee.
    const std::vector<uint8_t> palette = encode_palette(flat_view);
    report("encode_palette", channels, [&] { sink = sink + encode_palette(flat_view).size(); });
    report("decode_palette", channels, [&] {
        sink =
            sink + decode_palette(palette.data(), palette.size(), kSide, kSide, channels, 1).size();
    });

    // One plane per channel, de-interleaved once outside the timed part.
    std::vector<std::vector<uint8_t>> planes(channels, std::vector<uint8_t>(kSide * kSide));
    // Sample c of pixel i sits at i * channels + c: channel 2 of pixel 10 is byte 32 in a
    // three-channel tile.
    for (size_t i = 0; i < planes[0].size(); ++i) {
        for (uint8_t c = 0; c < channels; ++c) planes[c][i] = natural[i * channels + c];
    }
    // The reversible pass (5/3) uses a step of 1.0 and the other one (9/7) uses 7.5. Forward and
    // inverse must be given the same settings, or the inverse would interpret the coefficients
    // differently.
    for (const bool rev : {true, false}) {
        const double q = rev ? 1.0 : 7.5;
        std::vector<std::vector<int64_t>> coefficients;
        for (const auto& plane : planes) {
            coefficients.push_back(wavelet_forward(plane.data(), kSide, kSide, 1, rev, 3, q));
        }
        report(rev ? "wavelet_forward 5/3" : "wavelet_forward 9/7", channels, [&] {
            for (const auto& plane : planes) {
                sink = sink + wavelet_forward(plane.data(), kSide, kSide, 1, rev, 3, q).size();
            }
        });
        report(rev ? "wavelet_inverse 5/3" : "wavelet_inverse 9/7", channels, [&] {
            for (const auto& c : coefficients) {
                sink =
                    sink + wavelet_inverse(c.data(), c.size(), kSide, kSide, 1, rev, 3, q).size();
            }
        });
    }

    for (const bool lossless : {true, false}) {
        std::vector<uint8_t> reconstructed;
        // This payload feeds only the decode timing below. The timed encoder calls make their own
        // output, and in the lossy case also pass a reconstruction buffer.
        const std::vector<uint8_t> payload =
            detail::encode_wavelet_tile(view, 6, lossless, nullptr, 1.0f);
        report(lossless ? "encode_wavelet_tile lossless" : "encode_wavelet_tile lossy", channels,
               [&] {
                   sink = sink + detail::encode_wavelet_tile(
                                     view, 6, lossless, lossless ? nullptr : &reconstructed, 1.0f)
                                     .size();
               });
        report(lossless ? "decode_wavelet_tile lossless" : "decode_wavelet_tile lossy", channels,
               [&] {
                   sink = sink + detail::decode_wavelet_tile(payload.data(), payload.size(), kSide,
                                                             kSide, channels, 1)
                                     .size();
               });
    }
}

}  // namespace

// The option is recognised only as the first argument. The variant comparison runs either way; the
// option just leaves out the per-codec part.
int main(int argc, char** argv) {
    const bool variants_only = argc > 1 && std::string(argv[1]) == "--variants";
    if (!variants_only) {
        for (const uint8_t channels : {uint8_t{1}, uint8_t{3}}) bench(channels);
    }
    bench_variants();
    return 0;
}
