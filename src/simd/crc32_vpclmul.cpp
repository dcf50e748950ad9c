// CRC-32 by 256-bit carry-less multiplication: four ymm lanes fold 128 bytes per step, the
// lanes collapse into one in a single parallel step, then 32- and 16-byte folds and a Barrett
// reduction to 32 bits. The only unit built with -mvpclmulqdq -mavx2 -mpclmul -msse4.1;
// nothing here runs unless the dispatch saw VPCLMULQDQ, AVX2 and an OS that saves ymm state.
#include "kernels.h"

#if defined(KELP_HAVE_VPCLMUL)
#include <immintrin.h>


namespace kelp::v2::simd {
namespace {

// x^n mod P for the reflected polynomial 0xEDB88320, bit-reflected and shifted left by one as
// the folding expects (bit 32 is x^0).
constexpr uint64_t power(unsigned n) {
    uint32_t r = 0x80000000U;
    for (unsigned i = 0; i < n; ++i) r = (r >> 1) ^ ((r & 1U) ? 0xEDB88320U : 0U);
    return uint64_t{r} << 1;
}

// Carrying a 128-bit block `bytes` ahead multiplies its low half by x^(8 bytes + 32) and its
// high half by x^(8 bytes - 32); the pair is the constant for that distance.
struct Fold {
    uint64_t low;
    uint64_t high;
};
constexpr Fold distance(unsigned bytes) { return {power(8 * bytes + 32), power(8 * bytes - 32)}; }

static_assert(distance(64).low == 0x0154442bd4 && distance(64).high == 0x01c6e41596,
              "fold constants of the 128-bit kernel");
static_assert(distance(16).low == 0x01751997d0 && distance(16).high == 0x00ccaa009e,
              "fold constants of the 128-bit kernel");
static_assert(power(64) == 0x0163cd6124, "fold constant of the 128-bit kernel");

// P and the Barrett quotient mu, as in the 128-bit kernel.
constexpr uint64_t kBarrett[2] = {0x01db710641, 0x01f7011641};

// How far ahead of the folding the long-buffer loop requests data: on a 64 MiB stream 2 and
// 4 KiB did alike and better than 0.5 or 1 KiB; 2 KiB also still helps 4 KiB pieces a little.
constexpr size_t kPrefetch = 2048;

inline __m256i load(const uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
inline __m128i load16(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The constant of one distance in both 128-bit halves of a ymm register.
inline __m256i both(Fold k) {
    return _mm256_set_epi64x(static_cast<long long>(k.high), static_cast<long long>(k.low),
                             static_cast<long long>(k.high), static_cast<long long>(k.low));
}
inline __m128i single(Fold k) {
    return _mm_set_epi64x(static_cast<long long>(k.high), static_cast<long long>(k.low));
}

// Carries both 128-bit halves of x forward by the distances that k encodes.
inline __m256i carry(__m256i x, __m256i k) {
    return _mm256_xor_si256(_mm256_clmulepi64_epi128(x, k, 0x00),
                            _mm256_clmulepi64_epi128(x, k, 0x11));
}
inline __m128i carry(__m128i x, __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

// Advances the register `state` over `size` bytes, a multiple of 16 and at least 64.
uint32_t crc32_fold(uint32_t state, const uint8_t* data, size_t size) {
    __m256i x = _mm256_xor_si256(load(data), _mm256_zextsi128_si256(
                                                 _mm_cvtsi32_si128(static_cast<int>(state))));
    if (size >= 128) {
        __m256i x2 = load(data + 32);
        __m256i x3 = load(data + 64);
        __m256i x4 = load(data + 96);
        data += 128;
        size -= 128;
        const __m256i k128 = both(distance(128));
        const auto step = [&]() {
            x = _mm256_xor_si256(carry(x, k128), load(data));
            x2 = _mm256_xor_si256(carry(x2, k128), load(data + 32));
            x3 = _mm256_xor_si256(carry(x3, k128), load(data + 64));
            x4 = _mm256_xor_si256(carry(x4, k128), load(data + 96));
            data += 128;
            size -= 128;
        };
        // Streaming a long buffer from memory, these loads alone keep too few reads in flight
        // (about 9 GB/s on 64 MiB here, 12 to 20 with the read-ahead): the lines kPrefetch
        // bytes ahead are requested early, never past the end of the buffer.
        while (size >= kPrefetch + 128) {
            _mm_prefetch(reinterpret_cast<const char*>(data + kPrefetch), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(data + kPrefetch + 64), _MM_HINT_T0);
            step();
        }
        while (size >= 128) step();
        // The first three lanes move onto the last one side by side, not one after another.
        const __m256i a = carry(x, both(distance(96)));
        const __m256i b = carry(x2, both(distance(64)));
        const __m256i c = carry(x3, both(distance(32)));
        x = _mm256_xor_si256(_mm256_xor_si256(a, b), _mm256_xor_si256(c, x4));
    } else {
        data += 32;
        size -= 32;
    }
    const __m256i k32 = both(distance(32));
    while (size >= 32) {
        x = _mm256_xor_si256(carry(x, k32), load(data));
        data += 32;
        size -= 32;
    }
    // 256 bits to 128: the earlier half moves onto the later one.
    const __m128i k16 = single(distance(16));
    __m128i y = _mm_xor_si128(carry(_mm256_castsi256_si128(x), k16),
                              _mm256_extracti128_si256(x, 1));
    if (size >= 16) y = _mm_xor_si128(carry(y, k16), load16(data));
    // 128 bits to 64: the low half moves up by 64 bits, then the low 32 bits by 32 more.
    const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);
    __m128i t = _mm_clmulepi64_si128(y, k16, 0x10);
    y = _mm_xor_si128(_mm_srli_si128(y, 8), t);
    t = _mm_srli_si128(y, 4);
    y = _mm_and_si128(y, low32);
    y = _mm_clmulepi64_si128(y, _mm_cvtsi64_si128(static_cast<long long>(power(64))), 0x00);
    y = _mm_xor_si128(y, t);
    // Barrett reduction of the remaining 64 bits to the 32-bit register.
    const __m128i barrett =
        _mm_set_epi64x(static_cast<long long>(kBarrett[1]), static_cast<long long>(kBarrett[0]));
    t = _mm_and_si128(y, low32);
    t = _mm_clmulepi64_si128(t, barrett, 0x10);
    t = _mm_and_si128(t, low32);
    t = _mm_clmulepi64_si128(t, barrett, 0x00);
    y = _mm_xor_si128(y, t);
    return static_cast<uint32_t>(_mm_extract_epi32(y, 1));
}

}  // namespace

void install_crc32_vpclmul(Kernels& k) { k.crc32 = crc32_by_folding<crc32_fold>; }

}  // namespace kelp::v2::simd

#else

namespace kelp::v2::simd {
void install_crc32_vpclmul(Kernels&) {}
}  // namespace kelp::v2::simd

#endif
