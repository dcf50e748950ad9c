// Whole-image encoder and decoder: status codes, output limits, progress sequences and
// what a failed call leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "v2_core.h"

using namespace kelp::v2;

namespace {

// Runs small synthetic images through encode_image and decode_image and checks what the caller
// sees: bytes, status, statistics and progress callbacks. A Recorder hands out an OperationControl
// whose callbacks write back into it, so a test sets cancel first, runs the codec and reads the
// recorded vectors once the call has returned. gradient and lossless_options fix the input and the
// tile size, from which the expected tile counts follow. Tests of failing calls put marker values
// in the outputs beforehand and look for them afterwards.
struct Recorder {
    std::mutex mutex;
    std::vector<std::string> stages;
    std::vector<uint64_t> completed, totals;
    bool cancel = false;

    // The returned control points back to this recorder, so the recorder must outlive each codec
    // call that uses it. The lambdas capture nothing and reach it through the context pointer.
    OperationControl control() {
        OperationControl c;
        c.context = this;
        c.is_cancelled = [](void* self) { return static_cast<Recorder*>(self)->cancel; };
        c.on_progress = [](void* self, const char* stage, uint64_t done, uint64_t total) {
            auto& r = *static_cast<Recorder*>(self);
            // Worker threads may report at the same time. One lock around the three pushes keeps
            // the vectors aligned, so index k describes one callback in all of them.
            const std::lock_guard<std::mutex> lock(r.mutex);
            r.stages.emplace_back(stage);
            r.completed.push_back(done);
            r.totals.push_back(total);
        };
        return c;
    }
};

std::vector<uint8_t> gradient(uint32_t w, uint32_t h, uint8_t ch) {
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * ch);
    // The byte cast wraps the ramp at 256, and i % 13 adds a sawtooth: byte 12 is 16 + 12 = 28,
    // byte 13 is 18 + 0 = 18.
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 7 / 5 + (i % 13));
    return px;
}

EncodeOptions lossless_options() {
    EncodeOptions o;
    o.bit_depth = 8;
    o.quality = 8;
    o.lossless = true;
    o.tile_size = 16;
    o.threads = 3;
    o.execution = ExecutionPolicy::Threaded;
    return o;
}

std::vector<uint8_t> encode_gradient(uint32_t w, uint32_t h, uint8_t ch) {
    const auto px = gradient(w, h, ch);
    const ImageView view{px.data(), w, h, ch, 1, static_cast<size_t>(w) * ch};
    std::vector<uint8_t> out;
    EXPECT_TRUE(static_cast<bool>(encode_image(view, lossless_options(), out, nullptr)));
    return out;
}

}  // namespace

TEST(Encoder, ProgressSequenceAndStats) {
    const auto px = gradient(50, 40, 3);
    const ImageView view{px.data(), 50, 40, 3, 1, 150};
    Recorder recorder;
    const OperationControl control = recorder.control();
    EncodeOptions options = lossless_options();
    options.control = &control;
    std::vector<uint8_t> out;
    CodecStats stats;
    // A leftover count that must be replaced, not added to, or the sum of tile kinds below would
    // exceed 12.
    stats.raw_tiles = 99;
    ASSERT_TRUE(static_cast<bool>(encode_image(view, options, out, &stats)));
    // 50 x 40 pixels in 16-pixel tiles give 4 columns and 3 rows, the last of each partial. One
    // opening callback, one per tile and one closing callback make 14.
    const uint64_t n = 4 * 3;
    ASSERT_EQ(recorder.stages.size(), n + 2);
    EXPECT_EQ(recorder.stages.front(), "encode");
    EXPECT_EQ(recorder.completed.front(), 0U);
    EXPECT_EQ(recorder.stages.back(), "container");
    EXPECT_EQ(recorder.completed.back(), n);
    // Three threads finish tiles in no fixed order, so the counts between the first and last
    // callback are sorted before being compared with 1 to 12.
    std::vector<uint64_t> middle(recorder.completed.begin() + 1, recorder.completed.end() - 1);
    std::sort(middle.begin(), middle.end());
    for (uint64_t k = 1; k <= n; ++k) EXPECT_EQ(middle[k - 1], k);
    for (const uint64_t total : recorder.totals) EXPECT_EQ(total, n);
    EXPECT_EQ(stats.raw_tiles + stats.predictive_tiles + stats.palette_tiles + stats.wavelet_tiles,
              n);
    EXPECT_EQ(stats.effective_threads, 3U);
}

