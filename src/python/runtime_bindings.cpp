// Bindings: runtime_info and crc32.
#include <zstd.h>

#include <string>

#include "../v2_core.h"
#include "bindings.h"

namespace kelp::v2::python {

void register_runtime_info(py::module_& m) {
    m.def("runtime_info", []() {
        using namespace py::literals;
        const RuntimeInfo r = kelp::v2::runtime_info();
        return py::dict("architecture"_a = r.architecture, "simd"_a = r.simd,
                        "hardware_threads"_a = r.hardware_threads, "codec_version"_a = "2.2",
                        "native_orchestration"_a = true,
                        "execution_policies"_a = py::make_tuple("synchronous", "threaded"),
                        "zstandard_version"_a = std::string(ZSTD_versionString()),
                        "portable_forced"_a = r.portable_forced);
    });
}

void register_crc32(py::module_& m) {
    // Covers every byte of a C-contiguous buffer (item size x item count), as zlib.crc32
    // does; a strided view is refused rather than read past its memory.
    m.def("crc32", [](const py::buffer& data) {
        const py::buffer_info view = data.request(false);
        uint64_t length = 0;
        if (!is_c_contiguous(view) || !buffer_byte_length(view, length)) {
            throw py::value_error("crc32 needs a C-contiguous buffer");
        }
        const auto* bytes = static_cast<const uint8_t*>(view.ptr);
        uint32_t checksum = 0;
        {
            py::gil_scoped_release release;
            checksum = kelp::v2::crc32(bytes, static_cast<size_t>(length));
        }
        return checksum;
    });
}

}  // namespace kelp::v2::python
