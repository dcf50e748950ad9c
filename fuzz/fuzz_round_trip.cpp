// Fuzz target: image parameters and samples from the input bytes, a lossless encode, and a
// decode that must give back exactly those samples. Lossy encodes must decode too.
#include <cstring>

#include "../src/core/internal.h"
#include "fuzz_input.h"

using namespace kelp::v2;
using namespace kelp::v2::fuzz;

namespace {

// Parameters are read first, then the remaining bytes are repeated until they fill the whole
// sample buffer, or zeros are used if none remain. The image goes through encode_and_decode once
// lossless and, if the parameters ask for it, again lossy with otherwise equal options.
std::vector<uint8_t> fill_samples(const uint8_t* source, size_t size, size_t length) {
    std::vector<uint8_t> samples(length, 0);
    if (size == 0) return samples;
    for (size_t i = 0; i < length; ++i) samples[i] = source[i % size];
    return samples;
}

// Both steps must succeed, so callers may pass only images and options that the encoder has to
// accept. Execution policy and thread count carry over to the decoder.
DecodeResult encode_and_decode(const ImageView& image, const EncodeOptions& options) {
    std::vector<uint8_t> encoded;
    CodecStats stats;
    const Status encoded_status = encode_image(image, options, encoded, &stats);
    require(encoded_status.code == ErrorCode::Ok, "valid images encode");
    DecodeOptions decode_options;
    decode_options.execution = options.execution;
    decode_options.threads = options.threads;
    DecodeResult decoded;
    const Status decoded_status =
        decode_image(encoded.data(), encoded.size(), decode_options, decoded);
    require(decoded_status.code == ErrorCode::Ok, "encoded images decode");
    // The bit depth is checked against the options because the view is built with bytes per
    // sample, which cannot tell 10 bits from 16.
    require(decoded.width == image.width && decoded.height == image.height &&
                decoded.channels == image.channels && decoded.bit_depth == options.bit_depth &&
                decoded.metadata == options.metadata,
            "decoded image properties");
    return decoded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in(data, size);
    const ImageParams params = read_image_params(in);
    if (params.tile_size > detail::kMaxTileSize) return 0;
    const uint8_t bytes_per_sample = detail::sample_bytes(params.bit_depth);
    // The cast makes the product size_t from the first multiplication on. Rows are packed without
    // gaps, so stride times height is the full buffer length.
    const size_t row_stride =
        static_cast<size_t>(params.width) * params.channels * bytes_per_sample;
    const std::vector<uint8_t> samples =
        fill_samples(in.rest(), in.rest_size(), row_stride * params.height);
    const ImageView image{samples.data(), params.width,   params.height,
                          params.channels, bytes_per_sample, row_stride};

    EncodeOptions options;
    options.bit_depth = params.bit_depth;
    options.quality = params.quality;
    options.preset = static_cast<SearchPreset>(params.preset);
    options.codec = static_cast<CodecMode>(params.codec);
    options.tile_size = params.tile_size;
    options.execution = ExecutionPolicy::Synchronous;
    // Up to three of the bytes that also feed the samples become metadata, which may be empty or
    // contain zero bytes.
    options.metadata.assign(reinterpret_cast<const char*>(in.rest()),
                            std::min<size_t>(in.rest_size(), 3));

    options.lossless = true;
    require(encode_and_decode(image, options).pixels == samples, "lossless round trip");
    if (params.lossy) {
        options.lossless = false;
        // Lossy samples may differ from the source, so only their total size is compared.
        require(encode_and_decode(image, options).pixels.size() == samples.size(),
                "lossy decode size");
    }
    return 0;
}
