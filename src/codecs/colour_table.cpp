// Hash table of distinct pixel values for the palette coder and the tile classifier.
#include "colour_table.h"

#include <cassert>
#include <cstring>

namespace kelp::v2::detail {
namespace {

// Power of two, at least four times kMaxCapacity, so probe chains stay short.
constexpr size_t kSlotCount = 2048;

}  // namespace

ColourTable::ColourTable(size_t pixel_bytes, size_t capacity)
    : pixel_bytes_(pixel_bytes),
      capacity_(capacity),
      entries_(pixel_bytes * capacity),
      slots_(kSlotCount, static_cast<int16_t>(kFull)) {
    assert(capacity <= kMaxCapacity && kSlotCount >= 4 * kMaxCapacity);
}

size_t ColourTable::hash(const uint8_t* key) const {
    uint64_t h = 0xCBF29CE484222325ULL;  // FNV-1a
    for (size_t i = 0; i < pixel_bytes_; ++i) h = (h ^ key[i]) * 0x100000001B3ULL;
    return static_cast<size_t>(h ^ (h >> 29));
}

int ColourTable::find_or_insert(const uint8_t* key) {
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
    std::memcpy(entries_.data() + count_ * pixel_bytes_, key, pixel_bytes_);
    last_ = static_cast<int>(count_);
    slots_[slot] = static_cast<int16_t>(count_);
    ++count_;
    return last_;
}

}  // namespace kelp::v2::detail
