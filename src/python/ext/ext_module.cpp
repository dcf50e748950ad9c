// kelp_v2._ext: the package's own native module. A parsed container held over the caller's
// buffer without a copy, decoded (whole or by region) straight into caller memory; the encode
// of kelp_v2_cpp reading the caller's samples in place.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "../../v2_core.h"
#include "../bindings.h"
#include "../decode_support.h"
#include "../encode_support.h"
#include "../token.h"

namespace kelp::v2::python {
namespace {

using namespace py::literals;

// The exported buffer (kept exported, so its memory stays put and its length fixed) and the
// header and index parsed from it.
struct Parsed {
    py::buffer_info view;
    ContainerInfo info;

    const uint8_t* data() const { return static_cast<const uint8_t*>(view.ptr); }
    size_t size() const { return static_cast<size_t>(view.size); }
};

// Exports `data` under the byte-buffer rule and parses it without the interpreter lock.
std::shared_ptr<Parsed> parse(const py::buffer& data) {
    auto parsed = std::make_shared<Parsed>();
    parsed->view = data.request(false);
    const py::buffer_info& view = parsed->view;
    if (view.ndim != 1 || view.itemsize != 1 || view.strides[0] != 1) {
        throw py::value_error("KEL2 data must be a contiguous byte buffer");
    }
    Status status;
    {
        py::gil_scoped_release release;
        status = parse_for_decode(parsed->data(), parsed->size(), parsed->info);
    }
    check(status);
    return parsed;
}

// The writable, C-contiguous memory of `out`, which must be exactly `expected` bytes long.
py::buffer_info writable_target(const py::buffer& out, uint64_t expected) {
    const std::string wanted = "out must be a writable C-contiguous buffer of exactly " +
                               std::to_string(expected) + " bytes";
    py::buffer_info view;
    try {
        view = out.request(true);
    } catch (const py::error_already_set&) {
        throw py::value_error(wanted + " (it is read-only)");
    }
    uint64_t length = 0;
    if (view.readonly || !is_c_contiguous(view) || !buffer_byte_length(view, length) ||
        length != expected) {
        throw py::value_error(wanted);
    }
    return view;
}

// Decodes the region of `options` from `parsed` into `out`, without the interpreter lock.
py::dict decode(const std::shared_ptr<const Parsed>& parsed, const py::buffer& out,
                const py::object& roi, unsigned int threads, const py::object& token,
                bool synchronous) {
    const TokenBinding binding(token);
    DecodeOptions options = decode_options(roi, threads, synchronous, binding);
    options.max_output_bytes = UINT64_MAX;  // the caller owns the memory
    options.check_sample_range = true;

    DecodeRegion region;
    check(plan_decode(parsed->info, options, region));
    const py::buffer_info target_view = writable_target(out, region.bytes);
    const DecodeTarget target{static_cast<uint8_t*>(target_view.ptr),
                              static_cast<size_t>(region.bytes), 0};
    CodecStats stats;
    Status status;
    {
        py::gil_scoped_release release;
        status = decode_into(parsed->data(), parsed->size(), parsed->info, options, target,
                             &stats);
    }
    check(status);
    return stats_dict(stats);
}

class Container {
public:
    explicit Container(const py::buffer& data) : parsed_(parse(data)) {
        const ContainerInfo& info = parsed_->info;
        for (const TileRecord& tile : info.tiles) {
            if (tile.mode < mode_counts_.size()) ++mode_counts_[tile.mode];
            payload_end_ = std::max<uint64_t>(payload_end_, tile.offset + tile.size);
        }
    }

    const ContainerInfo& info() const { return parsed_ ? parsed_->info : released_info_; }
    const std::array<uint32_t, 4>& mode_counts() const { return mode_counts_; }
    uint64_t payload_end() const { return payload_end_; }

    py::dict decode_into(const py::buffer& out, const py::object& roi, unsigned int threads,
                         const py::object& token, bool synchronous) const {
        // This reference keeps the buffer exported for the whole call, even if another thread
        // releases the container meanwhile; it is dropped here, with the lock held.
        const std::shared_ptr<const Parsed> parsed = parsed_;
        if (!parsed) throw py::value_error("the container has been released");
        return decode(parsed, out, roi, threads, token, synchronous);
    }

