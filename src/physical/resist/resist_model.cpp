/*
 * Joins the scene's resist settings to the code that makes the image. resistOf picks the
 * chemically amplified model when the scene has its parameters and the Gaussian one otherwise; the
 * Gaussian one passes the aerial image to resistImage with the caller's dose put in place of the
 * stored one.
 */
#include "physical/resist/resist_model.hpp"

#include "physical/resist/car_resist.hpp"
#include "physical/resist/resist_image.hpp"

namespace aerial::resist {

std::vector<double> GaussianResist::image(const imaging::AerialImage& aerial, double dose) const {
    imaging::ResistModel at = settings_;
    at.dose = dose;
    return resistImage(aerial, at, threads_);
}

std::string GaussianResist::gridProblem(const ImageGrid& grid) const {
    if (settings_.diffusion > 0.0 && !(grid.periodicX && grid.periodicY)) {
        return "resist diffusion needs the image over whole periods: choose image.pixel or "
               "image.size so that the pixels divide the period";
    }
    return "";
}

std::vector<std::pair<std::string, double>> GaussianResist::parameters() const {
    return {{"threshold", settings_.threshold},
            {"diffusion", settings_.diffusion},
            {"dose", settings_.dose}};
}

std::unique_ptr<const ResistModel> resistOf(const imaging::Scene& scene, int threads) {
    if (!scene.resist) {
        return nullptr;
    }
    if (scene.car) {
        CarParameters p = *scene.car;
        // The first film's thickness replaces the one in the parameters; without films the
        // parameters keep their own.
        if (scene.stack && !scene.stack->films.layers.empty()) {
            p.thickness = scene.stack->films.layers.front().thickness;
        }
        return std::make_unique<ChemicallyAmplifiedResist>(p, scene.resist->dose, threads);
    }
    return std::make_unique<GaussianResist>(*scene.resist, threads);
}

}  // namespace aerial::resist
