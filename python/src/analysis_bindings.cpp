#include "analysis_bindings.hpp"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "analysis/image_metrics.hpp"
#include "analysis/metrics_report.hpp"
#include "analysis/result_table_reader.hpp"
#include "analysis/sweep_plan.hpp"
#include "input/input_layout.hpp"

namespace py = pybind11;

namespace aerial::python {

namespace {

const char* kindKey(tools::TableKind kind) {
    switch (kind) {
        case tools::TableKind::SpectrumAmplitude:
            return "amplitude";
        case tools::TableKind::SpectrumPhase:
            return "phase";
        case tools::TableKind::Intensity:
            break;
    }
    return "intensity";
}

// value(j, i) of the table (j along x) is values[i * N + j]: as an (N, N) array, [iy, ix].
py::dict tableDict(tools::ResultTable table) {
    const auto n = static_cast<py::ssize_t>(table.size);
    py::dict d;
    d["kind"] = kindKey(table.kind);
    d["axis"] = py::array_t<double>(n, table.axis.data());
    d["values"] = py::array_t<double>({n, n}, table.values.data());
    return d;
}

// The measurement as `aerial metrics --json` prints it: the one rendering of the numbers.
std::string measure(const py::array_t<double, py::array::c_style | py::array::forcecast>& values,
                    const py::array_t<double, py::array::c_style | py::array::forcecast>& axis,
                    const std::string& cut, double threshold, const std::string& feature,
                    const std::string& label, bool requireFeature) {
    tools::CutLine line;
    try {
        line = tools::parseCut(cut);
    } catch (const std::invalid_argument& e) {
        throw py::value_error(e.what());
    }
    if (values.ndim() != 2 || axis.ndim() != 1 || values.shape(0) != values.shape(1) ||
        values.shape(0) != axis.shape(0)) {
        throw py::value_error(
            "an image to measure is N x N with one axis of N positions for x and y");
    }
    tools::ResultTable table;
    table.kind = tools::TableKind::Intensity;
    table.size = static_cast<int>(axis.shape(0));
    table.axis.assign(axis.data(), axis.data() + axis.size());
    table.values.assign(values.data(), values.data() + values.size());
    py::gil_scoped_release release;
    const tools::Profile profile = tools::extractProfile(table, line);
    const tools::ProfileMetrics m =
        tools::measureProfile(profile, threshold, tools::parseFeatureTone(feature), requireFeature);
    return tools::metricsJson(label, profile, m);
}

}  // namespace

void addAnalysisBindings(py::module_& m) {
    static py::exception<tools::MetricsError> metricsError(m, "MetricsError", PyExc_ValueError);
    // pybind11 hands the translator its exception_ptr by value.
    py::register_exception_translator(
        [](std::exception_ptr p) {  // NOLINT(performance-unnecessary-value-param)
            try {
                if (p) {
                    std::rethrow_exception(p);
                }
            } catch (const tools::MetricsError& e) {
                metricsError(e.what());
            } catch (const tools::TableFormatError& e) {
                PyErr_SetString(PyExc_ValueError, e.what());
            }
        });
    m.def(
        "read_result_table",
        [](const std::string& path) {
            tools::ResultTable table;
            {
                py::gil_scoped_release release;
                table = tools::readResultTable(path);
            }
            return tableDict(std::move(table));
        },
        py::arg("path"), "One of the engine's result tables as a dict: kind, axis, values.");
    m.def(
        "check_sweep_axis",
        [](const std::string& name, const std::string& values) {
            try {
                (void)tools::makeSweepAxis(name, values);
            } catch (const tools::SweepError& e) {
                throw py::value_error(std::string("sweep: ") + e.what());
            }
        },
        py::arg("name"), py::arg("values"),
        "Checks one --param NAME --values TEXT of `aerial sweep`; ValueError with its message.");
    m.def(
        "sweep_parameters",
        [] {
            // The names makeSweepAxis takes: the real cells of the table but those that set the
            // sampling; each is confirmed by makeSweepAxis itself.
            std::vector<std::string> names;
            for (const ParameterCell& cell : kParameterCells) {
                const std::string name = cell.name;
                if (cell.conversion == CellConversion::Real && name != "pitch" &&
                    name != "wavelength") {
                    (void)tools::makeSweepAxis(name, "0");
                    names.push_back(name);
                }
            }
            names.emplace_back("threshold");
            names.emplace_back("dose");
            return names;
        },
        "The parameter names of `aerial sweep --param`.");
    m.def("measure_profile", &measure, py::arg("values"), py::arg("axis"), py::arg("cut"),
          py::arg("threshold"), py::arg("feature"), py::arg("label"),
          py::arg("require_feature") = true,
          "The metrics of one cut as the JSON text of `aerial metrics --json`.");
}

}  // namespace aerial::python
