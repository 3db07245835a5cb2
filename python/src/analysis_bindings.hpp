// The toolbox's table reader and profile metrics, for the Python module.
#pragma once

#include <pybind11/pybind11.h>

namespace aerial::python {

// read_result_table(path) and measure_profile(...) on module `m`.
void addAnalysisBindings(pybind11::module_& m);

}  // namespace aerial::python
