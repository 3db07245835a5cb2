// The compiled part of the Python package `aerial`: conversions between numpy and the core's
// types, and the calls into the core with the interpreter lock released. The package's Python
// layer (python/aerial/) gives these their user-facing names and shapes.
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <array>
#include <complex>
#include <cstddef>
#include <memory>
#include <string>

#include "analysis_bindings.hpp"
#include "engine_model.hpp"
#include "ilt_bindings.hpp"
#include "interruptible.hpp"
#include "engine/input/input_layout.hpp"
#include "engine/optics/optics_formulas.hpp"
#include "engine/output/result_table.hpp"
#include "scene_bindings.hpp"
#include "sweep_bindings.hpp"

namespace py = pybind11;

namespace aerial::python {

namespace {

// Looks up the numpy type that PYBIND11_NUMPY_DTYPE registers for MaskRect, so the module body has
// to run that macro before anything calls this.
py::dtype rectDtype() {
    return py::dtype::of<MaskRect>();
}

// Copies element by element into an array that numpy owns, so the result does not depend on the
// vector's lifetime. An empty vector gives an array of length 0.
py::array_t<MaskRect> rectArray(const std::vector<MaskRect>& rects) {
    py::array_t<MaskRect> out(static_cast<py::ssize_t>(rects.size()));
    auto view = out.mutable_unchecked<1>();
    for (std::size_t i = 0; i < rects.size(); ++i) {
        view(static_cast<py::ssize_t>(i)) = rects[i];
    }
    return out;
}

// The parameter is a reference to an array of exactly 6, so the compiler refuses any other length
// and the loop bound cannot disagree with it.
py::array_t<double> sixValues(const double (&values)[6]) {
    py::array_t<double> out(6);
    auto view = out.mutable_unchecked<1>();
    for (py::ssize_t k = 0; k < 6; ++k) {
        view(k) = values[k];
    }
    return out;
}

// The keys are the attribute names tableFrom reads, so a table can go out and come back under the
// same names. rectCount is not among them: it is the length of `rects`, and tableFrom derives it
// again.
py::dict tableDict(const EngineTable& table) {
    const OpticalParams& p = table.params;
    py::dict d;
    d["gridSize"] = p.gridSize;
    d["pitch"] = p.pitch;
    d["wavelength"] = p.wavelength;
    d["na"] = p.na;
    d["sigma"] = p.sigma;
    d["tiltX"] = p.tiltX;
    d["tiltY"] = p.tiltY;
    d["defocus"] = p.defocus;
    d["aberrX"] = sixValues(p.aberrX);
    d["aberrY"] = sixValues(p.aberrY);
    d["rects"] = rectArray(table.rects);
    return d;
}

// Converts what numpy can turn into doubles, integers and lists included. ensure() gives an empty
// handle instead of raising when the conversion fails, so one test covers both that and a wrong
// shape; a 2 x 3 array is refused although it holds six numbers. `name` tells the caller which
// field was at fault.
void copySix(const py::handle& source, double (&values)[6], const char* name) {
    auto array = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(source);
    if (!array || array.ndim() != 1 || array.shape(0) != 6) {
        throw py::value_error(std::string(name) + " must hold 6 numbers");
    }
    for (py::ssize_t k = 0; k < 6; ++k) {
        values[k] = array.at(k);
    }
}

// The table object of the Python layer (aerial.InputTable) into the core's form.
EngineTable tableFrom(const py::handle& t) {
    EngineTable table;
    OpticalParams& p = table.params;
    p.gridSize = t.attr("gridSize").cast<int>();
    p.pitch = t.attr("pitch").cast<double>();
    p.wavelength = t.attr("wavelength").cast<double>();
    p.na = t.attr("na").cast<double>();
    p.sigma = t.attr("sigma").cast<double>();
    p.tiltX = t.attr("tiltX").cast<double>();
    p.tiltY = t.attr("tiltY").cast<double>();
    p.defocus = t.attr("defocus").cast<double>();
    copySix(t.attr("aberrX"), p.aberrX, "aberrX");
    copySix(t.attr("aberrY"), p.aberrY, "aberrY");
    auto rects = t.attr("rects").cast<py::array>();
    // Compared before the conversion below, so that an array with other fields is refused and not
    // cast. The identity test is the quick way through; equal() accepts a separate but equivalent
    // type object.
    if (!rects.dtype().is(rectDtype()) && !rects.dtype().equal(rectDtype())) {
        throw py::type_error("rects must be a structured array of aerial.RECT_DTYPE");
    }
    // c_style makes a contiguous copy where the caller passed a strided view such as rects[::2].
    // The pointer range given to assign() below relies on the elements lying side by side.
    auto typed = py::array_t<MaskRect, py::array::c_style>::ensure(rects);
    if (!typed || typed.ndim() != 1) {
        throw py::value_error("rects must be one-dimensional");
    }
    table.rects.assign(typed.data(), typed.data() + typed.shape(0));
    // Counted from the copied vector, so the count and the rectangles cannot disagree whatever the
    // Python object says.
    p.rectCount = static_cast<int>(table.rects.size());
    return table;
}

// A result whose grids numpy arrays look at without a copy: each array keeps the result alive.
struct ResultHandle {
    // The intensity array points into these grids and the spectrum array into the vector below, so
    // neither may be replaced or resized once Python holds the handle.
    EngineResult result;
    std::vector<std::complex<double>> spectrum;  // [r * N + c]: Re and Im of the result
    int edgesClamped = 0;
    std::array<int, 3> nanCounts{};  // amplitude, phase, intensity cells that are NaN
};

// Written out and not left to std::hypot, which gives infinity for an infinite part beside a NaN,
// where this gives NaN. finish() counts with the same function that fills the amplitude grid, so
// the count agrees with what Python sees.
double amplitudeOf(double re, double im) {
    return std::sqrt(re * re + im * im);
}

// The complex spectrum and the NaN counts of a finished run: done without the interpreter lock,
// so that Python threads running tables at once do not wait on one another for it.
void finish(ResultHandle& h) {
    const EngineResult& r = h.result;
    const auto n = static_cast<std::size_t>(r.gridSize);
    // Packed n by n, without the padding of the core's grids, and with Re and Im side by side as
    // numpy's complex type needs them.
    h.spectrum.resize(n * n);
    h.nanCounts = {};
    for (std::size_t row = 0; row < n; ++row) {
        for (std::size_t c = 0; c < n; ++c) {
            const double re = r.grids->spectrum.re[row][c];
            const double im = r.grids->spectrum.im[row][c];
            h.spectrum[row * n + c] = {re, im};
            h.nanCounts[0] += std::isnan(amplitudeOf(re, im)) ? 1 : 0;
            h.nanCounts[1] += std::isnan(phaseOf(re, im)) ? 1 : 0;
            h.nanCounts[2] += std::isnan(r.grids->intensity.values[row][c]) ? 1 : 0;
        }
    }
}

// An N x N block of a grid whose element [r][c] (r along x) sits at r * rowStride + c, shown as
// array[c, r]: rows along y, as the tables' lines run.
template <typename T>
py::array_t<T> gridView(const T* first, int n, py::ssize_t rowStride, const py::object& owner) {
    // Strides are in bytes. The first axis (c) steps one element and the second (r) a whole stored
    // row. With 16-byte complex values and rowStride 4 they are 16 and 64, so array[1, 2] lies at
    // byte 16 + 128 = 144, which is element 9 = 2 * 4 + 1.
    const auto step = static_cast<py::ssize_t>(sizeof(T));
    const auto size = static_cast<py::ssize_t>(n);
    // Naming an owner makes pybind11 wrap the memory and hold a reference to the owner; without
    // one it would copy the data.
    py::array_t<T> view({size, size}, {step, step * rowStride}, first, owner);
    view.attr("flags").attr("writeable") = false;  // the result is a record of the run
    return view;
}

// Fills a new array at each call, from the separate Re and Im grids. The indices are swapped on
// writing, (c, r) from [r][c], so that these grids line up with the views gridView makes.
template <typename F>
py::array_t<double> derivedGrid(const ResultHandle& h, F value) {
    const int n = h.result.gridSize;
    const Spectrum& s = h.result.grids->spectrum;
    py::array_t<double> out({n, n});
    auto view = out.mutable_unchecked<2>();
    for (int r = 0; r < n; ++r) {
        for (int c = 0; c < n; ++c) {
            view(c, r) = value(s.re[r][c], s.im[r][c]);
        }
    }
    return out;
}


}  // namespace

}  // namespace aerial::python

