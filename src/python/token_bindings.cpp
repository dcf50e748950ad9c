// Bindings: token functions.
#include "bindings.h"

namespace kelp::v2::python {

void register_token(py::module_& m) { (void)m; }

}  // namespace kelp::v2::python
