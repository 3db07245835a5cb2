// Long calls into the core that Ctrl-C can stop: the interpreter's signal handlers run between
// the core's blocks of work (with the interpreter lock taken back for the check), and the
// exception a handler raises (KeyboardInterrupt) ends the call.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

#include "base/parallel/interruption.hpp"

namespace aerial::python {

// Runs work() with the interpreter lock released. On the main thread (the only one signal
// handlers run on) the core asks every 20 ms between its blocks whether a handler raised; if
// one did, the work stops there and its exception is raised. Returns what work returns.
template <class Work>
auto interruptible(Work&& work) {
    namespace py = pybind11;
    const py::module_ threading = py::module_::import("threading");
    const bool mainThread =
        threading.attr("current_thread")().is(threading.attr("main_thread")());
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    InterruptCheck check([&] {
        if (!mainThread) {
            return false;
        }
        const py::gil_scoped_acquire gil;
        if (PyErr_CheckSignals() == 0) {
            return false;
        }
        PyErr_Fetch(&type, &value, &traceback);  // raised again when the work has stopped
        return true;
    });
    try {
        const py::gil_scoped_release release;
        return std::forward<Work>(work)();
    } catch (const Interrupted&) {
        PyErr_Restore(type, value, traceback);
        throw py::error_already_set();
    }
}

}  // namespace aerial::python
