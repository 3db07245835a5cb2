/*
 * Turns images and their settings into the bytes of output files (npy arrays, the intensity table,
 * the JSON description) and reads back the grid part of that description. imageJson and
 * readWrittenImageGrid are a pair: the keys and the "fft" marker written by one are looked up by
 * the other, so they must change together. intensityTableProblem is the check to make before
 * intensityTableText, which describes both axes by the x values alone.
 */
#include "study/image_io/image_files.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "io/json/json.hpp"

#include "engine/output/result_table.hpp"
#include "engine/output/table_text.hpp"
#include "io/npy/npy.hpp"
#include "physical/imaging/image.hpp"
#include "physical/imaging/scene_file.hpp"
#include "physical/imaging/source.hpp"
#include "physical/resist/resist_model.hpp"

namespace aerial::tools {

std::string npyBytes(const std::vector<double>& values, int rows, int columns) {
    return npyBytes(values, 0, rows, columns);
}

// With planes at 0 the leading axis is left out and the array is (rows, columns); planes = 1 still
// gives a three-dimensional (1, rows, columns).
std::string npyBytes(const std::vector<double>& values, int planes, int rows, int columns) {
    std::vector<std::size_t> shape;
    if (planes > 0) {
        shape.push_back(static_cast<std::size_t>(planes));
    }
    shape.push_back(static_cast<std::size_t>(rows));
    shape.push_back(static_cast<std::size_t>(columns));
    std::size_t count = 1;
    for (const std::size_t extent : shape) {
        count *= extent;
    }
    if (values.size() != count) {  // a shape that does not fit would write a broken file
        throw std::invalid_argument("npyBytes: " + std::to_string(values.size()) +
                                    " values for a shape of " + std::to_string(count));
    }
    return npy::encode(values.data(), shape);
}

// Returns the reason the grid cannot be written as an intensity table, or an empty string when it
// can. The table has one size and one coordinate rule for both axes, so x and y must agree.
std::string intensityTableProblem(const ImageGrid& grid) {
    if (grid.nx != grid.ny) {
        return "the image is not square (" + std::to_string(grid.nx) + " x " +
               std::to_string(grid.ny) + ")";
    }
    // Both tolerances are relative to the pixel, so an origin at 0 is compared sensibly too: with
    // 4 nm pixels, origins may differ by 4e-9 nm.
    if (std::abs(grid.pixel[0] - grid.pixel[1]) > 1e-9 * grid.pixel[0] ||
        std::abs(grid.x0 - grid.y0) > 1e-9 * std::abs(grid.pixel[0])) {
        return "the pixel or the origin differs between x and y";
    }
    return "";
}

// Uses nx, x0 and the x pixel for rows and columns alike, so it expects a grid that
// intensityTableProblem accepts.
std::string intensityTableText(const imaging::AerialImage& image) {
    const ImageGrid& g = image.grid;
    std::string out;
    renderTableText(
        kIntensityTable.title, g.nx, [&g](int k) { return g.x0 + g.pixel[0] * k; },
        [&image](int j, int k) { return image.at(j, k); }, 0, 1, out);
    return out;
}

// Records the scene as it was imaged, with the counts and timings the image carries. Optional
// parts (stack, resist, accuracy) have their keys left out when they do not apply, so a reader
// must not count on them.
std::string imageJson(const imaging::Scene& scene, const imaging::AerialImage& image,
                      const ImageRunInfo& info) {
    using namespace imaging;
    using json::number;
    const ImageGrid& g = image.grid;
    const Optics& o = scene.optics;
    const SourceSettings& s = scene.source;
    json::Json j;
    j["scene"] = info.scene;
    j["x0"] = number(g.x0);
    j["y0"] = number(g.y0);
    j["pixel"] = number(g.pixel[0]);
    j["pixel_y"] = number(g.pixel[1]);
    j["nx"] = g.nx;
    j["ny"] = g.ny;
    // readWrittenImageGrid compares this text with "fft" to tell a periodic image; both axes must
    // be periodic for it.
    j["evaluation"] = g.periodicX && g.periodicY ? "fft" : "direct Fourier series";
    json::Json zernike = json::Json::object();
    // Terms are numbered from 1 but stored from 0, so zernike[0] is written as "Z1". Zero terms
    // are left out, and an unaberrated scene gives an empty object.
    for (int k = 1; k <= kZernikeTerms; ++k) {
        const double c = o.zernike[static_cast<std::size_t>(k - 1)];
        if (c != 0.0) {
            std::string key = std::to_string(k);  // "Z" + to_string draws a false -Wrestrict
            key.insert(key.begin(), 'Z');
            zernike[key] = number(c);
        }
    }
    json::Json axisX = json::Json::array();
    json::Json axisY = json::Json::array();
    // Unlike the Zernike terms, zeros are kept here: the position in the array is what tells the
    // term.
    for (int k = 0; k < kAxisPolynomialTerms; ++k) {
        axisX.push_back(number(o.axisX[static_cast<std::size_t>(k)]));
        axisY.push_back(number(o.axisY[static_cast<std::size_t>(k)]));
    }
    j["optics"] = {{"wavelength", number(o.wavelength)},
                   {"na", number(o.na)},
                   {"immersion_index", number(o.immersionIndex)},
                   {"defocus", number(o.defocus)},
                   {"reduction", number(o.reduction)},
                   {"polarization", polarizationName(o.polarization)},
                   {"zernike", zernike},
                   {"axis_polynomial", {{"x", axisX}, {"y", axisY}}}};
    json::Json source;
    source["shape"] = sourceShapeName(s.shape);
    switch (s.shape) {
        case SourceShape::Conventional:
            source["sigma"] = number(s.sigma);
            break;
        case SourceShape::Annular:
            source["sigma_in"] = number(s.sigmaIn);
            source["sigma_out"] = number(s.sigmaOut);
            break;
        case SourceShape::Pixels:
            source["map"] = {s.map.rows, s.map.columns};
            break;
        // The remaining shapes are described by an opening angle and a rotation beside their two
        // radii. A new shape without these needs its own case.
        default:
            source["sigma_in"] = number(s.sigmaIn);
            source["sigma_out"] = number(s.sigmaOut);
            source["opening_angle"] = number(s.openingAngle);
            source["rotation"] = number(s.rotation);
            break;
    }
    source["sampling"] = sourceSampling(s);
    // With sampling at 0 the number written above does not come from an explicit setting, so the
    // accuracy level is recorded beside it.
    if (s.sampling == 0) {
        source["accuracy"] = sourceAccuracyName(s.accuracy);
    }
    source["points"] = image.sourcePointCount;
    j["source"] = source;
    j["source_points"] = image.sourcePointCount;
    j["mask"] = {{"period", {number(scene.mask.period.x), number(scene.mask.period.y)}},
                 {"background",
                  {number(scene.mask.background.real()), number(scene.mask.background.imag())}},
                 {"features", scene.mask.features.size()},
                 {"orders", image.orderCount}};
    j["clear_field"] = number(image.clearField);
    if (scene.stack) {
        // Where in the resist the image is: intensity.npy has a leading depth axis when the
        // slices are kept, else it is the image at the one depth or the slices' mean.
        const ResistStack& st = *scene.stack;
        json::Json layers = json::Json::array();
        for (const stack::Layer& l : st.films.layers) {
            layers.push_back({{"name", l.name},
                              {"thickness", number(l.thickness)},
                              {"n", number(l.index.real())},
                              {"k", number(l.index.imag())}});
        }
        json::Json depths = json::Json::array();
        for (const double d : image.depths) {
            depths.push_back(number(d));
        }
        // A single depth takes precedence: "slices" is written only if no depth is set and the
        // slices are kept, "average" if neither holds.
        j["stack"] = {
            {"layers", layers},
            {"substrate",
             {{"n", number(st.films.substrate.real())}, {"k", number(st.films.substrate.imag())}}},
            {"image", st.depth           ? "depth"
                      : st.keepsSlices() ? "slices"
                                         : "average"},
            {"depths", depths}};
    }
    if (const auto model = resist::resistOf(scene)) {
        json::Json parameters = json::Json::object();
        for (const auto& [name, value] : model->parameters()) {
            parameters[name] = number(value);
        }
        // Without named files the run is described as one resist.npy at the model's own dose; with
        // them, both the files and the doses come from `info`.
        const bool named = !info.resistFiles.empty();
        json::Json doses = json::Json::array();
        for (const double d : named ? info.resistDoses : std::vector<double>{model->dose()}) {
            doses.push_back(number(d));
        }
        j["resist"] = {{"model", model->kind()},
                       {"parameters", parameters},
                       {"files", named ? info.resistFiles : std::vector<std::string>{"resist.npy"}},
                       {"doses", doses}};
    }
    j["threads"] = info.threads;
    j["method"] = info.method;
    j["timings"] = {{"spectrum_s", number(image.spectrumSeconds)},
                    {"imaging_s", number(image.imagingSeconds)},
                    {"total_s", number(info.totalSeconds)}};
    j["warnings"] = info.warnings;
    return json::report(j);
}

void writeFile(const std::string& path, const std::string& bytes) {
    replaceFile(path, bytes);
}

// The name is compared exactly with those in the description, so a path with a folder in front
// does not match.
bool WrittenImageGrid::isDevelopedProfile(const std::string& fileName) const {
    return resistModel == "car" &&
           std::find(resistFiles.begin(), resistFiles.end(), fileName) != resistFiles.end();
}

// Gives nullopt alike for a file that cannot be opened, text that is not JSON, a missing or
// mistyped key and a grid without usable numbers; a caller cannot tell these apart.
std::optional<WrittenImageGrid> readWrittenImageGrid(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    try {
        const json::Json j = json::Json::parse(in);
        WrittenImageGrid g;
        g.nx = j.at("nx").get<int>();
        g.ny = j.at("ny").get<int>();
        g.x0 = j.at("x0").get<double>();
        g.y0 = j.at("y0").get<double>();
        g.pixelX = j.at("pixel").get<double>();
        // A description without pixel_y is taken to have square pixels, and one without
        // "evaluation" counts as not periodic.
        g.pixelY = j.value("pixel_y", g.pixelX);
        g.periodic = j.value("evaluation", std::string()) == "fft";
        const double na = j.at("optics").at("na").get<double>();
        const double wavelength = j.at("optics").at("wavelength").get<double>();
        // Intensity is a product of two amplitudes that each fit in a pupil of radius NA /
        // wavelength, so it holds no frequency above twice that: NA 1.35 at 193 nm gives about
        // 0.014 per nm.
        g.bandLimit = 2.0 * na / wavelength;
        if (const auto resist = j.find("resist"); resist != j.end() && resist->is_object()) {
            g.resistModel = resist->value("model", std::string());
            g.resistFiles = resist->value("files", std::vector<std::string>());
        }
        // A wavelength of 0 makes the band limit infinite or NaN, which the finite test catches;
        // the negated comparisons refuse NaN pixels too.
        if (g.nx < 1 || g.ny < 1 || !(g.pixelX > 0.0) || !(g.pixelY > 0.0) ||
            !std::isfinite(g.bandLimit) || !(g.bandLimit > 0.0)) {
            return std::nullopt;
        }
        return g;
    } catch (const json::Json::exception&) {
        return std::nullopt;
    }
}

}  // namespace aerial::tools
