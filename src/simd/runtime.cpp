// The codec's public checksum entry and the description of the running machine.
#include <string>
#include <thread>

#include "../v2_core.h"
#include "../v2_simd.h"

namespace kelp::v2 {

// Forwards the public checksum call to the SIMD dispatcher, and fills a RuntimeInfo from the
// architecture fixed at compile time and the vector support and thread count found at run time.
uint32_t crc32(const uint8_t* data, size_t size) { return simd::crc32(data, size); }

RuntimeInfo runtime_info() {
#if defined(__x86_64__)
    const std::string arch = "x86_64";
#elif defined(__aarch64__)
    const std::string arch = "aarch64";
#elif defined(__s390x__)
    const std::string arch = "s390x";
#else
    const std::string arch = "unknown";
#endif
    const std::string simd = simd::has_avx2() ? "avx2" : "scalar";
    const unsigned int threads = std::thread::hardware_concurrency();
    RuntimeInfo info;
    info.architecture = arch;
    info.simd = simd;
    // hardware_concurrency may return 0 when the count is unknown; callers then see one thread.
    info.hardware_threads = threads == 0 ? 1 : threads;
    return info;
}

}  // namespace kelp::v2
