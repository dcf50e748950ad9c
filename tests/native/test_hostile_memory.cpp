// Memory bounds on hostile containers: tiles claiming the largest raw size the parser allows,
// huge dimensions behind a few bytes, the deepest wavelet levels. Each decode runs in a child
// process whose peak resident memory is compared with a stated ceiling over an idle child.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/internal.h"
#include "pipeline/entropy.h"

using namespace kelp::v2;

namespace {

// Sanitizer runtimes keep freed memory in quarantine and map shadow memory, so resident
// sizes say nothing there; the checks still run, the ceilings are not compared.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

constexpr uint64_t kMiB = 1 << 20;
// Allocator and thread stacks beyond what a ceiling names.
constexpr uint64_t kSlack = 32 * kMiB;
// The parser's bound on one tile's raw size: 64 bytes per sample of a 256 x 256 x 16 tile.
constexpr uint32_t kLargestRawSize = 64U * 256 * 256 * 16;

// Runs `body` in a child process; returns its peak resident memory in bytes. The child's
// exit status says whether `body` returned true.
uint64_t peak_rss_of(const std::function<bool()>& body) {
    const pid_t child = fork();
    if (child == 0) _exit(body() ? 0 : 1);
    int status = 0;
    rusage usage{};
    EXPECT_EQ(wait4(child, &status, 0, &usage), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    return static_cast<uint64_t>(usage.ru_maxrss) * 1024;  // reported in KiB
}

void expect_within(const std::function<bool()>& body, uint64_t ceiling) {
    const uint64_t idle = peak_rss_of([] { return true; });
    const uint64_t peak = peak_rss_of(body);
    if (!kSanitized) {
        EXPECT_LE(peak, idle + ceiling) << "peak " << peak / kMiB << " MiB over an idle "
                                        << idle / kMiB << " MiB";
    }
}

// A 16-bit, 16-channel image of columns x rows tiles of 256, every tile with `payload`.
std::vector<uint8_t> container_of(uint32_t columns, uint32_t rows, uint8_t mode, uint8_t entropy,
                                  uint32_t raw_size, const std::vector<uint8_t>& payload) {
    ContainerInfo c;
    c.bit_depth = 16;
    c.channels = 16;
    c.width = columns * 256;
    c.height = rows * 256;
    c.tile_size = 256;
    for (uint32_t y = 0; y < rows; ++y) {
        for (uint32_t x = 0; x < columns; ++x) {
            TileRecord tile;
            tile.x = static_cast<uint16_t>(x * 256);
            tile.y = static_cast<uint16_t>(y * 256);
            tile.width = tile.height = 256;
            tile.mode = mode;
            tile.entropy = entropy;
            tile.layers = 1;
            tile.raw_size = raw_size;
            tile.payload = payload;
            c.tiles.push_back(tile);
        }
    }
    return write_container(c);
}

bool decode_fails(const std::vector<uint8_t>& container, DecodeOptions options, ErrorCode code,
                  const std::string& message) {
    DecodeResult result;
    const Status status = decode_image(container.data(), container.size(), options, result);
    return status.code == code && status.message == message;
}

DecodeOptions threaded(unsigned int workers) {
    DecodeOptions options;
    options.execution = ExecutionPolicy::Threaded;
    options.threads = workers;
    return options;
}

// Small frames that state their size are refused before the claimed raw size is allocated:
// eight workers on eight such tiles stay within the 16 MiB output.
TEST(HostileMemory, LargestRawSizeBehindSizedFrames) {
    const std::vector<uint8_t> frame =
        detail::compress_zstd(std::vector<uint8_t>(10, 7), SearchPreset::Fast);
    const std::vector<uint8_t> container = container_of(4, 2, 1, 1, kLargestRawSize, frame);
    ASSERT_LT(container.size(), 1024U);
    const uint64_t output = 4 * 2 * 256 * 256 * 16 * 2;
    expect_within(
        [&] {
            return decode_fails(container, threaded(8), ErrorCode::CorruptData,
                                "invalid zstd tile payload");
        },
        output + kSlack);
}

// The early refusal judges stated sizes only where they are conclusive: frames whose sizes add
// up to the expected length still decode, however the first one states less.
TEST(HostileMemory, StatedFrameSizesAgainstExpected) {
    const std::vector<uint8_t> first =
        detail::compress_zstd(std::vector<uint8_t>(10, 1), SearchPreset::Fast);
    const std::vector<uint8_t> second =
        detail::compress_zstd(std::vector<uint8_t>(6, 2), SearchPreset::Fast);
    std::vector<uint8_t> both = first;
    both.insert(both.end(), second.begin(), second.end());
    std::vector<uint8_t> expected(10, 1);
    expected.insert(expected.end(), 6, 2);
    EXPECT_EQ(detail::decompress_zstd(both.data(), both.size(), 16), expected);

    const struct {
        const std::vector<uint8_t>* frames;
        size_t expected;
    } refused[] = {{&first, 11}, {&first, 9}, {&both, 17}, {&both, 15}, {&first, kLargestRawSize}};
    for (const auto& c : refused) {
        EXPECT_THROW(detail::decompress_zstd(c.frames->data(), c.frames->size(), c.expected),
                     std::runtime_error)
            << c.expected;
    }
}

// A frame without a stated size is only judged by decompressing it, so each worker may hold
// one claimed raw size at a time: the ceiling is the output plus workers x the raw size bound.
TEST(HostileMemory, LargestRawSizeBehindUnsizedFrames) {
    // Frame header without a content size (window 1 KiB), then one last raw block of 1 byte.
    const std::vector<uint8_t> frame = {0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x00, 0x09, 0x00, 0x00, 7};
    const std::vector<uint8_t> container = container_of(2, 2, 2, 1, kLargestRawSize, frame);
    const uint64_t output = 2 * 2 * 256 * 256 * 16 * 2;
    const unsigned int workers = 2;
    expect_within(
        [&] {
            return decode_fails(container, threaded(workers), ErrorCode::CorruptData,
                                "invalid zstd tile payload");
        },
        output + workers * uint64_t{kLargestRawSize} + kSlack);
}

// 65,536 x 4,096 pixels of 16 channels of 2 bytes (8 GiB) in 128 KiB of index: the output
// limit is checked before anything is allocated, and a region within it is the most a decode
// takes.
TEST(HostileMemory, HugeDimensionsFromFewBytes) {
    const std::vector<uint8_t> container = container_of(256, 16, 0, 0, 0, {});
    ASSERT_LT(container.size(), 200U * 1024);
    DecodeOptions limited = threaded(4);
    limited.max_output_bytes = 64 * kMiB;
    DecodeOptions region = limited;
    region.use_roi = true;
    region.roi_x = 1000;
    region.roi_width = 8192;  // 8192 x 256 x 32 bytes = 64 MiB, exactly the limit
    region.roi_height = 256;
    expect_within(
        [&] {
            return decode_fails(container, limited, ErrorCode::ResourceLimit,
                                std::bad_alloc().what()) &&
                   decode_fails(container, region, ErrorCode::CorruptData,
                                "invalid raw tile length");
        },
        limited.max_output_bytes + kSlack);
}

// Eight wavelet levels on a 256 x 256 plane of 16 channels decode (to zeros) within a few
// planes' worth of memory; a level count beyond the transform's is refused.
TEST(HostileMemory, DeepestWaveletLevels) {
    std::vector<uint8_t> payload = {0x00, 0x01, 0x00, 0x01, 0x80 | 8, 0, 0x00, 0x00, 0x80, 0x3F};
    payload.resize(payload.size() + 16 * 4, 0);  // 16 empty channel sections
    const std::vector<uint8_t> deep = container_of(1, 1, 3, 0, 0, payload);
    payload[4] = 0x80 | 127;
    const std::vector<uint8_t> deeper = container_of(1, 1, 3, 0, 0, payload);
    expect_within(
        [&] {
            DecodeResult result;
            const Status status = decode_image(deep.data(), deep.size(), threaded(2), result);
            return status.code == ErrorCode::Ok &&
                   result.pixels == std::vector<uint8_t>(256 * 256 * 16 * 2, 0) &&
                   decode_fails(deeper, threaded(2), ErrorCode::CorruptData,
                                "invalid wavelet dimensions");
        },
        32 * kMiB + kSlack);
}

}  // namespace
