// Fuzz target: the zstd stage's decompression, which must give exactly the expected length
// or refuse the frame.
#include <stdexcept>

#include "../src/pipeline/entropy.h"
#include "fuzz_input.h"

using namespace kelp::v2;
using namespace kelp::v2::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in(data, size);
    const uint32_t expected = read_expected(in);
    std::vector<uint8_t> raw;
    try {
        raw = detail::decompress_zstd(in.rest(), in.rest_size(), expected);
    } catch (const std::runtime_error&) {
        return 0;
    }
    require(raw.size() == expected, "exactly the expected length");
    const std::vector<uint8_t> frame = detail::compress_zstd(raw, SearchPreset::Fast);
    require(detail::decompress_zstd(frame.data(), frame.size(), raw.size()) == raw,
            "zstd round trip");
    return 0;
}
