// Pixel-based inverse lithography: the mask whose print best matches a target over the process
// corners, found by gradient descent with exact gradients.
//
// Parametrisation: a real field p on the mask's pixels, the mask m = σ(θ_m p) with σ(u) =
// 1/(1 + e^{−u}), so every m is in (0, 1) and p is unconstrained.
// Print at corner c (its kernels and dose d_c): I_c = image(m, d_c) (physical/ilt/pixel_imager),
// Z_c = σ(α (I_c − t)), the sigmoid resist of steepness α and threshold t.
// Loss:
//   L = Σ_x (Z_nom − T)² + w_pv Σ_{c ∈ outer} Σ_x (Z_c − T)² + w_tv Σ_x √(|∇m|² + ε²)
//       + w_b Σ_x 4 m (1 − m) + w_e Σ_x E(x) (Z_nom − T)² + w_f Σ_x (m − B_r m)²
//       + w_band Σ_{a < b ∈ outer} Σ_x (Z_a − Z_b)²
// with T the target (0/1), `outer` the corners beside the nominal one (the process-variation
// band is where they differ), ∇m the forward differences of the periodic mask and ε = 0.01; the
// w_b term pushes every pixel towards 0 or 1, so the mask that is scored (binarised at 0.5)
// prints like the one optimised. E is the edge-placement map (edgeMap): 1 on the pixels the
// contest's EPE checkpoints test and on those between them and the edge (along the inward normal
// from −d to +d px, d the checkpoint distance 15, one pixel either side along the edge), 0
// elsewhere, so errors where EPE is counted weigh 1 + w_e. B_r is the periodic mean over the
// (2r + 1)² pixels around each pixel: m − B_r m is large on features and gaps narrower than
// about r, so the w_f term (minimum feature) removes specks, slivers and pinholes.
// The w_band term is the band itself made smooth: the corners' prints pulled towards each other.
// Gradient: ∂L/∂I_c = 2 [w_c (Z_c − T) ± w_band (Z_a − Z_b)] α Z_c (1 − Z_c) (w_nom = 1 + w_e E,
// + for a, − for b), taken to ∂L/∂m by
// the imager's adjoint, plus the TV term's, 4 w_b (1 − 2m) and 2 w_f (u − B_r u) with
// u = m − B_r m (B_r is symmetric); ∂L/∂p = ∂L/∂m · θ_m m (1 − m).
// Corners that share an imager differ only by their dose: their intensities are (d_c/d_0)² I_0 of
// one image and their gradients are summed before one adjoint.
// Steps: Adam (β1 0.9, β2 0.999, 1e-8) of rate `step` on p, a fixed number of iterations, after
// an optional start on a coarser grid; every sum runs in a fixed order, so the mask is the same
// bits for any thread count.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "physical/ilt/pixel_imager.hpp"
#include "physical/resist/contest_metrics.hpp"

namespace aerial {
class ThreadPool;
}

