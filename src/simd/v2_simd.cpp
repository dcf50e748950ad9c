// Feature detection, dispatchers, the portable kernels and the CRC-32 tables.
#include "../v2_simd.h"

#include <array>

namespace kelp::v2::simd {
namespace {

struct Features {
    bool avx2 = false;
    bool hardware_crc32 = false;
};

bool detect_avx2() {
#if defined(__x86_64__) || defined(__i386__)
    // GCC's query checks both the CPUID bit and that the OS saved the AVX state (XGETBV).
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
#else
    return false;
#endif
}

Features detect_features() {
    Features f;
    f.avx2 = detect_avx2();
    f.hardware_crc32 = false;
    return f;
}

const Features& features() {
    static const Features cached = detect_features();
    return cached;
}

struct CrcTable {
    std::array<uint32_t, 256> entries{};
};
struct CrcSlices {
    std::array<std::array<uint32_t, 256>, 8> entries{};
};

constexpr CrcTable make_crc_table() {
    CrcTable table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t value = i;
        for (int round = 0; round < 8; ++round) {
            value = (value & 1U) ? (value >> 1) ^ 0xEDB88320U : value >> 1;
        }
        table.entries[i] = value;
    }
    return table;
}

constexpr CrcTable kCrcTable = make_crc_table();

constexpr CrcSlices make_crc_slices() {
    CrcSlices slices{};
    slices.entries[0] = kCrcTable.entries;
    for (int k = 1; k < 8; ++k) {
        for (int i = 0; i < 256; ++i) {
            const uint32_t previous = slices.entries[k - 1][i];
            slices.entries[k][i] = (previous >> 8) ^ kCrcTable.entries[previous & 0xFF];
        }
    }
    return slices;
}

constexpr CrcSlices kCrcSlices = make_crc_slices();

static_assert(kCrcTable.entries[1] == 0x77073096U, "CRC table entry 1");
static_assert(kCrcTable.entries[255] == 0x2D02EF8DU, "CRC table entry 255");

inline uint32_t load32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline uint32_t abs_residual(uint8_t r) { return r < 128 ? r : 256U - r; }

}  // namespace

bool has_avx2() { return features().avx2; }
bool has_hardware_crc32() { return features().hardware_crc32; }

uint32_t crc32_table(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const auto& s = kCrcSlices.entries;
    uint32_t crc = 0xFFFFFFFFU;
    while (size >= 8) {
        const uint32_t low = crc ^ load32(data);
        const uint32_t high = load32(data + 4);
        crc = s[7][low & 0xFF] ^ s[6][(low >> 8) & 0xFF] ^ s[5][(low >> 16) & 0xFF] ^
              s[4][low >> 24] ^ s[3][high & 0xFF] ^ s[2][(high >> 8) & 0xFF] ^
              s[1][(high >> 16) & 0xFF] ^ s[0][high >> 24];
        data += 8;
        size -= 8;
    }
    while (size-- > 0) crc = (crc >> 8) ^ kCrcTable.entries[(crc ^ *data++) & 0xFF];
    return ~crc;
}

uint32_t crc32(const uint8_t* data, size_t size) { return crc32_table(data, size); }

namespace scalar {

uint64_t left_filter_cost(const uint8_t* row, size_t width) {
    uint64_t cost = 0;
    for (size_t x = 0; x < width; ++x) {
        const uint8_t left = x == 0 ? 0 : row[x - 1];
        cost += abs_residual(static_cast<uint8_t>(row[x] - left));
    }
    return cost;
}

void left_filter_emit(const uint8_t* row, uint8_t* out, size_t width) {
    for (size_t x = 0; x < width; ++x) {
        const uint8_t left = x == 0 ? 0 : row[x - 1];
        out[x] = static_cast<uint8_t>(row[x] - left);
    }
}

}  // namespace scalar

uint64_t left_filter_cost(const uint8_t* row, size_t width) {
    return features().avx2 ? avx2::left_filter_cost(row, width)
                           : scalar::left_filter_cost(row, width);
}

void left_filter_emit(const uint8_t* row, uint8_t* out, size_t width) {
    if (features().avx2) {
        avx2::left_filter_emit(row, out, width);
    } else {
        scalar::left_filter_emit(row, out, width);
    }
}

}  // namespace kelp::v2::simd