PYBIND11_MODULE(_aerial, m) {
    using namespace aerial;
    using namespace aerial::python;
    m.doc() = "The compiled core of the aerial package; use the names of `aerial` instead.";
    // Has to precede the first use of rectDtype(), which is the RECT_DTYPE attribute below.
    PYBIND11_NUMPY_DTYPE(MaskRect, transRe, transIm, x1, x2, y1, y2);

    // Registered before the add...Bindings calls, because addSceneErrors takes FileError from the
    // module as a base class.
    py::register_exception<FileProblem>(m, "FileError", PyExc_OSError).doc() =
        "A file or directory that cannot be read or written; the message names it.";

    addAnalysisBindings(m);
    addSceneBindings(m);
    addSweepBindings(m);
    addIltBindings(m);

    m.attr("RECT_DTYPE") = rectDtype();
    m.attr("LARGEST_GRID_SIZE") = kLargestGridSize;
    m.attr("LARGEST_RECT_COUNT") = kLargestRectCount;
    m.attr("RECTANGLES_IN_FILE") = kRectanglesInFile;

    m.def(
        "read_engine_table",
        [](const std::string& path) {
            EngineTable table;
            {
                // The inner block ends before tableDict, which creates Python objects and needs
                // the lock back.
                py::gil_scoped_release release;
                table = readEngineTable(path);
            }
            return tableDict(table);
        },
        py::arg("path"), "The input table at `path` as the engine reads it, as a dict.");

    m.def(
        "engine_table_text",
        [](const py::object& table, const std::string& title) {
            return py::bytes(engineTableText(tableFrom(table), title));
        },
        py::arg("table"), py::arg("title") = "", "The input table's text, as bytes.");

    py::class_<ResultHandle, std::shared_ptr<ResultHandle>>(m, "EngineResult",
                                                            "Grids of one run of the engine.")
        .def_property_readonly("grid_size", [](const ResultHandle& h) { return h.result.gridSize; })
        .def_property_readonly("edges_clamped",
                               [](const ResultHandle& h) { return h.edgesClamped; })
        .def_property_readonly("table",
                               [](const ResultHandle& h) { return tableDict(h.result.table); })
        .def_property_readonly("spectrum",
                               [](const py::object& self) {
                                   // Takes the Python object and not the C++ reference, because
                                   // the view needs `self` as its owner.
                                   const auto& h = self.cast<const ResultHandle&>();
                                   const int n = h.result.gridSize;
                                   return gridView(h.spectrum.data(), n, n, self);
                               })
        .def_property_readonly("intensity",
                               [](const py::object& self) {
                                   const auto& h = self.cast<const ResultHandle&>();
                                   // The stored rows are kGridMax wide whatever N is, so the
                                   // stride is kGridMax here, while the packed spectrum above uses
                                   // n.
                                   return gridView(&h.result.grids->intensity.values[0][0],
                                                   h.result.gridSize, kGridMax, self);
                               })
        // The amplitude and phase as the tables compute them (sqrt(Re*Re + Im*Im), phaseOf).
        .def_property_readonly("amplitude",
                               [](const ResultHandle& h) { return derivedGrid(h, amplitudeOf); })
        .def_property_readonly("phase",
                               [](const ResultHandle& h) { return derivedGrid(h, phaseOf); })
        .def_property_readonly(
            "nan_counts",
            [](const ResultHandle& h) {
                return py::make_tuple(h.nanCounts[0], h.nanCounts[1], h.nanCounts[2]);
            })
        .def(
            "write_tables",
            [](const ResultHandle& h, const std::string& directory) {
                py::gil_scoped_release release;
                writeEngineTables(h.result, directory);
            },
            py::arg("directory"));


    m.def(
        "run_engine",
        [](const py::object& table, bool reference, int threads) {
            // Read from Python while the lock is still held. The work inside interruptible then
            // uses C++ data alone.
            EngineTable input = tableFrom(table);
            auto handle = std::make_shared<ResultHandle>();
            interruptible([&] {
                handle->result = runEngine(input, reference, threads);
                handle->edgesClamped = handle->result.edgesClamped;
                // Needs the result in place, and runs inside the same call so that the handle is
                // complete before Python receives it.
                finish(*handle);
            });
            return handle;
        },
        py::arg("table"), py::arg("reference") = false, py::arg("threads") = 0,
        "One run of the engine's model on an aerial.InputTable.");

    // Goes through tableFrom, so the whole table is checked, rectangles included, although the
    // radius is computed from the parameters.
    m.def(
        "pupil_radius",
        [](const py::object& table) { return pupilRadius(tableFrom(table).params); },
        py::arg("table"),
        "The pupil radius in frequency samples of an aerial.InputTable, as the engine uses it.");
}
