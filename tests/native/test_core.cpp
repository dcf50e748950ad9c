// Core records and helpers: view checks, sample byte order, floor division, status mapping.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "core/internal.h"
#include "v2_core.h"

using namespace kelp::v2;
using namespace kelp::v2::detail;

// The underlying types and two enumerator numbers are pinned at compile time, so inserting or
// reordering an enumerator breaks the build instead of silently changing a value.
static_assert(std::is_same_v<std::underlying_type_t<TileMode>, uint8_t>);
static_assert(std::is_same_v<std::underlying_type_t<ErrorCode>, uint8_t>);
static_assert(static_cast<int>(CodecMode::Wavelet) == 4);
static_assert(static_cast<int>(ErrorCode::Cancelled) == 5);
// is_convertible_v tests implicit conversion alone; tests such as `if (!status)` still compile,
// because a condition may use an explicit operator.
static_assert(!std::is_convertible_v<Status, bool>, "Status converts to bool only explicitly");

TEST(Validate, RefusalsAndMessages) {
    const uint8_t pixels[64] = {};
    struct Case {
        ImageView view;
        const char* message;  // nullptr: accepted
    };
    // Fields after the pointer are width, height, channels, bytes per sample and row stride. The
    // last row needs 2 * 3 * 2 = 12 bytes, so 11 is refused. The 17-channel view has its full
    // stride of 34, which leaves the channel count as the only reason to refuse it.
    const Case cases[] = {
        {{pixels, 2, 2, 1, 1, 2}, nullptr},
        {{pixels, 2, 2, 3, 2, 40}, nullptr},  // padding beyond the row is fine
        {{nullptr, 2, 2, 1, 1, 2}, "invalid image view"},
        {{pixels, 0, 2, 1, 1, 2}, "invalid image view"},
        {{pixels, 2, 0, 1, 1, 2}, "invalid image view"},
        {{pixels, 2, 2, 0, 1, 2}, "invalid image view"},
        {{pixels, 2, 2, 17, 1, 34}, "invalid image view"},
        {{pixels, 2, 2, 1, 3, 6}, "invalid image view"},
        {{pixels, 2, 2, 1, 0, 6}, "invalid image view"},
        {{pixels, 2, 2, 3, 2, 11}, "row stride is too small"},
    };
    for (const auto& c : cases) {
        if (c.message == nullptr) {
            EXPECT_NO_THROW(validate(c.view));
            continue;
        }
        // A plain try block is used because the message is compared as well as the type; an
        // exception of another type escapes and fails the test.
        try {
            validate(c.view);
            ADD_FAILURE() << "accepted a view that should be refused: " << c.message;
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

TEST(Samples, LittleEndianAccess) {
    const uint8_t two[] = {0x34, 0x12, 0xFF, 0x00};
    const ImageView wide{two, 2, 1, 1, 2, 4};
    EXPECT_EQ(sample(wide, 0, 0, 0), 0x1234U);
    EXPECT_EQ(sample(wide, 1, 0, 0), 0x00FFU);
    const uint8_t rows[] = {1, 2, 9, 3, 4, 9};  // stride 3 with one padding byte
    const ImageView padded{rows, 1, 2, 2, 1, 3};
    // Row 1 starts at byte 3, so channel 1 is rows[4], which holds 4; ignoring the padding byte
    // would read 3 instead.
    EXPECT_EQ(sample(padded, 0, 1, 1), 4U);

    std::vector<uint8_t> out;
    append_sample(out, 0x1234, 2);
    // With a width of 1, only the low byte 0x34 is appended and the higher bits are dropped.
    append_sample(out, 0xAB1234, 1);
    EXPECT_EQ(out, (std::vector<uint8_t>{0x34, 0x12, 0x34}));
}

TEST(FloorDiv, RoundsTowardNegativeInfinity) {
    struct Case {
        int64_t value, divisor, quotient;
    };
    // Built-in division truncates towards zero, giving -1 for -3 / 2 where the floor is -2. Exact
    // quotients such as -4 / 2 must not be lowered further.
    const Case cases[] = {{-3, 2, -2}, {-4, 2, -2}, {3, 2, 1}, {-1, 4, -1},
                          {-6, 4, -2}, {0, 4, 0},   {7, 4, 1}, {-8, 4, -2}};
    for (const auto& c : cases) EXPECT_EQ(floor_div(c.value, c.divisor), c.quotient);
}

TEST(CheckedMul, OverflowIsBadAlloc) {
    EXPECT_EQ(checked_mul(3, 5), 15U);
    // This product is one more than SIZE_MAX and would wrap to 0, turning a huge request into a
    // tiny allocation.
    EXPECT_THROW(checked_mul(SIZE_MAX / 2 + 1, 2), std::bad_alloc);
}

TEST(StatusRecord, DefaultsAndBool) {
    EXPECT_TRUE(static_cast<bool>(Status{}));
    EXPECT_FALSE(static_cast<bool>(Status{ErrorCode::Cancelled, "operation cancelled"}));
    EXPECT_EQ(CodecStats{}.effective_threads, 1U);
    EXPECT_EQ(DecodeOptions{}.max_output_bytes, 1073741824ULL);
}

TEST(StatusMapping, PerOperationTable) {
    struct Case {
        Operation operation;
        int thrown;  // 0 cancelled, 1 invalid_argument, 2 bad_alloc, 3 runtime_error
        ErrorCode code;
    };
    // Cancellation has its own code for Encode and Decode only; Compare and Rewrite report it with
    // the code they use for a runtime_error.
    const Case cases[] = {
        {Operation::Encode, 0, ErrorCode::Cancelled},
        {Operation::Decode, 0, ErrorCode::Cancelled},
        {Operation::Compare, 0, ErrorCode::Internal},
        {Operation::Rewrite, 0, ErrorCode::CorruptData},
        {Operation::Encode, 1, ErrorCode::InvalidArgument},
        {Operation::Rewrite, 1, ErrorCode::InvalidArgument},
        {Operation::Decode, 2, ErrorCode::ResourceLimit},
        {Operation::Compare, 2, ErrorCode::ResourceLimit},
        {Operation::Encode, 3, ErrorCode::Internal},
        {Operation::Compare, 3, ErrorCode::Internal},
        {Operation::Decode, 3, ErrorCode::CorruptData},
        {Operation::Rewrite, 3, ErrorCode::CorruptData},
    };
    for (const auto& c : cases) {
        const Status status = run_guarded(c.operation, [&] {
            switch (c.thrown) {
                case 0: throw OperationCancelled();
                case 1: throw std::invalid_argument("bad request");
                case 2: throw std::bad_alloc();
                default: throw std::runtime_error("bad data");
            }
        });
        EXPECT_EQ(status.code, c.code) << c.thrown;
        EXPECT_FALSE(status.message.empty());
        // The text survives even where the code becomes Internal or CorruptData.
        if (c.thrown == 0) {
            EXPECT_EQ(status.message, "operation cancelled");
        }
    }
    EXPECT_TRUE(static_cast<bool>(run_guarded(Operation::Decode, [] {})));
}
