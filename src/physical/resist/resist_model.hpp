// What a resist makes of an aerial image: the seam every resist model sits behind. A model takes
// the aerial image and a dose and gives the resist image on the same grid; the printed edge is
// where that image reaches the model's threshold. The Gaussian diffusion model is one; a model
// with its own chemistry comes beside it by implementing this class and a branch in resistOf.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "physical/imaging/image.hpp"
#include "physical/imaging/scene.hpp"

namespace aerial::resist {

class ResistModel {
  public:
    virtual ~ResistModel() = default;

    // "gaussian", ...: what image.json and the Python module call it.
    virtual std::string kind() const = 0;
    // The resist image of `aerial` exposed at `dose` (relative, 1 nominal), the aerial image's
    // grid and layout. Throws std::invalid_argument for an image the model cannot take.
    virtual std::vector<double> image(const imaging::AerialImage& aerial, double dose) const = 0;
    // The level of the resist image at which the resist prints (the contour's level).
    virtual double threshold() const = 0;
    // The dose the scene names.
    virtual double dose() const = 0;
    // True when image(a, d) is d · image(a, 1): then a dose is a threshold of the image at unit
    // dose, and a sweep over doses needs one resist image per run.
    virtual bool linearInDose() const = 0;
    // Why this model cannot take the scene's grid, before any image is made; "" when it can.
    virtual std::string gridProblem(const ImageGrid& grid) const = 0;
    // Its parameters by name, in the order they are shown (threshold, dose, ...), nm for
    // lengths.
    virtual std::vector<std::pair<std::string, double>> parameters() const = 0;
};

// R = dose · (G_d ⊗ I): the acid's Gaussian diffusion of length d and a constant threshold
// (resistImage says how the convolution is done exactly).
class GaussianResist final : public ResistModel {
  public:
    // `threads`: how many threads the diffusion's transforms may use (the bits do not depend on
    // it).
    explicit GaussianResist(const imaging::ResistModel& settings, int threads = 1)
        : settings_(settings), threads_(threads) {}
    std::string kind() const override { return "gaussian"; }
    std::vector<double> image(const imaging::AerialImage& aerial, double dose) const override;
    double threshold() const override { return settings_.threshold; }
    double dose() const override { return settings_.dose; }
    bool linearInDose() const override { return true; }
    std::string gridProblem(const ImageGrid& grid) const override;
    std::vector<std::pair<std::string, double>> parameters() const override;

  private:
    imaging::ResistModel settings_;
    int threads_;
};

// The resist of the scene's [resist] table; null for a scene without one. `threads` bounds the
// threads its image may use (results do not depend on it).
std::unique_ptr<const ResistModel> resistOf(const imaging::Scene& scene, int threads = 1);

}  // namespace aerial::resist
