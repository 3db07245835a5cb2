/*
 * Gives Python scenes, their aerial images and the errors that go with them. A scene comes in as
 * text or as a dict and becomes a SceneHandle that readSceneOf fills; setting more values makes a
 * new handle and leaves the old one as it was. compute_image runs an imaging method on such a
 * handle and stores the image, the resist and its contour in an ImageHandle. That handle keeps the
 * scene too, so warnings, descriptions and output files can be made from it later. The intensity
 * and resist arrays look into its storage without a copy.
 */
#include "scene_bindings.hpp"

#include "interruptible.hpp"
#include "scene_document.hpp"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "study/image_io/engine_scene.hpp"
#include "study/image_io/image_files.hpp"
#include "study/image_io/image_run.hpp"
#include "physical/imaging/image.hpp"
#include "physical/imaging/scene.hpp"
#include "physical/imaging/scene_file.hpp"
#include "physical/imaging/source.hpp"
#include "study/inputs/input_check.hpp"
#include "physical/fft/planner.hpp"
#include "physical/resist/contour.hpp"
#include "physical/resist/resist_model.hpp"
#include "study/method/imaging_method.hpp"
#include "study/support/single_run.hpp"

namespace py = pybind11;

namespace aerial::python {

namespace {

// Filled by compute_image before Python sees it and read from then on. The numpy arrays for
// intensity and resist point into its vectors, so these must not be resized or replaced
// afterwards.
struct ImageHandle {
    imaging::AerialImage image;
    // Where the scene has a resist: dose · (G ⊗ I) on the image's grid, and where it reaches the
    // threshold.
    std::vector<double> resist;
    // Empty, like `resist`, where the scene has no resist.
    std::vector<resist::ContourLine> contour;
    // Shared, so the scene outlives the Python variable it came from; warnings, description and
    // write all go back to it.
    std::shared_ptr<const SceneHandle> scene;
    std::string sceneName;
    // The count after a request of 0 has been replaced by the hardware's, not the argument as
    // given.
    int threads = 0;
    // Wall time of the imaging and the resist steps together; building the imaging method comes
    // before the clock starts.
    double seconds = 0.0;
    std::string method = "abbe";
    std::string methodNote;  // the kernels used, as `aerial image --method socs` tells them
};

// The warnings come in as an argument because they are put together from the scene and the image
// by imageWarnings. Fields not set here keep the defaults of ImageRunInfo.
tools::ImageRunInfo runInfo(const ImageHandle& h, const std::vector<std::string>& warnings) {
    tools::ImageRunInfo info;
    info.scene = h.sceneName;
    info.threads = h.threads;
    info.totalSeconds = h.seconds;
    info.warnings = warnings;
    info.method = h.method;
    return info;
}

// image.json of `aerial image`, by its writer: the one rendering of the effective parameters.
std::string imageDescription(const ImageHandle& h, const std::vector<std::string>& warnings) {
    return tools::imageJson(h.scene->file.scene, h.image, runInfo(h, warnings));
}

// Starts from a copy of the reader's warnings and appends those about the image, so the scene's
// own list, which other handles may share, stays unchanged.
std::vector<std::string> imageWarnings(const ImageHandle& h) {
    std::vector<std::string> warnings = h.scene->file.warnings;
    for (std::string& w : tools::imageRunWarnings(h.image)) {
        warnings.push_back(std::move(w));
    }
    return warnings;
}

// The files `aerial image -o DIR` writes, from an image already computed, by the same writer.
void writeImageFiles(const ImageHandle& h, const std::string& directory) {
    // Called with the interpreter lock released, so nothing here may touch a Python object. The
    // source points are computed again from the scene, with the refinement that the source_points
    // property uses, because the image handle does not keep them.
    const imaging::Scene& s = h.scene->file.scene;
    (void)tools::writeImageOutputs(
        s, imaging::sourcePoints(s.source, s.optics, imaging::sourceRefinement(s)), h.image,
        runInfo(h, imageWarnings(h)), directory);
}

// Each value is computed from its index and not by repeated addition, so rounding does not build
// up along the axis. With first -10, step 2.5 and count 3 the values are -10, -7.5 and -5.
py::array_t<double> axisValues(int count, double first, double step) {
    py::array_t<double> out(count);
    auto v = out.mutable_unchecked<1>();
    for (py::ssize_t k = 0; k < count; ++k) {
        v(k) = first + step * static_cast<double>(k);
    }
    return out;
}

// SceneError and SceneFileError, and their translation from the core's exceptions.
void addSceneErrors(py::module_& m) {
    // Static because the translator below runs long after this function has returned, and a lambda
    // without captures can still reach it.
    static py::exception<imaging::SceneError> sceneError(m, "SceneError", PyExc_ValueError);
    sceneError.doc() =
        "A scene that cannot be read or imaged; the message is that of `aerial image` "
        "(FILE:LINE: key: problem).";
    // A scene file that cannot be read is a file problem (FileError, an OSError, as for every
    // path) and a scene problem (SceneError) at once, as io.UnsupportedOperation is both.
    const py::object bases = py::make_tuple(m.attr("FileError"), sceneError);
    // The call returns a new reference, which reinterpret_steal takes over without adding one.
    // With both bases, `except OSError` and `except ValueError` each catch the exception.
    static const py::object sceneFileError = py::reinterpret_steal<py::object>(
        PyErr_NewExceptionWithDoc("_aerial.SceneFileError",
                                  "A scene file (or engine input) that cannot be read: missing, "
                                  "not a regular file, too large. Both FileError and SceneError.",
                                  bases.ptr(), nullptr));
    m.attr("SceneFileError") = sceneFileError;
    // pybind11 hands the translator its exception_ptr by value.
    py::register_exception_translator(
        [](std::exception_ptr p) {  // NOLINT(performance-unnecessary-value-param)
            // An exception of another type leaves this function again, and pybind11 then passes it
            // to the translators registered earlier.
            try {
                if (p) {
                    std::rethrow_exception(p);
                }
            } catch (const imaging::SceneFileError& e) {
                // This handler stands ahead of the SceneError one because the first handler that
                // matches is the one that runs.
                PyErr_SetString(sceneFileError.ptr(), e.what());
            } catch (const imaging::SceneError& e) {
                sceneError(e.what());
            }
        });
}

// The text a scene was read from: a file's own, or the document of a dict as toml++ writes it
// (every key and value kept, the layout and pixel-map paths too, which a scene rebuilt from its
// parsed form could not all say).
std::string sceneText(const SceneHandle& h) {
    // A text is returned exactly as it came in, comments and layout included. Without one the
    // scene came from a dict, and `built` holds its document.
    if (h.text) {
        return *h.text;
    }
    std::ostringstream out;
    out << toml::toml_formatter(*h.built) << "\n";
    return out.str();
}

// The scene as Python holds it: its reader's warnings and report, its values set, its document.
void addSceneHandle(py::module_& m) {
    // Held by shared_ptr so that an ImageHandle can share the scene with Python.
    py::class_<SceneHandle, std::shared_ptr<SceneHandle>>(m, "SceneHandle",
                                                          "A scene as the scene reader built it.")
        .def_property_readonly("warnings", [](const SceneHandle& h) { return h.file.warnings; })
        .def_property_readonly("name", [](const SceneHandle& h) { return h.name; })
        .def_property_readonly("set_count", [](const SceneHandle& h) { return h.settings.size(); })
        .def_property_readonly("text", &sceneText,
                               "The text the scene was read from, before the values set.")
        .def(
            "description",
            [](const SceneHandle& h) {
                // Goes through the same writer as a computed image, with an empty image in its
                // place, so the text has the same form before and after imaging.
                tools::ImageRunInfo info;
                info.scene = h.name;
                info.warnings = h.file.warnings;
                return tools::imageJson(h.file.scene, imaging::AerialImage{}, info);
            },
            "image.json's text for the scene alone (no image: zero counts).")
        .def(
            "with_values",
            [](const SceneHandle& h, const py::object& values) {
                // The new handle shares the built document and copies the rest, so the handle it
                // was called on does not change. If a value is refused, the exception drops the
                // unfinished handle.
                auto out = std::make_shared<SceneHandle>();
                out->name = h.name;
                out->baseDirectory = h.baseDirectory;
                out->text = h.text;
                out->built = h.built;
                // Earlier settings come first and new ones are appended. SceneHandle::document
                // applies them in this order, so a later value acts on what the earlier ones left.
                out->settings = h.settings;
                for (SceneSetting& s : settingsOf(values)) {
                    out->settings.push_back(std::move(s));
                }
                // Reads the scene again from its source with the full list of settings, so
                // warnings and parsed values belong to the new state and not to the old one.
                readSceneOf(*out);
                return out;
            },
            py::arg("values"),
            "The scene with more values set: a mapping of dotted keys to values, or \"key=value\" "
            "strings and (key, value) pairs.")
        .def(
            "to_dict", [](const SceneHandle& h) { return dictOfDocument(h.document()); },
            "The scene's document with its values set, as tomllib reads a file.")
        .def_property_readonly("source_points", [](const SceneHandle& h) {
            std::vector<imaging::SourcePoint> points;
            {
                // The points are computed without the lock into a vector declared outside this
                // block; the numpy arrays are made after it, when the lock is held again.
                py::gil_scoped_release release;
                const imaging::Scene& scene = h.file.scene;
                points = imaging::sourcePoints(scene.source, scene.optics,
                                               imaging::sourceRefinement(scene));
            }
            const auto n = static_cast<py::ssize_t>(points.size());
            // Row k of `sigma` belongs to element k of `weight`. No points give shapes (0, 2) and
            // (0).
            py::array_t<double> sigma({n, py::ssize_t{2}});
            py::array_t<double> weight(n);
            auto sv = sigma.mutable_unchecked<2>();
            auto wv = weight.mutable_unchecked<1>();
            for (py::ssize_t k = 0; k < n; ++k) {
                const auto& pt = points[static_cast<std::size_t>(k)];
                sv(k, 0) = pt.sigma[0];
                sv(k, 1) = pt.sigma[1];
                wv(k) = pt.weight;
            }
            return py::make_tuple(sigma, weight);
        });
}

// Reading scenes: their text, the parsed scene and its handle, an engine input as a scene.
void addSceneReading(py::module_& m) {
    m.def(
        "read_scene_text",
        [](const std::string& path) {
            std::string text;
            {
                py::gil_scoped_release release;
                text = imaging::readSceneText(path);
            }
            // Bytes and not str, so that a file that is not valid UTF-8 still reaches the caller
            // instead of failing in the conversion here.
            return py::bytes(text);
        },
        py::arg("path"),
        "The bytes of a scene file, opened the guarded way: a FIFO, device or directory, or a file "
        "over 16 MiB, raises SceneError at once.");
    m.def("_fft_planner_overlaps", &fft::plannerOverlaps,
          "Times two threads were inside FFTW's planner at once (0: every path takes the one lock).");

    m.def(
        "scene_of_text",
        [](const std::string& text, const std::string& name, const std::string& baseDirectory,
           const py::object& values) {
            // The name, directory, text and settings all have to be in place before readSceneOf,
            // which builds the document from them. settingsOf works on Python objects and so runs
            // while the lock is held; readSceneOf releases it by itself.
            auto h = std::make_shared<SceneHandle>();
            h->name = name;
            h->baseDirectory = baseDirectory;
            h->text = text;
            h->settings = settingsOf(values);
            readSceneOf(*h);
            return h;
        },
        py::arg("text"), py::arg("name"), py::arg("base_directory"), py::arg("values"),
        "The scene of a scene file's text, with values set (as for SceneHandle.with_values).");
    m.def(
        "scene_of_dict",
        [](const py::dict& data, const std::string& baseDirectory) {
            auto h = std::make_shared<SceneHandle>();
            // A dict has no file name, so this fixed one is what the reader is given in its place.
            h->name = "scene";
            h->baseDirectory = baseDirectory;
            // `text` stays unset, which is how document() and sceneText know to use this table. It
            // is const because handles made by with_values share it.
            h->built = std::make_shared<const toml::table>(documentOfDict(data));
            readSceneOf(*h);
            return h;
        },
        py::arg("data"), py::arg("base_directory"),
        "The scene of a dict as tomllib reads a scene file, made into the reader's document "
        "without TOML text.");

    m.def(
        "engine_scene_text",
        [](const std::string& path) {
            // Released for the whole body, which uses C++ values alone. pybind11 turns the
            // returned pair, or an exception, into Python objects after the lock is back.
            py::gil_scoped_release release;
            // Asked before the table is read, so that a file problem becomes SceneFileError, which
            // Python code can catch as an OSError as well as a scene error.
            if (const auto problem = tools::inputFileProblem(path)) {
                throw imaging::SceneFileError(*problem);
            }
            const auto checked = tools::checkInputTable(path);
            if (!checked) {
                throw imaging::SceneError(path + ": cannot read");
            }
            tools::EngineScene engine;
            // Left alone, std::invalid_argument would arrive in Python as a plain ValueError; this
            // makes it a SceneError with the same message.
            try {
                engine = tools::sceneFromInputTable(*checked);
            } catch (const std::invalid_argument& e) {
                throw imaging::SceneError(e.what());
            }
            return std::make_pair(imaging::formatScene(engine.scene), engine.warnings);
        },
        py::arg("path"),
        "The scene equivalent to an engine input (aerial image --from): its text and notes.");
}

// The image of a scene as Python sees it: arrays viewing the core's storage, its report.
void addImageHandle(py::module_& m) {
    py::class_<ImageHandle, std::shared_ptr<ImageHandle>>(m, "ImageHandle",
                                                          "The aerial image of a scene.")
        .def_property_readonly(
            "intensity",
            [](const py::object& self) {
                const auto& h = self.cast<const ImageHandle&>();
                const auto& g = h.image.grid;
                // The shape is (ny, nx) with x running fastest, so element [j, i] is intensity[j *
                // nx + i]: with nx = 4, [2, 1] is element 9. `self` as the owner avoids a copy and
                // keeps the handle alive as long as the array.
                py::array_t<double> view({g.ny, g.nx}, h.image.intensity.data(), self);
                view.attr("flags").attr("writeable") = false;
                return view;
            })
        .def_property_readonly("x",
                               [](const ImageHandle& h) {
                                   // One value per column of `intensity`; `y` below has one per
                                   // row.
                                   const auto& g = h.image.grid;
                                   return axisValues(g.nx, g.x0, g.pixel[0]);
                               })
        .def_property_readonly("y",
                               [](const ImageHandle& h) {
                                   const auto& g = h.image.grid;
                                   return axisValues(g.ny, g.y0, g.pixel[1]);
                               })
        .def_property_readonly(
            "resist",
            [](const py::object& self) -> py::object {
                const auto& h = self.cast<const ImageHandle&>();
                // Decided by the scene and not by whether the vector is empty, so None means that
                // the scene defines no resist.
                if (!h.scene->file.scene.resist) {
                    return py::none();
                }
                const auto& g = h.image.grid;
                py::array_t<double> view({g.ny, g.nx}, h.resist.data(), self);
                view.attr("flags").attr("writeable") = false;
                return view;
            })
        .def_property_readonly("contour",
                               [](const ImageHandle& h) {
                                   // Each line becomes a tuple of an n x 2 array of x and y and a
                                   // flag telling whether it is closed. The points are copied, so
                                   // unlike the grids these arrays are independent of the handle.
                                   // A scene without a resist gives an empty list.
                                   py::list lines;
                                   for (const resist::ContourLine& line : h.contour) {
                                       const auto n = static_cast<py::ssize_t>(line.points.size());
                                       py::array_t<double> points({n, py::ssize_t{2}});
                                       auto v = points.mutable_unchecked<2>();
                                       for (py::ssize_t k = 0; k < n; ++k) {
                                           const auto& p = line.points[static_cast<std::size_t>(k)];
                                           v(k, 0) = p.x;
                                           v(k, 1) = p.y;
                                       }
                                       lines.append(py::make_tuple(points, line.closed));
                                   }
                                   return lines;
                               })
        .def_property_readonly("resist_parameters",
                               [](const ImageHandle& h) -> py::object {
                                   // The model is not kept in the handle; each access builds it
                                   // again from the scene.
                                   const auto model = resist::resistOf(h.scene->file.scene);
                                   if (!model) {
                                       return py::none();
                                   }
                                   py::dict d;
                                   for (const auto& [name, value] : model->parameters()) {
                                       d[py::str(name)] = value;
                                   }
                                   return d;
                               })
        .def_property_readonly("method_note", [](const ImageHandle& h) { return h.methodNote; })
        .def("description",
             [](const ImageHandle& h) { return imageDescription(h, imageWarnings(h)); })
        .def(
            "write",
            [](const ImageHandle& h, const std::string& directory) {
                // The directory has already been converted to a C++ string, and writeImageFiles
                // needs no Python, so other threads can run while the files are written.
                py::gil_scoped_release release;
                writeImageFiles(h, directory);
            },
            py::arg("directory"));
}

// compute_image: the imaging method's call with the interpreter lock released.
void addComputeImage(py::module_& m) {
    m.def(
        "compute_image",
        [](const std::shared_ptr<SceneHandle>& scene, int threads, const std::string& method,
           std::size_t kernels, std::optional<double> energy, std::optional<std::string> cache,
           const std::string& kernelSource) {
            // The arguments are checked before any computing starts, so a wrong one costs nothing
            // and raises ValueError, while a scene that cannot be imaged raises SceneError further
            // down.
            if (threads < 0) {
                throw py::value_error("threads " + std::to_string(threads) + " is negative");
            }
            if (kernelSource != "mask" && kernelSource != "period") {
                throw py::value_error("kernel_source must be mask or period, not '" +
                                      kernelSource + "'");
            }
            tools::KernelSettings settings;
            settings.kernels = kernels;
            settings.energy = energy;
            settings.cacheDirectory = cache ? *cache : tools::defaultCacheDirectory();
            // The check above has left two possible values, so false here means "period".
            settings.sourceForThisMask = kernelSource == "mask";
            settings.abbeName = "method='abbe'";
            std::unique_ptr<const tools::ImagingMethod> imagingMethod;
            // Made with the lock held and ahead of the timed part, so a method or setting it
            // refuses is reported before the computation begins.
            try {
                imagingMethod = tools::makeImagingMethod(method, settings);
            } catch (const std::invalid_argument& e) {
                throw py::value_error(e.what());
            }
            auto h = std::make_shared<ImageHandle>();
            h->scene = scene;
            h->sceneName = scene->name;
            // This count is recorded in the report and used by the resist model. With threads = 0
            // on a machine with 8 hardware threads it is 8. hardware_concurrency may return 0
            // where the number is not known.
            h->threads =
                threads > 0 ? threads : static_cast<int>(std::thread::hardware_concurrency());
            h->method = method;
            // A steady clock, so that a change of the system time during the run cannot distort
            // the duration.
            const auto start = std::chrono::steady_clock::now();
            // The lock is released in here, so the body uses the C++ scene and handle and no
            // Python object. Both are held by shared_ptr in this function, which does not return
            // before the call ends.
            interruptible([&] {
                const imaging::Scene& s = scene->file.scene;
                try {
                    tools::MethodCall call;
                    // The method receives the number as the caller gave it, 0 included, and not
                    // the resolved count in h->threads.
                    call.threads = threads;
                    tools::MethodReport report;
                    h->image = imagingMethod->image(
                        s, imaging::imageGrid(s.image, s.mask, s.optics), call, report);
                    h->methodNote = report.note;
                    // Without a resist in the scene this is empty, and the resist grid and contour
                    // stay empty too.
                    if (const auto model = resist::resistOf(s, h->threads)) {
                        const ImageGrid& g = h->image.grid;
                        // Has to come before the contour, which is traced in this grid at the
                        // model's threshold.
                        h->resist = model->image(h->image, model->dose());
                        h->contour =
                            resist::contourLines(h->resist, g.nx, g.ny, g.x0, g.y0, g.pixel[0],
                                                 g.pixel[1], model->threshold());
                    }
                } catch (const std::invalid_argument& e) {
                    // What `aerial image` says of a scene that cannot be imaged.
                    throw imaging::SceneError(scene->name + ": " + e.what());
                }
            });
            // Set after the work has finished; an exception above leaves the function before the
            // handle is returned.
            h->seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            return h;
        },
        py::arg("scene"), py::arg("threads") = 0, py::arg("method") = "abbe",
        py::arg("kernels") = 0, py::arg("energy") = py::none(), py::arg("cache") = py::none(),
        py::arg("kernel_source") = "mask",
        "The aerial image of a scene (the Abbe sum, or the scene's Hopkins kernels); the "
        "interpreter lock is released while it is computed.");
}

}  // namespace

// The errors go first, and FileError must already be on the module by then. The handle classes
// precede the functions that return them, so that pybind11 can write their Python names into the
// signatures.
void addSceneBindings(py::module_& m) {
    addSceneErrors(m);
    addSceneHandle(m);
    addSceneReading(m);
    addImageHandle(m);
    addComputeImage(m);
}

}  // namespace aerial::python
