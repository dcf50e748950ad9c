// Hash table of distinct pixel values for the palette coder and the tile classifier.
#include "colour_table.h"

#include <cassert>
#include <cstring>

namespace kelp::v2::detail {
namespace {

// Power of two, at least four times kMaxCapacity, so probe chains stay short.
constexpr size_t kSlotCount = 2048;

// The key's bytes as a zero-extended little-endian integer; fixed-size copies compile to
// plain loads.
uint64_t load_word(const uint8_t* key, size_t bytes) {
    uint64_t word = 0;
    switch (bytes) {
        case 2: std::memcpy(&word, key, 2); break;
        case 3: std::memcpy(&word, key, 3); break;
        case 4: std::memcpy(&word, key, 4); break;
        case 5: std::memcpy(&word, key, 5); break;
        case 6: std::memcpy(&word, key, 6); break;
        case 7: std::memcpy(&word, key, 7); break;
        default: std::memcpy(&word, key, 8); break;
    }
    return word;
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
