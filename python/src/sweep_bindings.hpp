// The parameter sweep of `aerial sweep` for the Python module: the core's plan, runs and
// summary, the front end only translating arguments and results.
#pragma once

#include <pybind11/pybind11.h>

namespace aerial::python {

// run_sweep on module `m`.
void addSweepBindings(pybind11::module_& m);

}  // namespace aerial::python
