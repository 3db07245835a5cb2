// A chemically amplified resist: Dill exposure of the photoacid generator, the post-exposure
// bake (acid and quencher diffusing in 3-D, neutralising each other, the acid deprotecting the
// polymer), and development by Mack's four-parameter rate, straight down each column.
// Concentrations are relative: the acid to the initial PAG, the inhibitor m (blocked sites)
// from 1 (all blocked) to 0. Lengths nm, times s, dose mJ/cm². docs/stack-and-resist.md has
// every equation.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "physical/imaging/image.hpp"
#include "physical/imaging/scene.hpp"
#include "physical/resist/resist_model.hpp"

namespace aerial::resist {

using CarParameters = imaging::CarSettings;

// One resist volume on the image's pixels: values[(z * ny + k) * nx + j], z the slice from the
// top, slices at the centres of nz equal sub-layers.
struct ResistVolume {
    int nx = 0, ny = 0, nz = 0;
    double px = 0.0, py = 0.0, dz = 0.0;  // nm
    std::vector<double> values;
};

// Dill exposure: acid = 1 − exp(−C · exposure · dose · I), I the image in the resist.
std::vector<double> dillAcid(const std::vector<double>& intensity, double dose,
                             const CarParameters& p);

struct BakeResult {
    ResistVolume acid, quencher, inhibitor;
};

// The bake from acid `acid0` (and a uniform quencher): Strang splitting of `bakeSteps` steps,
// diffusion exact in frequency (periodic in x and y, no flux through the top and the bottom:
// a cosine series in depth), the reaction exact over each step (A − Q is constant in it, A
// follows its logistic law, m decays with the exact integral of A). Stable for any step; the
// same bits for any `threads`. The grid must be periodic (whole periods).
BakeResult bake(const ResistVolume& acid0, const CarParameters& p, int threads = 1);

// Mack: r(m) = rmax (a + 1)(1 − m)^n / (a + (1 − m)^n) + rmin, a = (n + 1)/(n − 1) (1 − m_th)^n.
double mackRate(double m, const CarParameters& p);

// The depth developed in each column after developTime, nm (top down, the rate constant over
// each slice's sub-layer): heights h[k * nx + j] in 0 .. thickness.
std::vector<double> developedDepth(const ResistVolume& inhibitor, const CarParameters& p);

// Critical dimensions of the developed profile along the row through y = 0, at 90 %, 50 % and
// 10 % of the thickness from the bottom (top, middle, bottom), and the sidewall angle between
// the top and bottom edges (90: vertical). The feature is the cleared space or the resist line
// that holds x = 0. NaN where the feature is not there at that height.
struct ProfileMetrics {
    bool space = true;  // the feature at x = 0 is a cleared space (else a resist line)
    double top = 0.0, middle = 0.0, bottom = 0.0;  // nm
    double sidewallDegrees = 0.0;
};
ProfileMetrics profileMetrics(const std::vector<double>& depth, const ImageGrid& grid,
                              double thickness);

// Behind the resist-model seam: the resist image is the developed depth over the thickness
// (0 .. 1), and it prints where it reaches 1 − height (the contour at that height). Takes the
// image's depth slices when kept, else the one image as uniform in depth.
class ChemicallyAmplifiedResist final : public ResistModel {
  public:
    ChemicallyAmplifiedResist(const CarParameters& p, double dose, int threads = 0)
        : p_(p), dose_(dose), threads_(threads) {}
    std::string kind() const override { return "car"; }
    std::vector<double> image(const imaging::AerialImage& aerial, double dose) const override;
    double threshold() const override { return 1.0 - p_.height; }
    double dose() const override { return dose_; }
    bool linearInDose() const override { return false; }
    std::string gridProblem(const ImageGrid& grid) const override;
    std::vector<std::pair<std::string, double>> parameters() const override;
    const CarParameters& settings() const { return p_; }

  private:
    CarParameters p_;
    double dose_;
    int threads_;
};

}  // namespace aerial::resist