TEST(Encoder, FailureLeavesOutputsAlone) {
    const auto px = gradient(20, 20, 1);
    const ImageView view{px.data(), 20, 20, 1, 1, 20};
    std::vector<uint8_t> out{1, 2, 3};
    CodecStats stats;
    stats.palette_tiles = 7;
    Recorder recorder;
    // Set before the call, so the encode stops ahead of even the opening progress callback.
    recorder.cancel = true;
    const OperationControl control = recorder.control();
    EncodeOptions options = lossless_options();
    options.control = &control;
    Status status = encode_image(view, options, out, &stats);
    EXPECT_EQ(status.code, ErrorCode::Cancelled);
    EXPECT_EQ(status.message, "operation cancelled");
    EXPECT_TRUE(recorder.stages.empty());
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(stats.palette_tiles, 7U);

    options.quality = 0;  // validation comes before the first cancellation check
    status = encode_image(view, options, out, &stats);
    EXPECT_EQ(status.code, ErrorCode::InvalidArgument);
    EXPECT_EQ(status.message, "invalid encode options");

    // Starting from fresh options also drops the cancelling control, so the last encode below can
    // succeed.
    options = lossless_options();
    options.bit_depth = 10;  // 1-byte samples cannot carry 10 bits
    EXPECT_EQ(encode_image(view, options, out, &stats).message, "invalid encode options");
    options.bit_depth = 8;
    options.metadata.assign(0x1000001, 'm');
    EXPECT_EQ(encode_image(view, options, out, &stats).message, "invalid encode options");
    // 16,777,216 bytes is the largest metadata size accepted; one byte more was refused above.
    options.metadata.assign(0x1000000, 'm');
    EXPECT_TRUE(static_cast<bool>(encode_image(view, options, out, &stats)));
}

TEST(Encoder, PaddedRowsAreNotRead) {
    // Same pixels, once packed and once with 5 padding bytes per row of garbage.
    const uint32_t w = 33, h = 17;
    const auto packed = gradient(w, h, 3);
    std::vector<uint8_t> padded;
    for (uint32_t y = 0; y < h; ++y) {
        padded.insert(padded.end(), packed.begin() + y * w * 3, packed.begin() + (y + 1) * w * 3);
        // A packed row is 99 bytes and a padded one 104. The filler changes from row to row, so
        // reading it would alter the second container.
        padded.insert(padded.end(), 5, static_cast<uint8_t>(0xA0 + y));
    }
    std::vector<uint8_t> a, b;
    ASSERT_TRUE(static_cast<bool>(
        encode_image({packed.data(), w, h, 3, 1, w * 3}, lossless_options(), a, nullptr)));
    ASSERT_TRUE(static_cast<bool>(
        encode_image({padded.data(), w, h, 3, 1, w * 3 + 5}, lossless_options(), b, nullptr)));
    EXPECT_EQ(a, b);
}

TEST(Decoder, OutputLimit) {
    const auto container = encode_gradient(40, 30, 2);
    DecodeOptions options;
    DecodeResult result;
    options.max_output_bytes = 40 * 30 * 2;
    EXPECT_TRUE(static_cast<bool>(decode_image(container.data(), container.size(), options, result)));
    // The image needs 2400 bytes: that limit passes, 2399 fails, and 0 is a real limit rather than
    // a sign for none.
    for (const uint64_t limit : {uint64_t{40 * 30 * 2 - 1}, uint64_t{0}}) {
        options.max_output_bytes = limit;
        DecodeResult untouched;
        untouched.width = 77;
        const Status status = decode_image(container.data(), container.size(), options, untouched);
        EXPECT_EQ(status.code, ErrorCode::ResourceLimit);
        EXPECT_EQ(untouched.width, 77U);
    }
}

TEST(Decoder, CancellationComesAfterParsing) {
    const auto container = encode_gradient(40, 30, 1);
    Recorder recorder;
    recorder.cancel = true;
    const OperationControl control = recorder.control();
    DecodeOptions options;
    options.control = &control;
    options.use_roi = true;
    options.roi_width = 1000;  // outside, but cancellation is noticed first
    options.roi_height = 1;
    DecodeResult result;
    EXPECT_EQ(decode_image(container.data(), container.size(), options, result).code,
              ErrorCode::Cancelled);
    // The cancel flag is still set, yet a container cut to 20 bytes gives CorruptData, which shows
    // that parsing comes first.
    const Status broken = decode_image(container.data(), 20, options, result);
    EXPECT_EQ(broken.code, ErrorCode::CorruptData);
    EXPECT_EQ(broken.message, "not a supported KEL2 container");
}

TEST(Decoder, ProgressCountsSelectedTilesOnly) {
    const auto container = encode_gradient(64, 64, 1);  // 16 tiles of 16 x 16
    Recorder recorder;
    const OperationControl control = recorder.control();
    DecodeOptions options;
    options.control = &control;
    options.use_roi = true;
    // Pixels 10 to 19 cross the tile edge at 16 on both axes, so 2 x 2 tiles are decoded. That
    // also caps the 8 requested threads at 4.
    options.roi_x = 10;
    options.roi_y = 10;
    options.roi_width = 10;
    options.roi_height = 10;
    options.threads = 8;
    DecodeResult result;
    ASSERT_TRUE(static_cast<bool>(decode_image(container.data(), container.size(), options, result)));
    EXPECT_EQ(result.stats.raw_tiles + result.stats.predictive_tiles + result.stats.palette_tiles +
                  result.stats.wavelet_tiles,
              4U);
    EXPECT_EQ(result.stats.effective_threads, 4U);
    // One opening callback plus one per decoded tile; unlike the encoder, there is no closing
    // stage.
    ASSERT_EQ(recorder.stages.size(), 5U);
    for (const auto& stage : recorder.stages) EXPECT_EQ(stage, "decode");
    EXPECT_EQ(*std::max_element(recorder.completed.begin(), recorder.completed.end()), 4U);
}
