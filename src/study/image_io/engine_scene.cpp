/*
 * Converts a checked engine input table into a scene for the physical imaging model. Parameters
 * are picked by their position in the table, values that leave no image raise
 * std::invalid_argument, and lengths given in pixels become nm through the pitch. What cannot be
 * carried over is left out or replaced and reported in the warnings, so a caller should show them
 * with the result.
 */
#include "study/image_io/engine_scene.hpp"

#include <cmath>
#include <memory>
#include <stdexcept>

#include "physical/imaging/mask.hpp"

namespace aerial::tools {

EngineScene sceneFromInputTable(const InputCheck& input) {
    auto value = [&](int index) { return input.parameters[static_cast<std::size_t>(index)].value; };
    // Parameter order of the table: gridSize, pitch, wavelength, na, sigma, tiltX, tiltY,
    // defocus, aberrX1..6, aberrY1..6, rectCount.
    const int n = static_cast<int>(value(0));
    const double pitch = value(1);
    const double wavelength = value(2);
    const double na = value(3);
    const double sigma = value(4);
    const double tiltX = value(5);
    const double tiltY = value(6);
    const double defocus = value(7);
    if (n <= 0) {
        throw std::invalid_argument(input.path + ": gridSize " + std::to_string(n) +
                                    " leaves no image");
    }
    for (const auto& [name, v] :
         {std::pair<const char*, double>{"pitch", pitch}, {"wavelength", wavelength}, {"na", na}}) {
        // Written as !(v > 0) rather than v <= 0 so that NaN is refused as well.
        if (!(v > 0.0) || !std::isfinite(v)) {
            throw std::invalid_argument(input.path + ": " + name + " " + std::to_string(v) +
                                        " must be a positive number for the physical model");
        }
    }
    // Zero is accepted, unlike for the three values above: it is the coherent limit, a point
    // source.
    if (!(sigma >= 0.0) || !std::isfinite(sigma)) {
        throw std::invalid_argument(input.path + ": sigma " + std::to_string(sigma) +
                                    " must be >= 0");
    }
    EngineScene out;
    imaging::Scene& s = out.scene;
    s.optics.wavelength = wavelength;
    s.optics.na = na;
    s.optics.defocus = defocus;
    s.optics.immersionIndex = 1.0;
    if (na > 1.0) {
        // The index must not be below NA, or the sine NA / index would exceed 1. NA 1.35 gets
        // 1.44, while NA 1.5 gets 1.5.
        s.optics.immersionIndex = std::max(kWaterIndex, na);
        out.warnings.push_back("NA " + std::to_string(na) +
                               " is above 1: the scene images in a medium of index " +
                               std::to_string(s.optics.immersionIndex) +
                               " (the engine has no medium; its paraxial defocus phase "
                               "-pi z lambda f^2 leaves out the index)");
    }
    // Six coefficients per axis: parameters 8 to 13 are x, 14 to 19 are y.
    for (int k = 0; k < 6; ++k) {
        s.optics.axisX[static_cast<std::size_t>(k)] = value(8 + k);
        s.optics.axisY[static_cast<std::size_t>(k)] = value(14 + k);
    }
    if (tiltX != 0.0 || tiltY != 0.0) {
        out.warnings.push_back(
            "tiltX/tiltY are not carried over: the engine shifts its spectrum by a tilt that is "
            "not on its frequency grid, which has no periodic equivalent");
    }
    s.source.shape = imaging::SourceShape::Conventional;
    s.source.sigma = sigma;
    // The mask repeats with the image field: 64 pixels of 10 nm give a period of 640 nm.
    const double period = n * pitch;
    s.mask.period = {period, period};
    s.mask.background = 0.0;
    for (const CheckedRectangle& r : input.rectangles) {
        const auto& v = r.value;  // transRe, transIm, x1, x2, y1, y2 as stored (clamped)
        // One bad value among the six drops the whole rectangle with a warning; the others are
        // still used.
        bool finite = true;
        for (double x : v) {
            finite = finite && std::isfinite(x);
        }
        if (!finite) {
            out.warnings.push_back("rectangle " + std::to_string(r.number) +
                                   " holds a value that is not finite: left out");
            continue;
        }
        if (v[2] == v[3] || v[4] == v[5]) {
            continue;  // no area: the engine adds exactly zero too
        }
        s.mask.features.push_back(std::make_shared<imaging::RectFeature>(
            v[2] * pitch, v[3] * pitch, v[4] * pitch, v[5] * pitch, imaging::Complex(v[0], v[1])));
    }
    s.image.size = std::array<int, 2>{n, n};
    return out;
}

}  // namespace aerial::tools
