// Bindings: the whole-image functions, which report failure through a Status.
#include <string>
#include <vector>

#include "../v2_core.h"
#include "bindings.h"
#include "token.h"

namespace kelp::v2::python {
namespace {

using namespace py::literals;

// Every failed whole-image operation reaches Python as ValueError with the status text.
void check(const Status& status) {
    if (!status) throw py::value_error(status.message);
}

// The image-buffer rule: C-contiguous and exactly `expected` bytes long.
bool holds_image(const py::buffer_info& view, uint64_t expected) {
    uint64_t length = 0;
    return is_c_contiguous(view) && buffer_byte_length(view, length) && length == expected;
}

py::dict compare(const py::buffer& first, const py::buffer& second, uint32_t width,
                 uint32_t height, uint8_t channels, uint8_t bit_depth) {
    const py::buffer_info a = first.request(false);
    const py::buffer_info b = second.request(false);
    const uint8_t bps = image_sample_bytes(bit_depth);
    uint64_t expected = 0;
    const bool sized = image_byte_length(width, height, channels, bit_depth, expected);
    // One message for every mismatch: neither buffer may be strided or of another size.
    if (!sized || !holds_image(a, expected) || !holds_image(b, expected)) {
        throw py::value_error("comparison buffers do not match image properties");
    }
    const auto* a_bytes = static_cast<const uint8_t*>(a.ptr);
    const auto* b_bytes = static_cast<const uint8_t*>(b.ptr);
    const std::vector<uint8_t> left(a_bytes, a_bytes + expected);
    const std::vector<uint8_t> right(b_bytes, b_bytes + expected);
    const size_t row_stride = static_cast<size_t>(width) * channels * bps;
    const ImageView av{left.data(), width, height, channels, bps, row_stride};
    const ImageView bv{right.data(), width, height, channels, bps, row_stride};
    CompareResult output;
    Status status;
    {
        py::gil_scoped_release release;
        status = compare_images(av, bv, bit_depth, output);
    }
    check(status);
    return py::dict("difference"_a = to_bytes(output.difference), "mse"_a = output.mse,
                    "maximum_error"_a = output.maximum_error, "psnr"_a = output.psnr);
}

py::bytes rewrite(const py::buffer& data, const py::bytes& metadata) {
    const std::vector<uint8_t> container = copy_byte_buffer(data);
    const std::string meta(metadata);
    std::vector<uint8_t> output;
    Status status;
    {
        py::gil_scoped_release release;
        status = rewrite_metadata(container.data(), container.size(), meta, output);
    }
    check(status);
    return to_bytes(output);
}

constexpr uint64_t kMaxOutputBytes = 0x40000000;  // 1 GiB

SearchPreset preset_from_name(const std::string& name) {
    if (name == "Fast") return SearchPreset::Fast;
    if (name == "Balanced") return SearchPreset::Balanced;
    if (name == "Extreme") return SearchPreset::Extreme;
    throw py::value_error("unknown preset");
}

CodecMode codec_from_name(const std::string& name) {
    if (name == "auto") return CodecMode::Auto;
    if (name == "raw") return CodecMode::Raw;
    if (name == "predictive") return CodecMode::Predictive;
    if (name == "palette") return CodecMode::Palette;
    if (name == "wavelet") return CodecMode::Wavelet;
    throw py::value_error("unknown codec");
}

py::dict stats_dict(const CodecStats& stats) {
    return py::dict("raw"_a = stats.raw_tiles, "predictive"_a = stats.predictive_tiles,
                    "palette"_a = stats.palette_tiles, "wavelet"_a = stats.wavelet_tiles,
                    "effective_threads"_a = stats.effective_threads);
}

py::tuple encode(const py::buffer& pixels, uint32_t width, uint32_t height, uint8_t channels,
                 uint8_t bit_depth, uint8_t quality, bool lossless, const std::string& preset,
                 const std::string& codec, uint16_t tile_size, unsigned int threads,
                 const py::bytes& metadata, bool synchronous, const py::object& token) {
    const py::buffer_info view = pixels.request(false);
    if (view.ndim == 0 || !is_c_contiguous(view)) {
        throw py::value_error("pixels must be a contiguous buffer");
    }
    const uint8_t bps = image_sample_bytes(bit_depth);
    uint64_t expected = 0;
    uint64_t byte_count = 0;
    if (!image_byte_length(width, height, channels, bit_depth, expected) ||
        !buffer_byte_length(view, byte_count) || expected != byte_count) {
        throw py::value_error("pixel buffer length does not match image properties");
    }
    const auto* first = static_cast<const uint8_t*>(view.ptr);
    const std::vector<uint8_t> copy(first, first + byte_count);

    EncodeOptions options;
    options.bit_depth = bit_depth;
    options.quality = quality;
    options.lossless = lossless;
    options.tile_size = tile_size;
    options.threads = threads;
    options.execution = synchronous ? ExecutionPolicy::Synchronous : ExecutionPolicy::Threaded;
    options.metadata = std::string(metadata);
    // The token is resolved before the names: a bad token wins over a bad preset.
    const TokenBinding binding(token);
    options.control = binding.get();
    options.preset = preset_from_name(preset);
    options.codec = codec_from_name(codec);

    const ImageView image{copy.data(), width, height, channels, bps,
                          static_cast<size_t>(width) * channels * bps};
    std::vector<uint8_t> output;
    CodecStats stats;
    Status status;
    {
        py::gil_scoped_release release;
        status = encode_image(image, options, output, &stats);
    }
    check(status);
    return py::make_tuple(to_bytes(output), stats_dict(stats));
}

py::dict decode(const py::buffer& data, const py::object& roi, uint8_t target_layer,
                unsigned int threads, bool synchronous, const py::object& token) {
    const std::vector<uint8_t> copy = copy_byte_buffer(data);
    DecodeOptions options;
    options.target_layer = target_layer;
    options.threads = threads;
    options.execution = synchronous ? ExecutionPolicy::Synchronous : ExecutionPolicy::Threaded;
    options.max_output_bytes = kMaxOutputBytes;
    const TokenBinding binding(token);
    options.control = binding.get();
    if (!roi.is_none()) {
        const py::tuple region = py::isinstance<py::tuple>(roi)
                                     ? py::reinterpret_borrow<py::tuple>(roi)
                                     : py::reinterpret_steal<py::tuple>(PySequence_Tuple(roi.ptr()));
        if (!region) throw py::error_already_set();
        if (region.size() != 4) throw py::value_error("ROI must contain four values");
        options.use_roi = true;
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
    check(status);
    return py::dict(
        "pixels"_a = to_bytes(output.pixels),
        "width"_a = output.width, "height"_a = output.height, "channels"_a = output.channels,
        "bit_depth"_a = output.bit_depth, "metadata"_a = py::bytes(output.metadata),
        "stats"_a = stats_dict(output.stats));
}

}  // namespace

void register_image_functions(py::module_& m) {
    m.def("encode_image", &encode, "pixels"_a, "width"_a, "height"_a, "channels"_a,
          "bit_depth"_a, "quality"_a, "lossless"_a, "preset"_a, "codec"_a, "tile_size"_a,
          "threads"_a = 0, "metadata"_a = py::bytes(), "synchronous"_a = false,
          "token"_a = py::none());
    m.def("decode_image", &decode, "data"_a, "roi"_a = py::none(), "target_layer"_a = 2,
          "threads"_a = 0, "synchronous"_a = false, "token"_a = py::none());
    m.def("compare_images", &compare, py::arg("first"), py::arg("second"), py::arg("width"),
          py::arg("height"), py::arg("channels"), py::arg("bit_depth"));
    m.def("rewrite_metadata", &rewrite, py::arg("data"), py::arg("metadata"));
}

}  // namespace kelp::v2::python
