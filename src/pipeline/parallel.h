// Tile jobs on worker threads: thread count, the job loop with first-failure-wins, and the
// cooperative cancellation and progress hooks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "../v2_core.h"

namespace kelp::v2::detail {

// Raised when the system refuses another thread; reported as a resource limit.
class ThreadStartFailure : public std::bad_alloc {
public:
    const char* what() const noexcept override { return "could not start worker thread"; }
};

unsigned int effective_threads(unsigned int requested, ExecutionPolicy policy, size_t jobs);

// Raises OperationCancelled when the caller's hook asks to stop.
void check_cancelled(const OperationControl* control);

void report_progress(const OperationControl* control, const char* stage, uint64_t completed,
                     uint64_t total);

// Runs function(i) for i in [0, count). With one worker everything runs inline, in order.
// Otherwise the calling thread and workers - 1 new threads take indices from one atomic
// counter; the first exception stops further jobs and is rethrown here once every thread has
// been joined.
template <class Function>
void parallel_for(size_t count, unsigned int workers, Function&& function) {
    if (workers <= 1) {
        for (size_t i = 0; i < count; ++i) function(i);
        return;
    }
    std::atomic<uint64_t> next{0};
    std::mutex error_mutex;
    std::exception_ptr error;
    auto stop_with = [&](std::exception_ptr failure) {
        const std::lock_guard<std::mutex> lock(error_mutex);
        if (!error) error = std::move(failure);
        next.store(count);
    };
    auto worker = [&]() {
        try {
            for (;;) {
                const uint64_t i = next.fetch_add(1);
                if (i >= count) return;
                function(static_cast<size_t>(i));
            }
        } catch (...) {
            stop_with(std::current_exception());
        }
    };

    // The calling thread is one of the workers: its thread-local buffers and allocator arena
    // are warm, where a new thread starts cold.
    std::vector<std::thread> pool;
    pool.reserve(workers - 1);
    for (unsigned int t = 1; t < workers; ++t) {
        try {
            pool.emplace_back(worker);
        } catch (const std::system_error&) {
            // Keep what already runs from taking new jobs, then report after joining.
            stop_with(std::make_exception_ptr(ThreadStartFailure()));
            break;
        }
    }
    worker();
    for (auto& thread : pool) thread.join();
    if (error) std::rethrow_exception(error);
}

}  // namespace kelp::v2::detail
