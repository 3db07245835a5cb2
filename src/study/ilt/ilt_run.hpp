// An inverse-lithography run as the command and Python make it: the process corners from a
// scene's optics or from kernel sets, the optimisation, its scores and its files.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "physical/hopkins/kernel_set.hpp"
#include "physical/ilt/pixel_imager.hpp"
#include "physical/imaging/scene.hpp"
#include "physical/socs/kernel_files.hpp"
#include "physical/socs/scene_kernels.hpp"
#include "study/ilt/inverse_lithography.hpp"

namespace aerial::ilt {

// Corners with the imagers they point to.
struct CornerSet {
    std::vector<std::unique_ptr<PixelImager>> imagers;
    std::vector<Corner> corners;  // corners[0] is the nominal
};

// The contest's three corners: nominal (focus kernels, dose 1), max (focus, 1.02), min (defocus
// kernels, 0.98).
CornerSet contestCorners(const hopkins::KernelSet& focus, const hopkins::KernelSet& defocus,
                         int nx, int ny);

// The same three corners from a scene's optics: kernels for the period nx·pixel × ny·pixel at
// the scene's focus and at focus + defocus (nm). `options` says how many kernels and where the
// cache is; its period is set here. Throws std::invalid_argument like socs::sceneKernels.
CornerSet sceneCorners(const imaging::Scene& scene, int nx, int ny, double pixel, double defocus,
                       socs::KernelOptions options);

// A scene's own mask as a target: nx × ny pixels of `pixel` nm over its period (which must be a
// whole number of pixels), pixel (j, k) covering [−Lx/2 + j·pixel, …) as a picture mask does,
// 1 where the mask's intensity transmittance |t|² at the pixel centre is ≥ 0.5 (t the background
// plus every feature's (t_f − background) where it covers the centre, periodic copies included).
// Throws std::invalid_argument for a period that is not whole pixels, or a feature not made of
// rectangles (then a .npy target is the way), naming it.
std::vector<double> sceneTarget(const imaging::Scene& scene, double pixel, int& nx, int& ny);

// The same corners from any kernel sets and doses (the contest's process read from a folder).
CornerSet cornersOf(const std::vector<std::pair<std::shared_ptr<const hopkins::KernelSet>, double>>&
                        setsAndDoses,
                    const std::vector<std::string>& names, int nx, int ny);

// The contest's counts on the binarised mask (physical/resist/contest_metrics.hpp): L2, the
// pixels where the nominal print differs from the target; PVB, the pixels where the max-corner
// print differs from the min-corner print (0 with one corner); EPE, violated checkpoints (on
// square grids; 0 otherwise).
struct PrintScores {
    long long l2 = 0;
    long long pvb = 0;
    long long epe = 0;
    long long checkpoints = 0;
};

struct Prints {
    std::vector<std::vector<double>> printed;  // per corner: 1 where printed ≥ 0.5, else 0
    PrintScores scores;
};

Prints printsOf(const std::vector<double>& binaryMask, const std::vector<double>& target,
                const CornerSet& corners, const SigmoidResist& resist, ThreadPool* pool);

// What `aerial ilt` writes: mask.npy (the binary mask, as it is scored), mask-continuous.npy,
// print-<corner>.npy, loss.csv (a row per iteration), mask.gds (the binary mask as rectangles on
// the pixel grid, layer/datatype `layer`, pixel in nm, database unit 1 nm … 0.001 nm as the
// pixel needs) and score.json.
std::vector<socs::NamedFile> iltFiles(const IltResult& result, const Prints& prints,
                                      const CornerSet& corners, int nx, int ny, double pixel,
                                      int layer, int datatype);

}  // namespace aerial::ilt
