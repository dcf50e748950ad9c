// CRC-32 by carry-less multiplication: four 128-bit lanes fold 64 bytes per step, then one
// lane, then a Barrett reduction to 32 bits. The only unit built with -mpclmul -msse4.1;
// nothing here runs unless the dispatch saw both.
#include "kernels.h"

#if defined(KELP_HAVE_PCLMUL)
#include <emmintrin.h>
#include <smmintrin.h>
#include <wmmintrin.h>


namespace kelp::v2::simd {
namespace {

// Folding constants of the reflected polynomial 0xEDB88320: x^(4*128+32) and x^(4*128-32)
// mod P (64 bytes ahead), x^(128+32) and x^(128-32) mod P (16 bytes ahead), x^64 mod P, and
// P with the Barrett quotient mu, all bit-reflected and shifted as the folding expects.
constexpr uint64_t kFold64[2] = {0x0154442bd4, 0x01c6e41596};
constexpr uint64_t kFold16[2] = {0x01751997d0, 0x00ccaa009e};
constexpr uint64_t kFold8 = 0x0163cd6124;
constexpr uint64_t kBarrett[2] = {0x01db710641, 0x01f7011641};

inline __m128i load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline __m128i pair(const uint64_t (&k)[2]) {
    return _mm_set_epi64x(static_cast<long long>(k[1]), static_cast<long long>(k[0]));
}

// Carries lane x forward by the distance that k encodes and adds the data at that distance.
inline __m128i fold(__m128i x, __m128i k, __m128i data) {
    const __m128i low = _mm_clmulepi64_si128(x, k, 0x00);
    const __m128i high = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(low, high), data);
}

// Advances the register `state` over `size` bytes, a multiple of 16 and at least 64.
uint32_t crc32_fold(uint32_t state, const uint8_t* data, size_t size) {
    __m128i x1 = _mm_xor_si128(load(data), _mm_cvtsi32_si128(static_cast<int>(state)));
    __m128i x2 = load(data + 16);
    __m128i x3 = load(data + 32);
    __m128i x4 = load(data + 48);
    data += 64;
    size -= 64;
    const __m128i k64 = pair(kFold64);
    while (size >= 64) {
        x1 = fold(x1, k64, load(data));
        x2 = fold(x2, k64, load(data + 16));
        x3 = fold(x3, k64, load(data + 32));
        x4 = fold(x4, k64, load(data + 48));
        data += 64;
        size -= 64;
    }
    const __m128i k16 = pair(kFold16);
    x1 = fold(x1, k16, x2);
    x1 = fold(x1, k16, x3);
    x1 = fold(x1, k16, x4);
    while (size >= 16) {
        x1 = fold(x1, k16, load(data));
        data += 16;
        size -= 16;
    }
    // 128 bits to 64: the low half moves up by 64 bits, then the low 32 bits by 32 more.
    const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);
    __m128i x2b = _mm_clmulepi64_si128(x1, k16, 0x10);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2b);
    x2b = _mm_srli_si128(x1, 4);
    x1 = _mm_and_si128(x1, low32);
    x1 = _mm_clmulepi64_si128(x1, _mm_cvtsi64_si128(static_cast<long long>(kFold8)), 0x00);
    x1 = _mm_xor_si128(x1, x2b);
    // Barrett reduction of the remaining 64 bits to the 32-bit register.
    const __m128i barrett = pair(kBarrett);
    __m128i t = _mm_and_si128(x1, low32);
    t = _mm_clmulepi64_si128(t, barrett, 0x10);
    t = _mm_and_si128(t, low32);
    t = _mm_clmulepi64_si128(t, barrett, 0x00);
    x1 = _mm_xor_si128(x1, t);
    return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

}  // namespace

void install_crc32_pclmul(Kernels& k) { k.crc32 = crc32_by_folding<crc32_fold>; }

}  // namespace kelp::v2::simd

#else

namespace kelp::v2::simd {
void install_crc32_pclmul(Kernels&) {}
}  // namespace kelp::v2::simd

#endif
