// Inverse lithography for Python: the image of a pixel mask by kernels with its exact gradient,
// and the optimisation itself.
#pragma once

#include <pybind11/pybind11.h>

namespace aerial::python {

void addIltBindings(pybind11::module_& m);

}  // namespace aerial::python
