#include "scene_bindings.hpp"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "imaging/image.hpp"
#include "imaging/scene.hpp"
#include "imaging/scene_file.hpp"
#include "imaging/source.hpp"

namespace py = pybind11;

namespace aerial::python {

namespace {

using imaging::SceneOverride;

// A scene as its reader built it, with the reader's warnings.
struct SceneHandle {
    imaging::SceneFile file;
};

struct ImageHandle {
    imaging::AerialImage image;
    std::shared_ptr<const SceneHandle> scene;
};

std::vector<SceneOverride> overridesFrom(
    const std::vector<std::pair<std::string, std::string>>& o) {
    std::vector<SceneOverride> out;
    out.reserve(o.size());
    for (const auto& [key, value] : o) {
        out.push_back({key, value});
    }
    return out;
}

py::list complexPair(imaging::Complex c) {
    py::list l;
    l.append(c.real());
    l.append(c.imag());
    return l;
}

const char* featureTable(const std::string& kind) {
    return kind == "rect" ? "rect" : kind == "lines" ? "lines" : kind == "holes" ? "holes" : "";
}

// The parameters a computation uses, defaults filled in, by the scene file's names.
py::dict effectiveScene(const imaging::Scene& s) {
    py::dict optics;
    optics["wavelength"] = s.optics.wavelength;
    optics["na"] = s.optics.na;
    optics["immersion_index"] = s.optics.immersionIndex;
    optics["defocus"] = s.optics.defocus;
    optics["polarization"] = imaging::polarizationName(s.optics.polarization);
    py::dict zernike;
    for (int j = 1; j <= imaging::kZernikeTerms; ++j) {
        const double c = s.optics.zernike[static_cast<std::size_t>(j - 1)];
        if (c != 0.0) {
            std::string key = "Z";  // appended, not "Z" + ...: GCC 12 warns falsely (-Wrestrict)
            key += std::to_string(j);
            zernike[py::str(key)] = c;
        }
    }
    optics["zernike"] = zernike;
    py::dict axis;
    axis["x"] = std::vector<double>(s.optics.axisX.begin(), s.optics.axisX.end());
    axis["y"] = std::vector<double>(s.optics.axisY.begin(), s.optics.axisY.end());
    optics["axis_polynomial"] = axis;

    py::dict source;
    const imaging::SourceSpec& src = s.source;
    source["shape"] = imaging::sourceShapeName(src.shape);
    switch (src.shape) {
        case imaging::SourceShape::Conventional:
            source["sigma"] = src.sigma;
            break;
        case imaging::SourceShape::Annular:
            source["sigma_in"] = src.sigmaIn;
            source["sigma_out"] = src.sigmaOut;
            break;
        case imaging::SourceShape::Dipole:
        case imaging::SourceShape::Quadrupole:
        case imaging::SourceShape::Quasar:
            source["sigma_in"] = src.sigmaIn;
            source["sigma_out"] = src.sigmaOut;
            source["opening_angle"] = src.openingAngle;
            source["rotation"] = src.rotation;
            break;
        case imaging::SourceShape::Pixels:
            source["map_size"] = py::make_tuple(src.map.rows, src.map.columns);
            break;
    }
    source["sampling"] = src.sampling > 0 ? src.sampling : imaging::kDefaultSourceSampling;

    py::dict mask;
    mask["period"] = py::make_tuple(s.mask.period.x, s.mask.period.y);
    mask["background"] = complexPair(s.mask.background);
    py::list features;
    for (const auto& f : s.mask.features) {
        py::dict d;
        d["kind"] = featureTable(f->kind());
        d["t"] = complexPair(f->transmittance());
        features.append(d);
    }
    mask["features"] = features;

    py::dict d;
    d["optics"] = optics;
    d["source"] = source;
    d["mask"] = mask;
    return d;
}

py::array_t<double> axisValues(int count, double first, double step) {
    py::array_t<double> out(count);
    auto v = out.mutable_unchecked<1>();
    for (py::ssize_t k = 0; k < count; ++k) {
        v(k) = first + step * static_cast<double>(k);
    }
    return out;
}

}  // namespace

void addSceneBindings(py::module_& m) {
    static py::exception<imaging::SceneError> sceneError(m, "SceneError", PyExc_ValueError);
    // pybind11 hands the translator its exception_ptr by value.
    py::register_exception_translator(
        [](std::exception_ptr p) {  // NOLINT(performance-unnecessary-value-param)
            try {
                if (p) {
                    std::rethrow_exception(p);
                }
            } catch (const imaging::SceneError& e) {
                sceneError(e.what());
            }
        });

    py::class_<SceneHandle, std::shared_ptr<SceneHandle>>(m, "SceneHandle",
                                                          "A scene as the scene reader built it.")
        .def_property_readonly("warnings", [](const SceneHandle& h) { return h.file.warnings; })
        .def_property_readonly("effective",
                               [](const SceneHandle& h) { return effectiveScene(h.file.scene); })
        .def_property_readonly("source_points", [](const SceneHandle& h) {
            std::vector<imaging::SourcePoint> points;
            {
                py::gil_scoped_release release;
                points = imaging::sourcePoints(h.file.scene.source, h.file.scene.optics);
            }
            const auto n = static_cast<py::ssize_t>(points.size());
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

    m.def(
        "parse_scene",
        [](const std::string& text, const std::string& name, const std::string& baseDirectory,
           const std::vector<std::pair<std::string, std::string>>& overrides) {
            auto h = std::make_shared<SceneHandle>();
            py::gil_scoped_release release;
            h->file = imaging::parseScene(text, name, baseDirectory, overridesFrom(overrides));
            return h;
        },
        py::arg("text"), py::arg("name"), py::arg("base_directory"), py::arg("overrides"));
    m.def(
        "read_scene",
        [](const std::string& path,
           const std::vector<std::pair<std::string, std::string>>& overrides) {
            auto h = std::make_shared<SceneHandle>();
            py::gil_scoped_release release;
            h->file = imaging::readScene(path, overridesFrom(overrides));
            return h;
        },
        py::arg("path"), py::arg("overrides"));

    py::class_<ImageHandle, std::shared_ptr<ImageHandle>>(m, "ImageHandle",
                                                          "The aerial image of a scene.")
        .def_property_readonly(
            "intensity",
            [](const py::object& self) {
                const auto& h = self.cast<const ImageHandle&>();
                const auto& g = h.image.grid;
                py::array_t<double> view({g.ny, g.nx}, h.image.intensity.data(), self);
                view.attr("flags").attr("writeable") = false;
                return view;
            })
        .def_property_readonly("x",
                               [](const ImageHandle& h) {
                                   const auto& g = h.image.grid;
                                   return axisValues(g.nx, g.x0, g.pixel[0]);
                               })
        .def_property_readonly("y",
                               [](const ImageHandle& h) {
                                   const auto& g = h.image.grid;
                                   return axisValues(g.ny, g.y0, g.pixel[1]);
                               })
        .def_property_readonly("info", [](const ImageHandle& h) {
            const auto& img = h.image;
            py::dict d;
            d["x0"] = img.grid.x0;
            d["y0"] = img.grid.y0;
            d["pixel"] = py::make_tuple(img.grid.pixel[0], img.grid.pixel[1]);
            d["size"] = py::make_tuple(img.grid.nx, img.grid.ny);
            d["source_points"] = img.sourcePointCount;
            d["orders"] = img.orderCount;
            d["clear_field"] = img.clearField;
            d["spectrum_seconds"] = img.spectrumSeconds;
            d["imaging_seconds"] = img.imagingSeconds;
            return d;
        });

    m.def(
        "compute_image",
        [](const std::shared_ptr<SceneHandle>& scene, int threads) {
            auto h = std::make_shared<ImageHandle>();
            h->scene = scene;
            imaging::ImagingOptions options;
            options.threads = threads;
            py::gil_scoped_release release;
            h->image = imaging::computeImage(scene->file.scene, options);
            return h;
        },
        py::arg("scene"), py::arg("threads") = 0,
        "The aerial image of a scene; the interpreter lock is released while it is computed.");
}

}  // namespace aerial::python
