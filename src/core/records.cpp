// The image-view check shared by every kernel that reads an ImageView.
#include <stdexcept>

#include "internal.h"

namespace kelp::v2::detail {

void validate(const ImageView& v) {
    if (v.data == nullptr || v.width == 0 || v.height == 0 || v.channels < 1 ||
        v.channels > 16 || (v.bytes_per_sample != 1 && v.bytes_per_sample != 2)) {
        throw std::invalid_argument("invalid image view");
    }
    const uint64_t minimum = static_cast<uint64_t>(v.width) * v.channels * v.bytes_per_sample;
    if (v.row_stride < minimum) throw std::invalid_argument("row stride is too small");
}

}  // namespace kelp::v2::detail
