// The physical imaging model for the Python module: scenes read by the scene file's reader, and
// their aerial images.
#pragma once

#include <pybind11/pybind11.h>

namespace aerial::python {

// parse_scene, read_scene, compute_image and their result types on module `m`.
void addSceneBindings(pybind11::module_& m);

}  // namespace aerial::python
