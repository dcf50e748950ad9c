// Bindings: encode_image and decode_image.
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "../v2_core.h"
#include "bindings.h"
#include "token.h"

namespace kelp::v2::python {
namespace {

using namespace py::literals;

constexpr uint64_t kMaxOutputBytes = 0x40000000;  // 1 GiB

// The match is exact and case-sensitive: "Fast" is accepted, while "fast" falls through to the
// ValueError.
SearchPreset preset_from_name(const std::string& name) {
    if (name == "Fast") return SearchPreset::Fast;
    if (name == "Balanced") return SearchPreset::Balanced;
    if (name == "Extreme") return SearchPreset::Extreme;
    throw py::value_error("unknown preset");
}

// Codec names are lower case, unlike the preset names, and are matched just as exactly.
CodecMode codec_from_name(const std::string& name) {
    if (name == "auto") return CodecMode::Auto;
    if (name == "raw") return CodecMode::Raw;
    if (name == "predictive") return CodecMode::Predictive;
    if (name == "palette") return CodecMode::Palette;
    if (name == "wavelet") return CodecMode::Wavelet;
    throw py::value_error("unknown codec");
}

// Builds Python objects, so the caller must hold the interpreter lock; encode and decode call it
// after their unlocked blocks have ended.
py::dict stats_dict(const CodecStats& stats) {
    return py::dict("raw"_a = stats.raw_tiles, "predictive"_a = stats.predictive_tiles,
                    "palette"_a = stats.palette_tiles, "wavelet"_a = stats.wavelet_tiles,
                    "effective_threads"_a = stats.effective_threads);
}

// Raises a Python exception type, so it runs only once the interpreter lock is held again.
void raise_on_failure(const Status& status) {
    if (!status) throw py::value_error(status.message);
}

// Checks the buffer against the image properties, copies it, gathers the options under the lock,
// encodes without the lock, then converts the result under it again. Returns a tuple of the
// container bytes and the statistics dictionary.
py::tuple encode(const py::buffer& pixels, uint32_t width, uint32_t height, uint8_t channels,
                 uint8_t bit_depth, uint8_t quality, bool lossless, const std::string& preset,
                 const std::string& codec, uint16_t tile_size, unsigned int threads,
                 const py::bytes& metadata, bool synchronous, const py::object& token) {
    const py::buffer_info view = pixels.request(false);
    // The zero-dimension case needs its own test, because is_c_contiguous finds no axis to object
    // to and returns true.
    if (view.ndim == 0 || !is_c_contiguous(view)) {
        throw py::value_error("pixels must be a contiguous buffer");
    }
    // Any depth other than 8 counts as two bytes per sample here. A 10 x 4 image with 3 channels
    // needs 120 bytes at depth 8 and 240 at depth 16.
    const uint64_t bps = bit_depth == 8 ? 1 : 2;
    uint64_t expected = 0;
    uint64_t byte_count = 0;
    // The factors can take 32 + 8 + 32 bits before the sample size is applied, more than 64, so
    // each product is checked. The chain stops at the first overflow, leaving a wrapped value in
    // expected that must not be used unless fits is true.
    const bool fits = !__builtin_mul_overflow(static_cast<uint64_t>(height), channels, &expected) &&
                      !__builtin_mul_overflow(expected, static_cast<uint64_t>(width), &expected) &&
                      !__builtin_mul_overflow(expected, bps, &expected);
    // The order matters: buffer_byte_length fills byte_count, and fits vouches for expected,
    // before the two are compared.
    if (!buffer_byte_length(view, byte_count) || !fits || expected != byte_count) {
        throw py::value_error("pixel buffer length does not match image properties");
    }
    const auto* first = static_cast<const uint8_t*>(view.ptr);
    // Other Python threads can write to the caller's buffer once the interpreter lock is released,
    // so the codec reads this private copy.
    const std::vector<uint8_t> copy(first, first + byte_count);

    EncodeOptions options;
    options.bit_depth = bit_depth;
    options.quality = quality;
    options.lossless = lossless;
    options.tile_size = tile_size;
    options.threads = threads;
    options.execution = synchronous ? ExecutionPolicy::Synchronous : ExecutionPolicy::Threaded;
    options.preset = SearchPreset::Balanced;
    options.codec = CodecMode::Auto;
    options.control = nullptr;
    options.metadata = std::string(metadata);
    // The binding is a named local so that it outlives encode_image, which uses the control taken
    // from it. It is built before the names are looked up, so a token error is reported ahead of
    // an unknown preset or codec.
    const TokenBinding binding(token);
    options.control = binding.get();
    options.preset = preset_from_name(preset);
    options.codec = codec_from_name(codec);

    // The last field is the byte length of one packed row: width 10 with 3 channels of 2 bytes
    // gives 60. The image only points into copy, which must stay alive until the encode returns.
    const ImageView image{copy.data(), width, height, channels, static_cast<uint8_t>(bps),
                          static_cast<size_t>(width) * channels * bps};
    std::vector<uint8_t> output;
    CodecStats stats;
    Status status;
    {
        // The braces limit the unlocked region to the codec call; the lock is taken back before
        // any Python object is made.
        py::gil_scoped_release release;
        status = encode_image(image, options, output, &stats);
    }
    raise_on_failure(status);
    py::bytes container(reinterpret_cast<const char*>(output.data()), output.size());
    return py::make_tuple(std::move(container), stats_dict(stats));
}

// Takes the container by private copy, fills the options, decodes without the interpreter lock and
// returns the pixels as bytes along with their properties. The region is converted before the lock
// is released because it reads Python objects.
py::dict decode(const py::buffer& data, const py::object& roi, uint8_t target_layer,
                unsigned int threads, bool synchronous, const py::object& token) {
    const std::vector<uint8_t> copy = copy_byte_buffer(data);
    DecodeOptions options;
    options.target_layer = target_layer;
    options.threads = threads;
    options.execution = synchronous ? ExecutionPolicy::Synchronous : ExecutionPolicy::Threaded;
    // Caps the decoded size that a call from Python may ask for.
    options.max_output_bytes = kMaxOutputBytes;
    const TokenBinding binding(token);
    options.control = binding.get();
    if (!roi.is_none()) {
        // The two branches differ in ownership: an existing tuple gains a reference through
        // borrow, while PySequence_Tuple returns a new reference that steal takes over. A null
        // result means Python has already set an error, which the next check passes on.
        const py::tuple region = py::isinstance<py::tuple>(roi)
                                     ? py::reinterpret_borrow<py::tuple>(roi)
                                     : py::reinterpret_steal<py::tuple>(PySequence_Tuple(roi.ptr()));
        if (!region) throw py::error_already_set();
        if (region.size() != 4) throw py::value_error("ROI must contain four values");
        options.use_roi = true;
        // Each cast rejects values outside the unsigned 32-bit range, so a negative coordinate
        // raises instead of wrapping.
        options.roi_x = region[0].cast<uint32_t>();
        options.roi_y = region[1].cast<uint32_t>();
        options.roi_width = region[2].cast<uint32_t>();
        options.roi_height = region[3].cast<uint32_t>();
    }

    DecodeResult output;
    Status status;
    {
        py::gil_scoped_release release;
        status = decode_image(copy.data(), copy.size(), options, output);
    }
    // The status is checked first, so a failed decode raises and no partial pixels reach the
    // caller.
    raise_on_failure(status);
    return py::dict(
        "pixels"_a = py::bytes(reinterpret_cast<const char*>(output.pixels.data()),
                               output.pixels.size()),
        "width"_a = output.width, "height"_a = output.height, "channels"_a = output.channels,
        "bit_depth"_a = output.bit_depth, "metadata"_a = py::bytes(output.metadata),
        "stats"_a = stats_dict(output.stats));
}

}  // namespace

// The names after the function pointers become Python keywords. In encode_image, everything up to
// tile_size is required; the rest have defaults, and a None token is the default for both
// functions.
void register_encode_decode(py::module_& m) {
    m.def("encode_image", &encode, "pixels"_a, "width"_a, "height"_a, "channels"_a,
          "bit_depth"_a, "quality"_a, "lossless"_a, "preset"_a, "codec"_a, "tile_size"_a,
          "threads"_a = 0, "metadata"_a = py::bytes(), "synchronous"_a = false,
          "token"_a = py::none());
    m.def("decode_image", &decode, "data"_a, "roi"_a = py::none(), "target_layer"_a = 2,
          "threads"_a = 0, "synchronous"_a = false, "token"_a = py::none());
}

}  // namespace kelp::v2::python
