// Hash table of distinct pixel values for the palette coder and the tile classifier.
#include "colour_table.h"

#include <cassert>
#include <cstring>

namespace kelp::v2::detail {
namespace {

// Power of two, at least four times kMaxCapacity, so probe chains stay short.
constexpr size_t kSlotCount = 2048;

// The key's bytes as a zero-extended little-endian integer, read with whole loads of 2, 4
// and 8 bytes and single bytes (never a short copy re-read as a longer value, which stalls
// store forwarding).
template <class T>
uint64_t load(const uint8_t* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

uint64_t load_word(const uint8_t* key, size_t bytes) {
    switch (bytes) {
        case 2: return load<uint16_t>(key);
        case 3: return load<uint16_t>(key) | (uint64_t{key[2]} << 16);
        case 4: return load<uint32_t>(key);
        case 5: return load<uint32_t>(key) | (uint64_t{key[4]} << 32);
        case 6: return load<uint32_t>(key) | (load<uint16_t>(key + 4) << 32);
        case 7:
            return load<uint32_t>(key) | (load<uint16_t>(key + 4) << 32) |
                   (uint64_t{key[6]} << 48);
        default: return load<uint64_t>(key);
    }
}

}  // namespace

ColourTable::ColourTable(size_t pixel_bytes, size_t capacity)
    : pixel_bytes_(pixel_bytes),
      capacity_(capacity),
      entries_(pixel_bytes * capacity),
      slots_(kSlotCount, static_cast<int16_t>(kFull)) {
    assert(capacity <= kMaxCapacity && kSlotCount >= 4 * kMaxCapacity);
    if (pixel_bytes > 1 && pixel_bytes <= sizeof(uint64_t)) words_.resize(capacity);
}

size_t ColourTable::hash(const uint8_t* key) const {
    uint64_t h = 0xCBF29CE484222325ULL;  // FNV-1a
    for (size_t i = 0; i < pixel_bytes_; ++i) h = (h ^ key[i]) * 0x100000001B3ULL;
    return static_cast<size_t>(h ^ (h >> 29));
}

int ColourTable::add(const uint8_t* key) {
    std::memcpy(entries_.data() + count_ * pixel_bytes_, key, pixel_bytes_);
    last_ = static_cast<int>(count_);
    ++count_;
    return last_;
}

// A byte is its own slot.
int ColourTable::find_or_insert_byte(uint8_t key) {
    const int16_t found = slots_[key];
    if (found != kFull) return found;
    if (count_ == capacity_) return kFull;
    slots_[key] = static_cast<int16_t>(count_);
    return add(&key);
}

int ColourTable::find_or_insert_word(const uint8_t* key) {
    const uint64_t word = load_word(key, pixel_bytes_);
    if (last_ != kFull && words_[static_cast<size_t>(last_)] == word) return last_;
    // Fibonacci hashing of the whole key.
    size_t slot = static_cast<size_t>((word * 0x9E3779B97F4A7C15ULL) >> 53) & (kSlotCount - 1);
    while (slots_[slot] != kFull) {
        const int index = slots_[slot];
        if (words_[static_cast<size_t>(index)] == word) {
            last_ = index;
            return index;
        }
        slot = (slot + 1) & (kSlotCount - 1);
    }
    if (count_ == capacity_) return kFull;
    words_[count_] = word;
    slots_[slot] = static_cast<int16_t>(count_);
    return add(key);
}

int ColourTable::find_or_insert_bytes(const uint8_t* key) {
    if (last_ != kFull && std::memcmp(entry(static_cast<size_t>(last_)), key, pixel_bytes_) == 0) {
        return last_;
    }
    size_t slot = hash(key) & (kSlotCount - 1);
    while (slots_[slot] != kFull) {
        const int index = slots_[slot];
        if (std::memcmp(entry(static_cast<size_t>(index)), key, pixel_bytes_) == 0) {
            last_ = index;
            return index;
        }
        slot = (slot + 1) & (kSlotCount - 1);
    }
    if (count_ == capacity_) return kFull;
    slots_[slot] = static_cast<int16_t>(count_);
    return add(key);
}

int ColourTable::find_or_insert(const uint8_t* key) {
    if (pixel_bytes_ == 1) return find_or_insert_byte(key[0]);
    if (!words_.empty()) return find_or_insert_word(key);
    return find_or_insert_bytes(key);
}

}  // namespace kelp::v2::detail
