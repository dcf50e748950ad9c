// Bindings: the OperationToken class (its bridge to the codec is token_control.cpp).
#include "token.h"

#include "bindings.h"

namespace kelp::v2::python {

void register_token(py::module_& m) {
    // The shared_ptr holder lets TokenBinding share ownership with the Python object, which keeps
    // the token alive during a codec call.
    py::class_<PyOperationToken, std::shared_ptr<PyOperationToken>>(m, "OperationToken")
        .def(py::init<>())
        .def("cancel", [](PyOperationToken& t) { t.cancelled.store(true); })
        .def("reset",
             [](PyOperationToken& t) {
                 t.cancelled.store(false);
                 t.completed.store(0);
                 t.total.store(0);
                 const std::lock_guard<std::mutex> lock(t.mutex);
                 // With the stage empty, the next report that names a stage stores its count
                 // outright instead of keeping the larger one.
                 t.stage.clear();
             })
        .def_property_readonly("cancelled",
                               [](const PyOperationToken& t) { return t.cancelled.load(); })
        .def_property_readonly("completed",
                               [](const PyOperationToken& t) { return t.completed.load(); })
        .def_property_readonly("total", [](const PyOperationToken& t) { return t.total.load(); })
        .def_property_readonly("stage", [](PyOperationToken& t) {
            // The string is copied into the return value before the lock is released, so
            // token_progress cannot change it halfway through.
            const std::lock_guard<std::mutex> lock(t.mutex);
            return t.stage;
        });
}

}  // namespace kelp::v2::python
