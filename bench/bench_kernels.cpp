// Throughput of the tile kernels on one 256 x 256 tile of 8-bit samples, 1 and 3 channels.
//
//   cmake -S . -B build/bench -G Ninja -DKELP_BUILD_BENCH=ON -DKELP_BUILD_PYTHON=OFF
//   cmake --build build/bench && build/bench/bench_kernels
//
// MB/s counts the tile's sample bytes (width x height x channels) per second; the wavelet
// kernels run once per channel plane, as the tile coder does.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

#include "codecs/wavelet_tile.h"
#include "v2_core.h"

using namespace kelp::v2;

namespace {

constexpr uint32_t kSide = 256;
constexpr double kSecondsPerKernel = 0.25;

// A photo-like tile: smooth gradients, an edge, mild noise.
std::vector<uint8_t> natural_tile(uint8_t channels) {
    std::mt19937 random(1);
    std::normal_distribution<double> noise(0.0, 3.0);
    std::vector<uint8_t> out;
    for (uint32_t y = 0; y < kSide; ++y) {
        for (uint32_t x = 0; x < kSide; ++x) {
            for (uint8_t c = 0; c < channels; ++c) {
                double v = 60 + 0.4 * x + 0.2 * y + 30 * std::sin((x + 2 * y + 40 * c) / 23.0);
                if (x > 170 && y < 90) v += 50;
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
            const uint32_t colour = ((x / 13) * 7 + (y / 29) * 3 + (x % 5 == 0)) % 200;
            for (uint8_t c = 0; c < channels; ++c)
                out.push_back(static_cast<uint8_t>(colour * (c + 1)));
        }
    }
    return out;
}

void report(const char* kernel, uint8_t channels, const std::function<void()>& run) {
    using Clock = std::chrono::steady_clock;
    run();  // warm up
    size_t rounds = 0;
    const auto start = Clock::now();
    double elapsed = 0.0;
    do {
        run();
        ++rounds;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < kSecondsPerKernel);
    const double bytes = static_cast<double>(kSide) * kSide * channels * rounds;
    std::printf("%-28s %2u ch  %9.1f MB/s\n", kernel, channels, bytes / elapsed / 1e6);
}

void bench(uint8_t channels) {
    const std::vector<uint8_t> natural = natural_tile(channels);
    const std::vector<uint8_t> flat = palette_tile(channels);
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

    const std::vector<uint8_t> palette = encode_palette(flat_view);
    report("encode_palette", channels, [&] { sink = sink + encode_palette(flat_view).size(); });
    report("decode_palette", channels, [&] {
        sink =
            sink + decode_palette(palette.data(), palette.size(), kSide, kSide, channels, 1).size();
    });

    // One plane per channel, de-interleaved once outside the timed part.
    std::vector<std::vector<uint8_t>> planes(channels, std::vector<uint8_t>(kSide * kSide));
    for (size_t i = 0; i < planes[0].size(); ++i) {
        for (uint8_t c = 0; c < channels; ++c) planes[c][i] = natural[i * channels + c];
    }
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

int main() {
    for (const uint8_t channels : {uint8_t{1}, uint8_t{3}}) bench(channels);
    return 0;
}
