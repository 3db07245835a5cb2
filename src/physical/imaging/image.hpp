// Abbe imaging: the aerial image as the weighted sum over source points of the intensity of
// each point's coherent image, evaluated exactly at the output pixels.
//
//   I(x) = (1 / I_clear) * sum_s w_s * sum_states w_q * |E_sq(x)|^2
//   E_sq(x) = sum_(m,n) c(m, n) T(f_s + g_mn) exp(+2 pi i g_mn . x),  g_mn = (m / Lx, n / Ly)
//
// with T the scalar pupil P (scalar imaging) or the vector transfer P r M J_q (three field
// components), and I_clear the same sum for a clear mask, so that a clear field is 1 in every
// mode. The common factor exp(2 pi i f_s . x) of a source point drops out of |E|^2.
//
// With a film stack (scene.stack) the field is the one inside the resist at depth z: M J_q is
// split into its s and p parts in the immersion medium and each is carried into the resist by
// the stack's transfer matrices (s: E_y; p: the in-plane and normal components), every multiple
// reflection included; scalar imaging carries the one field as an s wave. I_clear stays that of
// the immersion medium, so the image is |E|^2 in the resist relative to the clear field incident
// on it (docs/stack-and-resist.md).
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "physical/grid/image_grid.hpp"
#include "physical/imaging/mask.hpp"
#include "physical/imaging/scene.hpp"
#include "physical/imaging/source.hpp"

namespace aerial::imaging {

// The most pixels an image may have, however they are asked for: each image of 8-byte values
// then stays within 512 MiB, and the several a run keeps fit in a workstation's memory.
inline constexpr double kMaxImagePixels = 6.7e7;

// The check of a pixel count nx × ny (either may be far beyond int): the reason when it is
// refused ("16384 x 16384 = 268435456 pixels, more than ..."), nothing when it is fine.
std::optional<std::string> imagePixelProblem(double nx, double ny);

// The grid of an ImageSampling over one period, centred like the engine's: x0 = -(nx / 2) * pixel
// with integer division. Throws std::invalid_argument for a non-positive pixel or size.
ImageGrid imageGrid(const ImageSampling& sampling, const Mask& mask, const Optics& optics);

// Intensity at the pixels, row-major with rows along y: intensity[k * nx + j] at (x_j, y_k).
struct AerialImage {
    ImageGrid grid;
    std::vector<double> intensity;
    std::size_t sourcePointCount = 0;
    std::size_t orderCount = 0;  // diffraction orders inside the widest pupil window
    double clearField = 0.0;     // I_clear before normalisation
    // With a film stack: the depths (nm below the resist's top) the image is taken at, and,
    // when the scene keeps its slices, the slices themselves,
    // slices[d * nx * ny + k * nx + j]; `intensity` is then their mean.
    std::vector<double> depths;
    std::vector<double> slices;
    double spectrumSeconds = 0.0;
    double imagingSeconds = 0.0;

    double at(int j, int k) const {
        return intensity[static_cast<std::size_t>(k) * static_cast<std::size_t>(grid.nx) +
                         static_cast<std::size_t>(j)];
    }
};

struct ImagingOptions {
    int threads = 0;  // 0: the machine's hardware threads
    // Called now and then with (source points done, total), from any thread, one call at a time.
    std::function<void(std::size_t, std::size_t)> progress;
};

// The aerial image of `scene` on `grid` for the given source points. Deterministic: source points
// are summed in blocks of a fixed size, each in point order, and the blocks in block order, so
// the result does not depend on the thread count. Throws std::invalid_argument when no source
// point passes the aperture (the clear field would be dark).
AerialImage computeImage(const Scene& scene, const std::vector<SourcePoint>& source,
                         const ImageGrid& grid, const ImagingOptions& options = {});

// Levels of splitting of the source cells that a transition circle cuts, by default.
inline constexpr int kDefaultRefinementDepth = 4;
// Transition circles kept for the refinement: the strongest orders, at most this many.
inline constexpr std::size_t kRefinementCircles = 24;

// The transition circles of the scene's mask (SourceRefinement): of the orders g != 0 that can
// reach the aperture from a source inside |sigma| <= sqrt(2), the kRefinementCircles with the
// largest |c(g)| (at least 2 % of the largest), ties in order of (n, m). The mask's spectrum on
// `threads` threads (0: every core), the same for any number.
SourceRefinement sourceRefinement(const Scene& scene, int depth = kDefaultRefinementDepth,
                                  int threads = 0);

// Source points (refined for the scene's mask), grid and image of a scene in one call.
AerialImage computeImage(const Scene& scene, const ImagingOptions& options = {});

// Diffraction orders that can reach the aperture from any of the source points:
// |m| <= mMax, |n| <= nMax.
std::array<int, 2> orderWindow(const Mask& mask, const Optics& optics,
                               const std::vector<SourcePoint>& source);

}  // namespace aerial::imaging
