// The bridge from an OperationToken to the codec's OperationControl, shared by kelp_v2_cpp and
// kelp_v2._ext: both modules accept the same token objects.
#include "token.h"

namespace kelp::v2::python {
namespace {

bool token_cancelled(void* context) {
    return static_cast<PyOperationToken*>(context)->cancelled.load();
}

void token_progress(void* context, const char* stage, uint64_t completed, uint64_t total) {
    auto& token = *static_cast<PyOperationToken*>(context);
    const std::lock_guard<std::mutex> lock(token.mutex);
    if (token.stage != stage) {
        token.stage = stage;
        token.completed.store(completed);
    } else {
        // Reports of one stage arrive out of order from several threads: keep the largest.
        uint64_t current = token.completed.load();
        while (current < completed &&
               !token.completed.compare_exchange_weak(current, completed)) {
        }
    }
    token.total.store(total);
}

}  // namespace

TokenBinding::TokenBinding(const pybind11::object& token) {
    if (token.is_none()) return;
    operation = token.cast<std::shared_ptr<PyOperationToken>>();
    control.context = operation.get();
    control.is_cancelled = token_cancelled;
    control.on_progress = token_progress;
}

}  // namespace kelp::v2::python
