// Bindings: the OperationToken class and the bridge functions the codec calls.
#include "token.h"

#include "bindings.h"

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

TokenBinding::TokenBinding(const py::object& token) {
    if (token.is_none()) return;
    operation = token.cast<std::shared_ptr<PyOperationToken>>();
    control.context = operation.get();
    control.is_cancelled = token_cancelled;
    control.on_progress = token_progress;
}

void register_token(py::module_& m) {
    py::class_<PyOperationToken, std::shared_ptr<PyOperationToken>>(m, "OperationToken")
        .def(py::init<>())
        .def("cancel", [](PyOperationToken& t) { t.cancelled.store(true); })
        .def("reset",
             [](PyOperationToken& t) {
                 t.cancelled.store(false);
                 t.completed.store(0);
                 t.total.store(0);
                 const std::lock_guard<std::mutex> lock(t.mutex);
                 t.stage.clear();
             })
        .def_property_readonly("cancelled",
                               [](const PyOperationToken& t) { return t.cancelled.load(); })
        .def_property_readonly("completed",
                               [](const PyOperationToken& t) { return t.completed.load(); })
        .def_property_readonly("total", [](const PyOperationToken& t) { return t.total.load(); })
        .def_property_readonly("stage", [](PyOperationToken& t) {
            const std::lock_guard<std::mutex> lock(t.mutex);
            return t.stage;
        });
}

}  // namespace kelp::v2::python
