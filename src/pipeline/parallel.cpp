// Worker count, cancellation check and progress report of the tile pipeline.
#include "parallel.h"

#include <algorithm>

#include "../core/internal.h"

namespace kelp::v2::detail {

// Example: with 0 requested, 16 reported cores and 3 jobs, the default is capped to 8 and then to
// 3. An explicit request may exceed the core count and is limited only by the jobs.
unsigned int effective_threads(unsigned int requested, ExecutionPolicy policy, size_t jobs) {
    if (policy == ExecutionPolicy::Synchronous || jobs < 2) return 1;
    // The standard library may return 0 when the count is unknown; that is taken as one core.
    const unsigned int reported = std::thread::hardware_concurrency();
    const unsigned int available = reported == 0 ? 1 : reported;
    const unsigned int wanted = requested != 0 ? requested : std::min(available, 8U);
    const size_t result = std::min<size_t>(wanted, jobs);
    return result == 0 ? 1 : static_cast<unsigned int>(result);
}

// Thrown inside a `parallel_for` job, the exception also keeps the other workers from taking new
// jobs.
void check_cancelled(const OperationControl* control) {
    if (control != nullptr && control->is_cancelled != nullptr &&
        control->is_cancelled(control->context)) {
        throw OperationCancelled();
    }
}

void report_progress(const OperationControl* control, const char* stage, uint64_t completed,
                     uint64_t total) {
    if (control != nullptr && control->on_progress != nullptr) {
        control->on_progress(control->context, stage, completed, total);
    }
}

}  // namespace kelp::v2::detail
