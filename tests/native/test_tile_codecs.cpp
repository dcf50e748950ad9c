// Predictive and palette codecs on padded views (a row stride Python cannot express), the
// refusal of unusable sample widths, and the colour table behind palettes and classification.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "codecs/colour_table.h"
#include "v2_core.h"

using namespace kelp::v2;
using namespace kelp::v2::detail;

namespace {

using Bytes = std::vector<uint8_t>;

// 3 x 2 pixels of 2 channels, one byte each, rows padded to 8 bytes with 0xEE.
const Bytes kPadded = {1, 2, 3, 4, 5, 6, 0xEE, 0xEE, 1, 2, 3, 4, 7, 8, 0xEE, 0xEE};
const Bytes kPacked = {1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 7, 8};

}  // namespace

TEST(Predictive, PaddedRowsCodeLikePackedOnes) {
    const ImageView padded{kPadded.data(), 3, 2, 2, 1, 8};
    const ImageView packed{kPacked.data(), 3, 2, 2, 1, 6};
    const Bytes payload = encode_predictive(padded);
    EXPECT_EQ(payload, encode_predictive(packed));
    EXPECT_EQ(decode_predictive(payload.data(), payload.size(), 3, 2, 2, 1), kPacked);
}

TEST(Palette, PaddingNeverEntersThePalette) {
    const ImageView padded{kPadded.data(), 3, 2, 2, 1, 8};
    const Bytes payload = encode_palette(padded);
    // Entries (1,2), (3,4), (5,6), (7,8); no 0xEE anywhere.
    const Bytes expected = {4, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 1, 2, 0, 1, 3};
    EXPECT_EQ(payload, expected);
    EXPECT_EQ(decode_palette(payload.data(), payload.size(), 3, 2, 2, 1), kPacked);
}

TEST(TileDecoders, RefuseUnusableSampleWidths) {
    const Bytes payload = {0, 0};
    for (const uint8_t bps : {0, 3, 255}) {
        EXPECT_THROW(decode_predictive(payload.data(), payload.size(), 1, 1, 1, bps),
                     std::invalid_argument);
        EXPECT_THROW(decode_palette(payload.data(), payload.size(), 1, 1, 1, bps),
                     std::invalid_argument);
    }
}

TEST(ColourTable, FirstAppearanceOrderAndCapacity) {
    ColourTable table(2, 3);
    const uint8_t a[] = {1, 0}, b[] = {0, 1}, c[] = {1, 1}, d[] = {2, 2};
    EXPECT_EQ(table.find_or_insert(a), 0);
    EXPECT_EQ(table.find_or_insert(b), 1);
    EXPECT_EQ(table.find_or_insert(a), 0);
    EXPECT_EQ(table.find_or_insert(c), 2);
    EXPECT_EQ(table.find_or_insert(d), ColourTable::kFull);
    EXPECT_EQ(table.find_or_insert(b), 1);  // known values are still found when full
    EXPECT_EQ(table.size(), 3U);
    EXPECT_EQ(Bytes(table.entries(), table.entries() + 6), (Bytes{1, 0, 0, 1, 1, 1}));
}

TEST(ColourTable, ManyValuesOfWidePixels) {
    // 32-byte pixels differing in a single byte each; every one is its own entry.
    ColourTable table(32, ColourTable::kMaxCapacity);
    std::vector<Bytes> keys;
    for (int i = 0; i < 257; ++i) {
        Bytes key(32, 0x55);
        key[static_cast<size_t>(i % 32)] = static_cast<uint8_t>(i / 32);
        key[31] = static_cast<uint8_t>(i);
        keys.push_back(key);
    }
    for (size_t i = 0; i < keys.size(); ++i)
        EXPECT_EQ(table.find_or_insert(keys[i].data()), static_cast<int>(i));
    for (size_t i = 0; i < keys.size(); ++i)
        EXPECT_EQ(table.find_or_insert(keys[i].data()), static_cast<int>(i));
}

// Every key width (a byte indexes directly, up to 8 bytes compare as one integer, wider keys
// byte by byte) against a plain list: same entry numbers, same order, same refusal when full.
// Keys differ only in their last byte or only in their first, and include zero-valued keys.
TEST(ColourTable, EveryKeyWidthMatchesAPlainList) {
    for (const size_t width : {1, 2, 3, 4, 6, 8, 9, 16, 32}) {
        for (const size_t capacity : {size_t{0}, size_t{1}, size_t{200}, ColourTable::kMaxCapacity}) {
            ColourTable table(width, capacity);
            std::vector<Bytes> seen;
            uint32_t state = 12345;
            for (int i = 0; i < 3000; ++i) {
                state = state * 1103515245U + 12345U;
                Bytes key(width, 0);
                const uint8_t value = static_cast<uint8_t>((state >> 16) % (width == 1 ? 256 : 300));
                key[(state >> 8) % 2 == 0 ? 0 : width - 1] = value;
                if (width > 1 && (state >> 24) % 7 == 0) key[width / 2] = 1;
                int expected = ColourTable::kFull;
                for (size_t k = 0; k < seen.size(); ++k) {
                    if (seen[k] == key) expected = static_cast<int>(k);
                }
                if (expected == ColourTable::kFull && seen.size() < capacity) {
                    expected = static_cast<int>(seen.size());
                    seen.push_back(key);
                }
                ASSERT_EQ(table.find_or_insert(key.data()), expected) << width << " bytes, " << i;
            }
            ASSERT_EQ(table.size(), seen.size());
            Bytes flat;
            for (const Bytes& key : seen) flat.insert(flat.end(), key.begin(), key.end());
            EXPECT_EQ(Bytes(table.entries(), table.entries() + flat.size()), flat) << width;
        }
    }
}
