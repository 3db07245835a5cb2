/*
 * Exposes the measuring functions of the tools namespace to Python as module functions. Arrays
 * coming in are checked for shape and copied row by row into plain C++ tables or images, and the
 * results go back as dicts, strings or JSON text. The file reads, profile extraction and measuring
 * run with the interpreter lock released, so each function finishes its copying first and touches
 * Python objects again only once the lock is back. Measuring and table format errors pass through
 * a translator registered along with the functions and reach Python as ValueError or a subclass of
 * it.
 */
#include "analysis_bindings.hpp"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "study/analysis/contact_metrics.hpp"
#include "study/analysis/image_metrics.hpp"
#include "study/analysis/metrics_report.hpp"
#include "study/analysis/result_table_reader.hpp"
#include "study/sweep/sweep_plan.hpp"
#include "engine_model.hpp"
#include "engine/input/input_layout.hpp"
#include "study/inputs/input_check.hpp"
#include "engine/model/protocol.hpp"
#include "study/support/single_run.hpp"

namespace py = pybind11;

namespace aerial::python {

namespace {

// Intensity leaves the switch by break and shares the final return, so a value outside the
// enumerators would also give "intensity" and no path ends without a string.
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
    // The arrays below are built without a base object, so pybind11 copies the numbers and they
    // outlive the table, which dies on return. The table must hold size positions and size * size
    // values, since the copy trusts n.
    const auto n = static_cast<py::ssize_t>(table.size);
    py::dict d;
    d["kind"] = kindKey(table.kind);
    d["axis"] = py::array_t<double>(n, table.axis.data());
    d["values"] = py::array_t<double>({n, n}, table.values.data());
    return d;
}

using Values = py::array_t<double, py::array::c_style | py::array::forcecast>;

// An N x N image with one axis for x and y, as the table reader gives it.
tools::ResultTable tableOf(const Values& values, const Values& axis) {
    // The dimension counts are tested first because shape(i) throws an index error of its own when
    // the array has no dimension i.
    if (values.ndim() != 2 || axis.ndim() != 1 || values.shape(0) != values.shape(1) ||
        values.shape(0) != axis.shape(0)) {
        throw py::value_error(
            "an image to measure is N x N with one axis of N positions for x and y");
    }
    tools::ResultTable table;
    table.kind = tools::TableKind::Intensity;
    table.size = static_cast<int>(axis.shape(0));
    table.axis.assign(axis.data(), axis.data() + axis.size());
    // Values forces C order, so the data is contiguous and a flat copy keeps the layout that
    // tableDict hands out: with N = 3, row 1, column 2 lands at index 1 * 3 + 2 = 5.
    table.values.assign(values.data(), values.data() + values.size());
    return table;
}

tools::EdgeMethod edgeMethodOf(const std::string& interp) {
    try {
        return tools::parseEdgeMethod(interp);
    } catch (const std::invalid_argument& e) {
        throw py::value_error(e.what());
    }
}

// The measurement as `aerial metrics --json` prints it (the one rendering of the numbers), and
// why exact edges were not used when they were asked for.
std::pair<std::string, std::string> measure(const Values& values, const Values& axis,
                                            const std::string& cut, double threshold,
                                            const std::string& feature, const std::string& interp,
                                            std::optional<double> near, bool mustContain,
                                            std::optional<double> pupilRadius,
                                            const std::string& label, bool requireFeature,
                                            std::optional<std::array<double, 4>> grid) {
    // The cut is parsed before the image is looked at, so when both are bad the caller hears about
    // the cut.
    tools::CutLine line;
    try {
        line = tools::parseCut(cut);
    } catch (const std::invalid_argument& e) {
        throw py::value_error(e.what());
    }
    // An image of any shape on a grid (x0, y0, pixel x, pixel y), or an N x N one with one axis.
    std::optional<tools::ResultTable> table;
    // Declared outside the branch because the SampledImage built further down takes its pixels
    // from here; it stays empty when there is no grid.
    std::vector<double> samples;
    if (grid) {
        if (values.ndim() != 2 || values.shape(0) < 1 || values.shape(1) < 1) {
            throw py::value_error("an image to measure is a 2-D array (ny, nx)");
        }
        // With a grid the axis argument is not used at all: positions come from the four grid
        // numbers. The pixels are copied while the lock is held, so a Python thread that writes to
        // the array during the measurement cannot change them.
        samples.assign(values.data(), values.data() + values.size());
    } else {
        table = tableOf(values, axis);
    }
    tools::MeasureOptions options;
    options.wanted = tools::parseFeatureTone(feature);
    options.requireFeature = requireFeature;
    options.method = edgeMethodOf(interp);
    options.pupilRadius = pupilRadius;
    options.near = near;
    options.mustContain = mustContain;
    // Held released until the function returns, so nothing below may create or change a Python
    // object. The returned strings become a Python tuple after the lock is retaken, and an
    // exception also retakes it on its way out.
    py::gil_scoped_release release;
    // The table is set exactly when grid is absent, which is what makes reading *grid in the other
    // arm valid. Width comes from shape(1) and height from shape(0): a (3, 5) array is 5 wide and
    // 3 high.
    const tools::Profile profile =
        table ? tools::extractProfile(*table, line)
              : tools::extractProfile(
                    tools::SampledImage{samples, static_cast<int>(values.shape(1)),
                                        static_cast<int>(values.shape(0)), (*grid)[0], (*grid)[1],
                                        (*grid)[2], (*grid)[3]},
                    line);
    const tools::ProfileMetrics m = tools::measureProfile(profile, threshold, options);
    return {tools::metricsJson(label, profile, m), m.methodNote};
}

// An image of any shape: x positions along its columns, y along its rows; without y, square
// with one axis for both.
tools::ContactImage contactImageOf(const Values& values, const Values& axis,
                                   const std::optional<Values>& yAxis) {
    // Without y positions the image has to pass the square check in tableOf, where the one axis
    // serves both directions.
    if (!yAxis) {
        return tools::contactImageOf(tableOf(values, axis));
    }
    // Rows go with y and columns with x: values of shape (2, 3) need 3 x positions and 2 y
    // positions.
    if (values.ndim() != 2 || axis.ndim() != 1 || yAxis->ndim() != 1 ||
        values.shape(0) != yAxis->shape(0) || values.shape(1) != axis.shape(0)) {
        throw py::value_error("an image to measure is (ny, nx) with nx x positions and ny y "
                              "positions");
    }
    tools::ContactImage image;
    image.x.assign(axis.data(), axis.data() + axis.size());
    image.y.assign(yAxis->data(), yAxis->data() + yAxis->size());
    image.values.assign(values.data(), values.data() + values.size());
    return image;
}

py::dict measureContact(const Values& values, const Values& axis, double x, double y,
                        double threshold, const std::string& feature, const std::string& interp,
                        std::optional<double> pupilRadius, const std::optional<Values>& yAxis) {
    const tools::ContactImage table = contactImageOf(values, axis, yAxis);
    const tools::EdgeMethod method = edgeMethodOf(interp);
    // Declared before the block so that it survives it; the block ends before any dict or list is
    // made, because those need the lock.
    tools::ContactMetrics m;
    {
        py::gil_scoped_release release;
        m = tools::measureContact(table, threshold, x, y, tools::parseFeatureTone(feature), method,
                                  pupilRadius);
    }
    // A width that is NaN reaches Python as None. Both arms are cast to py::object because the
    // conditional needs one common type.
    const auto orNone = [](double v) -> py::object {
        return std::isnan(v) ? py::object(py::none()) : py::object(py::float_(v));
    };
    const auto pair = [](double a, double b) {
        py::list l;
        l.append(a);
        l.append(b);
        return l;
    };
    py::dict d;
    // The point the caller asked about, which need not be the measured centroid given below.
    d["at"] = pair(x, y);
    d["threshold"] = m.threshold;
    // Names the method recorded in the result, not the one requested; the note entry carries the
    // text that goes with it.
    d["edges"] = tools::edgeMethodName(m.method);
    d["feature"] = tools::featureToneName(m.tone);
    d["area"] = m.area;
    d["equivalent_diameter"] = m.equivalentDiameter;
    d["centroid"] = pair(m.centroidX, m.centroidY);
    d["width_x"] = orNone(m.widthX);
    d["width_y"] = orNone(m.widthY);
    // The first release's names, as `metrics --contact --json` keeps them.
    d["equivalentDiameter"] = m.equivalentDiameter;
    d["widthX"] = orNone(m.widthX);
    d["widthY"] = orNone(m.widthY);
    d["note"] = m.methodNote;
    return d;
}

}  // namespace