    void release() {
        if (!parsed_) return;
        // The header stays readable; the tile index and the buffer go.
        released_info_ = parsed_->info;
        released_info_.tiles.clear();
        released_info_.tiles.shrink_to_fit();
        parsed_.reset();
    }

private:
    std::shared_ptr<const Parsed> parsed_;
    ContainerInfo released_info_;
    std::array<uint32_t, 4> mode_counts_{};
    uint64_t payload_end_ = 0;
};

py::dict decode_once(const py::buffer& data, const py::buffer& out, const py::object& roi,
                     unsigned int threads, const py::object& token, bool synchronous) {
    return decode(parse(data), out, roi, threads, token, synchronous);
}

}  // namespace
}  // namespace kelp::v2::python

PYBIND11_MODULE(_ext, m) {
    using namespace kelp::v2::python;
    using kelp::v2::ContainerInfo;
    m.doc() = "Native decoding and encoding for the kelp_v2 package: containers parsed once, "
              "decoded into caller memory; images encoded from the caller's samples in place";
    // OperationToken is registered by kelp_v2_cpp; importing it first lets tokens pass here.
    py::module_::import("kelp_v2_cpp");

    py::class_<Container>(m, "Container")
        .def(py::init<const py::buffer&>(), "data"_a)
        .def_property_readonly("width", [](const Container& c) { return c.info().width; })
        .def_property_readonly("height", [](const Container& c) { return c.info().height; })
        .def_property_readonly("channels", [](const Container& c) { return c.info().channels; })
        .def_property_readonly("bit_depth",
                               [](const Container& c) { return c.info().bit_depth; })
        .def_property_readonly("tile_size",
                               [](const Container& c) { return c.info().tile_size; })
        .def_property_readonly("flags", [](const Container& c) { return c.info().flags; })
        .def_property_readonly("metadata",
                               [](const Container& c) { return py::bytes(c.info().metadata); })
        .def_property_readonly("tile_count",
                               [](const Container& c) {
                                   const auto& n = c.mode_counts();
                                   return uint64_t{n[0]} + n[1] + n[2] + n[3];
                               })
        .def_property_readonly("mode_counts",
                               [](const Container& c) {
                                   const auto& n = c.mode_counts();
                                   return py::make_tuple(n[0], n[1], n[2], n[3]);
                               })
        .def_property_readonly("payload_end", &Container::payload_end)
        .def("decode_into", &Container::decode_into, "out"_a, "roi"_a = py::none(), py::kw_only(),
             "threads"_a = 0, "token"_a = py::none(), "synchronous"_a = false)
        .def("release", &Container::release);

    m.def("decode_into", &decode_once, "data"_a, "out"_a, "roi"_a = py::none(), py::kw_only(),
          "threads"_a = 0, "token"_a = py::none(), "synchronous"_a = false);
    // kelp_v2_cpp.encode_image reading the caller's samples in place instead of copying them.
    m.def(
        "encode_image",
        [](const py::buffer& pixels, uint32_t width, uint32_t height, uint8_t channels,
           uint8_t bit_depth, uint8_t quality, bool lossless, const std::string& preset,
           const std::string& codec, uint16_t tile_size, unsigned int threads,
           const py::bytes& metadata, bool synchronous, const py::object& token,
           uint32_t max_error, double target_psnr, uint64_t target_size) {
            return encode_pixels(pixels, width, height, channels, bit_depth, quality, lossless,
                                 preset, codec, tile_size, threads, metadata, synchronous, token,
                                 max_error, target_psnr, target_size, /*copy_pixels=*/false);
        },
        "pixels"_a, "width"_a, "height"_a, "channels"_a, "bit_depth"_a, "quality"_a,
        "lossless"_a, "preset"_a, "codec"_a, "tile_size"_a, "threads"_a = 0,
        "metadata"_a = py::bytes(), "synchronous"_a = false, "token"_a = py::none(),
        "max_error"_a = 0, "target_psnr"_a = 0.0, "target_size"_a = 0);
}
