/*
 * Registers the functions that image a pixel mask, optimise one by inverse lithography, and
 * correct polygons. Each follows the same path: Python arrays are converted to plain C++ values
 * and checked while the interpreter lock is held, the computation runs on those values with the
 * lock released and a thread pool of its own, and the results are copied into new arrays once the
 * lock is back. The optimiser and the polygon correction build their process corners from a focus
 * kernel set and an optional defocus one.
 */
#include "ilt_bindings.hpp"

#include "interruptible.hpp"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cmath>
#include <complex>
#include <memory>
#include <string>
#include <vector>

#include "base/parallel/thread_pool.hpp"
#include "physical/ilt/pixel_imager.hpp"
#include "study/ilt/ilt_run.hpp"
#include "study/ilt/inverse_lithography.hpp"
#include "study/opc/opc.hpp"

namespace py = pybind11;

namespace aerial::python {

namespace {

using RealArray = py::array_t<double, py::array::c_style | py::array::forcecast>;
using ComplexArray = py::array_t<std::complex<double>, py::array::c_style | py::array::forcecast>;

// Frequency kernels (K, 2N + 1, 2M + 1), zero frequency at the centre, and their K weights, for
// a mask whose period is its own size in pixels.
hopkins::KernelSet kernelSet(const py::handle& kernels, const py::handle& weights, int nx,
                             int ny) {
    // ensure() gives a null array when the conversion fails, so the null test has to come before
    // any shape is read. The array type also forces contiguous row-major storage, which the flat
    // pointer walk below relies on.
    const ComplexArray k = ComplexArray::ensure(kernels);
    const RealArray w = RealArray::ensure(weights);
    // The last two sizes must be odd, or no element would lie at the centre to hold zero
    // frequency.
    if (!k || k.ndim() != 3 || k.shape(1) % 2 == 0 || k.shape(2) % 2 == 0) {
        throw py::value_error(
            "kernels must be a complex array (K, 2N+1, 2M+1) with zero frequency at the centre");
    }
    if (!w || w.ndim() != 1 || w.shape(0) != k.shape(0) || k.shape(0) == 0) {
        throw py::value_error("weights must hold one number per kernel");
    }
    hopkins::KernelSet set;
    // Integer division drops the centre element: a side of 35 gives 17, for orders -17 to 17.
    const int maxN = static_cast<int>(k.shape(1) / 2);
    const int maxM = static_cast<int>(k.shape(2) / 2);
    set.orders.periodX = nx;
    set.orders.periodY = ny;
    set.orders.maxM = maxM;
    set.orders.maxN = maxN;
    // Rows outside, columns inside, the same order as the array's storage, so that order j belongs
    // to value j of each kernel. With maxN = maxM = 1 the list starts {-1, -1}, {0, -1}, {1, -1},
    // which is the first row of a 3 by 3 kernel. Swapping the loops would pair values with the
    // wrong frequencies.
    for (int n = -maxN; n <= maxN; ++n) {
        for (int m = -maxM; m <= maxM; ++m) {
            set.orders.orders.push_back({m, n});
        }
    }
    const std::complex<double>* values = k.data();
    for (py::ssize_t i = 0; i < k.shape(0); ++i) {
        const double weight = w.at(i);
        if (!std::isfinite(weight)) {
            throw py::value_error("weight " + std::to_string(i) + " is not a finite number");
        }
        set.weights.push_back(weight);
    }
    // Covers all K kernels at once, as size() is the product of the three dimensions.
    const std::size_t total = static_cast<std::size_t>(k.size());
    for (std::size_t i = 0; i < total; ++i) {
        if (!std::isfinite(values[i].real()) || !std::isfinite(values[i].imag())) {
            throw py::value_error("the kernels hold a value that is not a finite number");
        }
    }
    // The kernels lie end to end in one vector: kernel i starts at i times the number of orders.
    set.kernels.assign(values, values + total);
    return set;
}

// Copies a 2-D array into a flat vector and sets nx and ny from its shape. NumPy gives rows first,
// so shape(0) is ny, and pixel (x, y) ends up at y * nx + x. `name` is the argument's name as the
// error messages show it.
std::vector<double> maskValues(const RealArray& mask, int& nx, int& ny, const char* name) {
    if (!mask || mask.ndim() != 2) {
        throw py::value_error(std::string(name) + " must be a 2-D array (rows along y)");
    }
    ny = static_cast<int>(mask.shape(0));
    nx = static_cast<int>(mask.shape(1));
    std::vector<double> v(mask.data(), mask.data() + mask.size());
    for (double x : v) {
        if (!std::isfinite(x)) {
            throw py::value_error(std::string(name) + " holds a value that is not a finite number");
        }
    }
    return v;
}

// The reverse of maskValues: a new array of ny rows and nx columns with its own copy of the data.
// `v` must hold exactly nx * ny values, since the copy runs over the whole vector. Needs the
// interpreter lock.
RealArray asArray(const std::vector<double>& v, int nx, int ny) {
    RealArray out({static_cast<py::ssize_t>(ny), static_cast<py::ssize_t>(nx)});
    std::copy(v.begin(), v.end(), out.mutable_data());
    return out;
}

// Zero and negative counts both mean one thread per hardware thread.
int threadCount(int threads) {
    return threads > 0 ? threads : hardwareThreadCount();
}

// Polygons from a sequence of (N, 2) arrays of vertices (x, y) in nm.
std::vector<layout::Polygon> polygonsOf(const py::object& polygons) {
    // Each vertex is copied out, so the polygons stay valid after the lock is released, whatever
    // Python does with the arrays.
    std::vector<layout::Polygon> out;
    for (const py::handle& item : polygons) {
        const RealArray a = RealArray::ensure(item);
        if (!a || a.ndim() != 2 || a.shape(1) != 2 || a.shape(0) < 4) {
            throw py::value_error("each polygon must be an (N, 2) array of N ≥ 4 vertices (x, y)");
        }
        layout::Polygon p;
        for (py::ssize_t i = 0; i < a.shape(0); ++i) {
            const double x = a.at(i, 0);
            const double y = a.at(i, 1);
            if (!std::isfinite(x) || !std::isfinite(y)) {
                throw py::value_error("a polygon holds a vertex that is not a finite number");
            }
            p.push_back({x, y});
        }
        out.push_back(std::move(p));
    }
    return out;
}

// Turns a correction result into Python lists and dicts, so it must run with the interpreter lock
// held.
py::dict opcDict(const opc::OpcResult& result) {
    py::list corrected;
    for (const layout::Polygon& p : result.corrected) {
        // One array per polygon, since the vertex counts may differ.
        RealArray a({static_cast<py::ssize_t>(p.size()), py::ssize_t{2}});
        for (std::size_t i = 0; i < p.size(); ++i) {
            a.mutable_at(static_cast<py::ssize_t>(i), 0) = p[i].x;
            a.mutable_at(static_cast<py::ssize_t>(i), 1) = p[i].y;
        }
        corrected.append(a);
    }
    py::list fragments;
    for (const opc::Fragment& f : result.fragments) {
        py::dict d;
        d["polygon"] = f.polygon;
        d["kind"] = opc::fragmentKindName(f.kind);
        // The position reported is the midpoint of a and b: (0, 0) and (40, 0) give (20, 0).
        d["x"] = 0.5 * (f.a.x + f.b.x);
        d["y"] = 0.5 * (f.a.y + f.b.y);
        d["normal"] = py::make_tuple(f.normal.x, f.normal.y);
        d["bias"] = f.bias;
        d["epe_before"] = f.epeBefore;
        d["epe"] = f.epe;
        fragments.append(d);
    }
    py::list history;
    for (const opc::OpcIteration& h : result.history) {
        py::dict d;
        d["max_epe"] = h.maxEpe;
        d["rms_epe"] = h.rmsEpe;
        d["moved"] = h.moved;
        d["held"] = h.held;
        history.append(d);
    }
    py::dict out;
    out["corrected"] = corrected;
    out["fragments"] = fragments;
    out["history"] = history;
    out["seconds"] = result.seconds;
    return out;
}

// aerial.opc: model-based OPC of polygons by the contest's corners on the given kernels.
void addOpcBinding(py::module_& m) {
    m.def(
        "opc",
        [](const py::object& polygonsObject, const py::object& focus, const py::object& focusWeights,
           int nx, int ny, double pixel, double x0, double y0, const py::object& defocus,
           const py::object& defocusWeights, const py::dict& settings, int threads) -> py::dict {
            // All Python objects are read from here down to the options, before the lock is
            // released; the computation sees only C++ values.
            const std::vector<layout::Polygon> drawn = polygonsOf(polygonsObject);
            if (nx < 1 || ny < 1) {
                throw py::value_error("shape must be two positive pixel counts");
            }
            const hopkins::KernelSet nominal = kernelSet(focus, focusWeights, nx, ny);
            // Without defocus kernels the focus set serves for both, and defocusWeights is not
            // looked at.
            const hopkins::KernelSet defocused = defocus.is_none()
                                                     ? nominal
                                                     : kernelSet(defocus, defocusWeights, nx, ny);
            opc::OpcOptions o;
            // There are no defaults at this level: a missing key raises KeyError, so the Python
            // caller must fill in every setting.
            o.fragmentLength = settings["fragment"].cast<double>();
            o.cornerLength = settings["corner"].cast<double>();
            o.lineEndLength = settings["line_end"].cast<double>();
            o.damping = settings["damping"].cast<double>();
            o.maxStep = settings["max_step"].cast<double>();
            o.maxBias = settings["max_bias"].cast<double>();
            o.minWidth = settings["min_width"].cast<double>();
            o.minSpace = settings["min_space"].cast<double>();
            o.searchRange = settings["search"].cast<double>();
            o.threshold = settings["threshold"].cast<double>();
            o.dose = settings["dose"].cast<double>();
            o.iterations = settings["iterations"].cast<int>();
            o.processWindow = settings["process_window"].cast<double>();
            opc::OpcResult result;
            try {
                // Declared before the pool, so it is destroyed after it: the worker threads are
                // finished before the lock is taken back. Leaving the block by an exception also
                // restores the lock before the handler runs.
                py::gil_scoped_release release;
                ThreadPool pool(threadCount(threads));
                // The contest's corners: max on the focus kernels at 1.02, min on the defocus
                // kernels (or the focus ones) at 0.98.
                const ilt::CornerSet corners = ilt::contestCorners(nominal, defocused, nx, ny);
                // Corner 0 is the nominal one and goes to the correction as its main imager. The
                // others, from index 1, are passed as outer corners, each with its own dose.
                // `corners` stays in scope for the whole call.
                std::vector<opc::OpcCorner> outer;
                for (std::size_t c = 1; c < corners.corners.size(); ++c) {
                    outer.push_back({corners.corners[c].imager, corners.corners[c].dose});
                }
                result = opc::correct(drawn, *corners.corners[0].imager, {x0, y0, pixel}, o,
                                      &pool, {}, outer);
            } catch (const std::invalid_argument& e) {
                throw py::value_error(e.what());
            }
            // Outside the try block, where the lock is held again, because it creates Python
            // objects.
            return opcDict(result);
        },
        py::arg("polygons"), py::arg("kernels"), py::arg("weights"), py::arg("nx"), py::arg("ny"),
        py::arg("pixel"), py::arg("x0"), py::arg("y0"), py::arg("defocus_kernels"),
        py::arg("defocus_weights"), py::arg("settings"), py::arg("threads"));
}

}  // namespace

// Adds the functions to module `m`. The arguments are named but given no defaults, so a Python
// caller has to pass every one.
void addIltBindings(py::module_& m) {
    m.def(
        "image_and_gradient",
        [](const py::object& maskObject, const py::object& kernels, const py::object& weights,
           const py::object& dLdI, double dose, int threads) -> py::tuple {
            int nx = 0;
            int ny = 0;
            const std::vector<double> mask = maskValues(RealArray::ensure(maskObject), nx, ny, "mask");
            const hopkins::KernelSet set = kernelSet(kernels, weights, nx, ny);
            // Stays empty when dloss_dimage is None, which is how the work below knows to skip the
            // gradient.
            std::vector<double> g;
            if (!dLdI.is_none()) {
                int gx = 0;
                int gy = 0;
                g = maskValues(RealArray::ensure(dLdI), gx, gy, "dloss_dimage");
                if (gx != nx || gy != ny) {
                    throw py::value_error("dloss_dimage must have the mask's shape");
                }
            }
            // The finite test refuses NaN and infinity; the second refuses zero and negative
            // doses.
            if (!std::isfinite(dose) || !(dose > 0.0)) {
                throw py::value_error("dose must be a positive number");
            }
            std::vector<double> intensity;
            std::vector<double> gradient;
            // The lock is released inside, so the work touches only the vectors prepared above and
            // no Python object. Its results go to variables declared outside, which are read after
            // it returns.
            interruptible([&] {
                ThreadPool pool(threadCount(threads));
                const ilt::PixelImager imager(set, nx, ny);
                ilt::PixelImage forward = imager.image(mask, dose, &pool);
                // The gradient starts from the forward image, so it must be computed before the
                // intensity is moved out of that image below.
                if (!g.empty()) {
                    gradient = imager.gradient(forward, g, &pool);
                }
                intensity = std::move(forward.intensity);
            });
            return py::make_tuple(asArray(intensity, nx, ny),
                                  gradient.empty() ? py::object(py::none())
                                                   : py::object(asArray(gradient, nx, ny)));
        },
        py::arg("mask"), py::arg("kernels"), py::arg("weights"), py::arg("dloss_dimage"),
        py::arg("dose"), py::arg("threads"));

    m.def(
        "ilt",
        [](const py::object& targetObject, const py::object& focus, const py::object& focusWeights,
           const py::object& defocus, const py::object& defocusWeights, int iterations,
           int coarsen, int coarseIterations, double step, double pvWeight, double tvWeight,
           double binaryWeight, double bandWeight, double epeWeight, double probeWeight,
           double probeMargin, double probeGrowth, double probeGrowthLimit,
           double featureWeight, int featureRadius, double steepness, double threshold,
           int threads) -> py::dict {
            int nx = 0;
            int ny = 0;
            std::vector<double> target =
                maskValues(RealArray::ensure(targetObject), nx, ny, "target");
            // The target becomes strictly 0 or 1, whatever grey levels came in: 0.5 counts as 1
            // and 0.49 as 0.
            for (double& v : target) {
                v = v >= 0.5 ? 1.0 : 0.0;
            }
            const hopkins::KernelSet nominal = kernelSet(focus, focusWeights, nx, ny);
            const hopkins::KernelSet defocused = defocus.is_none()
                                                     ? nominal
                                                     : kernelSet(defocus, defocusWeights, nx, ny);
            // Some options carry other names than the Python arguments: pv_weight sets
            // variationWeight, tv_weight totalVariation, binary_weight binarisation and epe_weight
            // edgeWeight. The many neighbouring doubles would convert silently if swapped, so keep
            // the parameter list and the py::arg list in the same order.
            ilt::IltOptions options;
            options.iterations = iterations;
            options.coarsen = coarsen;
            options.coarseIterations = coarseIterations;
            options.step = step;
            options.variationWeight = pvWeight;
            options.totalVariation = tvWeight;
            options.binarisation = binaryWeight;
            options.bandWeight = bandWeight;
            options.edgeWeight = epeWeight;
            options.probeWeight = probeWeight;
            options.probeMargin = probeMargin;
            options.probeGrowth = probeGrowth;
            options.probeGrowthLimit = probeGrowthLimit;
            options.featureWeight = featureWeight;
            options.featureRadius = featureRadius;
            options.resist.steepness = steepness;
            options.resist.threshold = threshold;
            // Checked before any threads start or imagers are built, so a bad option comes back at
            // once as a ValueError.
            try {
                ilt::checkOptions(options);
            } catch (const std::invalid_argument& e) {
                throw py::value_error(e.what());
            }
            ilt::IltResult result;
            ilt::Prints prints;
            // One pool and one set of corners serve both the optimisation and the final prints, so
            // the scores are taken under the same conditions that were optimised for.
            interruptible([&] {
                ThreadPool pool(threadCount(threads));
                const ilt::CornerSet corners = ilt::contestCorners(nominal, defocused, nx, ny);
                result = ilt::optimise(target, corners.corners, options, &pool);
                // The prints and scores come from the binarised mask, the one returned as "mask".
                // They don't describe "mask_continuous", which can print differently.
                prints = ilt::printsOf(ilt::binarised(result.mask), target, corners,
                                       options.resist, &pool);
            });
            py::dict out;
            out["mask"] = asArray(ilt::binarised(result.mask), nx, ny);
            out["mask_continuous"] = asArray(result.mask, nx, ny);
            // The prints are taken by position: 0 nominal, 1 maximum, 2 minimum. A change to the
            // order of the corners must be matched here.
            out["print_nominal"] = asArray(prints.printed[0], nx, ny);
            out["print_max"] = asArray(prints.printed[1], nx, ny);
            out["print_min"] = asArray(prints.printed[2], nx, ny);
            out["l2"] = prints.scores.l2;
            out["pvb"] = prints.scores.pvb;
            out["epe"] = prints.scores.epe;
            py::list history;
            // One row per history entry, in the order recorded. The total is worked out by total()
            // as the row is built.
            for (const ilt::LossTerms& t : result.history) {
                py::dict row;
                row["nominal"] = t.nominal;
                row["variation"] = t.variation;
                row["smoothness"] = t.smoothness;
                row["greyness"] = t.greyness;
                row["band"] = t.band;
                row["edge"] = t.edge;
                row["probe"] = t.probe;
                row["feature"] = t.feature;
                row["total"] = t.total();
                history.append(row);
            }
            out["history"] = history;
            out["seconds"] = result.seconds;
            return out;
        },
        py::arg("target"), py::arg("kernels"), py::arg("weights"), py::arg("defocus_kernels"),
        py::arg("defocus_weights"), py::arg("iterations"), py::arg("coarsen"),
        py::arg("coarse_iterations"), py::arg("step"), py::arg("pv_weight"),
        py::arg("tv_weight"), py::arg("binary_weight"), py::arg("band_weight"),
        py::arg("epe_weight"), py::arg("probe_weight"), py::arg("probe_margin"),
        py::arg("probe_growth"), py::arg("probe_growth_limit"),
        py::arg("feature_weight"), py::arg("feature_radius"),
        py::arg("steepness"),
        py::arg("threshold"), py::arg("threads"));
    addOpcBinding(m);
}

}  // namespace aerial::python
