// The left-filter variants agree byte for byte; the CRC-32 kernel matches the plain
// byte-at-a-time definition.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "v2_core.h"
#include "v2_simd.h"

using namespace kelp::v2;

namespace {

uint32_t crc32_bytewise(const uint8_t* data, size_t size) {
    uint32_t crc = 0xFFFFFFFFU;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1U) ? (crc >> 1) ^ 0xEDB88320U : crc >> 1;
    }
    return ~crc;
}

}  // namespace

TEST(LeftFilter, CostExamples) {
    struct Case {
        std::vector<uint8_t> row;
        uint64_t cost;
    };
    const Case cases[] = {{{}, 0}, {{0x80}, 128}, {{0xFF}, 1}, {{10, 5}, 15}, {{5, 250}, 16},
                          {{0}, 0}, {{7}, 7}};
    for (const auto& c : cases) {
        EXPECT_EQ(simd::scalar::left_filter_cost(c.row.data(), c.row.size()), c.cost);
        EXPECT_EQ(simd::left_filter_cost(c.row.data(), c.row.size()), c.cost);
        if (simd::has_avx2()) {
            EXPECT_EQ(simd::avx2::left_filter_cost(c.row.data(), c.row.size()), c.cost);
        }
    }
}

TEST(LeftFilter, VariantsAgreeOnEveryWidthAndOffset) {
    std::mt19937 rng(1234);
    std::vector<uint8_t> buffer(200);
    for (int round = 0; round < 4; ++round) {
        for (auto& b : buffer) {
            // Alternate noisy rows and smooth ones so residual extremes (0, 0x80) appear.
            b = round % 2 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(b + (rng() % 3));
        }
        for (size_t offset = 0; offset < 4; ++offset) {
            for (size_t width = 0; width <= 130; ++width) {
                const uint8_t* row = buffer.data() + offset;
                const uint64_t expected = simd::scalar::left_filter_cost(row, width);
                std::vector<uint8_t> want(width + 1, 0xAA), got(width + 1, 0xAA);
                simd::scalar::left_filter_emit(row, want.data(), width);
                EXPECT_EQ(simd::left_filter_cost(row, width), expected) << width;
                simd::left_filter_emit(row, got.data(), width);
                EXPECT_EQ(got, want) << "dispatcher width " << width;
                if (simd::has_avx2()) {
                    EXPECT_EQ(simd::avx2::left_filter_cost(row, width), expected) << width;
                    std::vector<uint8_t> wide(width + 1, 0xAA);
                    simd::avx2::left_filter_emit(row, wide.data(), width);
                    EXPECT_EQ(wide, want) << "avx2 width " << width;
                }
            }
        }
    }
}

TEST(LeftFilter, EmitDefinition) {
    const uint8_t row[] = {5, 250, 250, 0};
    uint8_t out[4] = {};
    simd::left_filter_emit(row, out, 4);
    EXPECT_EQ(out[0], 5);
    EXPECT_EQ(out[1], 245);
    EXPECT_EQ(out[2], 0);
    EXPECT_EQ(out[3], 6);
}

TEST(Crc32, CheckValueAndEmpty) {
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(crc32(digits, 9), 0xCBF43926U);
    EXPECT_EQ(crc32(nullptr, 0), 0U);
    EXPECT_FALSE(simd::has_hardware_crc32());
}

TEST(Crc32, SliceBy8MatchesBytewise) {
    std::mt19937 rng(99);
    std::vector<uint8_t> data(300);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    for (size_t offset = 0; offset < 3; ++offset) {
        for (size_t size = 0; size <= 70; ++size) {
            EXPECT_EQ(simd::crc32_table(data.data() + offset, size),
                      crc32_bytewise(data.data() + offset, size))
                << size << "@" << offset;
        }
    }
}

TEST(RuntimeInfo, DescribesMachine) {
    const RuntimeInfo info = runtime_info();
    EXPECT_EQ(info.architecture, "x86_64");
    EXPECT_EQ(info.simd, simd::has_avx2() ? "avx2" : "scalar");
    EXPECT_GE(info.hardware_threads, 1U);
}
