// The kelp_v2_cpp module: docstring and the registration table, in its fixed order.
#include "bindings.h"

PYBIND11_MODULE(kelp_v2_cpp, m) {
    using namespace kelp::v2::python;
    m.doc() = "Portable native kernels for the KELP v2 codec";
    register_token(m);
    register_runtime_info(m);
    register_kernels(m);
    register_crc32(m);
    register_container_functions(m);
    register_image_functions(m);
}
