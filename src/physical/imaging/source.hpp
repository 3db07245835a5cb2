// Source points of the illumination: where the shape puts them, with their weights, never snapped
// to the mask's frequency grid.
#pragma once

#include <string>
#include <vector>

#include "physical/imaging/scene.hpp"

namespace aerial::imaging {

// Rings per unit sigma when the scene gives no `sampling`, by accuracy. The default holds the CD
// of every example within 0.05 nm of its converged value, draft within 0.16 nm (measured figures
// in docs/physics.md); fine is the converged reference of those figures.
inline constexpr int kDraftSourceSampling = 16;
inline constexpr int kDefaultSourceSampling = 48;
inline constexpr int kFineSourceSampling = 96;

// The sampling the source is cut with: the scene's own, else its accuracy's.
int sourceSampling(const SourceSettings& source);

// "draft", "default", "fine"; parseSourceAccuracy throws std::invalid_argument on another name.
const char* sourceAccuracyName(SourceAccuracy accuracy);
SourceAccuracy parseSourceAccuracy(const std::string& name);

// One plane wave illuminating the mask.
//   sigma: position in the source, relative to na (|sigma| = 1 is the pupil rim);
//   frequency: its transverse spatial frequency at the wafer, sigma * na / lambda, cycles/nm;
//   direction: its direction cosines in the immersion medium (alpha, beta, gamma),
//     alpha = lambda fx / n, beta = lambda fy / n, gamma = sqrt(1 - alpha^2 - beta^2);
//   weight: its share of the source power; the weights of a source sum to 1.
struct SourcePoint {
    std::array<double, 2> sigma{};
    std::array<double, 2> frequency{};
    std::array<double, 3> direction{};
    double weight = 0.0;
};

// Where the image changes abruptly across the source: a diffraction order g passes the aperture
// for the source positions sigma with |sigma + g lambda / na| <= 1, so the image of a point jumps
// when the point crosses the unit circle centred at -g lambda / na. Cells of the source that such
// a circle cuts are split (2 x 2, `depth` times), so the jump is resolved finely there without
// refining the whole source.
struct SourceRefinement {
    std::vector<std::array<double, 2>> centres;  // circle centres in sigma units (radius 1)
    int depth = 0;
    // Levels are split whole, one after the other, while the points stay within budget times
    // the unrefined count; so a mask with many strong orders (where the jumps are many and
    // small) is refined less than a grating with two.
    double budget = 5.0;
};

// The source's points in a fixed order.
//
// Sampling: with S = sampling (rings per unit sigma), the radial range [sigmaIn, sigmaOut] is cut
// into ceil((sigmaOut - sigmaIn) S) rings of equal width dr; a ring cell [r1, r2] x [phi1, phi2]
// gets one point at the radius sqrt((r1^2 + r2^2) / 2) (which halves its area) and the middle
// angle, weighted by its exact area. A full ring has a multiple of 4 cells, about 2 pi r / dr,
// so the points keep the mirror and 90-degree symmetries of the shape; a pole has about
// r * (opening angle) / dr cells, symmetric about the pole's axis. sigma = 0 gives one point.
// Pixel maps give one point per non-zero cell at its centre, weighted by its value times its
// area; a cell wider than 1 / sampling is first cut into equal sub-cells no wider than that.
// With a refinement, each cell that a circle cuts is split into 2 x 2 (equal-area radial halves,
// angular halves), level by level, down to `depth` levels or the budget.
//
// Throws std::invalid_argument for a shape that has no area or no power (the message names the
// source keys).
std::vector<SourcePoint> sourcePoints(const SourceSettings& source, const Optics& optics,
                                      const SourceRefinement& refinement = {});

// Direction cosines of a plane wave of transverse frequency f (cycles/nm) in the medium.
std::array<double, 3> directionCosines(double fx, double fy, const Optics& optics);

}  // namespace aerial::imaging
