// Worker threads (count, job hand-out, first failure wins) and the zstd stage.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/internal.h"
#include "pipeline/entropy.h"
#include "pipeline/parallel.h"

using namespace kelp::v2;
using namespace kelp::v2::detail;

TEST(EffectiveThreads, Table) {
    const unsigned int reported = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the count is unknown, which is taken as 1. A machine
    // reporting 16 gives 8.
    const unsigned int automatic = std::min(reported == 0 ? 1U : reported, 8U);
    struct Case {
        unsigned int requested;
        ExecutionPolicy policy;
        size_t jobs;
        unsigned int expected;
    };
    // The job count caps the result, yet it never drops below 1, even for no jobs. The first row
    // yields 10, so the limit of 8 applies only to the automatic count. An unknown policy value
    // behaves like Threaded.
    const Case cases[] = {
        {64, ExecutionPolicy::Threaded, 10, 10},
        {64, ExecutionPolicy::Threaded, 1, 1},
        {64, ExecutionPolicy::Threaded, 0, 1},
        {3, ExecutionPolicy::Synchronous, 100, 1},
        {0, ExecutionPolicy::Synchronous, 100, 1},
        {0, ExecutionPolicy::Threaded, 100, automatic},
        {0, static_cast<ExecutionPolicy>(7), 100, automatic},
        {5, ExecutionPolicy::Threaded, 3, 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(effective_threads(c.requested, c.policy, c.jobs), c.expected)
            << c.requested << " " << c.jobs;
    }
}

TEST(ParallelFor, RunsEveryJobOnce) {
    for (const unsigned int workers : {1U, 2U, 4U}) {
        // Atomics cannot be copied or moved, so the vector is built at its final size, with the
        // counters starting at zero.
        std::vector<std::atomic<int>> runs(500);
        parallel_for(runs.size(), workers, [&](size_t i) { runs[i].fetch_add(1); });
        // Reading the counters here relies on parallel_for returning only after its jobs have
        // finished.
        for (const auto& r : runs) EXPECT_EQ(r.load(), 1);
    }
}

TEST(ParallelFor, FailingJobStopsTheBatch) {
    for (const unsigned int workers : {1U, 4U}) {
        std::atomic<int> ran{0};
        try {
            parallel_for(100000, workers, [&](size_t i) {
                // Counted before the throw, so the failing job is included in the total.
                ran.fetch_add(1);
                if (i == 1) throw std::runtime_error("job 1 failed");
                // Jobs take a while, so a loaded machine cannot run thousands of them in the
                // moment between the failure and the stop.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            });
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "job 1 failed");
        }
        // Only jobs already handed out when job 1 failed may have run.
        EXPECT_LT(ran.load(), 5000) << workers;
        // A single worker takes the jobs in index order, so exactly jobs 0 and 1 have run.
        if (workers == 1) {
            EXPECT_EQ(ran.load(), 2);
        }
    }
}

TEST(ParallelFor, ExactlyOneOfSeveralFailuresIsReported) {
    try {
        // Which index gets reported depends on scheduling, so only its range can be checked. The
        // exception has to be carried over to the calling thread, because one that escapes a
        // std::thread ends the process.
        parallel_for(64, 4, [](size_t i) { throw std::runtime_error(std::to_string(i)); });
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_LT(std::stoul(error.what()), 64U);
    }
}

TEST(Hooks, NullControlAndNullCallbacks) {
    EXPECT_NO_THROW(check_cancelled(nullptr));
    // Value initialisation leaves every callback null, and a null callback must be skipped, not
    // called.
    const OperationControl silent{};
    EXPECT_NO_THROW(check_cancelled(&silent));
    EXPECT_NO_THROW(report_progress(&silent, "encode", 1, 2));
    // Only the middle callback is set; its returning true is what makes check_cancelled throw.
    const OperationControl stop{nullptr, [](void*) { return true; }, nullptr};
    EXPECT_THROW(check_cancelled(&stop), OperationCancelled);
}

TEST(Entropy, LevelsPerPreset) {
    EXPECT_EQ(zstd_level(SearchPreset::Fast), 3);
    EXPECT_EQ(zstd_level(SearchPreset::Balanced), 9);
    EXPECT_EQ(zstd_level(SearchPreset::Extreme), 19);
    // A value outside the enum gets the Balanced level.
    EXPECT_EQ(zstd_level(static_cast<SearchPreset>(7)), 9);
}

TEST(Entropy, RoundTripAndDeterminism) {
    std::vector<uint8_t> input(5000);
    // The pattern repeats every 1024 bytes, so there is something to compress, while its values
    // vary within each period.
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint8_t>((i * i) >> 3);
    for (const auto preset : {SearchPreset::Fast, SearchPreset::Balanced, SearchPreset::Extreme}) {
        const auto frame = compress_zstd(input, preset);
        // Compressing the same input twice must give identical bytes.
        EXPECT_EQ(frame, compress_zstd(input, preset));
        EXPECT_EQ(decompress_zstd(frame.data(), frame.size(), input.size()), input);
    }
    // Empty input still produces a frame, and that frame must be accepted with an expected length
    // of 0.
    const auto empty = compress_zstd({}, SearchPreset::Fast);
    EXPECT_TRUE(decompress_zstd(empty.data(), empty.size(), 0).empty());
}

TEST(Entropy, WrongLengthOrDamagedFrameIsRefused) {
    const std::vector<uint8_t> input(300, 7);
    auto frame = compress_zstd(input, SearchPreset::Balanced);
    // Every kind of damage has to surface as the same message, so callers cannot tell a wrong
    // length from a broken frame.
    const auto refuse = [](const std::vector<uint8_t>& bytes, size_t expected) {
        try {
            decompress_zstd(bytes.data(), bytes.size(), expected);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "invalid zstd tile payload");
        }
    };
    // The frame itself is intact and holds 300 bytes; expecting 301 or 299 must both be refused.
    refuse(frame, input.size() + 1);
    refuse(frame, input.size() - 1);
    refuse(std::vector<uint8_t>(frame.begin(), frame.end() - 1), input.size());
    // Done last because the cases above need the undamaged frame. Byte 0 belongs to the zstd magic
    // number, so the data is no longer recognised as a frame.
    frame[0] ^= 0xFF;
    refuse(frame, input.size());
}
