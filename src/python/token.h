// The native side of OperationToken, shared by the token class and the image functions.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "../v2_core.h"

namespace kelp::v2::python {

struct PyOperationToken {
    std::atomic<bool> cancelled{false};
    std::atomic<uint64_t> completed{0};
    std::atomic<uint64_t> total{0};
    std::mutex mutex;  // guards stage; never held while waiting for the interpreter lock
    std::string stage;
};

// Shared ownership of a token's native object for the length of one codec call, and the
// OperationControl that points at it. `token` None gives no control at all.
struct TokenBinding {
    std::shared_ptr<PyOperationToken> operation;
    OperationControl control;

    // Raises pybind11's cast error (RuntimeError) when `token` is not an OperationToken.
    explicit TokenBinding(const pybind11::object& token);
    const OperationControl* get() const { return operation ? &control : nullptr; }
};

}  // namespace kelp::v2::python
