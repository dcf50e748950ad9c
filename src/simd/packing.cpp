// Packing kernels, portable: rounded byte samples out of wavelet lines, and planes
// interleaved into pixels with the colour transform undone on the way.
#include "kernels.h"

namespace kelp::v2::simd {
namespace scalar {

void wavelet_samples8(const double* even, const double* odd, size_t pairs, uint8_t* out) {
    for (size_t i = 0; i < pairs; ++i) {
        out[2 * i] = static_cast<uint8_t>(round_sample(even[i], 0xFF));
        out[2 * i + 1] = static_cast<uint8_t>(round_sample(odd[i], 0xFF));
    }
}

void interleave8_from(const uint8_t* const* planes, size_t channels, uint8_t* out,
                      size_t from, size_t width, bool recorrelate) {
    for (size_t x = from; x < width; ++x) {
        uint8_t* pixel = out + x * channels;
        for (size_t c = 0; c < channels; ++c) pixel[c] = planes[c][x];
        if (recorrelate) {
            pixel[0] = static_cast<uint8_t>(pixel[0] + pixel[1]);
            pixel[2] = static_cast<uint8_t>(pixel[2] + pixel[1]);
        }
    }
}

void interleave8(const uint8_t* const* planes, size_t channels, uint8_t* out, size_t width,
                 bool recorrelate) {
    interleave8_from(planes, channels, out, 0, width, recorrelate);
}

}  // namespace scalar

void install_packing(Kernels& k) {
    k.wavelet_samples8 = scalar::wavelet_samples8;
    k.interleave8 = scalar::interleave8;
}

}  // namespace kelp::v2::simd
