// Concurrency stress: client threads encode and decode shared inputs on worker threads with
// progress callbacks while another thread cancels them at random moments. Every result must
// equal the single-threaded one or be a clean cancellation. Built under ThreadSanitizer by
// the KELP_TSAN configuration.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "v2_core.h"

using namespace kelp::v2;

namespace {

// The random run makes 4 x 40 = 160 operations, the sum checked at its end. Each operation asks
// for 3 worker threads, so up to four groups of workers read the same inputs at once.
constexpr int kClients = 4;
constexpr int kOperationsPerClient = 40;
constexpr unsigned int kWorkers = 3;

struct Input {
    std::vector<uint8_t> samples;
    ImageView shape;  // everything but the data pointer, which follows `samples` on copies
    EncodeOptions options;
    std::vector<uint8_t> container;  // single-threaded encode
    DecodeOptions region;            // a region that crosses tile borders
    std::vector<uint8_t> region_pixels;
};

// Fills in the data pointer at the time of use, because copying an Input into the test's vector
// would leave a stored pointer aimed at the old samples. The view borrows the samples, so `input`
// must outlive it.
ImageView view_of(const Input& input) {
    ImageView view = input.shape;
    view.data = input.samples.data();
    return view;
}

Input make_input(uint32_t width, uint32_t height, uint8_t channels, uint8_t bit_depth,
                 bool lossless, uint32_t seed) {
    Input input;
    const uint8_t bps = bit_depth == 8 ? 1 : 2;
    std::mt19937 random(seed);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            for (uint8_t c = 0; c < channels; ++c) {
                // A gradient plus noise of 0 to 3, wrapped to a byte: x = 2, y = 1, c = 1 gives 53
                // to 56. The fixed seed makes the samples repeatable.
                const uint32_t value = (x * 5 + y * 3 + c * 40 + random() % 4) & 0xFF;
                input.samples.push_back(static_cast<uint8_t>(value));
                if (bps == 2) input.samples.push_back(static_cast<uint8_t>(random() % 4));
            }
        }
    }
    input.shape = {nullptr, width, height, channels, bps,
                   static_cast<size_t>(width) * channels * bps};
    input.options.bit_depth = bit_depth;
    input.options.lossless = lossless;
    input.options.quality = 6;
    input.options.preset = SearchPreset::Fast;
    input.options.tile_size = 16;
    input.options.metadata = "stress";
    input.options.execution = ExecutionPolicy::Synchronous;
    const Status encoded = encode_image(view_of(input), input.options, input.container, nullptr);
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning void.
    EXPECT_TRUE(encoded) << encoded.message;

    input.region.use_roi = true;
    input.region.roi_x = 5;
    input.region.roi_y = 7;
    // Both sizes are unsigned, so an image must be wider than 9 and taller than 20 or these wrap.
    // For 70 x 45 the region is 61 x 25 at (5, 7), which covers columns 5 to 65 and rows 7 to 31.
    input.region.roi_width = width - 9;
    input.region.roi_height = height - 20;
    input.region.execution = ExecutionPolicy::Synchronous;
    DecodeResult region;
    const Status decoded =
        decode_image(input.container.data(), input.container.size(), input.region, region);
    EXPECT_TRUE(decoded) << decoded.message;
    input.region_pixels = region.pixels;
    return input;
}

// OperationControl target: the cancel flag another thread flips, and what progress arrived.
struct Control {
    // Atomic because the cancelling thread stores it while is_cancelled loads it, neither of them
    // holding the mutex.
    std::atomic<bool> cancelled{false};
    std::mutex mutex;  // guards the report tally
    std::string stage;
    uint64_t reports = 0;
    uint64_t largest = 0;
    uint64_t total = 0;
    bool out_of_range = false;

    static bool is_cancelled(void* context) {
        return static_cast<Control*>(context)->cancelled.load();
    }
    static void on_progress(void* context, const char* stage, uint64_t completed,
                            uint64_t total) {
        auto& self = *static_cast<Control*>(context);
        const std::lock_guard<std::mutex> lock(self.mutex);
        // A new stage restarts the tally, so what remains after a run describes its last stage.
        // `total` needs no reset here because the report being handled overwrites it.
        if (self.stage != stage) {
            self.stage = stage;
            self.reports = 0;
            self.largest = 0;
        }
        ++self.reports;
        self.largest = std::max(self.largest, completed);
        self.total = total;
        // Sticky across stages: a bad report in an early stage still fails the check after the
        // last one.
        if (completed > total) self.out_of_range = true;
    }
    // Leaves `cancelled` alone, so the callers decide separately when the flag is cleared.
    void reset() {
        const std::lock_guard<std::mutex> lock(mutex);
        stage.clear();
        reports = largest = total = 0;
        out_of_range = false;
    }
    // The hooks carry a raw pointer to this object, which must stay in place until the operation
    // returns.
    OperationControl hooks() { return {this, &Control::is_cancelled, &Control::on_progress}; }
};

// The random run casts random() % 3 to this type, so the values must stay 0 to 2 or that modulus
// must change with them.
enum class Kind { Encode, Decode, Region };