void addAnalysisBindings(py::module_& m) {
    // Static because the translator below captures nothing and must still reach this object
    // whenever an error is raised later. With ValueError as its base, a Python caller can catch
    // either type.
    static py::exception<tools::MetricsError> metricsError(m, "MetricsError", PyExc_ValueError);
    metricsError.doc() =
        "A measurement that cannot be made (no feature bounded, a cut outside the image); the "
        "message is that of `aerial metrics`.";
    // pybind11 hands the translator its exception_ptr by value.
    py::register_exception_translator(
        [](std::exception_ptr p) {  // NOLINT(performance-unnecessary-value-param)
            // An exception of any other type leaves this function again, and pybind11 then offers
            // it to the translators registered earlier.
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
                // Covers the file check and the read only; tableDict creates Python objects and so
                // runs after this block has retaken the lock.
                py::gil_scoped_release release;
                if (const auto problem = tools::inputFileProblem(path)) {
                    throw FileProblem(*problem);
                }
                table = tools::readResultTable(path);
            }
            return tableDict(std::move(table));
        },
        py::arg("path"), "One of the engine's result tables as a dict: kind, axis, values.");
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
                    // Reached only if makeSweepAxis accepted the name with the trial value "0".
                    // Should it throw, the whole call fails rather than the name being quietly
                    // dropped.
                    names.push_back(name);
                }
            }
            // These two are added by hand, not taken from kParameterCells, and come last in the
            // list.
            names.emplace_back("threshold");
            names.emplace_back("dose");
            return names;
        },
        "The parameter names of `aerial sweep --param`.");
    // Names are matched to the parameters of measure by position, so both lists must change
    // together. Only the last two have defaults; near and pupil_radius must be passed, though None
    // is accepted for them.
    m.def("measure_profile", &measure, py::arg("values"), py::arg("axis"), py::arg("cut"),
          py::arg("threshold"), py::arg("feature"), py::arg("interp"), py::arg("near"),
          py::arg("must_contain"), py::arg("pupil_radius"), py::arg("label"),
          py::arg("require_feature") = true, py::arg("grid") = py::none(),
          "The metrics of one cut as the JSON text of `aerial metrics --json`, and the note "
          "saying why exact edges were not used (empty when they were or were not asked for).");
    m.def("measure_contact", &measureContact, py::arg("values"), py::arg("axis"), py::arg("x"),
          py::arg("y"), py::arg("threshold"), py::arg("feature"), py::arg("interp"),
          py::arg("pupil_radius"), py::arg("y_axis") = py::none(),
          "The contact hole (or island) at (x, y), as a dict; y_axis: the rows' positions of an "
          "image that is not square (else `axis` serves both).");
    m.def("exact_number", &tools::exactNumber, py::arg("value"),
          "The shortest text that reads back as the same double, as the summaries write it.");
    // The lock is released for the lookup on disk; the result is turned into a Python object after
    // the lambda has returned and the lock is held again.
    m.def(
        "pupil_radius_beside",
        [](const std::string& path) {
            py::gil_scoped_release release;
            return tools::pupilRadiusBeside(path);
        },
        py::arg("table_path"), "The pupil radius read from the IN_FM.txt beside a table.");
}

}  // namespace aerial::python
