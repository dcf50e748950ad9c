// Decode pieces shared by kelp_v2_cpp.decode_image and the package's module kelp_v2._ext: the
// container argument, the region argument, the status check and the statistics dictionary.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "../v2_core.h"
#include "token.h"

namespace kelp::v2::python {

namespace py = pybind11;

// Every failed whole-image operation reaches Python as ValueError with the status text.
void check(const Status& status);

// The "stats" dictionary of a decode or an encode.
py::dict stats_dict(const CodecStats& stats);

// Sets the region of `options` from a (x, y, width, height) sequence; None leaves the whole
// image. ValueError "ROI must contain four values" for another length.
void apply_roi(const py::object& roi, DecodeOptions& options);

// The decode options both modules start from: the worker count, the execution policy, the
// token's callbacks (`binding` outlives the decode) and the region, checked in that order.
DecodeOptions decode_options(const py::object& roi, unsigned int threads, bool synchronous,
                             const TokenBinding& binding);

// The container bytes of a byte-buffer argument (one dimension, item size 1, stride 1, else
// ValueError "KEL2 data must be a contiguous byte buffer"), held for this object's lifetime.
// `copy_mutable`: a buffer other than bytes is copied, so that nothing can change it while
// the codec runs without the interpreter lock; bytes, which cannot change, are read in place.
class ContainerBytes {
public:
    ContainerBytes(const py::buffer& data, bool copy_mutable);
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }

private:
    py::buffer_info view_;
    std::vector<uint8_t> copy_;
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

}  // namespace kelp::v2::python
