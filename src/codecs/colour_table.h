// Distinct pixel values in order of first appearance, found by hashing their bytes (one-byte
// values index the slots directly); shared by the palette coder and the tile classifier.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelp::v2::detail {

class ColourTable {
public:
    static constexpr int kFull = -1;
    // Largest capacity any caller needs (the classifier counts one past a full palette).
    static constexpr size_t kMaxCapacity = 257;

    // pixel_bytes is 1 to 32 (16 channels of 2 bytes); capacity at most kMaxCapacity.
    ColourTable(size_t pixel_bytes, size_t capacity);

    // Entry number of the pixel value at `key`, added when new; kFull when it is new and the
    // table already holds `capacity` entries.
    int find_or_insert(const uint8_t* key);

    size_t size() const { return count_; }
    // size() entries of pixel_bytes bytes each, in order of first appearance.
    const uint8_t* entries() const { return entries_.data(); }

private:
    const uint8_t* entry(size_t index) const { return entries_.data() + index * pixel_bytes_; }
    size_t hash(const uint8_t* key) const;
    int add(const uint8_t* key);
    int find_or_insert_byte(uint8_t key);
    int find_or_insert_word(const uint8_t* key);
    int find_or_insert_bytes(const uint8_t* key);

    size_t pixel_bytes_;
    size_t capacity_;
    size_t count_ = 0;
    int last_ = kFull;  // runs of one colour skip the hash lookup
    std::vector<uint8_t> entries_;
    std::vector<int16_t> slots_;  // open addressing; kFull marks an empty slot
    // Keys of up to 8 bytes are compared as one integer, zero-extended, entry by entry.
    std::vector<uint64_t> words_;
};

}  // namespace kelp::v2::detail