namespace aerial::ilt {

// printed = σ(steepness · (I − threshold)); a pixel prints where printed ≥ 0.5.
using SigmoidResist = resist::SigmoidResist;

// One process corner: its kernels (on the mask's grid) and its dose, a factor on the mask.
struct Corner {
    std::string name;
    const PixelImager* imager = nullptr;
    double dose = 1.0;
};

struct IltOptions {
    SigmoidResist resist;
    double maskSteepness = 4.0;     // θ_m
    double variationWeight = 1.0;   // w_pv, for each corner beside the nominal
    double totalVariation = 0.0;    // w_tv
    double binarisation = 0.0;      // w_b
    double bandWeight = 3.5;        // w_band, on (Z_a − Z_b)² of every pair of outer corners
    double edgeWeight = 3.0;        // w_e, the extra weight of the EPE checkpoints' pixels
    double probeWeight = 1e4;       // w_q, on the intensity at the pixels the checkpoints test
    double probeMargin = 0.02;      // μ: inside probes want I ≥ t + μ, outside ones I ≤ t − μ
    // After each step, a probe still on the wrong side weighs this many times more (1: fixed
    // weights), up to probeGrowthLimit times its first weight.
    double probeGrowth = 1.5;
    double probeGrowthLimit = 30.0;
    double featureWeight = 0.0;     // w_f, the minimum-feature term
    int featureRadius = 8;          // r, pixels of the mask's own grid (coarse start: r / f)
    double step = 0.2;              // Adam's rate on p
    int iterations = 15;            // at the mask's own pixels
    // Multi-resolution start: `coarseIterations` steps first on pixels `coarsen` times larger
    // (the same kernels and period; the target averaged over each block, ≥ 0.5 inside), the
    // field then carried to every fine pixel of its block. Skipped when the coarse grid cannot
    // hold the kernels' orders. On the contest's clip 1 this start and 10 fine steps give L2
    // 37,498 against 38,202 for 60 fine steps, in a quarter of the time.
    int coarsen = 4;
    int coarseIterations = 200;
};

struct LossTerms {
    double nominal = 0.0;    // Σ (Z_nom − T)²
    double variation = 0.0;  // w_pv Σ_outer Σ (Z_c − T)²
    double smoothness = 0.0; // w_tv Σ √(|∇m|² + ε²)
    double greyness = 0.0;   // w_b Σ 4 m (1 − m)
    double edge = 0.0;       // w_e Σ E (Z_nom − T)²
    double feature = 0.0;    // w_f Σ (m − B_r m)²
    double band = 0.0;       // w_band Σ_pairs Σ (Z_a − Z_b)²
    double probe = 0.0;      // w_q Σ_probes max(0, wrong-side intensity)²
    double total() const {
        return nominal + variation + smoothness + greyness + edge + feature + band + probe;
    }
};

// Buffers an optimisation reuses from step to step (a mask-sized array is otherwise fresh pages
// on every call). It holds no result: any workspace, or none, gives the same bits.
struct IltWorkspace {
    std::vector<double> mask;
    std::vector<std::vector<double>> groupGradients;  // ∂L/∂I per imager
    std::vector<double> dLdm;
    std::vector<double> part;
    std::vector<double> blur;
    std::vector<double> residual;
    std::vector<PixelImage> images;  // per imager
};

// Throws std::invalid_argument naming the first option that is out of range (a weight that is
// not finite and ≥ 0, a step that is not > 0, negative iterations, a resist that is not finite).
void checkOptions(const IltOptions& options);

// The edge-placement map E of a target (nx · ny, 0/1): see the loss above. All 0 on a grid that
// is not square (the contest's checkpoints are defined on square grids).
std::vector<double> edgeMap(std::span<const double> target, int nx, int ny, int distance = 15);

// The probe map P: the pixels the contest's checkpoints test (at ±distance along each
// checkpoint's normal, and one pixel either side along the edge), +1 inside (the print must be
// 1 there), −1 outside (it must be 0), 0 elsewhere; a probe pixel the target contradicts (inside
// but off the target, outside but on it: a feature or gap narrower than the distance) is 0.
std::vector<double> probeMap(std::span<const double> target, int nx, int ny, int distance = 15);

// The nominal error's extra weight per pixel, w_e E + w_q P.
std::vector<double> edgeWeights(std::span<const double> target, int nx, int ny,
                                const IltOptions& options, int distance = 15);

// The loss at p and, when `gradient` is given, ∂L/∂p into it. corners[0] is the nominal.
// `edges` is w_e E + w_q P (edgeWeights of the target), computed here when it is empty and a
// weight is > 0.
// Throws std::invalid_argument when sizes disagree, a corner has no imager, or a weight is not
// finite and ≥ 0.
LossTerms lossAndGradient(std::span<const double> p, std::span<const double> target,
                          std::span<const Corner> corners, const IltOptions& options,
                          ThreadPool* pool, std::vector<double>* gradient,
                          IltWorkspace* workspace = nullptr,
                          std::span<const double> edges = {},
                          std::span<const double> probes = {});

// m = σ(θ_m p).
std::vector<double> maskOf(std::span<const double> p, double maskSteepness);

// The starting field: the target itself, p = ±1 inside and outside.
std::vector<double> initialField(std::span<const double> target);

struct IltResult {
    std::vector<double> field;  // p
    std::vector<double> mask;   // σ(θ_m p), continuous
    std::vector<LossTerms> history;  // before each step, and after the last
    double seconds = 0.0;
};

// Called before each step and after the last, the coarse start's steps counted first.
using IltProgress = std::function<void(int iteration, const LossTerms&)>;

IltResult optimise(std::span<const double> target, std::span<const Corner> corners,
                   const IltOptions& options, ThreadPool* pool, const IltProgress& progress = {});

// Pixels at or above 0.5 are 1, the rest 0: the mask as it is scored and written.
std::vector<double> binarised(std::span<const double> values);

}  // namespace aerial::ilt
