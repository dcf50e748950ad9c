// CRC-32 with the ARMv8 CRC32 instructions (the polynomial 0xEDB88320 in reflected form, the
// one of this checksum): eight bytes per instruction, then the last few one at a time. Built
// with +crc; nothing here runs unless the dispatch saw the instructions in the hardware
// capabilities.
#include "kernels.h"

#if defined(KELP_HAVE_ARM_CRC)
#include <arm_acle.h>

#include <cstring>

namespace kelp::v2::simd::arm {
namespace {

uint32_t crc32(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    uint32_t crc = 0xFFFFFFFFU;
    // Four independent words per round would need folding constants; one chain of 8-byte
    // steps already runs at several bytes per cycle.
    while (size >= 8) {
        uint64_t word;
        std::memcpy(&word, data, 8);
#if defined(__AARCH64EB__)
        word = __builtin_bswap64(word);  // the checksum reads bytes in memory order
#endif
        crc = __crc32d(crc, word);
        data += 8;
        size -= 8;
    }
    while (size-- > 0) crc = __crc32b(crc, *data++);
    return ~crc;
}

}  // namespace
}  // namespace kelp::v2::simd::arm

namespace kelp::v2::simd {
void install_crc32_arm(Kernels& k) { k.crc32 = arm::crc32; }
}  // namespace kelp::v2::simd

#else

namespace kelp::v2::simd {
void install_crc32_arm(Kernels&) {}
}  // namespace kelp::v2::simd

#endif
