// The whole-image encode shared by kelp_v2_cpp.encode_image and kelp_v2._ext.encode_image.
#include "encode_support.h"

#include <string>
#include <vector>

#include "../v2_core.h"
#include "bindings.h"
#include "decode_support.h"
#include "token.h"

namespace kelp::v2::python {
namespace {

// Exact, case-sensitive match; any other spelling raises ValueError.
SearchPreset preset_from_name(const std::string& name) {
    if (name == "Fast") return SearchPreset::Fast;
    if (name == "Balanced") return SearchPreset::Balanced;
    if (name == "Extreme") return SearchPreset::Extreme;
    throw py::value_error("unknown preset");
}

// These names are lower case, so "Raw" is refused while "raw" is accepted.
CodecMode codec_from_name(const std::string& name) {
    if (name == "auto") return CodecMode::Auto;
    if (name == "raw") return CodecMode::Raw;
    if (name == "predictive") return CodecMode::Predictive;
    if (name == "palette") return CodecMode::Palette;
    if (name == "wavelet") return CodecMode::Wavelet;
    throw py::value_error("unknown codec");
}

}  // namespace

// Validates the buffer, fills the options under the interpreter lock, encodes without it, then
// returns the container bytes and statistics as a tuple. max_error, target_psnr and target_size
// are handed to the codec without checks here.
py::tuple encode_pixels(const py::buffer& pixels, uint32_t width, uint32_t height,
                        uint8_t channels, uint8_t bit_depth, uint8_t quality, bool lossless,
                        const std::string& preset, const std::string& codec,
                        uint16_t tile_size, unsigned int threads, const py::bytes& metadata,
                        bool synchronous, const py::object& token, uint32_t max_error,
                        double target_psnr, uint64_t target_size, bool copy_pixels) {
    const py::buffer_info view = pixels.request(false);
    // A zero-dimensional buffer passes is_c_contiguous, so it is refused separately.
    if (view.ndim == 0 || !is_c_contiguous(view)) {
        throw py::value_error("pixels must be a contiguous buffer");
    }
    const uint8_t bps = image_sample_bytes(bit_depth);
    uint64_t expected = 0;
    uint64_t byte_count = 0;
    // Both helpers write their result through the last argument and return false on failure, so
    // the comparison must come last. A 10 x 4 image with 3 channels of one byte needs exactly 120
    // bytes.
    if (!image_byte_length(width, height, channels, bit_depth, expected) ||
        !buffer_byte_length(view, byte_count) || expected != byte_count) {
        throw py::value_error("pixel buffer length does not match image properties");
    }
    const auto* first = static_cast<const uint8_t*>(view.ptr);
    std::vector<uint8_t> copy;
    // Without the copy, the codec reads the caller's memory while other Python threads may run, so
    // the caller must make sure nobody writes to it until the call returns. The view local keeps
    // the buffer exported for that time.
    if (copy_pixels) copy.assign(first, first + byte_count);

    EncodeOptions options;
    options.bit_depth = bit_depth;
    options.quality = quality;
    options.lossless = lossless;
    options.tile_size = tile_size;
    options.threads = threads;
    options.execution = synchronous ? ExecutionPolicy::Synchronous : ExecutionPolicy::Threaded;
    options.metadata = std::string(metadata);
    options.max_error = max_error;
    options.target_psnr = target_psnr;
    options.target_size = target_size;
    // The token is resolved before the names: a bad token wins over a bad preset.
    const TokenBinding binding(token);
    // The control comes from binding, which therefore has to live until encode_image has returned.
    options.control = binding.get();
    options.preset = preset_from_name(preset);
    options.codec = codec_from_name(codec);

    // The image does not own its samples: it points into copy or the exported buffer, both of
    // which outlive the encode. Rows are packed, so the row length is width x channels x bytes per
    // sample, widened to size_t before multiplying.
    const ImageView image{copy_pixels ? copy.data() : first, width, height, channels, bps,
                          static_cast<size_t>(width) * channels * bps};
    std::vector<uint8_t> output;
    CodecStats stats;
    Status status;
    {
        // Everything that needs Python objects is done before this point, and the result is
        // converted only after the block ends and the lock is back.
        py::gil_scoped_release release;
        status = encode_image(image, options, output, &stats);
    }
    // Raises before any result is built, so output from a failed encode is not returned.
    check(status);
    return py::make_tuple(to_bytes(output), stats_dict(stats));
}

}  // namespace kelp::v2::python
