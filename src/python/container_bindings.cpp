// Bindings: container functions.
#include "bindings.h"

namespace kelp::v2::python {

void register_container_functions(py::module_& m) { (void)m; }

}  // namespace kelp::v2::python
