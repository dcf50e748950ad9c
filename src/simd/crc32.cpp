// CRC-32: the slice-by-8 tables and the portable kernel every other CRC variant finishes with.
#include <array>

#include "kernels.h"

namespace kelp::v2::simd {
namespace {

struct CrcTable {
    std::array<uint32_t, 256> entries{};
};
struct CrcSlices {
    std::array<std::array<uint32_t, 256>, 8> entries{};
};

// Entry i is the register after byte i has been shifted out bit by bit, lowest bit first. For i =
// 128, seven plain shifts leave 1, and the eighth round gives 0xEDB88320.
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

// Table k holds the effect of a byte followed by k zero bytes; each table is the previous one
// advanced by one more zero byte.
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

}  // namespace

namespace scalar {

// Takes and returns the raw register without inverting it, so a caller can continue over further
// data. A size of 19 takes two 8-byte rounds and three single bytes.
uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t size) {
    const auto& s = kCrcSlices.entries;
    while (size >= 8) {
        // The first byte has seven more after it in the round and so uses table 7; the last uses
        // table 0.
        const uint32_t low = crc ^ load32le(data);
        const uint32_t high = load32le(data + 4);
        crc = s[7][low & 0xFF] ^ s[6][(low >> 8) & 0xFF] ^ s[5][(low >> 16) & 0xFF] ^
              s[4][low >> 24] ^ s[3][high & 0xFF] ^ s[2][(high >> 8) & 0xFF] ^
              s[1][(high >> 16) & 0xFF] ^ s[0][high >> 24];
        data += 8;
        size -= 8;
    }
    while (size-- > 0) crc = (crc >> 8) ^ kCrcTable.entries[(crc ^ *data++) & 0xFF];
    return crc;
}

uint32_t crc32_table(const uint8_t* data, size_t size) {
    // Gives the same 0 as inverting the untouched start value, without using `data`.
    if (size == 0) return 0;
    return ~crc32_update(0xFFFFFFFFU, data, size);
}

}  // namespace scalar

void install_crc32(Kernels& k) { k.crc32 = scalar::crc32_table; }

}  // namespace kelp::v2::simd