// Runs one operation; returns false when it was cancelled, and checks the result otherwise.
bool run_one(const Input& input, Kind kind, Control& control) {
    const OperationControl hooks = control.hooks();
    Status status;
    if (kind == Kind::Encode) {
        EncodeOptions options = input.options;
        options.execution = ExecutionPolicy::Threaded;
        options.threads = kWorkers;
        options.control = &hooks;
        std::vector<uint8_t> encoded;
        status = encode_image(view_of(input), options, encoded, nullptr);
        if (status) {
            EXPECT_EQ(encoded, input.container);
        }
    } else {
        // A default DecodeOptions decodes the whole image, while Region starts from the stored
        // options to ask for the same rectangle as the reference.
        DecodeOptions options = kind == Kind::Region ? input.region : DecodeOptions{};
        options.execution = ExecutionPolicy::Threaded;
        options.threads = kWorkers;
        options.control = &hooks;
        DecodeResult decoded;
        status = decode_image(input.container.data(), input.container.size(), options, decoded);
        if (status) {
            if (kind == Kind::Region) {
                EXPECT_EQ(decoded.pixels, input.region_pixels);
            } else if (input.options.lossless) {
                EXPECT_EQ(decoded.pixels, input.samples);
            } else {
                // No full-image reference is kept for lossy input, whose pixels may differ from
                // the samples, so the size is what can be compared. The Region kind still compares
                // lossy pixels exactly.
                EXPECT_EQ(decoded.pixels.size(), input.samples.size());
            }
        }
    }
    // Cancellation is the one failure accepted. An operation that finishes although its flag was
    // set late returns success and has its result checked like any other.
    if (!status) {
        EXPECT_EQ(status.code, ErrorCode::Cancelled) << status.message;
        EXPECT_EQ(status.message, "operation cancelled");
        return false;
    }
    const std::lock_guard<std::mutex> lock(control.mutex);
    EXPECT_FALSE(control.out_of_range);
    // The last stage reported every job once after its opening report; an encode ends
    // with the single "container" report.
    if (kind == Kind::Encode) {
        EXPECT_EQ(control.stage, "container");
        EXPECT_EQ(control.reports, 1U);
    } else {
        EXPECT_EQ(control.stage, "decode");
        // The opening report adds one: a total of 15 jobs means 16 reports, the largest of them
        // 15.
        EXPECT_EQ(control.reports, control.total + 1);
        EXPECT_EQ(control.largest, control.total);
    }
    return true;
}

TEST(Stress, ThreadedOperationsWithRandomCancellation) {
    const std::vector<Input> inputs = {
        make_input(70, 45, 3, 8, true, 1),
        make_input(48, 40, 1, 16, true, 2),
        make_input(40, 36, 4, 8, false, 3),
    };
    // Built at its final size because Control holds a mutex and an atomic and can be neither
    // copied nor moved.
    std::vector<Control> controls(kClients);
    std::atomic<bool> done{false};
    std::atomic<int> finished{0};
    std::atomic<int> cancelled{0};

    // Flips a random client's flag after a random pause, so cancellation lands before,
    // during and between tile jobs.
    std::thread canceller([&] {
        std::mt19937 random(7);
        while (!done.load()) {
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
            controls[random() % kClients].cancelled.store(true);
        }
    });

    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            std::mt19937 random(100 + c);
            for (int n = 0; n < kOperationsPerClient; ++n) {
                Control& control = controls[c];
                control.reset();
                // Cleared right before the operation, yet the canceller may set it again before
                // run_one starts; that run then counts as cancelled.
                control.cancelled.store(false);
                const Input& input = inputs[random() % inputs.size()];
                const Kind kind = static_cast<Kind>(random() % 3);
                if (run_one(input, kind, control)) {
                    finished.fetch_add(1);
                } else {
                    cancelled.fetch_add(1);
                }
            }
        });
    }
    // The order matters: the canceller keeps touching `controls` until `done` is set, and joining
    // it before that would wait forever.
    for (auto& client : clients) client.join();
    done.store(true);
    canceller.join();
    // Checks that no operation was lost. How the 160 split depends on thread timing, so the split
    // is recorded and not asserted.
    EXPECT_EQ(finished.load() + cancelled.load(), kClients * kOperationsPerClient);
    RecordProperty("finished", finished.load());
    RecordProperty("cancelled", cancelled.load());
}

// A flag set before the call stops every operation before any tile job, and never sticks
// to the next operation once cleared.
TEST(Stress, CancelledBeforeStartThenCleared) {
    const Input input = make_input(40, 40, 3, 8, true, 4);
    Control control;
    control.cancelled.store(true);
    for (const Kind kind : {Kind::Encode, Kind::Decode, Kind::Region}) {
        EXPECT_FALSE(run_one(input, kind, control));
    }
    control.cancelled.store(false);
    for (const Kind kind : {Kind::Encode, Kind::Decode, Kind::Region}) {
        control.reset();
        EXPECT_TRUE(run_one(input, kind, control));
    }
}

}  // namespace
