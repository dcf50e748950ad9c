// Bindings: kernels functions.
#include "bindings.h"

namespace kelp::v2::python {

void register_kernels(py::module_& m) { (void)m; }

}  // namespace kelp::v2::python
